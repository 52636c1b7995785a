// The loop-back ring and the IO cycle: the output's mix goes into a ring
// addressed by sample time, the input reads it back from the same positions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/mac/coreaudio/darwin.h"
#include "tavric-virtual-mic/driver.h"

namespace tavric_virtual_mic {
namespace {

namespace darwin = platform::mac::darwin;

constexpr std::int64_t RING_FRAMES = 49'152;
constexpr std::size_t RING_FLOATS = 2 * RING_FRAMES;

// Zero at load; touched only by the IO thread, and by the first StartIO while
// no client runs.
std::array<float, RING_FLOATS> LOOPBACK_RING{};

std::atomic<std::uint64_t> g_write_n{0};
std::atomic<std::uint64_t> g_read_n{0};
std::atomic<std::uint32_t> g_write_peak{0};
std::atomic<std::uint32_t> g_read_peak{0};
std::atomic<std::uint64_t> g_ticks_per_period{0};

std::size_t ring_frame(Float64 sample_time) noexcept {
  // Truncated toward zero; beyond the 64-bit range the cast saturates, as the
  // sample clock never gets there.
  std::int64_t t = 0;
  if (std::isnan(sample_time)) {
    t = 0;
  } else if (sample_time >= 9.2233720368547758e18) {
    t = std::numeric_limits<std::int64_t>::max();
  } else if (sample_time <= -9.2233720368547758e18) {
    t = std::numeric_limits<std::int64_t>::min();
  } else {
    t = static_cast<std::int64_t>(sample_time);
  }
  std::int64_t r = t % RING_FRAMES;
  if (r < 0) r += RING_FRAMES;
  return static_cast<std::size_t>(r);
}

std::uint32_t peak_of(const float* samples, std::size_t count) noexcept {
  float m = 0.0F;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = std::fabs(samples[i]) * 10'000.0F;
    m = v > m ? v : m;  // NaN never wins: it compares false
  }
  if (m >= 4'294'967'296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(m);
}

void raise_to(std::atomic<std::uint32_t>& counter, std::uint32_t value) noexcept {
  std::uint32_t now = counter.load(std::memory_order_relaxed);
  while (value > now && !counter.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
  }
}

std::uint64_t host_ticks_per_zero_period() noexcept {
  std::uint64_t cached = g_ticks_per_period.load(std::memory_order_relaxed);
  if (cached != 0) return cached;
  darwin::mach_timebase_info_data_t tb{};
  darwin::mach_timebase_info(&tb);
  if (tb.numer == 0) {
    cached = 256'000'000U;
  } else {
    cached = static_cast<std::uint64_t>(
        std::round(static_cast<double>(tb.denom) * 256'000'000.0 / static_cast<double>(tb.numer)));
  }
  g_ticks_per_period.store(cached, std::memory_order_relaxed);
  return cached;
}

// Replaces the file's contents. The daemon that runs the plug-in is
// privileged and the fixed path sits in a shared folder: a name planted there
// as a link (symbolic or hard) or as anything but a plain file is left alone.
void write_counters_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd, 0) == 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

std::string temporary_directory() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the audio server sets the environment
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') return env;
  std::array<char, 1024> buf{};
  const std::size_t n = darwin::confstr(darwin::CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size());
  if (n > 0 && n <= buf.size()) return buf.data();
  return "/tmp";
}

void write_counters() {
  const std::string text = "write_n=" + std::to_string(g_write_n.load(std::memory_order_relaxed)) +
                           " read_n=" + std::to_string(g_read_n.load(std::memory_order_relaxed)) +
                           " write_peak=" + std::to_string(g_write_peak.load(std::memory_order_relaxed)) +
                           " read_peak=" + std::to_string(g_read_peak.load(std::memory_order_relaxed)) + "\n";
  write_counters_file("/tmp/tavricmic-io.txt", text);
  write_counters_file((std::filesystem::path(temporary_directory()) / "tavricmic-io.txt").string(), text);
}

}  // namespace

