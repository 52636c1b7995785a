#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tavric-virtual-mic/testing/plugin_fixture.h"

// Counting stand-ins for what the IO path must never call. The plug-in
// resolves pthread_mutex_lock to these (the test program exports them).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_mutex_calls{0};
std::atomic<long> g_mallocs{0};

using MutexCall = int (*)(pthread_mutex_t*);
MutexCall g_real_lock = nullptr;
MutexCall g_real_trylock = nullptr;

// Before main and any other thread: the counting functions forward to these.
__attribute__((constructor(101))) void find_real_mutex_calls() {
  g_real_lock = reinterpret_cast<MutexCall>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));        // NOLINT
  g_real_trylock = reinterpret_cast<MutexCall>(::dlsym(RTLD_NEXT, "pthread_mutex_trylock"));  // NOLINT
}

void count_malloc(const volatile void* /*ptr*/, std::size_t /*size*/) {
  if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
}
void count_free(const volatile void* /*ptr*/) {
  if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(  // NOLINT(bugprone-reserved-identifier): the sanitizers' own interface
    void (*)(const volatile void*, std::size_t), void (*)(const volatile void*)) __attribute__((weak));

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (g_counting.load(std::memory_order_relaxed)) g_mutex_calls.fetch_add(1, std::memory_order_relaxed);
  return g_real_lock(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (g_counting.load(std::memory_order_relaxed)) g_mutex_calls.fetch_add(1, std::memory_order_relaxed);
  return g_real_trylock(mutex);
}
}

namespace tavric_virtual_mic::testing {
namespace {

constexpr std::size_t RING = 49'152;

// Frame f of a pattern carries (f, -f) scaled below full scale.
std::vector<float> pattern(std::size_t frames, float base) {
  std::vector<float> out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = base + (static_cast<float>(f) * 1e-5F);
    out[(2 * f) + 1] = -(base + (static_cast<float>(f) * 1e-5F));
  }
  return out;
}

class LoopBack : public PlugIn {
 protected:
  void SetUp() override {
    PlugIn::SetUp();
    open();
  }

