#include "host-control/supervisor/supervisor.h"

#include <array>
#include <string>

#include "host-control/fault/fault.h"

namespace tavric_host_control::supervisor {

namespace rq = effect::request;
namespace eb = effect::binding;

std::string_view name_of(DispatchKindTag tag) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"HostBootstrap", "HostLifecycle", "AdmissionActivation",
                                                             "AcceptedHostIntent", "SessionCurrent"};
  return kNames[static_cast<std::size_t>(tag)];
}

std::optional<PreparedResume> PreparedResume::arm(std::shared_ptr<handles::SourceMailbox> mailbox,
                                                  const notification::ChainBinding& chain,
                                                  handles::EpisodeAllocator& allocator, std::uint64_t token) {
  auto episode = mailbox->arm_secure_resume(chain, allocator);
  if (!episode) return std::nullopt;
  return PreparedResume(std::move(mailbox), *episode, token);
}

namespace {

template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

constexpr std::size_t kStartChain = 1;
constexpr std::size_t kRetargetChain = 2;
constexpr std::size_t kReconcileEgress = 4;
constexpr std::size_t kReconcileInputRoutes = 5;
constexpr std::size_t kReconcileQuality = 9;

ids::SessionTaskLease task_of(const model::host::HostState& state, ids::SessionId session) {
  auto found = state.sessions.find(session);
  return found == state.sessions.end() ? ids::SessionTaskLease{} : found->second.task;
}

}  // namespace

effect::EffectFailureBinding failure_binding_of(const effect::Effect& effect, const model::host::HostState& state) {
  return std::visit(Visitor{
                        [](const rq::EnumerateCatalog& r) -> effect::EffectFailureBinding {
                          return eb::Catalog{r.operation, r.owner};
                        },
                        [](const rq::StartChain& r) -> effect::EffectFailureBinding {
                          return eb::ChainStart{r.sid, r.generation, r.operation, r.stop_epoch, r.secure_epoch};
                        },
                        [](const rq::RetargetChain& r) -> effect::EffectFailureBinding {
                          return eb::ChainRetarget{r.sid,       r.lease,      r.from_generation, r.to_generation,
                                                   r.operation, r.stop_epoch, r.secure_epoch};
                        },
                        [](const rq::StopChain& r) -> effect::EffectFailureBinding {
                          return eb::ChainStop{r.sid, r.lease};
                        },
                        [&](const rq::ReconcileEgress& r) -> effect::EffectFailureBinding {
                          return eb::Egress{r.owner, task_of(state, r.owner), r.generation};
                        },
                        [](const rq::ReconcileInputRoutes& r) -> effect::EffectFailureBinding {
                          return eb::InputRoutes{r.revision, r.authority_epoch, r.operation};
                        },
                        [](const rq::RetireInputRoute& r) -> effect::EffectFailureBinding {
                          return eb::InputRetire{r.sid, r.generation, r.authority_epoch};
                        },
                        [](const rq::NeutralizeInputAuthority& r) -> effect::EffectFailureBinding {
                          return eb::Neutralize{r.session, r.operation, r.authority_epoch};
                        },
                        [](const rq::RecoverInputAuthority& r) -> effect::EffectFailureBinding {
                          return eb::Recover{r.authority_epoch};
                        },
                        [](const rq::ReconcileQualityPolicy& r) -> effect::EffectFailureBinding {
                          return eb::Quality{r.owner, r.revision, r.authority_epoch};
                        },
                        [](const rq::AdvanceChainSecureEpoch& r) -> effect::EffectFailureBinding {
                          return eb::SecureEpoch{r.sid, r.generation, r.lease, r.secure_epoch};
                        },
                        [](const rq::RequestKeyframe& r) -> effect::EffectFailureBinding {
                          return eb::Keyframe{r.sid, r.generation, r.lease, r.secure_epoch, std::nullopt};
                        },
                        [](const rq::ScheduleDeadline& r) -> effect::EffectFailureBinding {
                          return eb::Deadline{r.deadline, r.owner};
                        },
                    },
                    effect.request);
}

EffectSupervisor::EffectSupervisor(pd::HostPorts ports, handles::CompletionSink completions,
                                   std::shared_ptr<handles::InputAdmissionFence> input_fence)
    : ports_(std::move(ports)), completions_(std::move(completions)), input_fence_(std::move(input_fence)) {}

