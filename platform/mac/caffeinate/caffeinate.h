// Stand-in for the system's power-assertion tool ("/usr/bin/caffeinate"):
// the host keeps a power hold for exactly as long as one run of the tool
// lives. Here a run is kept in the process: starting one records its
// arguments, destroying it ends the run (the tool's kill and reap). Tests
// script failures and read which runs are live.
//
//   auto run = caffeinate::start({"-d", "-u", "-w", "4242"});
//   if (!run) warn(run.error());      // the tool could not be started
//   ...                               // held while `*run` lives
//   run->reset();                     // ends the hold
//
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::mac::caffeinate {

inline constexpr const char* kProgram = "/usr/bin/caffeinate";

// One running tool; destroying it ends the run.
class Run {
 public:
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  std::uint64_t id() const noexcept { return id_; }

 private:
  friend std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args);
  explicit Run(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};

// Starts the tool with `args` (after the program path); the start error's
// text when it cannot be started.
std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args);

namespace testing {

// No live runs, nothing started, starts succeed.
void reset();
// With a text every later start fails with it; none lets starts succeed.
void fail_starts(std::optional<std::string> error);
// The arguments of the runs alive now, oldest first.
std::vector<std::vector<std::string>> live();
// How many runs were started since the last reset.
std::uint64_t started();

}  // namespace testing

}  // namespace platform::mac::caffeinate
