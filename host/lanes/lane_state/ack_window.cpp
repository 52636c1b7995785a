#include "host/lanes/lane_state/ack_window.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace tavric_host::lane_state {
namespace {

using platform::runtime::Instant;

constexpr platform::runtime::Duration kAckWindow = std::chrono::seconds(1);

// Two-word unsigned arithmetic for the running total.
void add_wide(std::uint64_t& lo, std::uint64_t& hi, std::uint64_t v) {
  lo += v;
  if (lo < v) ++hi;
}
void sub_wide(std::uint64_t& lo, std::uint64_t& hi, std::uint64_t v) {
  if (lo < v) --hi;
  lo -= v;
}

}  // namespace

void AckWindow::push(const AckSample& sample) {
  while (!least_.empty() && least_.back().earliest > sample.earliest_handoff) least_.pop_back();
  least_.push_back(Least{next_seq_, sample.earliest_handoff});
  samples_.push_back(sample);
  add_wide(total_lo_, total_hi_, sample.bytes);
  ++next_seq_;
}

void AckWindow::pop_front() {
  sub_wide(total_lo_, total_hi_, samples_.front().bytes);
  samples_.pop_front();
  if (!least_.empty() && least_.front().seq == front_seq_) least_.pop_front();
  ++front_seq_;
}

void AckWindow::expire(Instant now) {
  while (samples_.size() >= 2 && now - samples_[1].at >= kAckWindow) pop_front();
  if (samples_.size() == 1 && now - samples_.front().at >= kAckWindow) pop_front();
}

double AckWindow::rate(Instant now) const {
  if (samples_.empty()) return 0.0;
  // Only the front can be older than the window (expire keeps it as the
  // edge): its bytes leave the sum and its instant bounds the span.
  const bool edge = now - samples_.front().at >= kAckWindow;
  std::uint64_t lo = total_lo_;
  std::uint64_t hi = total_hi_;
  std::optional<Instant> earliest;
  if (edge) {
    sub_wide(lo, hi, samples_.front().bytes);
    const bool front_least = least_.front().seq == front_seq_;
    if (!front_least) {
      earliest = least_.front().earliest;
    } else if (least_.size() >= 2) {
      earliest = least_[1].earliest;
    }
    if (earliest) earliest = std::max(*earliest, samples_.front().at);
  } else {
    earliest = least_.front().earliest;
  }
  const std::uint64_t sum = hi != 0 ? UINT64_MAX : lo;
  if (sum == 0 || !earliest || !(*earliest < now)) return 0.0;
  return static_cast<double>(sum) / std::chrono::duration<double>(now - *earliest).count();
}

}  // namespace tavric_host::lane_state
