// How a lane paces its key-frame requests and what it logs when it loses
// sync. Accepted requests are spaced by a back-off that doubles (up to a
// ceiling set by the count of failed keys) until the viewer decodes a frame
// after the resync key; refusals by the gate are retried no sooner than
// 250 ms later, and refused carrier-outage requests back off on their own,
// from 250 ms up to 4 s.
//
//   Resync r(created_at);
//   if (r.request_reason_evidence(gate, sid, "resync", now, KeyframeReason::BaseLag, std::nullopt)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_queue.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_queue {

using KeyframeReason = stream_supervisor::KeyframeReason;
using stream_supervisor::KeyRequestEvidence;
using stream_supervisor::LaneGate;

inline constexpr platform::runtime::Duration kInitialBackOff = std::chrono::milliseconds(500);
inline constexpr platform::runtime::Duration kOutageBackOff = std::chrono::milliseconds(250);
inline constexpr platform::runtime::Duration kMaxOutageBackOff = std::chrono::seconds(4);
inline constexpr platform::runtime::Duration kRefusalSpacing = std::chrono::milliseconds(250);

// "TAVRIC_REPAIR_KEY_CAP_MS" (decimal ms, optional leading "+", at most 16
// digits), read at every call; 16,000 ms when absent or unparsable.
platform::runtime::Duration repair_key_cap_max();
// The back-off ceiling after `failures` consecutive failed keys:
// max(4 s, min(cap, 4 s × 2^min(n−1, 16))).
platform::runtime::Duration repair_key_ceiling(std::uint32_t failures, platform::runtime::Duration cap);

struct LaneIdentity {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
};

class Resync {
 public:
  explicit Resync(platform::runtime::Instant created_at) : last_request(created_at) {}

  // The earliest instant at which a request for `reason` may go to the gate.
  platform::runtime::Instant next_request_at(platform::runtime::Instant now, KeyframeReason reason) const;

  // Asks the gate for a key when the pacing allows; true when accepted.
  bool request_reason_evidence(LaneGate& gate, std::uint32_t sid, std::string_view cause,
                               platform::runtime::Instant now, KeyframeReason reason,
                               const std::optional<KeyRequestEvidence>& evidence);
  void note_key_failed();
  void lose_sync(bool& synced, bool init_sent, LaneIdentity id, const std::optional<KeyTrack>& key,
                 std::string_view path, const DiscardRange& range);
  // The viewer decoded a frame after the resync key: pacing starts afresh.
  void settle();

  std::optional<std::uint32_t> resync_key;
  platform::runtime::Duration back_off = kInitialBackOff;
  platform::runtime::Duration outage_back_off = kOutageBackOff;
  std::optional<platform::runtime::Instant> last_request;
  std::optional<platform::runtime::Instant> last_refused;
  std::optional<platform::runtime::Instant> outage_next;
  std::uint32_t consecutive_failures = 0;
  bool settled = true;
  bool full_key_failed = false;
  bool host_damage = false;
  bool requested = false;
};

}  // namespace tavric_host::lane_queue
