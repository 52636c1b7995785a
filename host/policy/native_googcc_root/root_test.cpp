// The native root task: the checks of the negotiation with their texts, the
// connection wait on virtual time, and a session that activates, supervises
// its two children and always leaves its activation failed.
#include "host/policy/native_googcc_root/root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_coordinator/testing/key_frame.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/native_policy/switches.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace media = platform::webrtc::media;
using platform::runtime::Task;

template <typename Body>
void run_virtual(Body body) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(body());
}

media::RtpParameters video(std::size_t encodings = 1, std::uint16_t twcc = 3) {
  media::RtpParameters p;
  for (std::size_t i = 0; i < encodings; ++i) p.encodings.push_back({0xA, 0xB});
  p.header_extensions.push_back({twcc, std::string(media::kTransportWideCcUri)});
  return p;
}

media::RtpParameters audio(std::string mime, std::uint32_t clock, std::uint16_t twcc) {
  media::RtpParameters p;
  p.encodings.push_back({0xC});
  p.codecs.push_back(media::CodecParameters{.mime_type = std::move(mime), .clock_rate = clock, .payload_type = 111});
  p.header_extensions.push_back({twcc, std::string(media::kTransportWideCcUri)});
  return p;
}

std::shared_ptr<native_rtp_feedback::RtxSlot> bound_rtx() {
  auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
  slot->set(native_rtp_feedback::RtxWriter{.ssrc = 0xB, .media_ssrc = 0xA, .payload_type = 97});
  return slot;
}

