// Chunk repair on a data-channel reference session's lanes: over a carrier
// whose viewer's "caps" advertised chunk repair through the session's
// handlers, a lane whose subscription names its source generation has its
// repair handle bound and announced ("dc_repair_lane"), and the viewer's
// request for a lost chunk of a unit it still holds is answered with exactly
// that chunk again; a lane whose units may come from any generation is left
// without repair and announces nothing.
#include "host/assembly/reference_host/dc_lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/assembly/reference_host/session_handlers.h"
#include "host/capture/capture_mac/chain.h"
#include "host/carriers/carrier_web_dc/testing/co_assert.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/testing/repair_chunks.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "host/viewer_control/control/owners/session_media_owners.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::reference_host {
namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
namespace cdc = carrier_web_dc;
using namespace std::chrono_literals;
using platform::env::ScopedVar;

// The session's control outbox as the viewer reads it.
class RecordingOutbox final : public feedback::ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    frames.emplace_back(frame.begin() + 4, frame.end());
    sent->notify_one();
    return true;
  }
  std::vector<std::string> frames;
  std::shared_ptr<rt::Notify> sent = std::make_shared<rt::Notify>();
};

rt::Task<void> notified(std::shared_ptr<rt::Notify> notify) { co_await notify->notified(); }

constexpr std::uint64_t kSourceGen = 42;

using cdc::testing::Chunk;

video_au::BaseAu key_of(std::uint32_t fid, std::size_t bytes) { return cdc::testing::key_of(fid, bytes, kSourceGen); }

using cdc::testing::unit_chunks;

// Waits for `done` on the runtime's clock, at most two seconds of it.
rt::Task<bool> until(std::function<bool()> done) {
  for (int i = 0; i < 2000 && !done(); ++i) co_await rt::sleep(1ms);
  co_return done();
}

std::optional<dc_repair::Refusal> refused(const dc_repair::ReplayStart& r) {
  if (const auto* refusal = std::get_if<dc_repair::Refusal>(&r)) return *refusal;
  return std::nullopt;
}

// A data-channel reference session whose viewer asked for several streams
// and chunk repair, its handlers' repair answers on `outbox`.
struct DcSession {
  DcSession() {
    (void)book->carriers().set_dc_repair_outbox(outbox);
    carrier->negotiate_multistream(true);
    (void)carrier->wire_negotiation().latch();
    OpenedFirstRepairWires wires(std::make_shared<control::owners::CarrierAbilitiesOf<cdc::WebRtcCarrier>>(
                                     carrier::SharedCarrier<cdc::WebRtcCarrier>(carrier)),
                                 carrier->repair_wires());
    wires.advertise_repair_wire(control::RepairWire::chunk_v1, true);
    wires.advertise_repair_wire(control::RepairWire::chunk_v2, true);
  }

  // Stream 1's lane on its first forwarder epoch, over `units`; the
  // subscription names `source_gen` (0: none).
  rt::JoinHandle<ss::Result> start_lane(rt::broadcast::Receiver<video_au::BaseAu> units, std::uint64_t source_gen) {
    ss::ForwarderStart start{.ident = wire::StreamIdent{1, 1, wire::SourceIdent{false, 100, "d"}},
                             .stop = stop,
                             .ledger = ledger,
                             .subscription = ss::AuSubscription{.base = std::move(units), .source_gen = source_gen},
                             .gate = std::make_shared<ss::ReferenceLaneGate>()};
    return rt::spawn(lanes->start(std::move(start)));
  }

  std::shared_ptr<cdc::testing::FakeLink> link = cdc::testing::established_link();
  std::shared_ptr<cdc::WebRtcCarrier> carrier = cdc::WebRtcCarrier::build(link, std::nullopt, false);
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
  std::shared_ptr<ss::ForwarderFactory> lanes =
      dc_session_lanes(carrier, book, capture_mac::chain::ChainRegistry::make());
  feedback::SharedLedger ledger = book->claim_lane(1, 1);
  std::shared_ptr<ss::StopSignal> stop = ss::StopSignal::create();
};

