// The native parts of a negotiated session and the host's book of native
// viewers: the session's codec is reserved there when it is admitted.
#include "host/sessions/signaling/native_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/encode/encode_vt_mac/switches.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/native_source_work/ledger.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/native_policy/switches.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace media = platform::webrtc::media;

constexpr std::uint8_t kTwcc = 3;

// The connection's end: every packet that reached it, in order.
struct Wire final : media::RtpWriter {
  std::vector<web::rtp::Packet> sent;
  rt::Task<web::Result<std::size_t>> write(web::rtp::Packet packet) override {
    sent.push_back(packet);
    co_return packet.marshal_size() + 10;  // as SRTP's tag would add
  }
};

// The native track's section as Chromium answers it: H.264, its RTX and the
// transport-wide sequence.
media::NegotiatedSection native_section() {
  media::NegotiatedSection section{.mid = "0", .media = "video", .accepted = true};
  section.codecs.push_back({.mime_type = "video/H264",
                            .clock_rate = 90'000,
                            .fmtp = std::string(kNativeH264Fmtp),
                            .payload_type = kNativeH264PayloadType});
  section.codecs.push_back({.mime_type = "video/rtx",
                            .clock_rate = 90'000,
                            .fmtp = "apt=" + std::to_string(kNativeH264PayloadType),
                            .payload_type = kNativeRtxPayloadType});
  section.extensions.push_back({kTwcc, std::string(media::kTransportWideCcUri)});
  return section;
}

std::optional<std::uint16_t> twcc_of(const web::rtp::Packet& packet) {
  return native_rtp_feedback::transport_sequence(packet.header, kTwcc);
}

TEST(NativeParts, AnAdmittedNativeSessionReservesItsCodecInTheHostsBook) {
  const auto book = native_policy::Book::make();
  const auto stats_book = [&] { return native_policy::adaptive_book(book); };
  const NativeDecisions h264{.reserve_codec = true};
  const NativeDecisions av1{.fixed_av1 = true, .reserve_codec = true};

  auto session = NativeParts::make(h264, nullptr, stats_book());
  {
    const auto policy = native_policy::installed_policy(*session->stats());
    ASSERT_NE(policy, nullptr) << "reserved in the host's book";
    EXPECT_FALSE(policy->hevc()) << "the native track sends H.264";
  }

  EXPECT_EQ(NativeParts::make(h264)->stats()->policy(), nullptr) << "no book: nothing reserved";
  EXPECT_EQ(NativeParts::make(NativeDecisions{}, nullptr, stats_book())->stats()->policy(), nullptr)
      << "the decisions did not ask for it";
  EXPECT_EQ(NativeParts::make(av1, nullptr, stats_book())->stats()->policy(), nullptr)
      << "AV1 is exclusive: refused while the H.264 session lives, and the session goes on unmanaged";
  session.reset();
  EXPECT_NE(NativeParts::make(av1, nullptr, stats_book())->stats()->policy(), nullptr)
      << "the ended session's policy left the book";
}

TEST(NativeParts, ASessionStartsAtTheNativeStartRate) {
  EXPECT_EQ(NativeParts::make(NativeDecisions{})->stats()->target_bps(), 2'000'000u);
  const platform::env::ScopedVar start("TAVRIC_RTP_START_KBPS", "3000");
  EXPECT_EQ(NativeParts::make(NativeDecisions{})->stats()->target_bps(), 3'000'000u);
}

