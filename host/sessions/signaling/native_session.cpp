#include "host/sessions/signaling/native_session.h"

#include <string>
#include <utility>

#include "host/encode/encode_vt_mac/switches.h"
#include "host/lanes/lane_pump/native_payload/pricing.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/native_googcc_release/statistics.h"
#include "host/policy/native_googcc_root/discovery_ports.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/native_policy/switches.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/sessions/signaling/idle_recovery_ports.h"
#include "host/sessions/signaling/native_rtcp_reader.h"
#include "host/sessions/signaling/native_rtp_controller.h"
#include "host/sessions/signaling/native_tx_session.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;
namespace root = native_googcc_root;

constexpr const char* kNativeTarget = "tavric_host::signaling";

// What the session's pump adds to every packet's payload when it charges
// its packets to the session's work: nothing beyond the payload itself.
constexpr lane_pump::native_payload::PacketOverhead kPumpOverhead{};

web::media::CodecParameters native_h264() {
  return {.mime_type = "video/H264",
          .clock_rate = 90'000,
          .fmtp = std::string(kNativeH264Fmtp),
          .feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", ""}},
          .payload_type = kNativeH264PayloadType};
}

rt::Task<stream_supervisor::Result> run_root(root::RootArgs args) {
  const std::shared_ptr<root::RootPeer> peer = args.peer;
  auto ended = co_await root::run(std::move(args));
  if (ended) co_return stream_supervisor::Result{};
  // A viewer gone at its answer: the session ends by its close.
  if (root::closed_before_activation(ended, peer.get())) {
    TAVRIC_INFO(kNativeTarget, "native root ended: the connection closed before activation");
    co_return stream_supervisor::Result{};
  }
  TAVRIC_INFO(kNativeTarget, "native root ended", {"error", ended.error()});
  co_return stream_supervisor::fail(std::move(ended.error()));
}

rt::Task<stream_supervisor::Result> run_controller(rt::Task<root::Outcome> controller) {
  auto ended = co_await std::move(controller);
  if (ended) co_return stream_supervisor::Result{};
  TAVRIC_INFO(kNativeTarget, "native RTP controller ended", {"error", ended.error()});
  co_return stream_supervisor::fail(std::move(ended.error()));
}

// The session's codec in the host's book: fixed AV1, else the H.264 the
// native track sends. A refusal leaves the session unmanaged.
void reserve_native_codec(adaptive::NativeTxStats& stats, const NativeDecisions& decisions) {
  if (decisions.fixed_av1) {
    if (auto reserved = stats.reserve_av1(); !reserved) {
      TAVRIC_INFO(kNativeTarget, "native codec reservation refused", {"codec", "av1"}, {"error", reserved.error()});
    }
    return;
  }
  if (auto reserved = stats.reserve_codec(0, 1); !reserved) {
    TAVRIC_INFO(kNativeTarget, "native codec reservation refused", {"codec", "h264"}, {"error", reserved.error()});
  }
}

// The controller never ends well: its end text is the error.
rt::Task<root::Outcome> controller_outcome(rt::Task<std::string> controller) {
  std::string ended = co_await std::move(controller);
  co_return std::unexpected(std::move(ended));
}

// The same as the native root takes it (`controller_end`).
rt::Task<root::Outcome> root_controller(rt::Task<root::Outcome> controller) {
  root::Outcome ended = co_await std::move(controller);
  if (ended) co_return ended;
  co_return controller_end(std::move(ended.error()));
}

class ControllerRtxWriter final : public web::media::RtpWriter {
 public:
  explicit ControllerRtxWriter(std::weak_ptr<web::media::RtpSender> sender) : sender_(std::move(sender)) {}
  rt::Task<web::Result<std::size_t>> write(web::rtp::Packet packet) override {
    const auto sender = sender_.lock();
    if (!sender) co_return web::fail(web::ErrorCode::not_connected, "The native sender is gone.");
    co_return co_await sender->write_repair(std::move(packet));
  }

 private:
  std::weak_ptr<web::media::RtpSender> sender_;
};

}  // namespace

root::Outcome controller_end(std::string ended) {
  if (ended == std::string(kEndReaderPrefix) + std::string(kSenderStopped)) return {};
  return std::unexpected(std::move(ended));
}

std::shared_ptr<web::media::RtpWriter> controller_rtx_writer(std::weak_ptr<web::media::RtpSender> sender) {
  return std::make_shared<ControllerRtxWriter>(std::move(sender));
}

