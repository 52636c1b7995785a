// The effect supervisor: owns every effect of a committed decision from the
// moment the turn engine hands it over until its result is settled back.
//
// This half registers an effect, checks what the turn prepared for it and
// on whose authority it runs, and calls its port; an effect that must not
// reach a port ends at once as a ready EffectFailed completion, handled by
// the decision model like any port failure. Only the actor task touches the
// supervisor, so its own state takes no lock; what it shares with workers
// (task halves, fences, mailboxes) guards itself.
//
//   supervisor.stage_ingress_fence(fence);            // right before the dispatch it belongs to
//   supervisor.register_and_dispatch(std::move(effect), NotRequired{}, kind, state, fences);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/input_authority.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/sinks.h"
#include "host-control/model/host/host.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::supervisor {

namespace pd = ports::dispatch;

// On whose authority a dispatch happens.
enum class DispatchKindTag : std::uint8_t {
  HostBootstrap,
  HostLifecycle,
  AdmissionActivation,
  AcceptedHostIntent,
  SessionCurrent,
};
std::string_view name_of(DispatchKindTag tag) noexcept;

// The session a session-scoped decision was taken for: its task lease
// tells one admission of the session from another.
struct SessionIdentity {
  ids::SessionId session;
  ids::SessionTaskLease generation;
  ids::AuthorizationIncarnation incarnation;
};

struct DispatchKind {
  DispatchKindTag tag = DispatchKindTag::HostLifecycle;
  std::optional<SessionIdentity> session;  // AdmissionActivation and SessionCurrent
};

// ---- what the turn prepared -----------------------------------------------------

// The new notification source of a chain start or retarget.
struct ChainPreparation {
  std::shared_ptr<handles::SourceMailbox> mailbox;
  ids::NotificationSourceId source;
  std::optional<notification::ChainBinding> expected;
  ids::ReadinessEpisodeId episode;
  std::shared_ptr<handles::ChainNotificationSink> sink;
};

// A key-frame request for a chain leaving the secure desktop: the chain's
// mailbox armed for the episode the resume waits on.
class PreparedResume {
 public:
  // Arms the chain's mailbox; none (and the mailbox let go) when it refuses.
  static std::optional<PreparedResume> arm(std::shared_ptr<handles::SourceMailbox> mailbox,
                                           const notification::ChainBinding& chain,
                                           handles::EpisodeAllocator& allocator, std::uint64_t token);

  const std::shared_ptr<handles::SourceMailbox>& mailbox() const noexcept { return mailbox_; }
  ids::ReadinessEpisodeId episode() const noexcept { return episode_; }
  std::uint64_t token() const noexcept { return token_; }

 private:
  PreparedResume(std::shared_ptr<handles::SourceMailbox> mailbox, ids::ReadinessEpisodeId episode, std::uint64_t token)
      : mailbox_(std::move(mailbox)), episode_(episode), token_(token) {}
  std::shared_ptr<handles::SourceMailbox> mailbox_;
  ids::ReadinessEpisodeId episode_;
  std::uint64_t token_;
};

struct NotRequired {};
struct Exhausted {};  // minting an identity for the preparation failed
using DispatchPreparation = std::variant<ChainPreparation, NotRequired, PreparedResume, Exhausted>;

// ---- records ----------------------------------------------------------------------

enum class EffectStatus : std::uint8_t { Registered, Dispatched, Joined };

// The runtime's half of whatever task the port started for the effect.
using TaskSlot =
    std::variant<std::monostate, pd::TaskHandle<pd::CatalogOutcome>, pd::ChainTaskRuntime,
                 pd::TaskHandle<pd::RetargetOutcome>, pd::TaskHandle<pd::ChainStopOutcome>,
                 pd::TaskHandle<pd::EgressReconcileOutcome>, pd::TaskHandle<pd::InputRoutesOutcome>,
                 pd::TaskHandle<pd::InputRouteRetirementOutcome>, pd::TaskHandle<pd::InputNeutralizationOutcome>,
                 pd::TaskHandle<pd::InputRecoveryOutcome>, pd::TaskHandle<pd::QualityReconcileOutcome>,
                 pd::TaskHandle<pd::KeyframeOutcome>, pd::TaskHandle<pd::SecureEpochOutcome>, pd::DeadlineTaskRuntime>;