EffectRecord EffectSupervisor::make_record(const effect::Effect& effect, DispatchKind kind,
                                           const model::host::HostState& state) const {
  EffectRecord record;
  record.registration = effect.registration;
  record.family = effect.request.index();
  record.binding = failure_binding_of(effect, state);
  record.kind = kind;
  std::visit(Visitor{
                 [&](const rq::StartChain& r) {
                   record.sid = r.sid;
                   record.generation = r.generation;
                 },
                 [&](const rq::RetargetChain& r) {
                   record.sid = r.sid;
                   record.generation = r.to_generation;
                   record.from_lease = r.lease;
                 },
                 [&](const rq::StopChain& r) {
                   record.sid = r.sid;
                   record.lease = r.lease;
                 },
                 [&](const rq::AdvanceChainSecureEpoch& r) {
                   record.sid = r.sid;
                   record.generation = r.generation;
                   record.lease = r.lease;
                 },
                 [&](const rq::RequestKeyframe& r) {
                   record.sid = r.sid;
                   record.generation = r.generation;
                   record.lease = r.lease;
                 },
                 [](const auto&) {},
             },
             effect.request);
  return record;
}

bool EffectSupervisor::preparation_fits(const effect::Effect& effect, const DispatchPreparation& preparation) const {
  const std::size_t family = effect.request.index();
  if (const auto* chain = std::get_if<ChainPreparation>(&preparation)) {
    if (family != kStartChain && family != kRetargetChain) return false;
    if (!chain->expected) fault::fatal("a chain preparation carries a chain identity");
    if (!chain->sink || !chain->mailbox) {
      fault::fatal(family == kStartChain ? "a chain start carries its prepared source"
                                         : "a retarget carries its prepared source");
    }
    const auto& expected = *chain->expected;
    const bool same_stream = family == kStartChain
                                 ? (std::get<rq::StartChain>(effect.request).sid == expected.sid &&
                                    std::get<rq::StartChain>(effect.request).generation == expected.generation)
                                 : (std::get<rq::RetargetChain>(effect.request).sid == expected.sid &&
                                    std::get<rq::RetargetChain>(effect.request).to_generation == expected.generation);
    const handles::MailboxSnapshot seen = chain->mailbox->observe();
    const auto bound = chain->mailbox->binding();
    return same_stream && bound == notification::NotificationBinding(expected) && seen.armed &&
           seen.armed->episode == chain->episode && !sources_.contains(chain->source);
  }
  if (const auto* resume = std::get_if<PreparedResume>(&preparation)) {
    const auto* keyframe = std::get_if<rq::RequestKeyframe>(&effect.request);
    if (keyframe == nullptr) return false;
    const auto armed = resume->mailbox()->armed();
    return resume->mailbox()->binding() == notification::NotificationBinding(notification::ChainBinding{
                                               keyframe->sid, keyframe->generation, keyframe->lease}) &&
           armed && armed->episode == resume->episode();
  }
  if (std::holds_alternative<NotRequired>(preparation)) {
    if (family == kStartChain) fault::fatal("a chain start carries its prepared source");
    if (family == kRetargetChain) fault::fatal("a retarget carries its prepared source");
  }
  return true;
}

void EffectSupervisor::settle_unprepared(const effect::Effect& effect, DispatchKind kind,
                                         DispatchPreparation preparation, effect::EffectFailureReason reason,
                                         const model::host::HostState& state) {
  EffectRecord record = make_record(effect, kind, state);
  record.status = EffectStatus::Joined;
  record.completion = effect::completion::EffectFailed{effect.id, record.binding, reason};
  if (auto* chain = std::get_if<ChainPreparation>(&preparation)) {
    retired_sources_.push_back(RetiredSource{chain->source, std::move(chain->mailbox)});
  }
  effects_.insert_or_assign(effect.id, std::move(record));
}

