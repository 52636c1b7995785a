// The session's audio writer: packets become 20 ms samples on the audio
// track (RTP with the packet as its payload, the timestamp 960 on each),
// silent while the viewer may not hear; packets before the track is bound
// are dropped; after a write went out a failed one ends the writer, which
// closes the channel for its feeder. Registered with its carrier, the
// writer takes the carrier's next generation and reports its stop once.
#include "host/sessions/signaling/audio_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/webrtc/error.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;

#define AW_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// `n` bytes counting up from `first` (braced lists in these coroutines trip
// the compiler).
std::vector<std::uint8_t> packet(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Lets the writer take what waits for it (one thread: nothing else runs).
rt::Task<void> settle() {
  for (int i = 0; i < 16; ++i) co_await rt::yield_now();
}

// What the transport would send: the packets, or a refusal once told.
class RecordingWriter final : public web::media::RtpWriter {
 public:
  rt::Task<web::Result<std::size_t>> write(web::rtp::Packet packet) override {
    if (refuse.load()) co_return web::fail(web::ErrorCode::closed, "The transport is closed.");
    const std::lock_guard lock(mu);
    packets.push_back(std::move(packet));
    co_return packets.back().payload_view().size() + 12;
  }
  std::mutex mu;
  std::vector<web::rtp::Packet> packets;
  std::atomic<bool> refuse{false};
};

std::shared_ptr<RecordingWriter> bind(web::media::SampleTrack& track) {
  auto writer = std::make_shared<RecordingWriter>();
  EXPECT_TRUE(track.bind(
      {.info = {.mime_type = "audio/opus", .ssrc = 7, .payload_type = 111, .clock_rate = 48000}, .writer = writer}));
  return writer;
}

TEST(AudioWriter, WritesEachPacketAsATwentyMillisecondSampleSilentWhileNotHeard) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto track = std::make_shared<web::media::SampleTrack>();
    auto [sender, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
    std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> feeder(std::move(sender));
    auto& tx = *feeder;
    // Before the track is bound (SRTP not keyed yet): dropped.
    EXPECT_TRUE(co_await tx.send(packet(3, 1)));
    bool heard = true;
    auto writer = std::make_shared<std::shared_ptr<RecordingWriter>>();
    auto running = rt::spawn(run_audio_writer(track, std::move(rx), [&] { return heard; }));
    co_await settle();
    *writer = bind(*track);
    EXPECT_TRUE(co_await tx.send(packet(2, 10)));
    EXPECT_TRUE(co_await tx.send(packet(2, 12)));
    co_await settle();
    heard = false;
    EXPECT_TRUE(co_await tx.send(packet(2, 14)));  // silent: the clock moves, nothing is sent
    co_await settle();
    heard = true;
    EXPECT_TRUE(co_await tx.send(packet(1, 16)));
    feeder.reset();  // the feeder ends: so does the writer
    auto counts = co_await std::move(running);
    AW_ASSERT(counts.has_value());
    EXPECT_EQ(counts->early, 1U);
    EXPECT_EQ(counts->written, 3U);
    EXPECT_EQ(counts->silent, 1U);
    const auto& packets = (*writer)->packets;
    AW_ASSERT(packets.size() == 3U);
    EXPECT_EQ(std::vector<std::uint8_t>(packets[0].payload_view().begin(), packets[0].payload_view().end()),
              packet(2, 10));
    EXPECT_EQ(packets[1].header.timestamp - packets[0].header.timestamp, 960U);
    EXPECT_EQ(packets[2].header.timestamp - packets[1].header.timestamp, 2 * 960U) << "the silent sample's 20 ms";
    EXPECT_EQ(packets[0].header.payload_type, 111);
  }());
}

TEST(AudioWriter, AFailedWriteAfterOneWentOutEndsTheWriterAndClosesItsChannel) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto track = std::make_shared<web::media::SampleTrack>();
    auto writer = bind(*track);
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
    auto running = rt::spawn(run_audio_writer(track, std::move(rx)));
    EXPECT_TRUE(co_await tx.send(packet(1, 1)));
    co_await settle();
    writer->refuse = true;
    EXPECT_TRUE(co_await tx.send(packet(1, 2)));
    auto counts = co_await std::move(running);
    AW_ASSERT(counts.has_value());
    EXPECT_EQ(counts->written, 1U);
    EXPECT_FALSE(co_await tx.send(packet(1, 3))) << "the feeder finds the channel closed";
  }());
}

