/*
 * Checks the clock, its mark file, the start decision and the sender warning limiter against a
 * ManualClock, so time moves when a test says so. Timestamps are counted in microseconds from
 * kWall, and most clocks get a 500 ms drift limit. The reservation cases put a folder in the way
 * or take away write permission, then look at what reached the disk. The last test forks a child
 * that issues values until it is killed, and the mark file is the one thing carried from one child
 * to the next.
 */
#include "velid-transport-core/hlc/hlc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/scratch_dir.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"

namespace velid_transport_core::hlc {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// In microseconds. Expected timestamps are written as offsets from this value, and a ManualClock
// left alone keeps returning it.
constexpr std::uint64_t kWall = 1'700'000'000'000'000ULL;

TEST(CompactDuration, PrintsTheLargestUnitWithATrimmedFraction) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Seconds are the largest unit, so an hour and a nanosecond prints as 3600.000000001s. 1001us is
  // one millisecond and a thousandth, hence 1.001ms, while whole values such as 2s carry no
  // decimal point.
  for (const Case& c :
       {Case{1500ms, "1.5s"}, Case{250ms, "250ms"}, Case{0ns, "0ns"}, Case{2s, "2s"}, Case{1001us, "1.001ms"},
        Case{12us, "12µs"}, Case{999ns, "999ns"}, Case{3600s + 1ns, "3600.000000001s"}}) {
    EXPECT_EQ(compact_duration(c.d), c.text);
  }
  EXPECT_EQ(compact_micros(1'000'001), "1.000001s");
}

TEST(HlcClock, IssuesConsecutiveValuesWithinAMicrosecondAndKeepsRisingAfterAStepBack) {
  auto clock = std::make_shared<ManualClock>(kWall);
  Hlc hlc(clock, 500ms, 0);
  const std::uint64_t v = *hlc.try_now();
  // The clock starts from 0, so the first value is physical time itself. Time then stands still,
  // and the second call can rise only by adding one.
  EXPECT_EQ(v, kWall);
  EXPECT_EQ(*hlc.try_now(), v + 1);

  // Moves the wall reading alone; the monotonic reading stays where it was, and that is what the
  // values below must follow.
  clock->step_wall(-3'600'000'000LL);  // an hour back
  std::uint64_t prev = *hlc.try_now();
  for (int i = 0; i < 5; ++i) {
    clock->advance(10ms);
    const std::uint64_t t = *hlc.try_now();
    EXPECT_GT(t, prev);
    prev = t;
  }
  // Following the monotonic clock: 50 ms after the step, not an hour behind.
  EXPECT_GE(prev, v + 50'000);
  EXPECT_EQ(hlc.last(), prev);
}

TEST(HlcClock, ObserveAcceptsUpToTwiceTheDriftAndMeasuresAheadFromPhysicalTime) {
  auto clock = std::make_shared<ManualClock>(kWall);
  Hlc hlc(clock, 500ms, 0);
  // With a 500 ms drift the limit is 2 * 500'000 = 1'000'000 µs ahead, and the limit itself is
  // still accepted.
  EXPECT_TRUE(hlc.observe(kWall + 1'000'000).has_value());
  EXPECT_EQ(hlc.last(), kWall + 1'000'000);

  // A second clock with last at 0, because the first has already moved to kWall + 1'000'000. One
  // microsecond past the limit is refused, and the refusal must leave last untouched.
  Hlc fresh(clock, 500ms, 0);
  auto r = fresh.observe(kWall + 1'000'001);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ObserveError::Kind::ahead);
  EXPECT_EQ(r.error().ahead_micros, 1'000'001u);
  EXPECT_EQ(r.error().to_string(), "remote timestamp is 1.000001s ahead of the local clock");
  EXPECT_EQ(fresh.last(), 0u);
  // A value at or below last changes nothing.
  EXPECT_TRUE(hlc.observe(5).has_value());
  EXPECT_EQ(hlc.last(), kWall + 1'000'000);
}

TEST(HlcClock, AfterObservingAheadIssuesRPlusOneThenMustWait) {
  auto clock = std::make_shared<ManualClock>(kWall);
  Hlc hlc(clock, 500ms, 0);
  // One microsecond below the drift limit of 500'000. The next value lands exactly on the limit
  // and is issued; the one after would be 500'001 ahead, so the caller is told to wait 1 µs.
  const std::uint64_t r = kWall + 499'999;
  ASSERT_TRUE(hlc.observe(r).has_value());
  EXPECT_EQ(*hlc.try_now(), r + 1);  // r + 1 == physical + max_drift
  auto w = hlc.try_now();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, HlcError::Kind::wait);
  EXPECT_EQ(w.error().wait_micros, 1u);
  EXPECT_EQ(w.error().to_string(), "the clock must wait 1µs for physical time");
  // Physical time moves by the reported wait, which brings r + 2 back to exactly 500'000 ahead.
  clock->advance(1us);
  EXPECT_EQ(*hlc.try_now(), r + 2);
}

