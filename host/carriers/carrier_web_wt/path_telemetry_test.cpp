/*
 * Runs the telemetry task against a scripted connection in virtual time and checks the log lines
 * it leaves behind. The fixture swaps the global log for a recording receiver, a test scripts
 * path, counters and close between ticks, and `lines` and `field` pick the recorded text apart.
 * Script changes fall between whole seconds, so each tick sees a known state. The single-path
 * reading, the counter deltas and the stamp arithmetic are tested directly, without a runtime or a
 * log.
 */
#include "host/carriers/carrier_web_wt/path_telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_wt/testing/fake_quic_connection.h"
#include "host/media/quic_path/remote_address.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeQuicConnection;

// The parse result is dereferenced unchecked, so `text` must be a valid address with a port.
quic_path::RemoteAddress addr(const char* text) { return *quic_path::parse_socket_address(text); }

// Lost bytes follow from lost packets at 1200 each, so going from `stats(2, …)` to `stats(5, …)`
// moves them by 3600. RTT, window and MTU are fixed, which lets the tests expect the same values
// on each line.
PathStats stats(std::uint64_t lost, std::uint64_t sent, std::uint64_t congestion = 0) {
  PathStats s;
  s.rtt = milliseconds(23);
  s.min_rtt = milliseconds(11);
  s.cwnd = 120'000;
  s.mtu = 1200;
  s.lost_packets = lost;
  s.lost_bytes = lost * 1200;
  s.sent_packets = sent;
  s.congestion_events = congestion;
  return s;
}

// The value of `key` in a payload "message k=v k=v", or none.
std::optional<std::string> field(const std::string& payload, const std::string& key) {
  // The leading space and the trailing `=` make the match exact: `lost` does not find
  // `path_lost=`, nor `peer` the end of `current_peer=`.
  const auto at = payload.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  // Skips the key plus the two characters around it, the space and the `=`.
  const auto start = at + key.size() + 2;
  // The value ends at the next space. For the last field `find` gives npos, and `substr` clamps
  // the oversized length to the end of the payload. A quoted value that contains spaces is
  // therefore cut at the first one.
  return payload.substr(start, payload.find(' ', start) - start);
}

