#include "host/platform/native_nack_inbox/nack_inbox.h"

#include <algorithm>
#include <unordered_set>

#include "platform/runtime/runtime.h"

namespace tavric_host::native_nack_inbox {
namespace {

platform::runtime::Instant runtime_or_steady_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

void purge_before(Pending& p, std::uint16_t floor) {
  std::erase_if(p.order, [&](std::uint16_t seq) {
    if (!before(seq, floor)) return false;
    p.entries.erase(seq);
    return true;
  });
}

}  // namespace

std::pair<Sender, Receiver> channel() {
  auto pending = std::make_shared<Pending>();
  auto [tx, rx] = platform::runtime::mpsc::channel<Wake>(1);
  return {Sender(pending, std::move(tx)), Receiver(pending, std::move(rx))};
}

std::expected<void, SendError> Sender::try_send(std::vector<std::uint16_t> numbers) const {
  return try_send(std::move(numbers), runtime_or_steady_now());
}

std::expected<void, SendError> Sender::try_send(std::vector<std::uint16_t> numbers,
                                                platform::runtime::Instant now) const {
  if (wake_.is_closed()) return std::unexpected(SendError{SendErrorKind::closed, std::move(numbers)});
  bool wake = false;
  {
    std::lock_guard lock(pending_->mutex);
    Pending& p = *pending_;
    const auto wanted = [&](std::uint16_t seq) { return !p.floor || !before(seq, *p.floor); };
    std::unordered_set<std::uint16_t> fresh;
    for (const std::uint16_t seq : numbers) {
      if (wanted(seq) && !p.entries.contains(seq)) fresh.insert(seq);
    }
    if (p.order.size() + fresh.size() > kPendingLimit) {
      return std::unexpected(SendError{SendErrorKind::full, std::move(numbers)});
    }
    for (const std::uint16_t seq : numbers) {
      const auto it = p.entries.find(seq);
      if (it != p.entries.end()) {
        it->second.last = now;
      } else if (wanted(seq)) {
        p.entries.emplace(seq, Pending::Times{now, now});
        p.order.push_back(seq);
      }
    }
    wake = !p.order.empty();
  }
  // One slot: a full channel already holds the wake-up this send would give.
  if (wake) (void)wake_.try_send(Wake{});
  return {};
}

std::optional<std::vector<TimedNack>> Receiver::take_timed() {
  std::lock_guard lock(pending_->mutex);
  Pending& p = *pending_;
  if (p.order.empty()) return std::nullopt;
  std::vector<TimedNack> out;
  while (!p.order.empty() && out.size() < kTakeLimit) {
    const std::uint16_t seq = p.order.front();
    p.order.pop_front();
    const auto it = p.entries.find(seq);
    if (it == p.entries.end()) continue;
    out.push_back(TimedNack{.first_nacked_at = it->second.first, .seq = seq, .last_nacked_at = it->second.last});
    p.entries.erase(it);
  }
  return out;
}

bool Receiver::has_pending() const {
  std::lock_guard lock(pending_->mutex);
  return !pending_->order.empty();
}

void Receiver::set_floor(bool enabled, std::uint16_t floor) {
  std::lock_guard lock(pending_->mutex);
  Pending& p = *pending_;
  if (!enabled) {
    if (p.floor) p.remembered_floor = std::exchange(p.floor, std::nullopt);
    return;
  }
  if (p.floor == floor) return;
  p.floor = floor;
  purge_before(p, floor);
}

}  // namespace tavric_host::native_nack_inbox
