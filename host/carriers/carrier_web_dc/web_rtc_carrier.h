// The WebRTC data-channel carrier: one negotiated peer connection as a
// viewer session's media carrier. Built once per viewer offer; the viewer
// opens "control", "bulk" and "feedback", which the channel rules accept
// into one-shot slots (`accept_bi`, `unreliable_rx`, and for a session that
// must first prove possession of its key, `accept_control`). Every accepted
// channel's messages wait in a bounded queue (128; 4 on the quarantine
// control channel until the claim); a message over 65,540 bytes (also one
// the association dropped for passing our 262,144-byte a=max-message-size),
// a full queue or a channel the rules do not allow closes the whole
// connection.
// The "feedback" bridge is the exception: past 128 waiting messages it drops.
//
//   auto carrier = WebRtcCarrier::build(std::make_shared<PeerConnectionLink>(pc), std::nullopt, false);
//   auto control = co_await carrier->accept_bi(LanePriority::Control);   // (writer, reader)
//   auto feedback = carrier->unreliable_rx();
//   co_await carrier->closed();
//
// Build also creates the association's admission (its physical accounting
// installed on the transports once they exist) and its send pacer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/custody.h"
#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/pacer.h"
#include "host/carriers/carrier_web_dc/peer_link.h"
#include "host/carriers/carrier_web_dc/reader.h"
#include "host/media/carrier/control_slot.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/carrier/wire_negotiation.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_dc {

inline constexpr std::size_t kInboundCapacity = 128;
inline constexpr std::size_t kQuarantineInbound = 4;
// A control frame of at most 65,536 payload bytes and its 4-byte length.
inline constexpr std::size_t kInboundMessageCap = 65540;
// Every data-channel message the carrier writes is at most this long.
inline constexpr std::size_t kMaxMessage = 16384;

inline constexpr std::string_view kReasonPcClosed = "peer connection failed/closed";
inline constexpr std::string_view kReasonControlClosed = "control channel closed";
inline constexpr std::string_view kReasonDuplicateControl = "duplicate control channel before claim";
inline constexpr std::string_view kReasonNotPermitted = "channel not permitted before claim";
inline constexpr std::string_view kReasonUnexpected = "unexpected channel after claim";
inline constexpr std::string_view kReasonOverflow = "inbound datachannel queue overflow";
inline constexpr std::string_view kReasonOversized = "inbound datachannel message exceeds cap";

// Fired once when the transport is considered closed; the first reason wins.
class ClosedSignal {
 public:
  void fire(std::string_view reason);
  bool fired() const noexcept { return token_.is_cancelled(); }
  std::optional<std::string> reason() const;
  platform::runtime::Task<void> wait() const;
  const platform::runtime::CancellationToken& token() const noexcept { return token_; }

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
  platform::runtime::CancellationToken token_;
};

// An accepted viewer channel and its inbound queue.
struct ControlChannel {
  std::shared_ptr<platform::webrtc::datachannel::DataChannel> channel;
  InboundRx inbound;
};

class WebRtcCarrier : public std::enable_shared_from_this<WebRtcCarrier> {
 public:
  using UniWriter = DcWriter;
  // The viewer's "control" and "bulk" are written as lanes: each write whole,
  // through the association's admission at the lane's priority and charged
  // to its physical accounting (`viewer_channel_writer`).
  using BiWriter = DcWriter;
  using BiReader = DcReader;
  using ControlWriter = DcWriter;
  using ControlReader = DcReader;
  using Opened = carrier::OpenedControl<DcWriter, DcReader>;
  using AudioSender = platform::runtime::mpsc::Sender<std::vector<std::uint8_t>>;
  static constexpr bool kJoinedClose = true;

  // `hints`: the hints of the chains the session is served from; the pacer
  // and the video lanes read the encoders' targets there. None gives the
  // carrier hints of its own (no target: nothing is paced). `gauges`: the
  // gauges the host's pacers share; none gives the pacer its own.
  static std::shared_ptr<WebRtcCarrier> build(std::shared_ptr<PeerLink> pc, std::optional<AudioSender> audio,
                                              bool claim_required,
                                              std::shared_ptr<const chain_api::ChainHints> hints = nullptr,
                                              std::shared_ptr<PacerGauges> gauges = nullptr);
  ~WebRtcCarrier();

  // Quarantine: the control channel once open; once.
  platform::runtime::Task<std::expected<Opened, std::string>> accept_control() const;
  void install_positioned_control(DcWriter writer, DcReader reader) const;
  void set_claimed() const { claimed_->store(true, std::memory_order_release); }
  // Names the session in the feedback timing trace's rows of the "feedback"
  // channel (the owner its control dispatch traces with); 0 until set.
  void set_feedback_diag_owner(std::uint64_t owner) const;

