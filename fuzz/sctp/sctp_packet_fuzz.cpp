// SCTP packets as a hostile peer sends them inside DTLS. The first byte picks
// the road: 0 the packet as it came (the checksum must hold), 1 the same with
// its checksum made right first (so the chunk walk is reached), 2 the chunk
// walk alone, 3 the message geometry of a size, 4 a sequence of packets
// (each a 2-byte length, then its bytes, checksum made right) sent to an
// association just set up, to its data path with messages in flight, and
// to an endpoint that never connected, with the clock moving between them. Whatever decodes must encode and decode
// again to the same chunks; the geometry must cover the message exactly with padded chunk sizes; the association stays
// up unless an ABORT under its tag ends it, and the idle endpoint never comes up, since a cookie cannot be forged. The
// data path survives whatever SACKs and DATA come, holds no more than its window and one chunk, and sends no packet
// over its MTU. 5 sends the packet sequence to a whole association, with
// messages under lifetimes and retransmission limits in flight, a stream
// reset asked and stream backlogs retired now and then: it sends nothing over its MTU, never leaves a deadline in the
// past after its timers ran, and ends only with a reason.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/sctp/association.h"
#include "platform/webrtc/sctp/data_path.h"
#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/handshake.h"
#include "platform/webrtc/sctp/packet.h"

using namespace platform::webrtc::sctp;

namespace {

void check_round_trip(const Packet& p) {
  // A decoded chunk came in under a 16-bit length, so it always encodes.
  auto again = encode_packet(p);
  if (!again) std::abort();
  auto back = decode_packet(*again);
  if (!back || !(*back == p)) std::abort();
}

HandshakeConfig side(std::uint32_t tag) { return HandshakeConfig{.local_tag = tag, .local_initial_tsn = tag}; }

void fix_checksum(Bytes& packet) {
  if (packet.size() < kCommonHeaderSize) return;
  for (std::size_t i = 8; i < 12; ++i) packet[i] = 0;
  std::uint32_t crc = crc32c(packet);
  for (std::size_t i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void sequence(ByteView in) {
  // The same key for every side: a fuzzed cookie gets no help from a key
  // the fuzzer could not know anyway.
  Handshake a(side(0x0A0A0A0A), CookieSigner(Bytes(32, 7)));
  Handshake b(side(0x0B0B0B0B), CookieSigner(Bytes(32, 7)));
  Handshake idle(side(0x0C0C0C0C), CookieSigner(Bytes(32, 7)));
  if (!a.connect(0)) std::abort();
  for (int round = 0; round < 4; ++round) {
    for (auto& p : a.take_outgoing()) b.handle(p, 0);
    for (auto& p : b.take_outgoing()) a.handle(p, 0);
  }
  if (b.state() != HandshakeState::established) std::abort();
  DataPathConfig config;
  DataPath data(*b.established(), config);
  for (std::uint16_t i = 0; i < 4; ++i) {
    if (!data.send(0, 51, Bytes(std::size_t{600} * (i + 1U), 0x5A), i % 2 == 1, 0)) std::abort();
  }
  (void)data.take_outgoing();
  std::uint64_t now = 0;
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    std::size_t n = std::size_t{in[at]} << 8 | in[at + 1];
    at += 2;
    n = std::min(n, in.size() - at);
    Bytes packet(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    fix_checksum(packet);
    now += packet.empty() ? 0 : packet[0] * 100U;
    b.on_timer(now);
    idle.on_timer(now);
    data.on_timer(now);
    if (auto p = decode_packet(packet)) {
      b.handle(*p, now);
      idle.handle(*p, now);
      data.handle(*p, now);
    }
    (void)b.take_outgoing();
    (void)idle.take_outgoing();
    for (const auto& out : data.take_outgoing()) {
      auto wire = encode_packet(out);
      if (!wire || wire->size() > config.mtu) std::abort();
    }
    (void)data.take_messages();
    if (data.held_bytes() > config.receive_window + kMaxChunkLength) std::abort();
    if (b.state() != HandshakeState::established && b.state() != HandshakeState::failed) std::abort();
    if (idle.state() != HandshakeState::closed) std::abort();
  }
}

AssociationConfig whole(std::uint32_t tag) {
  AssociationConfig c;
  c.handshake = side(tag);
  return c;
}

void association_sequence(ByteView in) {
  Association a(whole(0x0A0A0A0A), CookieSigner(Bytes(32, 7)));
  Association b(whole(0x0B0B0B0B), CookieSigner(Bytes(32, 7)));
  if (!a.connect(0)) std::abort();
  for (int round = 0; round < 4; ++round) {
    for (auto& p : a.take_outgoing()) b.handle(p, 0);
    for (auto& p : b.take_outgoing()) a.handle(p, 0);
  }
  if (b.state() != AssociationState::established) std::abort();
  for (std::uint16_t i = 0; i < 6; ++i) {
    ReliabilityLimit limit;
    if (i % 3 == 1) limit.lifetime_ms = 50U * i;
    if (i % 3 == 2) limit.max_retransmits = i % 2;
    if (!b.send(i % 3, 51, Bytes(std::size_t{700} * (i + 1U), 0x5A), i % 2 == 1, 0, limit)) std::abort();
  }
  if (!b.reset_streams({2}, 0)) std::abort();
  std::uint64_t now = 0;
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    std::size_t n = std::size_t{in[at]} << 8 | in[at + 1];
    at += 2;
    n = std::min(n, in.size() - at);
    Bytes packet(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    fix_checksum(packet);
    now += packet.empty() ? 0 : packet[0] * 100U;
    b.on_timer(now);
    if (auto d = b.deadline_ms(); d && *d <= now) std::abort();
    if (auto p = decode_packet(packet)) b.handle(*p, now);
    if (packet.size() > 1 && packet[0] % 7 == 0) (void)b.abandon_stream_backlog(packet[1] % 3, now);
    for (const auto& out : b.take_outgoing()) {
      auto wire = encode_packet(out);
      if (!wire || wire->size() > kMaxPacketSize) std::abort();
    }
    (void)b.take_messages();
    (void)b.take_reset_streams();
    if (b.state() == AssociationState::failed && b.failure().empty()) std::abort();
    if (b.state() == AssociationState::connecting) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t road = data[0] % 6;
  ByteView in(data + 1, size - 1);
  // Re-encoding reorders known INIT parameters, which may move a pad by a
  // few bytes: stay clear of the 65,535-byte chunk limit.
  bool comparable = in.size() < 60000;

  switch (road) {
    case 0:
    case 1: {
      Bytes packet(in.begin(), in.end());
      if (road == 1) fix_checksum(packet);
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
        for (const auto& c : *chunks) {
          if (!encode_chunk(c, again)) std::abort();
        }
        auto back = decode_chunks(again);
        if (!back || !(*back == *chunks)) std::abort();
      }
      break;
    }
    case 4: sequence(in); break;
    case 5: association_sequence(in); break;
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
