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

  const std::map<ids::EffectId, EffectRecord>& effects() const noexcept { return effects_; }
  std::map<ids::EffectId, EffectRecord>& effects() noexcept { return effects_; }
  const std::map<ids::NotificationSourceId, SourceRecord>& sources() const noexcept { return sources_; }
  const std::vector<RetiredSource>& retired_sources() const noexcept { return retired_sources_; }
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

  pd::HostPorts ports_;
  handles::CompletionSink completions_;
  std::shared_ptr<handles::InputAdmissionFence> input_fence_;
  std::map<ids::EffectId, EffectRecord> effects_;
  std::map<ids::NotificationSourceId, SourceRecord> sources_;
  std::map<ids::DeadlineId, DeadlineRecord> deadlines_;
  std::vector<RetiredSource> retired_sources_;
  std::vector<std::uint8_t> session_slots_ = std::vector<std::uint8_t>(kSessionSlots, 0);
  std::size_t free_slots_ = kSessionSlots;
  std::deque<std::vector<pd::EgressLaneBinding>> staged_lanes_;
  std::shared_ptr<handles::EgressAdmissionFence> staged_egress_;
  std::shared_ptr<handles::SessionIngressFence> staged_ingress_;
  std::shared_ptr<handles::ChainNotificationSink> staged_source_;
};

}  // namespace tavric_host_control::supervisor
