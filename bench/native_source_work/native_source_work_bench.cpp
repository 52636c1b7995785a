// The ledger's hot paths beside their floor: every holder touches its Work's
// mutex once when it is made and once when it is dropped, so the floor of a
// packet's life is two lock-add-unlock pairs on one counter. Goals: an
// independent packet made and dropped within 1.5× that floor; one frame
// reserved for 4 viewers (all four Works locked together, one reservation
// each, then dropped) within 4× it. That frame takes eight lock-unlock pairs
// on four mutexes, 4× the floor's count, so BM_FrameLockFloor (those pairs
// alone) shows what is left for the reservations themselves.
//
// Native source admission's decision for one live work (BM_ReserveSourceOneWork)
// is measured beside its floor (BM_QuoteAndReserveOneWork): that work's bare
// quote plus the reservation itself (lock, reserve, unlock, drop). Goal: the
// decision within 2× the floor. The decision reads its ports as the host's
// answer them (the plan and its revision under the ladder's lock, the works
// under the book's); BM_ReserveSourceOneWorkTestPorts repeats it through the
// tests' scripted ports, which also count and script every read.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/budget.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"

namespace {

namespace nsw = tavric_host::native_source_work;

void BM_MutexFloor(benchmark::State& state) {
  std::mutex mutex;
  std::uint64_t counter = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    {
      std::lock_guard lock(mutex);
      counter += 1'200;
    }
    {
      std::lock_guard lock(mutex);
      counter -= 1'200;
    }
    benchmark::DoNotOptimize(counter);
  }
}
BENCHMARK(BM_MutexFloor);

void BM_FrameLockFloor(benchmark::State& state) {
  std::array<std::mutex, 4> mutexes;
  std::array<std::uint64_t, 4> counters{};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (auto& m : mutexes) m.lock();
    for (auto& c : counters) c += 5'000;
    for (auto it = mutexes.rbegin(); it != mutexes.rend(); ++it) it->unlock();
    for (std::size_t i = 0; i < mutexes.size(); ++i) {
      std::lock_guard lock(mutexes[i]);
      counters[i] -= 5'000;
    }
    benchmark::DoNotOptimize(counters);
  }
}
BENCHMARK(BM_FrameLockFloor);

