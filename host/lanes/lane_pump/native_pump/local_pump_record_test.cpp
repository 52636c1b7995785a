// The native pump's record: its ladder, its periodic deferral and first-key
// lines, its unit traces, ingress residence and summaries, as the pump's log
// shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/testing/local_pump_harness.h"
#include "host/policy/native_policy/switches.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the pump's harness

// when the wait begins and when it ends with the key it asks for.
TEST(LocalPumpRecord, APeriodicDeferralIsLoggedWhenItBeginsAndWhenItEndsWithTheKey) {
  const platform::env::Switch<bool>::ScopedOverride set(native_policy::kPeriodicPresentDeferralSwitch, true);
  LogCapture capture;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.cadence = deferrable_cadence();
    auto pump = h.pump();
    auto feeding = rt::spawn(key_then_a_delta_a_second(h, 32));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(std::count(h.requests.begin(), h.requests.end(), KeyReason::NativeCadence), 1) << "at 30 s";
  }());
  const auto began = capture.lines("native periodic presentation deferral began");
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(number(began[0], "secs"), 15u);
  const auto ended = capture.lines("native periodic presentation deferral ended; requesting key");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(ended[0], "progress"), "true");
}

// A written key tells the policy its start-up key was delivered, once per
// pump; an idle refresh written says so.
TEST(LocalPumpRecord, TheFirstWrittenKeyIsReportedDeliveredOnceAndAnIdleRefreshIsLogged) {
  LogCapture capture;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    int delivered = 0;
    h.startup_key_delivered = [&delivered] { ++delivered; };
    auto pump = h.pump();
    const auto t0 = rt::now();
    auto idle = delta_fid(t0 + 66ms, 3);
    idle.idle_refresh = true;
    (void)h.ch.first.send(key_at(t0));
    (void)h.ch.first.send(key_at(t0 + 33ms));
    (void)h.ch.first.send(idle);
    { auto closing = std::move(h.ch.first); }
    EXPECT_TRUE(co_await pump->run());
    EXPECT_EQ(delivered, 1);
  }());
  const auto idle = capture.lines("native idle refresh media sent");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(number(idle[0], "fid"), 3u);
  EXPECT_EQ(number(idle[0], "src_gen"), 7u);
  EXPECT_EQ(number(idle[0], "bytes"), 604u);
  EXPECT_TRUE(field(idle[0], "media_au_write_ms"));
}

TEST(LocalPumpRecord, TracesAUnitWhoseWritesReachTheThreshold) {
  struct Case {
    rt::Duration write;
    bool traced;
  };
  for (const Case c : {Case{9ms, false}, Case{10ms, true}, Case{25ms, true}}) {
    LogCapture capture;
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      Harness h;
      h.trace_ms = 10;
      h.writer->delay = c.write;
      auto pump = h.pump();
      auto feed = [](Harness& h) -> rt::Task<void> {
        (void)h.ch.first.send(delta_fid(rt::now(), 42));
        co_await rt::sleep(100ms);
        auto closing = std::move(h.ch.first);
      };
      auto feeding = rt::spawn(feed(h));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
    }());
    const auto traced = capture.lines("native RTP AU send");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.write).count();
    ASSERT_EQ(traced.size(), c.traced ? 1u : 0u) << ms << " ms write";
    if (!c.traced) continue;
    const auto& line = traced[0];
    EXPECT_EQ(number(line, "fid"), 42u);
    EXPECT_EQ(number(line, "src_gen"), 7u);
    EXPECT_EQ(field(line, "key"), "false");
    EXPECT_EQ(number(line, "pkts"), 1u);
    EXPECT_EQ(number(line, "bytes"), 604u);
    EXPECT_EQ(number(line, "au_write_ms"), static_cast<std::uint64_t>(ms));
    EXPECT_EQ(number(line, "write_ms"), static_cast<std::uint64_t>(ms));
    EXPECT_EQ(number(line, "write_max_us"), static_cast<std::uint64_t>(ms) * 1000);
    EXPECT_EQ(number(line, "pace_ms"), 0u) << "the bucket starts full";
    // 2 Mbit/s × 1.25, and a full bucket at the send start.
    EXPECT_EQ(number(line, "paced_kbps"), 2500u);
    EXPECT_EQ(number(line, "bucket_bytes"), 7272u);
    EXPECT_EQ(number(line, "send_end_us") - number(line, "send_start_us"), static_cast<std::uint64_t>(ms) * 1000);
    EXPECT_EQ(number(line, "encoded_us"), number(line, "send_start_us")) << "it never waited in the queue";
    for (const char* key : {"residence_ms", "packetize_us", "rtp_ts", "capture_us"}) EXPECT_TRUE(field(line, key));
  }
}

