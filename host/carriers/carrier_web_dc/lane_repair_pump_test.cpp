// A lane's chunk repair end to end on the host: the stream forwarder opens a
// chunks-v2 lane with repair wanted, the carrier binds the lane's handle and
// the hub announces it to the viewer ("dc_repair_lane"); the lane loop stages
// each unit, so the writer keeps the key; a viewer request for one chunk of
// it, named with the announced texts and the wire generation the chunks
// carry, wakes the lane, whose flush sends exactly that chunk again, and the
// request's receipt says it was sent. Requests that do not name the lane
// exactly send nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/testing/co_assert.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/testing/repair_chunks.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::carrier_web_dc {
namespace {
// Its own namespace: the tests are built as one unit.
namespace repair_pump {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::env::ScopedVar;

struct NoChroma {
  rt::Task<bool> operator()(stream_supervisor::ChromaPumpRun<DcWriter>) const { co_return true; }
};

// The session's control outbox as the viewer would read it.
class RecordingOutbox final : public feedback::ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    frames.emplace_back(frame.begin() + 4, frame.end());
    return true;
  }
  std::vector<std::string> frames;
};

using testing::Chunk;
using testing::key_of;
using testing::lane_chunks;

std::optional<dc_repair::Refusal> refused(const dc_repair::ReplayStart& r) {
  if (const auto* refusal = std::get_if<dc_repair::Refusal>(&r)) return *refusal;
  return std::nullopt;
}