// The capture start-up a native viewer is admitted with: an AV1 policy's
// always (its chain keeps it), an H.264 one's only with the seed switch on
// and the encoders configured before they prepare, none in game mode.
// The pumps' ladder summary reaches the session's ladder watch (the one
// the viewer's ladder frames are written from) once the session has bound
// it, and only while somebody reads it; the flags the summary does not
// speak of stay the session's.
TEST(NativeParts, ThePumpsLadderReachesTheSessionsLadderWatchOnceBound) {
  namespace np = lane_pump::native_pump;
  const auto parts = NativeParts::make(NativeDecisions{});
  auto& sink = *parts->ladder();
  EXPECT_FALSE(sink.listened()) << "no session watch bound yet";
  np::push_native_ladder(sink, np::NativeCodec::H264, 2'000'000, {});

  auto [tx, rx] = rt::watch::channel(control::LadderState{.chroma = true, .eco_default = true});
  auto watch = std::make_shared<rt::watch::Sender<control::LadderState>>(std::move(tx));
  parts->set_session_ladder(watch);
  ASSERT_TRUE(sink.listened());
  struct Case {
    np::NativeCodec codec;
    std::uint32_t bps;
    std::uint64_t step;
    std::uint32_t kbps;
    control::LadderCodec shown;
  } cases[] = {{np::NativeCodec::H264, 2'000'000, 5, 1500, control::LadderCodec::h264},
               {np::NativeCodec::Hevc, 24'000'000, 0, 24000, control::LadderCodec::hevc},
               {np::NativeCodec::Av1, 0, 7, 400, control::LadderCodec::av1}};
  for (const auto& c : cases) {
    np::push_native_ladder(sink, c.codec, c.bps, {.fps_cap = 60, .sharp = true, .software = true});
    ASSERT_TRUE(rx.has_changed().value_or(false)) << c.bps;
    const control::LadderState got = *rx.borrow_and_update();
    EXPECT_EQ(got.step, c.step) << c.bps;
    EXPECT_EQ(got.max_step, 7u);
    EXPECT_EQ(got.ceiling, 0u);
    EXPECT_EQ(got.rung_kbps, c.kbps) << c.bps;
    EXPECT_EQ(got.top_kbps, 24000u);
    EXPECT_EQ(got.fps_cap, 60u);
    EXPECT_EQ(got.codec, c.shown);
    EXPECT_TRUE(got.sharp && got.software_in_container);
    EXPECT_TRUE(got.chroma && got.eco_default) << "the session's own flags are kept";
  }
  { auto gone = std::move(rx); }
  EXPECT_FALSE(sink.listened()) << "nobody reads the watch any more";
}

