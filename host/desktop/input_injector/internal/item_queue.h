// The injector's bounded queue of items: many producer threads and tasks on
// one side, the injector thread on the other. A producer offers without
// waiting or waits for room; the injector waits for one item and then takes
// whatever else is queued. The queue counts its senders: once the last one
// is gone and the queue is empty, the injector's wait answers nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/viewer_control/input/injector_item.h"

namespace tavric_host::input::internal {

class ItemQueue {
 public:
  enum class Offer : std::uint8_t { Queued, Full, Closed };

  // `on_block` (tests) runs when a producer starts waiting for room.
  ItemQueue(std::size_t capacity, std::function<void()> on_block)
      : capacity_(capacity), on_block_(std::move(on_block)) {}
  ~ItemQueue();
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // `item` is moved from only when it was queued.
  Offer try_push(InjectorItem& item);
  // Waits for room; Queued or Closed.
  Offer push_wait(InjectorItem& item);
  // One item; none once every sender is gone (or the queue was closed) and
  // nothing is left.
  std::optional<InjectorItem> pop_wait();
  // Everything queued now, without waiting.
  std::vector<InjectorItem> drain();
  // The receiving side is gone: queued items are dropped, their
  // acknowledgments answered as not acknowledged, and every offer fails.
  void close();

  void add_sender();
  void drop_sender();
  std::size_t size();

 private:
  const std::size_t capacity_;
  const std::function<void()> on_block_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<InjectorItem> items_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

// An item dropped unqueued: its acknowledgment answers "not acknowledged" at
// once, so nobody waits for it past the drop.
void answer_dropped(InjectorItem& item);

}  // namespace tavric_host::input::internal
