// The unsupervised primary lane of a reference session on its carrier: the
// capture's base pictures written as stream 0 (epoch 1) by the primary lane,
// under the lane's stop and the session's lane-failure latch, after the
// viewer's capabilities arrived on the session's handshake. On the
// data-channel carrier the lane's units go under their write plans and
// stream 0's recovery service runs beside it, as its factory says. Given a
// chroma starter and a capture that makes 4:4:4 chroma units, the lane opens
// its chroma lane beside the base lane and the starter writes the capture's
// chroma units on it until the lane's stop. With `chroma_when_asked` no
// chroma lane opens with the base lane: the starter runs beside it from the
// start and opens its own lane once the viewer asks for one (a peer that
// never does is never given a second media channel), and it is stopped and
// joined when the primary lane ends. The lane stops once the session's
// carrier closes, so a still screen, which sends no unit the lane could fail
// to write, does not keep the session's media waiting.
//
//   LaneModeParts modes{...};
//   modes.primary = unsupervised_primary<WebWtCarrier>(carrier, {.handshake = caps, .feedback = book, ...}, chroma);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/lanes/lane_pump/dc_primary.h"
#include "host/lanes/lane_pump/dc_primary_loop.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_startup.h"
#include "host/lanes/stream_supervisor/primary_lane.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/video_au/chroma_au.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/sessions/media_session/reference_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::media_session {

// Every unsupervised primary lane runs as this stream: no source, sid 0, epoch 1.
inline const wire::StreamIdent kUnsupervisedPrimary{0, 1, std::nullopt};

struct UnsupervisedPrimaryParts {
  // Set by the session's control loop as the viewer's hello and
  // capabilities arrive; the lane waits on it before its first picture.
  std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> handshake;
  // The session's feedback book, where the lane's byte ledger is claimed;
  // none: the lane keeps a ledger of its own.
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // Where the lane's key-frame requests (its start, a renegotiated codec, a
  // lost reference, a lagging lane) are armed and counted: the primary's
  // capture chain. None: the requests are counted and logged, and no key
  // follows. Used for every `force_key` hook left unset below.
  std::shared_ptr<adaptive::KeyframeHooks> keys;
  std::shared_ptr<chain_api::ForcedKeyCount> forced = std::make_shared<chain_api::ForcedKeyCount>();
  lane_pump::dc_primary::StartupHooks startup;
  lane_pump::dc_primary::LoopHooks loop;
  // The primary chain's hints, where the lane's budget gate reads its rate.
  std::shared_ptr<const chain_api::ChainHints> hints;
  // The data-channel carrier's video channel and stream 0's recovery
  // service factory; WebTransport: none.
  std::optional<stream_supervisor::DataChannelStartup> dc;
  bool data_channel = false;
  // The chroma lane is opened by its starter when the viewer first asks for
  // Sharp text, not with the base lane.
  bool chroma_when_asked = false;
};

// Opens a new enhancement lane of the primary on the session's carrier.
template <typename W>
using ChromaLaneOpener = std::function<platform::runtime::Task<std::expected<W, carrier::LaneIoError>>()>;

// What the primary's chroma lane is started with: its opened enhancement
// lane (none: the starter opens one when it needs it), the capture's chroma
// units, the primary lane's stop, which ends it, and how a further lane is
// opened.
template <typename W>
struct PrimaryChromaStart {
  std::optional<W> writer;
  wire::StreamIdent lane;
  platform::runtime::broadcast::Receiver<video_au::ChromaAu> units;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
  ChromaLaneOpener<W> open;
};

// Starts the chroma lane's writer; its handle answers true once the lane
// closed definitively.
template <typename W>
using PrimaryChroma = std::function<platform::runtime::JoinHandle<bool>(PrimaryChromaStart<W>)>;

namespace internal {

// How long the primary's end waits for a chroma lane it did not open to close.
inline constexpr std::chrono::seconds kAskedChromaCloseBound{2};

// Hands the primary lane's stop on to the chroma lane's own stop; ends with
// either.
inline platform::runtime::Task<void> relay_stop(std::shared_ptr<stream_supervisor::StopSignal> lane,
                                                std::shared_ptr<stream_supervisor::StopSignal> chroma) {
  (void)co_await platform::runtime::select_biased(lane->wait(), chroma->wait());
  chroma->trigger();
}

// The primary lane with its chroma lane's starter running beside it from the
// start: once the primary ends (or its stop is set) the chroma lane is
// stopped and joined, within a bound. A clean primary end becomes an error
// when the chroma lane did not close definitively.
template <typename W>
platform::runtime::Task<Result> primary_beside_chroma(platform::runtime::Task<Result> primary, PrimaryChroma<W> chroma,
                                                      PrimaryChromaStart<W> start,
                                                      std::shared_ptr<stream_supervisor::StopSignal> lane_stop) {
  namespace rt = platform::runtime;
  std::shared_ptr<stream_supervisor::StopSignal> chroma_stop = start.stop;
  rt::JoinHandle<void> relay = rt::spawn(relay_stop(std::move(lane_stop), chroma_stop));
  rt::JoinHandle<bool> sharp = chroma(std::move(start));
  Result ended = co_await std::move(primary);
  chroma_stop->trigger();
  auto joined = co_await rt::timeout(kAskedChromaCloseBound, std::move(sharp));
  (void)co_await std::move(relay);
  if (!ended) co_return ended;
  if (!joined) co_return stream_supervisor::fail("primary chroma lane did not close in time after the primary ended");
  if (!*joined)
    co_return stream_supervisor::fail("primary chroma task did not complete normally: " + joined->error().text());
  if (!**joined) co_return stream_supervisor::fail("primary chroma lane was not definitively closed");
  co_return ended;
}

// Stops the lane once the carrier closes; ends with the lane's stop otherwise.
template <carrier::MediaCarrier C>
platform::runtime::Task<void> stop_on_close(std::shared_ptr<const C> carrier,
                                            std::shared_ptr<stream_supervisor::StopSignal> stop) {
  auto won = co_await platform::runtime::select_biased(stop->wait(), carrier->closed());
  if (won.index() == 1) stop->trigger();
}

// The primary lane with the carrier watched beside it until the lane ends
// (or is dropped).
template <carrier::MediaCarrier C>
platform::runtime::Task<Result> primary_until_closed(platform::runtime::Task<Result> primary,
                                                     std::shared_ptr<const C> carrier,
                                                     std::shared_ptr<stream_supervisor::StopSignal> stop) {
  namespace rt = platform::runtime;
  const rt::AbortOnDrop<void> watch(rt::spawn(stop_on_close<C>(std::move(carrier), std::move(stop))));
  co_return co_await std::move(primary);
}

}  // namespace internal