OSStatus start_io(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt32 /*client*/) {
  dbg("StartIO");
  State& s = state();
  if (s.io_clients.fetch_add(1, std::memory_order_acq_rel) == 0) {
    LOOPBACK_RING.fill(0.0F);
    s.sequence.fetch_add(1, std::memory_order_acq_rel);
    s.anchor_host_time.store(darwin::mach_absolute_time(), std::memory_order_release);
    s.sequence.fetch_add(1, std::memory_order_acq_rel);
    s.running.store(true, std::memory_order_release);
  }
  return 0;
}

OSStatus stop_io(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt32 /*client*/) {
  write_counters();
  State& s = state();
  // An unmatched StopIO leaves the count at 0: wrapping would count a
  // phantom client forever and the next StartIO would not re-anchor.
  std::uint32_t before = s.io_clients.load(std::memory_order_acquire);
  while (before != 0 && !s.io_clients.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
  }
  if (before == 1) s.running.store(false, std::memory_order_relaxed);
  return 0;
}

OSStatus get_zero_time_stamp(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt32 /*client*/,
                             Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) {
  const std::uint64_t period = host_ticks_per_zero_period();
  State& s = state();
  std::uint64_t seq = 0;
  std::uint64_t anchor = 0;
  for (;;) {
    seq = s.sequence.load(std::memory_order_acquire);
    if ((seq & 1U) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    anchor = s.anchor_host_time.load(std::memory_order_acquire);
    if (s.sequence.load(std::memory_order_acquire) == seq) break;
  }
  const std::uint64_t now = darwin::mach_absolute_time();
  const std::uint64_t periods = (period == 0 || now < anchor) ? 0 : (now - anchor) / period;
  if (out_sample_time != nullptr) *out_sample_time = static_cast<Float64>(periods) * ZERO_PERIOD_FRAMES;
  if (out_host_time != nullptr) *out_host_time = anchor + (periods * period);
  if (out_seed != nullptr) *out_seed = seq / 2;
  return 0;
}

OSStatus will_do_io(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt32 /*client*/,
                    UInt32 operation, Boolean* out_will_do, Boolean* out_in_place) {
  const bool will =
      operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
  if (out_will_do != nullptr) *out_will_do = will ? 1 : 0;
  if (out_in_place != nullptr) *out_in_place = 1;
  return 0;
}

OSStatus end_io(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, UInt32 /*client*/,
                UInt32 /*operation*/, UInt32 /*frames*/, const AudioServerPlugInIOCycleInfo* /*cycle*/) {
  return 0;
}

// Real-time thread: no lock, no allocation, no system call.
OSStatus do_io_operation(AudioServerPlugInDriverRef /*driver*/, AudioObjectID /*device*/, AudioObjectID /*stream*/,
                         UInt32 /*client*/, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                         void* main_buffer, void* /*secondary*/) {
  if (cycle == nullptr || main_buffer == nullptr) return 0;
  auto* buffer = static_cast<float*>(main_buffer);
  const std::size_t count = std::size_t{frames} * 2;
  if (frames > RING_FRAMES) {
    if (operation == kAudioServerPlugInIOOperationReadInput) std::memset(buffer, 0, count * sizeof(float));
    return 0;
  }
  const bool writing = operation == kAudioServerPlugInIOOperationWriteMix;
  if (!writing && operation != kAudioServerPlugInIOOperationReadInput) return 0;
  const std::size_t at = 2 * ring_frame(writing ? cycle->mOutputTime.mSampleTime : cycle->mInputTime.mSampleTime);
  const std::size_t first = std::min(count, RING_FLOATS - at);
  float* ring = LOOPBACK_RING.data();
  if (writing) {
    std::memcpy(ring + at, buffer, first * sizeof(float));
    std::memcpy(ring, buffer + first, (count - first) * sizeof(float));
    g_write_n.fetch_add(1, std::memory_order_relaxed);
    raise_to(g_write_peak, peak_of(buffer, count));
  } else {
    std::memcpy(buffer, ring + at, first * sizeof(float));
    std::memcpy(buffer + first, ring, (count - first) * sizeof(float));
    g_read_n.fetch_add(1, std::memory_order_relaxed);
    raise_to(g_read_peak, peak_of(buffer, count));
  }
  return 0;
}

}  // namespace tavric_virtual_mic
