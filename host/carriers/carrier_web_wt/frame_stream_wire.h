// The bytes of the frame-stream wire: the header that opens every unit
// stream, and the tombstone datagram that tells the viewer which sequence
// numbers will never complete. Every number is big-endian.
//
//   single-stream unit header  FA lane seq:u32                       (6 bytes)
//   multistream unit header    FC lane sid:u32 epoch:u32 seq:u32     (14 bytes)
//   capacity probe unit header FE 00 sid:u32 epoch:u32 probe_seq:u32 (14 bytes)
//   single-stream tombstone    FB lane count:u8 count × seq:u32
//   multistream tombstone      FD lane sid:u32 epoch:u32 count:u32 count × seq:u32
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavric_host::carrier_web_wt {

inline constexpr std::size_t kTombstoneMaxSeqs = 255;

std::array<std::uint8_t, 6> single_stream_header(std::uint8_t lane, std::uint32_t seq);
std::array<std::uint8_t, 14> multistream_header(std::uint8_t lane, std::uint32_t sid, std::uint32_t epoch,
                                                std::uint32_t seq);
std::array<std::uint8_t, 14> probe_header(std::uint32_t sid, std::uint32_t epoch, std::uint16_t probe_seq);

// The tombstone datagrams for `seqs`, at most 255 sequence numbers each;
// none for an empty list.
std::vector<std::vector<std::uint8_t>> tombstones(bool multistream, std::uint8_t lane, std::uint32_t sid,
                                                  std::uint32_t epoch, std::span<const std::uint32_t> seqs);

}  // namespace tavric_host::carrier_web_wt
