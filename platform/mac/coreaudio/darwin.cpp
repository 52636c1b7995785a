/*
 * Provides the Mach clock, its timebase, syslog and confstr, each backed by process-wide state
 * that tests can script. Clock reads use atomics only, while the captured log lines and the
 * temporary folder share one mutex. Without a script the clock falls through to CLOCK_MONOTONIC
 * and messages go on to the system's syslog.
 */
#include "platform/mac/coreaudio/darwin.h"

#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform::mac::darwin {
namespace {

// Read on real-time threads: atomics only, no lock.
std::atomic<bool> g_scripted{false};
std::atomic<std::uint64_t> g_ticks{0};
std::atomic<std::uint32_t> g_numer{1};
std::atomic<std::uint32_t> g_denom{1};

struct Log {
  std::mutex mutex;
  bool capturing = false;
  std::vector<testing::LogLine> lines;
  std::string temp_dir;
};

Log& log_state() {
  static Log* log = new Log();  // never destroyed: plug-ins may log while the process exits
  return *log;
}

}  // namespace

std::uint64_t mach_absolute_time() noexcept {
  // Acquire pairs with the release in set_clock, so a reader that sees the flag also sees the
  // ticks stored before it.
  if (g_scripted.load(std::memory_order_acquire)) return g_ticks.load(std::memory_order_acquire);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U) + static_cast<std::uint64_t>(ts.tv_nsec);
}

int mach_timebase_info(mach_timebase_info_data_t* info) noexcept {
  if (info != nullptr) {
    info->numer = g_numer.load(std::memory_order_acquire);
    info->denom = g_denom.load(std::memory_order_acquire);
  }
  return 0;
}

void syslog(int priority, const char* format, ...) noexcept {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  // n leaves out the NUL, so 511 characters still fit and 512 go to the heap path below.
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    // One extra character gives vsnprintf room for its NUL, which the second resize cuts off.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  auto& log = log_state();
  {
    std::lock_guard lock(log.mutex);
    // A kept line returns here; otherwise the lock is released before the system call. The
    // finished text is then passed through "%s", so percent signs in it are not read as a format
    // again.
    if (log.capturing) {
      log.lines.push_back({priority, std::move(text)});
      return;
    }
  }
  ::syslog(priority, "%s", text.c_str());
}

std::size_t confstr(int name, char* buffer, std::size_t size) noexcept {
  if (name != CS_DARWIN_USER_TEMP_DIR) return 0;
  auto& log = log_state();
  std::lock_guard lock(log.mutex);
  if (log.temp_dir.empty()) return 0;
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min(size - 1, log.temp_dir.size());
    std::memcpy(buffer, log.temp_dir.data(), n);
    buffer[n] = '\0';
  }
  // The full length is returned even when the copy was cut, so a caller detects the cut by a
  // result larger than its size.
  return log.temp_dir.size() + 1;
}

namespace testing {

void set_clock(std::uint64_t ticks) {
  // The ticks go in before the flag, or a reader could see a scripted clock with the old value.
  g_ticks.store(ticks, std::memory_order_release);
  g_scripted.store(true, std::memory_order_release);
}

// Counts on from the last scripted ticks, not from the real clock, and turns scripting on. The
// load and the store are separate steps, so one thread at a time should drive the clock.
void advance_clock(std::uint64_t ticks) { set_clock(g_ticks.load(std::memory_order_acquire) + ticks); }

void set_timebase(std::uint32_t numer, std::uint32_t denom) {
  g_numer.store(numer, std::memory_order_release);
  g_denom.store(denom, std::memory_order_release);
}

void reset_clock() {
  g_scripted.store(false, std::memory_order_release);
  set_timebase(1, 1);
}

void capture_log() {
  auto& log = log_state();
  std::lock_guard lock(log.mutex);
  log.capturing = true;
}

std::vector<LogLine> log_lines() {
  auto& log = log_state();
  std::lock_guard lock(log.mutex);
  return log.lines;
}

void clear_log() {
  auto& log = log_state();
  std::lock_guard lock(log.mutex);
  log.lines.clear();
}

void set_user_temp_dir(const std::string& dir) {
  auto& log = log_state();
  std::lock_guard lock(log.mutex);
  log.temp_dir = dir;
}

}  // namespace testing

}  // namespace platform::mac::darwin
