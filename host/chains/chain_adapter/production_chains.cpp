#include "host/chains/chain_adapter/production_chains.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/chains/chain_adapter/actor_facts.h"
#include "host/chains/chain_finalizer/chain_finalizer.h"
#include "host/media/game_mode/game_mode.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_adapter {

namespace ms = tavric_host_control::model::stream;

namespace {

constexpr const char* kPortLog = "tavric_host::chain_adapter";
constexpr std::chrono::seconds kTeardownJoin{3};
constexpr std::chrono::seconds kObserverBound{3};
constexpr std::chrono::milliseconds kObserverPoll{5};

pd::ChainStartFailed start_failed(std::string text) {
  return pd::ChainStartFailed{FailureReason::of(FailureReason::Kind::CaptureFailed, std::move(text))};
}

// The lease the actor bound the sink's mailbox to.
std::optional<ids::ChainLease> bound_lease(const std::shared_ptr<NotificationSink>& sink) {
  if (!sink) return std::nullopt;
  const auto binding = sink->mailbox()->binding();
  if (!binding) return std::nullopt;
  const auto* chain = std::get_if<tavric_host_control::notification::ChainBinding>(&*binding);
  if (chain == nullptr) return std::nullopt;
  return chain->lease;
}

ids::ReadinessEpisodeId armed_episode(const std::shared_ptr<NotificationSink>& sink) {
  if (!sink) return {};
  const auto armed = sink->mailbox()->armed();
  return armed ? armed->episode : ids::ReadinessEpisodeId{};
}

// A retarget refused before the switch is asked: logged, and answered with
// the lease and source that stay.
pd::RetargetOutcome refused_retarget(bool in_flight, std::uint32_t sid, ids::ChainLease lease,
                                     ids::Generation from_generation,
                                     const std::optional<std::pair<ids::ChainLease, ids::Generation>>& held,
                                     const SourceSel& current) {
  const std::string held_text =
      held ? ids::to_string(held->first) + " " + ids::to_string(held->second) : std::string("none");
  if (!in_flight) {
    TAVRIC_ERROR(kPortLog,
                 "RetargetChain names a lease/generation this coordinator does not hold — nothing is moved and the "
                 "switch is not asked",
                 {"sid", sid}, {"requested_lease", lease.value()}, {"from_generation", from_generation.value()},
                 {"held", held_text});
  } else {
    TAVRIC_ERROR(kPortLog,
                 "a retarget for this lease is already in flight — nothing is moved and the switch is not asked",
                 {"sid", sid}, {"requested_lease", lease.value()}, {"from_generation", from_generation.value()},
                 {"held", held_text});
  }
  pd::RetargetOutcome out;
  out.disposition = ms::RetargetDisposition::RefusedNoMove;
  out.rebound_lease = lease;
  out.rebound_source = actor_source(current);
  out.to_generation = from_generation;
  return out;
}

// The record of a chain whose source switched: it now serves `target` under
// the new lease and generation, and forgets what it saw of the old source.
void rebind_switched(ChainRecord& r, std::shared_ptr<NotificationSink> kept, ids::ChainLease next_lease,
                     ids::Generation to, ids::SecureEpoch secure, const SourceSel& target,
                     std::uint64_t source_generation) {
  if (r.chain) r.chain->invalidate_recovery_publication();
  auto old = std::exchange(r.sink, std::move(kept));
  r.lease = next_lease;
  r.generation = to;
  r.secure_epoch = std::max(r.secure_epoch, secure);
  r.source = target;
  r.resolved_source = r.sid == 0 ? std::optional(target) : std::nullopt;
  r.primary_rect.reset();
  r.expected_source_generation = source_generation;
  r.last_observation.reset();
  r.last_frame.reset();
  r.producing_pending = false;
  r.paused_producing_epoch.reset();
  r.producing_epoch.reset();
  old.reset();
}

// The native capture start-up a start passes on: the primary's, while its
// lease is live, outside game mode, and only when the native policy still
// holds its reservation.
std::optional<chain_core::NativeStartup> native_startup(const pd::ChainStartRequest& request, const SourceSel& source,
                                                        const native_policy::Policy& policy,
                                                        const game_mode::GameMode* game) {
  const auto& native = request.native;
  if (!native || request.ids.sid.value() != 0 || !native->lease.is_live()) return std::nullopt;
  if (game_mode::on(game)) return std::nullopt;
  if (!policy.startup_reservation(native->startup.reservation)) return std::nullopt;
  return chain_core::NativeStartup{native->session, native->startup, actor_source(source), request.ids.generation,
                                   native->lease};
}

}  // namespace

std::expected<std::uint64_t, std::string> PlatformSourceSwitch::switch_source(std::uint32_t sid, SourceSel /*current*/,
                                                                              SourceSel target) {
  if (sid == 0) {
    chains_->primary_chain()->set_source(target);
    return 0;
  }
  auto chain = chains_->chain(sid);
  chain->set_source(target);
  return chain->generation();
}

