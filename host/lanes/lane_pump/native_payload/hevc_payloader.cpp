/*
 * Cuts an Annex B access unit into NAL units and turns them into RTP payloads in stream order.
 * Parameter sets gather in a pending list, which is emptied ahead of the next slice or other unit
 * and once more at the end; the rest go out whole or in fragments. The cutter leaves out units
 * under 2 bytes, and the other helpers rely on that when they read both header bytes.
 */
#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"

#include <cstdint>

namespace tavric_host::lane_pump::native_payload {
namespace {

unsigned nal_type(ByteView nal) { return (nal[0] >> 1) & 0x3F; }

// `byte` counts from the start of the NAL header. A unit too short to have that byte is copied
// unchanged.
Bytes copy_clearing(ByteView nal, std::size_t byte) {
  Bytes out(nal.begin(), nal.end());
  if (out.size() > byte) out[byte] &= static_cast<std::uint8_t>(~0x20);
  return out;
}

// Aggregation is all or nothing. Sets of 30, 40 and 8 bytes need 2 + 32 + 42 + 10 = 86 bytes, so
// at a limit of 85 they go out as three payloads.
void flush(std::vector<Bytes>& pending, std::size_t limit, std::vector<Bytes>& out) {
  if (pending.empty()) return;
  std::size_t aggregate = 2;
  for (const auto& p : pending) aggregate += 2 + p.size();
  if (pending.size() >= 2 && aggregate <= limit) {
    Bytes ap;
    ap.reserve(aggregate);
    ap.push_back(static_cast<std::uint8_t>((pending.front()[0] & 0x81) | (kHevcAp << 1)));
    ap.push_back(pending.front()[1]);
    for (const auto& p : pending) {
      ap.push_back(static_cast<std::uint8_t>(p.size() >> 8));
      ap.push_back(static_cast<std::uint8_t>(p.size()));
      ap.insert(ap.end(), p.begin(), p.end());
    }
    out.push_back(std::move(ap));
  } else {
    for (auto& p : pending) out.push_back(std::move(p));
  }
  pending.clear();
}

// The NAL header is not sent as such: its type moves to the FU header, its other bits stay in the
// first two bytes. The caller comes here only with a unit over the limit, so the body exceeds one
// piece and no fragment carries both the start bit (0x80) and the end bit (0x40).
void fragment(ByteView nal, unsigned type, std::size_t limit, std::vector<Bytes>& out) {
  const auto header0 = static_cast<std::uint8_t>((nal[0] & 0x81) | (kHevcFu << 1));
  const auto fu_type = static_cast<std::uint8_t>(type == kHevcIdrWRadl ? kHevcIdrNLp : type);
  const std::size_t piece = limit - 3;
  ByteView body = nal.subspan(2);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::uint8_t fu = fu_type;
    if (at == 0) fu |= 0x80;
    if (at + n == body.size()) fu |= 0x40;
    Bytes p;
    p.reserve(3 + n);
    p.push_back(header0);
    p.push_back(nal[1]);
    p.push_back(fu);
    p.insert(p.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
             body.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<ByteView> hevc_nal_units(ByteView s) {
  struct Start {
    std::size_t nal, prefix;
  };
  std::vector<Start> starts;
  const std::size_t len = s.size();
  if (len >= 3) {
    std::size_t o = 0;
    for (;;) {
      if (s[o] == 0 && s[o + 1] == 0 && s[o + 2] == 1) {
        // A zero right before the three-byte code belongs to the prefix, not to the unit before
        // it. In 00 00 00 01 40 the match is at 1, the unit starts at 4 and the prefix at 0.
        starts.push_back({o + 3, (o > 0 && s[o - 1] == 0) ? o - 1 : o});
        if (o + 6 > len) break;
        o += 3;
      } else {
        if (o + 4 > len) break;
        o += 1;
      }
    }
  }
  std::vector<ByteView> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].prefix : len;
    if (end < starts[k].nal + 2) continue;
    units.push_back(s.subspan(starts[k].nal, end - starts[k].nal));
  }
  return units;
}

std::vector<Bytes> TavricHevcPayloader::payloads(std::size_t limit, ByteView frame) {
  std::vector<Bytes> out;
  std::vector<Bytes> pending;
  for (ByteView nal : hevc_nal_units(frame)) {
    const unsigned type = nal_type(nal);
    switch (type) {
      case kHevcVps: pending.push_back(copy_clearing(nal, 6)); continue;
      case kHevcSps: pending.push_back(copy_clearing(nal, 3)); continue;
      case kHevcPps: pending.emplace_back(nal.begin(), nal.end()); continue;
      case kHevcAud: continue;
      default: break;
    }
    // Sets that came before this unit must leave before it, or the receiver would get a slice
    // ahead of the sets it refers to.
    flush(pending, limit, out);
    if (nal.size() <= limit) {
      Bytes single(nal.begin(), nal.end());
      if (type == kHevcIdrWRadl) single[0] = static_cast<std::uint8_t>((single[0] & 0x81) | (kHevcIdrNLp << 1));
      out.push_back(std::move(single));
    } else if (limit >= 4) {
      fragment(nal, type, limit, out);
    }
  }
  flush(pending, limit, out);
  return out;
}

platform::webrtc::Result<std::vector<Bytes>> TavricHevcPayloader::payload(std::size_t limit, ByteView frame) {
  return payloads(limit, frame);
}

}  // namespace tavric_host::lane_pump::native_payload
