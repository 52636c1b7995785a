// The sequence numbers a viewer reports lost (RTCP generic NACK), carried
// from the session's RTCP controller to the native pump that answers them
// with retransmissions. Both ends share one de-duplicating set in arrival
// order: a number reported again only refreshes when it was last reported,
// at most 1,024 are pending, a movable floor drops numbers no longer wanted,
// and a one-slot wake-up tells the pump there is work.
//
//   auto [tx, rx] = native_nack_inbox::channel();
//   tx.try_send(nack.lost_sequence_numbers());     // controller: full or closed gives the list back
//   co_await rx.woken();                           // pump
//   while (auto batch = rx.take_timed()) repair(*batch);   // at most 64 a take
//
// Both ends lock the same mutex for the whole of one operation and never
// wait while holding it. Dropping the receiver closes the inbox.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::native_nack_inbox {

inline constexpr std::size_t kPendingLimit = 1024;
inline constexpr std::size_t kTakeLimit = 64;

struct TimedNack {
  platform::runtime::Instant first_nacked_at{};
  std::uint16_t seq = 0;
  platform::runtime::Instant last_nacked_at{};
  friend bool operator==(const TimedNack&, const TimedNack&) = default;
};

// Whether `seq` comes before `floor` in 16-bit serial order.
constexpr bool before(std::uint16_t seq, std::uint16_t floor) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - floor)) < 0;
}

struct Pending {
  struct Times {
    platform::runtime::Instant first, last;
  };
  std::mutex mutex;
  std::deque<std::uint16_t> order;
  std::unordered_map<std::uint16_t, Times> entries;
  std::optional<std::uint16_t> floor;
  std::optional<std::uint16_t> remembered_floor;  // the value a disabling kept
};

struct Wake {};

enum class SendErrorKind { full, closed };
struct SendError {
  SendErrorKind kind;
  std::vector<std::uint16_t> numbers;  // the caller's list, untouched
};

class Sender {
 public:
  // Adds the numbers not before the floor and not yet pending, refreshing
  // those that are; refused whole when they would pass 1,024 pending.
  std::expected<void, SendError> try_send(std::vector<std::uint16_t> numbers) const;
  std::expected<void, SendError> try_send(std::vector<std::uint16_t> numbers, platform::runtime::Instant now) const;

 private:
  friend std::pair<Sender, class Receiver> channel();
  Sender(std::shared_ptr<Pending> pending, platform::runtime::mpsc::Sender<Wake> wake)
      : pending_(std::move(pending)), wake_(std::move(wake)) {}
  std::shared_ptr<Pending> pending_;
  platform::runtime::mpsc::Sender<Wake> wake_;
};

class Receiver {
 public:
  // Up to 64 pending numbers, oldest first; nothing when none is pending.
  std::optional<std::vector<TimedNack>> take_timed();
  bool has_pending() const;
  // Sets, moves or (with `enabled` false) clears the floor; setting or
  // moving it drops every pending number before it.
  void set_floor(bool enabled, std::uint16_t floor);
  // Completes once a send left numbers pending since the last wake-up.
  platform::runtime::mpsc::Recv<Wake> woken() { return wake_.recv(); }

 private:
  friend std::pair<Sender, Receiver> channel();
  Receiver(std::shared_ptr<Pending> pending, platform::runtime::mpsc::Receiver<Wake> wake)
      : pending_(std::move(pending)), wake_(std::move(wake)) {}
  std::shared_ptr<Pending> pending_;
  platform::runtime::mpsc::Receiver<Wake> wake_;
};

std::pair<Sender, Receiver> channel();

}  // namespace tavric_host::native_nack_inbox
