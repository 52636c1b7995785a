// One pump's part in the session's start-up key repair record: the pump
// registers the key units it sends (its first as the start-up key, later
// ones as the current key), notes each written packet of a key, gives a key
// up when it stops it or when a unit of another source generation comes,
// and finishes the record, if it still holds this pump's key, when it is
// dropped. Without a record every call does nothing.
//
//   PumpKeyRepair keys(session_record, repair_owner, {.av1 = false, .game_mode = false});
//   keys.key_packetized(src_gen, fid, packets, rtx_bound);   // before the first write
//   keys.key_written(src_gen, fid, packet, now);             // after each write
//   keys.nack_served(original, now);                         // a NACK's repair
//
// Every call takes the record's mutex for one operation and never holds it
// beside another lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

class PumpKeyRepair {
 public:
  struct Kind {
    bool av1 = false;
    bool game_mode = false;
  };

  PumpKeyRepair(std::shared_ptr<native_startup_repair::SharedStartupRepair> record, std::uint64_t pump_token,
                Kind kind);

  // A unit is about to be admitted: a current key of another source
  // generation that this pump registered is over.
  void unit_arrived(std::uint64_t src_gen);
  // A key unit's packets, before its first write; `rtx_bound`: the
  // session's RTX stream is bound now.
  void key_packetized(std::uint64_t src_gen, std::uint32_t fid, std::span<const platform::webrtc::rtp::Packet> packets,
                      bool rtx_bound);
  // One original of a key unit was written.
  void key_written(std::uint64_t src_gen, std::uint32_t fid, const platform::webrtc::rtp::Packet& packet,
                   platform::runtime::Instant now);
  // The repair service served a NACKed original again: a NACK of the key's
  // packet keeps its PLIs coalesced a while longer.
  void nack_served(const platform::webrtc::rtp::Packet& original, platform::runtime::Instant now);
  // The pump stopped its key (withheld, or discarded by the release).
  void give_up();

 private:
  template <typename F>
  void with_record(F&& f) {
    if (!record_) return;
    const std::lock_guard lock(record_->mutex);
    f(record_->record);
  }

  std::shared_ptr<native_startup_repair::SharedStartupRepair> record_;
  std::uint64_t pump_token_;
  Kind kind_;
  bool first_key_done_ = false;
  // Finishes the record when the pump is dropped.
  std::optional<native_startup_repair::StartupRepairPumpGuard> guard_;
};

}  // namespace tavric_host::lane_pump::native_pump