TEST(ReferenceDcLaneRepair, ALostChunkOfAHeldUnitIsSentAgainOnTheLane) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    ScopedVar plt("TAVRIC_RTC_PLT_MS", std::nullopt);
    DcSession s;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(8);
    auto running = s.start_lane(std::move(rx), kSourceGen);

    // The viewer is told of the lane's repair and how to name it.
    auto announced = co_await rt::timeout(2s, notified(s.outbox->sent));
    CO_ASSERT(announced.has_value());
    CO_ASSERT(s.outbox->frames.size() == 1);
    const auto lane = nlohmann::json::parse(s.outbox->frames.front(), nullptr, false);
    CO_ASSERT(lane.is_object());
    EXPECT_EQ(lane.value("t", ""), "dc_repair_lane");
    EXPECT_EQ(lane.value("chunk_version", 0), 2);
    EXPECT_EQ(lane.value("source_gen", ""), std::to_string(kSourceGen));
    CO_ASSERT(s.link->created.size() == 1);
    const std::uint16_t stream = s.link->created[0]->id();

    // A key of three chunks goes out; the viewer lost the middle one.
    (void)tx.send(key_of(10, 40'000));
    CO_ASSERT(co_await until([&] { return unit_chunks(*s.link, stream, 3).size() == 3; }));
    const std::vector<Chunk> key = unit_chunks(*s.link, stream, 3);
    const cdc::testing::LaneAsk named(lane, key[0].wire_gen);
    const feedback::DcRepairAsk ask = named.ask(1, key[0].seq, 3, {1});
    auto started = s.book->repair_requests().dc_repair_request_versioned(ask);
    CO_ASSERT(!refused(started));
    auto receipt_rx = std::get<dc_repair::ReceiptReceiver>(std::move(started));
    auto waited = co_await rt::timeout(2s, std::move(receipt_rx));
    CO_ASSERT(waited.has_value() && waited->has_value());
    const dc_repair::Receipt receipt = **waited;
    EXPECT_EQ(receipt.outcome, std::nullopt)
        << dc_repair::refusal_name(receipt.outcome.value_or(dc_repair::Refusal::Owner));
    EXPECT_EQ(receipt.sent_bytes, key[1].bytes.size());
    const std::vector<Chunk> after = unit_chunks(*s.link, stream, 3);
    CO_ASSERT(after.size() == 4);
    EXPECT_EQ(after.back().bytes, key[1].bytes) << "the chunk sent again differs from the lost one";

    s.stop->trigger();
    auto joined = co_await std::move(running);
    EXPECT_TRUE(joined && *joined) << (joined && !*joined ? joined->error().text : "");
  }());
}

TEST(ReferenceDcLaneRepair, ALaneTakingUnitsOfAnyGenerationRunsWithoutRepair) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    ScopedVar plt("TAVRIC_RTC_PLT_MS", std::nullopt);
    DcSession s;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(8);
    auto running = s.start_lane(std::move(rx), 0);
    CO_ASSERT(co_await until([&] { return s.link->created.size() == 1; }));
    const std::uint16_t stream = s.link->created[0]->id();

    // Its units go out all the same, and nothing is told of repair.
    (void)tx.send(key_of(10, 40'000));
    CO_ASSERT(co_await until([&] { return unit_chunks(*s.link, stream, 3).size() == 3; }));
    EXPECT_TRUE(s.outbox->frames.empty());
    EXPECT_EQ(s.ledger->lock().ledger.repair_handle(), nullptr);

    s.stop->trigger();
    auto joined = co_await std::move(running);
    EXPECT_TRUE(joined && *joined) << (joined && !*joined ? joined->error().text : "");
  }());
}

}  // namespace
}  // namespace tavric_host::reference_host
