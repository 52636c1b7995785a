#include "platform/runtime/runtime.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <thread>
#include <vector>

#include "platform/runtime/internal/asio_core.h"
#include "platform/runtime/internal/blocking_pool_impl.h"
#include "platform/runtime/internal/thread_name.h"
#include "platform/runtime/internal/wait_list.h"

namespace platform::runtime {
namespace internal {
namespace {

thread_local RuntimeCore* tls_core = nullptr;

// Holds a task reference inside a posted handler, so a handler destroyed
// without running (runtime shut down) still releases it.
struct TaskRef {
  TaskBase* t;
  explicit TaskRef(TaskBase* task) noexcept : t(task) { t->add_ref(); }
  struct Adopt {};
  TaskRef(TaskBase* task, Adopt) noexcept : t(task) {}
  TaskRef(TaskRef&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
  TaskRef(const TaskRef&) = delete;
  ~TaskRef() {
    if (t != nullptr) t->release();
  }
};

std::uint64_t thread_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
}

class RuntimeImpl;

// The task a worker is polling and the one it woke last. A task woken by
// another task on the same worker runs next on that worker without a trip
// through the reactor's queue (its cache is warm, and no other thread has to
// be woken). Self-wakes (yield) still go to the back of the queue.
struct LocalSlot {
  RuntimeImpl* rt = nullptr;
  TaskBase* running = nullptr;
  TaskBase* next = nullptr;  // holds a reference
};
thread_local LocalSlot tls_slot;
// The multi-thread runtime whose worker this thread is.
thread_local RuntimeImpl* tls_worker = nullptr;

class RuntimeImpl final : public RuntimeCore {
 public:
  explicit RuntimeImpl(RuntimeOptions options)
      : opts_(std::move(options)),
        ioc_(opts_.flavor == Flavor::current_thread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
        work_(boost::asio::make_work_guard(ioc_)),
        timer_(ioc_),
        rng_(opts_.seed),
        pool_(opts_.max_blocking_threads, "tavric-blocking", this) {
    if (opts_.virtual_time && opts_.flavor != Flavor::current_thread) {
      panic("a virtual-time runtime runs on one thread");
    }
    // A fixed origin keeps virtual-time runs identical.
    virtual_now_.store(std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count());
  }

  void start() {
    if (opts_.flavor != Flavor::multi_thread) return;
    unsigned n = opts_.worker_threads;
    if (n == 0) n = std::max(1U, std::thread::hardware_concurrency());
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        set_current_thread_name(opts_.thread_name);
        CoreScope scope(this);
        tls_worker = this;
        ioc_.run();
        tls_worker = nullptr;
      });
    }
  }

  void shutdown() {
    if (tls_core == this) panic("a runtime cannot be dropped from one of its own tasks");
    if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
    work_.reset();
    ioc_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    CoreScope scope(this);
    for (Shard& sh : shards_) {
      for (;;) {
        TaskBase* t = nullptr;
        {
          std::lock_guard lk(sh.mu);
          t = sh.head;
          if (t == nullptr) break;
          unlink_locked(sh, t);
          t->add_ref();
        }
        t->cancel_now();
        t->release();
      }
    }
    pool_.shutdown();
    {
      std::lock_guard lk(arm_mu_);
      shut_down_flag_ = true;
      timer_.cancel();
    }
  }

  ~RuntimeImpl() override { shutdown(); }

  void schedule(TaskBase* task) override {
    LocalSlot& slot = tls_slot;
    if (slot.rt == this && slot.running != task) {
      task->add_ref();
      if (TaskBase* bumped = std::exchange(slot.next, task)) post_adopted(bumped);
      return;
    }
    // Deferred, not posted: on a worker the wake-up goes to that worker's
    // own queue (no lock, no signal to another thread), so a task woken by
    // an I/O completion runs on the thread that saw it, with its data still
    // in that core's cache. The queue joins the shared one when the current
    // handler returns, where an idle worker can still take it. From any
    // other thread this is an ordinary post.
    boost::asio::defer(ioc_, [this, ref = TaskRef(task)] { run_handler(ref.t); });
  }

  void post_adopted(TaskBase* task) {
    boost::asio::defer(ioc_, [this, ref = TaskRef(task, TaskRef::Adopt{})] { run_handler(ref.t); });
  }

  // Polls the tasks woken on this worker during a run (a bounded run, so a
  // chain of wake-ups cannot starve the queue); what is left goes back to
  // the queue.
  void run_woken() {
    for (int budget = 0; budget < 32 && tls_slot.next != nullptr; ++budget) {
      TaskBase* n = std::exchange(tls_slot.next, nullptr);
      tls_slot.running = n;
      n->run();
      n->release();
    }
    if (TaskBase* rest = std::exchange(tls_slot.next, nullptr)) post_adopted(rest);
  }

  // Polls `task`, then the tasks it woke on this worker.
  void run_handler(TaskBase* task) {
    const LocalSlot saved = tls_slot;
    tls_slot = LocalSlot{this, task, nullptr};
    task->run();
    run_woken();
    tls_slot = saved;
  }

