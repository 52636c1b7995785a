#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"

#include "host/lanes/lane_pump/native_repair/native_wire.h"

namespace tavric_host::lane_pump::native_startup_repair {

constinit const platform::env::Switch<bool> kStartupPliRepair("TAVRIC_NATIVE_STARTUP_PLI_REPAIR",
                                                              native_wire::on_unless_other);
constinit const platform::env::Switch<bool> kCurrentKeyPliRepair("TAVRIC_NATIVE_CURRENT_KEY_PLI_REPAIR",
                                                                 native_wire::on_unless_other);

namespace {

// Saturating: an instant in the future is no time ago.
Duration since(Instant then, Instant now) { return now > then ? now - then : Duration::zero(); }

bool within_window(const std::optional<Instant>& at, Instant now) { return at && since(*at, now) <= kCoalesceWindow; }

}  // namespace

void StartupKeyRepair::take_numbers(std::span<const rtp::Packet> packets) {
  for (const auto& p : packets) sequence_numbers_.insert(p.header.sequence_number);
}

void StartupKeyRepair::register_startup(std::uint64_t pump_token, std::uint64_t source_generation,
                                        std::uint32_t frame_id, std::uint32_t rtp_timestamp,
                                        std::span<const rtp::Packet> packets) {
  if (finished_ || key_) return;
  key_ = KeyIdentity{.pump_token = pump_token,
                     .source_generation = source_generation,
                     .frame_id = frame_id,
                     .rtp_timestamp = rtp_timestamp,
                     .ssrc = 0};
  take_numbers(packets);
}

void StartupKeyRepair::register_current(std::uint64_t pump_token, std::uint64_t source_generation,
                                        std::uint32_t frame_id, std::uint32_t rtp_timestamp, std::uint32_t ssrc,
                                        std::span<const rtp::Packet> packets) {
  if (finished_ && armed_) return;
  if (!armed_) {
    finished_ = false;
    first_coalesced_at_.reset();
  }
  if (coalesced_) {
    finished_ = true;
    key_.reset();
    return;
  }
  key_ = KeyIdentity{.pump_token = pump_token,
                     .source_generation = source_generation,
                     .frame_id = frame_id,
                     .rtp_timestamp = rtp_timestamp,
                     .ssrc = ssrc};
  sequence_numbers_.clear();
  take_numbers(packets);
  last_key_nack_at_.reset();
  first_written_at_.reset();
  last_written_at_.reset();
  armed_ = true;
}

void StartupKeyRepair::original_written(const KeyIdentity& of, std::uint16_t seq, Instant now) {
  if (!armed_ || finished_ || !key_) return;
  const auto& k = *key_;
  if (k.pump_token != of.pump_token || k.source_generation != of.source_generation || k.frame_id != of.frame_id ||
      k.rtp_timestamp != of.rtp_timestamp || k.ssrc != of.ssrc || !sequence_numbers_.contains(seq)) {
    return;
  }
  if (!first_written_at_) first_written_at_ = now;
  last_written_at_ = now;
}

void StartupKeyRepair::note_key_nack(std::uint64_t pump_token, std::uint32_t rtp_timestamp, std::uint32_t ssrc,
                                     std::uint16_t seq, Instant now) {
  if (!key_ || finished_ || key_->pump_token != pump_token || key_->rtp_timestamp != rtp_timestamp) return;
  if (armed_ && key_->ssrc != ssrc) return;
  if (sequence_numbers_.contains(seq)) last_key_nack_at_ = now;
}

bool StartupKeyRepair::coalesce_current_pli(Instant now) {
  if (!armed_ || finished_ || !key_ || !first_written_at_) return false;
  if (since(*first_written_at_, now) < kCoalesceSpan &&
      (within_window(last_written_at_, now) || within_window(last_key_nack_at_, now))) {
    coalesced_ = true;
    return true;
  }
  if (coalesced_) {
    finished_ = true;
  } else {
    key_.reset();
  }
  return false;
}

bool StartupKeyRepair::coalesce_startup_pli(Instant now) {
  if (finished_ || !key_) return false;
  if (first_coalesced_at_ && since(*first_coalesced_at_, now) >= kCoalesceSpan) {
    finished_ = true;
    return false;
  }
  if (within_window(last_key_nack_at_, now)) {
    if (!first_coalesced_at_) first_coalesced_at_ = now;
    return true;
  }
  finished_ = true;
  return false;
}

void StartupKeyRepair::finish_for(std::uint64_t pump_token) {
  if (!key_ || key_->pump_token != pump_token) return;
  finished_ = true;
  key_.reset();
}

StartupRepairPumpGuard::~StartupRepairPumpGuard() {
  if (!shared_) return;
  const std::lock_guard lock(shared_->mutex);
  shared_->record.finish_for(pump_token_);
}

}  // namespace tavric_host::lane_pump::native_startup_repair
