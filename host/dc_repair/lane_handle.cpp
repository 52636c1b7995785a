#include "host/dc_repair/lane_handle.h"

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
      now_(parts.now ? std::move(parts.now) : std::function<platform::runtime::Instant()>(runtime_or_steady_now)),
      recovery_(std::move(parts.recovery)) {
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

std::function<bool()> LaneHandle::admission() const {
  std::lock_guard lock(state_mutex_);
  return admission_;
}

std::optional<LedgerStatus> LaneHandle::ledger_status(std::uint32_t fid) {
  std::optional<LedgerStatus> status;
  ledger_->with_status(fid, [&status](const LedgerStatus& s) { status = s; });
  return status;
}

void LaneHandle::clear_recovery_locked() {
  std::lock_guard recovery(recovery_mutex_);
  recovery_->clear();
}

void LaneHandle::revision_reset_locked(std::uint64_t revision) {
  units_.clear();
  repair_revision_ = revision;
  handed_key_.reset();
  delivered_key_.reset();
  refused_key_.reset();
  clear_recovery_locked();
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

void LaneHandle::retain(std::uint32_t seq, std::uint32_t fid, bool key, platform::runtime::Instant staged_at,
                        std::uint64_t wire_bytes) {
  const auto status = ledger_status(0);
  const platform::runtime::Instant now = now_();
  std::lock_guard lock(state_mutex_);
  if (!status || closed_) return;
  if (status->repair_revision != repair_revision_) revision_reset_locked(status->repair_revision);
  const Ticket ticket = ticket_locked(seq, fid);
  const auto deadline = platform::runtime::checked_add(staged_at, kUnitLife);
  if (!deadline) return;
  if (key) handed_key_ = HandedKey{.ticket = ticket, .bytes = wire_bytes, .deadline = *deadline};
  if (now >= *deadline) return;
  while (units_.size() >= kMaxUnits) {
    const auto victim = std::ranges::find_if(units_, [](const Unit& u) { return !u.key; });
    units_.erase(victim == units_.end() ? units_.begin() : victim);
  }
  units_.push_back(Unit{.ticket = ticket, .staged_at = staged_at, .key = key});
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
  const auto it = std::ranges::find_if(units_, [fid](const Unit& u) { return u.ticket.fid == fid; });
  if (it == units_.end()) return std::nullopt;
  return it->ticket;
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
  clear_recovery_locked();
}

void LaneHandle::close() {
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
    handed_key_.reset();
    clear_recovery_locked();
    units_.clear();
    owner = std::move(admission_);
    admission_ = nullptr;
  }
  // The owner is dropped here, with no handle mutex held.
}

bool LaneHandle::outage_pending() const {
  std::lock_guard recovery(recovery_mutex_);
  return recovery_->active_generation().has_value();
}

bool LaneHandle::outage_needs_key(platform::runtime::Instant now) {
  const auto status = ledger_status(0);
  if (!status) return false;
  std::uint64_t generation = 0;
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    if (closed_ || status->repair_revision != repair_revision_) {
      clear_recovery_locked();
      return false;
    }
    generation = wire_generation_;
    owner = admission_;
  }
  if (!owner || !owner()) return false;
  std::lock_guard recovery(recovery_mutex_);
  const auto active = recovery_->active_generation();
  if (active && *active != generation) {
    recovery_->clear();
    return false;
  }
  recovery_->receipt_progress(status->acked_fid, status->acked_companion_fid);
  return recovery_->poll(now);
}

