// Which key frame is still being delivered or repaired, so that a viewer's
// picture-loss request that arrives meanwhile can be absorbed instead of
// costing a second key. One record per session, shared by the pump (it
// registers keys and notes their writes), the repair service (it notes
// NACKs of key packets) and the session's RTP controller (it asks on each
// PLI); every call is made with the record's mutex held.
//
//   StartupKeyRepair r;
//   r.register_current(token, gen, fid, ts, ssrc, packets);
//   r.original_written(token, gen, fid, seq, ts, ssrc, now);
//   if (r.coalesce_current_pli(now)) ...   // no key requested
//
// A PLI is absorbed within 350 ms of the key's last write or of the last
// NACK of one of its packets (the start-up key: of that NACK only), and
// only within 2 s of the key's first write (the start-up key: of the first
// absorbed PLI).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>

#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_startup_repair {

namespace rtp = platform::webrtc::rtp;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr Duration kCoalesceWindow = std::chrono::milliseconds(350);
inline constexpr Duration kCoalesceSpan = std::chrono::seconds(2);

extern const platform::env::Switch<bool> kStartupPliRepair;     // TAVRIC_NATIVE_STARTUP_PLI_REPAIR
extern const platform::env::Switch<bool> kCurrentKeyPliRepair;  // TAVRIC_NATIVE_CURRENT_KEY_PLI_REPAIR

inline bool native_startup_pli_repair_on() { return kStartupPliRepair.get(); }
inline bool native_current_key_pli_repair_on() { return kCurrentKeyPliRepair.get(); }
inline bool native_key_pli_repair_on() { return native_startup_pli_repair_on() || native_current_key_pli_repair_on(); }

struct KeyIdentity {
  std::uint64_t pump_token = 0;
  std::uint64_t source_generation = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t rtp_timestamp = 0;
  // Set only by a current key's registration.
  std::uint32_t ssrc = 0;
};

class StartupKeyRepair {
 public:
  // The pump's first key. Never re-opens a finished record.
  void register_startup(std::uint64_t pump_token, std::uint64_t source_generation, std::uint32_t frame_id,
                        std::uint32_t rtp_timestamp, std::span<const rtp::Packet> packets);
  // A later key; a key for which a PLI was absorbed ends current-key repair.
  void register_current(std::uint64_t pump_token, std::uint64_t source_generation, std::uint32_t frame_id,
                        std::uint32_t rtp_timestamp, std::uint32_t ssrc, std::span<const rtp::Packet> packets);
  void original_written(const KeyIdentity& of, std::uint16_t seq, Instant now);
  void note_key_nack(std::uint64_t pump_token, std::uint32_t rtp_timestamp, std::uint32_t ssrc, std::uint16_t seq,
                     Instant now);
  bool coalesce_current_pli(Instant now);
  bool coalesce_startup_pli(Instant now);
  // Ends repair when the registered key is this pump's.
  void finish_for(std::uint64_t pump_token);

  const std::optional<KeyIdentity>& key() const noexcept { return key_; }
  bool armed() const noexcept { return armed_; }
  bool finished() const noexcept { return finished_; }
  bool coalesced() const noexcept { return coalesced_; }
  const std::optional<Instant>& first_coalesced_at() const noexcept { return first_coalesced_at_; }

 private:
  void take_numbers(std::span<const rtp::Packet> packets);

  std::optional<KeyIdentity> key_;
  std::optional<Instant> last_key_nack_at_, first_written_at_, last_written_at_, first_coalesced_at_;
  std::unordered_set<std::uint16_t> sequence_numbers_;
  bool armed_ = false;
  bool coalesced_ = false;
  bool finished_ = false;
};

// The session's record behind its mutex.
struct SharedStartupRepair {
  std::mutex mutex;
  StartupKeyRepair record;
};

// Finishes the record, if it still holds this pump's key, when the pump ends.
class StartupRepairPumpGuard {
 public:
  StartupRepairPumpGuard(std::shared_ptr<SharedStartupRepair> shared, std::uint64_t pump_token)
      : shared_(std::move(shared)), pump_token_(pump_token) {}
  StartupRepairPumpGuard(const StartupRepairPumpGuard&) = delete;
  StartupRepairPumpGuard& operator=(const StartupRepairPumpGuard&) = delete;
  ~StartupRepairPumpGuard();

 private:
  std::shared_ptr<SharedStartupRepair> shared_;
  std::uint64_t pump_token_;
};

}  // namespace tavric_host::lane_pump::native_startup_repair
