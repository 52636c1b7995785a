/*
 * Runs real shell commands through run_command and compares exit codes and captured streams, then
 * checks that a scratch folder keeps its files while in scope and is gone afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace test_support {
namespace {

TEST(RunCommand, StreamsExitCodesAndFailures) {
  struct Case {
    std::vector<std::string> argv;
    Stderr mode;
    int exit_code;
    std::string out;
    std::string err;
  };
  // In the echo case sh receives echo as $0 and the text $(id) as $1. A shell does not run command
  // substitution on an expanded parameter, so the text is printed literally. The kill case ends by
  // a signal and so has no exit code, leaving -1.
  const Case cases[] = {
      {{"sh", "-c", "printf out; printf err >&2"}, Stderr::separate, 0, "out", "err"},
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, Stderr::into_out, 3, "outerr", ""},
      {{"sh", "-c", "cat; printf done"}, Stderr::separate, 0, "done", ""},  // stdin is empty
      {{"sh", "-c", "$0 $1", "echo", "$(id)"}, Stderr::separate, 0, "$(id)\n", ""},
      {{"sh", "-c", "kill -9 $$"}, Stderr::separate, -1, "", ""},
      {{"tavric-no-such-tool"}, Stderr::separate, -1, "", ""},
      {{}, Stderr::separate, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string("(empty)") : c.argv.back());
    const CommandResult r = run_command(c.argv, c.mode);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunCommand, AChattyStderrCannotStallTheTool) {
  // Far more than a pipe holds on both streams at once.
  const CommandResult r =
      run_command({"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; printf end >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000000u);
  // 1,000,000 zero bytes plus the three letters of "end".
  EXPECT_EQ(r.err.size(), 1000003u);
}

// run_command blocks the thread that drives this runtime; it can still finish because the command
// runs on another thread with its own runtime.
TEST(RunCommand, WorksFromInsideARuntimeTask) {
  auto runtime = platform::runtime::Runtime::current_thread();
  const auto out = runtime.block_on([]() -> platform::runtime::Task<std::string> {
    co_return run_command({"echo", "inside"}).out;
  }());
  EXPECT_EQ(out, "inside\n");
  EXPECT_TRUE(tool_available("sh"));
  EXPECT_FALSE(tool_available("tavric-no-such-tool"));
}

TEST(ScratchDir, HoldsFilesUntilItGoes) {
  std::filesystem::path kept;
  {
    ScratchDir dir("tavric-support");
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    // The explicit length keeps the embedded null byte; without it the string would stop after
    // "a".
    const std::string bytes("a\0b", 3);
    const std::string file = dir.write("bin", bytes);
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_EQ(dir.read("bin"), bytes);
    EXPECT_EQ(dir.read("missing"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace test_support
