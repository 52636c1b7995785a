// The primary (reference) base lane of a session that runs without the
// supervised forwarder set, from its claim to its end, over either carrier:
// the base lane (and the 4:4:4 chroma lane beside it) opened under the
// session's stop, the start-up raced against that stop (the viewer's
// capabilities, the codec alignment, the cached-key seed, then one
// "pump-start-resume" key), the pump loop, and the close.
//
//   PrimaryLane<Carrier> lane{.carrier = carrier, .lane = {0, epoch, {}}, .units = chain.subscribe(), ...};
//   auto pump = run_primary_lane(std::move(lane));
//   Result session = co_await run_unsupervised_pump(std::move(pump), estimator, audio, failure, reaper);
//
// Success means the lane simply stopped being needed (the stop, the end of
// the units, the watchdog, a lane that is no longer this session's); an
// error means the lane failed and the session should end with it.
//
// On the data-channel carrier (`data_channel`) the gate reads the carrier's
// lossy video lane and a writer that takes write plans gets every unit (and
// the seed) under its plan; on WebTransport the gate reads whether a key's
// write abandons older units and every write is direct.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/lanes/lane_pump/dc_primary.h"
#include "host/lanes/lane_pump/dc_primary_loop.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_startup.h"
#include "host/lanes/stream_supervisor/primary_startup.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/video_au/base_au.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "platform/log/log.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

inline constexpr std::string_view kPrimaryTarget = "tavric_host::stream_supervisor";

template <carrier::MediaCarrier C>
struct PrimaryLane {
  // Shared with the session: the WebRTC carrier is one object behind its handles.
  std::shared_ptr<const C> carrier;
  wire::StreamIdent lane;
  platform::runtime::broadcast::Receiver<video_au::BaseAu> units;
  std::shared_ptr<StopSignal> stop;
  lane_pump::lane_gate::LaneFailure failure;
  std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> handshake;
  // The start-up's hooks (codec wish, built codec, forced keys, cached key,
  // the seed's booking) and the loop's.
  lane_pump::dc_primary::StartupHooks startup;
  lane_pump::dc_primary::LoopHooks loop;
  // The flags and records the loop reads. A null ledger is claimed through
  // `claim_lane`; a claim that answers none means the lane is no longer this
  // session's.
  lane_pump::dc_primary::LoopShared shared;
  std::function<feedback::SharedLedger()> claim_lane;
  // Set when the viewer takes the 4:4:4 enhancement: the chroma lane is
  // opened beside the base lane and handed to this, which starts its writer
  // and answers the writer's join handle (true: closed definitively).
  std::function<platform::runtime::JoinHandle<bool>(typename C::UniWriter)> start_chroma;
  // The primary chain's hints, where the gate reads the target rate.
  std::shared_ptr<const chain_api::ChainHints> hints;
  bool data_channel = false;
  // The data-channel channel's label and id and the service factory: the
  // lane of stream 0 on that carrier runs beside a recovery service made by
  // it, which hears of every unit the lane may write (unless `loop` already
  // says how to note units).
  std::optional<DataChannelStartup> dc;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  lane_pump::dc_primary::CapsBounds bounds;
};

