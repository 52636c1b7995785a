// The native RTP video path of one negotiated session: the parts the
// negotiation builds before the peer connection exists (so that the
// connection's stages and RTCP observer are the native path's), the video
// track it adds, and the root task the session runs once admitted.
//
//   auto native = NativeParts::make(decisions);
//   native->register_codecs(engine);              // H.264 High 3.1, its RTX, transport-wide sequence
//   native->configure(media);                      // stages, RTCP observer, native sender
//   ... pc created with media ...
//   native->add_track(*pc);
//   starter.native = native->starter(pc);          // the session's root, run beside its tasks
//
// The root runs the session's RTP/RTCP controller beside its coordinator:
// the viewer's RTCP about the video comes from the sender's RTCP stage and
// the transport-wide feedback of the repair stream from the repair-stream
// tap; NACKs go to the session's NACK inbox (held here for the pump's
// repair) and picture loss asks the running stream's gate for a key.
//
// The stage chain of a native connection, from the track to the wire: the
// transport tap (which paces each video original through the session's
// coordinator once it is installed), the default stages (the transport-wide
// sequence among them), the repair-stream tap that binds the RTX writer, and
// the send ledger's physical writer nearest the wire, inside the pacer's
// write bracket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host-control/command/command.h"
#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"
#include "host/lanes/native_rtp/bound_track.h"
#include "host/lanes/native_rtp/native_video.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/media/game_mode/game_mode.h"
#include "host/platform/native_nack_inbox/nack_inbox.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/policy/native_googcc_root/root.h"
#include "host/policy/native_googcc_transport/tap.h"
#include "host/policy/native_googcc_wire/active.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/sessions/signaling/native_decisions.h"
#include "host/sessions/signaling/native_ladder.h"
#include "host/sessions/signaling/native_rtcp_reader.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_recovery/watch.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::signaling {

// The H.264 the native path sends: High profile, level 3.1, packetization
// mode 1, with its RTX.
inline constexpr std::string_view kNativeH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f";
inline constexpr std::uint8_t kNativeH264PayloadType = 112;
inline constexpr std::uint8_t kNativeRtxPayloadType = 113;

// The session's repair stream as the congestion controller writes it: the
// sender's repair writer, which runs the connection's whole chain, so each
// of the controller's RTX packets (padding and probes) takes the next
// transport-wide number, in turn with the originals, before the send
// ledger's physical writer brackets and records it. The repair-stream
// tap's writer lies below the transport-wide sequence stage: the pump's
// NACK repairs written there carry no transport-wide number, so they take
// none of the controller's and the ledger keeps no transport-wide row of
// them. Refused once the sender is gone.
// The session's RTP/RTCP controller as its native root sees it. The
// controller never ends well and its end text is the root's error, but for
// its reader's end once the connection's media ended (the viewer gone): that
// is the session's ordinary close.
native_googcc_root::Outcome controller_end(std::string ended);

std::shared_ptr<platform::webrtc::media::RtpWriter> controller_rtx_writer(
    std::weak_ptr<platform::webrtc::media::RtpSender> sender);

// Runs the session's native root once it is admitted; its end is the end
// of the native path.
using NativeRootStart =
    std::function<platform::runtime::Task<stream_supervisor::Result>(std::shared_ptr<feedback::SessionFeedback>)>;

class NativeParts : public std::enable_shared_from_this<NativeParts> {
 public:
  // With a book, the session's statistics reserve its codec there (when
  // the decisions say so): the host's chains then admit and pace the
  // primary's frames against the session's ledger.
  static std::shared_ptr<NativeParts> make(const NativeDecisions& decisions,
                                           std::shared_ptr<const game_mode::GameMode> game = nullptr,
                                           std::shared_ptr<adaptive::NativePolicyBook> book = nullptr,
                                           std::shared_ptr<adaptive::HevcRegistry> hevc = nullptr);