std::shared_ptr<chain_facts::RecoveryOwner> default_recovery_owner() {
  return std::make_shared<chain_facts::ChainRecovery>(
      recovery_publication::Owner::make(capture_mac::source_recorder::recovery_forward()));
}

ProductionChains::ProductionChains(std::shared_ptr<Coordinator> coordinator, ChainsOptions options,
                                   std::shared_ptr<ObserverStop> observer_stop,
                                   std::optional<platform::runtime::Thread<void>> observer)
    : coordinator_(std::move(coordinator)),
      options_(std::move(options)),
      observer_stop_(std::move(observer_stop)),
      observer_(std::move(observer)) {
  // Without a spawner no chain starts (`construct` refuses); its switches
  // then act on chains of their own.
  if (!options_.switcher)
    options_.switcher = std::make_shared<PlatformSourceSwitch>(
        options_.spawner ? options_.spawner->chains() : capture_mac::chain::ChainRegistry::make());
}

pd::ChainTaskRuntime ProductionChains::start(pd::ChainStartRequest request, std::shared_ptr<NotificationSink> sink) {
  auto task = pd::SupervisedChainTask::make();
  const std::uint32_t sid = request.ids.sid.value();
  const auto source = request.source ? capture_source(*request.source) : std::optional(SourceSel::display(0));

  auto lock = coordinator_->lock_records();
  if (coordinator_->first(sid) != nullptr) {
    TAVRIC_ERROR(kPortLog, "StartChain for a sid this coordinator already holds", {"sid", sid});
    sink.reset();
    std::move(task.port.readiness).send(start_failed("a chain for this sid is already live"));
    std::move(task.port.worker).exited();
    return std::move(task.runtime);
  }
  if (!source) {
    // A source id wider than the capture path's is refused before anything starts.
    std::move(task.port.readiness).send(start_failed("the source id does not fit a capture source"));
    std::move(task.port.worker).exited();
    return std::move(task.runtime);
  }
  ChainRecord record;
  record.source = *source;
  record.sid = sid;
  record.lease = bound_lease(sink).value_or(ids::ChainLease{});
  record.generation = request.ids.generation;
  record.secure_epoch = request.ids.secure_epoch;
  record.sink = std::move(sink);
  record.start = std::move(task.port.readiness);
  record.worker = std::move(task.port.worker);
  coordinator_->records().push_back(std::move(record));

  auto owner = options_.recovery_owner ? options_.recovery_owner() : nullptr;
  auto facts = std::make_shared<ActorFacts>(std::move(owner), coordinator_, sid);
  auto built = chain_core::construct(sid, *source, options_.base_bitrate, sid == 0 ? options_.chroma_bitrate : 0,
                                     native_startup(request, *source, options_.native_policy, options_.game_mode.get()),
                                     facts, options_.fact_sinks, options_.spawner, options_.clock,
                                     options_.av1_reservations, options_.native_policy, options_.ladders,
                                     options_.game_mode, options_.hevc, options_.ladder_custody);
  auto& records = coordinator_->records();
  if (built) {
    ChainRecord* r = nullptr;
    for (auto& candidate : records) {
      if (candidate.sid == sid && !candidate.chain) r = &candidate;
    }
    if (r == nullptr) platform::runtime::panic("the record of a chain being built is gone");
    r->chain = std::move(*built);
  } else {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->sid != sid) continue;
      ChainRecord removed = std::move(*it);
      records.erase(it);
      removed.sink.reset();
      if (removed.start) std::move(*removed.start).send(start_failed(built.error()));
      if (removed.worker) std::move(*removed.worker).exited();
      break;
    }
  }
  return std::move(task.runtime);
}