struct EffectRecord {
  std::optional<model::resources::EffectRegistration> registration;
  std::size_t family = 0;  // the EffectRequest alternative
  std::optional<ids::StreamId> sid;
  std::optional<ids::Generation> generation;
  std::optional<ids::ChainLease> lease;
  std::optional<ids::NotificationSourceId> source;
  std::optional<ids::ChainLease> from_lease;
  effect::EffectFailureBinding binding;
  DispatchKind kind;
  EffectStatus status = EffectStatus::Registered;
  TaskSlot task;
  std::optional<effect::Completion> completion;  // ready to be posted
  std::optional<handles::InputRecoveryCommitOwner> recovery;
  // A chain start is joined in two steps: readiness first, then the worker.
  bool readiness_settled = false;
  bool worker_latched = false;  // the worker ended while readiness was still awaited
};

struct SourceRecord {
  std::shared_ptr<handles::SourceMailbox> mailbox;
  notification::ChainBinding binding;
  ids::ReadinessEpisodeId episode;
};

struct RetiredSource {
  ids::NotificationSourceId source;
  std::shared_ptr<handles::SourceMailbox> mailbox;
};

struct DeadlineRecord {
  ids::EffectId effect;
  bool cancelled = false;
};

// A started chain whose readiness was handed over, kept until its worker
// ends and the decision model lets it go. It keeps its budget slot.
struct PhysicalChain {
  std::optional<pd::ExitHandle> worker;  // none once joined
  pd::StopObservation stop;
  model::resources::EffectRegistration registration;
  ids::ChainLease lease;
  ids::NotificationSourceId source;
  bool actor_finished = false;
  bool worker_joined = false;
  bool terminal_latched = false;
};

// An Inert record is not polled: its root has not been let run yet.
enum class SessionTaskState : std::uint8_t { Inert = 0, Active = 1, Stopping = 2, Joined = 3 };
std::string_view name_of(SessionTaskState state) noexcept;
enum class ExitJoin : std::uint8_t { Pending, Exited, Lost };

struct SessionTaskRecord {
  pd::SessionTaskRuntime task;
  SessionTaskState state = SessionTaskState::Inert;
  ExitJoin root = ExitJoin::Pending;
  ExitJoin monitor = ExitJoin::Pending;
  bool joined = false;
};

// What the decision model decided about a joined effect.
enum class SettlementKind : std::uint8_t { InputRecovered, Return, Recycle, TransferChain, RebindChain, SessionJoined };
std::string_view name_of(SettlementKind kind) noexcept;

struct RetiredChain {
  ids::ChainLease lease;
  ids::NotificationSourceId source;
  friend bool operator==(const RetiredChain&, const RetiredChain&) = default;
};

struct ReboundSource {
  ids::NotificationSourceId from;
  ids::NotificationSourceId to;
  ids::ChainLease lease;
  notification::ChainBinding binding;
};

// A notification the supervisor makes on a source's behalf (a vanished
// chain worker, an ended session root); the runtime posts it to the source.
struct SupervisorNotification {
  ids::NotificationSourceId source;
  notification::BackendNotification notification;
};

enum class SessionRemovalKind : std::uint8_t { RemovedWithSource, RemovedWithoutSource, NotRemovable, StillRunning };
struct SessionRemoval {
  SessionRemovalKind kind = SessionRemovalKind::NotRemovable;
  std::optional<ids::NotificationSourceId> source;
};

struct CooperativeStopCounts {
  std::size_t recovery_commits_closed = 0;
  std::size_t effect_tasks_stopped = 0;
  std::size_t chain_workers_stopped = 0;
  std::size_t deadlines_cancelled = 0;
  std::size_t session_roots_stopped = 0;
  friend bool operator==(const CooperativeStopCounts&, const CooperativeStopCounts&) = default;
};

