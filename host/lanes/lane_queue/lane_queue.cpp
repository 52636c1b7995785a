#include "host/lanes/lane_queue/lane_queue.h"

#include <algorithm>
#include <chrono>

#include "host/media/wire/lane_frame.h"

namespace tavric_host::lane_queue {

void DiscardRange::extend(std::uint32_t fid) noexcept {
  discarded_fid_from = discarded_fid_from ? std::min(*discarded_fid_from, fid) : fid;
  discarded_fid_to = discarded_fid_to ? std::max(*discarded_fid_to, fid) : fid;
  discarded_aus += 1;
}

void LaneQueue::report_discard(const video_au::BaseAu& au) {
  if (owner_ && owner_lane_) {
    owner_->discarded_by(owner_lane_->first, owner_lane_->second, au.src_gen, au.fid);
  }
}

bool LaneQueue::ingest_base_au(video_au::BaseAu au, std::uint64_t expected_source_gen, bool count_ingest,
                               LaneLedger* ledger, platform::runtime::Instant now) {
  if (expected_source_gen != 0 && expected_source_gen != au.src_gen) {
    return true;
  }
  if (count_ingest && ledger != nullptr) {
    ledger->count_ingested();
  }
  if (au.kind == wire::KIND_RKEY && !(reference_ && reference_->matches(au))) {
    report_discard(au);
    return true;
  }
  const std::uint64_t len = au.data.size();
  // 512 entries already queued, or more than 16 MiB with this unit (exactly
  // 16 MiB still fits).
  if (entries_.size() >= kQueueMaxUnits || queued_bytes_ + len > kQueueMaxBytes || queued_bytes_ + len < len) {
    for (const auto& e : entries_) report_discard(e.au);
    report_discard(au);
    clear();
    return false;
  }
  queued_bytes_ += len;
  entries_.push_back(QueueEntry{std::move(au), now, count_ingest});
  return true;
}

DiscardRange LaneQueue::discarded_range(platform::runtime::Instant now) const {
  DiscardRange r;
  for (const auto& e : entries_) r.extend(e.au.fid);
  if (!entries_.empty() && now > entries_.front().queued_at) {
    r.oldest_age_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - entries_.front().queued_at).count());
  }
  return r;
}

bool LaneQueue::is_startable_key(const video_au::BaseAu& au) const noexcept {
  if (au.kind == wire::KIND_KEY) return true;
  return au.kind == wire::KIND_RKEY && reference_ && reference_->matches(au);
}

bool LaneQueue::has_key() const noexcept {
  return std::ranges::any_of(entries_, [this](const QueueEntry& e) { return is_startable_key(e.au); });
}

bool LaneQueue::has_reference_key() const noexcept {
  if (!reference_) return false;
  return std::ranges::any_of(
      entries_, [this](const QueueEntry& e) { return e.au.kind == wire::KIND_RKEY && reference_->matches(e.au); });
}

std::optional<QueueEntry> LaneQueue::pop_front() {
  if (entries_.empty()) return std::nullopt;
  QueueEntry e = std::move(entries_.front());
  entries_.pop_front();
  queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, e.au.data.size());
  return e;
}

void LaneQueue::discard_front() {
  if (auto e = pop_front()) report_discard(e->au);
}

void LaneQueue::discard_all() {
  for (const auto& e : entries_) report_discard(e.au);
  clear();
}

void LaneQueue::clear() noexcept {
  entries_.clear();
  queued_bytes_ = 0;
}

}  // namespace tavric_host::lane_queue
