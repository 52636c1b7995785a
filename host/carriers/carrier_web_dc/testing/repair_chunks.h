// What the chunk-repair tests of a data-channel lane send and read back: a
// key unit of a given size with bytes a test can check, the chunks the
// lane's channel carried, read from their headers, and the viewer's ask for
// some of them, named as the lane's "dc_repair_lane" notice names the lane.
//
//   auto key = unit_chunks(link, stream, 3);          // the chunks of 3-chunk units
//   const LaneAsk named(notice, key[0].wire_gen);
//   feedback::DcRepairAsk ask = named.ask(1, key[0].seq, 3, {1});
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/repair_requests.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::carrier_web_dc::testing {

// A key unit of `bytes` bytes (i * 13 + 5 at byte i) of the capture chain's
// generation `src_gen`.
inline video_au::BaseAu key_of(std::uint32_t fid, std::size_t bytes, std::uint64_t src_gen = 42) {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.fid = fid;
  au.src_gen = src_gen;
  au.ts_us = 1'000'000;
  au.codec = "avc1.42e01f";
  au.width = 640;
  au.height = 360;
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  au.data = media_core::frame::SharedBytes(std::move(data));
  return au;
}

// The big-endian number of `bytes` bytes at `at`.
inline std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

struct Chunk {
  std::uint32_t seq = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint64_t wire_gen = 0;
  std::vector<std::uint8_t> bytes;
};

// The repair chunks the link carried on `stream`, in order.
inline std::vector<Chunk> lane_chunks(FakeLink& link, std::uint16_t stream) {
  namespace dc = platform::webrtc::datachannel;
  std::vector<Chunk> out;
  const auto& streams = link.streams();
  for (std::size_t i = 0; i < streams.sent.size(); ++i) {
    const auto& [sid, m] = streams.sent[i];
    if (sid != stream || streams.ppids.at(i) == dc::kPpidDcep || m.size() < 36) continue;
    // [u32 seq][u16 index][u16 count] then "L4R2", lane incarnation, wire generation, deadline.
    out.push_back(Chunk{.seq = static_cast<std::uint32_t>(be(m, 0, 4)),
                        .index = static_cast<std::uint16_t>(be(m, 4, 2)),
                        .count = static_cast<std::uint16_t>(be(m, 6, 2)),
                        .wire_gen = be(m, 20, 8),
                        .bytes = m});
  }
  return out;
}

// The chunks of units of `count` chunks the link carried on `stream`.
inline std::vector<Chunk> unit_chunks(FakeLink& link, std::uint16_t stream, std::uint16_t count) {
  std::vector<Chunk> out;
  for (auto& c : lane_chunks(link, stream)) {
    if (c.count == count) out.push_back(std::move(c));
  }
  return out;
}

// The texts an ask names its lane by, from the lane's "dc_repair_lane"
// notice, owned here: the ask's texts are views and live as long as this.
struct LaneAsk {
  LaneAsk(const nlohmann::json& notice, std::uint64_t unit_wire_gen)
      : session(notice.value("session", "")),
        clock(notice.value("clock", "")),
        lane_inc(notice.value("lane_inc", "")),
        source_gen(notice.value("source_gen", "")),
        wire_gen(std::to_string(unit_wire_gen)) {}

  // The versioned ask for the `missing` chunks of the unit at `seq` (of
  // `count` chunks) on stream `sid`'s first epoch.
  feedback::DcRepairAsk ask(std::uint32_t sid, std::uint32_t seq, std::uint16_t count,
                            std::vector<std::uint16_t> missing) const {
    return feedback::DcRepairAsk{.chunk_version = 2,
                                 .session = session,
                                 .clock = clock,
                                 .lane_inc = lane_inc,
                                 .sid = sid,
                                 .epoch = 1,
                                 .source_gen = source_gen,
                                 .wire_gen = wire_gen,
                                 .seq = seq,
                                 .count = count,
                                 .missing = std::move(missing),
                                 .request = 1};
  }

  std::string session, clock, lane_inc, source_gen, wire_gen;
};

}  // namespace tavric_host::carrier_web_dc::testing
