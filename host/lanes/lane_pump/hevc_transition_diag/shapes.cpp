#include "host/lanes/lane_pump/hevc_transition_diag/shapes.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

namespace {

namespace np = native_payload;

unsigned nal_type_of(std::uint8_t first) { return (first >> 1) & 0x3F; }
bool is_vcl(std::uint8_t first) { return (first & 0x40) == 0; }

std::string first_text(std::optional<bool> first) {
  if (!first) return "None";
  return *first ? "Some(true)" : "Some(false)";
}

std::string fu_shape(Bytes p) {
  const unsigned fu_type = p[2] & 0x3F;
  const bool start = (p[2] & 0x80) != 0;
  const bool end = (p[2] & 0x40) != 0;
  std::optional<bool> first;
  if (start && p.size() > 3 && fu_type < 32) first = (p[3] & 0x80) != 0;
  return fmt::format("FU{}:S{}:E{}:first{}", fu_type, start ? 1 : 0, end ? 1 : 0, first_text(first));
}

std::string ap_shape(Bytes p) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
  std::size_t at = 2;
  while (at + 2 <= p.size()) {
    const std::size_t size = std::size_t{p[at]} << 8 | p[at + 1];
    if (size < 2 || at + 2 + size > p.size()) break;
    units.emplace_back(nal_type_of(p[at + 2]), size);
    at += 2 + size;
  }
  return "AP" + pairs_text(units);
}

// The SipHash state over a byte stream fed in pieces.
class SipHash13 {
 public:
  void write(Bytes data) {
    for (const std::uint8_t b : data) {
      tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xFF} << 56));
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  // Both keys are 0, so the state starts at the constants alone.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::string payload_shape(Bytes p) {
  if (p.size() < 2) return "short";
  const unsigned type = nal_type_of(p[0]);
  if (type == np::kHevcFu && p.size() > 2) return fu_shape(p);
  if (type == np::kHevcAp) return ap_shape(p);
  std::optional<bool> first;
  if (p.size() > 2 && is_vcl(p[0])) first = (p[2] & 0x80) != 0;
  return fmt::format("NAL{}:first{}", type, first_text(first));
}

std::string wire_text(const platform::webrtc::rtp::Packet& packet) {
  const Bytes p = packet.payload_view();
  const unsigned type = !p.empty() ? nal_type_of(p[0]) : 0;
  const char* marker = packet.header.marker ? "M" : "";
  if (type == np::kHevcSps && p.size() >= 4) {
    return fmt::format("SPS(m{},b3=0x{:02x})", packet.header.marker ? 1 : 0, p[3]);
  }
  if (type == np::kHevcFu && p.size() >= 3) return fmt::format("FU{:02}{}", p[2] & 0x3F, marker);
  return fmt::format("t{}{}", type, marker);
}

UnitLayout unit_layout(Bytes access_unit) {
  UnitLayout out;
  SipHash13 hash;
  for (const auto nal : np::hevc_nal_units(access_unit)) {
    const Bytes unit(nal.data(), nal.size());
    ++out.nal_count;
    const unsigned type = nal_type_of(unit[0]);
    NalEntry entry{.length = unit.size(), .nal_type = type};
    if (is_vcl(unit[0])) {
      ++out.slice_count;
      const char flag = unit.size() == 2 ? '?' : ((unit[2] & 0x80) != 0 ? '1' : '0');
      if (out.slice_flags.size() < kMaxSliceFlags) {
        out.slice_flags.push_back(flag);
      } else {
        out.slice_flags_truncated = true;
      }
      if (unit.size() > 2) entry.first_slice = (unit[2] & 0x80) != 0 ? 1 : 0;
    }
    if (out.nals.size() < kMaxLayoutEntries) {
      out.nals.push_back(entry);
    } else {
      out.layout_truncated = true;
    }
    if (type == np::kHevcVps || type == np::kHevcSps || type == np::kHevcPps) {
      const auto type_byte = static_cast<std::uint8_t>(type);
      const std::uint64_t length = unit.size();
      std::uint8_t length_bytes[sizeof length];
      std::memcpy(length_bytes, &length, sizeof length);  // the host's byte order
      hash.write(Bytes(&type_byte, 1));
      hash.write(length_bytes);
      hash.write(unit);
      out.params.push_back({.hex = hex_of(unit.first(std::min(unit.size(), kMaxParamHexBytes))),
                            .length = unit.size(),
                            .nal_type = type,
                            .truncated = unit.size() > kMaxParamHexBytes});
    }
  }
  out.param_hash = hash.finish();
  return out;
}

std::uint64_t siphash13(Bytes data) {
  SipHash13 hash;
  hash.write(data);
  return hash.finish();
}

std::string hex_of(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string pairs_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}({}, {})", i == 0 ? "" : ", ", pairs[i].first, pairs[i].second);
  }
  return out + "]";
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace tavric_host::lane_pump::hevc_transition_diag
