/*
 * Turns the RTP packets of one frame into XOR parity payloads and prices that work from lengths
 * alone. A packet goes through normalize_original, then BlockGenerator::push, which gathers a
 * block and calls parity03 for each selection once the block closes. quote_frame cuts blocks and
 * selects positions by the same rules, so a change to one must be made in the other. The
 * generator's open block and its count are the only state kept between calls.
 */
#include "host/policy/native_fec/parity.h"

#include <algorithm>
#include <array>
#include <limits>

#include "host/policy/native_fec/session_credit.h"

namespace tavric_host::native_fec {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8U) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24U) | (std::uint32_t{p[1]} << 16U) | (std::uint32_t{p[2]} << 8U) | p[3];
}

// These three read fixed header offsets without a bounds check, so callers first make sure of 12
// bytes.
std::uint16_t sequence_of(std::span<const std::uint8_t> p) { return be16(p.data() + 2); }
std::uint32_t timestamp_of(std::span<const std::uint8_t> p) { return be32(p.data() + 4); }
std::uint32_t ssrc_of(std::span<const std::uint8_t> p) { return be32(p.data() + 8); }

// The URI negotiated for extension `id`, or none.
const std::string* uri_of(const ExtensionMap& map, unsigned id) {
  for (const auto& [ext_id, uri] : map) {
    if (ext_id == id) return &uri;
  }
  return nullptr;
}

// Zeroes the transport-wide sequence and refuses what protection may not
// carry, for one element of `length` bytes at `value`.
std::expected<void, FecError> normalize_element(const ExtensionMap& map, unsigned id, std::uint8_t* value,
                                                std::size_t length) {
  const std::string* uri = uri_of(map, id);
  if (uri == nullptr) return std::unexpected(FecError::UnsupportedExtension);
  if (*uri == kTransportWideCcUri) {
    // Zeroed in place with the length kept, so the covered copy is as long as the packet sent.
    std::fill(value, value + length, std::uint8_t{0});
    return {};
  }
  if (*uri == kPlayoutDelayUri) return {};
  return std::unexpected(FecError::UnsupportedExtension);
}

// Walks the header extension block [begin, end) of `copy`.
std::expected<void, FecError> normalize_extensions(const ExtensionMap& map, std::uint16_t profile, std::uint8_t* begin,
                                                   std::uint8_t* end) {
  const bool one_byte = profile == 0xBEDE;
  // The low four bits are masked off, so 0x1000 to 0x100F all select the two-byte form.
  const bool two_byte = (profile & 0xFFF0U) == 0x1000;
  if (!one_byte && !two_byte) return std::unexpected(FecError::UnsupportedExtension);
  std::uint8_t* p = begin;
  while (p < end) {
    if (*p == 0) {  // padding between elements
      ++p;
      continue;
    }
    unsigned id = 0;
    std::size_t length = 0;
    if (one_byte) {
      id = *p >> 4U;
      if (id == 15) break;  // the rest is to be ignored
      // The one-byte form stores the length less one: 0x31 is id 3 with 2 bytes of value, 0x52 is
      // id 5 with 3.
      length = (*p & 0x0FU) + 1U;
      p += 1;
    } else {
      if (end - p < 2) return std::unexpected(FecError::InvalidPacket);
      id = p[0];
      length = p[1];
      p += 2;
    }
    // Must come before normalize_element, which writes `length` bytes at `p`; an oversized element
    // would otherwise reach into the payload or past the copy.
    if (static_cast<std::size_t>(end - p) < length) return std::unexpected(FecError::InvalidPacket);
    if (auto ok = normalize_element(map, id, p, length); !ok) return ok;
    p += length;
  }
  return {};
}

}  // namespace

std::string_view name_of(FecError e) noexcept {
  switch (e) {
    case FecError::InvalidPacket: return "InvalidPacket";
    case FecError::UnsupportedExtension: return "UnsupportedExtension";
    case FecError::NotContiguous: return "NotContiguous";
    case FecError::BlockLimit: return "BlockLimit";
  }
  return "Unknown";
}

