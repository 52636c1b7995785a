// The stream forwarder and its lane loop over the WebRTC carrier: the same
// generic pump that runs over WebTransport, with the carrier's own lanes,
// writers, admission and pacer under it, against a viewer in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/lane_loop/lane_writer.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "platform/env/env.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace dc = platform::webrtc::datachannel;
using namespace std::chrono_literals;

// The lane loop reads a data-channel writer's outage holes at its chunk
// geometry.
static_assert(lane_loop::PollsOutages<DcWriter> && lane_loop::KnowsRepairVersion<DcWriter>);
using platform::env::ScopedVar;

// A lane without a chroma half never starts its pump.
struct NoChroma {
  rt::Task<bool> operator()(stream_supervisor::ChromaPumpRun<DcWriter>) const { co_return true; }
};

video_au::BaseAu unit_of(std::uint8_t kind, std::uint32_t fid, std::size_t bytes) {
  video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = 1;
  au.ts_us = 1'000'000 + std::uint64_t{fid} * 16'667;
  au.codec = "avc1.42e01f";
  au.width = 640;
  au.height = 360;
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(std::size_t{fid} * 7 + i * 13);
  au.data = media_core::frame::SharedBytes(std::move(data));
  return au;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The lane frame the viewer must find for `au`.
std::vector<std::uint8_t> frame_of(const video_au::BaseAu& au) {
  std::vector<std::uint8_t> payload;
  put_be(payload, au.fid, 4);
  put_be(payload, au.ts_us, 8);
  const auto data = au.data.span();
  payload.insert(payload.end(), data.begin(), data.end());
  return *wire::frame_message(au.kind, payload);
}

std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// The viewer's side of one lane: every unit put back together from its
// chunk headers (u32 unit sequence, u16 index, u16 count), in sequence
// order; a unit with a chunk missing, twice or out of its count is an error.
struct Reassembled {
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::string> problems;
};

Reassembled reassemble(const testing::RecordingStreams& streams, std::uint16_t stream) {
  std::map<std::uint32_t, std::map<std::uint16_t, std::vector<std::uint8_t>>> chunks;
  std::map<std::uint32_t, std::uint16_t> counts;
  Reassembled out;
  for (std::size_t i = 0; i < streams.sent.size(); ++i) {
    const auto& [sid, message] = streams.sent[i];
    if (sid != stream || streams.ppids.at(i) == dc::kPpidDcep) continue;
    if (message.size() < lane::kChunkHeader) {
      out.problems.push_back("short chunk");
      continue;
    }
    const auto seq = static_cast<std::uint32_t>(be(message, 0, 4));
    const auto index = static_cast<std::uint16_t>(be(message, 4, 2));
    const auto count = static_cast<std::uint16_t>(be(message, 6, 2));
    if (counts.contains(seq) && counts[seq] != count) out.problems.push_back("count changed");
    counts[seq] = count;
    if (index >= count ||
        !chunks[seq].emplace(index, std::vector<std::uint8_t>(message.begin() + 8, message.end())).second)
      out.problems.push_back("chunk " + std::to_string(index) + " of unit " + std::to_string(seq));
  }
  for (auto& [seq, parts] : chunks) {
    if (parts.size() != counts[seq]) {
      out.problems.push_back("unit " + std::to_string(seq) + " incomplete");
      continue;
    }
    std::vector<std::uint8_t> unit;
    for (auto& [index, bytes] : parts) unit.insert(unit.end(), bytes.begin(), bytes.end());
    out.units.push_back(std::move(unit));
  }
  return out;
}

TEST(LanePump, TheLaneLoopCarriesEachUnitToItsVideoLaneByteEqual) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    ScopedVar plt("TAVRIC_RTC_PLT_MS", std::nullopt);
    auto link = testing::established_link();
    std::shared_ptr<const WebRtcCarrier> carrier = WebRtcCarrier::build(link, std::nullopt, false);

    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(8);
    auto stop = stream_supervisor::StopSignal::create();
    forwarder::SecondaryInputs<WebRtcCarrier> in{.carrier = carrier,
                                                 .ident = wire::StreamIdent{0, 1, {}},
                                                 .base = std::move(rx),
                                                 .stop = stop,
                                                 .gate = std::make_shared<stream_supervisor::ReferenceLaneGate>()};
    forwarder::LaneLoopBody<DcWriter> body{.ports = [](const wire::StreamIdent&) {
      return forwarder::LanePorts{.ledger = std::make_shared<lane_queue::testing::FakeLedger>()};
    }};
    auto running = rt::spawn(forwarder::run_secondary_forwarder_with_gate<forwarder::CarrierKind::DataChannel>(
        std::move(in), body, NoChroma{}));

    // A key of three chunks, then a delta of one.
    const std::vector<video_au::BaseAu> sent{unit_of(wire::KIND_KEY, 10, 40'000), unit_of(wire::KIND_DELTA, 11, 3'000)};
    co_await rt::sleep(1ms);
    for (const auto& au : sent) {
      (void)tx.send(au);
      co_await rt::sleep(100ms);
    }
    stop->trigger();
    auto joined = co_await std::move(running);
    EXPECT_TRUE(joined && *joined) << (joined && !*joined ? joined->error().text : "");

    EXPECT_EQ(link->created.size(), 1u);
    if (link->created.empty()) co_return;
    EXPECT_EQ(link->created[0]->label(), "video-0");
    const Reassembled got = reassemble(link->streams(), link->created[0]->id());
    EXPECT_TRUE(got.problems.empty()) << got.problems.front();
    // The lane loop's INIT, the writer's copy of it before the key, the
    // key, the delta.
    EXPECT_EQ(got.units.size(), 4u);
    if (got.units.size() != 4) co_return;
    EXPECT_EQ(got.units[0].at(0), wire::KIND_INIT);
    EXPECT_TRUE(lane::frame_aligned(got.units[0]));
    EXPECT_EQ(got.units[1], got.units[0]);
    EXPECT_EQ(got.units[2], frame_of(sent[0]));
    EXPECT_EQ(got.units[3], frame_of(sent[1]));
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