// Units 400 ms apart, each written in its own time: the first residence
// line comes with the first unit a second after the start and names the
// slowest unit of that second; the next window starts from there.
TEST(LocalPumpRecord, ReportsIngressResidenceOnceASecondWithThatWindowsSlowestUnit) {
  LogCapture capture;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto pump = h.pump();
    auto feed = [](Harness& h) -> rt::Task<void> {
      const std::vector<rt::Duration> writes = {30ms, 50ms, 20ms, 5ms, 10ms, 8ms, 3ms};
      for (std::size_t i = 0; i < writes.size(); ++i) {
        h.writer->delay = writes[i];
        (void)h.ch.first.send(delta_fid(rt::now(), static_cast<std::uint32_t>(i + 1)));
        co_await rt::sleep(400ms);
      }
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
  }());
  const auto lines = capture.lines("native RTP ingress residence");
  ASSERT_EQ(lines.size(), 2u);
  // Unit 4 closes the first window (1.2 s); unit 7 (2.4 s) the second, a
  // second after unit 4 was written; unit 6 (2.0 s) is too early.
  EXPECT_EQ(number(lines[0], "sent"), 4u);
  EXPECT_EQ(number(lines[0], "slow_fid"), 2u);
  EXPECT_EQ(number(lines[0], "max_au_write_ms"), 50u);
  EXPECT_EQ(number(lines[0], "max_write_ms"), 50u);
  EXPECT_EQ(number(lines[0], "slow_write_max_us"), 50'000u);
  EXPECT_EQ(number(lines[1], "sent"), 7u);
  EXPECT_EQ(number(lines[1], "slow_fid"), 5u) << "the first window's slowest unit was forgotten";
  EXPECT_EQ(number(lines[1], "max_write_ms"), 10u);
  for (const auto& line : lines) {
    EXPECT_EQ(number(line, "kbps"), 2000u);
    EXPECT_EQ(number(line, "resent"), 0u);
    EXPECT_EQ(number(line, "queued_frames"), 0u);
    EXPECT_EQ(field(line, "slow_key"), "false");
    for (const char* key :
         {"expected_src_gen", "queued_bytes", "oldest_queued_ms", "max_dequeued_ms", "max_pace_ms", "slow_bytes",
          "slow_pkts", "slow_residence_ms", "slow_pace_ms", "slow_write_ms", "slow_paced_kbps", "slow_bucket_bytes"}) {
      EXPECT_TRUE(field(line, key)) << key;
    }
  }
}

// Units larger than the bucket, 100 ms apart at the lowest paced rate:
// every unit waits about as long, so each summary's wait covers its own
// 300 units only.
TEST(LocalPumpRecord, SummarizesUnits1And301And601WithTheWaitSinceTheLastSummary) {
  LogCapture capture;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.target = 100'000;
    auto pump = h.pump();
    auto feed = [](Harness& h) -> rt::Task<void> {
      for (std::uint32_t fid = 1; fid <= 601; ++fid) {
        (void)h.ch.first.send(delta_fid(rt::now(), fid, 9000));
        co_await rt::sleep(100ms);
      }
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(pump->counters().aus_sent, 601u);
  }());
  const auto lines = capture.lines("native RTP video pump (paced)");
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::uint64_t> sent;
  for (const auto& line : lines) {
    sent.push_back(number(line, "sent"));
    EXPECT_EQ(number(line, "kbps"), 100u);
    for (const char* key : {"resent", "resend_miss", "resend_dup"}) EXPECT_EQ(number(line, key), 0u) << key;
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 301, 601}));
  const auto second = number(lines[1], "paced_ms");
  const auto third = number(lines[2], "paced_ms");
  EXPECT_GT(second, 1000u) << "each unit waits for the bucket";
  EXPECT_LT(third, second + second / 2) << "the wait was reset at the last summary";
  EXPECT_GT(third, second / 2);
}

