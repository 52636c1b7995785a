#include "host/viewer_feedback/feedback/ledger_seconds.h"

#include <algorithm>
#include <limits>

namespace tavric_host::feedback {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

LedgerAccountingSecond empty_second(std::uint64_t sec) {
  LedgerAccountingSecond entry;
  entry.sec = sec;
  return entry;
}

template <class Table>
auto* find_sec(Table& table, std::uint64_t sec) {
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->sec == sec) return &*it;
  }
  return static_cast<decltype(&*table.rbegin())>(nullptr);
}

}  // namespace

void LedgerSeconds::credit_sec(std::uint64_t sec, std::uint64_t offered, std::uint64_t delivered) {
  if (rate_table_.empty() || rate_table_.back().sec < sec) {
    rate_table_.push_back({sec, offered, delivered});
  } else if (RateSecond* entry = find_sec(rate_table_, sec)) {
    entry->offered_bytes = sat_add(entry->offered_bytes, offered);
    entry->delivered_bytes = sat_add(entry->delivered_bytes, delivered);
  }
  while (rate_table_.size() > kLedgerSecondsCap) rate_table_.pop_front();
  credit_accounting_sec(sec, offered, delivered, 0, 0, true);
}

void LedgerSeconds::credit_accounting_sec(std::uint64_t sec, std::uint64_t offered, std::uint64_t delivered,
                                          std::uint64_t written_off, std::uint64_t late_abandoned, bool complete) {
  if (accounting_.empty() || accounting_.back().sec < sec) {
    accounting_.push_back(empty_second(sec));
  }
  if (LedgerAccountingSecond* entry = find_sec(accounting_, sec)) {
    entry->offered_bytes = sat_add(entry->offered_bytes, offered);
    entry->delivered_bytes = sat_add(entry->delivered_bytes, delivered);
    entry->written_off_bytes = sat_add(entry->written_off_bytes, written_off);
    entry->late_abandoned_credit_bytes = sat_add(entry->late_abandoned_credit_bytes, late_abandoned);
    if (!complete) entry->write_off_base_mapped = false;
  } else {
    missing_attribution_events_ = sat_add(missing_attribution_events_, 1);
  }
  while (accounting_.size() > kLedgerSecondsCap) {
    const std::uint64_t next = sat_add(accounting_.front().sec, 1);
    start_sec_ = std::max(start_sec_.value_or(0), next);
    accounting_.pop_front();
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> LedgerSeconds::rate_secs(std::uint64_t from,
                                                                              std::uint64_t to) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t sec = from; sec < to; ++sec) {
    const auto it = std::ranges::find(rate_table_, sec, &RateSecond::sec);
    out.push_back(it == rate_table_.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                                          : std::pair{it->offered_bytes, it->delivered_bytes});
  }
  return out;
}

std::vector<LedgerAccountingSecond> LedgerSeconds::accounting_interval(std::uint64_t from, std::uint64_t to) const {
  std::vector<LedgerAccountingSecond> out;
  for (std::uint64_t sec = from; sec < to; ++sec) {
    const auto it = std::ranges::find(accounting_, sec, &LedgerAccountingSecond::sec);
    out.push_back(it == accounting_.end() ? empty_second(sec) : *it);
  }
  return out;
}

}  // namespace tavric_host::feedback