TEST(NativeParts, TheCaptureStartupFollowsTheCodecTheSeedSwitchAndGameMode) {
  struct Case {
    const char* name;
    std::optional<std::string> seed;  // TAVRIC_NATIVE_STARTUP_SEED; none: unset
    bool av1;
    bool configure_first;
    bool game;
    bool seeded;
  };
  const Case cases[] = {
      {"H.264, switch unset, configured first", std::nullopt, false, true, false, true},
      {"H.264, switch exactly 1", "1", false, true, false, true},
      {"H.264, switch 0", "0", false, true, false, false},
      {"H.264, switch 1 with a space", " 1", false, true, false, false},
      {"H.264, encoders prepared first", std::nullopt, false, false, false, false},
      {"H.264 in game mode", std::nullopt, false, true, true, false},
      {"AV1, switch 0, prepared first", "0", true, false, false, true},
      {"AV1 in game mode", std::nullopt, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book = native_policy::Book::make();
    platform::env::ScopedVar seed("TAVRIC_NATIVE_STARTUP_SEED", c.seed);
    encode_vt_mac::testing::ScopedSwitches vt(c.configure_first, std::nullopt);
    auto game = std::make_shared<game_mode::GameMode>();
    game->set(c.game);
    const NativeDecisions decisions{.fixed_av1 = c.av1, .reserve_codec = true};
    const auto parts = NativeParts::make(decisions, game, native_policy::adaptive_book(book));
    const auto policy = native_policy::installed_policy(*parts->stats());
    ASSERT_NE(policy, nullptr);
    const auto startup = parts->capture_startup();
    ASSERT_EQ(startup.has_value(), c.seeded);
    if (!startup) continue;
    const auto [reservation, bps] = policy->startup_hint();
    EXPECT_EQ(startup->reservation, reservation);
    EXPECT_EQ(startup->initial_bps, bps);
  }
  EXPECT_EQ(NativeParts::make(NativeDecisions{})->capture_startup(), std::nullopt) << "no policy, no start-up";
}

// The root is keyed on the joined recovery timeline by the session's
// bitrate allocator, the key the session's other components record under,
// and is handed that allocator (its native root is bound there, its source
// intent sizes the ceiling), which stays usable however long the root holds
// it; without the hub it has neither (0: its rows go nowhere). The plan is
// not yet published as network allocations.
TEST(NativeParts, TheRootTakesItsTimelineKeyAndAllocatorFromTheSession) {
  const auto parts = NativeParts::make(NativeDecisions{.googcc_activated = true});
  auto hub = feedback::SessionFeedback::create();
  // Not held here: the allocator must not outlive the hub's registry.
  const ladder_alloc::SessionAllocator* allocator = hub->quality_requests().allocator().get();
  ASSERT_NE(allocator, nullptr);
  EXPECT_NE(allocator->id(), 0u);
  auto args = parts->root_args(nullptr, hub);
  EXPECT_EQ(args.timeline_root, allocator->id());
  EXPECT_EQ(args.allocator.get(), allocator);
  EXPECT_FALSE(args.network_plan);
  const std::weak_ptr<feedback::SessionFeedback> session = hub;
  hub.reset();
  EXPECT_FALSE(session.expired()) << "the root's allocator keeps the hub that owns it";
  EXPECT_TRUE(args.allocator->bind_native_root().has_value());
  args = parts->root_args(nullptr);
  EXPECT_TRUE(session.expired());
  EXPECT_EQ(args.timeline_root, 0u);
  EXPECT_EQ(args.allocator, nullptr);
}

// The root takes idle-recovery custody through the session's feedback: with
// the hub its ports find chain 0's producer through the hub's actor
// recovery; without one it takes none. Its discovery reads the primary
// chain's source from the start-up keys, afresh at every read.
TEST(NativeParts, TheRootReachesIdleRecoveryAndThePrimarySourceThroughTheSession) {
  struct Producer final : feedback::KeyProducer {
    void set_checks(Check, Check) override {}
    std::optional<bool> withholding() const override { return true; }
    std::unique_ptr<feedback::PreparedKey> prepare(feedback::KeyframeReason, bool) const override { return nullptr; }
    bool native_key_pending() const override { return false; }
  };
  const auto parts = NativeParts::make(NativeDecisions{.googcc_activated = true});
  const auto hub = feedback::SessionFeedback::create();
  const auto producer = std::make_shared<const Producer>();
  ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([producer](std::uint32_t) {
    return std::optional(std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{1, producer});
  }));
  const auto args = parts->root_args(nullptr, hub);
  ASSERT_NE(args.idle_recovery, nullptr);
  const auto lookup = args.idle_recovery->primary_producer();
  EXPECT_TRUE(lookup.feedback);
  ASSERT_NE(lookup.producer, nullptr);
  EXPECT_EQ(lookup.producer->withholding(), true);
  EXPECT_FALSE(args.idle_recovery->primary_plan().has_value()) << "a hub handed no ladders has no plan";
  EXPECT_EQ(args.idle_recovery->reopen_after_withholding(rt::Instant{}, native_source_work::Work{}), "no_ladder");
  EXPECT_EQ(parts->root_args(nullptr).idle_recovery, nullptr) << "no feedback: no idle-recovery custody";
  EXPECT_FALSE(parts->root_args(nullptr, hub).primary_source) << "no start-up keys: the templates' own source";

  std::uint64_t generation = 3;
  parts->set_startup_keys(native_rtp::NativeStartupKeys{
      .chain_source =
          [] {
            using Kind = lane_pump::native_presentation::SourceIdentity::Kind;
            return lane_pump::native_presentation::SourceIdentity{.kind = Kind::Window, .id = 44};
          },
      .chain_src_gen = [&generation] { return generation; }});
  const auto keyed = parts->root_args(nullptr, hub);
  ASSERT_TRUE(keyed.primary_source);
  using Identity = native_padding_policy::SourceIdentity;
  EXPECT_EQ(keyed.primary_source(), (Identity{.kind = 2, .id = 44, .generation = 3, .epoch = 0}));
  generation = 4;
  EXPECT_EQ(keyed.primary_source(), (Identity{.kind = 2, .id = 44, .generation = 4, .epoch = 0}));
}

