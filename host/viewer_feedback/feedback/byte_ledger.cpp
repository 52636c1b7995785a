#include "host/viewer_feedback/feedback/byte_ledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/runtime/panic.h"

namespace tavric_host::feedback {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBusyWindowUs = 2'000'000;
constexpr std::size_t kBusyRecords = 5;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::expected<void, dc_repair::Refusal> ByteLedger::attach_repair(std::shared_ptr<dc_repair::Handle> handle) {
  if (repair_ && !repair_->is_closed()) {
    return std::unexpected(dc_repair::Refusal::Owner);
  }
  repair_ = std::move(handle);
  return {};
}

std::shared_ptr<dc_repair::Handle> ByteLedger::repair_handle() const {
  if (!repair_ || repair_->is_closed()) return nullptr;
  return repair_;
}

bool ByteLedger::repair_contains(std::uint32_t fid) const {
  return std::ranges::any_of(handed_, [fid](const HandedRecord& r) { return r.fid == fid; });
}

void ByteLedger::note_first_event(std::uint64_t now_us) {
  if (!first_event_us_) {
    first_event_us_ = now_us;
    seconds_.start_at(now_us / 1'000'000);
  }
}

void ByteLedger::advance_repair_revision() {
  if (repair_revision_ == kU64Max) platform::runtime::panic("repair revision exhausted");
  ++repair_revision_;
}

void ByteLedger::record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t unit_ref,
                                            std::uint64_t now_us, bool already_counted) {
  if (!already_counted) {
    handed_units_ = sat_add(handed_units_, 1);
    unflagged_handed_units_ = sat_add(unflagged_handed_units_, 1);
  }
  note_first_event(now_us);
  credit_sec(now_us / 1'000'000, bytes, 0);
  handed_bytes_ = sat_add(handed_bytes_, bytes);
  handed_record_count_ = sat_add(handed_record_count_, 1);
  handed_.push_back({handed_bytes_, now_us, fid, unit_ref});
  rate_units_.push_back({bytes, now_us, fid, false, false});
  while (rate_units_.size() > kLedgerRecordCap) {
    ++rate_unit_evictions_;
    if (!rate_units_.front().acknowledged) ++uncredited_rate_unit_evictions_;
    rate_units_.pop_front();
  }
  if (handed_.size() > kLedgerRecordCap) handed_.pop_front();
}

void ByteLedger::note_handed_full_key(std::uint32_t fid, std::uint64_t key_bytes, std::uint64_t source_gen,
                                      bool handed_present, std::uint64_t handed_us, std::uint8_t reason,
                                      std::uint64_t now_us) {
  if (!first_key_) {
    first_key_ =
        FirstKey{handed_present ? std::optional(handed_us) : std::nullopt, 0, key_bytes, source_gen, fid, false};
  }
  const FullKey key{key_bytes, fid, source_gen};
  if (full_key_ != key) {
    if (fb_.key_delivery) ++fb_.evidence_serial;
    fb_.key_delivery.reset();
    fb_.flags[1] = 0;
    fb_.flags[2] = 0;
    key_handed_wall_us_ = now_us;
    key_reason_ = reason;
  }
  full_key_ = key;
}

const HandedRecord* ByteLedger::base_record(std::uint32_t fid) const {
  if (handed_.empty() || handed_.front().fid > fid) return nullptr;
  const HandedRecord* base = nullptr;
  for (const HandedRecord& r : handed_) {
    if (r.fid <= fid) base = &r;
  }
  return base;
}

void ByteLedger::write_off(std::uint32_t cut_fid, std::uint64_t now_us) {
  advance_repair_revision();
  const HandedRecord* base = base_record(cut_fid);
  const std::uint64_t written = base ? sat_sub(handed_bytes_, base->cumulative_bytes) : handed_bytes_;
  const std::uint64_t base_bytes = base ? base->cumulative_bytes : 0;
  const bool complete = base != nullptr || written == 0;
  note_first_event(now_us);
  seconds_.credit_accounting_sec(now_us / 1'000'000, 0, 0, written, 0, complete);
  std::erase_if(handed_, [cut_fid](const HandedRecord& r) { return r.fid > cut_fid; });
  for (RateUnit& u : rate_units_) {
    if (u.fid > cut_fid) u.written_off = true;
  }
  if (first_key_ && first_key_->key_fid > cut_fid && first_key_->key_delivered_wall_us == 0) {
    first_key_->written_off = true;
  }
  handed_bytes_ = base_bytes;
  base_bytes_ = base_bytes;
  base_us_ = now_us;
}

void ByteLedger::write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units,
                                 std::uint64_t now_us) {
  if (units.empty()) return;
  advance_repair_revision();
  std::uint64_t written = 0;
  for (const auto& [fid, bytes] : units) {
    std::erase_if(handed_, [fid](const HandedRecord& r) { return r.fid == fid; });
    for (HandedRecord& r : handed_) {
      if (r.fid > fid) r.cumulative_bytes = sat_sub(r.cumulative_bytes, bytes);
    }
    handed_bytes_ = sat_sub(handed_bytes_, bytes);
    for (RateUnit& u : rate_units_) {
      if (u.fid == fid) u.written_off = true;
    }
    if (first_key_ && first_key_->key_fid == fid && first_key_->key_delivered_wall_us == 0) {
      first_key_->written_off = true;
    }
    written = sat_add(written, bytes);
  }
  note_first_event(now_us);
  seconds_.credit_accounting_sec(now_us / 1'000'000, 0, 0, written, 0, true);
}

