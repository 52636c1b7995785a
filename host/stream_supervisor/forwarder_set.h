// A viewer session's set of live lane forwarders, one per subscribed stream.
//
// `reconcile` makes the running forwarders match the viewer's desired stream
// list: it stops the streams no longer wanted, restarts those whose stream
// generation moved on, and starts the new ones, each under a fresh epoch
// (epochs per stream start at 1 and are never reused in a session, since a
// viewer may already have promoted an earlier one). `stop_one` triggers one
// forwarder's own stop signal and waits up to 2 s; a forwarder that does not
// exit is parked in the session's `LaneReaper` and the stop reports a
// session-ending error. Every forwarder task reports its end exactly once on
// the set's unbounded completion channel through a `DoneGuard`, even when it
// panics or is cancelled.
//
//   ForwarderSet set(source, feedback, factory);
//   co_await set.reconcile({0, 2});
//   auto done = set.take_completions();          // the media loop's receiver
//   co_await set.reconcile({2});                 // stops stream 0 within 2 s
//
// How a forwarder is built (the lane loop, its carrier and chroma delivery)
// is the factory's business; the set owns starting, epochs, stopping and
// reporting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/feedback/session_feedback.h"
#include "host/stream_supervisor/au_source.h"
#include "host/stream_supervisor/child.h"
#include "host/stream_supervisor/error.h"
#include "host/stream_supervisor/lane_gate.h"
#include "host/stream_supervisor/stop_signal.h"
#include "host/wire/stream_init.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

// How one forwarder's lane ended.
struct ForwarderEnd {
  enum class Kind : std::uint8_t { SourceClosed, TransportFailed, Aborted };
  Kind kind = Kind::SourceClosed;
  std::string text;  // TransportFailed, Aborted

  static ForwarderEnd source_closed() { return {}; }
  static ForwarderEnd transport_failed(std::string t) { return {Kind::TransportFailed, std::move(t)}; }
  static ForwarderEnd aborted(std::string t) { return {Kind::Aborted, std::move(t)}; }
  bool operator==(const ForwarderEnd&) const = default;
};

inline constexpr std::string_view kUnreportedEnd = "forwarder task ended without reporting (panic or cancellation)";

// One forwarder's end report.
struct Completion {
  ForwarderEnd end;
  std::uint32_t sid = 0;  // 0 is the primary stream
  std::uint32_t epoch = 0;
  bool operator==(const Completion&) const = default;
};

using CompletionSender = platform::runtime::mpsc::UnboundedSender<Completion>;
using CompletionReceiver = platform::runtime::mpsc::Receiver<Completion>;

// A forwarder task's end reporter: `report` sends once; dropped without
// having reported, it sends `Aborted`. A closed channel drops the message.
class DoneGuard {
 public:
  DoneGuard(CompletionSender tx, std::uint32_t sid, std::uint32_t epoch)
      : tx_(std::move(tx)), sid_(sid), epoch_(epoch) {}
  DoneGuard(DoneGuard&& o) noexcept
      : tx_(std::move(o.tx_)), sid_(o.sid_), epoch_(o.epoch_), reported_(std::exchange(o.reported_, true)) {}
  DoneGuard& operator=(DoneGuard&&) = delete;
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard();

  void report(ForwarderEnd end);

 private:
  CompletionSender tx_;
  std::uint32_t sid_;
  std::uint32_t epoch_;
  bool reported_ = false;
};

// What a forwarder is started with.
struct ForwarderStart {
  wire::StreamIdent ident;
  std::shared_ptr<StopSignal> stop;
  feedback::SharedLedger ledger;
  // None for the primary lane the factory builds itself.
  std::optional<AuSubscription> subscription;
  std::shared_ptr<LaneGate> gate;
};

class ForwarderFactory {
 public:
  virtual ~ForwarderFactory() = default;
  // Stream 0's lane belongs to the set's owner (it needs no subscription).
  virtual bool builds_primary() { return false; }
  // The forwarder's body; it ends when its source ends, its lane fails or
  // `start.stop` is triggered.
  virtual platform::runtime::Task<Result> start(ForwarderStart start) = 0;
};

// One running forwarder.
struct Live {
  std::shared_ptr<StopSignal> stop;
  ChildHandle<Result> handle;
  std::uint32_t epoch = 0;
  std::uint32_t confirm_gen = 0;  // the source's generation when started
};

class ForwarderSet {
 public:
  inline static constexpr platform::runtime::Duration kStopBound = std::chrono::seconds(2);

  ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
               std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper = {});
  ForwarderSet(const ForwarderSet&) = delete;
  ForwarderSet& operator=(const ForwarderSet&) = delete;
  ~ForwarderSet();

  // The completion receiver, once (the media loop takes it).
  std::optional<CompletionReceiver> take_completions() { return std::exchange(done_rx_, std::nullopt); }
  const LaneReaper& reaper() const noexcept { return reaper_; }
  const std::shared_ptr<feedback::SessionFeedback>& feedback() const noexcept { return feedback_; }
  std::vector<std::uint32_t> live_sids() const;
  const Live* live(std::uint32_t sid) const;
  // Removes a live entry (its completion was accepted); none when absent.
  std::optional<Live> take_live(std::uint32_t sid);

  platform::runtime::Task<Result> reconcile(std::vector<std::uint32_t> desired);
  platform::runtime::Task<Result> stop_one(std::uint32_t sid);
  // Stops a forwarder whose lane open was refused; the stop's result is dropped.
  platform::runtime::Task<void> join_refused_open(std::uint32_t sid);

  // Test hook: the last epoch issued for `sid` (0 = none yet).
  std::uint32_t last_epoch(std::uint32_t sid) const;
  void set_last_epoch_for_test(std::uint32_t sid, std::uint32_t epoch) { epochs_[sid] = epoch; }

 private:
  ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
               std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper,
               std::pair<CompletionSender, CompletionReceiver> channel);
  platform::runtime::Task<Result> start_one(std::uint32_t sid);

  std::shared_ptr<AuSource> source_;
  std::shared_ptr<feedback::SessionFeedback> feedback_;
  std::shared_ptr<ForwarderFactory> factory_;
  LaneReaper reaper_;
  std::unordered_map<std::uint32_t, Live> live_;
  std::map<std::uint32_t, std::uint32_t> epochs_;
  CompletionSender done_tx_;
  std::optional<CompletionReceiver> done_rx_;
};

}  // namespace tavric_host::stream_supervisor
