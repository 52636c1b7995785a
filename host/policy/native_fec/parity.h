// FlexFEC-03 protection of a native video frame: each original RTP packet is
// normalised (its transport-wide sequence zeroed, since the stamp differs on
// the wire from what the receiver rebuilds), the frame's originals are cut
// into blocks of at most 15 consecutive packets, and each closed block gets
// one parity over all of it or up to four, parity i over the positions with
// bit i set (1-based), so any single loss in a block and many double losses
// can be rebuilt.
//
//   auto copy = native_fec::normalize_original(packet, extensions);
//   BlockGenerator generator(/*single_parity=*/false);
//   auto parities = generator.push(*copy, last_of_frame);   // empty while open
//
// A parity packet is the FEC stream's RTP payload: a 20-byte FlexFEC-03
// header (one SSRC, 15-bit mask, k bit set) and the XOR of the covered
// packets from byte 12 on, zero-extended to the longest. Its length is the
// longest covered packet + 8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"

namespace tavric_host::native_fec {

enum class FecError : std::uint8_t { InvalidPacket, UnsupportedExtension, NotContiguous, BlockLimit };
std::string_view name_of(FecError e) noexcept;

using Packet = std::vector<std::uint8_t>;
using ExtensionMap = std::vector<std::pair<std::uint8_t, std::string>>;  // (id, URI)

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

inline constexpr std::size_t kRtpHeaderBytes = 12;
inline constexpr std::size_t kMaxOriginalBytes = 65'547;
inline constexpr std::size_t kBlockOriginals = 15;
inline constexpr std::size_t kBlockBytes = 131'072;
inline constexpr std::uint64_t kFrameOriginals = 512;

// The copy of `packet` that protection covers, or why it cannot be covered.
std::expected<Packet, FecError> normalize_original(std::span<const std::uint8_t> packet,
                                                   const ExtensionMap& extensions);

// One parity over `covered` (send order; 1 to 15 packets of one SSRC within
// 15 sequence numbers).
std::expected<Packet, FecError> parity03(std::span<const std::span<const std::uint8_t>> covered);

// The 1-based positions each parity of a closed block of `n` covers.
std::vector<std::vector<std::size_t>> parity_positions(std::size_t n, bool single_parity);

class BlockGenerator {
 public:
  explicit BlockGenerator(bool single_parity) : single_parity_(single_parity) {}

  // Adds the next normalised original; `last` marks the frame's final one.
  // The parities of the block it closed, or nothing while the block is open.
  // A refused original drops the open block.
  std::expected<std::vector<Packet>, FecError> push(Packet original, bool last);

  std::uint64_t pushed() const noexcept { return pushed_; }
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  std::vector<Packet> pending_;
  std::size_t pending_bytes_ = 0;
  std::uint64_t pushed_ = 0;
  bool single_parity_ = false;
};

struct Quote {
  std::uint64_t original_bytes = 0;
  std::uint64_t parity_bytes = 0;
  std::uint64_t parity_packets = 0;
  friend bool operator==(const Quote&, const Quote&) = default;
};

// What protecting a frame of originals of `lengths` costs on the wire with
// per-packet overheads `fixed` (parity only), `first` and `second`; nothing
// for an empty frame, more than 512 originals, a length outside 12..65,547
// or a sum past 64 bits.
std::optional<Quote> quote_frame(std::span<const std::uint64_t> lengths, std::uint64_t fixed, std::uint64_t first,
                                 std::uint64_t second, bool single_parity);

// How long `bytes` of protection take at `rate_bps`, ended no later than
// `limit`; nothing at rate 0 or when the end does not fit.
struct ProtectionLease {
  static std::optional<platform::runtime::Instant> create(platform::runtime::Instant now, std::uint64_t bytes,
                                                          std::uint64_t rate_bps,
                                                          std::optional<platform::runtime::Instant> limit);
};

}  // namespace tavric_host::native_fec