std::uint64_t ByteLedger::delivery_rate_at(std::uint64_t now_us) const {
  if (fb_.last_link_fb_us != 0 && sat_sub(now_us, fb_.last_link_fb_us) > kFeedbackStaleUs) return 0;
  const double rate = fb_.delivery_rate;
  if (std::isnan(rate) || rate <= 0.0) return 0;
  // 2^64 as a double: anything at or above it saturates.
  if (rate >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(rate);
}

LaneView ByteLedger::lane_view(std::uint64_t now_us) const {
  LaneView view;
  view.acked_fid = fb_.acked_fid;
  view.acked_companion_fid = fb_.acked_companion_fid;
  view.state_flag = fb_.state && fb_.state->flag;
  view.state_fid = fb_.state ? fb_.state->fid : 0;
  view.feedback_value = fb_.value;
  view.backlog_bytes = handed_bytes_;
  if (fb_.acked_fid) {
    if (const HandedRecord* base = base_record(*fb_.acked_fid)) {
      view.backlog_bytes = sat_sub(handed_bytes_, base->cumulative_bytes);
    }
  }
  const bool stale = fb_.last_link_fb_us != 0 && sat_sub(now_us, fb_.last_link_fb_us) > kFeedbackStaleUs;
  view.delivery_rate = stale ? 0.0 : fb_.delivery_rate;
  return view;
}

media_core::ladder::LinkSignal ByteLedger::assemble(const LinkFeedback& feedback, std::uint64_t now_us,
                                                    const SessionInputs& session, bool clear_counter) {
  media_core::ladder::LinkSignal s;
  s.feedback_age_us = feedback.first_ts_us == 0 ? 0 : sat_sub(now_us, feedback.first_ts_us);

  std::uint64_t queue_age_ms = 0;
  for (const HandedRecord& r : handed_) {
    if (r.fid > feedback.acked_fid) {
      queue_age_ms = sat_sub(now_us, r.handed_us) / 1000;
      break;
    }
  }
  if (pending_) queue_age_ms = std::max(queue_age_ms, sat_sub(now_us, pending_->since_us) / 1000);
  s.queue_age_ms = queue_age_ms;

  s.received_age_us = feedback.received_us == 0 ? kU64Max : sat_sub(now_us, feedback.received_us);
  const std::uint64_t received_age = feedback.received_us == 0 ? 1'000'000 : s.received_age_us;
  s.excess_queue_ms = sat_sub(queue_age_ms, (std::min<std::uint64_t>(received_age, 1'000'000) + 250'000) / 1000);

  if (const HandedRecord* base = base_record(feedback.acked_fid)) {
    s.undelivered_bytes = sat_sub(handed_bytes_, base->cumulative_bytes);
    if (base_us_ != 0) {
      s.progress = base->cumulative_bytes > base_bytes_;
    } else {
      s.progress = base->cumulative_bytes != 0 && base_bytes_ == 0;
    }
    if (s.progress) {
      base_bytes_ = base->cumulative_bytes;
      base_us_ = now_us;
    }
  }

  s.delivery_rate_bps = delivery_rate_at(now_us);
  s.session_value = session.value;
  s.handed_units = handed_units_;
  s.session_value2 = session.value2;
  s.feedback_counter = fb_.counter;
  if (clear_counter) fb_.counter = 0;
  s.busy = std::ranges::count_if(handed_, [now_us](const HandedRecord& r) {
             return sat_sub(now_us, r.handed_us) <= kBusyWindowUs;
           }) > static_cast<std::ptrdiff_t>(kBusyRecords);
  std::copy(std::begin(session.flags), std::end(session.flags), std::begin(s.session_flags));
  return s;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> ByteLedger::frame_secs(std::uint64_t from,
                                                                            std::uint64_t to) const {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (std::uint64_t sec = from; sec < to; ++sec) {
    const auto it = std::ranges::find(fb_.frame_table, sec, &FrameSecond::sec);
    out.push_back(it == fb_.frame_table.end() ? std::pair<std::uint32_t, std::uint64_t>{0, 0}
                                              : std::pair{it->frames_delivered, it->max_latency});
  }
  return out;
}

std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> ByteLedger::decoded_frame_secs(
    std::uint64_t from, std::uint64_t to) const {
  std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> out;
  for (std::uint64_t sec = from; sec < to; ++sec) {
    const auto it = std::ranges::find(fb_.decoded_table, sec, &DecodedSecond::sec);
    if (it == fb_.decoded_table.end() || !it->value) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::pair{it->frames_decoded, *it->value});
    }
  }
  return out;
}

}  // namespace tavric_host::feedback
