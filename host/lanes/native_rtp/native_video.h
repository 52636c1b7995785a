// The session's native video service as the egress coordinator sees it:
// what the session's negotiation built for the native path (the bound
// track, the connection's state, the send statistics) and the pump's
// session, turned into the builder of stream 0's native forwarder.
//
//   auto video = std::make_shared<NativeVideo>(NativeVideoParts{.track = track, .connection = state,
//                                                                .stats = stats, .pump = pump_session});
//   coordinator->with_native_video(video, native_flag, game.get());
//
// Each stream the factory starts runs `run_native_video`: it waits for the
// bind, the connection and the activation, reports the lane opened (or the
// first failure's text), then runs the pump in release mode through the
// track, so the transport tap paces every original through the session's
// coordinator. The streams of one service share its NACK inbox: a replacing
// stream's pump starts only once the previous one is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/lanes/egress_adapter/native_video.h"
#include "host/lanes/lane_pump/native_pump/idle_trials.h"
#include "host/lanes/native_rtp/video_task.h"
#include "host/lanes/stream_supervisor/native_pump_factory.h"
#include "host/media/chain_api/chain_port.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::native_rtp {

// Where the session's RTP/RTCP controller asks for a key: the gate of the
// stream that runs now (each start installs its own). Until a stream has
// started nothing is asked.
class KeyRequests {
 public:
  using Request = std::function<bool(feedback::KeyframeReason)>;
  // False when no stream is installed or its gate refused.
  bool request(feedback::KeyframeReason reason) const;
  void install(Request request);

 private:
  mutable std::mutex mutex_;
  Request request_;
};

// Where the session's RTP/RTCP controller asks for a key once a stream
// starts. A pump that follows recovery attempts (its session arms recovery
// keys, and the codec is not AV1) takes the viewer's request as its
// key-request flag, raised and woken here, and arms the key on its own task;
// otherwise the request goes to `gate_request`.
void route_key_requests(KeyRequests& keys, KeyRequests::Request gate_request,
                        stream_supervisor::NativePumpSession& session, bool fixed_av1);

// The pump's codec against the session's codec reservation, before the
// pump attaches to it: an AV1 pump needs the session's fixed AV1
// reservation ("native AV1 requires an admitted fixed codec reservation"),
// and a reservation of another codec than the track's cannot feed it
// ("native track differs from its codec reservation"). A fixed-AV1
// session's track is built H.264 while its reservation is AV1, so that pair
// is not compared.
std::expected<void, std::string> check_codec_reservation(lane_pump::native_payload::NativeCodec pump,
                                                         std::optional<lane_pump::native_payload::NativeCodec> reserved,
                                                         bool fixed_av1);

// A native lane's end as the supervisor is told it: a failure once the
// session's connection has closed or failed (the viewer closed its page, or
// the connection under the lane ended) is the ordinary end of the session;
// any other, a disconnected path that may yet come back included, a fault.
stream_supervisor::Result lane_result(Outcome outcome, native_googcc_root::ConnectionState connection);

// The viewer's start-up key from its stream's gate: `claim_of` wraps the
// gate's prepared SubscriberJoin key as the pump's claim (none when it
// cannot carry one), and the pump begins from `side`, the primary chain's
// capture side, for the policy's start-up reservation. Without both the pump
// asks its forced key.
struct NativeStartupKeys {
  std::function<std::unique_ptr<lane_pump::native_pump::StartupClaim>(std::unique_ptr<feedback::PreparedKey>)> claim_of;
  std::shared_ptr<lane_pump::native_pump::StartupKeySide> side;
  // The same chain's current source and generation, for the pump's tail
  // sentinel and quiet repair.
  std::function<lane_pump::native_presentation::SourceIdentity()> chain_source;
  std::function<std::uint64_t()> chain_src_gen;
  // The chain itself, for quiet repair's `Identity::admits`.
  std::shared_ptr<const chain_api::ChainPort> primary;
  // The same chain's idle picture-loss trials for a peer; none while they
  // are off (every PLI asks its key).
  lane_pump::native_pump::IdleTrialsFactory idle_trials;
};

struct NativeVideoParts {
  std::shared_ptr<BoundTrack> track;
  std::function<native_googcc_root::ConnectionState()> connection;
  std::shared_ptr<adaptive::NativeTxStats> stats;
  // The carrier's closed signal.
  std::shared_ptr<const std::atomic<bool>> carrier_closed;
  // The pump's session without its writer, release and gate: the service
  // fills those from the track, the statistics and stream 0's gate.
  stream_supervisor::NativePumpSession pump;
  bool fixed_av1 = false;
  // The service's own start-up cache opt-out is clear and the warm cache on.
  bool startup_cache = false;
  // The send statistics' current source stamp when their slot is empty and
  // it is ready; none otherwise (and without it).
  std::function<std::optional<std::uint64_t>()> source_stamp;
  // Filled with each stream's key request as it starts.
  std::shared_ptr<KeyRequests> keys;
  NativeStartupKeys startup_keys;
};

class NativeVideo final : public egress_adapter::NativeVideo {
 public:
  // The pump numbers are the session's, shared by every stream it starts.
  explicit NativeVideo(NativeVideoParts parts) : parts_(std::move(parts)) {
    if (!parts_.pump.numbers) parts_.pump.numbers = std::make_shared<lane_pump::native_pump::PumpNumbers>();
  }

  std::optional<std::uint64_t> ready_source_stamp() const override;
  bool startup_cache_wanted() const override { return parts_.startup_cache; }
  std::shared_ptr<stream_supervisor::NativeVideoFactory> factory(egress_adapter::NativeVideoStart start) override;

 private:
  NativeVideoParts parts_;
};

// The forwarder builder of one service: every start is one stream's task.
class NativeTrackFactory final : public stream_supervisor::NativeVideoFactory {
 public:
  NativeTrackFactory(NativeVideoParts parts, egress_adapter::NativeVideoStart start);

  platform::runtime::Task<stream_supervisor::Result> start(
      platform::runtime::broadcast::Receiver<video_au::BaseAu> base,
      std::shared_ptr<stream_supervisor::StopSignal> stop, std::optional<stream_supervisor::LaneOpenedSender> opened,
      const feedback::SharedLedger& ledger, feedback::ByteLedger& locked) override;

  // The generation the next start carries into its task (1 for the first).
  std::uint64_t next_generation() const { return generation_.load(std::memory_order_relaxed) + 1; }

 private:
  NativeVideoParts parts_;
  egress_adapter::NativeVideoStart start_;
  NackInbox nack_inbox_ = std::make_shared<platform::runtime::Mutex<std::monostate>>();
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tavric_host::native_rtp
