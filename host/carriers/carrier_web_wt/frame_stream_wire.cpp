/*
 * Fills fixed-size unit headers in place through one big-endian writer, and cuts a list of
 * sequence numbers into tombstone datagrams. The multistream tombstone layout is delegated to the
 * shared wire code, while the single-stream one is written here. No state is kept between calls.
 */
#include "host/carriers/carrier_web_wt/frame_stream_wire.h"

#include <algorithm>

#include "host/media/wire/lane_frame.h"

namespace tavric_host::carrier_web_wt {

namespace {
// Shifting keeps the byte order independent of the host: 0x01020304 is stored as 01 02 03 04. The
// caller must provide four writable bytes at `at`.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::array<std::uint8_t, 6> single_stream_header(std::uint8_t lane, std::uint32_t seq) {
  std::array<std::uint8_t, 6> h{0xFA, lane};
  put_u32(&h[2], seq);
  return h;
}

std::array<std::uint8_t, 14> multistream_header(std::uint8_t lane, std::uint32_t sid, std::uint32_t epoch,
                                                std::uint32_t seq) {
  std::array<std::uint8_t, 14> h{0xFC, lane};
  put_u32(&h[2], sid);
  put_u32(&h[6], epoch);
  put_u32(&h[10], seq);
  return h;
}

std::array<std::uint8_t, 14> probe_header(std::uint32_t sid, std::uint32_t epoch, std::uint16_t probe_seq) {
  std::array<std::uint8_t, 14> h{0xFE, 0x00};
  put_u32(&h[2], sid);
  put_u32(&h[6], epoch);
  // The 16-bit value widens to 32 bits, so bytes 10 and 11 are zero.
  put_u32(&h[10], probe_seq);
  return h;
}

std::vector<std::vector<std::uint8_t>> tombstones(bool multistream, std::uint8_t lane, std::uint32_t sid,
                                                  std::uint32_t epoch, std::span<const std::uint32_t> seqs) {
  std::vector<std::vector<std::uint8_t>> out;
  while (!seqs.empty()) {
    // The cap lets n fit the one-byte count: 600 numbers split into 255, 255 and 90.
    const std::size_t n = std::min(seqs.size(), kTombstoneMaxSeqs);
    const auto chunk = seqs.first(n);
    if (multistream) {
      out.push_back(wire::multistream_tombstone(lane, sid, epoch, chunk));
    } else {
      std::vector<std::uint8_t> d{0xFB, lane, static_cast<std::uint8_t>(n)};
      // Must come before the writes below; it keeps the three header bytes and grows the datagram
      // to 1023 bytes at n = 255.
      d.resize(3 + 4 * n);
      for (std::size_t i = 0; i < n; ++i) put_u32(&d[3 + 4 * i], chunk[i]);
      out.push_back(std::move(d));
    }
    seqs = seqs.subspan(n);
  }
  return out;
}

}  // namespace tavric_host::carrier_web_wt
