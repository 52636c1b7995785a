#include "host/chains/chain_adapter/coordinator.h"

#include <limits>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_adapter {

namespace ms = tavric_host_control::model::stream;

namespace {

constexpr const char* kCoordinatorLog = "tavric_host::chain_adapter";

platform::runtime::Task<void> run_blocking_job(std::move_only_function<void()> job) {
  (void)co_await platform::runtime::spawn_blocking(std::move(job));
}

ChainRecord* find_by_chain(Coordinator& c, std::uint32_t sid, const chain_core::OwnedChain* chain) {
  for (auto& r : c.records()) {
    if (r.sid == sid && r.chain.get() == chain) return &r;
  }
  return nullptr;
}

}  // namespace

Coordinator::Coordinator(BlockingRunner blocking, std::shared_ptr<chain_api::ChainDirectory> chains)
    : Coordinator(std::move(blocking), capture_mac::display::window_observe_direct, std::move(chains)) {}

Coordinator::Coordinator(BlockingRunner blocking, std::function<WindowObservation(std::uint32_t)> observe,
                         std::shared_ptr<chain_api::ChainDirectory> chains)
    : blocking_(std::move(blocking)), observe_(std::move(observe)), chains_(std::move(chains)) {
  if (!chains_) platform::runtime::panic("a chain coordinator needs the host's capture chains");
}

BlockingRunner runtime_blocking(const platform::runtime::Handle& runtime) {
  return [runtime](std::move_only_function<void()> job) {
    (void)runtime.spawn(run_blocking_job(std::move(job)));  // detached
  };
}