std::shared_ptr<carrier_web_dc::WebRtcCarrier> test_carrier() {
  return carrier_web_dc::WebRtcCarrier::build(std::make_shared<carrier_web_dc::testing::FakeLink>(), std::nullopt,
                                              false);
}

// The audio offers the session feedback keeps a record of (with audio
// observed): its offer history, one entry a completed offer.
std::size_t recorded_offers(feedback::SessionFeedback& hub) {
  return hub.audio_capacity().with_offers([](const dc_capacity::AudioOfferHistory& h) { return h.size(); });
}

TEST(AudioWriter, RegistersWithItsCarrierAndReportsItsOwnStopWhenTheChannelCloses) {
  // Audio observed: the feedback records each completed audio offer.
  const platform::env::Switch<bool>::ScopedOverride observed(feedback::MIXED_AUDIO_CAPACITY, true);
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto carrier = test_carrier();
    auto hub = feedback::SessionFeedback::create();
    carrier->bind_capacity_feedback(hub);
    auto track = std::make_shared<web::media::SampleTrack>();
    auto writer = bind(*track);
    auto [sender, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
    std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> feeder(std::move(sender));
    bool heard = false;
    auto running = rt::spawn(run_audio_writer(track, std::move(rx), carrier, [&] { return heard; }));
    co_await settle();
    EXPECT_TRUE(carrier->audio_writer_active()) << "registered before the first packet";
    EXPECT_EQ(hub->audio_capacity().writer_generations(), std::pair(std::uint64_t{1}, std::optional<std::uint64_t>(1)))
        << "the feedback knows the writer, started and ready";
    // Audio denied: empty samples of the packets' 20 ms, nothing sent, and
    // no audio offer for the feedback to record.
    EXPECT_TRUE(co_await feeder->send(packet(4, 1)));
    EXPECT_TRUE(co_await feeder->send(packet(6, 1)));
    co_await settle();
    EXPECT_EQ(recorded_offers(*hub), 0U) << "no audio offer for a denied packet";
    EXPECT_TRUE(writer->packets.empty());
    heard = true;
    EXPECT_TRUE(co_await feeder->send(packet(4, 5)));
    co_await settle();
    EXPECT_EQ(recorded_offers(*hub), 1U) << "the heard packet's offer, completed";
    feeder.reset();
    auto counts = co_await std::move(running);
    AW_ASSERT(counts.has_value());
    EXPECT_EQ(counts->generation, 1U);
    EXPECT_EQ(counts->silent, 2U);
    EXPECT_EQ(counts->written, 1U);
    EXPECT_EQ(writer->packets.size(), 1U);
    EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 0U) << "no offer left open";
    EXPECT_FALSE(carrier->audio_writer_active()) << "the stop was reported";
    EXPECT_EQ(hub->audio_capacity().writer_generations(), std::pair(std::uint64_t{1}, std::optional<std::uint64_t>()))
        << "the feedback heard the stop of generation 1";
    EXPECT_EQ(carrier->audio_writer_started(), 2U) << "the next writer's generation";
  }());
}

TEST(AudioWriter, AnOlderWritersLateStopLeavesTheNewerOnesMark) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto carrier = test_carrier();
    const auto first = carrier->audio_writer_started();
    const auto second = carrier->audio_writer_started();
    EXPECT_EQ(first, 1U);
    EXPECT_EQ(second, 2U);
    carrier->audio_writer_stopped(first);
    EXPECT_TRUE(carrier->audio_writer_active()) << "the older writer's late stop is ignored";
    carrier->audio_writer_stopped(second);
    EXPECT_FALSE(carrier->audio_writer_active());
    co_return;
  }());
}

TEST(AudioWriter, ADroppedWriterTaskStillReportsItsStop) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto carrier = test_carrier();
    auto track = std::make_shared<web::media::SampleTrack>();
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
    // Started, waiting for its first packet, and dropped when the other branch wins.
    auto raced = co_await rt::select_biased(run_audio_writer(track, std::move(rx), carrier), settle());
    EXPECT_EQ(raced.index(), 1U);
    EXPECT_FALSE(carrier->audio_writer_active()) << "the dropped writer reported its stop";
    EXPECT_EQ(carrier->audio_writer_started(), 2U) << "it had registered generation 1";
  }());
}

}  // namespace
}  // namespace tavric_host::signaling