// The first-key wire trace follows the pump's first key with packets only:
// written whole it closes with every packet's departure in order (number,
// bytes, marker, wall clock); withheld it says so with what went before the
// gate closed, and no later key is traced in its place.
TEST(LocalPumpRecord, TheFirstKeyWireTraceFollowsTheFirstKeyAndClosesWhenItIsWrittenOrWithheld) {
  struct Case {
    std::optional<std::uint64_t> pump;
    // The one question the gate says no to (the start-up check asks
    // first, then each packet); none: it always admits.
    std::optional<int> refused_ask;
    std::size_t complete, withheld, departures;
  };
  // A key here is six packets: the parameter sets' AP and five FUs.
  for (const Case c :
       {Case{5, std::nullopt, 1, 0, 6}, Case{5, 3, 0, 1, 2}, Case{std::nullopt, std::nullopt, 0, 0, 0}}) {
    SCOPED_TRACE(c.refused_ask.value_or(-1));
    LogCapture capture;
    auto runtime = rt::Runtime::virtual_time();
    std::vector<rtp::Packet> sent;
    runtime.block_on([&]() -> rt::Task<void> {
      Harness h;
      h.wire_trace_pump = c.pump;
      int asked = 0;
      if (c.refused_ask) h.gate_admits = [&asked, &c] { return asked++ != *c.refused_ask; };
      auto pump = h.pump();
      auto first = key_at(rt::now());
      first.fid = 1;
      first.src_gen = 3;
      auto second = key_at(rt::now() + 40ms);
      second.fid = 2;
      second.src_gen = 3;
      (void)h.ch.first.send(std::move(first));
      (void)h.ch.first.send(std::move(second));
      { auto closing = std::move(h.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      EXPECT_EQ(pump->first_key_trace().has_value(), c.pump.has_value());
      if (c.pump && pump->first_key_trace()) EXPECT_EQ(pump->first_key_trace()->departures().size(), c.departures);
      sent = h.writer->sent;
    }());
    const auto begun = capture.lines("native first-key wire trace begin");
    const auto complete = capture.lines("native first-key wire trace complete");
    const auto withheld = capture.lines("native first-key wire trace withheld");
    ASSERT_EQ(begun.size(), c.pump ? 1u : 0u);
    ASSERT_EQ(complete.size(), c.complete);
    ASSERT_EQ(withheld.size(), c.withheld);
    if (!c.pump) continue;
    EXPECT_EQ(number(begun[0], "pump"), 5u);
    EXPECT_EQ(number(begun[0], "fid"), 1u);
    EXPECT_EQ(number(begun[0], "packets"), 6u);
    EXPECT_EQ(number(begun[0], "first_seq"), 500u);
    EXPECT_EQ(number(begun[0], "last_seq"), 505u);
    EXPECT_EQ(number(begun[0], "target_bps"), 2'000'000u);
    const auto& closed = c.complete ? complete[0] : withheld[0];
    EXPECT_EQ(number(closed, "fid"), 1u);
    EXPECT_EQ(number(closed, "src_gen"), 3u);
    EXPECT_EQ(number(closed, "rtp_ts"), number(begun[0], "rtp_ts"));
    // The departures as they left: the first key's packets, in order.
    std::string expected;
    ASSERT_GE(sent.size(), c.departures);
    for (std::size_t i = 0; i < c.departures; ++i) {
      const auto& p = sent[i];
      expected += (i ? "," : "") + std::to_string(p.header.sequence_number) + ":" + std::to_string(p.marshal_size()) +
                  ":" + (p.header.marker ? "1" : "0") + ":";
    }
    const auto text = field(closed, "departures").value_or("");
    // Each entry ends with its wall-clock stamp; compare the rest.
    std::string without_stamps;
    std::size_t pos = 1;  // past the opening quote
    for (std::size_t i = 0; i < c.departures; ++i) {
      const auto end = text.find_first_of(",\"", pos);
      const auto entry = text.substr(pos, end - pos);
      without_stamps += (i ? "," : "") + entry.substr(0, entry.rfind(':') + 1);
      pos = end + 1;
    }
    EXPECT_EQ(without_stamps, expected) << text;
  }
}

// A warm fence keeps deltas back until its key is on the wire, then ends;
// a key that never comes ends the pump at the start-up deadline.

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