// Each length field is checked against the packet before the bytes behind it are read, and
// `header` moves forward over the CSRC list and the extension block until it marks the payload.
// The caller's packet stays unchanged.
std::expected<Packet, FecError> normalize_original(std::span<const std::uint8_t> packet,
                                                   const ExtensionMap& extensions) {
  if (packet.size() < kRtpHeaderBytes || packet.size() > kMaxOriginalBytes || (packet[0] >> 6U) != 2 ||
      (packet[0] & 0x20U) != 0) {
    return std::unexpected(FecError::InvalidPacket);
  }
  Packet copy(packet.begin(), packet.end());
  // The low four bits count 4-byte CSRC entries: a count of 2 makes the header 12 + 8 = 20 bytes.
  std::size_t header = kRtpHeaderBytes + std::size_t{4} * (copy[0] & 0x0FU);
  if (header > copy.size()) return std::unexpected(FecError::InvalidPacket);
  if ((copy[0] & 0x10U) != 0) {
    if (header + 4 > copy.size()) return std::unexpected(FecError::InvalidPacket);
    const std::uint16_t profile = be16(copy.data() + header);
    const std::size_t words = be16(copy.data() + header + 2);
    const std::size_t block = header + 4;
    // `words` counts 4-byte units after the 4-byte extension head. With no CSRCs and 2 words, the
    // block runs from byte 16 to byte 24.
    if (block + 4 * words > copy.size()) return std::unexpected(FecError::InvalidPacket);
    if (auto ok = normalize_extensions(extensions, profile, copy.data() + block, copy.data() + block + 4 * words);
        !ok) {
      return std::unexpected(ok.error());
    }
    header = block + 4 * words;
  }
  if (header >= copy.size()) return std::unexpected(FecError::InvalidPacket);  // no payload
  return copy;
}

// XORs the members into a header and a body in one pass, checking each member before it is mixed
// in. The packet with the earliest sequence number must come first, since the offsets are counted
// from it.
std::expected<Packet, FecError> parity03(std::span<const std::span<const std::uint8_t>> covered) {
  if (covered.empty() || covered.size() > kBlockOriginals) return std::unexpected(FecError::NotContiguous);
  const std::span<const std::uint8_t> first = covered.front();
  if (first.size() < kRtpHeaderBytes) return std::unexpected(FecError::InvalidPacket);
  std::size_t longest = 0;
  for (const auto& m : covered) longest = std::max(longest, m.size());
  // The base belongs to this parity's first member, not to the block: a parity over positions 2
  // and 3 counts from position 2.
  const std::uint16_t base = sequence_of(first);
  std::array<std::uint8_t, 4> header{};  // bytes 0-1 and the length recovery
  std::array<std::uint8_t, 4> timestamp{};
  std::uint16_t mask = 0;
  // 20 header bytes plus the longest packet less its 12-byte RTP header. The zero fill stands in
  // for the missing tail of shorter packets and leaves bytes 9 to 11 at zero.
  Packet out(longest + 8, 0);
  for (const auto& m : covered) {
    if (m.size() < kRtpHeaderBytes || m.size() > kMaxOriginalBytes || (m[0] >> 6U) != 2 ||
        ssrc_of(m) != ssrc_of(first)) {
      return std::unexpected(FecError::InvalidPacket);
    }
    // The cast wraps modulo 65,536: base 65,530 and sequence 2 give offset 8. A packet before the
    // base wraps to a large offset and is refused below.
    const auto offset = static_cast<std::uint16_t>(sequence_of(m) - base);
    // Offset 0 maps to bit 14 and offset 14 to bit 0. The min keeps the shift count in range for
    // offsets that the next line refuses.
    const auto bit = static_cast<std::uint16_t>(1U << (14U - std::min<unsigned>(offset, 14)));
    if (offset >= kBlockOriginals || (mask & bit) != 0) return std::unexpected(FecError::NotContiguous);
    mask |= bit;
    // Fits 16 bits because an original is at most 65,547 bytes, and 65,547 - 12 = 65,535.
    const auto body_length = static_cast<std::uint16_t>(m.size() - kRtpHeaderBytes);
    header[0] ^= m[0];
    header[1] ^= m[1];
    header[2] ^= static_cast<std::uint8_t>(body_length >> 8U);
    header[3] ^= static_cast<std::uint8_t>(body_length & 0xFFU);
    for (std::size_t i = 0; i < 4; ++i) timestamp[i] ^= m[4 + i];
    std::uint8_t* __restrict body = out.data() + 20;
    const std::uint8_t* __restrict src = m.data() + kRtpHeaderBytes;
    for (std::size_t i = 0; i < body_length; ++i) body[i] ^= src[i];
  }
  // An odd number of members leaves version 2 standing in the top two bits, so they are cleared.
  out[0] = header[0] & 0x3FU;
  out[1] = header[1];
  out[2] = header[2];
  out[3] = header[3];
  std::copy(timestamp.begin(), timestamp.end(), out.begin() + 4);
  out[8] = 1;
  std::copy(first.begin() + 8, first.begin() + 12, out.begin() + 12);
  out[16] = static_cast<std::uint8_t>(base >> 8U);
  out[17] = static_cast<std::uint8_t>(base & 0xFFU);
  // Members at offsets 0 and 2 give mask 0x5000, written as 0xD000 with the k bit.
  const auto k_and_mask = static_cast<std::uint16_t>(0x8000U | mask);
  out[18] = static_cast<std::uint8_t>(k_and_mask >> 8U);
  out[19] = static_cast<std::uint8_t>(k_and_mask & 0xFFU);
  return out;
}

