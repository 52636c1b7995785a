// The heap the reactor's per-stream channels hold, counted by a global
// operator new that tallies live bytes (malloc_usable_size of each block):
//   BM_FrameChannel8        a stream's frame channel of 8, empty and full
//                           (counters empty_B, full_B: bytes per channel)
//   BM_ResponseChannel256   a call's response channel of 256 items, empty
//                           and full of 64-byte items
//   BM_GarbageFlood/N       N (10,000; 20,000) garbage first frames on one connection
//                           (half dropped by the acceptance, half refused by
//                           the dispatcher after their frame channel was set
//                           up) beside a served call every 100 streams:
//                           live bytes before, at the largest sample and
//                           after, and the change over the flood
// A separate program, so the tally costs the round-trip figures nothing.
// Run from a release build: build/release/bench/velid_reactor_memory_bench.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/dispatch.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/reactor/response_channel.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace {

std::atomic<std::int64_t> g_live{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void uncount(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc): the allocator's own release
}

std::size_t aligned_size(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return (std::max<std::size_t>(n, 1) + align - 1) / align * align;
}

}  // namespace

// The counting allocator: malloc and free are its own release, and the
// analyzer takes a replaced operator delete for the release itself, so each
// body reads to it as a use after free.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,misc-new-delete-overloads,clang-analyzer-cplusplus.NewDelete)
void* operator new(std::size_t n) { return counted(std::malloc(std::max<std::size_t>(n, 1))); }
void* operator new[](std::size_t n) { return counted(std::malloc(std::max<std::size_t>(n, 1))); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n, a)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n, a)));
}
void operator delete(void* p) noexcept { uncount(p); }
void operator delete[](void* p) noexcept { uncount(p); }
void operator delete(void* p, std::size_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t) noexcept { uncount(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncount(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncount(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncount(p); }
// NOLINTEND(cppcoreguidelines-no-malloc,misc-new-delete-overloads,clang-analyzer-cplusplus.NewDelete)

namespace {

using namespace velid_transport_core;
using platform::runtime::Task;
namespace mpsc = platform::runtime::mpsc;

constexpr int kChannels = 1000;
constexpr std::size_t kItemBytes = 64;

std::int64_t live() { return g_live.load(std::memory_order_relaxed); }

double per_channel(std::int64_t before, std::int64_t after) {
  return static_cast<double>(after - before) / static_cast<double>(kChannels);
}

void BM_FrameChannel8(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    std::vector<std::pair<mpsc::Sender<reactor::WireFrame>, mpsc::Receiver<reactor::WireFrame>>> channels;
    channels.reserve(kChannels);
    const std::int64_t before = live();
    for (int i = 0; i < kChannels; ++i) channels.push_back(mpsc::channel<reactor::WireFrame>(reactor::kFrameChannel));
    const std::int64_t empty = live();
    for (auto& [tx, rx] : channels) {
      for (std::size_t k = 0; k < reactor::kFrameChannel; ++k) {
        auto slot = tx.try_reserve();
        if (!slot) {
          state.SkipWithError("the frame channel refused an item under its capacity");
          return;
        }
        std::move(*slot).send(reactor::WireFrame{.over_limit = {}, .payload = Bytes(kItemBytes, 'x'), .flags = 0});
      }
    }
    const std::int64_t full = live();
    state.counters["empty_B"] = per_channel(before, empty);
    state.counters["full_B"] = per_channel(before, full);
  }
}
BENCHMARK(BM_FrameChannel8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResponseChannel256(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    std::vector<std::pair<reactor::ResponseSender, reactor::ResponseReceiver>> channels;
    channels.reserve(kChannels);
    const std::int64_t before = live();
    for (int i = 0; i < kChannels; ++i) {
      channels.push_back(reactor::response_channel_with_limits(reactor::kCallItemLimit, reactor::kCallByteLimit));
    }
    const std::int64_t empty = live();
    for (auto& [tx, rx] : channels) {
      for (std::size_t k = 0; k < reactor::kCallItemLimit; ++k) {
        auto permit = tx.try_reserve(kItemBytes);
        if (!permit || !std::move(*permit).send(reactor::ResponseItem::frame(Bytes(kItemBytes, 'x')))) {
          state.SkipWithError("the response channel refused an item under its limits");
          return;
        }
      }
    }
    const std::int64_t full = live();
    state.counters["empty_B"] = per_channel(before, empty);
    state.counters["full_B"] = per_channel(before, full);
  }
}
BENCHMARK(BM_ResponseChannel256)->Iterations(1)->Unit(benchmark::kMillisecond);

Bytes call_bytes(std::string_view payload) {
  const envelope::StreamHeader header{.service = "svc", .method = "echo", .version = 1};
  Bytes call = framing::encode_frame(envelope::encode_stream_header(header).value(), framing::FLAG_HEADER).value();
  const Bytes request =
      framing::encode_payload_frame(Bytes(payload.begin(), payload.end()), framing::FLAG_END_STREAM).value();
  call.insert(call.end(), request.begin(), request.end());
  return call;
}

Task<bool> served_call(const platform::p2p::Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  CoreSendStream send(bi->send);
  CoreRecvStream recv(bi->recv);
  if (!co_await send.write_all(call_bytes("served"))) co_return false;
  auto data = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
  if (!data || data->payload.size() != 6) co_return false;
  auto trailer = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
  co_return trailer && trailer->flags == framing::FLAG_TRAILER;
}

void BM_GarbageFlood(benchmark::State& state) {
  auto rt = platform::runtime::Runtime::multi_thread(2);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    const auto kStreams = static_cast<int>(state.range(0));
    constexpr int kEvery = 100;
    auto hostile = co_await testing::EndpointPair::start();
    auto good = co_await testing::EndpointPair::start();
    auto node = reactor::ReactorNode::create(false);
    auto control = reactor::ReactorControl::create();
    auto stats = std::make_shared<reactor::testing::EchoStats>();
    auto [events, others] =
        reactor::start_reactor_with_control(node, reactor::kAcceptQueue, nullptr, control).into_parts();
    platform::runtime::spawn(reactor::testing::run_echo(std::move(events), stats, control)).detach();
    for (const auto* conn : {&hostile.b_conn, &good.b_conn}) {
      reactor::AcceptedPair accepted{std::string(reactor::kRpcAlpn), *conn};
      (void)co_await node->queue_sender().send(std::move(accepted));
    }
    const std::array<Bytes, 2> garbage{
        Bytes{0, 0, 0, 0, 4},                                                            // a zero length field
        framing::encode_payload_frame(Bytes(4, 'j'), framing::FLAG_END_STREAM).value(),  // no header before it
    };
    // Warm: the first served call sets up what every later one reuses.
    if (!co_await served_call(good.a_conn)) state.SkipWithError("the first call failed");
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      const std::int64_t before = live();
      std::int64_t peak = before;
      for (int i = 0; i < kStreams; ++i) {
        auto bi = co_await hostile.a_conn.open_bi();
        bool ok = bi.has_value();
        if (ok) ok = (co_await bi->send.write_all(garbage[static_cast<std::size_t>(i) % garbage.size()])).has_value();
        if (ok) ok = bi->send.finish().has_value();
        if (ok && i % kEvery == 0) ok = co_await served_call(good.a_conn);
        if (!ok) {
          state.SkipWithError("the flood or a served call failed");
          break;
        }
        if (i % kEvery == 0) peak = std::max(peak, live());
      }
      // The last refusals settle: a call on the neighbour goes round, then
      // half a second passes.
      (void)co_await served_call(good.a_conn);
      co_await platform::runtime::sleep(std::chrono::milliseconds(500));
      const std::int64_t after = live();
      state.counters["before_KiB"] = static_cast<double>(before) / 1024.0;
      state.counters["peak_KiB"] = static_cast<double>(peak) / 1024.0;
      state.counters["after_KiB"] = static_cast<double>(after) / 1024.0;
      state.counters["held_KiB"] = static_cast<double>(after - before) / 1024.0;
    }
    control->stop_reverse();
    (void)hostile.a_conn.close(0, "done");
    (void)good.a_conn.close(0, "done");
  }(state));
}
BENCHMARK(BM_GarbageFlood)->Arg(10'000)->Arg(20'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
