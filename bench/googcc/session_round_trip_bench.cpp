// One "T" command submitted to the session and its reply awaited, beside the
// bare round trip the session is built on: a message over a bounded mpsc
// channel to a thread running its own runtime and a one-shot reply back. The
// caller runs on a current-thread runtime, the session on "tavric-googcc".
// Three figures from one run: the real controller (T on a configured
// session: pacer tick, reply rendered and read), a stand-in engine that
// answers at once (the session's own cost), and the bare channels; beside
// them the T step through the C interface alone. The goal
// is a T round trip at most 2x the bare one; the ratios are printed from
// interleaved medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "googcc/src/session.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread.h"

namespace {

namespace rt = platform::runtime;
using tavric_googcc::PreparedCommand;
using tavric_googcc::Response;
using tavric_googcc::TimeUs;
namespace ffi = tavric_googcc::ffi;
namespace session = tavric_googcc::session;

constexpr const char* kConfig = "C 0 1000000 100000 8000000 1 38 1200 1 1111 0";

// Answers every command with an empty reply.
class Echo final : public session::Engine {
 public:
  ffi::Result<Response> execute(const PreparedCommand& prepared) override {
    Response r;
    r.event = "T";
    r.time_us = prepared.time().value();
    return r;
  }
};

PreparedCommand Tick(const session::Session& s) {
  const uint64_t now = s.now();
  return PreparedCommand("T " + std::to_string(now), *TimeUs::create(now));
}

struct Request {
  uint64_t value = 0;
  rt::oneshot::Sender<uint64_t> reply;
};

// The bare pair: an mpsc of 64 to a thread with its own runtime that answers
// each request over its one-shot.
class BareServer {
 public:
  BareServer() {
    auto [tx, rx] = rt::mpsc::channel<Request>(session::kInboxCapacity);
    tx_.emplace(std::move(tx));
    thread_ = rt::spawn_thread("bench-bare", [rx = std::move(rx)]() mutable {
      rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::Flavor::current_thread});
      runtime.block_on(Serve(std::move(rx)));
    });
  }
  ~BareServer() {
    tx_.reset();
    (void)thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  rt::Task<uint64_t> round_trip(uint64_t value) {
    auto [reply_tx, reply_rx] = rt::oneshot::channel<uint64_t>();
    Request request{value, std::move(reply_tx)};
    (void)co_await tx_->send(std::move(request));
    auto reply = co_await reply_rx;
    co_return reply.value_or(0);
  }

 private:
  static rt::Task<void> Serve(rt::mpsc::Receiver<Request> rx) {
    for (;;) {
      std::optional<Request> m = co_await rx.recv();
      if (!m) co_return;
      (void)m->reply.send(m->value + 1);
    }
  }
  std::optional<rt::mpsc::Sender<Request>> tx_;
  rt::Thread<void> thread_;
};

rt::Task<ffi::Result<session::Session>> Configured() {
  ffi::Result<session::Session> s = co_await session::Session::create();
  if (!s) co_return s;
  const ffi::Result<Response> configured = co_await s->submit(PreparedCommand(kConfig, TimeUs()));
  if (!configured) co_return std::unexpected(configured.error());
  co_return s;
}

rt::Task<ffi::Result<session::Session>> WithEcho() {
  co_return co_await session::Session::create(
      []() -> ffi::Result<std::unique_ptr<session::Engine>> { return std::make_unique<Echo>(); });
}

rt::Task<void> SubmitLoop(benchmark::State& state, const session::Session& s) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    ffi::Result<Response> r = co_await s.submit(Tick(s));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      co_return;
    }
    benchmark::DoNotOptimize(r);
  }
}

rt::Runtime CallerRuntime() { return rt::Runtime(rt::RuntimeOptions{.flavor = rt::Flavor::current_thread}); }

rt::Task<void> SessionBench(benchmark::State& state, bool real) {
  ffi::Result<session::Session> s = std::unexpected(tavric_googcc::invalid("unset"));
  if (real) {
    s = co_await Configured();
  } else {
    s = co_await WithEcho();
  }
  if (!s) {
    state.SkipWithError(s.error().message.c_str());
    co_return;
  }
  co_await SubmitLoop(state, *s);
  s->close();
  co_await s->finished();
}