  void do_io(UInt32 op, Float64 sample_time, std::vector<float>& buf) const {
    AudioServerPlugInIOCycleInfo info{};
    info.mOutputTime.mSampleTime = sample_time;
    info.mInputTime.mSampleTime = sample_time;
    const auto frames = static_cast<UInt32>(buf.size() / 2);
    EXPECT_EQ(t().DoIOOperation(d(), 3, op == kAudioServerPlugInIOOperationWriteMix ? 5 : 4, 0, op, frames, &info,
                                buf.data(), nullptr),
              0);
  }
  void write(Float64 at, std::vector<float> buf) const { do_io(kAudioServerPlugInIOOperationWriteMix, at, buf); }
  std::vector<float> read(Float64 at, std::size_t frames) const {
    std::vector<float> buf(frames * 2, 7.0F);
    do_io(kAudioServerPlugInIOOperationReadInput, at, buf);
    return buf;
  }
  void start() const { EXPECT_EQ(t().StartIO(d(), 3, 0), 0); }
  void stop() const { EXPECT_EQ(t().StopIO(d(), 3, 0), 0); }
};

TEST_F(LoopBack, WriteAcrossTheRingEndWrapsToItsStartAndReadsBackIdentically) {
  start();
  const auto played = pattern(256, 0.1F);
  write(49'100, played);
  EXPECT_EQ(read(49'100, 256), played);
  // Frames 49,100..49,151 then 0..203: frame 49,151 is the 52nd, frame 0 the 53rd.
  const auto tail = read(49'151, 2);
  EXPECT_EQ(tail[0], played[2UL * 51]);
  EXPECT_EQ(tail[2], played[2UL * 52]);
  const auto head = read(0, 205);
  EXPECT_EQ(head[2UL * 203], played[2UL * 255]);
  EXPECT_EQ(head[(2 * 203) + 1], played[(2 * 255) + 1]);
  EXPECT_EQ(head[2UL * 204], 0.0F);  // frame 204 was never written
  // The same positions one ring later, and a negative time, address the same frames.
  EXPECT_EQ(read(49'100.0 + RING, 256), played);
  const auto before_zero = read(-1, 1);
  EXPECT_EQ(before_zero[0], played[2UL * 51]);
  EXPECT_EQ(read(-52.5, 256), played);  // truncated toward zero: -52 is frame 49,100
}

TEST_F(LoopBack, UnwrittenFramesReadZeroAndWrittenOnesStayUntilOverwritten) {
  start();
  EXPECT_EQ(read(1000, 512), std::vector<float>(1024, 0.0F));
  const auto played = pattern(512, 0.5F);
  write(1000, played);
  EXPECT_EQ(read(1000, 512), played);
  EXPECT_EQ(read(1000, 512), played);  // reads do not clear
}

TEST_F(LoopBack, OversizedCyclesGiveSilenceAndTouchNoCounter) {
  start();
  write(0, pattern(512, 0.25F));
  const auto silence = read(0, 50'000);
  EXPECT_EQ(silence, std::vector<float>(100'000, 0.0F));
  write(0, std::vector<float>(2UL * 50'000, 0.9F));  // ignored
  EXPECT_EQ(read(0, 512), pattern(512, 0.25F));
  stop();
  EXPECT_EQ(counters_file(), "write_n=1 read_n=1 write_peak=2551 read_peak=2551\n");
}

TEST_F(LoopBack, NullCycleOrBufferAndOtherOperationsDoNothing) {
  start();
  std::vector<float> buf(512, 0.5F);
  AudioServerPlugInIOCycleInfo info{};
  EXPECT_EQ(t().DoIOOperation(d(), 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 256, nullptr, buf.data(), nullptr),
            0);
  EXPECT_EQ(t().DoIOOperation(d(), 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 256, &info, nullptr, nullptr), 0);
  EXPECT_EQ(t().DoIOOperation(d(), 3, 5, 0, four_cc("mixo"), 256, &info, buf.data(), nullptr), 0);
  EXPECT_EQ(read(0, 256), std::vector<float>(512, 0.0F));
  stop();
  EXPECT_EQ(counters_file(), "write_n=0 read_n=1 write_peak=0 read_peak=0\n");
}

TEST_F(LoopBack, WillDoOnlyReadAndWriteAlwaysInPlace) {
  for (const auto& [op, will] : std::vector<std::pair<UInt32, Boolean>>{
           {four_cc("read"), 1}, {four_cc("writ"), 1}, {four_cc("mixo"), 0}, {four_cc("cnvo"), 0}}) {
    Boolean will_do = 9;
    Boolean in_place = 9;
    EXPECT_EQ(t().WillDoIOOperation(d(), 3, 0, op, &will_do, &in_place), 0);
    EXPECT_EQ(will_do, will);
    EXPECT_EQ(in_place, 1);
  }
  EXPECT_EQ(t().WillDoIOOperation(d(), 3, 0, four_cc("read"), nullptr, nullptr), 0);
  EXPECT_EQ(t().BeginIOOperation(d(), 3, 0, four_cc("read"), 512, nullptr), 0);
  EXPECT_EQ(t().EndIOOperation(d(), 3, 0, four_cc("read"), 512, nullptr), 0);
}

TEST_F(LoopBack, LaterClientsOnlyCountAndTheLastStopEndsRunning) {
  EXPECT_EQ(running(), 0U);
  start();
  EXPECT_EQ(running(), 1U);
  const auto played = pattern(256, 0.3F);
  write(0, played);
  start();  // a second client: no re-zeroing
  EXPECT_EQ(read(0, 256), played);
  stop();
  EXPECT_EQ(running(), 1U);
  EXPECT_EQ(read(0, 256), played);
  stop();
  EXPECT_EQ(running(), 0U);
  EXPECT_EQ(read(0, 256), played);  // kept while stopped
  start();
  EXPECT_EQ(read(0, 256), std::vector<float>(512, 0.0F));  // zeroed by the next first start
}

// A StopIO with no client started must not count a phantom client: the next
// StartIO is a first start again (running, ring zeroed, clock re-anchored).
TEST_F(LoopBack, UnmatchedStopLeavesTheClientCountAtZero) {
  start();
  write(0, pattern(64, 0.3F));
  stop();
  stop();
  UInt64 seed_before = 0;
  t().GetZeroTimeStamp(d(), 3, 0, nullptr, nullptr, &seed_before);
  darwin::testing::advance_clock(1'000);
  start();
  EXPECT_EQ(running(), 1U);
  EXPECT_EQ(read(0, 64), std::vector<float>(128, 0.0F));
  UInt64 seed = 0;
  UInt64 host = 0;
  t().GetZeroTimeStamp(d(), 3, 0, nullptr, &host, &seed);
  EXPECT_EQ(seed, seed_before + 1);
  EXPECT_EQ(host, darwin::mach_absolute_time());
  stop();
  EXPECT_EQ(running(), 0U);
}

TEST_F(LoopBack, ZeroTimeStampsAdvanceInWholePeriodsFromTheLastFirstStart) {
  Float64 sample = -1;
  UInt64 host = 0;
  UInt64 seed = 0;
  EXPECT_EQ(t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed), 0);
  EXPECT_EQ(seed, 1U);  // before any start
  darwin::testing::set_clock(5'000'000'000);
  start();
  const UInt64 anchor = 5'000'000'000;
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, anchor);
  EXPECT_EQ(seed, 2U);
  darwin::testing::advance_clock(300'000'000);  // 0.3 s
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(sample, 12'288.0);
  EXPECT_EQ(host, anchor + 256'000'000);
  darwin::testing::set_clock(anchor + (3UL * 256'000'000) - 1);
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(sample, 2 * 12'288.0);
  start();  // a later client does not re-anchor
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(seed, 2U);
  stop();
  stop();
  darwin::testing::set_clock(anchor - 10);  // before the anchor: period 0
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, anchor);
  darwin::testing::set_clock(9'000'000'000);
  start();
  t().GetZeroTimeStamp(d(), 3, 0, &sample, &host, &seed);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, 9'000'000'000U);
  EXPECT_EQ(seed, 3U);
  EXPECT_EQ(t().GetZeroTimeStamp(d(), 3, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(PlugIn, PeriodInHostTicksFollowsTheTimebase) {
  struct Case {
    UInt32 numer;
    UInt32 denom;
    UInt64 ticks;
  };
  // 0 numerator: the nanosecond count itself; 512,000,000/1 is exactly half a
  // tick, rounded away from zero.
  for (const auto& c : {Case{1, 1, 256'000'000}, Case{0, 1, 256'000'000}, Case{125, 3, 6'144'000},
                        Case{3, 1, 85'333'333}, Case{2, 3, 384'000'000}, Case{512'000'000, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.numer) + "/" + std::to_string(c.denom));
    auto fresh = harness::AudioServer::load(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE((*fresh)->open().has_value());
    const auto& table = (*fresh)->table();
    auto* drv = (*fresh)->driver();
    darwin::testing::set_timebase(c.numer, c.denom);
    darwin::testing::set_clock(1'000);
    table.StartIO(drv, 3, 0);
    Float64 sample = 0;
    UInt64 host = 0;
    darwin::testing::set_clock(1'000 + c.ticks - 1);
    table.GetZeroTimeStamp(drv, 3, 0, &sample, &host, nullptr);
    EXPECT_EQ(sample, 0.0);
    darwin::testing::set_clock(1'000 + c.ticks);
    table.GetZeroTimeStamp(drv, 3, 0, &sample, &host, nullptr);
    EXPECT_EQ(sample, 12'288.0);
    EXPECT_EQ(host, 1'000 + c.ticks);
    // Cached on first use: a later timebase change does not move it.
    darwin::testing::set_timebase(7, 11);
    table.GetZeroTimeStamp(drv, 3, 0, &sample, &host, nullptr);
    EXPECT_EQ(host, 1'000 + c.ticks);
    table.StopIO(drv, 3, 0);
  }
}

TEST_F(LoopBack, StopWritesTheCountersToTheTemporaryFolderEveryTime) {
  start();
  auto played = pattern(128, 0.01F);
  played[17] = -1.0F;
  write(0, played);
  read(0, 128);
  read(0, 64);
  stop();
  EXPECT_EQ(counters_file(), "write_n=1 read_n=2 write_peak=10000 read_peak=10000\n");
  stop();  // every StopIO writes, even unmatched
  EXPECT_EQ(counters_file(), "write_n=1 read_n=2 write_peak=10000 read_peak=10000\n");
  start();
  write(0, std::vector<float>(8, 2.5F));
  stop();
  EXPECT_EQ(counters_file(), "write_n=2 read_n=2 write_peak=25000 read_peak=10000\n");
  std::vector<std::string> texts;
  for (const auto& l : darwin::testing::log_lines()) texts.push_back(l.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "TAVRICMIC: StartIO"), texts.end());
}

TEST_F(LoopBack, PeakSaturatesAndIgnoresNan) {
  start();
  std::vector<float> wild = {std::numeric_limits<float>::quiet_NaN(), 0.5F, std::numeric_limits<float>::infinity(),
                             0.0F};
  write(0, wild);
  stop();
  EXPECT_EQ(counters_file(), "write_n=1 read_n=0 write_peak=4294967295 read_peak=0\n");
}

TEST_F(LoopBack, WithoutTmpdirTheUserTemporaryFolderHoldsTheCounters) {
  const std::string user = tmpdir_ + "/user/";
  std::filesystem::create_directory(user);
  ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): the test thread is the only one
  darwin::testing::set_user_temp_dir(user);
  start();
  stop();
  darwin::testing::set_user_temp_dir("");
  std::ifstream in(user + "tavricmic-io.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "write_n=0 read_n=0 write_peak=0 read_peak=0");
}

// The privileged daemon must not write through a name someone planted in a
// shared folder: a link there leaves its target untouched.
TEST_F(LoopBack, CountersFileIsNotWrittenThroughLinks) {
  const std::string victim = tmpdir_ + "/victim";
  const std::string name = tmpdir_ + "/tavricmic-io.txt";
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    std::filesystem::remove(name);
    { std::ofstream(victim) << "precious\n"; }
    if (symbolic) {
      std::filesystem::create_symlink(victim, name);
    } else {
      std::filesystem::create_hard_link(victim, name);
    }
    start();
    stop();
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");
  }
  std::filesystem::remove(name);
  start();
  stop();
  EXPECT_EQ(counters_file(), "write_n=0 read_n=0 write_peak=0 read_peak=0\n");
}

TEST_F(LoopBack, HarnessIoThreadLoopsTheOutputBackToTheInput) {
  const auto played = pattern(512, 0.2F);
  std::vector<float> heard(1024, 9.0F);
  server_->run_io(3, harness::IoRun{512, 200, 0, played, heard, nullptr, nullptr});
  EXPECT_EQ(heard, played);
  EXPECT_EQ(counters_file(), "write_n=200 read_n=200 write_peak=2051 read_peak=2051\n");
}

bool install_strict_filter() {
  // Only write and the two exits pass; any other system call kills the process.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// In the death test's child: never returns.
[[noreturn]] void run_under_filter(const harness::AudioServer& server, const std::vector<float>& played,
                                   std::vector<float>& heard, const std::string& tmpdir) {
  std::filesystem::remove_all(tmpdir);  // this process ends without the fixture's tear-down
  harness::IoRun run{512, 10'000, 49'000, played, heard, nullptr, nullptr};
  run.before = [] {
    if (!install_strict_filter()) ::syscall(SYS_exit_group, 3);
    g_counting = true;
  };
  run.after = [&] {
    g_counting = false;
    const bool same = std::equal(heard.begin(), heard.end(), played.begin());
    ::syscall(SYS_exit_group, (g_mutex_calls.load() != 0 ? 1 : 0) | (g_mallocs.load() != 0 ? 2 : 0) | (same ? 0 : 4));
  };
  server.run_io(3, run);
  std::exit(5);  // NOLINT(concurrency-mt-unsafe): unreachable unless the harness returned
}

// The IO path takes no lock, allocates nothing and makes no system call: the
// harness's IO thread runs its cycles under a filter that kills the process
// on any system call but write and exit, counting mutex calls and
// allocations. The child exits 0 only when both counts stay 0.
TEST_F(LoopBack, IoCyclesMakeNoSystemCallTakeNoLockAndAllocateNothing) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "needs the sanitizer allocator's hooks";
  ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(count_malloc, count_free), 0);
  // The counters see what they are meant to see.
  g_counting = true;
  {
    std::mutex m;
    const std::lock_guard lock(m);
    std::free(std::malloc(16));  // NOLINT(cppcoreguidelines-no-malloc)
  }
  g_counting = false;
  EXPECT_GE(g_mutex_calls.load(), 1);
  EXPECT_GE(g_mallocs.load(), 2);
  g_mutex_calls = 0;
  g_mallocs = 0;

  const auto played = pattern(512, 0.4F);
  std::vector<float> heard(1024);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_under_filter(*server_, played, heard, tmpdir_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavric_virtual_mic::testing