  // A completion handler's wake: the woken task (and what it wakes in
  // turn, a bounded run as in run_handler) is polled on this worker before
  // the handler returns. Going through the queue instead would cost a trip
  // through the reactor's shared lock and usually hand the task to another
  // worker, moving its data to another core, on every I/O completion.
  void wake_here(Waker w) noexcept override {
    if (tls_worker != this || tls_slot.rt == this) {
      w.wake();  // not a worker, or already inside a task run: the slot takes it
      return;
    }
    const LocalSlot saved = tls_slot;
    tls_slot = LocalSlot{this, nullptr, nullptr};
    w.wake();
    w.reset();
    run_woken();
    tls_slot = saved;
  }

  bool register_task(TaskBase* task) override {
    Shard& sh = shard_of(task);
    std::lock_guard lk(sh.mu);
    if (shut_down_.load(std::memory_order_acquire)) return false;
    task->live_prev = nullptr;
    task->live_next = sh.head;
    if (sh.head != nullptr) sh.head->live_prev = task;
    sh.head = task;
    task->live_linked = true;
    return true;
  }

  void unregister_task(TaskBase* task) override {
    Shard& sh = shard_of(task);
    std::lock_guard lk(sh.mu);
    if (task->live_linked) unlink_locked(sh, task);
  }

  Instant now() const override {
    if (opts_.virtual_time) return Instant(Duration(virtual_now_.load(std::memory_order_acquire)));
    return std::chrono::steady_clock::now();
  }

  void add_timer(TimerEntry* e) override {
    const bool earliest = timers_.insert(e);
    if (earliest && !opts_.virtual_time) arm(e->deadline);
  }

  Flavor flavor() const noexcept override { return opts_.flavor; }
  bool is_virtual_time() const noexcept override { return opts_.virtual_time; }

  std::uint32_t random_below(std::uint32_t n) override {
    if (n <= 1) return 0;
    if (opts_.virtual_time) return static_cast<std::uint32_t>(rng_() % n);
    thread_local std::uint64_t x = thread_seed() | 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::uint32_t>(x % n);
  }

  void hold_clock() override { clock_holds_.fetch_add(1, std::memory_order_acq_rel); }
  void release_clock() override {
    clock_holds_.fetch_sub(1, std::memory_order_acq_rel);
    boost::asio::post(ioc_, [] {});  // let a waiting driver re-check
  }

  void run_blocking(void (*fn)(void*), void* arg) override { pool_.submit(fn, arg); }

  void drive_until(bool (*done)(void*), void* arg) override {
    if (tls_core != nullptr) panic("block_on was called from inside a runtime");
    CoreScope scope(this);
    while (!done(arg)) {
      // Read before looking for work: a blocking job posts its wake-up before
      // it lets go of the clock, so "no hold, then no work" means idle.
      const bool held = clock_holds_.load(std::memory_order_acquire) > 0;
      if (ioc_.poll_one() > 0) continue;
      if (opts_.virtual_time) {
        const std::optional<Instant> next = timers_.next_deadline();
        const Instant t = now();
        if (next && *next <= t) {
          timers_.fire_until(t);
          continue;
        }
        if (next && !held) {
          // Every task waits: jump to the next deadline.
          virtual_now_.store(next->time_since_epoch().count(), std::memory_order_release);
          timers_.fire_until(*next);
          continue;
        }
      }
      ioc_.run_one();
    }
  }

  void advance(Duration d) {
    if (!opts_.virtual_time) panic("advance needs a virtual-time runtime");
    virtual_now_.fetch_add(d.count(), std::memory_order_acq_rel);
    timers_.fire_until(now());
  }

  // Multi-thread block_on: park the caller until the task finishes.
  void park_until(JoinStateBase& st) {
    if (tls_core != nullptr) panic("block_on was called from inside a runtime");
    // Heap-allocated and reference counted: the finishing thread may still
    // hold a waker to it after this thread saw the task finished and left.
    struct Parker final : Wakeable {
      Parker() : Wakeable(1) {}
      void wake() noexcept override {
        std::lock_guard lk(mu);
        woken = true;
        cv.notify_all();
      }
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    auto* parker = new Parker();
    {
      Waker w(parker);
      while (!st.poll_join(w)) {
        std::unique_lock lk(parker->mu);
        parker->cv.wait(lk, [&] { return parker->woken; });
        parker->woken = false;
      }
    }
    st.clear_join_waker();
    // The parker was made with one reference for this frame; the wakers'
    // releases above dropped only their own.
    parker->release();  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  }

  boost::asio::io_context& ioc() noexcept { return ioc_; }

 private:
  // Live tasks, sharded so spawns on different workers rarely contend.
  struct Shard {
    std::mutex mu;
    TaskBase* head = nullptr;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(TaskBase* t) noexcept { return shards_[t->id() % kShards]; }

  static void unlink_locked(Shard& sh, TaskBase* t) {
    if (t->live_prev != nullptr) t->live_prev->live_next = t->live_next;
    if (sh.head == t) sh.head = t->live_next;
    if (t->live_next != nullptr) t->live_next->live_prev = t->live_prev;
    t->live_prev = t->live_next = nullptr;
    t->live_linked = false;
  }

  void arm(Instant t) {
    std::lock_guard lk(arm_mu_);
    if (shut_down_flag_ || t >= armed_) return;
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      {
        std::lock_guard lk2(arm_mu_);
        armed_ = Instant::max();
      }
      if (std::optional<Instant> next = timers_.fire_until(now())) arm(*next);
    });
  }

