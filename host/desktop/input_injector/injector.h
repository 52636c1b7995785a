// The reference mode's input injector: one thread, "tavric-input", owns the
// platform backend and applies every session's input in order; producers
// only ever touch an `InputSink`, a cheap copyable sender into the thread's
// bounded queue of 1,024 items.
//
// The sink admits each item under the input authority (or a session's own
// control admission) and stamps it with the epoch it was admitted under. A
// full queue drops a pointer move (the next move supersedes it) and makes any
// other input wait, or, under a live control admission, refuses it. The
// thread drains whatever is queued in one burst and folds consecutive moves
// of one stamp into the last, so a slow platform never leaves the pointer
// trailing a backlog.
//
//   auto injector = input::Injector::spawn(authority);      // also the authority's injector
//   input::InputSink sink = injector->sink();
//   sink.send(std::move(message));                            // Queued, Coalesced, StaleAuthority, ...
//   injector->recover_bounded(epoch, deadline);               // the recovery's answer
//
// The injector answers every recovery and retirement once; one dropped
// unanswered answers "not acknowledged", so no waiter waits past the drop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/desktop/input_dispatch/dispatch.h"
#include "host/desktop/input_dispatch/input_dispatch.h"
#include "host/platform/input_telemetry/emit.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/input/held_input.h"
#include "host/viewer_control/input/injector_item.h"
#include "host/viewer_control/input_authority/input_authority.h"
#include "platform/runtime/thread.h"

namespace tavric_host::chain_api {
class ChainDirectory;
}  // namespace tavric_host::chain_api

namespace tavric_host::input {

namespace internal {
class ItemQueue;
struct Senders;
}  // namespace internal

using EnqueueOutcome = control::EnqueueOutcome;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kInjectorQueue = 1024;
inline constexpr std::uint64_t kSummaryEveryBursts = 240;
inline constexpr std::chrono::milliseconds kBoundedPoll{2};
inline constexpr std::chrono::milliseconds kRetireIssueDeadline{20};

// A session's own say over whether its input is admitted.
struct AdmissionVerdict {
  static constexpr std::uint8_t kAdmit = 1;
  std::uint64_t epoch = 0;
  std::uint8_t verdict = 0;
};

struct ControlAdmission {
  std::shared_ptr<const std::atomic<bool>> liveness;  // set: the admission is in force
  std::function<AdmissionVerdict()> probe;
  std::function<void()> on_wait;  // a full queue refused the session's input
};

class InputSink final : public control::InputSink {
 public:
  InputSink(std::shared_ptr<internal::Senders> senders, input_authority::Authority& authority);

  EnqueueOutcome send(ClientMessage message) override;
  // The control loop's routed batch: its input version is the route's
  // confirm generation, a click begins a gesture.
  EnqueueOutcome send_batch(control::RoutedPointerBatch batch) override;
  EnqueueOutcome send_routed(RoutedPointerBatch batch);
  InputSink with_control_admission(std::shared_ptr<const std::atomic<bool>> liveness,
                                   std::function<AdmissionVerdict()> probe, std::function<void()> on_wait) const;
  EnqueueOutcome try_send_recovery(std::uint64_t epoch, std::shared_ptr<Ack<input_authority::Recovery>> ack,
                                   Clock::time_point deadline) const;
  EnqueueOutcome try_send_retire_route(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                       std::shared_ptr<Ack<RetireOutcome>> ack, Clock::time_point deadline) const;
  // Queues a release of everything held under `epoch`, waiting for room.
  EnqueueOutcome send_release_all(std::uint64_t epoch) const;

 private:
  std::optional<std::uint64_t> admit();
  EnqueueOutcome offer(InjectorItem item, bool motion);
  EnqueueOutcome offer_until(InjectorItem item, Clock::time_point deadline) const;

  std::shared_ptr<internal::Senders> senders_;
  input_authority::Authority* authority_;
  std::shared_ptr<const ControlAdmission> admission_;
};

// A burst in arrival order with every item that the next one supersedes
// left out: a move followed by a move of the same stamp, a routed batch of
// moves followed by one of the same stamp and route. Nothing is reordered.
std::vector<InjectorItem> coalesce_burst(std::vector<InjectorItem> burst);

// The running summary of what coalescing folded away.
class CoalescingSummary {
 public:
  // After one burst; every 240th logs "input: pmove coalescing" and starts over.
  void note(std::size_t burst, std::size_t kept);

 private:
  std::uint64_t bursts_ = 0;
  std::uint64_t coalesced_away_ = 0;
  std::uint64_t burst_max_ = 0;
};

using BackendFactory = std::function<std::unique_ptr<input_dispatch::InputDispatch>()>;

struct InjectorOptions {
  // The macOS backend unless a test supplies its own; none: the thread ends
  // at once and every offer answers `Disconnected`.
  BackendFactory backend;
  // The host's chains the macOS backend notes a resized window on; none: on
  // no chain.
  std::shared_ptr<chain_api::ChainDirectory> chains;
  input_telemetry::Emitter* emitter = nullptr;
  std::size_t capacity = kInjectorQueue;
  // Tests: runs when a producer starts waiting for room.
  std::function<void()> on_block;
};

// The one injector of a process: its queue, its thread, the reference
// held-input ledger and aim state the thread dispatches against, and the
// process's sink. The authority reaches it through a weak link, so the
// authority (built first) outlives it.
class Injector final : public std::enable_shared_from_this<Injector> {
 public:
  // Starts "tavric-input", links the authority to it and installs the
  // authority's retirement coordinator (failing that is logged; the injector
  // runs all the same).
  static std::shared_ptr<Injector> spawn(input_authority::Authority& authority, InjectorOptions options = {});
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  InputSink sink() const { return *sink_; }
  input::ReferenceHeld& ledger() noexcept { return ledger_; }

  input_authority::RetireAnswer retire_route_bounded(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                                     Clock::time_point deadline);
  input_authority::Recovery recover_bounded(std::uint64_t epoch, Clock::time_point deadline);
  // The stream manager's retirement: nothing held under the route answers
  // `Coalesced` and queues nothing.
  EnqueueOutcome issue_route_retirement(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch);
  // Queues a release of everything under the current epoch; may wait for room.
  void release_held_input();
  // Closes the queue (every later offer answers `Disconnected`, queued
  // items are dropped) and joins the thread; the destructor does the same.
  void shut_down();

 private:
  struct Private {};

 public:
  Injector(Private, input_authority::Authority& authority, InjectorOptions options);

 private:
  void run();
  void dispatch_burst(std::vector<InjectorItem> burst, input_dispatch::DispatchContext& ctx);

  input_authority::Authority& authority_;
  InjectorOptions options_;
  std::shared_ptr<internal::ItemQueue> queue_;
  std::optional<InputSink> sink_;
  input::ReferenceHeld ledger_;
  input_dispatch::ReferenceState aim_state_;
  input_telemetry::Emitter own_emitter_;
  CoalescingSummary summary_;
  platform::runtime::Thread<void> thread_;
};

}  // namespace tavric_host::input
