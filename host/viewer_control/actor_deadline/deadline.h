// The deadline owner: every timer the actor asks for runs on one dedicated
// thread, "actor-deadlines", with its own single-threaded runtime, so the
// actor never sleeps and timers never compete with viewer work.
//
// The actor schedules through a DeadlineHandle (its DeadlinePort) and later
// hears Elapsed, or Cancelled once it has set the deadline's cancel signal.
// The loop does not wait on cancel signals: it wakes at least every
// millisecond while a timer is pending and looks at them then, so a cancel
// is answered within about 1 ms. A deadline that can no longer be served
// (scheduled after sealing, a duplicate id, pending at sealing) closes its
// task unanswered, which the actor's supervisor reports as unavailable.
//
//   auto owner = OwnedDeadlines::spawn(std::make_unique<MonotonicClock>(origin));
//   ports.deadlines = std::make_shared<DeadlineHandle>(owner->handle());
//   ...
//   auto receipt = co_await owner->seal_and_join();   // the drain
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread.h"

#include "host-control/ports/dispatch/ports.h"

namespace tavric_host::actor_deadline {

namespace hc = tavric_host_control;
namespace pd = hc::ports::dispatch;

struct Timer {
  pd::DeadlineCancelSignal cancel;
  hc::ids::Timestamp due;
  pd::TaskCompleter<pd::DeadlineOutcome> completer;
};

struct Schedule {
  hc::ids::DeadlineId deadline;
  Timer timer;
};
struct Seal {};
using Work = std::variant<Schedule, Seal>;

// Orders schedule against seal: no Schedule follows the Seal in the channel.
struct Queue {
  platform::runtime::mpsc::UnboundedSender<Work> sender;
  bool open = true;
};
using SharedQueue = std::shared_ptr<platform::runtime::PoisonMutex<Queue>>;

// The longest the loop sleeps while any timer is pending.
inline constexpr std::uint64_t kMaxWaitMicros = 1'000;

// The timer loop, on whatever runtime runs it (the owner's thread in
// production; a virtual-time runtime in tests). Ends at Seal or when every
// sender is gone; timers still pending are dropped unanswered.
platform::runtime::Task<void> run(std::unique_ptr<hc::ports::Clock> clock,
                                  platform::runtime::mpsc::Receiver<Work> work);

// The actor's port: cheap to copy, shares the owner's queue.
class DeadlineHandle final : public pd::DeadlinePort {
 public:
  explicit DeadlineHandle(SharedQueue queue) : queue_(std::move(queue)) {}
  pd::DeadlineTaskRuntime schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due) override;

 private:
  SharedQueue queue_;
};

// How the loop ended: nothing, or an error text.
using ExitReceipt = std::expected<void, std::string>;
// Takes the thread of an owner dropped before anyone joined it, so that the
// dropping thread never waits for it (the host hands it to the chain
// finalizer). None: the owner joins it itself.
using Abandon = std::function<void(platform::runtime::Thread<void>)>;

class OwnedDeadlines {
 public:
  // Builds the thread's runtime and starts "actor-deadlines"; an error when
  // the runtime or the thread cannot be made (nothing keeps running then).
  static std::expected<std::unique_ptr<OwnedDeadlines>, std::string> spawn(std::unique_ptr<hc::ports::Clock> clock,
                                                                           Abandon abandon = {});

  OwnedDeadlines(const OwnedDeadlines&) = delete;
  OwnedDeadlines& operator=(const OwnedDeadlines&) = delete;
  // Seals; a thread nobody joined goes to `abandon`.
  ~OwnedDeadlines();

  std::shared_ptr<DeadlineHandle> handle() const { return std::make_shared<DeadlineHandle>(queue_); }
  // No new timer is accepted; pending ones are dropped by the loop. Idempotent.
  void seal();
  bool is_finished() const noexcept { return !thread_ || thread_->is_finished(); }
  bool is_sealed() const;
  // Waits for the thread and reads its receipt; once only (later: an error).
  // "Actor deadline thread panicked" when the thread ended abnormally,
  // "Actor deadline worker lost its exit receipt" when the loop never answered.
  ExitReceipt join();
  // The drain's form: seals, looks every 1 ms until the thread has finished,
  // then joins it (at once). A fatal assertion when the thread was taken.
  platform::runtime::Task<ExitReceipt> seal_and_join();

 private:
  OwnedDeadlines(SharedQueue queue, platform::runtime::oneshot::Receiver<ExitReceipt> receipt, Abandon abandon)
      : queue_(std::move(queue)), receipt_(std::move(receipt)), abandon_(std::move(abandon)) {}

  SharedQueue queue_;
  std::optional<platform::runtime::Thread<void>> thread_;
  platform::runtime::oneshot::Receiver<ExitReceipt> receipt_;
  Abandon abandon_;
};

}  // namespace tavric_host::actor_deadline