TEST(NativeRoot, VideoAndAudioChecksNameWhatIsMissing) {
  struct Case {
    const char* name;
    media::RtpParameters params;
    std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
    const char* error;  // none: passes
  };
  const Case video_cases[] = {
      {"two encodings", video(2), bound_rtx(), "native GoogCC needs one video encoding"},
      {"twcc id 0", video(1, 0), bound_rtx(), "native GoogCC needs negotiated TWCC"},
      {"no rtx", video(), std::make_shared<native_rtp_feedback::RtxSlot>(), "native GoogCC needs bound RTX"},
      {"ok", video(), bound_rtx(), nullptr},
  };
  for (const Case& c : video_cases) {
    auto checked = validate_video(c.params, c.rtx.get());
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error ? c.error : "") << c.name;
  }
  auto wrong = std::make_shared<native_rtp_feedback::RtxSlot>();
  wrong->set(native_rtp_feedback::RtxWriter{.ssrc = 0xD, .media_ssrc = 0xA});
  EXPECT_EQ(validate_video(video(), wrong.get()).error(), "native RTX binding mismatch");

  struct AudioCase {
    media::RtpParameters params;
    const char* error;
  };
  const AudioCase audio_cases[] = {
      {audio("OPUS", 48'000, 2), nullptr},
      {audio("audio/OPUS", 48'000, 2), nullptr},
      {audio("audio/opus", 44'100, 2), "selected audio lacks negotiated Opus"},
      {audio("audio/opus", 48'000, 256), "selected audio lacks negotiated TWCC"},
      {audio("audio/opus", 48'000, 0), "selected audio lacks negotiated TWCC"},
  };
  for (const AudioCase& c : audio_cases) {
    auto checked = validate_audio(c.params);
    if (c.error == nullptr && c.params.codecs[0].mime_type == "OPUS") {
      EXPECT_FALSE(checked.has_value());  // the MIME type is the whole "audio/opus"
      continue;
    }
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error ? c.error : "") << c.params.codecs[0].mime_type;
    if (checked) EXPECT_EQ(checked->header_bytes, 12U + 4U + 4U);
  }
}

TEST(NativeRoot, OverheadAndTopRate) {
  native_rtp_feedback::SendBook book;
  EXPECT_EQ(price_overhead(std::nullopt, book).error(), "SRTP not ready at native activation");
  auto priced = price_overhead(platform::webrtc::SrtpProfile::aes128_cm_hmac_sha1_80, book);
  ASSERT_TRUE(priced.has_value());
  EXPECT_EQ(priced->first, 10U + 28U);
  EXPECT_EQ(book.srtp_bytes, 10U);
  EXPECT_EQ(price_overhead(platform::webrtc::SrtpProfile::aead_aes_128_gcm, book)->first, 16U + 28U);

  EXPECT_EQ(environment_top_bps("100"), std::optional<std::uint32_t>(400'000));
  EXPECT_EQ(environment_top_bps("+5000000"), std::optional<std::uint32_t>(4'294'967'295U));
  EXPECT_EQ(environment_top_bps("fast"), std::nullopt);
  EXPECT_EQ(environment_top_bps(std::nullopt), std::nullopt);
  EXPECT_EQ(top_bps(std::nullopt, std::nullopt), 24'000'000U);
  EXPECT_EQ(top_bps(std::nullopt, 4'294'967'295U), 24'000'000U);
  EXPECT_EQ(top_bps(3'000'000, 2'000'000), 2'000'000U);
  EXPECT_EQ(top_bps(100, std::nullopt), 400'000U);
}

TEST(NativeRoot, PacketizationCodecAndPayload) {
  using native_policy::NativeCodec;
  EXPECT_EQ(packetization_codec(NativeCodec::Av1, true), NativeCodec::Av1);  // the policy wins
  EXPECT_EQ(packetization_codec(std::nullopt, true), NativeCodec::Hevc);
  EXPECT_EQ(packetization_codec(std::nullopt, false), NativeCodec::H264);
  struct Case {
    NativeCodec codec;
    bool fec, game;
    std::uint64_t payload;
  };
  const Case cases[] = {
      {NativeCodec::H264, true, false, 1'156}, {NativeCodec::Hevc, true, false, 1'156},
      {NativeCodec::H264, true, true, 1'200},  {NativeCodec::H264, false, false, 1'200},
      {NativeCodec::Av1, true, false, 1'200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packetization_payload(c.codec, c.fec, c.game), c.payload) << static_cast<int>(c.codec) << c.fec << c.game;
  }
}

// The packets the encoder's share is worked out from: the packetizer's
// payload (its limit past the 12-byte fixed header) and the header with the
// transport-wide sequence extension (one-byte form up to id 14, two-byte
// form past it) plus the priced SRTP tag and UDP/IP.
TEST(NativeRoot, VideoPacketShapeFollowsThePacketizerAndTheNegotiatedHeader) {
  struct Case {
    std::uint64_t packetization;
    std::uint8_t twcc_id;
    std::uint16_t transport;
    std::uint32_t payload, overhead;
  };
  const Case cases[] = {
      {1'200, 3, 10 + 28, 1'188, 20 + 38},   // SHA1-80 tag
      {1'200, 3, 16 + 28, 1'188, 20 + 44},   // GCM tag
      {1'156, 14, 16 + 28, 1'144, 20 + 44},  // room for FlexFEC's header
      {1'200, 15, 10 + 48, 1'188, 20 + 58},  // two-byte form; IPv6 path
  };
  for (const Case& c : cases) {
    const auto shape = video_packet_shape(c.packetization, c.twcc_id, c.transport);
    ASSERT_TRUE(shape.has_value()) << c.packetization << " " << int{c.twcc_id};
    EXPECT_EQ(*shape, (PacketShape{c.payload, c.overhead})) << c.packetization << " " << int{c.twcc_id};
  }
  EXPECT_EQ(video_packet_shape(12, 3, 38).error(), "native packetization of 12 bytes leaves no payload");
  EXPECT_FALSE(video_packet_shape(1'200, 0, 38).has_value()) << "id 0 is padding, never an extension";
}

struct Peer final : RootPeer {
  std::vector<ConnectionState> states{ConnectionState::Connected};
  mutable std::size_t reads = 0;
  media::RtpParameters params = video();
  ConnectionState connection_state() const override {
    const ConnectionState s = states[std::min(reads, states.size() - 1)];
    ++reads;
    return s;
  }
  media::RtpParameters video_parameters() const override { return params; }
  std::optional<platform::webrtc::SrtpProfile> srtp_profile() const override {
    return platform::webrtc::SrtpProfile::aes128_cm_hmac_sha1_80;
  }
};

RootArgs args_for(std::shared_ptr<Peer> peer, std::shared_ptr<adaptive::NativeTxStats> stats,
                  const std::shared_ptr<gs::testing::Script>& script) {
  RootArgs args;
  args.peer = std::move(peer);
  args.stats = std::move(stats);
  args.rtx = bound_rtx();
  args.audio = AudioInput{};
  args.make_session = [script]() -> Task<tavric_googcc::ffi::Result<gs::Session>> {
    co_return co_await gs::testing::Scripted(script);
  };
  return args;
}

// Gives the root an RTCP controller that runs until the test notifies the
// returned notify.
std::shared_ptr<platform::runtime::Notify> held_rtcp(RootArgs& args) {
  auto end = std::make_shared<platform::runtime::Notify>();
  args.rtcp_controller = [end]() -> Task<Outcome> {
    co_await end->notified();
    co_return Outcome{};
  };
  return end;
}

// A viewer gone at its answer: the connection the host closed before it ever
// connected ends the session as its close does; a failed one stays a fault.
TEST(NativeRoot, OnlyAConnectionClosedBeforeItConnectedIsAnOrdinaryEnd) {
  struct Case {
    Outcome ended;
    ConnectionState state;
    bool ordinary;
  };
  const Outcome before = std::unexpected(std::string("native connection ended before activation"));
  const Case cases[] = {
      {before, ConnectionState::Closed, true},
      {before, ConnectionState::Failed, false},
      {std::unexpected(std::string("native connection activation timed out")), ConnectionState::Closed, false},
      {Outcome{}, ConnectionState::Closed, false},
  };
  for (const Case& c : cases) {
    Peer peer;
    peer.states = {c.state};
    EXPECT_EQ(closed_before_activation(c.ended, &peer), c.ordinary) << static_cast<int>(c.state);
  }
  EXPECT_FALSE(closed_before_activation(before, nullptr));
}

TEST(NativeRoot, AConnectionThatNeverComesUpFailsEveryWaiter) {
  struct Case {
    std::vector<ConnectionState> states;
    const char* error;
  };
  const Case cases[] = {
      {{ConnectionState::Connecting, ConnectionState::Connecting, ConnectionState::Failed},
       "native connection ended before activation"},
      {{ConnectionState::New, ConnectionState::Connecting}, "native connection activation timed out"},
  };
  for (const Case& c : cases) {
    run_virtual([&c]() -> Task<void> {
      auto peer = std::make_shared<Peer>();
      peer->states = c.states;
      auto stats = std::make_shared<adaptive::NativeTxStats>();
      auto activation = Activation::make();
      stats->set_activation(activation);
      const auto started = platform::runtime::now();
      auto outcome = co_await run(args_for(peer, stats, std::make_shared<gs::testing::Script>()));
      EXPECT_EQ(outcome.error(), c.error);
      if (c.states.back() == ConnectionState::Failed) EXPECT_LT(platform::runtime::now() - started, 20ms);
      auto waited = co_await activation->ready();
      EXPECT_EQ(waited.error(), "native sender lifetime ended");
    });
  }
  run_virtual([]() -> Task<void> {
    auto outcome = co_await run(args_for(std::make_shared<Peer>(), std::make_shared<adaptive::NativeTxStats>(),
                                         std::make_shared<gs::testing::Script>()));
    EXPECT_EQ(outcome.error(), "native activation was not requested");
  });
}

TEST(NativeRoot, ActivatesSupervisesAndEndsFailed) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  run_virtual([]() -> Task<void> {
    auto script = std::make_shared<gs::testing::Script>();
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    auto activation = Activation::make();
    stats->set_activation(activation);
    RootArgs args = args_for(std::make_shared<Peer>(), stats, script);
    args.fec = std::make_shared<native_rtp_feedback::RtxSlot>();
    args.fec->set(native_rtp_feedback::RtxWriter{.ssrc = 0xE, .media_ssrc = 0xA, .payload_type = 49});
    auto pricing = std::make_shared<native_source_work::testing::FakeSendBook>();
    args.pricing = pricing;
    ladder_alloc::AllocRegistry registry;
    auto allocator = std::make_shared<ladder_alloc::SessionAllocator>(registry, 0);
    args.allocator = allocator;
    auto release_stats = std::make_shared<native_googcc_release::SessionStatistics>(
        stats, std::make_shared<native_padding_policy::Slot>(), 1);
    args.release_stats = release_stats;
    auto end_rtcp = held_rtcp(args);
    auto root = platform::runtime::spawn(run(std::move(args)));
    auto up = co_await activation->ready();
    EXPECT_TRUE(up.has_value());
    EXPECT_NE(stats->coordinator(), nullptr);
    EXPECT_TRUE(release_stats->startup_latch_settled());  // the configuration asked for no start-up probe
    const auto lines = script->lines();
    CO_ASSERT_TRUE(!lines.empty());
    EXPECT_TRUE(lines.front().starts_with("C ")) << lines.front();
    EXPECT_NE(lines.front().find(" 3 10 11 14 "), std::string::npos) << lines.front();  // video, RTX, FlexFEC
    CO_ASSERT_TRUE(lines.size() >= 2);
    EXPECT_TRUE(lines[1].starts_with("J ")) << lines[1];  // probe ownership is the host's
    EXPECT_TRUE(stats->source_work()->native_packetization_matches(1'200, 0, pricing));
    EXPECT_FALSE(stats->source_work()->native_packetization_matches(1'156, 0, pricing));

    // A second root of the same allocation finds its root bound and leaves
    // the first one's sender alone.
    RootArgs again = args_for(std::make_shared<Peer>(), stats, std::make_shared<gs::testing::Script>());
    again.allocator = allocator;
    auto refused = co_await run(std::move(again));
    EXPECT_EQ(refused.error(), "native allocation root already bound");
    EXPECT_TRUE((co_await activation->ready()).has_value());

    // A second root for the same session finds the coordinator installed
    // and leaves the first one's sender, work and activation alone.
    auto second = co_await run(args_for(std::make_shared<Peer>(), stats, std::make_shared<gs::testing::Script>()));
    EXPECT_EQ(second.error(), "native sender already selected");
    EXPECT_TRUE((co_await activation->ready()).has_value());
    EXPECT_FALSE(stats->source_work()->close_reason().has_value());

    end_rtcp->notify_one();
    auto ended = co_await root;
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());  // the RTP/RTCP controller ended cleanly first
    auto after = co_await activation->ready();
    EXPECT_EQ(after.error(), "native sender lifetime ended");
  });
  EXPECT_EQ(log->count("native GoogCC admitted owner active media_ssrc=10 overhead=38 mtu=1258"), 1U);
  EXPECT_EQ(log->count("native GoogCC child ended media_ssrc=10 child=\"rtcp\" outcome=\"ok\""), 1U);
  // The RTP/RTCP controller's end stops the sender, which is awaited; the
  // lifetime's close of the work comes after and stops nothing more.
  EXPECT_EQ(log->count("native sender stop requested reason=\"explicit-stop\""), 1U);
  EXPECT_EQ(log->count("native sender stop requested"), 1U);
  EXPECT_EQ(log->count("native GoogCC owner summary media_ssrc=10 final_row=true"), 2U);  // one per root
  EXPECT_EQ(log->count("native congestion pushback selection enabled=false"), 2U);
  // An ordinary end warns of nothing.
  for (const auto& e : log->events()) {
    EXPECT_GT(e.level, platform::log::Level::warn) << e.payload;
  }
  platform::log::testing::reset_global();
}

// Counts the plans the root published: each leaves one row of the network
// allocation step (channel 1), after its ceiling restage.
class PublishedPlans final : public native_recovery_timeline::Timeline {
 public:
  void record(std::uint64_t, std::uint8_t channel, std::uint8_t, std::span<const std::int64_t>) override {
    if (channel != 1) return;
    count_.fetch_add(1);
    published_.notify_one();
  }
  std::optional<std::int64_t> stamp(std::uint64_t, native_recovery_timeline::Instant) override { return std::nullopt; }
  void freeze(std::uint64_t) override {}
  bool register_root(std::uint64_t, std::int64_t) override { return true; }
  void fail(std::uint64_t) override {}

  // False when `n` plans were not published within a minute.
  Task<bool> reach(std::size_t n) {
    while (count_.load() < n) {
      auto woke = co_await platform::runtime::select_biased(published_.notified(), platform::runtime::sleep(60s));
      if (woke.index() == 1) co_return false;
    }
    co_return true;
  }

 private:
  std::atomic<std::size_t> count_{0};
  platform::runtime::Notify published_;
};

// A session publishing its network plan: the controller is configured with
// the ceiling of the allocator's native source intent instead of 24,000,000
// bit/s, and every reply restages the release owner's own constraints,
// which reach the controller, when the intent's top rate moves. A reply that
// moves only the controller's estimate restages nothing.
TEST(NativeRoot, TheControllersCeilingFollowsTheSessionsSourceIntent) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  // A session holding an H.264 policy, outside any election.
  const platform::env::Switch<bool>::ScopedOverride single(native_policy::kSingleSessionSwitch, false);
  const auto book = native_policy::Book::make();
  auto stats = std::make_shared<adaptive::NativeTxStats>(native_policy::adaptive_book(book));
  ASSERT_TRUE(stats->reserve_codec(0, 1).has_value());
  const auto policy = native_policy::installed_policy(*stats);
  ladder_alloc::AllocRegistry registry;
  auto allocator = std::make_shared<ladder_alloc::SessionAllocator>(registry, 0);
  // The session's primary lane at its top rate, as the native runner publishes it.
  const auto intend = [&allocator](std::uint32_t top_bps) {
    allocator->publish_inner_with_intent(top_bps, {{0, 1}}, 0, top_bps, false, false, true, 1'000, 0,
                                         ladder_alloc::NativeIntent{top_bps, 0, 60, false});
  };
  const auto ceiling_of = [&policy](std::uint32_t top_bps) {
    return *primary_projection(*policy).ip_bps_for_payload(top_bps) + kControlIpBps;
  };
  intend(4'000'000);

  auto constrained = std::make_shared<platform::runtime::Notify>();
  auto estimate = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  auto script = std::make_shared<gs::testing::Script>(
      [constrained, estimate](const std::string& line,
                              std::uint64_t time) -> tavric_googcc::ffi::Result<tavric_googcc::Response> {
        if (line.starts_with("Y ")) constrained->notify_one();
        auto reply = gs::testing::Minimal(line, time);
        if (line.starts_with("X ")) {
          reply.encoder_target_bps = estimate->load();
          reply.raw_rtcp_result = tavric_googcc::FeedbackDisposition{.reader_observed_at_us = time};
        }
        return reply;
      });
  std::vector<std::string> constraints;
  std::string configured;
  auto plans = std::make_shared<PublishedPlans>();
  native_recovery_timeline::install(plans);
  run_virtual([&]() -> Task<void> {
    auto activation = Activation::make();
    stats->set_activation(activation);
    RootArgs args = args_for(std::make_shared<Peer>(), stats, script);
    args.allocator = allocator;
    args.network_plan = true;
    auto end_rtcp = held_rtcp(args);
    auto root = platform::runtime::spawn(run(std::move(args)));
    CO_ASSERT_TRUE((co_await activation->ready()).has_value());
    const native_googcc_coordinator::Handle handle(stats->coordinator());
    const auto reply_to_feedback = [&handle]() {
      handle.observe_feedback({0x80, 201, 0, 1, 0, 0, 0, 1}, platform::runtime::now());
    };
    const auto constraints_sent = [&constrained]() -> Task<bool> {
      auto sent = co_await platform::runtime::select_biased(constrained->notified(), platform::runtime::sleep(60s));
      co_return sent.index() == 0;
    };

    CO_ASSERT_TRUE(co_await plans->reach(1));  // the configuration reply's
    intend(8'000'000);
    reply_to_feedback();
    CO_ASSERT_TRUE(co_await plans->reach(2));
    CO_ASSERT_TRUE(co_await constraints_sent());
    estimate->store(3'000'000);  // the same intent: nothing to restage
    reply_to_feedback();
    CO_ASSERT_TRUE(co_await plans->reach(3));
    intend(6'000'000);
    reply_to_feedback();
    CO_ASSERT_TRUE(co_await plans->reach(4));
    CO_ASSERT_TRUE(co_await constraints_sent());

    end_rtcp->notify_one();
    co_await root;
  });
  native_recovery_timeline::install(nullptr);
  for (const std::string& line : script->lines()) {
    if (line.starts_with("C ")) configured = line;
    if (line.starts_with("Y ")) constraints.push_back(line.substr(line.find(' ', 2) + 1));
  }
  // "C <time> <start> <min> <max> ...".
  std::istringstream words(configured);
  std::string command, time, start, min, max;
  words >> command >> time >> start >> min >> max;
  EXPECT_EQ(max, std::to_string(ceiling_of(4'000'000))) << configured;
  EXPECT_EQ(constraints, (std::vector<std::string>{"400000 " + std::to_string(ceiling_of(8'000'000)),
                                                   "400000 " + std::to_string(ceiling_of(6'000'000))}));
  // The configuration reply stages the first inputs; the two moves of the
  // top rate restage; the reply that moved only the estimate does not.
  EXPECT_EQ(log->count("native ceiling restaged: a real ceiling input moved staged_max_bps=" +
                       std::to_string(ceiling_of(4'000'000)) +
                       " previous_max_bps=" + std::to_string(ceiling_of(4'000'000)) + " inputs_before=\"none\""),
            1U);
  EXPECT_EQ(
      log->count("native ceiling restaged: a real ceiling input moved staged_max_bps=" +
                 std::to_string(ceiling_of(8'000'000)) + " previous_max_bps=" + std::to_string(ceiling_of(4'000'000))),
      1U);
  EXPECT_EQ(log->count("native ceiling restaged"), 3U);
  platform::log::testing::reset_global();
}

// The session registers on the recovery timeline once its work is bound,
// and a root that ends with an error fails its registration; one that ends
// before it registered has nothing to fail.
TEST(NativeRoot, ACoordinatorThatEndsFirstEndsTheSessionWithAnError) {
  native_recovery_timeline::testing::RecordingScope timeline;
  run_virtual([]() -> Task<void> {
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    auto activation = Activation::make();
    stats->set_activation(activation);
    RootArgs args = args_for(std::make_shared<Peer>(), stats, std::make_shared<gs::testing::Script>());
    args.timeline_root = 7;
    auto root = platform::runtime::spawn(run(std::move(args)));
    CO_ASSERT_TRUE((co_await activation->ready()).has_value());
    stats->source_work()->close_because("superseded");  // the coordinator stops on its work's close
    auto ended = co_await root;
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error(), "native sender owner ended");

    // Stopped explicitly first (the stack unbinding the stream as the
    // connection closes, before the RTP/RTCP controller sees the close): the
    // session's ordinary end, not the sender's failure.
    auto closing = std::make_shared<adaptive::NativeTxStats>();
    auto closing_activation = Activation::make();
    closing->set_activation(closing_activation);
    RootArgs closed_args = args_for(std::make_shared<Peer>(), closing, std::make_shared<gs::testing::Script>());
    closed_args.timeline_root = 9;
    auto closed_root = platform::runtime::spawn(run(std::move(closed_args)));
    CO_ASSERT_TRUE((co_await closing_activation->ready()).has_value());
    CO_ASSERT_TRUE(closing->coordinator() != nullptr);
    native_googcc_coordinator::Handle(closing->coordinator()).request_stop("explicit-stop");
    auto closed = co_await closed_root;
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->has_value());

    auto peer = std::make_shared<Peer>();
    peer->states = {ConnectionState::Failed};
    auto unconnected = std::make_shared<adaptive::NativeTxStats>();
    unconnected->set_activation(Activation::make());
    RootArgs early = args_for(peer, unconnected, std::make_shared<gs::testing::Script>());
    early.timeline_root = 8;
    EXPECT_EQ((co_await run(std::move(early))).error(), "native connection ended before activation");
  });
  // The root stopped by the close registered too, and did not fail.
  const auto registered = timeline.timeline->registered();
  EXPECT_EQ(registered.size(), 2U);
  if (!registered.empty()) EXPECT_EQ(registered.front().first, 7U);
  EXPECT_EQ(timeline.timeline->failed(), (std::vector<std::uint64_t>{7}));
}

// A session torn down around its root while the pacer has released more
// than a tick could write (each write takes 5 ms, past the 2 ms write
// window): the root goes, and the stats its plans were published to with
// it, while its coordinator finishes the stop on its own task. The replies
// of that stop (the write in hand, then the hand-back of the rest) must
// still reach the root's summary, whose final row then counts no write
// pending; a sink that refused every reply once its root had gone left the
// final row with the count of the last reply before the root went, and
// made the coordinator skip the hand-back when a tick ended after it.
TEST(NativeRoot, ARootTornDownMidTickLeavesNoWritePendingInItsFinalSummary) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  namespace release = native_googcc_release;
  const auto final_rows = [&log] {
    std::vector<std::string> out;
    for (const std::string& line : log->lines()) {
      if (line.starts_with("native GoogCC owner summary") && line.find("final_row=true") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  };
  std::size_t written = 0;
  run_virtual([&final_rows, &written]() -> Task<void> {
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    const std::weak_ptr<adaptive::NativeTxStats> watched = stats;
    auto activation = Activation::make();
    stats->set_activation(activation);
    stats->set_target_bps(20'000'000);  // the pacer releases a burst per tick
    RootArgs args = args_for(std::make_shared<Peer>(), stats, nullptr);
    args.make_session = nullptr;  // the real controller
    release::testing::Chain chain;
    chain.physical->delay = 5ms;
    args.writes = chain.writes;
    auto root = platform::runtime::spawn(run(std::move(args)));
    CO_ASSERT_TRUE((co_await activation->ready()).has_value());
    const native_googcc_coordinator::Handle handle(stats->coordinator());
    const auto answers = co_await native_googcc_coordinator::testing::queue_key_frame(handle, chain.video, 24, 38);
    CO_ASSERT_TRUE(answers.has_value());
    const std::shared_ptr<release::testing::Physical> physical = chain.physical;
    for (int waited = 0; waited < 1'000 && physical->count() < 3; ++waited) co_await platform::runtime::sleep(1ms);
    CO_ASSERT_TRUE(physical->count() >= 3U);
    stats.reset();
    root.abort();  // mid-write: the tick in hand is the coordinator's to finish
    (void)co_await root;
    CO_ASSERT_TRUE(watched.expired(), "the root and its stats are gone");
    for (int waited = 0; waited < 1'000 && final_rows().empty(); ++waited) co_await platform::runtime::sleep(1ms);
    written = physical->count();
    EXPECT_LT(written, answers->size()) << "the stop ended the writing";
  });
  const std::vector<std::string> rows = final_rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_NE(rows.front().find(" pending_writes=0 "), std::string::npos) << written << " written: " << rows.front();
  platform::log::testing::reset_global();
}

// With congestion pushback switched on, the controller's congestion-window
// reduction reaches the session's source work as a drop interval (a ratio
// of 0.5 at 2 Mbit/s drops one frame in two); switched off, the work never
// drops for it.
TEST(NativeRoot, TheSourceWorkFollowsTheControllersPushbackOnlyWhenSwitchedOn) {
  std::string configured;
  {
    std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/cc_sim_replies.jsonl");
    std::getline(in, configured);
  }
  ASSERT_FALSE(configured.empty());
  for (const bool on : {true, false}) {
    run_virtual([&]() -> Task<void> {
      auto script = std::make_shared<gs::testing::Script>(
          [&configured](const std::string& line,
                        std::uint64_t time) -> tavric_googcc::ffi::Result<tavric_googcc::Response> {
            if (!line.starts_with("C ")) return gs::testing::Minimal(line, time);
            auto json = nlohmann::json::parse(configured);
            json["timeUs"] = time;
            json["encoderTargetBps"] = 2'000'000;
            json["cwndReduceRatio"] = 0.5;
            return *tavric_googcc::Response::parse(json.dump());
          });
      auto stats = std::make_shared<adaptive::NativeTxStats>();
      auto activation = Activation::make();
      stats->set_activation(activation);
      RootArgs args = args_for(std::make_shared<Peer>(), stats, script);
      args.pushback = on;
      auto end_rtcp = held_rtcp(args);
      auto root = platform::runtime::spawn(run(std::move(args)));
      CO_ASSERT_TRUE((co_await activation->ready()).has_value());
      EXPECT_EQ(stats->source_work()->snapshot().pushback.drop_interval(),
                on ? std::optional<std::uint32_t>(2) : std::nullopt);
      end_rtcp->notify_one();
      co_await root;
    });
  }
}

// A session holding a policy registers its work in the book. With one
// native desktop session at a time, a newer session's election closes the
// older one's work, which stops its sender and ends its root; the newer one
// waits for it to go before it activates, and withdraws when it ends. With
// the switch off every session registers and nobody is elected.
TEST(NativeRoot, TheNewestElectedSessionSupersedesTheOlderOne) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  const auto book = native_policy::Book::make();
  struct Session {
    std::shared_ptr<adaptive::NativeTxStats> stats;
    std::shared_ptr<Activation> activation = Activation::make();
    std::shared_ptr<platform::runtime::Notify> end_rtcp = std::make_shared<platform::runtime::Notify>();
    std::shared_ptr<native_policy::ReservedPolicy> policy;
  };
  const auto session = [&book] {
    Session s{.stats = std::make_shared<adaptive::NativeTxStats>(native_policy::adaptive_book(book))};
    EXPECT_TRUE(s.stats->reserve_codec(0, 1).has_value());
    s.stats->set_activation(s.activation);
    s.policy = native_policy::installed_policy(*s.stats);
    return s;
  };
  const auto args = [](const Session& s, bool elected) {
    RootArgs a = args_for(std::make_shared<Peer>(), s.stats, std::make_shared<gs::testing::Script>());
    if (elected) a.election = Election{.book = s.policy->book(), .policy = s.policy};
    a.rtcp_controller = [end = s.end_rtcp]() -> Task<Outcome> {
      co_await end->notified();
      co_return Outcome{};
    };
    return a;
  };
  run_virtual([&]() -> Task<void> {
    Session older = session();
    auto older_root = platform::runtime::spawn(run(args(older, true)));
    CO_ASSERT_TRUE((co_await older.activation->ready()).has_value());
    EXPECT_EQ(book->owners(), std::vector<std::uint64_t>{older.policy->reservation()});
    CO_ASSERT_TRUE(older.policy->work().has_value());
    EXPECT_FALSE(older.policy->work()->close_reason().has_value());

    Session newer = session();
    auto newer_root = platform::runtime::spawn(run(args(newer, true)));
    auto older_ended = co_await older_root;
    CO_ASSERT_TRUE(older_ended.has_value());
    EXPECT_FALSE(older_ended->has_value()) << "the superseded sender's end is its root's error";
    EXPECT_EQ(older.policy->work()->close_reason(), "superseded");
    EXPECT_EQ((co_await older.activation->ready()).error(), "native sender lifetime ended");
    CO_ASSERT_TRUE((co_await newer.activation->ready()).has_value());
    CO_ASSERT_TRUE(newer.policy->work().has_value());
    EXPECT_TRUE(newer.policy->work()->same(*newer.stats->source_work())) << "the session's own work";
    EXPECT_EQ(book->owners(), std::vector<std::uint64_t>{newer.policy->reservation()}) << "the older one withdrew";
    newer.end_rtcp->notify_one();
    auto newer_ended = co_await newer_root;
    CO_ASSERT_TRUE(newer_ended.has_value());
    EXPECT_TRUE(newer_ended->has_value());
    EXPECT_TRUE(book->owners().empty());

    const platform::env::Switch<bool>::ScopedOverride off(native_policy::kSingleSessionSwitch, false);
    Session first = session();
    Session second = session();
    auto first_root = platform::runtime::spawn(run(args(first, false)));
    auto second_root = platform::runtime::spawn(run(args(second, false)));
    CO_ASSERT_TRUE((co_await first.activation->ready()).has_value());
    CO_ASSERT_TRUE((co_await second.activation->ready()).has_value());
    EXPECT_TRUE(first.policy->work().has_value());
    EXPECT_TRUE(second.policy->work().has_value());
    EXPECT_FALSE(first.policy->work()->close_reason().has_value());
    EXPECT_TRUE(book->owners().empty());
    first.end_rtcp->notify_one();
    second.end_rtcp->notify_one();
    co_await first_root;
    co_await second_root;
  });
  EXPECT_EQ(log->count("retiring selected native source work"), 1U);
  // The older session's policy outlives its root (its statistics hold it),
  // so the newer one waits the whole drain before it activates.
  EXPECT_EQ(log->count("native desktop session superseded existing owners media_ssrc=10 superseded=1 remaining=1 "
                       "waited_ms=2000"),
            1U);
  platform::log::testing::reset_global();
}

TEST(NativeRoot, TheElectionWaitsForAVisiblePage) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  run_virtual([]() -> Task<void> {
    // Hidden: however long it stays hidden.
    auto [tx, rx] = platform::runtime::watch::channel<std::optional<bool>>(false);
    auto held = platform::runtime::spawn(hold_for_visible(std::move(rx), kVisibilityWait));
    co_await platform::runtime::sleep(1h);
    EXPECT_FALSE(held.is_finished());
    tx.send_replace(true);
    co_await held;

    // No report: two seconds.
    auto [quiet_tx, quiet_rx] = platform::runtime::watch::channel<std::optional<bool>>(std::nullopt);
    const auto started = platform::runtime::now();
    co_await hold_for_visible(std::move(quiet_rx), kVisibilityWait);
    EXPECT_EQ(platform::runtime::now() - started, kVisibilityWait);

    // A closed watch returns at once.
    std::optional<platform::runtime::watch::Receiver<std::optional<bool>>> closed;
    {
      auto [gone_tx, gone_rx] = platform::runtime::watch::channel<std::optional<bool>>(std::nullopt);
      closed.emplace(std::move(gone_rx));
    }
    const auto before = platform::runtime::now();
    co_await hold_for_visible(std::move(*closed), kVisibilityWait);
    EXPECT_EQ(platform::runtime::now(), before);
  });
  EXPECT_EQ(log->count("native election deferred hidden=true"), 1U);
  EXPECT_EQ(log->count("native election released waited_ms=3600000"), 1U);
  EXPECT_EQ(log->count("native election proceeds without a visibility report"), 1U);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