std::optional<effect::EffectFailureReason> EffectSupervisor::authority_fails(const effect::Effect& effect,
                                                                             const DispatchKind& kind,
                                                                             const model::host::HostState& state,
                                                                             const IngressFences& fences) const {
  using Reason = effect::EffectFailureReason;
  if (kind.tag != DispatchKindTag::SessionCurrent && kind.tag != DispatchKindTag::AdmissionActivation) {
    return std::nullopt;
  }
  if (!kind.session) return Reason::DispatchAuthorityStale;
  const SessionIdentity& who = *kind.session;
  const bool activation = kind.tag == DispatchKindTag::AdmissionActivation;
  if (activation && effect.request.index() != kReconcileInputRoutes) return Reason::DispatchAuthorityStale;
  auto fence = fences.find(who.session);
  const handles::IngressState wanted = activation ? handles::IngressState::Pending : handles::IngressState::Open;
  if (fence == fences.end() || fence->second->state() != wanted) return Reason::SessionAuthorityRevoked;
  auto session = state.sessions.find(who.session);
  if (session == state.sessions.end() || session->second.task != who.generation ||
      session->second.incarnation != who.incarnation) {
    return Reason::DispatchAuthorityStale;
  }
  if (activation) {
    const auto& routes = std::get<rq::ReconcileInputRoutes>(effect.request);
    if (session->second.is_terminating() || !state.input_fence || state.input_fence->controller != routes.controller ||
        state.input_fence->authority_epoch != routes.authority_epoch) {
      return Reason::DispatchAuthorityStale;
    }
  }
  return std::nullopt;
}

void EffectSupervisor::register_and_dispatch(effect::Effect effect, DispatchPreparation preparation, DispatchKind kind,
                                             const model::host::HostState& state, const IngressFences& fences) {
  if (std::holds_alternative<Exhausted>(preparation)) {
    settle_unprepared(effect, kind, std::move(preparation), effect::EffectFailureReason::RuntimeIdentityExhausted,
                      state);
    return;
  }
  if (!preparation_fits(effect, preparation)) {
    if (const auto* chain = std::get_if<ChainPreparation>(&preparation)) {
      chain->mailbox->invalidate_episode(chain->episode);
    } else if (const auto* resume = std::get_if<PreparedResume>(&preparation)) {
      resume->mailbox()->invalidate_episode(resume->episode());
    }
    settle_unprepared(effect, kind, std::move(preparation), effect::EffectFailureReason::DispatchPreparationInvalid,
                      state);
    return;
  }

  std::optional<ids::ReadinessEpisodeId> resume_episode;
  if (const auto* resume = std::get_if<PreparedResume>(&preparation)) resume_episode = resume->episode();
  EffectRecord record = make_record(effect, kind, state);
  if (auto* chain = std::get_if<ChainPreparation>(&preparation)) {
    record.source = chain->source;
    record.lease = chain->expected->lease;
    sources_.insert_or_assign(chain->source, SourceRecord{chain->mailbox, *chain->expected, chain->episode});
    staged_source_ = std::move(chain->sink);
  }
  const ids::EffectId id = effect.id;
  effects_.insert_or_assign(id, std::move(record));
  auto found = effects_.find(id);
  if (found == effects_.end()) fault::fatal("just registered");
  EffectRecord& registered = found->second;

  if (auto failed = authority_fails(effect, kind, state, fences)) {
    // What the dispatch would have taken is let go: the next one must not bind it.
    const std::size_t family = effect.request.index();
    if (family == kReconcileEgress) {
      staged_egress_.reset();
      if (!staged_lanes_.empty()) staged_lanes_.pop_front();
    }
    if (family == kReconcileEgress || family == kReconcileInputRoutes || family == kReconcileQuality) {
      staged_ingress_.reset();
    }
    staged_source_.reset();
    registered.completion = effect::completion::EffectFailed{id, registered.binding, *failed};
    registered.status = EffectStatus::Joined;
    return;
  }
  registered.task = call_port(effect, registered, state, resume_episode);
  registered.status = EffectStatus::Dispatched;
  if (const auto* deadline = std::get_if<rq::ScheduleDeadline>(&effect.request)) {
    deadlines_.insert_or_assign(deadline->deadline, DeadlineRecord{id, false});
  }
}

