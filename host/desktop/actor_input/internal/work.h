// The owner's work items and the unbounded queue the "actor-input" thread
// takes them from (a blocking queue: the thread is not a runtime task).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host/desktop/actor_input/batch.h"
#include "host/desktop/actor_input/installed.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::actor_input::internal {

namespace rt = platform::runtime;

// The in-flight count and bytes, and the wake-up of submitters waiting for room.
struct Flight {
  std::atomic<std::uint32_t> count{0};
  std::atomic<std::size_t> bytes{0};
  rt::Notify notify;
};

// A queued batch; dropping it (applied or not) gives its place back and
// wakes every submitter waiting for room.
struct PendingBatch {
  PendingBatch(std::optional<rt::oneshot::Sender<ApplyOutcome>> reply, Batch batch, std::optional<rt::Instant> received,
               std::shared_ptr<Flight> flight, std::size_t bytes)
      : reply(std::move(reply)), batch(std::move(batch)), received(received), flight(std::move(flight)), bytes(bytes) {}
  PendingBatch(const PendingBatch&) = delete;
  PendingBatch& operator=(const PendingBatch&) = delete;
  ~PendingBatch() {
    reply.reset();
    flight->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
    flight->count.fetch_sub(1, std::memory_order_acq_rel);
    flight->notify.notify_waiters();
  }

  std::optional<rt::oneshot::Sender<ApplyOutcome>> reply;
  Batch batch;
  std::optional<rt::Instant> received;
  std::shared_ptr<Flight> flight;
  std::size_t bytes;  // what it counts against the byte bound
};

struct BatchWork {
  std::unique_ptr<PendingBatch> pending;
};
struct RoutesWork {
  pd::ReconcileInputRoutesRequest request;
  pd::TaskCompleter<pd::InputRoutesOutcome> reply;
};
struct NeutralizeWork {
  pd::NeutralizeRequest request;
  tavric_host_control::effect::InputNeutralizationDisposition disposition;
  pd::TaskCompleter<pd::InputNeutralizationOutcome> reply;
};
struct RecoverWork {
  ids::AuthorityEpoch epoch;
  std::shared_ptr<handles::InputRecoveryCommitCheck> commit;
  pd::TaskCompleter<pd::InputRecoveryOutcome> reply;
};
struct RetireWork {
  pd::RetireRouteRequest request;
  pd::TaskCompleter<pd::InputRouteRetirementOutcome> reply;
};
struct HandoffWork {
  ids::AuthorityEpoch epoch;
  rt::oneshot::Sender<bool> reply;
};
struct StopWork {};

struct Work {
  std::variant<BatchWork, RoutesWork, NeutralizeWork, RecoverWork, RetireWork, HandoffWork, StopWork> item;
};

// Unbounded; `send` fails once the thread has let its end go, and the
// thread's `recv` sees the queue closed once every sender is gone.
class WorkQueue {
 public:
  enum class Took : std::uint8_t { Item, Timeout, Closed };

  bool send(Work&& work) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(work));
    }
    cv_.notify_one();
    return true;
  }

  // With no deadline, waits until an item arrives or the senders are gone.
  Took recv(std::optional<rt::Instant> deadline, std::optional<Work>& out) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !items_.empty() || senders_gone_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Took::Timeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return Took::Closed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return Took::Item;
  }

  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }

  // The thread's end: what is still queued goes (its replies close).
  void close_receiver() {
    std::deque<Work> left;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      left.swap(items_);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> items_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// The queue record: the sending side, whether batches are accepted, and
// whether the owner was sealed. Its end closes the queue's sending side.
struct QueueRecord {
  explicit QueueRecord(std::shared_ptr<WorkQueue> queue) : queue(std::move(queue)) {}
  QueueRecord(const QueueRecord&) = delete;
  QueueRecord& operator=(const QueueRecord&) = delete;
  ~QueueRecord() { queue->close_senders(); }

  std::mutex mu;
  std::shared_ptr<WorkQueue> queue;
  bool open = true;
  bool sealed = false;
};

struct Shared {
  std::shared_ptr<QueueRecord> queue;
  std::shared_ptr<Installed> installed;
  std::shared_ptr<Flight> flight;
  bool physical = false;
  // Whether the thread's last attempt to release everything failed: the
  // drain's bound runs only while it is set.
  std::atomic<bool> releases_failing{false};
  // Test runs of the whole program only: while a file of this name exists,
  // the thread holds each batch before its checks (empty: never).
  std::string hold_file;
};

}  // namespace tavric_host::actor_input::internal