template <carrier::MediaCarrier C>
std::function<platform::runtime::Task<Result>(UnsupervisedLane)> unsupervised_primary(
    std::shared_ptr<const C> carrier, UnsupervisedPrimaryParts parts,
    PrimaryChroma<typename C::UniWriter> chroma = {}) {
  std::function<void(std::string_view)> force_key = [keys = parts.keys, forced = parts.forced](std::string_view why) {
    adaptive::force_zc_keyframe_why(why, adaptive::KfTarget::stream(kUnsupervisedPrimary.sid), keys.get(), *forced);
  };
  if (!parts.startup.force_key) parts.startup.force_key = force_key;
  if (!parts.loop.force_key) parts.loop.force_key = force_key;
  // Without the chain's own loss recovery, a lost reference asks for a key.
  if (!parts.loop.request_recover) parts.loop.request_recover = [force_key] { force_key("recovery-trigger"); };
  return [carrier = std::move(carrier), parts = std::move(parts), chroma = std::move(chroma)](UnsupervisedLane run) {
    using W = typename C::UniWriter;
    ChromaLaneOpener<W> open = [carrier] {
      return carrier->open_uni(kUnsupervisedPrimary, carrier::LanePriority::VideoEnhancement);
    };
    std::function<platform::runtime::JoinHandle<bool>(W)> start_chroma;
    std::optional<PrimaryChromaStart<W>> asked;
    // Without chroma units there is nothing to carry: no chroma lane opens,
    // and the receiver is let go so the chain's chroma encoder does not run
    // for this session.
    if (chroma && run.feed.chroma && parts.chroma_when_asked) {
      asked.emplace(PrimaryChromaStart<W>{std::nullopt, kUnsupervisedPrimary, std::move(*run.feed.chroma),
                                          stream_supervisor::StopSignal::create(), open});
    } else if (chroma && run.feed.chroma) {
      auto units =
          std::make_shared<platform::runtime::broadcast::Receiver<video_au::ChromaAu>>(std::move(*run.feed.chroma));
      start_chroma = [chroma, units, stop = run.stop, open](W writer) {
        return chroma(PrimaryChromaStart<W>{std::move(writer), kUnsupervisedPrimary, std::move(*units), stop, open});
      };
    }
    run.feed.chroma.reset();
    std::shared_ptr<stream_supervisor::StopSignal> lane_stop = run.stop;
    stream_supervisor::PrimaryLane<C> lane{.carrier = carrier,
                                           .lane = kUnsupervisedPrimary,
                                           .units = std::move(run.feed.base),
                                           .stop = std::move(run.stop),
                                           .failure = std::move(run.failure),
                                           .handshake = parts.handshake,
                                           .startup = parts.startup,
                                           .loop = parts.loop,
                                           .start_chroma = std::move(start_chroma),
                                           .hints = parts.hints,
                                           .data_channel = parts.data_channel,
                                           .dc = parts.dc,
                                           .feedback = parts.feedback};
    if (run.reaped) lane.shared.watchdog = std::move(run.reaped);
    if (run.reaped_wake) lane.shared.watchdog_wake = std::move(run.reaped_wake);
    if (run.painted) lane.shared.lag = std::move(run.painted);
    if (parts.feedback) {
      lane.shared.ledger = nullptr;
      lane.claim_lane = [feedback = parts.feedback] {
        return feedback->claim_lane(kUnsupervisedPrimary.sid, kUnsupervisedPrimary.epoch);
      };
    }
    platform::runtime::Task<Result> primary = stream_supervisor::run_primary_lane(std::move(lane));
    if (asked) {
      primary = internal::primary_beside_chroma<W>(std::move(primary), chroma, std::move(*asked), lane_stop);
    }
    return internal::primary_until_closed<C>(std::move(primary), carrier, std::move(lane_stop));
  };
}

}  // namespace tavric_host::media_session