// Owns the recording receiver that is the global log while a test runs; TearDown puts the global
// state back so that later tests do not write into it.
class PathTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Keeps the recorded order, so index i of the tick lines is the tick at i + 1 seconds.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Either pointer may be null, which stands for a stamp not given. The clock is fixed at
  // 10'000'000 µs, so ages do not grow with virtual time: a stamp of 9'750'000 reads as 250 ms on
  // each tick.
  static ActivityStamps stamps(const std::atomic<std::uint64_t>* audio, const std::atomic<std::uint64_t>* feedback) {
    // The test's stamps outlive the task: a view of them owns nothing.
    return ActivityStamps{std::shared_ptr<const std::atomic<std::uint64_t>>(std::shared_ptr<void>(), audio),
                          std::shared_ptr<const std::atomic<std::uint64_t>>(std::shared_ptr<void>(), feedback),
                          [] { return std::uint64_t{10'000'000}; }};
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(PathTelemetryTest, OneLineEachPeriodWhileTheSessionRunsThenOneCloseLine) {
  auto conn = std::make_shared<FakeQuicConnection>(41);
  // An IPv4-mapped IPv6 address, to show that the log names the peer as plain IPv4 and without the
  // port.
  conn->set_path(addr("[::ffff:192.0.2.7]:5000"), stats(0, 10));
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The connection is a parameter, not a capture, because a coroutine keeps its parameters in its
  // own frame across suspensions.
  runtime.block_on([](std::shared_ptr<FakeQuicConnection> conn) -> rt::Task<void> {
    // Lives in this coroutine's frame while the detached task reads it through a non-owning
    // pointer, so the task has to finish before the frame goes. The close and the sleep after it
    // see to that.
    std::atomic<std::uint64_t> feedback{9'750'000};
    arm_path_telemetry(conn, seconds(1), stamps(nullptr, &feedback));
    // Half a second past the third tick, so the close cannot coincide with a tick.
    co_await rt::sleep(milliseconds(3'500));
    conn->close(0, "tavric session ended");
    // Long enough for five more ticks, which would show up in the count below if the task ran on
    // after the close.
    co_await rt::sleep(seconds(5));
  }(conn));

  const auto armed = lines("web WebTransport connection telemetry armed");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(field(armed[0], "peer"), "\"192.0.2.7\"");
  EXPECT_EQ(field(armed[0], "conn"), "41");
  EXPECT_EQ(field(armed[0], "multipath"), "false");

  const auto ticks = lines("WT path_stats");
  ASSERT_EQ(ticks.size(), 3u);  // at 1 s, 2 s and 3 s; none after the close
  for (const auto& t : ticks) {
    EXPECT_EQ(field(t, "path_stats_available"), "true");
    EXPECT_EQ(field(t, "counter_scope"), "\"connection\"");
    EXPECT_EQ(field(t, "tick_ms"), "1000");
    EXPECT_EQ(field(t, "rtt_ms"), "23");
    EXPECT_EQ(field(t, "cwnd"), "120000");
    EXPECT_EQ(field(t, "mtu"), "1200");
    EXPECT_EQ(field(t, "any_audio_write_ms_ago"), "-1");  // never wrote audio
    EXPECT_EQ(field(t, "any_feedback_ms_ago"), "250");
  }
  // The first tick has no previous reading to compare with.
  EXPECT_EQ(field(ticks[0], "path_lost"), std::nullopt);
  // The second reading equals the first, so the delta is present and zero, unlike the missing
  // field on the first tick.
  EXPECT_EQ(field(ticks[1], "path_lost"), "0");

  const auto closed = lines("WT connection closed");
  ASSERT_EQ(closed.size(), 1u);
  // Searched in the whole line because `field` would stop at the first space inside the reason.
  EXPECT_NE(closed[0].find("tavric session ended"), std::string::npos) << closed[0];
  EXPECT_EQ(log_->lines().back(), closed[0]);
}

TEST_F(PathTelemetryTest, MultipathLeavesOutThePathFieldsButKeepsTheConnectionCounters) {
  auto conn = std::make_shared<FakeQuicConnection>();
  // Path 0 is complete here, so the path fields can only be missing because of the multipath flag
  // set next.
  conn->set_path(addr("192.0.2.7:5000"), stats(3, 10));
  conn->set_multipath(true);
  conn->set_counters({.packets_lost = 4, .packets_sent = 50, .udp_tx = 40, .udp_rx = 30});
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<FakeQuicConnection> conn) -> rt::Task<void> {
    // Spawned directly instead of through `arm_path_telemetry`, which detaches its task: the
    // handle lets the test wait until the close line has been written.
    auto task = rt::spawn(run_path_telemetry(conn, "unknown", seconds(1), stamps(nullptr, nullptr)));
    co_await rt::sleep(milliseconds(1'500));
    conn->peer_close("Some(idle)");
    (void)co_await std::move(task);
  }(conn));
  const auto ticks = lines("WT path_stats");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(field(ticks[0], "path_stats_available"), "false");
  EXPECT_EQ(field(ticks[0], "current_peer"), "\"unknown\"");
  for (const char* absent :
       {"rtt_ms", "cwnd", "mtu", "path_lost", "path_lost_bytes", "congestion_events", "path_sent"}) {
    EXPECT_EQ(field(ticks[0], absent), std::nullopt) << absent;
  }
  // Counted since the previous tick: on the first tick, the totals.
  EXPECT_EQ(field(ticks[0], "lost"), "4");
  EXPECT_EQ(field(ticks[0], "sent"), "50");
  EXPECT_EQ(field(ticks[0], "udp_rx"), "30");
  EXPECT_EQ(field(ticks[0], "any_feedback_ms_ago"), "-1");
}

TEST_F(PathTelemetryTest, AMigrationCostsOneTicksDeltasAndQuietTimeGrowsWithoutReception) {
  auto conn = std::make_shared<FakeQuicConnection>();
  conn->set_path(addr("192.0.2.7:5000"), stats(0, 10));
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<FakeQuicConnection> conn) -> rt::Task<void> {
    auto task = rt::spawn(run_path_telemetry(conn, "192.0.2.7", seconds(1), stamps(nullptr, nullptr)));
    // Ticks at 1 s and 2 s: datagrams arrive before each.
    conn->set_counters({.udp_rx = 5});
    // The extra 100 ms moves each later script change to just after a tick: changes at 1.1, 2.1
    // and 3.1 s, ticks at whole seconds, the close at 4.1 s.
    co_await rt::sleep(milliseconds(1'100));
    conn->set_path(addr("192.0.2.7:5000"), stats(2, 30, 1));
    conn->set_counters({.udp_rx = 9});
    co_await rt::sleep(seconds(1));
    // The viewer moved: the tick at 3 s has no deltas; nothing more arrives.
    conn->set_path(addr("198.51.100.4:6000"), stats(2, 35, 1));
    co_await rt::sleep(seconds(1));
    conn->set_path(addr("198.51.100.4:6000"), stats(3, 45, 1));
    co_await rt::sleep(seconds(1));
    conn->peer_close("Some(lost)");
    (void)co_await std::move(task);
  }(conn));
  const auto ticks = lines("WT path_stats");
  ASSERT_EQ(ticks.size(), 4u);
  // The sent counter reads 10, 30, 35 and 45 at the four ticks. 30 − 10 gives 20, the new address
  // at 3 s voids that comparison, and 45 − 35 gives 10 because the reading at 3 s became the new
  // base.
  const std::vector<std::optional<std::string>> path_lost = {std::nullopt, "2", std::nullopt, "1"};
  const std::vector<std::optional<std::string>> path_sent = {std::nullopt, "20", std::nullopt, "10"};
  // The received count is 5, 9, 9 and 9, so the last growth is seen at 2 s and the quiet time is
  // 1000 ms at 3 s and 2000 ms at 4 s.
  const std::vector<std::string> quiet = {"0", "0", "1000", "2000"};
  const std::vector<std::string> current = {"\"192.0.2.7\"", "\"192.0.2.7\"", "\"198.51.100.4\"", "\"198.51.100.4\""};
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(ticks[i]);
    EXPECT_EQ(field(ticks[i], "path_lost"), path_lost[i]);
    EXPECT_EQ(field(ticks[i], "path_sent"), path_sent[i]);
    EXPECT_EQ(field(ticks[i], "rx_quiet_ms"), quiet[i]);
    EXPECT_EQ(field(ticks[i], "current_peer"), current[i]);
    // `peer` stays the name the task was started with, while `current_peer` follows the migration.
    EXPECT_EQ(field(ticks[i], "peer"), "\"192.0.2.7\"");
  }
  EXPECT_EQ(field(ticks[1], "congestion_events"), "1");
  EXPECT_EQ(field(ticks[1], "udp_rx"), "4");
  EXPECT_EQ(field(lines("WT connection closed").at(0), "rx_quiet_ms"), "2100");  // closed at 4.1 s
}

TEST(QuicSinglePath, NeedsOnePathWhoseAddressHeldStillAcrossTheReading) {
  FakeQuicConnection conn;
  EXPECT_FALSE(quic_single_path(conn).has_value());  // no path 0
  conn.set_path(addr("192.0.2.7:5000"), std::nullopt);
  EXPECT_FALSE(quic_single_path(conn).has_value());  // no statistics
  conn.set_path(addr("192.0.2.7:5000"), stats(1, 2));
  ASSERT_TRUE(quic_single_path(conn).has_value());
  EXPECT_EQ(quic_single_path(conn)->remote, addr("192.0.2.7:5000"));
  // The next reading sees port 5000 before the statistics and 5001 after them, so it is refused.
  // The one after sees 5001 both times and succeeds.
  conn.migrate_during_next_reading(addr("192.0.2.7:5001"));
  EXPECT_FALSE(quic_single_path(conn).has_value());
  EXPECT_EQ(quic_single_path(conn)->remote, addr("192.0.2.7:5001"));
  conn.set_multipath(true);
  EXPECT_FALSE(quic_single_path(conn).has_value());
}

TEST(QuicPathCounters, DeltasOnlyBetweenTwoReadingsOfOnePathMovingForward) {
  // The base reading of each case: 2 lost, 10 sent, 1 congestion event.
  const SinglePath a{stats(2, 10, 1), addr("192.0.2.7:5000")};
  struct Case {
    const char* name;
    std::optional<SinglePath> next;
    std::optional<PathDeltas> deltas;
  };
  // The expected deltas are in field order: lost packets, lost bytes, congestion events, sent
  // packets. For "forward" that is 5 − 2 = 3, 3 × 1200 = 3600, 3 − 1 = 2 and 40 − 10 = 30. A
  // change of port alone already counts as another path.
  const Case cases[] = {
      {"forward", SinglePath{stats(5, 40, 3), a.remote}, PathDeltas{3, 3600, 2, 30}},
      {"unchanged", a, PathDeltas{0, 0, 0, 0}},
      {"other port", SinglePath{stats(5, 40, 3), addr("192.0.2.7:5001")}, std::nullopt},
      {"lost went back", SinglePath{stats(1, 40, 3), a.remote}, std::nullopt},
      {"sent went back", SinglePath{stats(5, 9, 3), a.remote}, std::nullopt},
      {"congestion went back", SinglePath{stats(5, 40, 0), a.remote}, std::nullopt},
      {"no reading", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPathCounters counters;
    EXPECT_EQ(counters.observe(a), std::nullopt);  // nothing to compare with yet
    EXPECT_EQ(counters.observe(c.next), c.deltas);
    // The new reading is the base of the next comparison, whatever came out.
    if (c.next) {
      EXPECT_EQ(counters.observe(c.next), (PathDeltas{0, 0, 0, 0}));
    } else {
      // The missing reading replaced the base, so `a` counts as a first reading again and yields
      // no deltas.
      EXPECT_EQ(counters.observe(a), std::nullopt);
    }
  }
}

TEST(PathTelemetryStamps, NeverIsMinusOneAndTheFutureIsZero) {
  EXPECT_EQ(ms_ago(0, 5'000'000), -1);
  EXPECT_EQ(ms_ago(4'000'000, 5'000'000), 1000);
  // One microsecond is cut down to whole milliseconds, not rounded up.
  EXPECT_EQ(ms_ago(4'999'999, 5'000'000), 0);
  // A stamp ahead of the clock must not go through a plain unsigned subtraction, which would wrap
  // to a huge age.
  EXPECT_EQ(ms_ago(6'000'000, 5'000'000), 0);
}

// A page's ordinary end is told at info; a close with an error, or one the
// idle timeout made, stays a warning a person can act on.
TEST_F(PathTelemetryTest, TheCloseLineWarnsOnlyWhenTheCloseWasNotOrdinary) {
  using platform::log::Level;
  struct Case {
    std::string_view reason;
    Level level;
  };
  // The level depends on both the kind of close and the exact code. 2560 starts with the digits of
  // 256, so matching a mere prefix of the code would fail here.
  const Case cases[] = {
      {R"(Some(ApplicationClose { by_peer: true, code: 256, reason: "" }))", Level::info},
      {R"(Some(ApplicationClose { by_peer: true, code: 0, reason: "" }))", Level::info},
      {R"(Some(ConnectionClose { by_peer: false, code: 0, reason: "" }))", Level::info},
      {R"(Some(ApplicationClose { by_peer: true, code: 258, reason: "internal" }))", Level::warn},
      {R"(Some(ConnectionClose { by_peer: true, code: 10, reason: "" }))", Level::warn},
      {R"(Some(ApplicationClose { by_peer: true, code: 2560, reason: "" }))", Level::warn},
      {"None", Level::warn},
  };
  for (const Case& c : cases) {
    // A fresh receiver for each case, so close lines of earlier cases are not collected again.
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    auto conn = std::make_shared<FakeQuicConnection>(7);
    conn->set_path(addr("192.0.2.7:5000"), stats(0, 10));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](std::shared_ptr<FakeQuicConnection> conn, std::string reason) -> rt::Task<void> {
      arm_path_telemetry(conn, seconds(1), ActivityStamps{});
      co_await rt::sleep(milliseconds(1'500));
      conn->peer_close(std::move(reason));
      co_await rt::sleep(seconds(2));
    }(conn, std::string(c.reason)));
    // Collecting the levels in a vector checks two things at once: that there is exactly one close
    // line, and that it has the expected level.
    std::vector<Level> levels;
    for (const auto& e : log_->events()) {
      if (e.payload.starts_with("WT connection closed")) levels.push_back(e.level);
    }
    EXPECT_EQ(levels, std::vector<Level>{c.level}) << c.reason;
  }
}

}  // namespace
}  // namespace tavric_host::carrier_web_wt
