// SCTP packets as a hostile peer sends them inside DTLS. The first byte picks
// the road: 0 the packet as it came (the checksum must hold), 1 the same with
// its checksum made right first (so the chunk walk is reached), 2 the chunk
// walk alone, 3 the message geometry of a size. Whatever decodes must
// encode and decode again to the same chunks; the geometry must cover the
// message exactly with padded chunk sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/packet.h"

using namespace platform::webrtc::sctp;

namespace {

void check_round_trip(const Packet& p) {
  Bytes again = encode_packet(p);
  auto back = decode_packet(again);
  if (!back || !(*back == p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t road = data[0] % 4;
  ByteView in(data + 1, size - 1);
  // Re-encoding reorders known INIT parameters, which may move a pad by a
  // few bytes: stay clear of the 65,535-byte chunk limit.
  bool comparable = in.size() < 60000;

  switch (road) {
    case 0:
    case 1: {
      Bytes packet(in.begin(), in.end());
      if (road == 1 && packet.size() >= kCommonHeaderSize) {
        for (std::size_t i = 8; i < 12; ++i) packet[i] = 0;
        std::uint32_t crc = crc32c(packet);
        for (std::size_t i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      }
      auto p = decode_packet(packet);
      if (!p) {
        if (p.error().message.empty()) std::abort();
      } else if (comparable) {
        check_round_trip(*p);
      }
      break;
    }
    case 2: {
      auto chunks = decode_chunks(in);
      if (chunks && comparable) {
        Bytes again;
        for (const auto& c : *chunks) encode_chunk(c, again);
        auto back = decode_chunks(again);
        if (!back || !(*back == *chunks)) std::abort();
      }
      break;
    }
    default: {
      std::size_t n = 0;
      std::size_t payload = kMaxFragmentPayload;
      for (std::size_t i = 0; i < in.size() && i < 3; ++i) n = n << 8 | in[i];
      if (in.size() > 3) payload = in[3] % 16 == 0 ? kMaxFragmentPayload : in[3] % 16;
      auto g = message_geometry(n, payload);
      if (!g) {
        if (n != 0 && n <= kMaxAtomicMessage) std::abort();
        break;
      }
      std::uint64_t total = 0;
      for (const auto& f : *g) {
        if (f.user_bytes == 0 || f.user_bytes > payload || f.chunk_bytes % 4 != 0 ||
            f.chunk_bytes < f.user_bytes + 16 || f.chunk_bytes > f.user_bytes + 19) {
          std::abort();
        }
        total += f.user_bytes;
      }
      if (total != n) std::abort();
      break;
    }
  }
  return 0;
}
