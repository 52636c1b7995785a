/*
 * Hands items from many producers to one consumer through a bounded deque under a single mutex.
 * One condition variable wakes the consumer when items arrive, the other wakes producers when room
 * appears. Closing wakes both sides, and whatever was still queued is answered as dropped, so its
 * waiters learn of it.
 */
#include "host/desktop/input_injector/internal/item_queue.h"

#include <utility>

namespace tavric_host::input::internal {

void answer_dropped(InjectorItem& item) {
  if (auto* r = std::get_if<InjectorItem::Recover>(&item.value); r != nullptr && r->ack) {
    r->ack->answer(input_authority::Recovery::abandoned());
  }
  if (auto* r = std::get_if<InjectorItem::RetireRoute>(&item.value); r != nullptr && r->ack) {
    r->ack->answer(RetireOutcome::NotAcknowledged);
  }
}

ItemQueue::~ItemQueue() { close(); }

ItemQueue::Offer ItemQueue::try_push(InjectorItem& item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(item));
  }
  readable_.notify_one();
  return Offer::Queued;
}

ItemQueue::Offer ItemQueue::push_wait(InjectorItem& item) {
  {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      if (on_block_) {
        // The hook runs unlocked so it may use the queue; the wait below checks its condition
        // again after relocking.
        lock.unlock();
        on_block_();
        lock.lock();
      }
      writable_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    }
    if (closed_) return Offer::Closed;
    items_.push_back(std::move(item));
  }
  readable_.notify_one();
  return Offer::Queued;
}

std::optional<InjectorItem> ItemQueue::pop_wait() {
  std::optional<InjectorItem> out;
  {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !items_.empty() || senders_ == 0; });
    // After a close nothing is handed out; without senders, what is queued is still delivered
    // first.
    if (closed_ || items_.empty()) return std::nullopt;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
  }
  writable_.notify_one();
  return out;
}

std::vector<InjectorItem> ItemQueue::drain() {
  std::vector<InjectorItem> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
  }
  // A drain can free many places, so every waiting producer is woken.
  writable_.notify_all();
  return out;
}

void ItemQueue::close() {
  std::deque<InjectorItem> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  readable_.notify_all();
  writable_.notify_all();
  // Answered after unlocking, so no acknowledgment runs while this mutex is held.
  for (auto& item : dropped) answer_dropped(item);
}

void ItemQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ItemQueue::drop_sender() {
  {
    std::lock_guard lock(mu_);
    if (senders_ > 0) --senders_;
  }
  readable_.notify_all();
}

std::size_t ItemQueue::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tavric_host::input::internal