// With one native desktop session at a time (the default), the root of a
// session holding a policy takes part in the book's election and waits on
// its viewer's page visibility; a session without a policy, or with the
// switch off, is not elected.
TEST(NativeParts, TheRootOfAReservedSessionTakesPartInTheElection) {
  const auto book = native_policy::Book::make();
  const NativeDecisions reserved{.googcc_activated = true, .reserve_codec = true};
  const auto parts = NativeParts::make(reserved, nullptr, native_policy::adaptive_book(book));
  const auto policy = native_policy::installed_policy(*parts->stats());
  ASSERT_NE(policy, nullptr);
  const auto hub = feedback::SessionFeedback::create();
  {
    auto args = parts->root_args(nullptr, hub);
    ASSERT_TRUE(args.election.has_value());
    EXPECT_EQ(args.election->book, book);
    EXPECT_EQ(args.election->policy, policy);
    ASSERT_TRUE(args.election->visibility.has_value());
    hub->link_reports().note_visibility(false);
    EXPECT_EQ(*args.election->visibility->borrow_and_update(), std::optional<bool>(false))
        << "the page's reports reach the election";
  }
  EXPECT_FALSE(parts->root_args(nullptr).election->visibility.has_value()) << "no hub: no visibility to wait on";
  {
    const platform::env::Switch<bool>::ScopedOverride off(native_policy::kSingleSessionSwitch, false);
    EXPECT_FALSE(parts->root_args(nullptr, hub).election.has_value());
  }
  const auto unmanaged = NativeParts::make(NativeDecisions{.googcc_activated = true});
  EXPECT_FALSE(unmanaged->root_args(nullptr, hub).election.has_value());
}

