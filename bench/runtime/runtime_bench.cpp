// Runtime hot paths beside what a developer would otherwise use: plain Asio
// (co_spawn, experimental::concurrent_channel) and a mutex + condition
// variable queue with OS threads. Prints time ratios at the end
// (ours / alternative; below 1 means ours is faster). Task-local reads stand
// beside a plain thread_local read (goal: a read of ours within 5 ns).
//
//   cmake --preset release && cmake --build --preset release --target runtime_bench
//   build/release/bench/runtime_bench

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_local.h"

namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;

// Each of the three pools gets this many threads, so the alternatives compete on equal terms.
constexpr int kWorkers = 2;
constexpr int kSpawns = 1000;
constexpr int kMessages = 20000;
constexpr int kFanOut = 4;
// Also the capacity of every broadcast channel and queue below. A reader that doesn't run until
// all messages are sent still finds every one of them, and the sender never has to wait for room.
constexpr int kBroadcastMessages = 4096;

// ---------- shared fixtures ----------

rt::Runtime& our_runtime() {
  // Built on the first call and shared by the later ones until the program exits.
  static rt::Runtime r(rt::RuntimeOptions{.worker_threads = kWorkers});
  return r;
}

// An io_context run by kWorkers threads. Member order matters: the guard is made from ioc, and
// both exist before the constructor body starts threads that use ioc.
struct AsioPool {
  asio::io_context ioc{kWorkers};
  // Keeps run() from returning while the context is idle; otherwise the threads could exit before
  // the first benchmark posts any work.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  AsioPool() {
    for (int i = 0; i < kWorkers; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // The threads must be joined here: destroying a joinable std::thread ends the program, and ioc
  // must outlive every run() call. stop() makes run() return even if handlers are still queued.
  ~AsioPool() {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};
// Unused where the analyzer leaves the asio benchmarks out.
[[maybe_unused]] AsioPool& asio_pool() {
  static AsioPool p;
  return p;
}

// A bounded blocking FIFO under one mutex, with one condition variable for each side that can
// wait. It has no closed state, so a consumer must know how many items to take or be sent a value
// that means stop.
template <typename T>
class CondvarQueue {
 public:
  // A capacity of 0 would make every push wait forever, since the size can never be below it.
  explicit CondvarQueue(std::size_t cap) : cap_(cap) {}
  void push(T v) {
    std::unique_lock lk(mu_);
    // The predicate is tested again after every wake-up, so a spurious one, or a slot already
    // taken by another producer, just leads to more waiting.
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    // One new item can satisfy one consumer, so waking a single waiter is enough.
    not_empty_.notify_one();
  }
  T pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    // The item is moved out first because pop_front destroys the element that front refers to.
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  std::size_t cap_;
};

struct CondvarPool {
  // Room for 1048576 jobs. Declared before threads, so the queue exists before any worker pops
  // from it.
  CondvarQueue<std::function<void()>> jobs{1 << 20};
  std::vector<std::thread> threads;
  CondvarPool() {
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          auto job = jobs.pop();
          // An empty function is the stop signal, not a job; calling it would throw
          // std::bad_function_call.
          if (!job) return;
          job();
        }
      });
    }
  }
  ~CondvarPool() {
    // One empty job per worker: each takes exactly one and leaves its loop. The queue is first in,
    // first out, so jobs pushed earlier are taken first.
    for (std::size_t i = 0; i < threads.size(); ++i) jobs.push(nullptr);
    for (auto& t : threads) t.join();
  }
};
CondvarPool& condvar_pool() {
  static CondvarPool p;
  return p;
}

// ---------- spawn + join ----------