void BM_IndependentPacket(benchmark::State& state) {
  nsw::Work work;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto packet = work.independent_packet(1'200);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_IndependentPacket);

void BM_FrameForFourViewers(benchmark::State& state) {
  std::vector<nsw::Work> works(4);
  std::vector<const nsw::Work*> order;
  order.reserve(works.size());
  for (const auto& w : works) order.push_back(&w);
  std::vector<nsw::Encoding> reserved;
  reserved.reserve(4);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    {
      nsw::MultiLock lock(order);
      for (const auto& w : works) {
        nsw::State& s = w.state_unlocked();
        reserved.push_back(nsw::Encoding::reserve_locked(w, s, 5'000, nsw::pushback::Pushback::off(), nullptr));
      }
    }
    reserved.clear();
  }
}
BENCHMARK(BM_FrameForFourViewers);

namespace nsa = tavric_host::native_source_admission;

constexpr auto kFrame = std::chrono::milliseconds(20);

// One work with a fresh 2 Mbit/s service.
nsw::Work live_work(nsw::Instant now) {
  nsw::Work work;
  nsw::testing::publish_service(work, now, 2'000'000, 5'000'000);
  return work;
}

void BM_QuoteAndReserveOneWork(benchmark::State& state) {
  const nsw::Instant now = nsw::Instant(std::chrono::seconds(1'000));
  const nsw::Work work = live_work(now);
  const nsa::Budget budget = nsa::Budget::source(kFrame);
  const nsw::Work* order[] = {&work};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const auto quote = budget.quote_observed_capped(work.snapshot(), now, false, 0, std::nullopt);
    benchmark::DoNotOptimize(quote);
    std::optional<nsw::Encoding> encoding;
    {
      nsw::MultiLock lock(order);
      nsw::State& s = work.state_unlocked();
      auto frame = nsw::SourceFrame::make_locked(work, s);
      encoding.emplace(nsw::Encoding::reserve_locked(work, s, quote->quantum, s.pushback, std::move(frame)));
    }
    encoding.reset();
  }
}
BENCHMARK(BM_QuoteAndReserveOneWork);

// The ports as the host's own answer them: the plan cloned and its revision
// read under the ladder's lock, the works listed under the book's lock, and
// nothing else (the test ports also count and script every read).
class HostShapedPorts final : public nsa::AdmissionPorts {
 public:
  std::vector<nsa::Work> primary_source_work() override {
    std::lock_guard lock(book_mutex);
    return works;
  }
  std::vector<nsa::WorkCap> primary_source_caps(std::uint32_t) override { return {}; }
  bool game_mode() override { return false; }
  std::uint8_t active_codec() override { return 0; }
  std::optional<nsa::SourcePlan> source_plan(std::uint32_t) override {
    std::lock_guard lock(ladder_mutex);
    return plan;
  }
  std::optional<std::uint64_t> source_plan_revision(std::uint32_t) override {
    std::lock_guard lock(ladder_mutex);
    return plan.revision;
  }
  void retire_native_grant_of_spent_claim(std::uint32_t, std::uint64_t) override {}
  bool retire_unused_expired_native_grant(std::uint32_t, std::uint64_t, nsa::Instant) override { return false; }
  bool authorize_native_revalidation(const nsa::RevalidationRequest&) override { return false; }
  void note_source_admitted(std::uint32_t, std::uint64_t) override {}
  void wake_on_source_plan_change(std::uint32_t, std::uint64_t, const nsa::ControlWake&) override {}
  void note_source_content(std::uint32_t, std::uint64_t, nsa::Instant, bool) override {}
  std::shared_ptr<const void> recovery_owner(std::uint32_t) override { return nullptr; }
  nsa::Instant now() override { return clock; }
  std::uint64_t wallclock_us() override { return 5'000'000'000; }
  nsa::OutcomeCounters& outcomes() override { return counters; }
  nsa::DenialLimiter& denials() override { return limiter; }

  std::mutex book_mutex;
  std::vector<nsa::Work> works;
  std::mutex ladder_mutex;
  nsa::SourcePlan plan;
  nsa::Instant clock = nsa::Instant(std::chrono::seconds(1'000));
  nsa::OutcomeCounters counters;
  nsa::DenialLimiter limiter;
};

nsa::SourcePlan base_plan() {
  nsa::SourcePlan plan;
  plan.source = 1;
  plan.revision = 1;
  plan.targets.base_bitrate_bps = 2'000'000;
  return plan;
}

template <typename Ports>
void reserve_source_loop(benchmark::State& state, const std::shared_ptr<Ports>& ports) {
  // Switched on as a host is, from its environment (read once), not through
  // the tests' override, which takes a lock on every read.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the benchmark runs on one thread and nothing reads the environment meanwhile
  ::setenv("TAVRIC_NATIVE_SOURCE_ADMISSION", "1", 1);
  if (!nsa::enabled()) state.SkipWithError("the switch was read before it was set");
  const std::shared_ptr<nsa::AdmissionPorts> as_ports = ports;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto result = nsa::reserve_source(as_ports, 0, 1, kFrame, nullptr);
    if (!std::holds_alternative<nsa::Reserved>(result.decision)) state.SkipWithError("not reserved");
    benchmark::DoNotOptimize(result);
  }
}

void BM_ReserveSourceOneWork(benchmark::State& state) {
  auto ports = std::make_shared<HostShapedPorts>();
  ports->plan = base_plan();
  ports->works = {live_work(ports->clock)};
  reserve_source_loop(state, ports);
}
BENCHMARK(BM_ReserveSourceOneWork);

// The same through the tests' scripted ports.
void BM_ReserveSourceOneWorkTestPorts(benchmark::State& state) {
  auto ports = std::make_shared<nsa::testing::FakePorts>();
  ports->plans[0] = base_plan();
  ports->works = {live_work(ports->clock)};
  reserve_source_loop(state, ports);
}
BENCHMARK(BM_ReserveSourceOneWorkTestPorts);

}  // namespace

BENCHMARK_MAIN();
