// One change of the desktop settings (load, change, owner-only temporary
// file, write, sync, rename, under the settings lock) beside the bare write,
// sync and rename of the same bytes: the goal is at most 1.2 times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/env/env.h"
#include "tray-ipc/settings.h"

namespace {

namespace settings = tavric_tray_ipc::settings;

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavric-settings-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void BM_BareWriteSyncRename(benchmark::State& state) {
  const std::filesystem::path target = scratch() / "bare.json";
  const std::filesystem::path temp = scratch() / ".tmpbare00";
  settings::Settings s;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    s.page_port = static_cast<std::uint16_t>(8000 + (s.page_port + 1) % 1000);
    const std::string bytes = settings::to_json(s);
    const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_BareWriteSyncRename)->UseRealTime();

void BM_SettingsUpdate(benchmark::State& state) {
  const platform::env::ScopedVar home("HOME", scratch().string());
  if (!settings::update([](settings::Settings&) {})) std::abort();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto r = settings::update(
        [](settings::Settings& s) { s.page_port = static_cast<std::uint16_t>(8000 + (s.page_port + 1) % 1000); });
    if (!r) std::abort();
  }
}
BENCHMARK(BM_SettingsUpdate)->UseRealTime();

// The two side by side, one of each per iteration, so that both see the same
// load on the disk: on a busy machine the sync's time swings by more than the
// goal's margin from one second to the next, and two runs taken one after the
// other measure the disk rather than the code. "ratio" is the update's total
// time over the bare write's; the goal is at most 1.2.
void BM_UpdateBesideBare(benchmark::State& state) {
  const platform::env::ScopedVar home("HOME", scratch().string());
  if (!settings::update([](settings::Settings&) {})) std::abort();
  const std::filesystem::path target = scratch() / "paired.json";
  const std::filesystem::path temp = scratch() / ".tmppaired";
  settings::Settings bare;
  std::chrono::nanoseconds bare_total{0};
  std::chrono::nanoseconds update_total{0};
  const auto bare_write = [&] {
    bare.page_port = static_cast<std::uint16_t>(8000 + (bare.page_port + 1) % 1000);
    const std::string bytes = settings::to_json(bare);
    const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  };
  const auto update = [] {
    auto r = settings::update(
        [](settings::Settings& s) { s.page_port = static_cast<std::uint16_t>(8000 + (s.page_port + 1) % 1000); });
    if (!r) std::abort();
  };
  const auto timed = [](const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - start;
  };
  bool update_first = false;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // Which of the two goes first alternates: the first sync of a pair can
    // carry journal work left by the other one.
    std::chrono::nanoseconds update_time{0};
    if (update_first) {
      update_time = timed(update);
      bare_total += timed(bare_write);
    } else {
      bare_total += timed(bare_write);
      update_time = timed(update);
    }
    update_first = !update_first;
    update_total += update_time;
    state.SetIterationTime(std::chrono::duration<double>(update_time).count());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare_total).count() / iterations;
  state.counters["update_us"] = std::chrono::duration<double, std::micro>(update_total).count() / iterations;
  state.counters["ratio"] =
      static_cast<double>(update_total.count()) / static_cast<double>(std::max<std::int64_t>(bare_total.count(), 1));
}
BENCHMARK(BM_UpdateBesideBare)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  return 0;
}