void BM_SubmitTickController(benchmark::State& state) { CallerRuntime().block_on(SessionBench(state, true)); }
void BM_SubmitTickStandIn(benchmark::State& state) { CallerRuntime().block_on(SessionBench(state, false)); }

rt::Task<void> BareLoop(benchmark::State& state, BareServer& server) {
  uint64_t v = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    v = co_await server.round_trip(v);
  }
  benchmark::DoNotOptimize(v);
}

void BM_BareMpscOneshot(benchmark::State& state) {
  BareServer server;
  CallerRuntime().block_on(BareLoop(state, server));
}

// The controller's share on the calling thread: the same T through the C
// interface alone (step and reply rendering, no reading, no thread hop).
void BM_TickThroughCInterface(benchmark::State& state) {
  ffi::Result<ffi::Session> s = ffi::Session::create();
  if (!s || !s->command(kConfig)) {
    state.SkipWithError("configure");
    return;
  }
  uint64_t t = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    t += 10;
    ffi::Result<std::string> reply = s->command("T " + std::to_string(t));
    benchmark::DoNotOptimize(reply);
  }
}

// Interleaved samples of kRounds round trips each; the medians' ratios.
rt::Task<void> Interleaved() {
  constexpr int kSamples = 31;
  constexpr int kRounds = 2'000;
  ffi::Result<session::Session> real = co_await Configured();
  ffi::Result<session::Session> echo = co_await WithEcho();
  if (!real || !echo) {
    std::fprintf(stderr, "session could not be made\n");
    co_return;
  }
  BareServer bare;
  // The two shares of the controller's T on the session thread, on this
  // thread: the step through the C interface, and reading its reply.
  ffi::Result<ffi::Session> direct = ffi::Session::create();
  if (!direct || !direct->command(kConfig)) {
    std::fprintf(stderr, "C interface session could not be configured\n");
    co_return;
  }
  uint64_t step_time = 0;
  const ffi::Result<std::string> sample_reply = direct->command("T 10");
  if (!sample_reply) co_return;
  std::vector<double> t_real, t_echo, t_bare, t_step, t_read;
  const auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < kSamples; ++i) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) (void)co_await real->submit(Tick(*real));
    t_real.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) (void)co_await echo->submit(Tick(*echo));
    t_echo.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    uint64_t v = 0;
    for (int k = 0; k < kRounds; ++k) v = co_await bare.round_trip(v);
    benchmark::DoNotOptimize(v);
    t_bare.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
      step_time += 80;
      benchmark::DoNotOptimize(direct->command_view("T " + std::to_string(step_time)));
    }
    t_step.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) benchmark::DoNotOptimize(Response::parse(*sample_reply));
    t_read.push_back(seconds(start));
  }
  for (auto* v : {&t_real, &t_echo, &t_bare, &t_step, &t_read}) std::sort(v->begin(), v->end());
  const auto us = [&](const std::vector<double>& v) { return v[kSamples / 2] * 1e6 / kRounds; };
  std::printf(
      "interleaved medians over %d samples: T submit %.2f us, stand-in submit %.2f us, bare mpsc+oneshot "
      "%.2f us; T/bare %.2fx (goal <= 2x), stand-in/bare %.2fx; on one thread: T step through the C interface "
      "%.2f us, reading its %zu-byte reply %.2f us\n",
      kSamples, us(t_real), us(t_echo), us(t_bare), us(t_real) / us(t_bare), us(t_echo) / us(t_bare), us(t_step),
      sample_reply->size(), us(t_read));
  real->close();
  echo->close();
  co_await real->finished();
  co_await echo->finished();
}

}  // namespace

BENCHMARK(BM_SubmitTickController)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SubmitTickStandIn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareMpscOneshot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TickThroughCInterface)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CallerRuntime().block_on(Interleaved());
  return 0;
}
