#include "velid-transport-core/reactor/response_channel.h"

#include <algorithm>

#include "platform/runtime/panic.h"
#include "velid-transport-core/reactor/control.h"

namespace velid_transport_core::reactor {

using platform::runtime::Task;
namespace mpsc = platform::runtime::mpsc;

ResponseBudget::ResponseBudget(std::size_t items, std::uint64_t bytes)
    : item_permits(items), byte_permits(static_cast<std::size_t>(bytes)), limit(bytes) {}

std::uint64_t ResponseBudget::freeze() {
  std::lock_guard lk(policy_mu);
  frozen = true;
  return limit;
}

std::string to_string(ResponseLimitError e) {
  return e == ResponseLimitError::frozen ? "response byte limit is frozen once a response is reserved"
                                         : "response byte limit must be positive and representable";
}

std::string to_string(ReserveError e) {
  switch (e) {
    case ReserveError::no_room: return "no room in the response budget";
    case ReserveError::closed: return "response channel closed";
    case ReserveError::too_large: return "response item too large";
  }
  return {};
}

std::pair<ResponseSender, ResponseReceiver> response_channel_with_limits(std::size_t item_limit,
                                                                         std::uint64_t byte_limit) {
  if (item_limit == 0) platform::runtime::panic("assertion failed: item_limit > 0");
  if (byte_limit == 0) platform::runtime::panic("assertion failed: byte_limit > 0");
  if (byte_limit > kLargestByteLimit)
    platform::runtime::panic("assertion failed: byte_limit <= Semaphore::MAX_PERMITS");
  auto [tx, rx] = mpsc::channel<BudgetedResponse>(item_limit);
  auto terminal = std::make_shared<TerminalSlot>();
  auto budget = std::make_shared<ResponseBudget>(item_limit, byte_limit);
  return {ResponseSender(std::move(tx), std::move(budget), terminal, item_limit),
          ResponseReceiver(std::move(rx), terminal)};
}

std::expected<void, ResponseSendError> ResponsePermit::send(ResponseItem item) && {
  if (!slot_ || !lease_ || item.bytes.size() != size_) {
    slot_.reset();
    lease_.reset();
    return std::unexpected(ResponseSendError{"response item differs from its reservation"});
  }
  auto slot = std::move(*slot_);
  slot_.reset();
  slot.send(BudgetedResponse{std::move(item), std::move(*lease_)});
  lease_.reset();
  return {};
}

std::expected<ResponsePermit, ReserveError> ResponseSender::try_reserve(std::size_t size) const {
  if (size > kLargestItem) return std::unexpected(ReserveError::too_large);
  const std::uint64_t limit = budget_->freeze();
  auto item = budget_->item_permits.try_acquire(1);
  if (!item) return std::unexpected(ReserveError::no_room);
  auto bytes = budget_->byte_permits.try_acquire(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
  if (!bytes) return std::unexpected(ReserveError::no_room);
  auto slot = channel_.try_reserve();
  if (!slot) {
    return std::unexpected(slot.error() == mpsc::TryReserveError::closed ? ReserveError::closed
                                                                         : ReserveError::no_room);
  }
  return ResponsePermit(ResponseLease{std::move(*item), std::move(*bytes)}, std::move(*slot), size);
}

Task<std::expected<void, ResponseSendError>> ResponseSender::send(ResponseItem item) const {
  const std::size_t size = item.bytes.size();
  if (size > kLargestItem) co_return std::unexpected(ResponseSendError{"response item too large"});
  const std::uint64_t limit = budget_->freeze();
  auto permit = co_await budget_->item_permits.acquire(1);
  if (!permit) co_return std::unexpected(ResponseSendError{"response channel closed"});
  auto bytes = co_await budget_->byte_permits.acquire(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
  if (!bytes) co_return std::unexpected(ResponseSendError{"response channel closed"});
  auto slot = co_await channel_.reserve();
  if (!slot) co_return std::unexpected(ResponseSendError{"response channel closed"});
  slot->send(BudgetedResponse{std::move(item), ResponseLease{std::move(*permit), std::move(*bytes)}});
  co_return std::expected<void, ResponseSendError>{};
}

std::expected<void, ResponseLimitError> ResponseSender::set_byte_limit(std::uint64_t limit) const {
  if (limit == 0 || limit > kLargestByteLimit) return std::unexpected(ResponseLimitError::not_representable);
  std::lock_guard lk(budget_->policy_mu);
  if (limit == budget_->limit) return {};
  if (budget_->frozen) return std::unexpected(ResponseLimitError::frozen);
  if (limit < budget_->limit) {
    // Nothing is reserved before the freeze, so every permit is free.
    auto taken = budget_->byte_permits.try_acquire(static_cast<std::size_t>(budget_->limit - limit));
    if (!taken) platform::runtime::panic("response byte budget held before its first reservation");
    taken->forget();
  } else {
    budget_->byte_permits.add_permits(static_cast<std::size_t>(limit - budget_->limit));
  }
  budget_->limit = limit;
  return {};
}

bool ResponseSender::end_with(Bytes trailer) const {
  platform::runtime::Waker waker;
  {
    std::lock_guard lk(terminal_->mu);
    if (terminal_->ended) return false;
    terminal_->ended = true;
    terminal_->terminal = std::move(trailer);
    waker = std::move(terminal_->waker);
  }
  waker.wake();
  return true;
}

bool ResponseReceiver::Next::take_terminal() {
  std::lock_guard lk(rx_->terminal_->mu);
  if (rx_->terminal_->terminal) {
    out_ = ReceivedItem{ResponseItem::trailer(std::move(*rx_->terminal_->terminal)), std::nullopt};
    rx_->terminal_->terminal.reset();
  } else {
    out_.reset();
  }
  return true;
}

bool ResponseReceiver::Next::poll(const platform::runtime::Waker& w) {
  TerminalSlot& slot = *rx_->terminal_;
  for (;;) {
    bool ended = false;
    {
      std::lock_guard lk(slot.mu);
      ended = slot.ended;
    }
    auto got = rx_->channel_.try_recv();
    if (got) {
      out_ = ReceivedItem{std::move(got->item), std::move(got->lease)};
      return true;
    }
    if (got.error() == mpsc::TryRecvError::disconnected || ended) return take_terminal();
    {
      std::lock_guard lk(slot.mu);
      slot.waker.update(w);
      ended = slot.ended;
    }
    if (ended) continue;
    auto recv = rx_->channel_.recv();
    if (recv.poll(w)) {
      std::optional<BudgetedResponse> item = recv.await_resume();
      if (item) {
        out_ = ReceivedItem{std::move(item->item), std::move(item->lease)};
        return true;
      }
      return take_terminal();
    }
    return false;
  }
}

void CancelSignal::fire() {
  notify_.notify_waiters();
  std::variant<std::monostate, std::weak_ptr<CancelHook>, bool> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(slot_, true);
  }
  if (auto* hook = std::get_if<std::weak_ptr<CancelHook>>(&old)) {
    if (auto target = hook->lock()) target->cancelled();
  }
}

void CancelSignal::on_cancel(std::weak_ptr<CancelHook> hook) {
  {
    std::lock_guard lk(mu_);
    if (!std::holds_alternative<bool>(slot_)) {
      slot_ = std::move(hook);
      return;
    }
  }
  if (auto target = hook.lock()) target->cancelled();
}

bool CancelSignal::fired() const {
  std::lock_guard lk(mu_);
  return std::holds_alternative<bool>(slot_);
}

CancelOnDrop::~CancelOnDrop() {
  if (!armed_ || !signal_) return;
  cancelled_->store(true, std::memory_order_seq_cst);
  signal_->fire();
}

ActiveCall::ActiveCall(std::shared_ptr<ConnectionGone> gone) : gone_(std::move(gone)) {
  gone_->active_calls.fetch_add(1, std::memory_order_acq_rel);
}

ActiveCall::~ActiveCall() {
  if (!gone_) return;
  const auto& control = gone_->control();
  if (!control) {
    gone_->active_calls.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  gone_->idle_since_us.store(now_us(), std::memory_order_release);
  gone_->active_calls.fetch_sub(1, std::memory_order_acq_rel);
  if (control->draining() || control->stopped()) control->wake_changed();
}

}  // namespace velid_transport_core::reactor