pd::TaskHandle<pd::RetargetOutcome> ProductionChains::retarget(pd::ChainRetargetRequest request,
                                                               std::shared_ptr<NotificationSink> sink) {
  auto task = pd::EffectTask<pd::RetargetOutcome>::make();
  const auto& rq = request.ids;
  const std::uint32_t sid = rq.sid.value();
  const ids::ChainLease next_lease = bound_lease(sink).value_or(rq.lease);
  const auto target = capture_source(request.source);

  enum class Refusal : std::uint8_t { None, NotHeld, InFlight };
  Refusal refused = Refusal::None;
  SourceSel current = target.value_or(SourceSel{});
  std::optional<std::pair<ids::ChainLease, ids::Generation>> held;
  {
    auto lock = coordinator_->lock_records();
    auto* r = coordinator_->first(sid);
    if (r != nullptr) {
      current = r->source;
      held = std::pair(r->lease, r->generation);
    }
    if (r == nullptr || !r->chain || r->retiring || r->lease != rq.lease || r->generation != rq.from_generation ||
        !target) {
      refused = Refusal::NotHeld;
    } else {
      auto retargets = coordinator_->lock_retargets();
      if (coordinator_->retarget_pending(sid, r->lease)) {
        refused = Refusal::InFlight;
      } else {
        coordinator_->retargets().push_back(PendingRetarget{rq.lease, next_lease, std::move(sink), sid});
      }
    }
  }
  if (refused != Refusal::None) {
    std::move(task.completer)
        .send(refused_retarget(refused == Refusal::InFlight, sid, rq.lease, rq.from_generation, held, current));
    return std::move(task.handle);
  }

  const auto stop = task.completer.stop();
  coordinator_->spawn_blocking([coordinator = coordinator_, switcher = options_.switcher, stop, current,
                                target = *target, from = rq.lease, next_lease, secure = rq.secure_epoch,
                                completer = std::move(task.completer), to = rq.to_generation, sid]() mutable {
    auto take_pending = [&]() -> std::shared_ptr<NotificationSink> {
      auto retargets = coordinator->lock_retargets();
      auto& list = coordinator->retargets();
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->next == next_lease) {
          auto kept = std::move(it->sink);
          list.erase(it);
          return kept;
        }
      }
      return nullptr;
    };
    if (stop.is_stopped()) {
      auto lock = coordinator->lock_records();
      take_pending();
      return;
    }
    auto switched = switcher->switch_source(sid, current, target);
    if (stop.is_stopped()) {
      auto lock = coordinator->lock_records();
      take_pending();
      return;
    }
    pd::RetargetOutcome out;
    out.to_generation = to;
    std::optional<ChainRecord> removed;
    {
      auto lock = coordinator->lock_records();
      auto kept = take_pending();
      if (switched) {
        ChainRecord* r = nullptr;
        for (auto& candidate : coordinator->records()) {
          if (candidate.sid == sid && candidate.lease == from) {
            r = &candidate;
            break;
          }
        }
        out.episode = armed_episode(kept);
        if (r != nullptr) rebind_switched(*r, std::move(kept), next_lease, to, secure, target, *switched);
        out.disposition = ms::RetargetDisposition::AcceptedMayHaveMoved;
        out.rebound_lease = next_lease;
        out.rebound_source = actor_source(target);
        out.provenance = ids::CaptureSourceGeneration{*switched};
      } else {
        const std::string why = switched.error();
        TAVRIC_WARN(kPortLog, "the platform refused the source switch", {"sid", sid}, {"why", why});
        out.disposition = ms::RetargetDisposition::RefusedNoMove;
        out.rebound_lease = from;
        out.rebound_source = actor_source(current);
      }
      auto& records = coordinator->records();
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->sid == sid && it->retire_after_retarget) {
          removed = std::move(*it);
          records.erase(it);
          removed->start.reset();
          removed->sink.reset();
          break;
        }
      }
    }
    std::move(completer).send(out);
    if (removed) {
      if (removed->worker) std::move(*removed->worker).exited();
      if (removed->chain) removed->chain->retire();
    }
  });
  return std::move(task.handle);
}

pd::TaskHandle<pd::ChainStopOutcome> ProductionChains::stop(ids::ChainLease lease, ids::StreamId sid_id) {
  auto task = pd::EffectTask<pd::ChainStopOutcome>::make();
  const std::uint32_t sid = sid_id.value();
  std::shared_ptr<chain_core::OwnedChain> chain;
  {
    auto lock = coordinator_->lock_records();
    for (const auto& r : coordinator_->records()) {
      if (r.sid == sid && r.lease == lease) {
        chain = r.chain;
        break;
      }
    }
  }
  if (!chain) {
    TAVRIC_WARN(kPortLog, "StopChain for a lease this coordinator no longer holds — answered as stopped", {"sid", sid},
                {"lease", lease.value()});
    std::move(task.completer).send(pd::ChainStopOutcome{lease});
    return std::move(task.handle);
  }
  const auto observation = task.completer.stop();
  coordinator_->spawn_blocking([coordinator = coordinator_, sid, chain = std::move(chain),
                                completion = StopCompletion{std::move(task.completer), lease, observation}]() mutable {
    join_and_release(coordinator, sid, chain, std::move(completion), std::nullopt);
  });
  return std::move(task.handle);
}

ProductionChains::~ProductionChains() {
  coordinator_->close();
  if (observer_stop_) {
    {
      std::lock_guard lock(observer_stop_->mu);
      observer_stop_->stop = true;
    }
    observer_stop_->wake.notify_all();
  }
  std::vector<std::shared_ptr<chain_core::OwnedChain>> chains;
  {
    auto lock = coordinator_->lock_records();
    for (const auto& r : coordinator_->records()) {
      if (r.chain) chains.push_back(r.chain);
    }
  }
  for (const auto& chain : chains) {
    chain->request_stop();
    if (chain->join_within(kTeardownJoin)) {
      chain->retire();
    } else {
      chain_finalizer::transfer_chain(chain);
    }
  }
  if (observer_ && observer_->joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + kObserverBound;
    while (!observer_->is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kObserverPoll);
    }
    if (observer_->is_finished()) {
      (void)observer_->join();
    } else {
      chain_finalizer::transfer_thread("chain-observer", std::move(*observer_));
    }
  }
}

}  // namespace tavric_host::chain_adapter
