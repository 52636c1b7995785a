/*
 * Checks how tool paths are chosen, how the fake tools behave and how run_tool reports a run. Most
 * tests create a FakeTools first, which redirects path for as long as it lives, then script its
 * state, run a tool and compare exit code, output and log. Short runs go through run, while tests
 * that must talk to a live child or signal it use spawn, read_line and wait_exit. The redirect is
 * process-wide, so a FakeTools must be in place before the path is looked up.
 */
#include "platform/mac/tools/tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/process.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace platform::mac::tools {
namespace {

using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::HasSubstr;
using testing::LogEntry;

// With nested roots the inner one counts until its block ends, then the outer one is back, and
// after both the system path returns.
TEST(ToolPaths, SystemPathsUnlessATestRootIsSet) {
  EXPECT_EQ(path(Tool::launchctl), "/bin/launchctl");
  EXPECT_EQ(path(Tool::plist_buddy), "/usr/libexec/PlistBuddy");
  EXPECT_EQ(path(Tool::sh), "/bin/sh");
  EXPECT_EQ(path(Tool::dictation), runtime::current_exe()->parent_path() / "tavric-dictation");
  {
    testing::ScopedRoot outer("/scratch/a");
    EXPECT_EQ(path(Tool::caffeinate), "/scratch/a/usr/bin/caffeinate");
    {
      testing::ScopedRoot inner("/scratch/b");
      EXPECT_EQ(path(Tool::osascript), "/scratch/b/usr/bin/osascript");
    }
    EXPECT_EQ(path(Tool::dictation), "/scratch/a/tavric-dictation");
  }
  EXPECT_EQ(path(Tool::caffeinate), "/usr/bin/caffeinate");
}

// Each case sets the variable for one loop turn. The byte \xff can't occur in UTF-8, so that value
// isn't text and is ignored although it starts with a slash.
TEST(ToolPaths, TheEnvironmentRootTakesOnlyAnAbsoluteFolderAndYieldsToAScopedRoot) {
  const struct {
    std::optional<std::string> value;
    std::filesystem::path caffeinate;
  } cases[] = {
      {std::nullopt, "/usr/bin/caffeinate"},
      {"", "/usr/bin/caffeinate"},
      {"scratch/tools", "/usr/bin/caffeinate"},  // relative: would follow the working directory
      {std::string("/scratch/\xff"), "/usr/bin/caffeinate"},
      {"/scratch/tools", "/scratch/tools/usr/bin/caffeinate"},
  };
  for (const auto& c : cases) {
    env::ScopedVar root("TAVRIC_TEST_TOOL_ROOT", c.value);
    EXPECT_EQ(path(Tool::caffeinate), c.caffeinate) << c.value.value_or("(unset)");
  }
  // Stays set to the end of the test, so the last check has both roots present and shows the
  // scoped one winning.
  env::ScopedVar root("TAVRIC_TEST_TOOL_ROOT", "/scratch/tools");
  EXPECT_EQ(environment_root(), std::filesystem::path("/scratch/tools"));
  EXPECT_EQ(path(Tool::dictation), "/scratch/tools/tavric-dictation");
  testing::ScopedRoot scoped("/scratch/a");
  EXPECT_EQ(path(Tool::launchctl), "/scratch/a/bin/launchctl");
}

// Puts the resolved path in front of args as the program to run. Call it with a FakeTools in
// force, or the real system tool is started.
test_support::CommandResult run(Tool tool, std::vector<std::string> args) {
  args.insert(args.begin(), path(tool).string());
  return test_support::run_command(args);
}

// The arguments hold spaces, quotes and a "--" on purpose: each must come back from the log as the
// same single argument, in the order of the runs.
TEST(FakeTools, EveryRunLogsItsArgv) {
  FakeTools tools;
  const std::vector<std::pair<Tool, std::vector<std::string>>> runs = {
      {Tool::open, {"-a", "Mission Control"}},
      {Tool::open, {"-R", "/Users/me/Downloads/report \"final\".pdf"}},
      {Tool::osascript, {"-e", "display notification \"hi\"", "--", "argv one"}},
      {Tool::sw_vers, {"-productVersion"}},
      {Tool::sh, {"-c", "sleep 1; exec /usr/bin/open \"$1\"", "tavric-restart", "/Applications/Tavric Desktop.app"}},
  };
  std::vector<LogEntry> expected;
  for (const auto& [tool, args] : runs) {
    auto r = run(tool, args);
    EXPECT_EQ(r.exit_code, 0) << name(tool) << ": " << r.err;
    expected.push_back(LogEntry{std::string(name(tool)), args});
  }
  EXPECT_EQ(tools.log(), expected);
}

// The steps share one state file, so their order matters: print gives 113 before the load, 0 after
// it and 113 again after bootout. Adding or moving a step can change the codes expected later.
TEST(FakeTools, LaunchctlKeepsTheJobStateAcrossRuns) {
  FakeTools tools;
  // load gets only this file's path, while print asks by label, so the label written here must
  // match the end of target.
  const std::string plist = (tools.root() / "agent.plist").string();
  {
    std::FILE* f = std::fopen(plist.c_str(), "w");
    std::fputs("<dict>\n  <key>Label</key>\n  <string>dev.tavric.agent</string>\n</dict>\n", f);
    std::fclose(f);
  }
  const std::string target = "gui/501/dev.tavric.agent";
  const struct {
    std::vector<std::string> args;
    int exit;
  } steps[] = {
      {{"print", target}, 113},  // not loaded yet
      {{"load", "-w", plist}, 0}, {{"print", target}, 0},
      {{"bootout", target}, 0},   {{"print", target}, 113},
      {{"bootout", target}, 3},                          // nothing left to boot out
      {{"disable", target}, 0},   {{"load", plist}, 5},  // disabled: only load -w overrides
      {{"load", "-w", plist}, 0}, {{"load", "-w", "/nowhere.plist"}, 5},
      {{"frobnicate"}, 64},
  };
  for (const auto& s : steps) {
    auto r = run(Tool::launchctl, s.args);
    EXPECT_EQ(r.exit_code, s.exit) << ::testing::PrintToString(s.args) << ": " << r.err;
  }
  EXPECT_THAT(tools.state(), HasSubstr("dev.tavric.agent"));
  // The job is listed as loaded, so the 5 comes from print_exit and not from a missing job.
  tools.set_state(R"({"launchctl": {"loaded": ["dev.tavric.agent"], "print_exit": 5}})");
  EXPECT_EQ(run(Tool::launchctl, {"print", target}).exit_code, 5);
  // Failed runs are logged too: 11 steps and the one print after them make 12 entries.
  EXPECT_EQ(tools.log().size(), std::size(steps) + 1);
}

TEST(FakeTools, PlistBuddyOsascriptAndSwVersAnswerFromTheState) {
  FakeTools tools;
  tools.set_state(R"({"plistbuddy": {":LSEnvironment": {"TAVRIC_LOG": "debug", "TAVRIC_WEB_WT": "40123"}},
                      "sw_vers": "15.1", "osascript": "always-link"})");
  auto printed = run(Tool::plist_buddy, {"-c", "Print :LSEnvironment", "Info.plist"});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_EQ(printed.out, "Dict {\n    TAVRIC_LOG = debug\n    TAVRIC_WEB_WT = 40123\n}\n");
  auto missing = run(Tool::plist_buddy, {"-c", "Print :Nothing", "Info.plist"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("Does Not Exist"));
  EXPECT_EQ(run(Tool::sw_vers, {"-productVersion"}).out, "15.1\n");

  for (const char* answer : {"once", "always", "always-link", "no"}) {
    // For "once" this builds {"osascript": "once"}, and the fake prints that word and a newline.
    // The word "fail" below is different: it makes the run exit with 1.
    tools.set_state(std::string(R"({"osascript": ")") + answer + "\"}");
    auto r = run(Tool::osascript, {"-e", "choose"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(answer) + "\n");
  }
  tools.set_state(R"({"osascript": "fail"})");
  EXPECT_EQ(run(Tool::osascript, {"-e", "choose"}).exit_code, 1);
}

// A child of the test with chosen pipes.
struct Spawned {
  // The test that called spawn must close the piped ends and reap pid itself; nothing here does so
  // on destruction.
  pid_t pid = -1;
  int in = -1;   // its stdin, when piped
  int out = -1;  // its stdout, when piped
  int err = -1;  // its stderr, when piped
};

// A stream that isn't piped is shared with the test process. argv[0] must be a path, as
// posix_spawn doesn't search PATH.
Spawned spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out, bool pipe_err) {
  Spawned s;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Close-on-exec matters between children: if a later one inherited the write end of this pipe,
  // closing s.in would not give the first child end of file.
  if (pipe_in && ::pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    s.in = in[1];
  }
  if (pipe_out && ::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    s.out = out[0];
  }
  if (pipe_err && ::pipe2(err, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    s.err = err[0];
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&s.pid, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&fa);
  // These are the child's ends. Keeping out[1] or err[1] open here would stop reads from seeing
  // end of file once the child is gone.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) ::close(fd);
  return s;
}

// Reads one byte at a time so that nothing after the newline is taken from the next call. End of
// file or an error also ends the line, so an empty result can mean either an empty line or no more
// input.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Folds both kinds of ending into one number, as shells do: an exit gives its code, and SIGTERM,
// which is 15, gives 143. A failed wait gives -1.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FakeTools, CaffeinateEndsByItselfWhenTheWatchedProcessEnds) {
  FakeTools tools;
  // The watched process lives until its stdin closes.
  Spawned watched = spawn({"/bin/cat"}, true, false, false);
  const std::string pid = std::to_string(watched.pid);
  Spawned caffeinate = spawn({path(Tool::caffeinate).string(), "-i", "-s", "-w", pid}, false, false, true);
  // Waiting for this line makes sure the fake is up and watching before the check that it hasn't
  // ended.
  EXPECT_THAT(read_line(caffeinate.err), HasSubstr("waiting for process " + pid));
  int status = 0;
  // With WNOHANG, 0 means the child exists and is still running.
  EXPECT_EQ(::waitpid(caffeinate.pid, &status, WNOHANG), 0) << "ended while the process lives";

  ::close(watched.in);
  // An ended child keeps its pid until it is reaped, so the watched process is waited for first; a
  // watcher that probes the pid could otherwise still find it.
  EXPECT_EQ(wait_exit(watched.pid), 0);
  EXPECT_EQ(wait_exit(caffeinate.pid), 0);
  EXPECT_EQ(tools.log(), (std::vector<LogEntry>{{"caffeinate", {"-i", "-s", "-w", pid}}}));
  ::close(caffeinate.err);
}

TEST(FakeTools, CaffeinateIsEndedByKillAndRefusesBadArguments) {
  FakeTools tools;
  // It watches the test process itself, which outlives it, so only the signal can end it.
  Spawned held =
      spawn({path(Tool::caffeinate).string(), "-d", "-u", "-w", std::to_string(::getpid())}, false, false, true);
  EXPECT_THAT(read_line(held.err), HasSubstr("waiting for process"));
  ::kill(held.pid, SIGTERM);
  EXPECT_EQ(wait_exit(held.pid), 128 + SIGTERM);
  ::close(held.err);

  // In turn: no pid after -w, a pid that isn't a number, and an unknown flag beside a valid pid.
  EXPECT_EQ(run(Tool::caffeinate, {"-w"}).exit_code, 1);
  EXPECT_EQ(run(Tool::caffeinate, {"-w", "abc"}).exit_code, 1);
  EXPECT_EQ(run(Tool::caffeinate, {"-x", "-w", "1"}).exit_code, 1);
}

// The talk goes in lockstep: the ready event comes unasked, then each command line written brings
// the next scripted reply. Closing the helper's stdin ends it with code 0.
TEST(FakeTools, DictationHelperSpeaksJsonLines) {
  FakeTools tools;
  tools.set_state(R"({"dictation": {"ready": {"event": "ready"},
                                    "replies": [{"event": "partial", "text": "hel"}, {"event": "final", "text": "hello"}]}})");
  Spawned helper = spawn({path(Tool::dictation).string()}, true, true, false);
  EXPECT_EQ(read_line(helper.out), R"({"event":"ready"})");
  const std::string start = "{\"cmd\":\"start\",\"locale\":\"en-US\"}\n";
  ASSERT_EQ(::write(helper.in, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  EXPECT_EQ(read_line(helper.out), R"({"event":"partial","text":"hel"})");
  const std::string stop = "{\"cmd\":\"stop\"}\n";
  ASSERT_EQ(::write(helper.in, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  EXPECT_EQ(read_line(helper.out), R"({"event":"final","text":"hello"})");
  ::close(helper.in);
  EXPECT_EQ(wait_exit(helper.pid), 0);
  ::close(helper.out);
  // The commands come back as compact JSON without the newline that ended each line.
  EXPECT_THAT(tools.dictation_input(), ElementsAre(R"({"cmd":"start","locale":"en-US"})", R"({"cmd":"stop"})"));

  auto prepared = run(Tool::dictation, {"--prepare"});
  EXPECT_EQ(prepared.exit_code, 0);
  EXPECT_EQ(prepared.out, "{\"prepared\":true}\n");
}

}  // namespace
}  // namespace platform::mac::tools

namespace platform::mac::tools {
namespace {

// print_exit makes launchctl fail, which shows that a non-zero exit still fills the Output, with
// its message in err.
TEST(ToolRun, CollectsBothStreamsAndTheStatus) {
  FakeTools fake;
  fake.set_state(R"({"launchctl": {"print_exit": 5}, "sw_vers": "14.5"})");
  auto printed = run_tool(Tool::launchctl, {"print", "gui/501/dev.tavric.agent"});
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(printed->code, 5);
  EXPECT_FALSE(printed->success());
  EXPECT_EQ(printed->err, "Bad request.\n");
  EXPECT_EQ(printed->status_text(), "exit status: 5");
  auto version = run_tool(Tool::sw_vers, {"-productVersion"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->success());
  EXPECT_EQ(version->out, "14.5\n");
  EXPECT_EQ(fake.log().size(), 2U);
}

// The root is an empty folder, so the spawn itself fails and run_tool returns the system's text
// for ENOENT instead of an Output.
TEST(ToolRun, AMissingToolIsAStartError) {
  test_support::ScratchDir empty("tavric-no-tools");
  testing::ScopedRoot root(empty.path());
  auto r = run_tool(Tool::launchctl, {"print", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace platform::mac::tools