std::optional<HandedKey> LaneHandle::current_handed_key(std::uint64_t wire_generation, std::uint32_t seq) {
  std::optional<HandedKey> copy;
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    if (!delivered_key_ || delivered_key_->ticket.wire_generation != wire_generation ||
        delivered_key_->ticket.seq != seq) {
      return std::nullopt;
    }
    copy = delivered_key_;
    owner = admission_;
  }
  if (!owner || !owner()) return std::nullopt;
  const auto status = ledger_status(copy->ticket.fid);
  if (!status) return std::nullopt;
  std::lock_guard lock(state_mutex_);
  const Ticket& t = copy->ticket;
  const bool same_lane = t.feedback_inc == identity_.feedback_inc && t.lane_inc == identity_.lane_inc &&
                         t.sid == identity_.sid && t.epoch == identity_.epoch && t.source_gen == identity_.source_gen;
  if (closed_ || status->repair_revision != repair_revision_ || !same_lane || wire_generation != wire_generation_ ||
      delivered_key_ != copy || (refused_key_ && *refused_key_ == t) || !status->handed ||
      (status->acked_fid && *status->acked_fid >= t.fid)) {
    return std::nullopt;
  }
  return copy;
}

void LaneHandle::receiver_expired_key(std::uint64_t wire_generation, std::uint32_t seq) {
  const auto key = current_handed_key(wire_generation, seq);
  if (!key) return;
  const auto owner = admission();
  if (!owner || !owner()) return;
  const platform::runtime::Instant now = now_();
  std::function<void(const Ticket&, Refusal)> callback;
  bool refused = false;
  ledger_->with_status(key->ticket.fid, [&](const LedgerStatus& status) {
    std::lock_guard lock(state_mutex_);
    if (closed_ || status.repair_revision != repair_revision_ || key->ticket.wire_generation != wire_generation_ ||
        delivered_key_ != key) {
      return;
    }
    if (refused_key_ && *refused_key_ == key->ticket) return;
    if (!status.handed || (status.acked_fid && *status.acked_fid >= key->ticket.fid)) return;
    if (now < key->deadline) return;
    refused_key_ = key->ticket;
    callback = key_refused_;
    refused = true;
  });
  if (!refused) return;
  if (callback) callback(key->ticket, Refusal::Expired);
  notifier_.notify_one();
}

std::optional<std::string> LaneHandle::outage_generation_refusal(std::uint64_t wire_generation) {
  const auto status = ledger_status(0);
  if (!status) return std::string("stale-generation");
  std::lock_guard lock(state_mutex_);
  if (closed_ || status->repair_revision != repair_revision_) return std::string("stale-generation");
  if (wire_generation != wire_generation_) return std::string("wire-generation");
  return std::nullopt;
}

HoleCheck LaneHandle::outage_application_hole_check(std::uint64_t wire_generation, std::uint32_t seq,
                                                    const std::optional<HoleApplication>& record) {
  outage_needs_key(now_());
  HoleCheck answer;
  {
    std::lock_guard recovery(recovery_mutex_);
    const auto active = recovery_->active_generation();
    if (!active) return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "sequence-not-in-hole-map"};
    if (*active != wire_generation) return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "stale-generation"};
    if (recovery_->known(seq)) {
      answer.kind = HoleCheck::Kind::known;
    } else if (recovery_->apply(seq, record)) {
      answer.kind = HoleCheck::Kind::applied;
    } else {
      return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "sequence-not-in-hole-map"};
    }
  }
  notifier_.notify_one();
  return answer;
}

std::optional<std::uint32_t> LaneHandle::recovery_fid(std::uint64_t wire_generation, std::uint32_t seq) {
  if (outage_generation_refusal(wire_generation)) return std::nullopt;
  {
    std::lock_guard recovery(recovery_mutex_);
    if (const auto fid = recovery_->fid(wire_generation, seq)) return fid;
  }
  {
    std::lock_guard lock(state_mutex_);
    const auto it = std::ranges::find_if(
        units_, [&](const Unit& u) { return u.ticket.wire_generation == wire_generation && u.ticket.seq == seq; });
    if (it != units_.end()) return it->ticket.fid;
  }
  if (const auto key = current_handed_key(wire_generation, seq)) return key->ticket.fid;
  return std::nullopt;
}

}  // namespace tavric_host::dc_repair