root::ConnectionState connection_state_of(pcn::PeerConnectionState state) {
  switch (state) {
    case pcn::PeerConnectionState::new_: return root::ConnectionState::New;
    case pcn::PeerConnectionState::connecting: return root::ConnectionState::Connecting;
    case pcn::PeerConnectionState::connected: return root::ConnectionState::Connected;
    case pcn::PeerConnectionState::disconnected: return root::ConnectionState::Disconnected;
    case pcn::PeerConnectionState::failed: return root::ConnectionState::Failed;
    case pcn::PeerConnectionState::closed: return root::ConnectionState::Closed;
  }
  return root::ConnectionState::Failed;
}

root::ConnectionState ConnectionPeer::connection_state() const {
  auto pc = pc_.lock();
  return pc ? connection_state_of(pc->connection_state()) : root::ConnectionState::Closed;
}

web::media::RtpParameters ConnectionPeer::video_parameters() const {
  return sender_ ? sender_->get_parameters() : web::media::RtpParameters{};
}

std::optional<web::SrtpProfile> ConnectionPeer::srtp_profile() const {
  auto pc = pc_.lock();
  auto media = pc ? pc->media_transport() : nullptr;
  return media ? media->srtp_profile() : std::nullopt;
}

std::shared_ptr<NativeParts> NativeParts::make(const NativeDecisions& decisions,
                                               std::shared_ptr<const game_mode::GameMode> game,
                                               std::shared_ptr<adaptive::NativePolicyBook> book,
                                               std::shared_ptr<adaptive::HevcRegistry> hevc) {
  std::shared_ptr<NativeParts> parts(new NativeParts());
  parts->decisions_ = decisions;
  parts->game_ = std::move(game);
  parts->hevc_ = std::move(hevc);
  const bool reserve = decisions.reserve_codec && book;
  // The session starts at the native start rate ("TAVRIC_RTP_START_KBPS"),
  // which GoogCC's configuration takes as its start too.
  parts->stats_ = std::make_shared<adaptive::NativeTxStats>(std::move(book), nullptr, native_policy::start_bps());
  if (reserve) reserve_native_codec(*parts->stats_, decisions);
  auto [nack_tx, nack_rx] = native_nack_inbox::channel();
  parts->nack_tx_.emplace(std::move(nack_tx));
  parts->nack_rx_ = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
  if (decisions.googcc_activated) parts->stats_->set_activation(root::Activation::make());
  parts->tap_ = std::make_shared<native_googcc_transport::Tap>(parts->stats_);
  // The repair-stream tap's transport-wide feedback goes to the session's
  // controller (the coordinator hears RTCP through the observer). Only the
  // root runs a controller: without one the receiver goes at once, so the
  // closed channel drops the feedback instead of holding it.
  auto [feedback_tx, feedback_rx] = rt::mpsc::unbounded_channel<web::rtcp::TransportFeedback>();
  if (decisions.googcc_activated) {
    parts->twcc_->rx = std::make_shared<rt::mpsc::Receiver<web::rtcp::TransportFeedback>>(std::move(feedback_rx));
  }
  parts->rtx_tap_ = std::make_shared<native_rtp_feedback::RtxTap>(std::move(feedback_tx), parts->stats_->rtcp_heard());
  parts->track_ = native_rtp::BoundTrack::make(std::make_shared<web::media::StaticRtpTrack>(native_h264()));
  return parts;
}

std::optional<tavric_host_control::command::NativeCaptureStartup> NativeParts::capture_startup() const {
  const auto policy = stats_ ? native_policy::installed_policy(*stats_) : nullptr;
  if (!policy) return std::nullopt;
  if (policy->codec() != native_policy::NativeCodec::Av1) {
    // An H.264 or HEVC producer encodes the seeded key only when its
    // encoder is configured before it prepares; the switch is read at
    // every admission.
    const auto seed = platform::env::read("TAVRIC_NATIVE_STARTUP_SEED");
    const bool seed_on = !seed.is_set() || seed.text() == "1";
    if (!seed_on || !encode_vt_mac::configure_before_prepare()) return std::nullopt;
  }
  if (game_mode::on(game_.get())) return std::nullopt;
  const auto [reservation, bps] = policy->startup_hint();
  return tavric_host_control::command::NativeCaptureStartup{reservation, bps};
}