// The root binds the session's work to a price list, so a recovery frame is
// priced before it is sent (unbound, the work refuses every such frame as
// missing its pricing): the list is the pump's own payloader at the pump's
// overhead, and the work takes it once.
TEST(NativeParts, TheRootGivesTheSessionsWorkThePumpsPriceList) {
  const auto parts = NativeParts::make(NativeDecisions{.googcc_activated = true});
  const auto args = parts->root_args(nullptr);
  ASSERT_NE(args.pricing, nullptr);
  const native_source_work::Work work;
  EXPECT_TRUE(work.bind_native_packetization(1'200, 0, args.pricing));
  EXPECT_TRUE(work.native_packetization_matches(1'200, 0, args.pricing));
  std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x65};
  idr.resize(idr.size() + 3'000, 0x33);
  const auto bound = args.pricing->finite_ip_bound(1'200, 0, idr);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound, lane_pump::native_payload::finite_ip_bound(
                       {.mtu = 1'200, .codec = lane_pump::native_payload::NativeCodec::H264}, idr, {}));
}

// The controller's own RTX packets (probe and padding resends of a retained
// original) go out on the repair stream with the next transport-wide
// number, in turn with the originals, and the send ledger's physical writer
// books them under it: the controller's write starts must follow the
// numbers the wire carries, and a write the physical writer never brackets
// ends its session. The pump's NACK repairs, written on the repair-stream
// tap's writer, take no number, so the originals' numbers stay contiguous.
TEST(NativeParts, TheControllersRtxWritesAreNumberedInTurnWithTheOriginals) {
  const auto parts = NativeParts::make(NativeDecisions{.googcc_activated = true});
  // The connection's chain as the media transport builds it from the
  // session's configuration: wire stages, the defaults, track stages.
  platform::webrtc::peer_connection::MediaConfig config;
  parts->configure(config);
  media::StageRegistry registry;
  for (const auto& stage : config.wire_stages) registry.add(stage);
  (void)media::register_default_stages(registry, 1);
  for (const auto& stage : config.track_stages) registry.add(stage);
  auto sender = media::RtpSender::create(parts->track());
  ASSERT_TRUE(sender.has_value());
  auto wire = std::make_shared<Wire>();
  ASSERT_TRUE((*sender)->bind(native_section(), registry, wire).has_value());
  const std::uint32_t rtx_ssrc = *(*sender)->encoding().rtx_ssrc;
  const auto slot = parts->rtx()->get();
  ASSERT_TRUE(slot.has_value()) << "the repair-stream tap bound the RTX stream";

  // A padding template's resend: the RTX header with the sequence's
  // placeholder, the original's sequence number, its payload.
  web::rtp::Packet pad;
  pad.header = {.payload_type = kNativeRtxPayloadType, .sequence_number = 500, .timestamp = 3'000, .ssrc = rtx_ssrc};
  ASSERT_TRUE(pad.header.set_extension(kTwcc, std::vector<std::uint8_t>{0, 0}).has_value());
  pad.payload = web::rtp::share(web::rtp::Bytes{0x00, 0x64, 0x11, 0x22, 0x33});
  web::rtp::Packet repair = pad;
  repair.header = {.payload_type = kNativeRtxPayloadType, .sequence_number = 501, .timestamp = 3'000, .ssrc = rtx_ssrc};
  web::rtp::Packet original;
  original.header = {.payload_type = kNativeH264PayloadType, .sequence_number = 100, .timestamp = 3'000};
  original.payload = web::rtp::share(web::rtp::Bytes(800, 0x11));

  auto runtime = rt::Runtime::virtual_time();
  const auto controller = controller_rtx_writer(*sender);
  runtime.block_on([](std::shared_ptr<native_rtp::BoundTrack> track, std::shared_ptr<media::RtpWriter> controller,
                      std::shared_ptr<media::RtpWriter> pump, web::rtp::Packet original, web::rtp::Packet pad,
                      web::rtp::Packet repair) -> rt::Task<void> {
    EXPECT_TRUE(co_await track->track()->write_rtp(original));
    EXPECT_TRUE(co_await controller->write(pad));
    EXPECT_TRUE(co_await pump->write(repair));
    original.header.sequence_number = 101;
    EXPECT_TRUE(co_await track->track()->write_rtp(original));
  }(parts->track(), controller, slot->writer, original, pad, repair));

  ASSERT_EQ(wire->sent.size(), 4U);
  const auto first = twcc_of(wire->sent[0]);
  ASSERT_TRUE(first.has_value()) << "the original is numbered";
  EXPECT_EQ(wire->sent[1].header.ssrc, rtx_ssrc);
  EXPECT_EQ(twcc_of(wire->sent[1]), static_cast<std::uint16_t>(*first + 1))
      << "the controller's resend takes the next number, not its placeholder";
  EXPECT_EQ(twcc_of(wire->sent[2]), std::nullopt) << "the pump's repair takes none";
  EXPECT_EQ(twcc_of(wire->sent[3]), static_cast<std::uint16_t>(*first + 2));

  {
    auto locked = parts->stats()->send_book()->lock();
    const auto* booked = locked.book.record(static_cast<std::uint16_t>(*first + 1));
    ASSERT_NE(booked, nullptr) << "the physical writer booked the resend under its number";
    EXPECT_EQ(booked->klass, native_rtp_feedback::PhysicalClass::Rtx);
    EXPECT_EQ(locked.book.records(), 3U) << "two originals and the resend: each once";
  }

  wire->sent.clear();
  (*sender)->unbind(registry);
  sender->reset();
  auto gone = runtime.block_on(controller->write(pad));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, web::ErrorCode::not_connected);
  EXPECT_TRUE(wire->sent.empty());
}

// The RTP/RTCP controller's end as the native root takes it: its reader's end
// once the connection's media ended is the viewer gone, an ordinary close;
// every other end stays the root's error.
TEST(NativeParts, TheControllersEndIsTheRootsErrorButForTheViewerGone) {
  EXPECT_TRUE(controller_end("native RTCP reader ended: native video sender stopped").has_value());
  for (const char* other : {"native RTCP reader ended: reader closed", "native RTP feedback liveness deadline expired",
                            "native video sender stopped"}) {
    SCOPED_TRACE(other);
    const auto ended = controller_end(other);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), other);
  }
}

}  // namespace
}  // namespace tavric_host::signaling
