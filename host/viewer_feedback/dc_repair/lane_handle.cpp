#include "host/viewer_feedback/dc_repair/lane_handle.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::dc_repair {
namespace {

constexpr std::chrono::seconds kUnitLife{1};

// The runtime's clock where there is one; a viewer report handled outside a
// runtime is still answered.
platform::runtime::Instant runtime_or_steady_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

}  // namespace

std::shared_ptr<LaneHandle> LaneHandle::create(LaneHandleParts parts) {
  if (!parts.ledger || !parts.recovery)
    platform::runtime::panic("a lane's repair handle needs its ledger and recovery");
  return std::shared_ptr<LaneHandle>(new LaneHandle(std::move(parts)));
}

LaneHandle::LaneHandle(LaneHandleParts parts)
    : identity_(parts.identity),
      ledger_(std::move(parts.ledger)),
      version_(parts.version),
      clock_origin_(parts.clock_origin),
      request_(std::move(parts.request)),
      now_(parts.now ? std::move(parts.now) : std::function<platform::runtime::Instant()>(runtime_or_steady_now)),
      outage_(std::move(parts.recovery), now_) {
  // The handle starts at the ledger's current revision.
  ledger_->with_status(0, [this](const LedgerStatus& s) { repair_revision_ = s.repair_revision; });
}

bool LaneHandle::is_closed() const noexcept {
  std::lock_guard lock(state_mutex_);
  return closed_;
}

std::uint64_t LaneHandle::wire_generation() const {
  std::lock_guard lock(state_mutex_);
  return wire_generation_;
}

void LaneHandle::set_admission(std::function<bool()> owner) {
  std::lock_guard lock(state_mutex_);
  if (admission_) platform::runtime::panic("repair admission owner cannot be replaced");
  admission_ = std::move(owner);
}

void LaneHandle::set_key_refused(std::function<void(const Ticket&, Refusal)> callback) {
  std::function<void(const Ticket&, Refusal)> previous;
  std::lock_guard lock(state_mutex_);
  previous = std::exchange(key_refused_, std::move(callback));
}

void LaneHandle::set_whole_enabled(bool enabled) {
  std::lock_guard lock(state_mutex_);
  whole_enabled_ = enabled;
}

bool LaneHandle::whole_enabled() const {
  std::lock_guard lock(state_mutex_);
  return whole_enabled_;
}

bool LaneHandle::pending() const {
  std::lock_guard lock(state_mutex_);
  return !requests_.empty();
}

void LaneHandle::arm() {
  std::lock_guard lock(state_mutex_);
  armed_ = true;
}

bool LaneHandle::take_armed() {
  std::lock_guard lock(state_mutex_);
  return std::exchange(armed_, false);
}

std::function<bool()> LaneHandle::admission() const {
  std::lock_guard lock(state_mutex_);
  return admission_;
}

std::optional<LedgerStatus> LaneHandle::ledger_status(std::uint32_t fid) {
  std::optional<LedgerStatus> status;
  ledger_->with_status(fid, [&status](const LedgerStatus& s) { status = s; });
  return status;
}

void LaneHandle::revision_reset_locked(std::uint64_t revision) {
  units_.clear();
  budget_.forget_debt();
  repair_revision_ = revision;
  handed_key_.reset();
  delivered_key_.reset();
  refused_key_.reset();
  outage_.clear();
}

Ticket LaneHandle::ticket_locked(std::uint32_t seq, std::uint32_t fid) const {
  return Ticket{.feedback_inc = identity_.feedback_inc,
                .lane_inc = identity_.lane_inc,
                .source_gen = identity_.source_gen,
                .sid = identity_.sid,
                .epoch = identity_.epoch,
                .wire_generation = wire_generation_,
                .seq = seq,
                .fid = fid};
}

std::expected<void, Refusal> LaneHandle::stage(std::uint32_t fid, std::uint64_t source_gen,
                                               platform::runtime::Instant staged_at, bool key) {
  const auto status = ledger_status(fid);
  if (!status) return std::unexpected(Refusal::Closed);
  std::lock_guard lock(state_mutex_);
  if (closed_) return std::unexpected(Refusal::Closed);
  if (status->repair_revision != repair_revision_) revision_reset_locked(status->repair_revision);
  if (source_gen != identity_.source_gen) return std::unexpected(Refusal::Owner);
  if (key) {
    // A full key makes every earlier unit unnecessary.
    units_.clear();
    handed_key_.reset();
    delivered_key_.reset();
    refused_key_.reset();
  }
  staged_ = Staged{.at = staged_at, .fid = fid, .revision = status->repair_revision};
  return {};
}

RepairDebt LaneHandle::sync(std::uint64_t ordinary_bytes, std::uint64_t backlog_cap) {
  const auto status = ledger_status(0);
  const platform::runtime::Instant now = now_();
  std::lock_guard lock(state_mutex_);
  if (status) {
    if (status->repair_revision != repair_revision_) revision_reset_locked(status->repair_revision);
    const std::optional<std::uint32_t> acked = status->acked_fid;
    units_.drop_if([&](const RetainedUnit& u) {
      const bool acknowledged = acked && *acked >= u.ticket.fid;
      return acknowledged || now - u.staged_at >= kUnitLife;
    });
    if (acked) {
      if (handed_key_ && *acked >= handed_key_->ticket.fid) handed_key_.reset();
      if (delivered_key_ && *acked >= delivered_key_->ticket.fid) delivered_key_.reset();
      budget_.drop_acknowledged(*acked);
    }
  }
  return budget_.observe_backlog(ordinary_bytes, backlog_cap, delivered_key_);
}

