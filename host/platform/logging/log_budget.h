// Budgets of the process log: lines the program writes a bounded number of
// times however many sessions, chains or encoders reach them (install
// traces, timing samples, decision rows, a verdict logged once), and the
// numbers that tell one writer's records from another's in the same log.
//
// The log is the process's, so its budgets are too: each has a name in
// `Budget` and lives in one table. A `LineBudget` of its own serves tests
// and writers that keep a budget per object.
//
// What a peer's packets make the host log is bounded per peer instead: an
// `EventTally` the session keeps counts each event (logged itself at DEBUG)
// and hands back a summary at most once a second for the INFO line.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace tavric_host::logging {

// The lines of one kind written so far.
class LineBudget {
 public:
  // The serial, from 0, of a line among at most `lines`, or none once they
  // are spent. With `last` the line taken is the budget's last one.
  std::optional<std::uint64_t> take(std::uint64_t lines, bool last = false) noexcept;
  // True for the first caller only.
  bool once() noexcept { return take(1).has_value(); }
  // The next of the numbers 1, 2, 3, ...: no two callers get the same one.
  std::uint64_t next() noexcept { return used_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The instant the budget was first opened: `now` for the first caller,
  // that caller's `now` for every later one (in the ticks of one clock).
  std::int64_t opened(std::int64_t now) noexcept;
  // The lines taken so far (with `last`, the cap it was taken under).
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Starts over: no line written, not opened.
  void reset() noexcept;

 private:
  static constexpr std::int64_t kUnopened = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int64_t> opened_{kUnopened};
};

// Events of one kind a peer's packets cause (NACKs heard, PLIs coalesced),
// summarised at most once a `period`: the first event opens a summary at
// once, the ones within a period of it are only counted, and the first
// after the period has passed closes the summary with all of them. What is
// counted when the session ends is `flush`ed. One writer: the object that
// owns the tally (a session's controller) serialises its calls.
//
//   if (auto s = tally.note(now_ns, numbers.size())) {
//     TAVRIC_INFO(target, "native nack arrivals", {"nacks", s->events}, {"sequence_numbers", s->items});
//   }
class EventTally {
 public:
  // The events since the last summary, the items they carried (sequence
  // numbers, bytes; what the caller counts) and the ticks since that summary
  // (0 for the first).
  struct Summary {
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t extra = 0;
    std::int64_t span = 0;
  };

  // `period` in the ticks of the clock `now` is read on.
  explicit EventTally(std::int64_t period) noexcept : period_(period) {}

  // Counts one event at `now` with its `items` and `extra` (a second count
  // of the caller's: NACKs not queued, say): the summary to log, or none
  // while the period since the last one runs.
  std::optional<Summary> note(std::int64_t now, std::uint64_t items = 0, std::uint64_t extra = 0) noexcept;
  // The events counted and not yet summarised, if any, up to the last of
  // them (for the session's end); the next event opens a summary at once.
  std::optional<Summary> flush() noexcept;
  // Every event counted so far, summarised or not.
  std::uint64_t total() const noexcept { return total_; }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::int64_t period_;
  std::int64_t told_at_ = kNever;
  std::int64_t last_at_ = kNever;
  Summary pending_;
  std::uint64_t total_ = 0;
};

// The budgets of the process log by name.
enum class Budget : std::uint8_t {
  ll_install_traces,         // "BASE LL install" traces of capture installs
  scaled_install_traces,     // "BASE scaled lifecycle" traces
  timed_scales,              // Lanczos scale calls timed for the base diagnostics
  timed_scaled_submits,      // scaled base submissions timed for the base diagnostics
  container_verdict,         // "container detection settled", once
  unheld_pushback,           // "native congestion pushback below two frames ignored", once
  fec_decisions,             // "FEC decision" rows
  feedback_timing_rows,      // native feedback timing rows
  feedback_outcome_rows,     // native feedback outcome rows
  replay_log_sessions,       // the session numbers of native replay logs
  signpost_interval_begins,  // "signpost interval begin" lines
  signpost_interval_ends,    // "signpost interval end" lines
  hevc_layout_dumps,         // "OI-024 MF-HEVC AU NAL layout" of the process's first HEVC units
  hevc_wire_lines,           // "OI-024 WIRE packets" of the process's first HEVC units
  count,
};

// The process's budget of that name.
LineBudget& process_budget(Budget name) noexcept;

}  // namespace tavric_host::logging
