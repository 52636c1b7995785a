// The system's power-assertion tool ("/usr/bin/caffeinate", found through the
// tool path seam): the Mac keeps a power hold for exactly as long as one run
// of the tool lives. A run is a real child process; destroying it kills and
// reaps the child. Runs given "-w <pid>" end by themselves when that process
// ends, so a killed program leaves no tool behind.
//
//   auto run = caffeinate::start({"-d", "-u", "-w", "4242"});
//   if (!run) warn(run.error());      // the tool could not be started
//   if (auto st = (*run)->try_wait(); st && *st) ...   // it has already ended
//   run->reset();                     // ends the hold
//
// Every function is thread-safe; one Run is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::mac::caffeinate {

// How a run ended.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  // "exit status: 1", "signal: 9".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// One started tool; destroying it ends the run.
class Run {
 public:
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  pid_t pid() const noexcept { return pid_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  // The status once it has ended, nothing while it runs; never blocks.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Kills the tool (no effect once it has ended).
  std::expected<void, std::string> kill();
  // Blocks until the tool has ended.
  std::expected<ExitStatus, std::string> wait();

 private:
  friend std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args);
  Run(pid_t pid, std::vector<std::string> args);
  pid_t pid_;
  std::vector<std::string> args_;
  std::optional<ExitStatus> status_;
};

// Starts the tool with `args` (after the program path), its standard streams
// on /dev/null; the start error's text when it cannot be started.
std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args);

namespace testing {

// The arguments of the runs not yet destroyed, oldest first.
std::vector<std::vector<std::string>> live();
// How many runs were started since the last reset.
std::uint64_t started();
// Clears the start count and any hook.
void reset();
// Called with the child's pid right after each start, before `start`
// returns: lets a test settle whether the tool is still running then.
void after_start(std::function<void(pid_t)> hook);
// Blocks until the child has ended, leaving it for its Run to reap.
void wait_until_ended(pid_t pid);

}  // namespace testing

}  // namespace platform::mac::caffeinate
