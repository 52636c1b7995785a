// A reference session's media modes over its carrier's lanes.
//
// - supervised: one forwarder set under the session's media loop, which
//   owns the audio child and the link estimator beside the lanes and turns
//   whatever ends first into the session's media result. The viewer's
//   desired streams (the control task publishes them) are applied as they
//   change, every applied revision goes back on the session's applied
//   channel, and the estimator is woken each time. The primary stream (id 0)
//   is fed from the session's capture feed, a fresh receiver for each lane
//   start, and written by the same lane forwarder as every extra stream; an
//   extra stream's units come from the host's chains.
// - unsupervised: the primary lane alone (`primary`, sid 0, epoch 1), run
//   inside the body under a stop of its own, with the audio child and the
//   link estimator started beside it as separate tasks; once the lane ends
//   they are reaped within 2 s each and the session gets one result.
//   Whatever the viewer asks for, no other stream opens.
//
//   auto modes = std::make_shared<LaneReferenceModes>(LaneModeParts{.chains = chains, .lanes = lanes, ...});
//   run_reference_media(std::move(start), {.capture = capture, .modes = modes});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/au_source.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/media_outcome.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/sessions/media_session/reference_media.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::media_session {

inline constexpr std::string_view kNativeNotServed =
    "native RTP video is not served by reference sessions in this build — connect without native video";

// An access-unit source whose primary stream is the session's capture feed;
// every other stream, and the primary's identity and generations, are the
// host's chains'.
class PrimaryFeedSource final : public stream_supervisor::AuSource {
 public:
  PrimaryFeedSource(CaptureFeed feed, std::shared_ptr<stream_supervisor::AuSource> chains)
      : feed_(std::move(feed)), chains_(std::move(chains)) {}

  void publish_bound(std::uint32_t sid, std::uint32_t epoch, const stream_supervisor::AuSubscription& sub) override;
  std::optional<stream_supervisor::AuSubscription> subscribe_native_av1(std::uint32_t,
                                                                        std::optional<std::uint32_t>) override {
    return std::nullopt;
  }
  bool native_av1_requested() override { return false; }
  bool av1_exclusive(std::uint32_t sid) override;
  std::optional<stream_supervisor::AuSubscription> subscribe_bound(std::uint32_t sid,
                                                                   std::optional<std::uint32_t> expected_gen) override;
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(
      std::uint32_t sid) override;
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t sid) override;
  std::optional<wire::SourceIdent> source(std::uint32_t sid) override;
  // The primary's generation is the chains' once they know it, else 1.
  std::uint32_t confirm_gen(std::uint32_t sid) override;
  std::uint64_t expected_src_gen(std::uint32_t sid) override;

 private:
  CaptureFeed feed_;
  std::shared_ptr<stream_supervisor::AuSource> chains_;
};

// What the unsupervised primary lane is run with: the capture's receivers,
// the lane's stop, the session's lane-failure latch and the estimator's two
// handles the lane shares (none: the session runs without an estimator, and
// the lane keeps flags of its own).
struct UnsupervisedLane {
  CaptureFeed feed;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
  lane_pump::lane_gate::LaneFailure failure;
  // Set by the estimator once it reaped the session, and `reaped_wake`
  // notified after it: the lane ends at once, unit or none.
  std::shared_ptr<std::atomic<bool>> reaped;
  std::shared_ptr<platform::runtime::Notify> reaped_wake;
  // Advanced by the lane each time it fell behind the capture and forced a
  // key; the estimator's painting watchdog reads it.
  std::shared_ptr<std::atomic<std::uint32_t>> painted;
};

inline constexpr std::string_view kNoPrimaryLane = "this host runs no unsupervised primary lane";

// The session's link estimator, not yet started, what wakes it, and the
// two handles it shares with the unsupervised primary lane.
struct ModeEstimator {
  platform::runtime::Task<link_tick::EstimatorEnd> task;
  std::shared_ptr<platform::runtime::Notify> kick;
  std::shared_ptr<std::atomic<bool>> reaped;
  std::shared_ptr<std::atomic<std::uint32_t>> painted;
};

struct LaneModeParts {
  // The host's chains, for every stream but the primary.
  std::shared_ptr<stream_supervisor::AuSource> chains;
  // Builds each stream's lane forwarder on the session's carrier.
  std::shared_ptr<stream_supervisor::ForwarderFactory> lanes;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // Where the lanes' key-frame requests (a lane starting, a key the viewer
  // did not decode in time, a lane behind) are armed: the capture chains the
  // primary and the extra streams are encoded on. None: the requests are
  // counted and logged, and no key follows.
  std::shared_ptr<adaptive::KeyframeHooks> keys;
  // The session's audio child on its carrier, not yet started, writing
  // under the session's lane-failure latch; none: no audio.
  std::function<std::optional<platform::runtime::Task<lane_pump::audio::AudioEnd>>(lane_pump::lane_gate::LaneFailure)>
      audio;
  // The session's link estimator; none: the session runs without one.
  std::function<std::optional<ModeEstimator>()> estimator;
  // The primary's chroma configuration; none: no chroma lane.
  std::optional<stream_supervisor::ChromaConfig> chroma;
  // The unsupervised primary lane on the session's carrier, not yet started;
  // none: unsupervised sessions end at once with `kNoPrimaryLane`.
  std::function<platform::runtime::Task<Result>(UnsupervisedLane)> primary;
  // Marks an extra stream failed when its chain closed.
  stream_supervisor::ReferenceMediaConsequences::MarkFailed mark_failed = [](std::uint32_t, std::string_view,
                                                                             std::uint32_t) {};
};

class LaneReferenceModes final : public ReferenceMediaModes {
 public:
  explicit LaneReferenceModes(LaneModeParts parts) : parts_(std::move(parts)) {}
  // Not served here: the native RTP path belongs to the WebRTC offer.
  platform::runtime::Task<Result> native(CaptureFeed feed, MediaBodyStart start) override;
  platform::runtime::Task<Result> supervised(CaptureFeed feed, MediaBodyStart start) override;
  platform::runtime::Task<Result> unsupervised(CaptureFeed feed, MediaBodyStart start) override;

 private:
  LaneModeParts parts_;
};

}  // namespace tavric_host::media_session
