/*
 * Turns a pump's key events into operations on the shared repair record, each under the record's
 * mutex. One switch gates registering, NACK notes and giving up; the current-key switch gates
 * generation changes and write notes. The pump's token goes with each operation, so that it
 * applies to this pump's key and not to one another pump has registered since.
 */
#include "host/lanes/lane_pump/native_pump/pump_key_repair.h"

#include <utility>

namespace tavric_host::lane_pump::native_pump {

namespace sr = native_startup_repair;
namespace rtp = platform::webrtc::rtp;

PumpKeyRepair::PumpKeyRepair(std::shared_ptr<sr::SharedStartupRepair> record, std::uint64_t pump_token, Kind kind)
    : record_(std::move(record)), pump_token_(pump_token), kind_(kind) {
  // The guard is the last member and so is destroyed first, while `record_` still holds the
  // record.
  if (record_) guard_.emplace(record_, pump_token_);
}

void PumpKeyRepair::unit_arrived(std::uint64_t src_gen) {
  if (!sr::native_current_key_pli_repair_on()) return;
  with_record([&](sr::StartupKeyRepair& r) {
    const auto& key = r.key();
    // Ends only an armed key that this pump registered: one from generation 3 is finished by a
    // unit of generation 4 and kept by another unit of 3.
    if (r.armed() && key && key->pump_token == pump_token_ && key->source_generation != src_gen) {
      r.finish_for(pump_token_);
    }
  });
}

void PumpKeyRepair::key_packetized(std::uint64_t src_gen, std::uint32_t fid, std::span<const rtp::Packet> packets,
                                   bool rtx_bound) {
  if (!sr::native_key_pli_repair_on()) return;
  // The flag is set before the checks below, so a first key without packets still uses up the
  // start-up turn and the next one counts as a current key. With repair switched off it is left
  // untouched.
  const bool first = !std::exchange(first_key_done_, true);
  with_record([&](sr::StartupKeyRepair& r) {
    // An AV1 or game-mode key, or one with nothing on the wire, is never
    // repaired in place.
    if (kind_.av1 || kind_.game_mode || packets.empty()) {
      r.finish_for(pump_token_);
      return;
    }
    const std::uint32_t ts = packets.front().header.timestamp;
    if (first) {
      if (sr::native_startup_pli_repair_on()) {
        r.register_startup(pump_token_, src_gen, fid, ts, packets);
      } else {
        r.finish_for(pump_token_);
      }
      return;
    }
    // A later key also needs a bound RTX stream, which the start-up key does not. When it cannot
    // be registered, the record is finished, so this pump's previous key does not stay there in
    // its place.
    if (sr::native_current_key_pli_repair_on() && rtx_bound) {
      r.register_current(pump_token_, src_gen, fid, ts, packets.front().header.ssrc, packets);
    } else {
      r.finish_for(pump_token_);
    }
  });
}

void PumpKeyRepair::key_written(std::uint64_t src_gen, std::uint32_t fid, const rtp::Packet& packet,
                                platform::runtime::Instant now) {
  if (!sr::native_current_key_pli_repair_on()) return;
  // The timestamp and SSRC are taken from the written packet itself, to be matched with what was
  // registered.
  const sr::KeyIdentity of{.pump_token = pump_token_,
                           .source_generation = src_gen,
                           .frame_id = fid,
                           .rtp_timestamp = packet.header.timestamp,
                           .ssrc = packet.header.ssrc};
  with_record([&](sr::StartupKeyRepair& r) { r.original_written(of, packet.header.sequence_number, now); });
}

void PumpKeyRepair::nack_served(const rtp::Packet& original, platform::runtime::Instant now) {
  if (!sr::native_key_pli_repair_on()) return;
  const auto& h = original.header;
  with_record(
      [&](sr::StartupKeyRepair& r) { r.note_key_nack(pump_token_, h.timestamp, h.ssrc, h.sequence_number, now); });
}

void PumpKeyRepair::give_up() {
  if (!sr::native_key_pli_repair_on()) return;
  with_record([&](sr::StartupKeyRepair& r) { r.finish_for(pump_token_); });
}

}  // namespace tavric_host::lane_pump::native_pump