void LaneHandle::supersede() {
  std::lock_guard lock(state_mutex_);
  units_.clear();
}

StampedUnit LaneHandle::frame_metadata(std::span<const std::uint8_t> payload, bool with_deadline) const {
  std::lock_guard lock(state_mutex_);
  std::uint64_t deadline_us = 0;
  if (with_deadline) {
    if (!clock_origin_ || !staged_) return nullptr;
    const auto deadline = platform::runtime::checked_add(staged_->at, kUnitLife);
    if (!deadline) return nullptr;
    const auto since = *deadline > *clock_origin_ ? *deadline - *clock_origin_ : platform::runtime::Duration::zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub_us = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    std::uint64_t us = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(secs.count()), 1'000'000U, &us) ||
        __builtin_add_overflow(us, static_cast<std::uint64_t>(sub_us), &us)) {
      return nullptr;
    }
    deadline_us = us;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(
      dc_repair::stamp(version_, payload, identity_.lane_inc, wire_generation_, deadline_us));
}

std::size_t LaneHandle::retained_units() const {
  std::lock_guard lock(state_mutex_);
  return units_.size();
}

std::uint64_t LaneHandle::retained_bytes() const {
  std::lock_guard lock(state_mutex_);
  return units_.bytes();
}

bool LaneHandle::prepare_retention(std::uint64_t length) {
  if (length > kMaxRetainedBytes) return false;
  std::lock_guard lock(state_mutex_);
  units_.make_room(length, kMaxRetainedBytes);
  return true;
}

void LaneHandle::retain(std::uint32_t seq, StampedUnit unit, bool key) {
  const auto status = ledger_status(0);
  const platform::runtime::Instant now = now_();
  std::lock_guard lock(state_mutex_);
  const std::optional<Staged> staged = std::exchange(staged_, std::nullopt);
  if (!staged || !unit || !status || status->repair_revision != staged->revision || closed_) return;
  if (version_ == Version::L4R2) {
    const auto header = read_unit_header(*unit);
    if (!header || header->magic != kMagicL4R2 || header->lane_inc != identity_.lane_inc ||
        header->wire_generation != wire_generation_ || header->deadline_us == 0) {
      return;
    }
  }
  const Ticket ticket = ticket_locked(seq, staged->fid);
  const auto deadline = platform::runtime::checked_add(staged->at, kUnitLife);
  if (!deadline) return;
  if (key) handed_key_ = HandedKey{.ticket = ticket, .bytes = wire_bytes(version_, *unit), .deadline = *deadline};
  if (unit->size() > kMaxRetainedBytes || now >= *deadline) return;
  units_.make_room(unit->size(), kMaxRetainedBytes, kMaxUnits);
  units_.push(RetainedUnit{.ticket = ticket, .staged_at = staged->at, .bytes = std::move(unit), .key = key});
}

std::optional<Ticket> LaneHandle::key_delivery(std::optional<std::uint32_t> fid, std::uint64_t handed_bytes) {
  std::lock_guard lock(state_mutex_);
  const std::optional<HandedKey> taken = std::exchange(handed_key_, std::nullopt);
  std::optional<HandedKey> candidate;
  if (fid && taken && taken->ticket.fid == *fid) {
    candidate = taken;
    candidate->bytes = std::max(taken->bytes, handed_bytes);
  } else if (fid && delivered_key_ && delivered_key_->ticket.fid == *fid) {
    candidate = delivered_key_;
  }
  if (!candidate) {
    if (delivered_key_) refused_key_.reset();
    delivered_key_.reset();
    return std::nullopt;
  }
  if (!delivered_key_ || delivered_key_->ticket != candidate->ticket) refused_key_.reset();
  delivered_key_ = candidate;
  return candidate->ticket;
}

bool LaneHandle::key_failed(std::uint32_t fid) const {
  std::lock_guard lock(state_mutex_);
  return refused_key_ && refused_key_->fid == fid;
}

std::optional<Ticket> LaneHandle::recovery_ticket(std::uint32_t fid) const {
  std::lock_guard lock(state_mutex_);
  const RetainedUnit* unit = units_.find_fid(fid);
  if (!unit) return std::nullopt;
  return unit->ticket;
}

void LaneHandle::invalidate_wire() {
  std::lock_guard lock(state_mutex_);
  if (wire_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    platform::runtime::panic("wire generation exhausted");
  }
  ++wire_generation_;
  units_.clear();
  handed_key_.reset();
  delivered_key_.reset();
  refused_key_.reset();
  outage_.clear();
}

void LaneHandle::close() {
  std::function<bool()> owner;
  std::vector<std::pair<Ticket, std::vector<std::uint16_t>>> answered;
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
    handed_key_.reset();
    outage_.clear();
    units_.clear();
    while (!requests_.empty()) {
      Request r = std::move(requests_.front());
      requests_.pop_front();
      budget_.settle(r.ticket.fid, r.cost);
      // A requester that went away is no reason to stop.
      (void)r.reply.send(Receipt{.sent_bytes = 0, .charged_unconfirmed_bytes = 0, .outcome = Refusal::Closed});
      answered.emplace_back(r.ticket, std::move(r.indexes));
    }
    owner = std::move(admission_);
    admission_ = nullptr;
  }
  // The owner is dropped here, with no handle mutex held.
  owner = nullptr;
  for (const auto& [ticket, indexes] : answered)
    repair_decision(ticket, Refusal::Closed, indexes, "close", std::nullopt);
}

}  // namespace tavric_host::dc_repair