TEST(HlcClock, ReservationFailureIsUnavailableAndTheNextCallRetries) {
  test_support::ScratchDir dir("hlc-reserve");
  const auto mark = dir.path() / "hlc.mark";
  auto clock = std::make_shared<ManualClock>(kWall);
  // Nothing is reserved yet (0), so the first value needs a successful write of the mark file
  // before it can be handed out.
  Hlc hlc = Hlc(clock, 500ms, 0).with_reservation(std::make_shared<HighWaterMark>(mark), 0, 1s);
  // The temporary file cannot be created: its name is taken by a folder (a
  // read-only folder does not stop root, which the tests may run as).
  std::filesystem::create_directory(dir.path() / "hlc.mark.tmp");
  auto failed = hlc.try_now();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HlcError::Kind::unavailable);
  EXPECT_TRUE(failed.error().to_string().starts_with("clock unavailable: cannot create "))
      << failed.error().to_string();
  // Observing a remote value needs a reservation too, so it fails the same way, and neither
  // failure moves last.
  auto obs = hlc.observe(kWall + 10);
  ASSERT_FALSE(obs.has_value());
  EXPECT_TRUE(obs.error().to_string().starts_with("clock unavailable: ")) << obs.error().to_string();
  EXPECT_EQ(hlc.last(), 0u);

  std::filesystem::remove(dir.path() / "hlc.mark.tmp");
  // The failed calls used up no value: the retry still returns kWall. The file then holds the end
  // of the reserved second, kWall + 1'000'000, not the value issued.
  const std::uint64_t t = *hlc.try_now();
  EXPECT_EQ(t, kWall);
  EXPECT_EQ(dir.read("hlc.mark"), std::to_string(kWall + 1'000'000));
  // Within the reserved second nothing more is written.
  std::filesystem::remove(mark);
  // Half of the reserved second has passed. The mark was deleted first, so a further write would
  // show up as the file coming back.
  clock->advance(500ms);
  EXPECT_TRUE(hlc.try_now().has_value());
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(HlcClock, AReadOnlyFolderMakesTheClockUnavailableUntilItIsWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder; the case above covers it";
  test_support::ScratchDir dir("hlc-readonly");
  auto clock = std::make_shared<ManualClock>(kWall);
  Hlc hlc = Hlc(clock, 500ms, 0).with_reservation(std::make_shared<HighWaterMark>(dir.path() / "hlc.mark"), 0, 1s);
  // Read and execute still allow the folder to be searched, but no file can be created in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto failed = hlc.try_now();
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the folder locked. The final try_now needs it writable as well.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("clock unavailable: ")) << failed.error().to_string();
  EXPECT_EQ(*hlc.try_now(), kWall);
}

TEST(HlcClock, MaxDriftIsCappedInWholeMicroseconds) {
  auto clock = std::make_shared<ManualClock>(kWall);
  EXPECT_EQ(Hlc(clock, 500ms, 0).max_drift_micros(), 500'000u);
  // Fractions of a microsecond are cut off, not rounded: 1999 ns gives 1. A negative duration, as
  // in the last check, gives 0.
  EXPECT_EQ(Hlc(clock, 1999ns, 0).max_drift_micros(), 1u);
  EXPECT_EQ(Hlc(clock, std::chrono::nanoseconds::max(), 0).max_drift_micros(),
            static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000));
  EXPECT_EQ(to_micros_capped(-5s), 0u);
}

