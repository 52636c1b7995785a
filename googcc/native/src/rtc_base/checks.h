// Internal invariants of the controller. A violated invariant is a
// programming fault: the message goes to standard error and the process ends.
// No such invariant is reachable from outside input.
#pragma once

#include <sstream>
#include <string>

namespace webrtc::checks_internal {

[[noreturn]] void FatalCheck(const char* file, int line, const char* condition, const std::string& operands,
                             const std::string& message);
// Takes no location, so its message cannot name the file or line.
[[noreturn]] void Unreachable();

// Both types need a stream output operator; 7 and 5 give "7 vs. 5".
template <typename A, typename B>
std::string Operands(const A& a, const B& b) {
  std::ostringstream out;
  out << a << " vs. " << b;
  return out.str();
}

}  // namespace webrtc::checks_internal

// The do-while wrapper makes the macro a single statement, so it works in an unbraced if with an
// else.
#define GOOGCC_CHECK(condition)                                                      \
  do {                                                                               \
    if (!(condition)) [[unlikely]]                                                   \
      ::webrtc::checks_internal::FatalCheck(__FILE__, __LINE__, #condition, "", ""); \
  } while (0)

// The operands are evaluated a second time when the check fails, so they should have no side
// effects. GOOGCC_CHECK_LT(n, 5) with n at 7 reports "n < 5 (7 vs. 5)".
#define GOOGCC_CHECK_OP(op, a, b)                                                               \
  do {                                                                                          \
    if (!((a)op(b))) [[unlikely]]                                                               \
      ::webrtc::checks_internal::FatalCheck(__FILE__, __LINE__, #a " " #op " " #b,              \
                                            ::webrtc::checks_internal::Operands((a), (b)), ""); \
  } while (0)

#define GOOGCC_CHECK_EQ(a, b) GOOGCC_CHECK_OP(==, a, b)
#define GOOGCC_CHECK_LT(a, b) GOOGCC_CHECK_OP(<, a, b)
#define GOOGCC_CHECK_LE(a, b) GOOGCC_CHECK_OP(<=, a, b)
#define GOOGCC_CHECK_GE(a, b) GOOGCC_CHECK_OP(>=, a, b)
// As the callee is declared noreturn, a branch ending here needs no return value.
#define GOOGCC_NOTREACHED() ::webrtc::checks_internal::Unreachable()
