// The actor-mode input owner: one thread, "actor-input", through which every
// physical input effect on the Mac goes, and the handle that control loops,
// the control authority and the role adapter reach it through.
//
// A viewer batch is stamped with the installed route and fenced at
// submission and again on the thread; at most 4096 batches of at most 8 MiB
// in all are in flight (a full queue drops pointer-move-only batches and
// makes everything else wait). Route tables, neutralisations, recoveries and retirements from the
// actor arrive as work items on the same queue, so a hand-off releases what
// the previous controller held before the next controller's input lands.
// Input authority fails closed: an ambiguous press, a release that could not
// be applied or a worker fault quarantines it until a recovery of the owned
// epoch lifts it (a worker fault: never).
//
//   auto owner = OwnedInput::platform(resolver, /*physical=*/true, chains);
//   co_await owner->started();                       // the backend was made
//   InputHandle input = owner->handle();
//   Verdict v = co_await input.submit_wait(std::nullopt, std::move(messages), guard, sid, false);
//   auto done = co_await owner->seal_and_join();     // at the host's drain
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-control/handles/input_authority.h"
#include "host-control/ports/dispatch/input_apply.h"
#include "host/desktop/actor_input/batch.h"
#include "host/desktop/actor_input/executor.h"
#include "host/desktop/actor_input/installed.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread.h"

namespace tavric_host::chain_api {
class ChainDirectory;
}  // namespace tavric_host::chain_api

namespace tavric_host::actor_input {

namespace rt = platform::runtime;
using Reply = rt::oneshot::Sender<ApplyOutcome>;
using Guard = std::shared_ptr<const handles::InputApplyGuard>;
using Report = std::expected<void, std::string>;

namespace internal {
struct Shared;
struct Work;
}  // namespace internal

class InputHandle final : public pd::InputApplyHalf {
 public:
  explicit InputHandle(std::shared_ptr<internal::Shared> shared) : shared_(std::move(shared)) {}

  // Submits with the received instant taken now.
  rt::Task<Verdict> submit_wait(std::optional<Reply> reply, std::vector<input::ClientMessage> messages, Guard guard,
                                std::uint32_t sid, bool raise) const;
  // Fences, stamps and queues one batch; waits for room unless the batch is
  // pointer moves only. Any verdict but `Accepted` closes the reply.
  rt::Task<Verdict> submit_wait_received(Guard guard, std::uint32_t sid, bool raise,
                                         std::vector<input::ClientMessage> messages, std::optional<Reply> reply,
                                         std::optional<rt::Instant> received) const;
  // The batch stamped with the installed route, or the refusal code.
  std::expected<Batch, Refusal> batch(Guard guard, std::uint32_t sid, bool raise,
                                      std::vector<input::ClientMessage> messages) const;
  // Hands a stamped batch to the queue when there is room (the slots are
  // taken only when it is accepted).
  Verdict enqueue(std::optional<Batch>& batch, std::optional<Reply>& reply, const handles::InputApplyGuard& guard,
                  std::optional<rt::Instant> received) const;

  // The guard's session may act (keyboard input: may type) on the installed route.
  bool admits_current(const handles::InputApplyGuard& guard) const;
  bool admits_text(const handles::InputApplyGuard& guard) const;
  std::uint32_t in_flight() const noexcept;
  std::size_t in_flight_bytes() const noexcept;

  // The input route lifecycle, each one work item.
  rt::Task<bool> release_for_handoff(ids::AuthorityEpoch epoch) override;
  void apply_routes(pd::ReconcileInputRoutesRequest request,
                    pd::TaskCompleter<pd::InputRoutesOutcome> completer) override;
  void neutralized(pd::NeutralizeRequest request, hc::effect::InputNeutralizationDisposition disposition,
                   pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) override;
  void recovered(ids::AuthorityEpoch epoch, std::shared_ptr<handles::InputRecoveryCommitCheck> commit,
                 pd::TaskCompleter<pd::InputRecoveryOutcome> completer) override;
  void retire_route(pd::RetireRouteRequest route,
                    pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) override;

 private:
  friend class OwnedInput;
  void dispatch(internal::Work work) const;
  std::shared_ptr<internal::Shared> shared_;
};

// Makes the backend on the thread: the macOS one, or one a test supplies.
using BackendFactory = std::function<std::expected<std::unique_ptr<input_dispatch::InputDispatch>, std::string>()>;

class OwnedInput {
 public:
  // Spawns "actor-input" and returns at once. `physical`: the macOS
  // backend, which notes a resized window on its stream's chain in
  // `chains`; otherwise input is disabled (windows can still be raised).
  static std::expected<OwnedInput, std::string> platform(std::shared_ptr<TargetResolver> resolver, bool physical,
                                                         std::shared_ptr<chain_api::ChainDirectory> chains,
                                                         PasteboardNote note = {});
  // The same over a backend of the caller's (wrapped like the macOS one).
  static std::expected<OwnedInput, std::string> spawn(std::shared_ptr<TargetResolver> resolver, BackendFactory backend,
                                                      PasteboardNote note = {});

  OwnedInput(OwnedInput&&) noexcept = default;
  OwnedInput& operator=(OwnedInput&&) = delete;
  OwnedInput(const OwnedInput&) = delete;
  ~OwnedInput();

  // Once; before the record was ever quarantined.
  void bind_quarantine_reporter(handles::InputAuthorityReporter reporter);
  // Refuses new batches and queues the thread's stop; repeating it changes nothing.
  void seal();
  // Seals, waits for the thread (polling every 5 ms) and joins it: its exit report.
  // A thread whose releases have failed for 5 s goes to the chain finalizer,
  // and the report is an error saying so.
  rt::Task<Report> seal_and_join();
  // The thread's start report: the backend was made, or why not.
  rt::Task<Report> started();

  const InputHandle& handle() const noexcept { return handle_; }

 private:
  OwnedInput(InputHandle handle, rt::oneshot::Receiver<Report> start, rt::oneshot::Receiver<Report> exit,
             rt::Thread<void> thread);

  std::optional<rt::oneshot::Receiver<Report>> start_;
  rt::oneshot::Receiver<Report> exit_;
  std::optional<rt::Thread<void>> thread_;
  InputHandle handle_;
};

}  // namespace tavric_host::actor_input