TEST(MarkFile, LoadsDigitsAndRefusesWhatIsNotATimestamp) {
  test_support::ScratchDir dir("hlc-load");
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // Surrounding blanks are trimmed before parsing and the message quotes the trimmed text, so "
  // \n" is reported as "". 18446744073709551616 is 2^64, one more than 64 bits can hold. The last
  // case checks that quotes, backslashes and control characters come out escaped.
  const Case cases[] = {
      {"1700000000000000", 1'700'000'000'000'000ULL, nullptr},
      {"  42 \n", 42, nullptr},
      {"+7", 7, nullptr},
      {"-1", {}, "not a timestamp (a character is not a digit): \"-1\""},
      {"", {}, "not a timestamp (the text is empty): \"\""},
      {" \n", {}, "not a timestamp (the text is empty): \"\""},
      {"12a", {}, "not a timestamp (a character is not a digit): \"12a\""},
      {"++1", {}, "not a timestamp (a character is not a digit): \"++1\""},
      {"18446744073709551616", {}, "not a timestamp (the number is too large for 64 bits): \"18446744073709551616\""},
      {"1\"\\\x01", {}, "not a timestamp (a character is not a digit): \"1\\\"\\\\\\u{1}\""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("hlc.mark", c.text);
    auto r = HighWaterMark::load(path);
    // A null error marks a text that must load.
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind, IoError::Kind::invalid_data);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A missing file is no error but an empty mark, as on a first start.
  EXPECT_EQ(*HighWaterMark::load(dir.path() / "missing"), std::nullopt);
  // A folder can be opened for reading, but reading from it fails, which gives an error that is
  // neither not_found nor invalid_data.
  std::filesystem::create_directory(dir.path() / "folder");
  auto unreadable = HighWaterMark::load(dir.path() / "folder");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, IoError::Kind::other);
}

TEST(MarkFile, ReserveWritesBareDigits) {
  test_support::ScratchDir dir("hlc-write");
  HighWaterMark mark(dir.path() / "hlc.mark");
  ASSERT_TRUE(mark.reserve(1'700'000'000'000'123ULL).has_value());
  EXPECT_EQ(dir.read("hlc.mark"), "1700000000000123");
  // reserve does not compare with the mark already there: a smaller value replaces it, and no
  // digits of the longer number remain.
  ASSERT_TRUE(mark.reserve(5).has_value());
  EXPECT_EQ(dir.read("hlc.mark"), "5");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hlc.mark.tmp"));
}

TEST(DecideStart, WaitsUpToTwiceTheToleranceAndStartsFromFarMarksWithAFlag) {
  using K = StartDecision::Kind;
  struct Case {
    std::optional<std::uint64_t> mark;
    StartDecision want;
  };
  // The tolerance is 1s, so a mark up to 2'000'000 µs ahead means waiting out the whole gap. One
  // microsecond more starts at once from the mark with the flag set. A mark equal to the wall time
  // needs no wait.
  const Case cases[] = {
      {std::nullopt, {K::start, {}, 0, false}},     {kWall - 5, {K::start, {}, kWall - 5, false}},
      {kWall, {K::start, {}, kWall, false}},        {kWall + 1'500'000, {K::wait, 1500ms, 0, false}},
      {kWall + 2'000'000, {K::wait, 2s, 0, false}}, {kWall + 2'000'001, {K::start, {}, kWall + 2'000'001, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_start(c.mark, kWall, 1s), c.want);
}

TEST(SenderLimiter, OneWarningPerSenderPerIntervalForAtMostCapacitySenders) {
  auto clock = std::make_shared<ManualClock>(kWall);
  SenderWarnLimiter limiter(60s, 1024, clock);
  EXPECT_TRUE(limiter.allow("a"));
  // The refused call at 59s does not restart the interval: one second later, 60s after the warning
  // that was allowed, the sender may warn again.
  clock->advance(59s);
  EXPECT_FALSE(limiter.allow("a"));
  clock->advance(1s);
  EXPECT_TRUE(limiter.allow("a"));
  // These 1023 senders and "a" fill the capacity of 1024.
  for (int i = 1; i < 1024; ++i) EXPECT_TRUE(limiter.allow("s" + std::to_string(i)));
  EXPECT_FALSE(limiter.allow("one too many"));  // 1024 recent senders tracked
  clock->advance(60s);                          // all stale: evicted to make room
  EXPECT_TRUE(limiter.allow("one too many"));
  // With no capacity no sender can be tracked, so even a first warning is refused.
  SenderWarnLimiter none(60s, 0, clock);
  EXPECT_FALSE(none.allow("a"));
}

// A child that issues timestamps as fast as it can and reports each one on a
// pipe after try_now returned it; killed with SIGKILL at random points.
[[noreturn]] void run_issuer(const std::filesystem::path& mark_path, int out_fd) {
  // Each child starts again at the same wall time, so without the mark file it would issue the
  // values of the run before.
  auto clock = std::make_shared<ManualClock>(kWall);
  clock->advance_on_read(7ms);  // crosses the reserved second every ~140 values
  auto mark = HighWaterMark::load(mark_path);
  // _exit skips the exit handlers and stdio buffers inherited from the test process. The different
  // codes show up in the status the parent prints.
  if (!mark) _exit(3);
  const StartDecision d = decide_start(*mark, clock->wall_micros(), 1s);
  // A wait decision carries start 0, so the mark itself is used as the starting point here instead
  // of sleeping until physical time passes it.
  const std::uint64_t start = d.kind == StartDecision::Kind::wait ? **mark : d.start;
  Hlc hlc =
      Hlc(clock, 500ms, start).with_reservation(std::make_shared<HighWaterMark>(mark_path), mark->value_or(0), 1s);
  for (;;) {
    auto t = hlc.try_now();
    if (!t) _exit(4);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(*t));
    // The value is reported after try_now returned it, so whatever the parent reads was really
    // issued. So short a write to a pipe goes in whole, and a kill cannot leave half a number.
    if (::write(out_fd, line, static_cast<std::size_t>(n)) != n) _exit(5);
  }
}

TEST(MarkFile, NoValueIsReissuedAfterAKillAtARandomPoint) {
  test_support::ScratchDir dir("hlc-crash");
  const auto mark = dir.path() / "hlc.mark";
  // A fixed seed repeats the same read counts on each execution; where the kill lands in the child
  // still depends on scheduling.
  std::mt19937 rng(20261230);
  // Kept across runs: the first value of a run must exceed whatever earlier children reported.
  std::uint64_t highest = 0;
  for (int run = 0; run < 50; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Never returns, so the child cannot fall through into the parent's half of the loop.
      run_issuer(mark, fds[1]);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so reading reaches end of file once the child is
    // dead and the pipe is drained.
    FILE* in = ::fdopen(fds[0], "r");
    const int want = std::uniform_int_distribution<int>(1, 600)(rng);
    unsigned long long v = 0;
    for (int i = 0; i < want; ++i) {
      ASSERT_EQ(std::fscanf(in, "%llu", &v), 1) << "run " << run;
      if (i == 0) {
        EXPECT_GT(v, highest) << "run " << run << " reissued a value";
      } else {
        EXPECT_GT(v, highest);
      }
      highest = std::max<std::uint64_t>(highest, v);
    }
    ::kill(pid, SIGKILL);
    // Whatever the child reported before it died counts too.
    while (std::fscanf(in, "%llu", &v) == 1) highest = std::max<std::uint64_t>(highest, v);
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that left through one of its own _exit calls was not killed, and its run proves
    // nothing about crashes.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run << " status " << status;
  }
}

}  // namespace
}  // namespace velid_transport_core::hlc