// The runtime's map of session ingress fences, read for the authority check.
using IngressFences = std::map<ids::SessionId, std::shared_ptr<handles::SessionIngressFence>>;

// The failure binding an effect names itself by when it fails.
effect::EffectFailureBinding failure_binding_of(const effect::Effect& effect, const model::host::HostState& state);

class EffectSupervisor {
 public:
  static constexpr std::size_t kSessionSlots = 64;

  EffectSupervisor(pd::HostPorts ports, handles::CompletionSink completions,
                   std::shared_ptr<handles::InputAdmissionFence> input_fence);

  // Lane lists are taken first staged, first taken, so each egress dispatch
  // binds the lanes staged for it even when several are staged ahead.
  void stage_lane_sinks(std::vector<pd::EgressLaneBinding> lanes) { staged_lanes_.push_back(std::move(lanes)); }
  void stage_egress_fence(std::shared_ptr<handles::EgressAdmissionFence> fence) { staged_egress_ = std::move(fence); }
  void stage_ingress_fence(std::shared_ptr<handles::SessionIngressFence> fence) { staged_ingress_ = std::move(fence); }

  // Registers the effect and calls its port, or settles it at once as
  // failed; every outcome ends as the effect's record.
  void register_and_dispatch(effect::Effect effect, DispatchPreparation preparation, DispatchKind kind,
                             const model::host::HostState& state, const IngressFences& fences);
  // Registers an effect that will not be dispatched, failed for `reason`.
  void settle_unprepared(const effect::Effect& effect, DispatchKind kind, DispatchPreparation preparation,
                         effect::EffectFailureReason reason, const model::host::HostState& state);

  // The lease of a still-registered chain start for the stream, if any.
  std::optional<ids::ChainLease> starting_lease_of(ids::StreamId sid) const;

  // The lowest free session slot, taken; none when all 64 are held.
  std::optional<std::size_t> take_session_slot();
  // A slot out of range or not taken is an affine custody fault.
  void return_session_slot(std::size_t slot);
  std::size_t free_session_slots() const noexcept { return free_slots_; }
  bool holds_session_slot(std::size_t slot) const noexcept {
    return slot < session_slots_.size() && session_slots_[slot] != 0;
  }

  // ---- waiting, joining and settling ----------------------------------------------

  // Ready when any supervised task has something to join; every pending
  // task keeps the waker, so a finished effect wakes the actor by itself.
  bool poll_completion_ready(const pd::Waker& waker);
  // Joins what is ready and posts completions, never waiting. True when a
  // worker or root was joined or a completion was posted.
  bool pump();
  // Applies the decision model's verdict on a joined effect; false when the
  // record does not qualify (absent, not joined, wrong family, other lease).
  bool consume_result(ids::EffectId effect, SettlementKind kind, std::optional<ids::ChainLease> lease,
                      model::resources::EffectBudget& budget);
  // Ids that match no record are skipped.
  void apply_directives(const std::vector<effect::SupervisorDirective>& directives);
  std::vector<RetiredChain> retire_settled_chains(model::resources::EffectBudget& budget);
  // A root registered for a session; Inert until activated.
  void adopt_session_task(ids::SessionTaskLease lease, pd::SessionTaskRuntime task,
                          std::optional<ids::NotificationSourceId> source);
  // Registers an admitted session's root on the session-root port and
  // adopts it (Inert) with `source` for its exit; false, registering
  // nothing, when the ports carry no session-root port.
  bool register_session_root(pd::SessionRootRegistration registration, std::optional<ids::NotificationSourceId> source);
  SessionRemoval remove_joined_session(ids::SessionTaskLease lease);
  // For a root whose admission was never accepted: stop it and try to join it.
  SessionRemoval release_pre_accept(ids::SessionTaskLease lease);
  CooperativeStopCounts signal_cooperative_stop();
  std::size_t close_input_recovery_commits();
  void defer_completion(effect::Completion completion) { deferred_.push_back(std::move(completion)); }

