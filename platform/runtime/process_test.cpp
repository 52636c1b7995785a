/*
 * Runs real child processes and a signal stream inside a runtime, with each test body a coroutine
 * passed to block_on. On the current-thread flavor the test thread itself drives the reactor; on
 * the multi-thread flavor two workers do, while the test thread is parked. The checks cover
 * piping, line splitting, exit status, time limits, killing on drop and the choices for standard
 * streams. They rely on common Unix tools such as sh, cat and sleep.
 */
#include "platform/runtime/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

class Process : public ::testing::TestWithParam<Flavor> {
 protected:
  Runtime rt{RuntimeOptions{.flavor = GetParam(), .worker_threads = 2}};
};

TEST_P(Process, PipesLinesAndExitStatus) {
  rt.block_on([]() -> Task<void> {
    auto child = Child::spawn(Command{.program = "/bin/cat", .pipe_stdin = true, .pipe_stdout = true});
    EXPECT_TRUE(child.has_value());
    LineReader lines(*child->take_stdout());
    EXPECT_TRUE((co_await child->stdin_pipe()->write_all("hello\r\nworld\nlast", 5s)).has_value());
    // Destroying the taken pipe closes its write end. Without that cat would wait for more input,
    // and "last", which has no newline, would never be returned as a line.
    child->take_stdin().reset();  // EOF for cat
    EXPECT_EQ((co_await lines.next_line()).value(), "hello");
    EXPECT_EQ((co_await lines.next_line()).value(), "world");
    EXPECT_EQ((co_await lines.next_line()).value(), "last");
    EXPECT_EQ((co_await lines.next_line()).value(), std::nullopt);
    auto st = co_await child->wait();
    EXPECT_TRUE(st.value().success());

    auto fails = Child::spawn(Command{.program = "/bin/sh", .args = {"-c", "exit 3"}});
    EXPECT_EQ((co_await fails->wait()).value().code, 3);

    // A program that cannot be started is an error from spawn itself, not an exit status seen
    // later in wait.
    auto missing = Child::spawn(Command{.program = "/nonexistent/helper"});
    EXPECT_FALSE(missing.has_value());
    // Tied to the name of the test binary: renaming the build target breaks this check.
    EXPECT_EQ(current_exe().value().filename(), "platform_runtime_test");
  }());
}

TEST_P(Process, ArgumentsAreNotInterpretedByAShell) {
  rt.block_on([]() -> Task<void> {
    auto child = Child::spawn(Command{.program = "/bin/echo", .args = {"$(id)", "a;b"}, .pipe_stdout = true});
    LineReader lines(*child->take_stdout());
    EXPECT_EQ((co_await lines.next_line()).value(), "$(id) a;b");
    (void)co_await child->wait();
  }());
}

TEST_P(Process, LineLimitAndWriteTimeout) {
  rt.block_on([]() -> Task<void> {
    // 20000 letters with no newline pass the reader's default bound of 16 * 1024 = 16384 bytes.
    auto child = Child::spawn(
        Command{.program = "/bin/sh", .args = {"-c", "head -c 20000 /dev/zero | tr '\\0' a"}, .pipe_stdout = true});
    LineReader lines(*child->take_stdout());
    auto r = co_await lines.next_line();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code, EMSGSIZE);
    (void)co_await child->wait();

    // A child that never reads: the write gives up at its bound.
    auto stuck =
        Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}, .pipe_stdin = true, .kill_on_drop = true});
    // 1 << 20 is 1048576 bytes, far more than a default Linux pipe holds (64 KiB), so the write
    // has to wait for a reader.
    std::string big(1 << 20, 'x');
    auto w = co_await stuck->stdin_pipe()->write_all(big, 20ms);
    EXPECT_FALSE(w.has_value());
    EXPECT_EQ(w.error().error_code, ETIMEDOUT);
  }());
}

TEST_P(Process, KillOnDropEndsTheChild) {
  const pid_t pid = rt.block_on([]() -> Task<pid_t> {
    auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"30"}, .kill_on_drop = true});
    EXPECT_FALSE(child->try_wait().value().has_value());
    co_await yield_now();
    co_return child->id();
  }());
  // Reaped by the destructor: the pid no longer names our child.
  errno = 0;
  // Signal 0 only tests whether the pid exists. An unreaped zombie would still count as existing,
  // so ESRCH shows reaping as well as death.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(Process, SignalStreamDeliversRaisedSignals) {
  rt.block_on([]() -> Task<void> {
    // The default action of SIGUSR1 ends the process, so the stream has to exist before the raise
    // below.
    SignalStream usr1(SIGUSR1);
    auto pending = co_await timeout(1ms, usr1.recv());
    EXPECT_FALSE(pending.has_value());
    ::raise(SIGUSR1);
    auto got = co_await timeout(5s, usr1.recv());
    EXPECT_TRUE(got.has_value());
  }());
}

TEST_P(Process, StandardStreamChoicesAndPathSearch) {
  rt.block_on([]() -> Task<void> {
    // At end of input read fails and the echo after || runs, which also leaves the script with
    // exit status 0.
    const std::string script = "echo out; echo err >&2; read -r line || echo stdin-empty";
    struct Case {
      bool pipe_stderr;
      bool stderr_to_stdout;
      std::vector<std::string> stdout_lines;
      std::vector<std::string> stderr_lines;
    };
    const Case cases[] = {
        {false, false, {"out", "stdin-empty"}, {}},        // stderr to /dev/null
        {true, false, {"out", "stdin-empty"}, {"err"}},    // a pipe of its own
        {false, true, {"out", "err", "stdin-empty"}, {}},  // folded into stdout
    };
    for (const Case& c : cases) {
      auto child = Child::spawn(Command{.program = "sh",
                                        .args = {"-c", script},
                                        .pipe_stdout = true,
                                        .pipe_stderr = c.pipe_stderr,
                                        .stderr_to_stdout = c.stderr_to_stdout,
                                        .stdin_from_null = true,
                                        .search_path = true});
      EXPECT_TRUE(child.has_value());
      // A coroutine cannot use ASSERT_TRUE, which expands to a plain return.
      if (!child) co_return;
      // Stdout is drained before stderr. That works while stderr output fits in its pipe; a script
      // writing more would block there and never end stdout.
      LineReader out(*child->take_stdout());
      std::vector<std::string> got;
      while (auto line = (co_await out.next_line()).value()) got.push_back(*line);
      EXPECT_EQ(got, c.stdout_lines);
      got.clear();
      if (auto err = child->take_stderr()) {
        LineReader lines(std::move(*err));
        while (auto line = (co_await lines.next_line()).value()) got.push_back(*line);
      }
      EXPECT_EQ(got, c.stderr_lines);
      EXPECT_TRUE((co_await child->wait()).value().success());
    }

    // Without the search a bare name is not found; folding needs a stdout pipe.
    EXPECT_FALSE(Child::spawn(Command{.program = "sh", .args = {"-c", "true"}}).has_value());
    EXPECT_FALSE(Child::spawn(Command{.program = "/bin/true", .stderr_to_stdout = true}).has_value());
  }());
}

INSTANTIATE_TEST_SUITE_P(Flavours, Process, ::testing::Values(Flavor::current_thread, Flavor::multi_thread));

}  // namespace
}  // namespace platform::runtime
