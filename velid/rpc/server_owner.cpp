/*
 * Stops a server from a dedicated thread, so that the stop can run even when the owner is dropped
 * and cannot await anything. Reaper::start parks the thread on a channel; submit hands it at most
 * one job, and destroying an unused Reaper lets it exit. reap then spawns the stop on the runtime
 * and blocks its own thread until the task is done or, for a dropped server, until a bound runs
 * out. The parts sit in a shared slot, so reap can still release them after aborting the task.
 */
#include "velid/rpc/server_owner.h"

#include <pthread.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid::rpc::server_owner {

namespace rt = platform::runtime;
using velid::error::Error;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::chrono::milliseconds kMinLinger{100};
constexpr std::chrono::seconds kMaxLinger{2};

// Closed once the stop task ends, by completion or abort.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  template <typename D>
  bool wait_for(D bound) {
    // The predicate is checked before the first sleep, so a set() that came earlier is not missed.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return done; });
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

class DoneGuard {
 public:
  explicit DoneGuard(std::shared_ptr<Done> d) : d_(std::move(d)) {}
  // The moved-from guard is left null, so only the final holder signals when it is destroyed.
  DoneGuard(DoneGuard&& o) noexcept : d_(std::move(o.d_)) {}
  DoneGuard& operator=(DoneGuard&&) = delete;
  ~DoneGuard() {
    if (d_) d_->set();
  }

 private:
  std::shared_ptr<Done> d_;
};

using Slot = rt::Mutex<std::optional<ServerParts>>;

// "10s", or "250ms" for a bound that is not whole seconds.
std::string bound_text(std::chrono::milliseconds bound) {
  // 10000 ms gives "10s", while 1500 ms is not a whole number of seconds and gives "1500ms".
  if (bound.count() % 1000 == 0) return fmt::format("{}s", bound.count() / 1000);
  return fmt::format("{}ms", bound.count());
}

// `done` is a parameter and so lives in the coroutine frame: it fires when the frame is destroyed,
// on completion or abort. The slot's guard is a local and goes first, so the lock is free by the
// time reap wakes.
rt::Task<void> stop_task(std::shared_ptr<Slot> slot, StopMode mode, DoneGuard done) {
  auto guard = co_await slot->lock();
  if (!guard->has_value()) co_return;
  ServerParts& parts = **guard;
  TAVRIC_INFO(kServerTarget, "velid server shutting down", {"node_id", parts.node ? parts.node->id() : std::string()},
              {"mode", debug_text(mode)});
  co_await stop(parts, mode);
  (void)done;
}

}  // namespace

// `submitted` stays true after the thread has taken the job out, so an empty `job` does not make
// room for a second one.
struct Reaper::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StopJob> job;
  bool closed = false;
  bool submitted = false;
};

std::string_view debug_text(StopMode mode) { return mode == StopMode::Dropped ? "Dropped" : "Shutdown"; }