TaskSlot EffectSupervisor::call_port(effect::Effect& effect, EffectRecord& record, const model::host::HostState& state,
                                     std::optional<ids::ReadinessEpisodeId> resume_episode) {
  auto take_source = [&]() {
    if (!staged_source_) fault::fatal("registered before dispatch");
    return std::exchange(staged_source_, nullptr);
  };
  return std::visit(
      Visitor{
          [&](rq::EnumerateCatalog&) -> TaskSlot { return ports_.catalog->enumerate(); },
          [&](rq::StartChain& r) -> TaskSlot {
            auto sink = take_source();
            return ports_.chains->start(
                pd::ChainStartRequest{std::get<eb::ChainStart>(record.binding), r.source, r.label, r.native},
                std::move(sink));
          },
          [&](rq::RetargetChain& r) -> TaskSlot {
            auto sink = take_source();
            return ports_.chains->retarget(
                pd::ChainRetargetRequest{std::get<eb::ChainRetarget>(record.binding), r.target, r.label},
                std::move(sink));
          },
          [&](rq::StopChain& r) -> TaskSlot { return ports_.chains->stop(r.lease, r.sid); },
          [&](rq::ReconcileEgress& r) -> TaskSlot {
            std::vector<pd::EgressLaneBinding> lanes;
            if (!staged_lanes_.empty()) {
              lanes = std::move(staged_lanes_.front());
              staged_lanes_.pop_front();
            }
            auto admission =
                staged_egress_ ? std::exchange(staged_egress_, nullptr) : handles::EgressAdmissionFence::empty();
            std::vector<ids::StreamId> desired;
            desired.reserve(r.target.size());
            for (const auto& wanted : r.target) desired.push_back(wanted.first);
            return ports_.egress->reconcile(pd::ReconcileEgressRequest{
                r.owner, task_of(state, r.owner), r.generation, std::move(lanes), std::move(admission),
                std::exchange(staged_ingress_, nullptr), std::move(desired)});
          },
          [&](rq::ReconcileInputRoutes& r) -> TaskSlot {
            std::vector<pd::InputRoute> routes;
            for (const ids::StreamId sid : r.aimable) {
              auto row = state.streams.find(sid);
              routes.push_back(
                  pd::InputRoute{sid, row == state.streams.end() ? ids::Generation{} : row->second.generation});
            }
            return ports_.input_routes->reconcile(pd::ReconcileInputRoutesRequest{
                r.controller, r.revision, r.authority_epoch, r.operation, std::move(routes), input_fence_,
                std::exchange(staged_ingress_, nullptr)});
          },
          [&](rq::RetireInputRoute& r) -> TaskSlot {
            return ports_.input_lifecycle->retire_route(
                pd::RetireRouteRequest{pd::InputRoute{r.sid, r.generation}, r.authority_epoch});
          },
          [&](rq::NeutralizeInputAuthority& r) -> TaskSlot {
            return ports_.input_lifecycle->neutralize(pd::NeutralizeRequest{r.session, r.operation, r.authority_epoch});
          },
          [&](rq::RecoverInputAuthority& r) -> TaskSlot {
            record.recovery.emplace();
            return ports_.input_lifecycle->recover(pd::RecoverRequest{r.authority_epoch, record.recovery->check()});
          },
          [&](rq::ReconcileQualityPolicy& r) -> TaskSlot {
            return ports_.quality->reconcile(pd::QualityReconcileRequest{
                r.owner, r.revision, r.authority_epoch, r.focus, std::exchange(staged_ingress_, nullptr)});
          },
          [&](rq::AdvanceChainSecureEpoch& r) -> TaskSlot {
            return ports_.recovery->advance_secure_epoch(
                pd::SecureEpochRequest{r.sid, r.generation, r.lease, r.secure_epoch});
          },
          [&](rq::RequestKeyframe& r) -> TaskSlot {
            if (resume_episode) std::get<eb::Keyframe>(record.binding).episode = resume_episode;
            const auto reason = r.secure_resume ? pd::KeyframeReason::SecureExit : pd::KeyframeRequest{}.reason;
            return ports_.recovery->request_keyframe(
                pd::KeyframeRequest{reason, r.sid, r.generation, r.lease, r.secure_epoch});
          },
          [&](rq::ScheduleDeadline& r) -> TaskSlot { return ports_.deadlines->schedule(r.deadline, r.due); },
      },
      effect.request);
}

std::optional<ids::ChainLease> EffectSupervisor::starting_lease_of(ids::StreamId sid) const {
  for (const auto& [id, record] : effects_) {
    if (record.family == kStartChain && record.sid == sid && record.status != EffectStatus::Joined && record.lease) {
      return record.lease;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> EffectSupervisor::take_session_slot() {
  for (std::size_t slot = 0; slot < kSessionSlots; ++slot) {
    if (session_slots_[slot] == 0) {
      session_slots_[slot] = 1;
      --free_slots_;
      return slot;
    }
  }
  return std::nullopt;
}

void EffectSupervisor::return_session_slot(std::size_t slot) {
  if (slot >= kSessionSlots || session_slots_[slot] == 0) {
    fault::fatal("slot " + std::to_string(slot) + " returned while not taken — affine custody violated");
  }
  session_slots_[slot] = 0;
  ++free_slots_;
}

}  // namespace tavric_host_control::supervisor
