#include "host/policy/key_budget/ledger.h"

#include <algorithm>

namespace tavric_host::key_budget {

void Ledger::record(std::uint32_t fid, SessionKey session, std::uint32_t budget_bps) {
  current_ = session;
  if (budget_bps == 0) {
    if (unbudgeted_.size() >= kMaxUnbudgetedSessions && !unbudgeted_.contains(session)) {
      overflow_ = true;
    } else {
      unbudgeted_.insert(session);
    }
  }
  const std::uint32_t effective = overflow_ || unbudgeted_.contains(session) ? 0 : budget_bps;
  // A frame id that does not advance means the encoder restarted its count:
  // nothing recorded so far can be matched safely any more.
  if (last_fid_ && fid <= *last_fid_) {
    ring_.clear();
    return;
  }
  last_fid_ = fid;
  if (ring_.size() >= kLedgerCapacity) ring_.pop_front();
  ring_.push_back({session, fid, effective});
}

void Ledger::record_protected(std::uint32_t fid, SessionKey session, std::uint32_t budget_bps,
                              std::vector<native_policy::ProtectionAllocation> allocations) {
  record(fid, session, budget_bps);
  std::erase_if(protected_, [this](const Protected& p) { return first_entry(p.fid) == nullptr; });
  const Entry* e = first_entry(fid);
  if (e != nullptr && proven(*e)) protected_.push_back({fid, std::move(allocations)});
}

void Ledger::invalidate() {
  ring_.clear();
  protected_.clear();
  current_.reset();
  last_fid_.reset();
}

const Ledger::Entry* Ledger::first_entry(std::uint32_t fid) const {
  const auto it = std::find_if(ring_.begin(), ring_.end(), [fid](const Entry& e) { return e.fid == fid; });
  return it == ring_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> Ledger::proven(const Entry& e) const {
  if (!current_ || !(e.session == *current_) || e.budget_bps == 0 || overflow_ || unbudgeted_.contains(e.session)) {
    return std::nullopt;
  }
  return e.budget_bps;
}

std::optional<std::uint32_t> Ledger::resolve(std::uint32_t fid) {
  const Entry* e = first_entry(fid);
  return e == nullptr ? std::nullopt : proven(*e);
}

std::optional<ProtectionEvidence> Ledger::resolve_frame_protection(std::uint32_t fid,
                                                                   std::uint64_t allocation_key) const {
  const Entry* e = first_entry(fid);
  if (e == nullptr) return std::nullopt;
  const auto budget = proven(*e);
  if (!budget) return std::nullopt;
  const auto p = std::find_if(protected_.begin(), protected_.end(), [fid](const Protected& x) { return x.fid == fid; });
  if (p == protected_.end()) return std::nullopt;
  const auto a = std::find_if(p->allocations.begin(), p->allocations.end(),
                              [allocation_key](const auto& x) { return x.key == allocation_key; });
  if (a == p->allocations.end() || *budget > a->ceiling_bps || !check_ || !check_(*a, *budget)) return std::nullopt;
  return ProtectionEvidence{*a, e->session, *budget};
}

}  // namespace tavric_host::key_budget