std::expected<Reaper, Error> Reaper::start(std::chrono::milliseconds dropped_bound) {
  auto runtime = rt::Handle::try_current();
  if (!runtime) {
    return std::unexpected(Error(error::InvalidArgument{"a velid server must be started inside the async runtime"}));
  }
  auto ch = std::make_shared<Channel>();
  try {
    std::thread t([ch, runtime = *runtime, dropped_bound] {
      pthread_setname_np(pthread_self(), "velid-server-reaper");
      std::optional<StopJob> job;
      {
        std::unique_lock lock(ch->mu);
        // Wakes for a job or for the close. With no job, the thread simply ends.
        ch->cv.wait(lock, [&] { return ch->job.has_value() || ch->closed; });
        job = std::exchange(ch->job, std::nullopt);
      }
      if (job) reap(runtime, std::move(*job), dropped_bound);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error::connection(fmt::format("cannot start the server cleanup thread: {}", e.what())));
  }
  return Reaper(std::move(ch));
}

Reaper::~Reaper() {
  // submit moves the channel out, so a Reaper that was used closes nothing here and its job still
  // runs.
  if (!ch_) return;
  {
    std::lock_guard lock(ch_->mu);
    ch_->closed = true;
  }
  ch_->cv.notify_all();
}

void Reaper::submit(ServerParts parts, StopMode mode, std::optional<Reply> reply) && {
  std::shared_ptr<Channel> ch = std::move(ch_);
  // Declared outside the locked block, so refused parts are destroyed only after the mutex is
  // released.
  std::optional<StopJob> refused;
  {
    std::lock_guard lock(ch->mu);
    if (ch->closed || ch->submitted) {
      refused.emplace(StopJob{std::move(parts), mode, std::move(reply)});
    } else {
      ch->submitted = true;
      ch->job.emplace(StopJob{std::move(parts), mode, std::move(reply)});
    }
  }
  if (refused) {
    const std::string message = fmt::format(
        "the server cleanup thread is gone; the server is dropped without its stop: {}", "the job channel is closed");
    TAVRIC_ERROR(kServerTarget, message);
    return;  // the job, its reply sender with it, goes here
  }
  ch->cv.notify_all();
}

void reap(const rt::Handle& runtime, StopJob job, std::chrono::milliseconds dropped_bound) {
  // This is a plain thread, so the runtime has to be entered before anything that expects a
  // current one.
  auto entered = runtime.enter();
  std::shared_ptr<velid_transport_core::reactor::ReactorControl> control;
  if (job.mode == StopMode::Dropped) {
    // A dropped server stops its reactor before the stop task is even scheduled. The control is
    // copied out now because the parts move into the slot next.
    job.parts.handle.abort();
    control = job.parts.handle.control();
  }
  auto slot = std::make_shared<Slot>(std::optional<ServerParts>(std::move(job.parts)));
  auto done = std::make_shared<Done>();
  auto task = runtime.spawn(stop_task(slot, job.mode, DoneGuard(done)));
  if (job.mode == StopMode::Shutdown) {
    // A requested shutdown is waited for without a bound; only a dropped server can be abandoned.
    done->wait();
  } else if (!done->wait_for(dropped_bound)) {
    TAVRIC_WARN(kServerTarget,
                fmt::format("the stop of a dropped server did not finish in {}; abandoning its graceful steps",
                            bound_text(dropped_bound)));
    task.abort();
    (void)done->wait_for(kAbortedBound);
  }
  // Set only for a dropped server. It covers a stop that was aborted before it reached its own
  // close_accepted.
  if (control) (void)control->close_accepted();
  // An aborted task may still hold the lock, so this does not wait for it; the parts then go with
  // the last reference to the slot.
  if (auto guard = slot->try_lock()) (*guard)->reset();
  if (job.reply) (void)job.reply->send(std::monostate{});
  task.detach();
}

// Finds how long the slowest recently active connection still needs. An rtt of 50 ms gives a
// budget of 200 ms, and 80 ms of idle time leaves 120 ms. An rtt of 10 ms is raised to the 100 ms
// minimum, and one of 1 s is cut to 2 s. An empty list gives zero.
std::chrono::microseconds linger_for(const std::vector<velid_transport_core::reactor::LiveConnectionInfo>& live) {
  std::chrono::microseconds longest{0};
  for (const auto& c : live) {
    const std::chrono::microseconds budget =
        std::clamp<std::chrono::microseconds>(c.rtt * 4, kMinLinger, std::chrono::microseconds(kMaxLinger));
    if (c.idle >= budget) continue;
    longest = std::max(longest, budget - c.idle);
  }
  return longest;
}

// A shutdown retracts the server's announcements first and closes the node last. A dropped server
// ends its transport first, since reap may abort the task before the later steps, and it leaves
// the node running.
rt::Task<void> stop(ServerParts& parts, StopMode mode) {
  if (mode == StopMode::Shutdown) {
    co_await retract(parts);
    co_await stop_listeners(parts);
    parts.channel.reset();
    co_await stop_transport(parts);
    if (parts.node) co_await parts.node->shutdown();
    co_return;
  }
  parts.channel.reset();
  co_await stop_transport(parts);
  co_await close_accepted(parts);
  co_await retract(parts);
  co_await stop_listeners(parts);
}

rt::Task<void> stop_listeners(ServerParts& parts) {
  if (!parts.listener) co_return;
  // The handle is moved out and the field cleared before the await, so a repeated call returns at
  // once. Awaiting after the abort ensures the listener has ended.
  rt::JoinHandle<void> listener = std::move(*parts.listener);
  parts.listener.reset();
  listener.abort();
  (void)co_await std::move(listener);
}

rt::Task<void> stop_transport(ServerParts& parts) {
  parts.handle.abort();
  const auto& control = parts.handle.control();
  const rt::Instant deadline = rt::now() + kSettleBound;
  for (;;) {
    // Taken before the count is read, so a call that ends between the two still wakes the wait.
    auto changed = control->changed();
    if (control->active_calls() == 0) co_return;
    if (rt::now() >= deadline) break;
    auto woke = co_await rt::timeout(deadline - rt::now(), std::move(changed));
    if (!woke) break;
  }
  if (control->active_calls() != 0) {
    TAVRIC_DEBUG(kServerTarget, "closed-server trailers still unwritten at the wait bound");
  }
}

rt::Task<void> close_accepted(ServerParts& parts) {
  const auto& control = parts.handle.control();
  const std::chrono::microseconds linger = linger_for(control->connections());
  if (linger > std::chrono::microseconds::zero()) co_await rt::sleep(linger);
  (void)control->close_accepted();
}

namespace {

void add_flush(std::vector<docs::Doc>& list, std::set<std::string>& seen, const docs::Doc& doc) {
  // The set filters by document id, so a registry reached by several routes is flushed once, in
  // the order first seen.
  if (seen.insert(doc.registry_core().doc_id()).second) list.push_back(doc);
}

rt::Task<void> retract_surface(ServerParts& parts, std::vector<docs::Doc>& flushes, std::set<std::string>& seen) {
  if (!parts.surface) co_return;
  {
    // The registry is noted before deactivation, and the state lock is released at the end of this
    // block.
    auto st = co_await parts.surface->state()->lock();
    if (st->registry) add_flush(flushes, seen, *st->registry);
  }
  auto r = co_await parts.surface->deactivate(parts.publication ? parts.publication->leases() : nullptr, parts.identity,
                                              parts.handle.store());
  if (!r) TAVRIC_WARN(kServerTarget, "rpc surface did not stop cleanly", {"error", r.error().display()});
}

}  // namespace

rt::Task<void> retract(ServerParts& parts) {
  std::vector<docs::Doc> flushes;
  std::set<std::string> seen;
  co_await retract_surface(parts, flushes, seen);
  // With a surface present, the identity was already passed to its deactivate, so this branch
  // handles only servers without one.
  if (parts.identity && !parts.surface) {
    parts.identity->withdraw_services(parts.advertised);
    parts.identity->set_status(baseline::NodeStatus::Draining);
  }
  if (parts.advertiser) {
    auto withdrawing = parts.advertiser->withdraw();
    if (auto doc = co_await std::move(withdrawing)) add_flush(flushes, seen, *doc);
  }
  if (parts.publication) {
    co_await parts.publication->withdraw();
    if (parts.publication->outcome().registry) add_flush(flushes, seen, *parts.publication->outcome().registry);
  }
  // One deadline covers all the flushes together; documents still waiting when it passes are
  // skipped.
  const rt::Instant deadline = rt::now() + kFlushBound;
  for (const auto& doc : flushes) {
    if (rt::now() >= deadline) break;
    co_await publication::flush(doc, deadline);
  }
  // Lease renewal is ended last, after the withdrawals and flushes above.
  if (parts.publication) parts.publication->leases()->abort_renewal();
}

}  // namespace velid::rpc::server_owner