  // The carrier interface.
  platform::runtime::Task<std::expected<UniWriter, carrier::LaneIoError>> open_uni(wire::StreamIdent ident,
                                                                                   carrier::LanePriority lane) const;
  platform::runtime::Task<std::expected<carrier::BiPair<WebRtcCarrier>, carrier::LaneIoError>> accept_bi(
      carrier::LanePriority lane) const;
  std::optional<carrier::UnreliableRx> unreliable_rx() const;
  void close() const;
  platform::runtime::Task<void> close_joined() const;
  platform::runtime::Task<void> closed() const;
  void bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const;
  // The feedback port the admission reads, for sessions (and tests) that
  // give their own.
  void bind_admission_feedback(const std::shared_ptr<AdmissionFeedback>& feedback) const;
  std::expected<void, carrier::LaneIoError> configure_dc_chunk_repair(UniWriter& writer,
                                                                      const carrier::DcChunkRepair& repair) const;
  bool dc_partial_probe_lane() const;
  bool wt_single_stream_probe_lane() const { return false; }
  bool wt_frame_probe_lane() const { return false; }
  bool key_write_abandons_older_units() const { return false; }
  bool video_lane_lossy() const;
  std::optional<bool> multistream_latched() const { return wire_->latched(); }
  void negotiate_multistream(bool advertised) const;
  // The viewer's chunk repair capabilities ("dc_chunk_repair_v2",
  // "dc_chunk_repair_whole", "dc_outage_holes"; the last two only with the
  // first). The first video lane that opens fixes them for the session.
  void negotiate_dc_chunk_repair(bool v2, bool whole, bool outage_holes) const;
  // The same with the viewer's "dc_chunk_repair_v1": either version turns
  // chunk repair on for lanes that `configure_dc_chunk_repair` binds.
  void negotiate_dc_chunk_repair(bool v1, bool v2, bool whole, bool outage_holes) const;
  // The multistream wire the viewer's "caps" advertises; the first lane
  // that opens latches it.
  carrier::WireNegotiation& wire_negotiation() const noexcept { return *wire_; }
  // The chunk repair wires in the order "caps" advertises them (v1, v2,
  // whole chunks, outage holes), each sharing the carrier's life.
  std::array<std::shared_ptr<carrier::WireNegotiation>, 4> repair_wires() const;

  // Binds the selected ICE route: its identity moves with every new pair,
  // the accounting is refreshed and, from the second pair on, the session's
  // route evidence retired.
  void bind_selected_route(const std::shared_ptr<SelectedRoute>& route) const;

  const std::shared_ptr<AssociationAdmission>& admission() const noexcept { return admission_; }
  const std::shared_ptr<DcPacer>& pacer() const noexcept { return pacer_; }
  const std::shared_ptr<ClosedSignal>& closed_signal() const noexcept { return closed_; }
  const std::shared_ptr<custody::AccountingSlot>& accounting_slot() const noexcept { return slot_; }
  bool claimed() const noexcept { return claimed_->load(std::memory_order_acquire); }
  // The sending end of the native Opus track's packet channel (a clone, one
  // more sender); none when the session carries no native audio track.
  std::optional<AudioSender> audio_track() const { return audio_; }
  // The session's audio writer: registering raises the writer generation
  // (never 0; after the largest value it wraps to 1) and marks a writer
  // active; a stop report clears the mark only for the current generation, so
  // an older writer stopping late leaves a newer one's mark. Both tell the
  // bound session feedback.
  std::uint64_t audio_writer_started() const;
  void audio_writer_stopped(std::uint64_t generation) const;
  bool audio_writer_active() const;
  // The session's hub once bind_capacity_feedback bound it, while it lives
  // (the audio writer's accounting, the lanes' queue probes).
  std::shared_ptr<feedback::SessionFeedback> capacity_feedback() const;

  struct Rules;

 private:
  WebRtcCarrier() = default;
  using ChannelRx = platform::runtime::oneshot::Receiver<ControlChannel>;

  std::shared_ptr<PeerLink> pc_;
  std::shared_ptr<AssociationAdmission> admission_;
  std::shared_ptr<AssociationPort> port_;
  std::shared_ptr<custody::AccountingSlot> slot_;
  std::shared_ptr<DcPacer> pacer_;
  std::shared_ptr<const chain_api::ChainHints> hints_;
  std::shared_ptr<RecoveryTransportHooks> recovery_hooks_;
  std::shared_ptr<std::atomic<bool>> claimed_;
  std::shared_ptr<std::atomic<std::uint64_t>> diag_owner_;
  std::shared_ptr<ClosedSignal> closed_;
  std::shared_ptr<carrier::WireNegotiation> wire_;
  std::shared_ptr<Rules> rules_;
  mutable std::atomic<std::uint32_t> lanes_{0};
  mutable platform::runtime::Mutex<std::optional<ChannelRx>> control_slot_;
  mutable platform::runtime::Mutex<std::optional<ChannelRx>> bulk_slot_;
  mutable std::mutex feedback_mu_;
  mutable std::optional<ChannelRx> feedback_slot_;
  std::unique_ptr<carrier::ControlSlot<DcWriter, DcReader>> opened_control_;
  mutable std::mutex positioned_mu_;
  mutable std::optional<std::pair<DcWriter, DcReader>> positioned_;
  std::optional<AudioSender> audio_;
  mutable std::mutex feedback_bind_mu_;
  mutable std::shared_ptr<AdmissionFeedback> admission_feedback_;
  mutable std::weak_ptr<feedback::SessionFeedback> capacity_feedback_;
  mutable std::shared_ptr<SelectedRoute> route_;
  mutable carrier::WireNegotiation chunk_repair_;
  mutable carrier::WireNegotiation chunk_repair_v2_;
  mutable carrier::WireNegotiation chunk_repair_whole_;
  mutable carrier::WireNegotiation outage_holes_;
  mutable std::mutex audio_writer_mu_;
  mutable std::uint64_t audio_writer_generation_ = 0;
  mutable bool audio_writer_active_ = false;
};

static_assert(carrier::MediaCarrier<WebRtcCarrier>);

// Starts closing the connection on a task of its own; the result is ignored.
void close_pc_now(const std::shared_ptr<PeerLink>& pc);

// The session feedback hub as the admission reads it.
std::shared_ptr<AdmissionFeedback> session_feedback_port(const std::shared_ptr<feedback::SessionFeedback>& hub);

// A frame's profile as the capacity book keeps it. Its flag byte is the
// enhancement flag, which tells the probe's base profile from its
// enhancement one; the two bytes after it are the repair-header and
// envelope flags (1 for set).
dc_capacity::DcCodecProfile capacity_book_profile(const AnnotatedProfile& profile);

}  // namespace tavric_host::carrier_web_dc
