#include "host/viewer_feedback/dc_repair/repair_budget.h"

#include <algorithm>
#include <limits>

#include "host/viewer_feedback/dc_repair/lane_handle.h"

namespace tavric_host::dc_repair {
namespace {

constexpr std::uint64_t kMaxDebtUnits = 128;

// Saturating (named apart from the request path's own, which share a unity batch).
std::uint64_t budget_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t budget_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

std::optional<BudgetLimit> RepairBudget::limit(const Ticket& ticket, std::uint64_t cost, std::size_t queued,
                                               const std::optional<HandedKey>& delivered) const {
  if (cost != 0) {
    if (queued > kMaxQueuedRequests - 1) return BudgetLimit{"requests", kMaxQueuedRequests};
    if (budget_add(debt_.size(), reserved_count_) >= kMaxDebtUnits) return BudgetLimit{"units", kMaxDebtUnits};
  }
  std::uint64_t all_debt = 0;
  for (const Debt& d : debt_) all_debt = budget_add(all_debt, d.bytes);
  std::uint64_t key_debt = 0;
  std::uint64_t key_reserve = 0;
  if (delivered) {
    const std::uint32_t key_fid = delivered->ticket.fid;
    for (const Debt& d : debt_)
      if (d.fid == key_fid) key_debt = budget_add(key_debt, d.bytes);
    if (const auto it = reserved_by_fid_.find(key_fid); it != reserved_by_fid_.end()) key_reserve = it->second;
    if (ticket == delivered->ticket) {
      // The delivered key is weighed against its own allowance only.
      if (budget_add(budget_add(key_debt, key_reserve), cost) > delivered->bytes)
        return BudgetLimit{"key-allowance", delivered->bytes};
      return std::nullopt;
    }
  }
  const std::uint64_t total =
      budget_add(budget_add(budget_sub(all_debt, key_debt), budget_sub(reserved_bytes_, key_reserve)), cost);
  if (total > kRepairCap) return BudgetLimit{"repair-cap", kRepairCap};
  if (budget_add(ordinary_bytes_, total) > backlog_cap_) return BudgetLimit{"ordinary-backlog", backlog_cap_};
  return std::nullopt;
}

BudgetSnapshot RepairBudget::snapshot(const Ticket& ticket, std::uint64_t cost, std::size_t queued,
                                      const std::optional<HandedKey>& delivered) const {
  const auto reached = limit(ticket, cost, queued, delivered);
  const bool key = delivered && delivered->ticket == ticket;
  const std::uint64_t allowance = key ? delivered->bytes : 0;
  BudgetSnapshot s;
  s.limiting = reached ? reached->name : std::string_view("none");
  s.ordinary_bytes = ordinary_bytes_;
  for (const Debt& d : debt_) s.debt = budget_add(s.debt, d.bytes);
  s.reserved_bytes = reserved_bytes_;
  s.cost = cost;
  s.limit = reached ? reached->limit : (allowance != 0 ? allowance : backlog_cap_);
  s.key_allowance_bytes = allowance;
  return s;
}

void RepairBudget::reserve(std::uint32_t fid, std::uint64_t cost) {
  reserved_bytes_ = budget_add(reserved_bytes_, cost);
  reserved_by_fid_[fid] = budget_add(reserved_by_fid_[fid], cost);
  ++reserved_count_;
}

void RepairBudget::release(std::uint32_t fid, std::uint64_t bytes) {
  reserved_bytes_ = budget_sub(reserved_bytes_, bytes);
  if (const auto it = reserved_by_fid_.find(fid); it != reserved_by_fid_.end()) {
    it->second = budget_sub(it->second, bytes);
    if (it->second == 0) reserved_by_fid_.erase(it);
  }
}

void RepairBudget::settle(std::uint32_t fid, std::uint64_t cost) {
  release(fid, cost);
  if (reserved_count_ > 0) --reserved_count_;
}

void RepairBudget::charge(std::uint32_t fid, std::uint64_t bytes,
                          const std::function<platform::runtime::Instant()>& now) {
  release(fid, bytes);
  const auto debt = std::ranges::find_if(debt_, [&](const Debt& d) { return d.fid == fid; });
  if (debt != debt_.end()) {
    debt->bytes = budget_add(debt->bytes, bytes);
  } else {
    debt_.push_back(Debt{.fid = fid, .first = now(), .bytes = bytes});
  }
}

void RepairBudget::drop_acknowledged(std::uint32_t acked) {
  std::erase_if(debt_, [&](const Debt& d) { return d.fid <= acked; });
}

void RepairBudget::forget_debt() { debt_.clear(); }

RepairDebt RepairBudget::observe_backlog(std::uint64_t ordinary_bytes, std::uint64_t backlog_cap,
                                         const std::optional<HandedKey>& delivered) {
  ordinary_bytes_ = ordinary_bytes;
  backlog_cap_ = backlog_cap;
  RepairDebt out;
  for (const Debt& d : debt_) {
    if (delivered && d.fid == delivered->ticket.fid) continue;
    out.bytes = out.bytes > std::numeric_limits<std::uint64_t>::max() - d.bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : out.bytes + d.bytes;
    if (!out.oldest || d.first < *out.oldest) out.oldest = d.first;
  }
  return out;
}

RepairBooks RepairBudget::books(std::size_t queued) const {
  RepairBooks b{.queued = queued,
                .reserved_count = reserved_count_,
                .reserved_bytes = reserved_bytes_,
                .debt_bytes = 0,
                .debt_entries = debt_.size()};
  for (const Debt& d : debt_) b.debt_bytes = budget_add(b.debt_bytes, d.bytes);
  return b;
}

}  // namespace tavric_host::dc_repair