void SpawnJoin_Ours(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    long sum = our_runtime().block_on([]() -> rt::Task<long> {
      long s = 0;
      for (int i = 0; i < kSpawns; ++i) {
        // i goes in as a parameter, which is copied into the coroutine frame. A capture would live
        // in the lambda temporary, gone at the end of this statement while the task may still be
        // running.
        auto h = rt::spawn([](int v) -> rt::Task<int> { co_return v; }(i));
        // Each child is joined before the next is spawned, so this times 1000 round trips in
        // sequence, not 1000 tasks at once. The sum is 0 + 1 + ... + 999 = 499500.
        s += (co_await h).value();
      }
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSpawns);
}

#ifndef __clang_analyzer__  // asio's awaitable frames lead the analyzer into states they never reach
asio::awaitable<int> asio_child(int v) { co_return v; }
asio::awaitable<long> asio_spawner() {
  auto ex = co_await asio::this_coro::executor;
  long s = 0;
  // Spawned on the pool's executor and awaited at once, so one child is in flight at a time, as in
  // the other two variants.
  for (int i = 0; i < kSpawns; ++i) s += co_await asio::co_spawn(ex, asio_child(i), asio::use_awaitable);
  co_return s;
}
void SpawnJoin_Asio(benchmark::State& state) {
  auto& pool = asio_pool();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Blocks the benchmark's own thread, which isn't a pool worker, so both workers stay free to
    // run the coroutines.
    long sum = asio::co_spawn(pool.ioc, asio_spawner(), asio::use_future).get();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
#endif

void SpawnJoin_Condvar(benchmark::State& state) {
  auto& pool = condvar_pool();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    long s = 0;
    for (int i = 0; i < kSpawns; ++i) {
      std::promise<int> p;
      auto f = p.get_future();
      // The promise is captured by reference because std::function needs a copyable callable and
      // std::promise can only be moved.
      pool.jobs.push([&p, i] { p.set_value(i); });
      s += f.get();
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kSpawns);
}

// ---------- mpsc across threads ----------

void Mpsc_Ours(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    long sum = our_runtime().block_on([]() -> rt::Task<long> {
      auto [tx, rx] = rt::mpsc::channel<int>(1024);
      // The only Sender moves into the producer, so the channel closes when that coroutine is
      // done. The consumer relies on this: its loop ends on an empty recv, not on a count.
      auto producer = rt::spawn([](rt::mpsc::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kMessages; ++i) (void)co_await tx.send(i);
      }(std::move(tx)));
      auto consumer = rt::spawn([](rt::mpsc::Receiver<int> rx) -> rt::Task<long> {
        long s = 0;
        for (;;) {
          auto v = co_await rx.recv();
          if (!v) break;
          s += *v;
        }
        co_return s;
      }(std::move(rx)));
      (void)co_await producer;
      co_return (co_await consumer).value();
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

#ifndef __clang_analyzer__  // asio's awaitable frames lead the analyzer into states they never reach
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

void Mpsc_Asio(benchmark::State& state) {
  auto& pool = asio_pool();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Both coroutines hold this channel by reference, so both futures are waited on before the
    // iteration ends and destroys it. With 1024 slots for 20000 messages, the sender suspends
    // whenever it gets that far ahead.
    AsioChannel ch(pool.ioc, 1024);
    auto producer = [](AsioChannel& ch) -> asio::awaitable<void> {
      const boost::system::error_code ok;
      for (int i = 0; i < kMessages; ++i) co_await ch.async_send(ok, i, asio::use_awaitable);
    };
    auto consumer = [](AsioChannel& ch) -> asio::awaitable<long> {
      long s = 0;
      // The channel is never closed, so the receiver stops by count, which must equal the number
      // sent.
      for (int i = 0; i < kMessages; ++i) s += co_await ch.async_receive(asio::use_awaitable);
      co_return s;
    };
    auto p = asio::co_spawn(pool.ioc, producer(ch), asio::use_future);
    auto c = asio::co_spawn(pool.ioc, consumer(ch), asio::use_future);
    p.get();
    benchmark::DoNotOptimize(c.get());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
#endif

void Mpsc_Condvar(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    CondvarQueue<int> q(1024);
    long s = 0;
    // The consumer has to start before the pushes: with nobody popping, push number 1025 would
    // block for good. Here the benchmark thread is the producer, and starting and joining the
    // consumer is part of the measured time.
    std::thread consumer([&] {
      for (int i = 0; i < kMessages; ++i) s += q.pop();
    });
    for (int i = 0; i < kMessages; ++i) q.push(i);
    consumer.join();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// ---------- broadcast fan-out to 4 receivers ----------

void Broadcast_Ours(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    long sum = our_runtime().block_on([]() -> rt::Task<long> {
      auto [tx, first] = rt::broadcast::channel<int>(kBroadcastMessages);
      std::vector<rt::JoinHandle<long>> readers;
      auto reader = [](rt::broadcast::Receiver<int> rx) -> rt::Task<long> {
        long s = 0;
        for (int i = 0; i < kBroadcastMessages; ++i) s += (co_await rx.recv()).value();
        co_return s;
      };
      // Starts at 1 because the channel comes with its first receiver: three subscriptions plus
      // that one make four. All are in place before the first send, since each reader counts to
      // 4096 and would otherwise wait for messages it had missed.
      for (int r = 1; r < kFanOut; ++r) readers.push_back(rt::spawn(reader(tx.subscribe())));
      readers.push_back(rt::spawn(reader(std::move(first))));
      for (int i = 0; i < kBroadcastMessages; ++i) (void)tx.send(i);
      long s = 0;
      // Each reader adds up 0 to 4095, which is 8386560, so the four together give 33546240.
      for (auto& h : readers) s += (co_await h).value();
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  // Counts deliveries, not sends: 4096 × 4 = 16384 an iteration.
  state.SetItemsProcessed(state.iterations() * kBroadcastMessages * kFanOut);
}

#ifndef __clang_analyzer__  // asio's awaitable frames lead the analyzer into states they never reach
void Broadcast_Asio(benchmark::State& state) {
  auto& pool = asio_pool();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::vector<std::unique_ptr<AsioChannel>> chans;
    chans.reserve(kFanOut);
    // A message in an Asio channel goes to one receiver only, so fan-out needs a channel per
    // reader and a send to each.
    for (int r = 0; r < kFanOut; ++r) chans.push_back(std::make_unique<AsioChannel>(pool.ioc, kBroadcastMessages));
    auto reader = [](AsioChannel& ch) -> asio::awaitable<long> {
      long s = 0;
      for (int i = 0; i < kBroadcastMessages; ++i) s += co_await ch.async_receive(asio::use_awaitable);
      co_return s;
    };
    std::vector<std::future<long>> readers;
    readers.reserve(chans.size());
    for (auto& c : chans) readers.push_back(asio::co_spawn(pool.ioc, reader(*c), asio::use_future));
    auto sender = [](std::vector<std::unique_ptr<AsioChannel>>& chans) -> asio::awaitable<void> {
      for (int i = 0; i < kBroadcastMessages; ++i) {
        const boost::system::error_code ok;
        for (auto& c : chans) co_await c->async_send(ok, i, asio::use_awaitable);
      }
    };
    // Waits for the sender first and then for every reader; all of them refer to channels owned by
    // chans, which must outlive them.
    asio::co_spawn(pool.ioc, sender(chans), asio::use_future).get();
    long s = 0;
    for (auto& f : readers) s += f.get();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kBroadcastMessages * kFanOut);
}
#endif

void Broadcast_Condvar(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Held by pointer because a queue contains a mutex and can't be moved into a vector.
    std::vector<std::unique_ptr<CondvarQueue<int>>> qs;
    qs.reserve(kFanOut);
    for (int r = 0; r < kFanOut; ++r) qs.push_back(std::make_unique<CondvarQueue<int>>(kBroadcastMessages));
    std::vector<long> sums(kFanOut, 0);
    std::vector<std::thread> readers;
    readers.reserve(kFanOut);
    for (int r = 0; r < kFanOut; ++r) {
      // r is captured by value because the loop changes it while the threads run. Each thread
      // writes only its own slot of sums, and the slots are read after the joins, so no lock is
      // needed.
      readers.emplace_back([&, r] {
        for (int i = 0; i < kBroadcastMessages; ++i) sums[r] += qs[r]->pop();
      });
    }
    for (int i = 0; i < kBroadcastMessages; ++i) {
      for (auto& q : qs) q->push(i);
    }
    for (auto& t : readers) t.join();
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kBroadcastMessages * kFanOut);
}

// ---------- task-local reads ----------

constexpr rt::TaskLocal<int> kCallNumber{};
constexpr rt::TaskLocal<long> kOtherValue{};
thread_local int thread_number = 0;

// A read of a value bound one scope out, with another task-local bound
// inside it: what a handler's lookup of its call context costs.
void TaskLocalRead_Ours(benchmark::State& state) {
  rt::Runtime r = rt::Runtime::virtual_time();
  // state is handed down as a reference parameter through each level rather than captured, so the
  // coroutines don't depend on the lambda temporaries.
  r.block_on([](benchmark::State& state) -> rt::Task<void> {
    co_await kCallNumber.scope(7, [](benchmark::State& state) -> rt::Task<void> {
      co_await kOtherValue.scope(1, [](benchmark::State& state) -> rt::Task<void> {
        for (auto _ :
             state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
          const int* v = kCallNumber.get();
          benchmark::DoNotOptimize(v);
        }
        co_return;
      }(state));
    }(state));
  }(state));
}

void TaskLocalRead_ThreadLocal(benchmark::State& state) {
  thread_number = 7;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Taking the address inside the loop makes the thread_local lookup part of each iteration.
    int* v = &thread_number;
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(*v);
  }
}

// Binding and unbinding a value around a call that does not suspend.
void TaskLocalBind_Ours(benchmark::State& state) {
  rt::Runtime r = rt::Runtime::virtual_time();
  r.block_on([](benchmark::State& state) -> rt::Task<void> {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
      // The lambda can dereference get() without a check because the value is bound for as long as
      // it runs.
      int seen = kCallNumber.sync_scope(3, [] { return *kCallNumber.get(); });
      benchmark::DoNotOptimize(seen);
    }
    co_return;
  }(state));
}

BENCHMARK(TaskLocalRead_Ours);
BENCHMARK(TaskLocalRead_ThreadLocal);
BENCHMARK(TaskLocalBind_Ours);
// The pool threads do much of the work, so the CPU time of the benchmark thread would miss it.
// UseRealTime also adds "/real_time" to the reported name, and RatioReporter looks results up by
// that full name.
BENCHMARK(SpawnJoin_Ours)->UseRealTime();
#ifndef __clang_analyzer__
BENCHMARK(SpawnJoin_Asio)->UseRealTime();
#endif
BENCHMARK(SpawnJoin_Condvar)->UseRealTime();
BENCHMARK(Mpsc_Ours)->UseRealTime();
#ifndef __clang_analyzer__
BENCHMARK(Mpsc_Asio)->UseRealTime();
#endif
BENCHMARK(Mpsc_Condvar)->UseRealTime();
BENCHMARK(Broadcast_Ours)->UseRealTime();
#ifndef __clang_analyzer__
BENCHMARK(Broadcast_Asio)->UseRealTime();
#endif
BENCHMARK(Broadcast_Condvar)->UseRealTime();

// Records each benchmark's time per iteration, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregate rows such as mean and median. With repetitions, each run overwrites the
      // one before, so the ratios come from the last.
      if (r.run_type == Run::RT_Iteration) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after all benchmarks have reported, so both sides of each ratio are known by then.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (time of ours / time of the alternative; < 1 means ours is faster)\n");
    for (const char* topic : {"SpawnJoin", "Mpsc", "Broadcast"}) {
      const std::string t(topic);
      const double ours = get(t + "_Ours/real_time");
      // A benchmark that didn't run, for instance because of a filter, reads as 0, and the guards
      // below then print 0.00x instead of dividing by zero. With ours at 50 and Asio at 100, the
      // line shows 0.50x.
      const double a = get(t + "_Asio/real_time");
      const double c = get(t + "_Condvar/real_time");
      std::printf("  %-10s vs Asio %.2fx   vs mutex+condvar %.2fx\n", topic, a > 0 ? ours / a : 0.0,
                  c > 0 ? ours / c : 0.0);
    }
    // The task-local benchmarks are registered without UseRealTime, so their names have no suffix
    // and their CPU time is used. Printing it as ns relies on the library's default time unit,
    // which none of them changes.
    const double read = cpu("TaskLocalRead_Ours");
    const double tl = cpu("TaskLocalRead_ThreadLocal");
    std::printf("  %-10s vs thread_local %.2fx   (%.2f ns a read; goal <= 5 ns)\n", "TaskLocal",
                tl > 0 ? read / tl : 0.0, read);
  }

 private:
  double get(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  double cpu(const std::string& name) const {
    auto it = cpu_.find(name);
    return it == cpu_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run: it reads the library's own flags, such as the filter and the
  // repetitions, and removes them from argv.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter puts it in place of the default console one; it still prints the usual
  // table through its base class.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