namespace internal {

inline void log_lane(std::string_view what, const wire::StreamIdent& lane) {
  TAVRIC_INFO(kPrimaryTarget, what, {"sid", lane.sid}, {"epoch", lane.epoch});
}

// The close of a start-up the stop won: the base writer shut down, then the
// chroma writer joined, without a bound.
template <typename W>
platform::runtime::Task<Result> close_after_retired_startup(W& base,
                                                            std::optional<platform::runtime::JoinHandle<bool>> chroma,
                                                            wire::StreamIdent lane) {
  log_lane("primary retired during startup — no seed, no forced IDR", lane);
  auto shut = co_await base.shutdown();
  if (chroma) {
    platform::runtime::JoinResult<bool> joined = co_await std::move(*chroma);
    if (!joined) {
      co_return fail("primary chroma task did not complete normally during a retired startup: " +
                     joined.error().text());
    }
    if (!*joined) co_return fail("primary chroma lane was not definitively closed during a retired startup");
  }
  if (!shut) co_return fail("primary base lane close failed during a retired startup: " + shut.error().text);
  co_return Result{};
}

template <carrier::MediaCarrier C>
platform::runtime::Task<Result> run_opened_primary(PrimaryLane<C> p, typename C::UniWriter base,
                                                   std::optional<platform::runtime::JoinHandle<bool>> chroma) {
  namespace dp = lane_pump::dc_primary;
  const bool planned = p.data_channel && carrier::AbandonWrite<typename C::UniWriter>;
  dp::SeedInputs seeding{.handshake = p.handshake.get(),
                         .hooks = p.startup,
                         .lane = p.lane,
                         .chroma444 = static_cast<bool>(chroma),
                         .bounds = p.bounds,
                         .plan_and_owner = p.loop.plan_and_owner,
                         .service_note = p.loop.service_note,
                         .planned = planned};
  auto raced = co_await race_primary_startup(*p.stop, dp::seed_primary(base, std::move(seeding)), p.startup.force_key);
  if (!raced) co_return co_await close_after_retired_startup(base, std::move(chroma), p.lane);
  if (!*raced) co_return fail(std::move(raced->error()));
  const bool lossy = p.data_channel ? p.carrier->video_lane_lossy() : p.carrier->key_write_abandons_older_units();
  dp::PrimaryLoop<typename C::UniWriter, StopSignal> loop({.writer = &base,
                                                           .units = std::move(p.units),
                                                           .lane = p.lane,
                                                           .stop = p.stop,
                                                           .failure = p.failure,
                                                           .shared = p.shared,
                                                           .hooks = p.loop,
                                                           .chroma444 = static_cast<bool>(chroma),
                                                           .planned = planned,
                                                           .seed = std::move(**raced)},
                                                          lane_pump::lane_gate::BudgetGate::from_env(lossy, p.hints));
  dp::LoopEnd end = co_await loop.run();
  dp::Outcome out = co_await dp::finish_primary(base, std::move(end), std::move(chroma), *p.stop);
  if (!out) co_return fail(std::move(out.error()));
  co_return Result{};
}

// The data-channel primary of stream 0's recovery service, when its factory makes one.
template <carrier::MediaCarrier C>
std::shared_ptr<DcRecoveryService> primary_recovery_service(const PrimaryLane<C>& p) {
  if (!p.data_channel || p.lane.sid != 0 || !p.dc || !p.dc->make_service) return nullptr;
  return p.dc->make_service(DcRecoverySetup{.feedback = p.feedback,
                                            .ledger = p.shared.ledger,
                                            .sid = p.lane.sid,
                                            .epoch = p.lane.epoch,
                                            .label = p.dc->label,
                                            .channel_id = p.dc->channel_id,
                                            .stop = p.stop});
}

}  // namespace internal

template <carrier::MediaCarrier C>
platform::runtime::Task<Result> run_primary_lane(PrimaryLane<C> p) {
  if (!p.shared.ledger) {
    p.shared.ledger = p.claim_lane ? p.claim_lane() : nullptr;
    if (!p.shared.ledger) {
      internal::log_lane("primary body cancelled before its first poll — the lane is no longer this session's", p.lane);
      co_return Result{};
    }
  }
  auto base = co_await until_stopped(*p.stop, p.carrier->open_uni(p.lane, carrier::LanePriority::Video));
  if (!base) {
    internal::log_lane("primary retired before its base lane opened", p.lane);
    co_return Result{};
  }
  if (!*base) co_return fail(std::move(base->error().text));
  std::optional<platform::runtime::JoinHandle<bool>> chroma;
  if (p.start_chroma) {
    auto opened = co_await until_stopped(*p.stop, p.carrier->open_uni(p.lane, carrier::LanePriority::VideoEnhancement));
    if (!opened) {
      internal::log_lane("primary retired before its chroma lane opened", p.lane);
      (void)co_await (*base)->shutdown();
      co_return Result{};
    }
    if (!*opened) {
      TAVRIC_WARN(kPrimaryTarget, "primary chroma lane could not be opened", {"sid", p.lane.sid},
                  {"epoch", p.lane.epoch}, {"error", opened->error().text});
      (void)co_await (*base)->shutdown();
      co_return fail("primary chroma lane could not be opened: " + opened->error().text);
    }
    chroma = p.start_chroma(std::move(**opened));
  }
  typename C::UniWriter writer = std::move(**base);
  std::shared_ptr<DcRecoveryService> service = internal::primary_recovery_service(p);
  if (service && !p.loop.service_note) {
    p.loop.service_note = [service](std::uint32_t fid, std::uint64_t src_gen, std::uint64_t owner,
                                    platform::runtime::Instant now, std::function<bool()> still_wanted) {
      return service->note(fid, src_gen, owner, now, std::move(still_wanted));
    };
  }
  // The service's drive loop owns the pump; an exhausted recovery fails an otherwise clean end.
  co_return co_await run_beside_recovery_service(
      internal::run_opened_primary(std::move(p), std::move(writer), std::move(chroma)), std::move(service));
}

}  // namespace tavric_host::stream_supervisor