  // The native H.264, its RTX and the transport-wide sequence on the
  // engine's video sections.
  platform::webrtc::Result<void> register_codecs(platform::webrtc::media::MediaEngine& engine) const;
  // The native sender's stages and RTCP observer on the connection's media.
  void configure(platform::webrtc::peer_connection::MediaConfig& media) const;
  // The video track on the connection; the sender it came back with is the
  // track's binding receipt.
  platform::webrtc::Result<void> add_track(platform::webrtc::peer_connection::PeerConnection& pc);

  // The session's ladder watch, once the session has one: the video
  // service's pumps publish their ladder summary there.
  void set_session_ladder(std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> watch) const {
    ladder_->bind(std::move(watch));
  }
  const std::shared_ptr<SessionLadder>& ladder() const noexcept { return ladder_; }

  // Where the video service's pumps take their start-up key.
  void set_startup_keys(native_rtp::NativeStartupKeys keys) { startup_keys_ = std::move(keys); }

  // The native capture start-up the session is admitted with: its reserved
  // policy's reservation and payload rate, so that the Actor seeds the
  // primary's producer with it when this viewer is the primary's sole
  // audience (an AV1 policy's stays on the chain as its exclusive AV1
  // audience). None without a reserved policy and in game mode; an H.264 or
  // HEVC policy has one only while `TAVRIC_NATIVE_STARTUP_SEED` is unset or
  // exactly "1" and the encoders are configured before they prepare.
  std::optional<tavric_host_control::command::NativeCaptureStartup> capture_startup() const;

  const NativeDecisions& decisions() const noexcept { return decisions_; }
  const std::shared_ptr<adaptive::NativeTxStats>& stats() const noexcept { return stats_; }
  const std::shared_ptr<native_rtp::BoundTrack>& track() const noexcept { return track_; }
  const std::shared_ptr<platform::webrtc::media::RtpSender>& sender() const noexcept { return sender_; }
  const std::shared_ptr<native_rtp_feedback::RtxSlot>& rtx() const noexcept { return rtx_tap_->rtx(); }
  const std::shared_ptr<native_googcc_wire::ActiveWrites>& writes() const noexcept { return writes_; }
  const std::shared_ptr<native_rtp::KeyRequests>& keys() const noexcept { return keys_; }
  // The session's presentation ledger (and its receipt protocol): each of
  // the session's pumps holds it, the control task answers the viewer's
  // presentation messages with it.
  const std::shared_ptr<native_present::NativePresentation>& presentation() const noexcept { return presentation_; }
  const native_recovery::Watch& recovery_watch() const noexcept { return watch_; }
  // The session's start-up key repair record, in which its pumps register
  // their keys.
  const std::shared_ptr<lane_pump::native_startup_repair::SharedStartupRepair>& startup_repair() const noexcept {
    return startup_repair_;
  }

  // The session's RTP/RTCP controller, once: a second call gets a
  // controller without the repair stream's feedback or the RTCP reader,
  // which ends at once with the reader's error.
  platform::runtime::Task<native_googcc_root::Outcome> rtcp_controller() const;

  // The root task's arguments over `pc`, for the session feedback's
  // timeline; none of the GoogCC parts without an activation. With the
  // session's feedback hub the root is keyed on the joined recovery
  // timeline by the hub's bitrate allocator, as the session's other rows are.
  // With the hub the root also takes idle-recovery custody through it (its
  // actor recovery's chain 0 producer, the hub's ladders); the root's
  // discovery reads the primary chain's source from the start-up keys.
  native_googcc_root::RootArgs root_args(const std::shared_ptr<platform::webrtc::peer_connection::PeerConnection>& pc,
                                         const std::shared_ptr<feedback::SessionFeedback>& hub = nullptr) const;
  // The session's native video service: stream 0's pump on the track,
  // released through the session's coordinator once the root installed it.
  std::shared_ptr<native_rtp::NativeVideo> video_service(
      std::weak_ptr<platform::webrtc::peer_connection::PeerConnection> pc) const;
  // The root start of the session; none when the path has no congestion
  // controller (its pump then paces itself).
  NativeRootStart root_start(std::weak_ptr<platform::webrtc::peer_connection::PeerConnection> pc) const;

