// Cost of one logging statement: filtered out (must stay allocation-free and
// a few nanoseconds, so logging can sit on hot paths) and passing to the
// program's formatted receiver with a file behind it; and a span opened and
// closed with no one listening (goal: within 100 ns, allocation-free) beside
// one that a listener records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/log/formatted_receiver.h"
#include "platform/log/line_writer.h"
#include "platform/log/log.h"
#include "platform/log/receiver.h"
#include "platform/log/span.h"

namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace platform::log;

void install(Filter filter) {
  std::FILE* null_console = std::fopen("/dev/null", "w");
  auto file = AppendFileWriter::open("/dev/null");
  auto writer = std::make_shared<NonBlockingWriter>(std::move(file));
  testing::replace_global(std::make_shared<FormattedReceiver>(null_console, false, writer), std::move(filter));
}

void BM_FilteredOut(benchmark::State& state) {
  install(Filter(Level::info));
  int x = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    TAVRIC_DEBUG("tavric_host::input", "pointer moved", {"x", x}, {"y", 17});
    benchmark::DoNotOptimize(x);
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FilteredOut);

void BM_Passing(benchmark::State& state) {
  install(Filter(Level::info));
  int x = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    TAVRIC_INFO("tavric_host::input", "pointer moved", {"x", ++x}, {"y", 17}, {"session", "s-42"});
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Passing);

Span open_rpc_span(int call_id) {
  return TAVRIC_SPAN(Level::debug, "velid::rpc::dispatch", "rpc", {"service", "velid.echo"}, {"method", "echo"},
                     {"call_id", call_id}, {"peer", "node-a"}, {"principal", empty}, {"actor", empty});
}

void BM_SpanNoListener(benchmark::State& state) {
  install(Filter::parse("debug").value());
  set_span_listener(nullptr);
  int x = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    Span span = open_rpc_span(++x);
    span.record("principal", "iss|sub");
    auto in = span.enter();
    benchmark::DoNotOptimize(span);
  }
  state.counters["allocs/span"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SpanNoListener);

class NullListener final : public SpanListener {
 public:
  void on_open(const SpanOpened& span) noexcept override { benchmark::DoNotOptimize(span.id); }
  void on_record(std::uint64_t id, const Field&) noexcept override { benchmark::DoNotOptimize(id); }
  void on_close(std::uint64_t id) noexcept override { benchmark::DoNotOptimize(id); }
};

void BM_SpanListened(benchmark::State& state) {
  install(Filter::parse("debug").value());
  set_span_listener(std::make_shared<NullListener>());
  int x = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    Span span = open_rpc_span(++x);
    span.record("principal", "iss|sub");
    auto in = span.enter();
    benchmark::DoNotOptimize(span);
  }
  set_span_listener(nullptr);
}
BENCHMARK(BM_SpanListened);

}  // namespace

BENCHMARK_MAIN();
