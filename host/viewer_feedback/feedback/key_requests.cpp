// Key-frame requests and outage holes on the book.
#include <string>
#include <utility>

#include "host/viewer_feedback/dc_outage/request_hole.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
void KeyRequestBook::with_key_request(std::uint32_t sid, const std::function<void(KeyRequestView&)>& check) {
  std::lock_guard lock(hub_.inner_mutex_);
  KeyRequestView view;
  view.multistream = hub_.inner_.negotiated_multistream;
  if (const auto live = hub_.inner_.epochs.find(sid); live != hub_.inner_.epochs.end()) {
    view.live_epoch = live->second;
    KeyRequestRecord& record = key_requests_[sid];
    if (record.epoch != live->second) record = KeyRequestRecord{.epoch = live->second};
    view.record = &record;
  }
  if (const auto lane = hub_.inner_.lanes.find(sid); lane != hub_.inner_.lanes.end()) {
    view.has_record = true;
    // The lane's key custody writes the flags; a record of another epoch
    // belongs to a lane that is gone.
    const bool current = view.record != nullptr && lane->second.epoch == *view.live_epoch;
    view.key_in_delivery = current && lane->second.cell_one && lane->second.cell_one->load();
    view.recovery_in_progress = current && lane->second.cell_two && lane->second.cell_two->load();
    view.reported_dgen = lane->second.last_dgen;
    view.reported_dfid = lane->second.fresh_dfid;
    view.reported_at = lane->second.fresh_dfid_at;
  }
  check(view);
}

void KeyRequestBook::count_key_refusal(KeyRefusalKind kind) {
  key_refusals_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

KeyRefusalCounts KeyRequestBook::key_refusals() const {
  KeyRefusalCounts counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = key_refusals_[i].load(std::memory_order_relaxed);
  return counts;
}

namespace {

template <typename Map, typename F>
bool edit_live_record(std::mutex& mutex, const std::map<std::uint32_t, std::uint32_t>& epochs, Map& records,
                      std::uint32_t sid, std::uint32_t epoch, F&& edit) {
  std::lock_guard lock(mutex);
  const auto live = epochs.find(sid);
  if (live == epochs.end() || live->second != epoch) return false;
  KeyRequestRecord& record = records[sid];
  if (record.epoch != epoch) record = KeyRequestRecord{.epoch = epoch};
  edit(record);
  return true;
}

}  // namespace

bool KeyRequestBook::allow_reference_recovery(std::uint32_t sid, std::uint32_t epoch, bool on) {
  return edit_live_record(hub_.inner_mutex_, hub_.inner_.epochs, key_requests_, sid, epoch,
                          [on](KeyRequestRecord& r) { r.allows_reference_recovery = on; });
}

std::optional<std::uint32_t> KeyRequestBook::failed_hole_lane(std::uint32_t sid, std::optional<std::uint32_t> epoch) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto live = hub_.inner_.epochs.find(sid);
  if (live == hub_.inner_.epochs.end()) return std::nullopt;
  if (epoch ? *epoch != live->second : hub_.inner_.negotiated_multistream) return std::nullopt;
  return live->second;
}

bool KeyRequestBook::receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch) {
  if (!failed_hole_lane(sid, epoch)) return false;
  holes_failed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool KeyRequestBook::receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch,
                                          const dc_outage::RequestHole& hole) {
  const auto live_epoch = failed_hole_lane(sid, epoch);
  if (!live_epoch) return false;
  holes_failed_.fetch_add(1, std::memory_order_relaxed);
  // The book's lock is released: the handle takes the ledger's and its own.
  const auto owner = hub_.repair_owners_.repair_owner_checked(hole.session, hole.clock, hole.lane_inc);
  if (!owner) return true;
  const dc_repair::Identity id = (*owner)->identity();
  const auto source_gen = canonical_decimal(hole.source_gen);
  const auto wire_gen = canonical_decimal(hole.wire_gen);
  if (id.sid != sid || id.epoch != *live_epoch || source_gen != id.source_gen || !wire_gen) return true;
  (*owner)->receiver_expired_key(*wire_gen, hole.seq);
  return true;
}

}  // namespace tavric_host::feedback