web::Result<void> NativeParts::register_codecs(web::media::MediaEngine& engine) const {
  // Registered before the defaults, so that an offered H.264 of packetization
  // mode 1 matches one of these, with their feedback and RTX: the track sends
  // its stream whichever profile the viewer named.
  struct Variant {
    const char* profile;
    std::uint8_t pt, rtx;
  };
  static constexpr Variant kVariants[] = {{"64001f", kNativeH264PayloadType, kNativeRtxPayloadType},
                                          {"42e01f", 106, 107},
                                          {"42001f", 104, 105},
                                          {"4d001f", 114, 115}};
  for (const Variant& v : kVariants) {
    web::media::CodecParameters codec = native_h264();
    codec.fmtp = std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + v.profile;
    codec.payload_type = v.pt;
    if (auto r = engine.register_codec(std::move(codec), web::media::MediaKind::video); !r) return r;
    web::media::CodecParameters rtx{
        .mime_type = "video/rtx", .clock_rate = 90'000, .fmtp = "apt=" + std::to_string(v.pt), .payload_type = v.rtx};
    if (auto r = engine.register_codec(std::move(rtx), web::media::MediaKind::video); !r) return r;
  }
  return engine.register_header_extension(std::string(web::media::kTransportWideCcUri), web::media::MediaKind::video);
}

void NativeParts::configure(pcn::MediaConfig& media) const {
  media.settings.native_sender = true;
  media.wire_stages.push_back(std::make_shared<native_rtp_feedback::Observer>(stats_->send_book(), writes_));
  media.wire_stages.push_back(rtx_tap_);
  media.wire_stages.push_back(rtcp_stage_);
  media.track_stages.push_back(tap_->build());
  tap_->install_feedback(media.settings);
}

web::Result<void> NativeParts::add_track(pcn::PeerConnection& pc) {
  auto added = pc.add_track(track_);
  if (!added) return std::unexpected(added.error());
  sender_ = *added;
  rtcp_stage_->set_media_ssrc(sender_->encoding().ssrc);
  return {};
}

root::RootArgs NativeParts::root_args(const std::shared_ptr<pcn::PeerConnection>& pc,
                                      const std::shared_ptr<feedback::SessionFeedback>& hub) const {
  root::RootArgs args{.peer = std::make_shared<ConnectionPeer>(pc, sender_),
                      .stats = stats_,
                      .rtx = rtx_tap_->rtx(),
                      .rtx_wire = sender_ ? controller_rtx_writer(sender_) : nullptr,
                      .fec = rtx_tap_->fec(),
                      .writes = writes_};
  // The session's sound keeps the stack's own path: no audio is selected
  // for the controller.
  args.audio = root::AudioInput{};
  if (stats_->policy()) {
    args.policy_codec = decisions_.fixed_av1 ? native_policy::NativeCodec::Av1 : native_policy::NativeCodec::H264;
  }
  // One native desktop session sends at a time: the newest one, once its
  // viewer's page shows, supersedes the others. A session the book refused
  // a codec runs unmanaged, outside the election.
  if (const auto policy = native_policy::installed_policy(*stats_);
      policy && native_policy::native_single_session_on()) {
    root::Election election{.book = policy->book(), .policy = policy};
    if (hub) election.visibility = hub->link_reports().subscribe_visibility();
    args.election = std::move(election);
  }
  args.release_stats = std::make_shared<native_googcc_release::SessionStatistics>(stats_, padding_slot_);
  args.rtcp_controller = [self = shared_from_this()] { return root_controller(self->rtcp_controller()); };
  if (hub && hub->quality_requests().allocator()) {
    const std::shared_ptr<ladder_alloc::SessionAllocator>& allocator = hub->quality_requests().allocator();
    args.timeline_root = allocator->id();
    // The root binds the session's native root on the hub's allocator; the
    // alias keeps the hub, and with it the registry the allocator publishes
    // into, for as long as the root holds it.
    args.allocator = std::shared_ptr<ladder_alloc::SessionAllocator>(hub, allocator.get());
  }
  // Not yet published as network allocations: the session's link
  // estimator publishes no native source intent, and without one no
  // allocation would grant the video a rate, so the controller's target
  // keeps reaching the encoder at once.
  args.network_plan = false;
  // The session's work prices a recovery frame before it is sent, with the
  // pump's payloader and the overhead the pump charges its packets with.
  args.pricing = std::make_shared<const lane_pump::native_payload::PacketizationPricing>(kPumpOverhead);
  if (hub) args.idle_recovery = idle_recovery_ports(hub);
  args.primary_source = primary_source();
  return args;
}

std::shared_ptr<root::IdleRecoveryPorts> NativeParts::idle_recovery_ports(
    const std::shared_ptr<feedback::SessionFeedback>& hub) const {
  const auto policy = native_policy::installed_policy(*stats_);
  std::shared_ptr<native_policy::Book> book = policy ? policy->book() : nullptr;
  std::function<bool()> game = [book, game = game_] {
    return book ? game_mode::on(book->game()) : game_mode::on(game.get());
  };
  const bool av1 = decisions_.fixed_av1;
  return std::make_shared<SessionIdleRecoveryPorts>(
      IdleRecoveryReadings{.feedback = hub,
                           .ladder = table_primary_ladder(hub->quality_requests().ladders()),
                           .primary_owners = root::book_primary_owners(std::move(book), game, av1),
                           .admission = [game, av1] { return native_source_admission::enabled() && !game() && !av1; }});
}

std::function<std::optional<native_padding_policy::SourceIdentity>()> NativeParts::primary_source() const {
  if (!startup_keys_.chain_src_gen) return nullptr;
  // Read as the pump's templates record it. The primary chain keeps no
  // source epoch of its own: the templates record 0, and so does this.
  return [source = startup_keys_.chain_source, generation = startup_keys_.chain_src_gen] {
    const auto identity = source ? source() : lane_pump::native_presentation::SourceIdentity{};
    return std::optional(native_padding_policy::SourceIdentity{
        .kind = static_cast<std::uint64_t>(identity.kind), .id = identity.id, .generation = generation(), .epoch = 0});
  };
}

std::shared_ptr<native_rtp::NativeVideo> NativeParts::video_service(std::weak_ptr<pcn::PeerConnection> pc) const {
  stream_supervisor::NativePumpSession pump{.codec = lane_pump::native_payload::NativeCodec::H264, .stats = stats_};
  pump.overhead = kPumpOverhead;
  pump.nacks = nack_rx_;
  pump.rtx = rtx_tap_->rtx();
  pump.padding_slot = padding_slot_;
  pump.presentation = presentation_;
  pump.recovery_watch = watch_;
  pump.startup_repair = startup_repair_;
  pump.ladder_sink = ladder_;
  return std::make_shared<native_rtp::NativeVideo>(native_rtp::NativeVideoParts{
      .track = track_,
      .connection =
          [pc = std::move(pc)] {
            auto live = pc.lock();
            return live ? connection_state_of(live->connection_state()) : root::ConnectionState::Closed;
          },
      .stats = stats_,
      .pump = std::move(pump),
      .fixed_av1 = decisions_.fixed_av1,
      .keys = keys_,
      .startup_keys = startup_keys_});
}

rt::Task<root::Outcome> NativeParts::rtcp_controller() const {
  std::shared_ptr<rt::mpsc::Receiver<web::rtcp::TransportFeedback>> twcc;
  {
    const std::lock_guard lock(twcc_->mutex);
    twcc = std::exchange(twcc_->rx, nullptr);
  }
  std::shared_ptr<RtcpReader> reader = rtcp_stage_->reader();
  if (!reader) reader = SenderRtcpStage().reader();
  auto session = std::make_shared<NativeTxSession>(NativeTxSessionParts{
      .stats = stats_,
      .nacks = nack_tx_,
      .keys = keys_,
      .rtx = rtx_tap_->rtx(),
      .game = game_,
      .av1 = decisions_.fixed_av1,
      .startup_repair = startup_repair_,
      .idle_trials = startup_keys_.idle_trials ? startup_keys_.idle_trials(presentation_) : nullptr});
  // The native track sends H.264: the viewer is not counted as HEVC capable.
  return controller_outcome(
      native_rtp_controller(std::move(session), std::move(reader), std::move(twcc), false, hevc_, nullptr));
}

NativeRootStart NativeParts::root_start(std::weak_ptr<pcn::PeerConnection> pc) const {
  // Without GoogCC the session's RTCP controller alone reads the viewer's
  // feedback: its NACKs reach the pump, its loss the fallback ladder.
  if (!decisions_.googcc_activated) {
    return [self = shared_from_this()](const std::shared_ptr<feedback::SessionFeedback>&) {
      return run_controller(self->rtcp_controller());
    };
  }
  return [self = shared_from_this(), pc = std::move(pc)](const std::shared_ptr<feedback::SessionFeedback>& hub) {
    return run_root(self->root_args(pc.lock(), hub));
  };
}

}  // namespace tavric_host::signaling