  std::vector<SupervisorNotification> take_notifications() { return std::exchange(notifications_, {}); }
  std::vector<ids::SessionTaskLease> take_joined_sessions() { return std::exchange(joined_sessions_, {}); }
  std::vector<ids::SessionTaskLease> take_lost_monitors() { return std::exchange(lost_monitors_, {}); }
  std::vector<RetiredSource> take_retired_sources() { return std::exchange(retired_sources_, {}); }
  std::vector<ReboundSource> take_rebound_sources() { return std::exchange(rebound_sources_, {}); }
  const std::vector<PhysicalChain>& physical_chains() const noexcept { return chains_; }
  const std::map<ids::SessionTaskLease, SessionTaskRecord>& session_tasks() const noexcept { return session_tasks_; }
  const std::deque<effect::Completion>& deferred_completions() const noexcept { return deferred_; }

  const std::map<ids::EffectId, EffectRecord>& effects() const noexcept { return effects_; }
  std::map<ids::EffectId, EffectRecord>& effects() noexcept { return effects_; }
  const std::map<ids::NotificationSourceId, SourceRecord>& sources() const noexcept { return sources_; }
  const std::vector<RetiredSource>& retired_sources() const noexcept { return retired_sources_; }
  const std::vector<ReboundSource>& rebound_sources() const noexcept { return rebound_sources_; }
  std::map<ids::DeadlineId, DeadlineRecord>& deadlines() noexcept { return deadlines_; }
  const handles::CompletionSink& completion_sink() const noexcept { return completions_; }
  std::size_t staged_lane_lists() const noexcept { return staged_lanes_.size(); }

 private:
  // Why the preparation does not fit the effect, if it does not.
  bool preparation_fits(const effect::Effect& effect, const DispatchPreparation& preparation) const;
  std::optional<effect::EffectFailureReason> authority_fails(const effect::Effect& effect, const DispatchKind& kind,
                                                             const model::host::HostState& state,
                                                             const IngressFences& fences) const;
  TaskSlot call_port(effect::Effect& effect, EffectRecord& record, const model::host::HostState& state,
                     std::optional<ids::ReadinessEpisodeId> resume_episode);
  EffectRecord make_record(const effect::Effect& effect, DispatchKind kind, const model::host::HostState& state) const;
  // One non-blocking join of a dispatched record; true when it is now Joined.
  bool join_dispatched(ids::EffectId id, EffectRecord& record);
  bool join_chain_start(ids::EffectId id, EffectRecord& record);
  bool join_chain_workers();
  bool join_session_tasks();
  bool post_completions();

  pd::HostPorts ports_;
  handles::CompletionSink completions_;
  std::shared_ptr<handles::InputAdmissionFence> input_fence_;
  std::map<ids::EffectId, EffectRecord> effects_;
  std::map<ids::NotificationSourceId, SourceRecord> sources_;
  std::map<ids::DeadlineId, DeadlineRecord> deadlines_;
  std::vector<RetiredSource> retired_sources_;
  std::vector<PhysicalChain> chains_;
  std::map<ids::SessionTaskLease, SessionTaskRecord> session_tasks_;
  std::map<ids::SessionTaskLease, ids::NotificationSourceId> session_sources_;
  std::deque<effect::Completion> deferred_;
  std::vector<SupervisorNotification> notifications_;
  std::vector<ids::SessionTaskLease> joined_sessions_;
  std::vector<ids::SessionTaskLease> lost_monitors_;
  std::vector<ReboundSource> rebound_sources_;
  std::vector<std::uint8_t> session_slots_ = std::vector<std::uint8_t>(kSessionSlots, 0);
  std::size_t free_slots_ = kSessionSlots;
  std::deque<std::vector<pd::EgressLaneBinding>> staged_lanes_;
  std::shared_ptr<handles::EgressAdmissionFence> staged_egress_;
  std::shared_ptr<handles::SessionIngressFence> staged_ingress_;
  std::shared_ptr<handles::ChainNotificationSink> staged_source_;
};

}  // namespace tavric_host_control::supervisor
