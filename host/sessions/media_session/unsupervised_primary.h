// The unsupervised primary lane of a reference session on its carrier: the
// capture's base pictures written as stream 0 (epoch 1) by the primary lane,
// under the lane's stop and the session's lane-failure latch, after the
// viewer's capabilities arrived on the session's handshake. On the
// data-channel carrier the lane's units go under their write plans and
// stream 0's recovery service runs beside it, as its factory says. Given a
// chroma starter and a capture that makes 4:4:4 chroma units, the lane opens
// its chroma lane beside the base lane and the starter writes the capture's
// chroma units on it until the lane's stop.
//
//   LaneModeParts modes{...};
//   modes.primary = unsupervised_primary<WebWtCarrier>(carrier, {.handshake = caps, .feedback = book, ...}, chroma);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/capture/lane_pump/dc_primary.h"
#include "host/capture/lane_pump/dc_primary_loop.h"
#include "host/lanes/stream_supervisor/forwarder_startup.h"
#include "host/lanes/stream_supervisor/primary_lane.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/video_au/chroma_au.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/sessions/media_session/reference_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"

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
};

// What the primary's chroma lane is started with: its opened enhancement
// lane, the capture's chroma units and the primary lane's stop, which ends it.
template <typename W>
struct PrimaryChromaStart {
  W writer;
  wire::StreamIdent lane;
  platform::runtime::broadcast::Receiver<video_au::ChromaAu> units;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
};

// Starts the chroma lane's writer; its handle answers true once the lane
// closed definitively.
template <typename W>
using PrimaryChroma = std::function<platform::runtime::JoinHandle<bool>(PrimaryChromaStart<W>)>;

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
    std::function<platform::runtime::JoinHandle<bool>(W)> start_chroma;
    // Without chroma units there is nothing to carry: no chroma lane opens,
    // and the receiver is let go so the chain's chroma encoder does not run
    // for this session.
    if (chroma && run.feed.chroma) {
      auto units =
          std::make_shared<platform::runtime::broadcast::Receiver<video_au::ChromaAu>>(std::move(*run.feed.chroma));
      start_chroma = [chroma, units, stop = run.stop](W writer) {
        return chroma(PrimaryChromaStart<W>{std::move(writer), kUnsupervisedPrimary, std::move(*units), stop});
      };
    }
    run.feed.chroma.reset();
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
    if (parts.feedback) {
      lane.shared.ledger = nullptr;
      lane.claim_lane = [feedback = parts.feedback] {
        return feedback->claim_lane(kUnsupervisedPrimary.sid, kUnsupervisedPrimary.epoch);
      };
    }
    return stream_supervisor::run_primary_lane(std::move(lane));
  };
}

}  // namespace tavric_host::media_session
