// A call's private response channel: the runtime hands finished, framed
// response bytes to the call's writer, bounded twice over (items and bytes)
// so that a handler faster than its peer waits or is refused instead of
// growing memory. Permits come back when the writer has written an item.
//
//   auto [tx, rx] = response_channel_with_limits(256, 128 << 20);
//   (void)tx.set_byte_limit(4096);                 // until the first reservation
//   co_await tx.send(ResponseItem::final_(bytes)); // waits for budget
//   tx.end_with(trailer);                          // ends even when full
//   auto next = co_await rx.next();                // items, then the trailer, then the end
//
// Beside it: the call's cancel signal, the guard that cancels a call that is
// abandoned, and the guard that keeps a connection's call count and idle
// clock right.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/awaitable.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"
#include "platform/runtime/waker.h"

namespace velid_transport_core::reactor {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kCallItemLimit = 256;
inline constexpr std::uint64_t kCallByteLimit = 134'217'728;
// Two frames of the largest size.
inline constexpr std::size_t kLargestItem = 33'554'440;
// The byte budget lives in the runtime's semaphore, which holds at most this.
inline constexpr std::uint64_t kLargestByteLimit = platform::runtime::Semaphore::max_permits;

struct ResponseItem {
  enum class Kind : std::uint8_t { Frame = 0, Trailer = 1, Final = 2 };
  Kind kind = Kind::Frame;
  Bytes bytes;

  static ResponseItem frame(Bytes b) { return {Kind::Frame, std::move(b)}; }
  static ResponseItem trailer(Bytes b) { return {Kind::Trailer, std::move(b)}; }
  static ResponseItem final_(Bytes b) { return {Kind::Final, std::move(b)}; }
  bool completes() const { return kind != Kind::Frame; }
};

// The budget one item holds until it has been written.
struct ResponseLease {
  platform::runtime::SemaphorePermit item;
  platform::runtime::SemaphorePermit bytes;
};

struct BudgetedResponse {
  ResponseItem item;
  ResponseLease lease;
};

class ResponseBudget {
 public:
  ResponseBudget(std::size_t items, std::uint64_t bytes);
  // Freezes the byte limit and returns it.
  std::uint64_t freeze();

  platform::runtime::Semaphore item_permits;
  platform::runtime::Semaphore byte_permits;
  std::mutex policy_mu;
  std::uint64_t limit;
  bool frozen = false;
};

struct TerminalSlot {
  std::mutex mu;
  std::optional<Bytes> terminal;
  platform::runtime::Waker waker;
  bool ended = false;
};

enum class ResponseLimitError : std::uint8_t { not_representable, frozen };
std::string to_string(ResponseLimitError e);

enum class ReserveError : std::uint8_t { no_room, closed, too_large };
std::string to_string(ReserveError e);

struct ResponseSendError {
  std::string message;
};

class ResponsePermit {
 public:
  // Fails, releasing the reservation, when the item's size differs.
  std::expected<void, ResponseSendError> send(ResponseItem item) &&;
  std::size_t size() const { return size_; }

 private:
  friend class ResponseSender;
  ResponsePermit(ResponseLease lease, platform::runtime::mpsc::Permit<BudgetedResponse> slot, std::size_t size)
      : lease_(std::move(lease)), slot_(std::move(slot)), size_(size) {}
  std::optional<ResponseLease> lease_;
  std::optional<platform::runtime::mpsc::Permit<BudgetedResponse>> slot_;
  std::size_t size_;
};

class ResponseSender {
 public:
  // Waits for an item permit, the bytes, then a channel slot.
  platform::runtime::Task<std::expected<void, ResponseSendError>> send(ResponseItem item) const;
  // Never waits.
  std::expected<ResponsePermit, ReserveError> try_reserve(std::size_t size) const;
  std::expected<void, ResponseLimitError> set_byte_limit(std::uint64_t limit) const;
  // True when this call set the terminal trailer.
  bool end_with(Bytes trailer) const;
  // Completes once the reactor dropped the receiving end.
  platform::runtime::mpsc::ClosedWait<BudgetedResponse> closed() const { return channel_.closed(); }
  const std::shared_ptr<ResponseBudget>& budget() const { return budget_; }