TEST(LaneRepairPump, AViewerRequestWakesTheLaneWhoseFlushSendsTheAskedChunkAgain) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    ScopedVar plt("TAVRIC_RTC_PLT_MS", std::nullopt);
    auto link = testing::established_link();
    std::shared_ptr<WebRtcCarrier> built = WebRtcCarrier::build(link, std::nullopt, false);
    auto hub = feedback::SessionFeedback::create();
    auto outbox = std::make_shared<RecordingOutbox>();
    CO_ASSERT(hub->carriers().set_dc_repair_outbox(outbox));
    built->bind_capacity_feedback(hub);
    built->negotiate_dc_chunk_repair(/*v2=*/true, /*whole=*/false, /*outage_holes=*/false);
    std::shared_ptr<const WebRtcCarrier> carrier = built;

    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(8);
    auto stop = stream_supervisor::StopSignal::create();
    forwarder::SecondaryInputs<WebRtcCarrier> in{.carrier = carrier,
                                                 // Stream 0 of a single-stream session, at its first
                                                 // forwarder epoch, showing display 100.
                                                 .ident = wire::StreamIdent{0, 1, wire::SourceIdent{false, 100, "d"}},
                                                 .base = std::move(rx),
                                                 .stop = stop,
                                                 .ledger = hub->claim_lane(0, 1),
                                                 .gate = std::make_shared<stream_supervisor::ReferenceLaneGate>(),
                                                 .chunk_repair = true,
                                                 .repair_source_gen = 42,
                                                 .feedback = hub};
    forwarder::LaneLoopBody<DcWriter> body;  // the session book's own ports
    auto running = rt::spawn(forwarder::run_secondary_forwarder_with_gate<forwarder::CarrierKind::DataChannel>(
        std::move(in), body, NoChroma{}));
    co_await rt::sleep(1ms);
    (void)tx.send(key_of(10, 40'000));
    co_await rt::sleep(100ms);

    // The viewer was told of the lane and how to name it.
    CO_ASSERT(!outbox->frames.empty());
    const auto lane = nlohmann::json::parse(outbox->frames.front(), nullptr, false);
    CO_ASSERT(lane.is_object());
    EXPECT_EQ(lane.value("t", ""), "dc_repair_lane");
    const std::string me = std::to_string(hub->context().reporter_id);
    EXPECT_EQ(lane.value("session", ""), me);
    EXPECT_EQ(lane.value("clock", ""), me);
    EXPECT_EQ(lane.value("label", ""), "video-0");
    EXPECT_EQ(lane.value("chunk_version", 0), 2);
    EXPECT_FALSE(lane.contains("whole"));
    EXPECT_EQ(lane.value("source_gen", ""), "42");
    CO_ASSERT(link->created.size() == 1);
    const std::uint16_t stream = link->created[0]->id();
    EXPECT_EQ(lane.value("dc_id", -1), stream);

    // The key's three chunks went out; the viewer lost the middle one.
    const std::vector<Chunk> first = lane_chunks(*link, stream);
    const std::vector<Chunk> key = testing::unit_chunks(*link, stream, 3);
    CO_ASSERT(key.size() == 3);
    const testing::LaneAsk named(lane, key[0].wire_gen);
    const feedback::DcRepairAsk ask = named.ask(0, key[0].seq, 3, {1});

    // Requests that do not name the lane exactly: nothing is queued or sent.
    const std::string other = std::to_string(hub->context().reporter_id + 1);
    const std::string padded = "0" + named.lane_inc;
    struct Hostile {
      const char* name;
      std::function<void(feedback::DcRepairAsk&)> change;
    };
    const Hostile hostile[] = {
        {"another session", [&](auto& a) { a.session = other; }},
        {"a clock other than the session", [&](auto& a) { a.clock = other; }},
        {"a lane incarnation with a leading zero", [&](auto& a) { a.lane_inc = padded; }},
        {"another epoch", [](auto& a) { a.epoch = 2; }},
        {"another request kind", [](auto& a) { a.request = 2; }},
        {"chunk version 1 on a versioned lane", [](auto& a) { a.chunk_version = 1; }},
        {"chunk version 3", [](auto& a) { a.chunk_version = 3; }},
        {"a signed wire generation", [](auto& a) { a.wire_gen = "+0"; }},
        {"an empty source generation", [](auto& a) { a.source_gen = ""; }},
    };
    for (const auto& h : hostile) {
      feedback::DcRepairAsk bad = ask;
      h.change(bad);
      EXPECT_EQ(refused(hub->repair_requests().dc_repair_request_versioned(bad)), dc_repair::Refusal::Owner) << h.name;
    }
    co_await rt::sleep(50ms);
    EXPECT_EQ(lane_chunks(*link, stream).size(), first.size()) << "a refused request sent something";

    // The named request: the lane wakes on it, arms its handle and flushes.
    auto started = hub->repair_requests().dc_repair_request_versioned(ask);
    EXPECT_EQ(refused(started), std::nullopt)
        << dc_repair::refusal_name(refused(started).value_or(dc_repair::Refusal::Owner));
    CO_ASSERT(!refused(started));
    auto receipt = std::get<dc_repair::ReceiptReceiver>(std::move(started));
    auto waiting = rt::timeout(2s, std::move(receipt));
    auto waited = co_await std::move(waiting);
    CO_ASSERT(waited.has_value());
    CO_ASSERT(waited->has_value());
    const dc_repair::Receipt r = **waited;
    EXPECT_EQ(r.outcome, std::nullopt) << dc_repair::refusal_name(r.outcome.value_or(dc_repair::Refusal::Owner));
    EXPECT_EQ(r.sent_bytes, key[1].bytes.size());

    const std::vector<Chunk> after = lane_chunks(*link, stream);
    CO_ASSERT(after.size() == first.size() + 1);
    EXPECT_EQ(after.back().bytes, key[1].bytes) << "the chunk sent again differs from the lost one";

    // Asked again it is not sent twice.
    EXPECT_EQ(refused(hub->repair_requests().dc_repair_request_versioned(ask)), dc_repair::Refusal::Attempted);

    stop->trigger();
    auto joined = co_await std::move(running);
    EXPECT_TRUE(joined && *joined) << (joined && !*joined ? joined->error().text : "");
  }());
}

}  // namespace repair_pump
}  // namespace
}  // namespace tavric_host::carrier_web_dc
