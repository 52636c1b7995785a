// The bookkeeping of writing one access unit's originals that does not
// depend on the send mode:
//
// - `check_packet_quote`: a packet's IP-byte quote must be at least 1 and
//   no more than what the unit's source-work record has left;
// - `CopyCredit` (the repair obligations' own): 5 % of every written
//   original's wire bytes credited to obligation copies, at most 2,400;
// - `InterleaveCounter`: when a repair pass may run between a unit's
//   packets (never after the last one, so never in a one-packet unit; after
//   a pass that wrote something, only 8 packets later);
// - `RepairFloor`: the NACK floor set by a key unit's first packet;
// - `RtpTap`: a plain-UDP mirror of the written originals for debugging,
//   to a loopback address only (the screen's video must not leave the
//   host unencrypted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"
#include "platform/env/env.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

using native_repair_obligation::CopyCredit;
using native_repair_obligation::kCopyCreditCap;
inline constexpr std::uint32_t kInterleaveSpacing = 8;

// Fails "source frame packet transfer exceeded quote"; else the remainder.
std::optional<std::uint64_t> remaining_after_quote(std::uint64_t remaining, std::uint64_t quote);

class InterleaveCounter {
 public:
  // After packet `index` of `count` was written: whether a pass may run now.
  bool due_after(std::size_t index, std::size_t count, bool interleave, bool game_mode);
  // A pass wrote a repair or copy: the next waits 8 packets.
  void wrote() { since_ = 0; }

 private:
  std::uint32_t since_ = kInterleaveSpacing - 1;
};

// 16-bit serial order: a lies before b.
constexpr bool seq_before(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b) < 0; }

class RepairFloor {
 public:
  // One written original: eligible for the repair history, the first packet
  // of a key unit or not. Returns the floor to hand to the NACK inbox.
  std::optional<std::uint16_t> written(std::uint16_t seq, bool eligible, bool key_first);
  std::optional<std::uint16_t> floor() const { return floor_; }
  void clear() { floor_.reset(); }

 private:
  std::optional<std::uint16_t> floor_;
};

class RtpTap {
 public:
  // From the switch's value: a socket address ("127.0.0.1:5004",
  // "[::1]:5004"). Absent when unset, unparsable, not a loopback address
  // (with a WARN that says so) or when no socket could be made.
  static std::unique_ptr<RtpTap> from_text(std::optional<std::string_view> value);
  // The process's tap, from `TAVRIC_RTP_TAP` read once; null when off.
  // Every pump that was given no tap of its own mirrors to it.
  static std::shared_ptr<const RtpTap> process();
  ~RtpTap();
  RtpTap(const RtpTap&) = delete;
  RtpTap& operator=(const RtpTap&) = delete;

  // Sends the packet as one datagram; errors are ignored.
  void mirror(const platform::webrtc::rtp::Packet& packet) const;
  const std::string& address() const { return address_; }

 private:
  RtpTap(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

// TAVRIC_RTP_TAP as the process reads it (tests override it for a scope).
extern const platform::env::Switch<std::shared_ptr<const RtpTap>> kRtpTapSwitch;

}  // namespace tavric_host::lane_pump::native_pump
