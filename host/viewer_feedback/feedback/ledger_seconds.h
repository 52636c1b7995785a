// The byte ledger's per-second tables: offered and delivered bytes of each
// second (the rate table the link estimate reads), and the accounting table
// that also books written-off bytes and late-abandoned credit, with the
// second accounting starts at and the credits that found no second to go
// to. Each keeps the last kLedgerSecondsCap seconds.
//
//   seconds.start_at(now_us / 1'000'000);
//   seconds.credit_sec(sec, offered, delivered);
//   auto table = seconds.accounting_interval(from, to);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tavric_host::feedback {

inline constexpr std::size_t kLedgerSecondsCap = 16;

struct RateSecond {
  std::uint64_t sec = 0;
  std::uint64_t offered_bytes = 0;
  std::uint64_t delivered_bytes = 0;
};

struct LedgerAccountingSecond {
  std::uint64_t sec = 0;
  std::uint64_t offered_bytes = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t written_off_bytes = 0;
  std::uint64_t late_abandoned_credit_bytes = 0;
  bool write_off_base_mapped = true;
  bool operator==(const LedgerAccountingSecond&) const = default;
};

class LedgerSeconds {
 public:
  // The second accounting starts at (the ledger's first event).
  void start_at(std::uint64_t sec) { start_sec_ = sec; }
  // Both tables; a second older than the newest goes into its entry if kept.
  void credit_sec(std::uint64_t sec, std::uint64_t offered, std::uint64_t delivered);
  // The accounting table alone; `complete` false marks the second's
  // write-off base as not mapped. A second no longer kept counts as a
  // missing attribution.
  void credit_accounting_sec(std::uint64_t sec, std::uint64_t offered, std::uint64_t delivered,
                             std::uint64_t written_off, std::uint64_t late_abandoned, bool complete);

  // Each second of [from, to): its offered and delivered bytes (0 when not kept).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_secs(std::uint64_t from, std::uint64_t to) const;
  std::vector<LedgerAccountingSecond> accounting_interval(std::uint64_t from, std::uint64_t to) const;
  const std::deque<RateSecond>& rate_table() const noexcept { return rate_table_; }
  std::optional<std::uint64_t> accounting_start_sec() const noexcept { return start_sec_; }
  std::uint64_t missing_attribution_events() const noexcept { return missing_attribution_events_; }

 private:
  std::deque<RateSecond> rate_table_;
  std::deque<LedgerAccountingSecond> accounting_;
  std::optional<std::uint64_t> start_sec_;
  std::uint64_t missing_attribution_events_ = 0;
};

}  // namespace tavric_host::feedback
