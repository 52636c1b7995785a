// One change of the desktop settings (load, change, owner-only temporary
// file, write, sync, rename, under the settings lock) beside the bare write,
// sync and rename of the same bytes: the goal is at most 1.2 times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  return 0;
}