// For n = 3 the sets are {1, 3} and {2, 3}; bits 2 and 3 select nothing and are left out. Four
// bits reach positions 1 to 15 only, as 16 would fall in no set.
std::vector<std::vector<std::size_t>> parity_positions(std::size_t n, bool single_parity) {
  std::vector<std::vector<std::size_t>> sets;
  if (n == 0) return sets;
  if (single_parity) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i + 1;
    sets.push_back(std::move(all));
    return sets;
  }
  for (unsigned bit = 0; bit < 4; ++bit) {
    std::vector<std::size_t> set;
    for (std::size_t p = 1; p <= n; ++p) {
      if ((p >> bit) & 1U) set.push_back(p);
    }
    if (!set.empty()) sets.push_back(std::move(set));
  }
  return sets;
}

// `pushed_` counts accepted originals and goes back neither when a block closes nor when one is
// dropped, so a generator takes 512 in its life and each frame needs its own.
std::expected<std::vector<Packet>, FecError> BlockGenerator::push(Packet original, bool last) {
  const auto drop = [this](FecError e) -> std::expected<std::vector<Packet>, FecError> {
    pending_.clear();
    pending_bytes_ = 0;
    return std::unexpected(e);
  };
  if (pushed_ >= kFrameOriginals || original.size() < kRtpHeaderBytes || original.size() > kMaxOriginalBytes ||
      pending_bytes_ + original.size() > kBlockBytes) {
    return drop(FecError::BlockLimit);
  }
  if (!pending_.empty()) {
    const Packet& first = pending_.front();
    // The expected sequence is cast back to 16 bits so that a block may run from 65,535 on to 0.
    if (ssrc_of(original) != ssrc_of(first) || timestamp_of(original) != timestamp_of(first) ||
        sequence_of(original) != static_cast<std::uint16_t>(sequence_of(first) + pending_.size())) {
      return drop(FecError::NotContiguous);
    }
  }
  pending_bytes_ += original.size();
  pending_.push_back(std::move(original));
  pushed_ += 1;
  std::vector<Packet> parities;
  if (pending_.size() < kBlockOriginals && !last) return parities;
  const std::size_t n = pending_.size();
  // The selection without building position lists: parity i covers the
  // 1-based positions with bit i set (one parity over all when single).
  const unsigned sets = single_parity_ ? 1 : 4;
  // The spans point into `pending_`, which therefore must not change until the last parity is
  // built.
  std::array<std::span<const std::uint8_t>, kBlockOriginals> members;
  // Starts out as a success holding an empty vector, so the check at the end fires only if
  // parity03 failed; the parities already built are then discarded.
  std::expected<std::vector<Packet>, FecError> result;
  for (unsigned bit = 0; bit < sets; ++bit) {
    std::size_t count = 0;
    for (std::size_t p = 1; p <= n; ++p) {
      if (single_parity_ || ((p >> bit) & 1U) != 0) members[count++] = pending_[p - 1];
    }
    // A short block leaves some bits without members, and parity03 refuses an empty set.
    if (count == 0) continue;
    auto parity = parity03(std::span(members.data(), count));
    if (!parity) {
      result = std::unexpected(parity.error());
      break;
    }
    parities.push_back(std::move(*parity));
  }
  pending_.clear();  // keeps its room for the next block
  pending_bytes_ = 0;
  if (!result) return result;
  return parities;
}

