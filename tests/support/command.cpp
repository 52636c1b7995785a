/*
 * Spawns a child process, gathers its piped output until the pipes end, then waits for its exit
 * code. run_command does this on a separate thread with its own single-threaded runtime and blocks
 * until that thread is joined, so callers see a plain synchronous call.
 */
#include "tests/support/command.h"

#include <cstddef>
#include <span>
#include <utility>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread.h"

namespace test_support {
namespace {

namespace rt = platform::runtime;

rt::Task<void> drain(rt::ChildStdout stream, std::string* into) {
  std::byte buf[4096];
  for (;;) {
    auto n = co_await stream.read_some(buf);
    // A read error ends the loop just as end of stream does, keeping the bytes gathered so far.
    if (!n || *n == 0) co_return;
    into->append(reinterpret_cast<const char*>(buf), *n);
  }
}

rt::Task<CommandResult> run(rt::Command cmd) {
  CommandResult result;
  auto child = rt::Child::spawn(cmd);
  if (!child) co_return result;
  std::optional<rt::JoinHandle<void>> err_reader;
  // This task appends to result.err while the code below drains standard output, so it must be
  // joined before result is returned.
  if (auto err = child->take_stderr()) err_reader.emplace(rt::spawn(drain(std::move(*err), &result.err)));
  co_await drain(std::move(*child->take_stdout()), &result.out);
  if (err_reader) (void)co_await std::move(*err_reader);
  auto status = co_await child->wait();
  if (status && status->code) result.exit_code = *status->code;
  co_return result;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, Stderr stderr_mode) {
  if (argv.empty()) return {};
  rt::Command cmd{.program = argv[0],
                  .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                  .pipe_stdout = true,
                  .pipe_stderr = stderr_mode == Stderr::separate,
                  .stderr_to_stdout = stderr_mode == Stderr::into_out,
                  .stdin_from_null = true,
                  .search_path = true};
  auto worker = rt::spawn_thread("test-command", [cmd = std::move(cmd)]() mutable {
    rt::Runtime runtime = rt::Runtime::current_thread();
    return runtime.block_on(run(std::move(cmd)));
  });
  auto joined = worker.join();
  return joined ? std::move(*joined) : CommandResult{};
}

bool tool_available(const std::string& name) {
  // The name travels as $0, so the shell expands it inside quotes and never parses it as script
  // text.
  return run_command({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exit_code == 0;
}

}  // namespace test_support