 private:
  friend std::pair<ResponseSender, class ResponseReceiver> response_channel_with_limits(std::size_t, std::uint64_t);
  ResponseSender(platform::runtime::mpsc::Sender<BudgetedResponse> ch, std::shared_ptr<ResponseBudget> budget,
                 std::shared_ptr<TerminalSlot> terminal, std::size_t item_limit)
      : channel_(std::move(ch)), budget_(std::move(budget)), terminal_(std::move(terminal)), item_limit_(item_limit) {}
  platform::runtime::mpsc::Sender<BudgetedResponse> channel_;
  std::shared_ptr<ResponseBudget> budget_;
  std::shared_ptr<TerminalSlot> terminal_;
  std::size_t item_limit_;
};

// One step of the receiver: an item (with its lease, none for the terminal
// trailer) or the end of responses.
struct ReceivedItem {
  ResponseItem item;
  std::optional<ResponseLease> lease;
};
using NextResponse = std::optional<ReceivedItem>;

class ResponseReceiver {
 public:
  class Next : public platform::runtime::Awaitable<Next> {
   public:
    explicit Next(ResponseReceiver& rx) : rx_(&rx) {}
    bool poll(const platform::runtime::Waker& w) override;
    NextResponse await_resume() { return std::move(out_); }

   private:
    bool take_terminal();
    ResponseReceiver* rx_;
    NextResponse out_;
  };
  // Queued items always come before the terminal trailer.
  Next next() { return Next(*this); }

 private:
  friend std::pair<ResponseSender, ResponseReceiver> response_channel_with_limits(std::size_t, std::uint64_t);
  ResponseReceiver(platform::runtime::mpsc::Receiver<BudgetedResponse> ch, std::shared_ptr<TerminalSlot> t)
      : channel_(std::move(ch)), terminal_(std::move(t)) {}
  platform::runtime::mpsc::Receiver<BudgetedResponse> channel_;
  std::shared_ptr<TerminalSlot> terminal_;
};

// Bad limits are programming faults (fatal assertions).
std::pair<ResponseSender, ResponseReceiver> response_channel_with_limits(std::size_t item_limit,
                                                                         std::uint64_t byte_limit);

// Implemented by the runtime's call state; called at most once per hook.
class CancelHook {
 public:
  virtual ~CancelHook() = default;
  virtual void cancelled() = 0;
};

class CancelSignal {
 public:
  // Wakes waiters; runs the installed hook (outside the lock) once.
  void fire();
  // After `fire`, calls the hook at once.
  void on_cancel(std::weak_ptr<CancelHook> hook);
  bool fired() const;
  platform::runtime::Notify& notify() { return notify_; }

 private:
  platform::runtime::Notify notify_;
  mutable std::mutex mu_;
  std::variant<std::monostate, std::weak_ptr<CancelHook>, bool> slot_;  // Empty, Hook, Fired
};

// Cancels the call when dropped armed.
class CancelOnDrop {
 public:
  CancelOnDrop(std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<CancelSignal> signal)
      : cancelled_(std::move(cancelled)), signal_(std::move(signal)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept
      : cancelled_(std::move(o.cancelled_)), signal_(std::move(o.signal_)), armed_(std::exchange(o.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<CancelSignal> signal_;
  bool armed_ = true;
};

class ConnectionGone;

// Keeps a connection's count of running calls; raised when made.
class ActiveCall {
 public:
  explicit ActiveCall(std::shared_ptr<ConnectionGone> gone);
  ActiveCall(ActiveCall&& o) noexcept : gone_(std::move(o.gone_)) {}
  ActiveCall& operator=(ActiveCall&&) = delete;
  ~ActiveCall();

 private:
  std::shared_ptr<ConnectionGone> gone_;
};

}  // namespace velid_transport_core::reactor
