/*
 * Prints the reason for a failed invariant to standard error and aborts the process.
 */
#include "googcc/native/src/rtc_base/checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace webrtc::checks_internal {

void FatalCheck(const char* file, int line, const char* condition, const std::string& operands,
                const std::string& message) {
  // Read before any output call, since those may change errno themselves.
  const unsigned last_error = static_cast<unsigned>(errno);
  // abort need not flush open streams, so pending normal output is written out first.
  std::fflush(stdout);
  std::fprintf(stderr, "\n\n#\n# Fatal error in: %s, line %d\n# last system error: %u\n# Check failed: %s", file, line,
               last_error, condition);
  // Plain condition checks pass no operand text; comparisons pass both values.
  if (!operands.empty()) {
    std::fprintf(stderr, " (%s)\n# ", operands.c_str());
  } else {
    std::fprintf(stderr, "\n# ");
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void Unreachable() {
  const unsigned last_error = static_cast<unsigned>(errno);
  std::fflush(stdout);
  std::fprintf(stderr, "\n\n#\n# Unreachable code reached (file and line unknown)\n# last system error: %u\n# \n",
               last_error);
  std::fflush(stderr);
  std::abort();
}

}  // namespace webrtc::checks_internal