std::optional<Quote> quote_frame(std::span<const std::uint64_t> lengths, std::uint64_t fixed, std::uint64_t first,
                                 std::uint64_t second, bool single_parity) {
  if (lengths.empty() || lengths.size() > kFrameOriginals) return std::nullopt;
  // Returns false once the sum no longer fits 64 bits, which makes the whole quote fail.
  const auto add = [](std::uint64_t& sum, std::uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); };
  Quote q;
  for (const std::uint64_t length : lengths) {
    if (length < kRtpHeaderBytes || length > kMaxOriginalBytes) return std::nullopt;
    std::uint64_t wire = length;
    if (!add(wire, first) || !add(wire, second) || !add(q.original_bytes, wire)) return std::nullopt;
  }
  for (std::size_t start = 0; start < lengths.size(); start += kBlockOriginals) {
    const std::size_t n = std::min(kBlockOriginals, lengths.size() - start);
    for (const auto& positions : parity_positions(n, single_parity)) {
      std::uint64_t longest = 0;
      // Positions are 1-based within the block, hence the -1 on top of the block's start.
      for (const std::size_t p : positions) longest = std::max(longest, lengths[start + p - 1]);
      // Cannot overflow, since the lengths were limited above; the overheads come from the caller
      // and are added with a check.
      std::uint64_t cost = longest + 8;
      if (!add(cost, fixed) || !add(cost, first) || !add(cost, second) || !add(q.parity_bytes, cost)) {
        return std::nullopt;
      }
      q.parity_packets += 1;
    }
  }
  return q;
}

// 125,000 bytes at 1,000,000 bit/s are 1,000,000 bits and give one second. The division rounds
// down to whole nanoseconds. A limit already before `now` is returned as it is, so the end can lie
// in the past.
std::optional<platform::runtime::Instant> ProtectionLease::create(platform::runtime::Instant now, std::uint64_t bytes,
                                                                  std::uint64_t rate_bps,
                                                                  std::optional<platform::runtime::Instant> limit) {
  if (rate_bps == 0) return std::nullopt;
  using Wide = Bits;
  // The cast comes first so that the multiplications are done in the wide type; the result is
  // compared with the duration's maximum before it is narrowed.
  const Wide ns = static_cast<Wide>(bytes) * 8U * 1'000'000'000U / rate_bps;
  if (ns > static_cast<Wide>(std::numeric_limits<platform::runtime::Duration::rep>::max())) return std::nullopt;
  const auto end = platform::runtime::checked_add(now, platform::runtime::Duration(static_cast<std::int64_t>(ns)));
  if (!end) return std::nullopt;
  return limit ? std::min(*end, *limit) : *end;
}

}  // namespace tavric_host::native_fec
