#include "velid-transport-core/clock/clock.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/command.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"

namespace velid_transport_core::clock {
namespace {

using namespace std::chrono_literals;
using hlc::testing::ManualClock;
using Sync = LocalClockStatus::Sync;

TEST(StepDetector, ReportsStepsBeyondAMillisecondOnce) {
  ManualClock clock;
  StepDetector d(clock);
  clock.advance(60s);
  EXPECT_EQ(d.poll(clock), ClockStep{});
  clock.step_wall(1000);
  EXPECT_EQ(d.poll(clock), ClockStep{}) << "exactly 1000 µs is drift, not a step";
  clock.step_wall(1001);
  EXPECT_EQ(d.poll(clock), (ClockStep{ClockStep::Kind::forward, 1001us}));
  clock.step_wall(-10'000'000);
  EXPECT_EQ(d.poll(clock), (ClockStep{ClockStep::Kind::backward, 10s}));
  clock.advance(60s);
  EXPECT_EQ(d.poll(clock), ClockStep{}) << "a step is reported once";
  clock.step_wall(-1001);
  EXPECT_EQ(d.poll(clock), (ClockStep{ClockStep::Kind::backward, 1001us}));
}

TEST(Assess, VerdictRows) {
  struct Row {
    LocalClockStatus status;
    std::chrono::nanoseconds max_offset;
    ClockHealth want;
  };
  const Row rows[] = {
      {{std::nullopt, std::nullopt, Sync::unknown}, 500ms, ClockHealth::unknown()},
      {{2s, 2s, Sync::unknown}, 500ms, ClockHealth::unknown()},
      {{std::nullopt, std::nullopt, Sync::unsynchronized}, 500ms, ClockHealth::degraded("clock is not synchronized")},
      {{std::nullopt, std::nullopt, Sync::synchronized}, 500ms, ClockHealth::healthy()},
      // est_error: at half passes, one nanosecond over degrades, zero is ignored.
      {{std::nullopt, 250ms, Sync::synchronized}, 500ms, ClockHealth::healthy()},
      {{std::nullopt, 250ms + 1ns, Sync::synchronized},
       500ms,
       ClockHealth::degraded("estimated clock error 250.000001ms exceeds half of max_offset 500ms")},
      {{std::nullopt, 0ns, Sync::synchronized}, 0ns, ClockHealth::healthy()},
      // max_error against the larger of half and 1.5 s.
      {{1500ms, std::nullopt, Sync::synchronized}, 500ms, ClockHealth::healthy()},
      {{1500ms + 1us, std::nullopt, Sync::synchronized},
       500ms,
       ClockHealth::degraded("maxerror 1.500001s suggests no time-daemon update for ~3000s")},
      {{2s, std::nullopt, Sync::synchronized},
       500ms,
       ClockHealth::degraded("maxerror 2s suggests no time-daemon update for ~4000s")},
      {{2s, std::nullopt, Sync::synchronized}, 4s, ClockHealth::healthy()},
      {{2s + 1ns, std::nullopt, Sync::synchronized},
       4s,
       ClockHealth::degraded("maxerror 2.000000001s suggests no time-daemon update for ~4000s")},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(assess(r.status, r.max_offset), r.want) << r.want.debug();
  }
}

TEST(ClockHealthText, DebugForms) {
  EXPECT_EQ(ClockHealth::healthy().debug(), "Healthy");
  EXPECT_EQ(ClockHealth::unknown().debug(), "Unknown");
  EXPECT_EQ(ClockHealth::degraded("x").debug(), "Degraded { reason: \"x\" }");
}

TEST(LocalClockStatus, AgreesWithTheKernelAsPythonReadsIt) {
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 is not installed";
  // struct timex on 64-bit Linux: modes (int, padded to 8), then offset,
  // freq, maxerror and esterror (longs), then status (int) at byte 40.
  const char* script =
      "import ctypes\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "buf = ctypes.create_string_buffer(512)\n"
      "ret = libc.ntp_adjtime(buf)\n"
      "status = int.from_bytes(buf.raw[40:44], 'little', signed=True)\n"
      "print(ret, status)\n";
  auto r = test_support::run_command({"python3", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  int ret = 0;
  int status = 0;
  in >> ret >> status;
  Sync want = Sync::synchronized;
  if (ret < 0) {
    want = Sync::unknown;
  } else if (ret == 5 || (status & 0x40) != 0) {
    want = Sync::unsynchronized;
  }
  const LocalClockStatus got = local_clock_status();
  EXPECT_EQ(got.sync, want) << "python saw ret " << ret << " status " << status;
  EXPECT_FALSE(got.max_error.has_value());
  EXPECT_FALSE(got.est_error.has_value());
}

}  // namespace
}  // namespace velid_transport_core::clock
