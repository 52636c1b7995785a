// The exact bytes and numbers the native pump puts on the wire besides its
// media: the media sequencer that can hold one number back for a tail
// packet, the key-tail padding packet, the tail sentinel's schedule, the
// session's one RTX sequence counter and the RTX repair packet (RFC 4588).
//
//   NativeMediaSequence seq(rtp::Sequencer::starting_at(first));
//   std::uint16_t tail = seq.reserve_tail();            // the next media packet takes it if unused
//   auto pad = tail_padding_packet(last_media, tail);   // 16 bytes: A0 PT seq T S 00 00 00 04
//   seq.commit_tail(tail);                              // written (or failed after the wire)
//   auto rtx = rtx_repair_packet(original, {.ssrc = rtx_ssrc, .payload_type = 113},
//                                next_rtx_seq(counter, last_rtx));
//
// Everything here runs on the pump's task; the RTX counter alone is shared
// with the session's other writers (probe padding, copies).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/rtp/packet.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::lane_pump::native_wire {

namespace rtp = platform::webrtc::rtp;

// On when unset or exactly "1".
bool on_unless_other(const platform::env::Value& v);
// On only when exactly "1".
bool on_only_one(const platform::env::Value& v);

extern const platform::env::Switch<bool> kKeyTailPadding;        // TAVRIC_NATIVE_KEY_TAIL_PADDING
extern const platform::env::Switch<bool> kFirstKeyTailSentinel;  // TAVRIC_NATIVE_FIRST_KEY_TAIL_SENTINEL
extern const platform::env::Switch<bool> kIdleTailDiscovery;     // TAVRIC_NATIVE_IDLE_TAIL_DISCOVERY

inline bool native_key_tail_padding_on() { return kKeyTailPadding.get(); }
inline bool native_first_key_tail_sentinel_on() { return kFirstKeyTailSentinel.get(); }
inline bool native_idle_tail_discovery_on() { return kIdleTailDiscovery.get(); }

// The media sequencer shared by the packetizer and the pump. Clones share
// one counter and one pending tail number.
class NativeMediaSequence {
 public:
  explicit NativeMediaSequence(std::unique_ptr<rtp::Sequencer> sequence);

  // The pending tail number when one is held (it is then taken), else the
  // counter's next.
  std::uint16_t next_sequence_number();
  // The pending tail's roll-over count while one is held, else the counter's.
  std::uint64_t roll_over_count() const;
  NativeMediaSequence clone() const { return NativeMediaSequence(inner_); }

  // Holds back the counter's next number for a tail packet; the same number
  // again while it is pending.
  std::uint16_t reserve_tail();
  // The tail went out (or may have): its number is spent. Any number but
  // the pending one is a broken invariant.
  void commit_tail(std::uint16_t seq);
  std::optional<std::uint16_t> pending_tail() const;

 private:
  struct Inner {
    mutable std::mutex mutex;
    std::unique_ptr<rtp::Sequencer> sequence;
    std::optional<std::pair<std::uint16_t, std::uint64_t>> pending_tail;
  };
  explicit NativeMediaSequence(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The padding-only packet written right after `last` (a key unit's last
// media packet): padding bit, the video payload type, `seq`, the
// timestamp and SSRC of `last`, no payload and four padding bytes.
rtp::Packet tail_padding_packet(const rtp::Packet& last, std::uint8_t payload_type, std::uint16_t seq);

// Its wire bytes: the media packet overhead plus the four padding bytes.
inline std::uint64_t tail_wire_bytes(std::uint64_t media_overhead) { return media_overhead + 4; }

// One delayed tail write.
struct NativeTailSentinel {
  rtp::Packet packet;
  // The primary chain's source when it was armed.
  native_presentation::SourceIdentity source{};
  platform::runtime::Instant due{};
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint8_t remaining = 1;
};

inline constexpr platform::runtime::Duration kIdleTailDelay = std::chrono::milliseconds(100);
inline constexpr platform::runtime::Duration kIdleTailRepeat = std::chrono::milliseconds(150);

class NativeTailSentinelState {
 public:
  // The pump's first key: refused (false) once any first-key sentinel was armed.
  bool arm(NativeTailSentinel sentinel);
  // Two tail writes after an idle unit, the first 100 ms from now.
  void arm_idle(NativeTailSentinel sentinel, platform::runtime::Instant now);
  // After the sentinel's write: again 150 ms later while writes remain.
  void written(NativeTailSentinel sentinel, platform::runtime::Instant now);
  std::optional<NativeTailSentinel> take() { return std::exchange(pending_, std::nullopt); }
  const std::optional<NativeTailSentinel>& pending() const noexcept { return pending_; }
  bool first_key_armed() const noexcept { return first_key_armed_; }

 private:
  std::optional<NativeTailSentinel> pending_;
  bool first_key_armed_ = false;
};

using native_rtp_feedback::RtxCounter;

// The next RTX number (wrapping at 65536), also stored into `last`.
std::uint16_t next_rtx_seq(RtxCounter& counter, std::uint16_t& last);
// The last RTX number a writer of this process seeds the session's counter
// with: every writer (repairs, copies, probe padding) seeds it alike, so the
// stream starts at the same number whichever draws first.
constexpr std::uint16_t rtx_seed(std::uint32_t process_id) {
  return static_cast<std::uint16_t>((std::uint64_t{process_id} * 0x9E37U) % 65'536U);
}

struct RtxBinding {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

// RFC 4588: the original's marker and timestamp on the RTX SSRC and payload
// type, no extensions, the payload the original sequence number (big
// endian) followed by the original payload.
rtp::Packet rtx_repair_packet(const rtp::Packet& original, RtxBinding binding, std::uint16_t rtx_seq);

}  // namespace tavric_host::lane_pump::native_wire