  RuntimeOptions opts_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;

  std::mutex arm_mu_;
  boost::asio::steady_timer timer_;
  Instant armed_ = Instant::max();
  bool shut_down_flag_ = false;

  std::atomic<Duration::rep> virtual_now_{0};
  std::mt19937_64 rng_;
  std::atomic<int> clock_holds_{0};

  Shard shards_[kShards];
  std::atomic<bool> shut_down_{false};

  BlockingPool pool_;
};

}  // namespace

// ---- timer queue ----

bool TimerQueue::insert(TimerEntry* e) {
  std::lock_guard lk(mu_);
  e->seq = seq_++;
  e->linked = true;
  e->fired = false;
  auto it = entries_.insert(e).first;
  return it == entries_.begin();
}

void TimerQueue::remove(TimerEntry* e) {
  std::lock_guard lk(mu_);
  if (!e->linked) return;
  entries_.erase(e);
  e->linked = false;
}

bool TimerQueue::refresh(TimerEntry* e, const Waker& w) {
  std::lock_guard lk(mu_);
  if (e->fired) return false;
  e->waker.update(w);
  return true;
}

std::optional<Instant> TimerQueue::fire_until(Instant now) {
  WakeBatch batch;
  std::lock_guard lk(mu_);
  while (!entries_.empty()) {
    TimerEntry* e = *entries_.begin();
    if (e->deadline > now) return e->deadline;
    entries_.erase(entries_.begin());
    e->linked = false;
    e->fired = true;
    batch.add(std::move(e->waker));
  }
  return std::nullopt;
}

std::optional<Instant> TimerQueue::next_deadline() {
  std::lock_guard lk(mu_);
  if (entries_.empty()) return std::nullopt;
  return (*entries_.begin())->deadline;
}

bool TimerQueue::empty() {
  std::lock_guard lk(mu_);
  return entries_.empty();
}

// ---- ambient runtime ----

RuntimeCore* current_core() noexcept { return tls_core; }

std::shared_ptr<RuntimeCore> current_core_shared() {
  if (tls_core == nullptr) return nullptr;
  return tls_core->shared_from_this();
}

RuntimeCore& require_core() {
  if (tls_core == nullptr) panic("must be called from the context of a runtime");
  return *tls_core;
}

CoreScope::CoreScope(RuntimeCore* core) noexcept : prev_(tls_core) { tls_core = core; }
CoreScope::~CoreScope() { tls_core = prev_; }

boost::asio::io_context& io_context(RuntimeCore& core) { return static_cast<RuntimeImpl&>(core).ioc(); }

// ---- blocking pool ----

BlockingPool::BlockingPool(unsigned max_threads, std::string name, RuntimeCore* core)
    : max_threads_(std::max(1U, max_threads)), name_(std::move(name)), core_(core) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(void (*fn)(void*), void* arg) {
  std::lock_guard lk(mu_);
  jobs_.emplace_back(fn, arg);
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_.size() < max_threads_ && !stop_) {
    threads_.emplace_back([this] { worker(); });
  }
}

void BlockingPool::worker() {
  set_current_thread_name(name_);
  CoreScope scope(core_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto [fn, arg] = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      fn(arg);
      lk.lock();
      continue;
    }
    if (stop_) return;
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& t : threads) t.join();
  // Jobs queued with no thread left to run them (none once stopped).
  std::deque<std::pair<void (*)(void*), void*>> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(jobs_);
  }
  for (auto [fn, arg] : rest) fn(arg);
}

}  // namespace internal

// ---- public API ----

Instant now() { return internal::require_core().now(); }

Handle Handle::current() { return Handle(internal::require_core().shared_from_this()); }

std::optional<Handle> Handle::try_current() {
  if (internal::current_core() == nullptr) return std::nullopt;
  return Handle(internal::current_core()->shared_from_this());
}

Runtime::Runtime(RuntimeOptions options) {
  auto impl = std::make_shared<internal::RuntimeImpl>(std::move(options));
  impl->start();
  core_ = impl;
}

Runtime::~Runtime() { static_cast<internal::RuntimeImpl&>(*core_).shutdown(); }

void Runtime::advance(Duration d) { static_cast<internal::RuntimeImpl&>(*core_).advance(d); }

void Runtime::wait_until_finished(internal::JoinStateBase& state) {
  auto& impl = static_cast<internal::RuntimeImpl&>(*core_);
  if (core_->flavor() == Flavor::current_thread) {
    impl.drive_until([](void* p) { return static_cast<internal::JoinStateBase*>(p)->is_finished(); }, &state);
  } else {
    impl.park_until(state);
  }
}

}  // namespace platform::runtime