 private:
  NativeParts() = default;
  std::shared_ptr<native_googcc_root::IdleRecoveryPorts> idle_recovery_ports(
      const std::shared_ptr<feedback::SessionFeedback>& hub) const;
  // The primary chain's source as the start-up keys read it; none without them.
  std::function<std::optional<native_padding_policy::SourceIdentity>()> primary_source() const;

  NativeDecisions decisions_;
  std::shared_ptr<adaptive::NativeTxStats> stats_;
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes_ = std::make_shared<native_googcc_wire::ActiveWrites>();
  std::shared_ptr<native_googcc_transport::Tap> tap_;
  std::shared_ptr<native_rtp_feedback::RtxTap> rtx_tap_;
  std::shared_ptr<native_rtp::BoundTrack> track_;
  std::shared_ptr<platform::webrtc::media::RtpSender> sender_;
  std::shared_ptr<const game_mode::GameMode> game_;
  // The host's HEVC registry the controller counts the viewer in; none: its own.
  std::shared_ptr<adaptive::HevcRegistry> hevc_;
  std::shared_ptr<SenderRtcpStage> rtcp_stage_ = std::make_shared<SenderRtcpStage>();
  std::shared_ptr<native_rtp::KeyRequests> keys_ = std::make_shared<native_rtp::KeyRequests>();
  std::shared_ptr<native_present::NativePresentation> presentation_ =
      std::make_shared<native_present::NativePresentation>();
  // The padding templates the pump publishes and the controller's probes
  // and padding resend: one slot for the session's pumps and its root.
  std::shared_ptr<native_padding_policy::Slot> padding_slot_ = std::make_shared<native_padding_policy::Slot>();
  // The watch over the session's key recovery in flight, around every pump.
  native_recovery::Watch watch_;
  std::shared_ptr<lane_pump::native_startup_repair::SharedStartupRepair> startup_repair_ =
      std::make_shared<lane_pump::native_startup_repair::SharedStartupRepair>();
  native_rtp::NativeStartupKeys startup_keys_;
  std::shared_ptr<SessionLadder> ladder_ = std::make_shared<SessionLadder>();
  std::optional<native_nack_inbox::Sender> nack_tx_;
  // The pump's side of the inbox: the stream's pump answers its numbers
  // with RTX repairs.
  std::shared_ptr<native_nack_inbox::Receiver> nack_rx_;
  // The repair stream's transport-wide feedback, taken by the controller.
  struct TwccSlot {
    std::mutex mutex;
    std::shared_ptr<platform::runtime::mpsc::Receiver<platform::webrtc::rtcp::TransportFeedback>> rx;
  };
  std::shared_ptr<TwccSlot> twcc_ = std::make_shared<TwccSlot>();
};

// The root's view of the connection and its video sender.
class ConnectionPeer final : public native_googcc_root::RootPeer {
 public:
  ConnectionPeer(std::weak_ptr<platform::webrtc::peer_connection::PeerConnection> pc,
                 std::shared_ptr<platform::webrtc::media::RtpSender> sender)
      : pc_(std::move(pc)), sender_(std::move(sender)) {}
  native_googcc_root::ConnectionState connection_state() const override;
  platform::webrtc::media::RtpParameters video_parameters() const override;
  std::optional<platform::webrtc::SrtpProfile> srtp_profile() const override;

 private:
  std::weak_ptr<platform::webrtc::peer_connection::PeerConnection> pc_;
  std::shared_ptr<platform::webrtc::media::RtpSender> sender_;
};

native_googcc_root::ConnectionState connection_state_of(platform::webrtc::peer_connection::PeerConnectionState state);

}  // namespace tavric_host::signaling
