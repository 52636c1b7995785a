// Test support: run a real tool (openssl, b3sum, ffprobe, curl) and collect
// what it printed.
//
//   auto r = test_support::run_command({"openssl", "x509", "-in", cert, "-noout", "-text"});
//   ASSERT_EQ(r.exit_code, 0) << r.err;
//   EXPECT_NE(r.out.find("Subject:"), std::string::npos);
//
// argv[0] is looked up on PATH; the arguments go straight to the program,
// never through a shell. Standard input is /dev/null. Both output streams are
// read while the tool runs, so a chatty tool cannot stall on a full pipe.
// Safe to call from any thread, inside a runtime task or not: the tool runs
// under a small runtime on a thread of its own.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int exit_code = -1;  // -1: could not start, or ended by a signal
  std::string out;     // standard output (with standard error when folded in)
  std::string err;     // standard error, unless folded into `out`
};

enum class Stderr { separate, into_out };

CommandResult run_command(const std::vector<std::string>& argv, Stderr stderr_mode = Stderr::separate);

// Whether `name` is a program on PATH.
bool tool_available(const std::string& name);

}  // namespace test_support