std::optional<SourceSel> capture_source(const ms::SourceSel& sel) {
  if (sel.id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(sel.id);
  return sel.kind == ms::SourceSel::Kind::Window ? SourceSel::window(id) : SourceSel::display(id);
}

ms::SourceSel actor_source(const SourceSel& sel) {
  return sel.kind == SourceSel::Kind::Window ? ms::SourceSel::window(sel.id) : ms::SourceSel::display(sel.id);
}

ChainRecord* Coordinator::first(std::uint32_t sid) {
  for (auto& r : records_) {
    if (r.sid == sid) return &r;
  }
  return nullptr;
}

bool Coordinator::retarget_pending(std::uint32_t sid, std::optional<ids::ChainLease> lease) {
  for (const auto& p : retargets_) {
    if (p.sid == sid && (!lease || p.current == *lease)) return true;
  }
  return false;
}

void retire(const std::shared_ptr<Coordinator>& coordinator, std::uint32_t sid,
            const std::shared_ptr<chain_core::OwnedChain>& chain, std::optional<std::string> failure) {
  if (failure) {
    std::optional<pd::TaskCompleter<pd::ChainStartOutcome>> start;
    {
      auto lock = coordinator->lock_records();
      if (auto* r = find_by_chain(*coordinator, sid, chain.get()); r && r->start) {
        start = std::move(r->start);
        r->start.reset();
      }
    }
    if (start) {
      std::move(*start).send(pd::ChainStartFailed{FailureReason::of(FailureReason::Kind::CaptureFailed, *failure)});
    }
  }
  coordinator->spawn_blocking(
      [coordinator, sid, chain] { join_and_release(coordinator, sid, chain, std::nullopt, std::nullopt); });
}

void join_and_release(const std::shared_ptr<Coordinator>& coordinator, std::uint32_t sid,
                      const std::shared_ptr<chain_core::OwnedChain>& chain, std::optional<StopCompletion> stop,
                      std::optional<FailureReason> cause) {
  if (stop && stop->stop.is_stopped()) {
    TAVRIC_WARN(kCoordinatorLog, "chain stop observed the seal before it began — custody retained", {"sid", sid});
    return;  // the completer closes unanswered; the port's teardown takes the producer
  }
  chain->request_stop();
  while (!chain->join_within(JOIN_ROUND)) {
    if ((stop && stop->stop.is_stopped()) || coordinator->is_closed()) {
      TAVRIC_WARN(kCoordinatorLog,
                  "chain stop observed the seal while waiting — its completer is dropped and the producer's handle "
                  "is RETAINED for the coordinator's teardown",
                  {"sid", sid});
      return;
    }
    TAVRIC_ERROR(kCoordinatorLog,
                 "capture chain did not stop within the bound — RETAINING custody and still waiting on the SAME "
                 "producer; no stop outcome is emitted until it joins",
                 {"sid", sid});
  }

  std::shared_ptr<NotificationSink> post_to;
  std::optional<pd::WorkerCompleter> worker;
  {
    auto lock = coordinator->lock_records();
    auto& records = coordinator->records();
    auto* r = find_by_chain(*coordinator, sid, chain.get());
    if (r != nullptr) {
      bool pending = false;
      {
        auto retargets = coordinator->lock_retargets();
        pending = coordinator->retarget_pending(sid, r->lease);
      }
      if (pending && !stop) {
        // The retarget's completion removes the record and retires the producer.
        r->retire_after_retarget = true;
        return;
      }
      if (r->start) {
        std::move(*r->start).send(pd::ChainStartFailed{
            FailureReason::of(FailureReason::Kind::CaptureFailed, "stopped before the first frame")});
      }
      if (cause && r->sink) post_to = std::move(r->sink);
      worker = std::move(r->worker);
      records.erase(records.begin() + (r - records.data()));
    }
  }
  if (post_to) {
    chain->retire();
    (void)post_to->terminated(*cause);
  }
  if (worker) std::move(*worker).exited();
  if (stop) {
    if (!stop->stop.is_stopped()) {
      std::move(stop->completer).send(pd::ChainStopOutcome{stop->lease});
    } else {
      TAVRIC_WARN(kCoordinatorLog, "chain stop joined its producer after the seal — not published", {"sid", sid});
    }
  }
  if (!post_to) chain->retire();
}

void sweep_once(const std::shared_ptr<Coordinator>& coordinator) {
  struct Identity {
    std::uint32_t window = 0;
    ids::ChainLease lease;
    std::uint32_t sid = 0;
    ids::Generation generation;
  };
  std::vector<Identity> identities;
  {
    auto lock = coordinator->lock_records();
    for (const auto& r : coordinator->records()) {
      if (!r.retiring && r.sink && r.source.kind == SourceSel::Kind::Window) {
        identities.push_back({r.source.id, r.lease, r.sid, r.generation});
      }
    }
  }
  std::vector<std::pair<Identity, WindowObservation>> observed;
  observed.reserve(identities.size());
  for (const auto& id : identities) observed.emplace_back(id, coordinator->observe(id.window));

  std::vector<std::pair<std::uint32_t, std::shared_ptr<chain_core::OwnedChain>>> to_retire;
  {
    auto lock = coordinator->lock_records();
    if (coordinator->is_closed()) return;
    for (const auto& [id, seen] : observed) {
      ChainRecord* r = nullptr;
      for (auto& candidate : coordinator->records()) {
        if (candidate.sid == id.sid && candidate.lease == id.lease && candidate.generation == id.generation &&
            candidate.source == SourceSel::window(id.window)) {
          r = &candidate;
          break;
        }
      }
      if (r == nullptr || r->retiring) continue;
      const bool was_paused =
          r->last_observation && r->last_observation->kind == WindowObservation::Kind::PausedNotVisible;
      switch (seen.kind) {
        case WindowObservation::Kind::Present:
          if (r->paused_producing_epoch) break;
          if (was_paused && r->sink && r->sink->resume_running()) {
            r->producing_pending = true;
            r->producing_epoch.reset();
          }
          r->last_observation = seen;
          break;
        case WindowObservation::Kind::PausedNotVisible: {
          const bool stale =
              r->paused_producing_epoch && r->last_frame &&
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *r->last_frame)
                      .count() > 1;
          if ((!was_paused || stale) && r->sink &&
              r->sink->activity(ms::ChainActivity::paused(ms::BackendPauseReason::NotVisible))) {
            r->producing_pending = false;
            r->paused_producing_epoch.reset();
            r->producing_epoch.reset();
          }
          r->last_observation = seen;
          break;
        }
        case WindowObservation::Kind::Gone:
          if (r->sink && r->sink->terminated(FailureReason::of(FailureReason::Kind::WindowGone))) {
            r->retiring = true;
            if (r->chain) to_retire.emplace_back(r->sid, r->chain);
          }
          r->last_observation = seen;
          break;
        case WindowObservation::Kind::Unknown: break;
      }
    }
  }
  for (const auto& [sid, chain] : to_retire) retire(coordinator, sid, chain, std::nullopt);
}

platform::runtime::Thread<void> spawn_observer(std::shared_ptr<Coordinator> coordinator,
                                               std::shared_ptr<ObserverStop> stop, std::chrono::milliseconds period) {
  return platform::runtime::spawn_thread(
      "tavric-chain-observer", [coordinator = std::move(coordinator), stop = std::move(stop), period] {
        for (;;) {
          {
            std::unique_lock lock(stop->mu);
            const auto deadline = std::chrono::steady_clock::now() + period;
            while (!stop->stop && std::chrono::steady_clock::now() < deadline) stop->wake.wait_until(lock, deadline);
            if (stop->stop || coordinator->is_closed()) return;
          }
          try {
            sweep_once(coordinator);
          } catch (...) {
            TAVRIC_ERROR(kCoordinatorLog, "chain window observer: sweep panicked; watching on");
          }
        }
      });
}

}  // namespace tavric_host::chain_adapter
