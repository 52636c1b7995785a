// What the chunk-repair tests of a data-channel lane send and read back: a
// key unit of a given size with bytes a test can check, and the chunks the
// lane's channel carried, read from their headers.
//
//   auto sent = lane_chunks(link, stream);   // every chunk the stream carried
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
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

}  // namespace tavric_host::carrier_web_dc::testing
