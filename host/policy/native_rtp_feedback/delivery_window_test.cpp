// Delivery windows, trains and the probe and transport arithmetic.
#include "host/policy/native_rtp_feedback/delivery_window.h"

#include <gtest/gtest.h>

#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_rtp_feedback {
namespace {

using namespace std::chrono_literals;

// One hour past the clock's zero, so the tests can place packets hundreds of milliseconds before
// it and still have positive instants.
constexpr Instant kWindowStart = Instant(1h);

// `packets` packets evenly spread over `span` of sending, each arriving
// 40 ms after it was sent.
DeliveryWindow::TrainSums train_of(std::uint64_t packets, Duration span) {
  DeliveryWindow::Train train;
  DeliveryWindow::TrainSums sums;
  // The multiplication comes before the division, so the last packet lands exactly on `span`: with
  // 20 packets over 19,999 µs, i = 19 gives 19,999 × 19 / 19. A single packet takes the zero
  // branch, which avoids dividing by packets - 1 = 0.
  for (std::uint64_t i = 0; i < packets; ++i) {
    const Duration at =
        packets > 1 ? span * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(packets - 1) : Duration::zero();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at).count();
    DeliveryWindow::extend_train(train, sums, kWindowStart + at, 40'000 + us, 1000);
  }
  // `extend_train` closes a train only when a later packet breaks away from it, so the last run
  // has to be closed by hand or it would never reach `sums`.
  DeliveryWindow::finish_train(train, sums);
  return sums;
}

TEST(DeliveryWindow, ATrainCountsFromTwentyPacketsOverTwentyMilliseconds) {
  struct Case {
    const char* what;
    std::uint64_t packets;
    Duration span;
    std::uint64_t counted;
  };
  // The second and third rows each miss one limit by the smallest step, which shows that both the
  // packet count and the span must be met, and that both limits are inclusive.
  const Case cases[] = {
      {"20 packets over 20 ms", 20, 20ms, 1},
      {"19 packets over 20 ms", 19, 20ms, 0},
      {"20 packets over 19.999 ms", 20, 19'999us, 0},
      {"40 packets over 200 ms", 40, 200ms, 1},
  };
  for (const Case& c : cases) {
    const auto sums = train_of(c.packets, c.span);
    EXPECT_EQ(sums.counted, c.counted) << c.what;
    if (c.counted == 1) {
      // A train's first packet only opens the span, so neither its bits nor its count enter the
      // sums: 20 packets of 1,000 bytes give 19 × 8,000 = 152,000 bits over 20 ms.
      EXPECT_EQ(sums.packets, c.packets - 1) << c.what;
      EXPECT_DOUBLE_EQ(sums.bits, static_cast<double>((c.packets - 1) * 8000)) << c.what;  // not the first
    }
  }
}

TEST(DeliveryWindow, AGapOfMoreThanTwentyMillisecondsStartsANewTrain) {
  // Exactly 20 ms still joins the two runs into one train; one nanosecond more splits them. Each
  // run has 21 packets spanning 20 ms, so it counts by itself after a split. With 20 packets it
  // would span only 19 ms and be dropped.
  for (const auto& [gap, trains] : {std::pair{Duration(20ms), 1u}, std::pair{Duration(20ms + 1ns), 2u}}) {
    DeliveryWindow::Train train;
    DeliveryWindow::TrainSums sums;
    // Two runs of 21 packets 1 ms apart, the second `gap` after the first.
    Instant at = kWindowStart;
    for (int i = 0; i < 42; ++i) {
      // `at` already moved 1 ms past packet 20 at the end of the previous turn, so that
      // millisecond is taken off to leave exactly `gap` between packets 20 and 21.
      if (i == 21) at += gap - 1ms;
      DeliveryWindow::extend_train(train, sums, at, 0, 500);
      at += 1ms;
    }
    DeliveryWindow::finish_train(train, sums);
    EXPECT_EQ(sums.counted, trains);
  }
}

// A window of `received` packets 10 ms apart (the last sent at kWindowStart) and
// `lost` losses.
DeliveryWindow window_of(int received, int lost) {
  DeliveryWindow w;
  for (int i = 0; i < received; ++i) {
    // Counts back from the end: for 30 packets the first is sent 290 ms before kWindowStart and
    // the last at kWindowStart. Arrivals use the same 10 ms step, so the delay does not grow.
    const Instant sent = kWindowStart - 10ms * (received - 1 - i);
    w.received(ReceivedReport{.seq = static_cast<std::uint16_t>(i),
                              .sent_at = sent,
                              .arrival_us = 50'000 + 10'000LL * i,
                              .network_bytes = 1200,
                              .ordinal = static_cast<std::uint64_t>(i)});
  }
  // Probe id 0 marks these as ordinary losses, so the window gets no probe part from them. A loss
  // carries no send or arrival time.
  for (int i = 0; i < lost; ++i) w.lost(false, 0, 0);
  return w;
}

TEST(DeliveryWindow, FewReceivedWithLossesIsLossOnlyAndWithFewerIsSparse) {
  const Instant now = kWindowStart + 100ms;
  // With 19 received, the fifth loss makes the difference: 19 and 5 give a loss report, 19 and 4
  // are only sparse. Neither has a rate, so delivered_bps stays 0, and the loss report is stamped
  // with `now` instead of a send time.
  auto loss_only = window_of(19, 5).take_all(now);
  ASSERT_TRUE(loss_only.has_value());
  EXPECT_FALSE(loss_only->sparse);
  EXPECT_EQ(loss_only->at, now);
  EXPECT_EQ(loss_only->received, 19u);
  EXPECT_EQ(loss_only->lost, 5u);
  EXPECT_EQ(loss_only->delivered_bps, 0);

  auto sparse = window_of(19, 4).take_all(now);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_TRUE(sparse->sparse);
  EXPECT_EQ(sparse->delivered_bps, 0);

  EXPECT_FALSE(DeliveryWindow{}.take_all(now).has_value());  // nothing at all
}

TEST(DeliveryWindow, AWindowTwoSecondsOldStillReportsAndJustOverNothing) {
  // The age runs from the latest send, which is kWindowStart here. The earliest packet is already
  // 2.29 s old in the first call, and the window still reports.
  EXPECT_TRUE(window_of(30, 0).take_all(kWindowStart + 2s).has_value());
  EXPECT_FALSE(window_of(30, 0).take_all(kWindowStart + 2s + 1ns).has_value());
}

TEST(DeliveryWindow, RatesComeFromTheSpanBetweenEarliestAndLatest) {
  // 30 packets 10 ms apart: 290 ms sent and arrived; 29 × 1200 bytes counted.
  auto e = window_of(30, 0).take_all(kWindowStart);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->sparse);
  // A window with rates is stamped with its earliest send time, not with the `now` passed in.
  EXPECT_EQ(e->at, kWindowStart - 290ms);
  // 29 × 1,200 × 8 = 278,400 bits over 0.29 s, or 960,000 bit/s. The earliest packet's bytes are
  // left out because 30 packets enclose only 29 intervals.
  const double bps = 29.0 * 1200 * 8 * 1e6 / 290'000;
  EXPECT_DOUBLE_EQ(e->delivered_bps, bps);
  EXPECT_DOUBLE_EQ(e->sent_bps, bps);
  EXPECT_DOUBLE_EQ(e->media_delivered_bps, bps);
  EXPECT_DOUBLE_EQ(e->delay_growth_ms, 0);
  EXPECT_DOUBLE_EQ(e->trains_bps, bps);  // one train of 30 packets over 290 ms
  EXPECT_DOUBLE_EQ(e->trains_span_us, 290'000);
  // The train arrived over the same 290 ms it was sent in, so it was not stretched and gives no
  // acked rate.
  EXPECT_FALSE(e->acked_bps.has_value());
}

// A probe of `packets` packets of `bytes`, sent `send_gap` apart and
// arriving `arrival_gap` apart; the last sent at kWindowStart.
DeliveryWindow probe_of(std::uint32_t rate, int packets, std::uint64_t bytes, Duration send_gap,
                        std::int64_t arrival_gap_us, int break_at = -1) {
  DeliveryWindow w;
  Instant sent = kWindowStart - send_gap * (packets - 1);
  for (int i = 0; i < packets; ++i) {
    // Every later send moves by two gaps while the arrivals keep their even step. For 20 packets
    // 20 ms apart the sending span becomes 380 + 40 = 420 ms, and the 60 ms hole exceeds the 40 ms
    // allowed.
    if (i == break_at) sent += 2 * send_gap;  // one gap three times as long
    w.received(ReceivedReport{.seq = static_cast<std::uint16_t>(i),
                              .sent_at = sent,
                              .arrival_us = 1'000'000 + arrival_gap_us * i,
                              .network_bytes = bytes,
                              .probe_id = 5,
                              .probe_rate_bps = rate,
                              .ordinal = static_cast<std::uint64_t>(i)});
    sent += send_gap;
  }
  return w;
}

TEST(DeliveryWindow, AProbeThatStretchesItsTrainMeasuresCapacity) {
  struct Case {
    const char* what;
    DeliveryWindow window;
    double delivered_bps;
    std::optional<double> capacity_bps;
    double group_span_us;
  };
  // When a train is not stretched, its arrival rate only mirrors the sending rate (374,400 bits
  // over 39 ms, 9.6 Mbit/s), so there is a delivered rate but no capacity. The continuous low
  // probe sends 38,000 bits over 380 ms and receives them over 475 ms, which gives 80,000 bit/s.
  // Rejected low probes still report their group span; the short run at 2 Mbit/s reports 0.
  Case cases[] = {
      // 40 packets over 39 ms arriving over 78 ms: 39 × 9,600 bits over 78 ms.
      {"stretched", probe_of(2'000'000, 40, 1200, 1ms, 2'000), 4'800'000, 4'800'000, 39'000},
      {"not stretched", probe_of(2'000'000, 40, 1200, 1ms, 1'000), 9'600'000, std::nullopt, 39'000},
      {"too few packets", probe_of(2'000'000, 20, 1200, 1ms, 2'000), 0, std::nullopt, 0},
      // A low probe: 250-byte packets every 20 ms (40 ms allowed) arriving every 25 ms.
      {"low, continuous", probe_of(100'000, 20, 250, 20ms, 25'000), 19 * 2000 * 1e6 / 475'000,
       19 * 2000 * 1e6 / 475'000, 380'000},
      {"low, one gap past the allowance", probe_of(100'000, 20, 250, 20ms, 25'000, 10), 0, std::nullopt, 420'000},
      {"low, too short", probe_of(100'000, 12, 250, 20ms, 25'000), 0, std::nullopt, 220'000},
  };
  for (Case& c : cases) {
    const auto e = c.window.take_all(kWindowStart);
    ASSERT_TRUE(e.has_value()) << c.what;
    // A probe that measured nothing still has its evidence entry with zero rates, so the caller
    // can tell it from having had no probe.
    ASSERT_TRUE(e->probe.has_value()) << c.what;
    EXPECT_DOUBLE_EQ(e->probe->delivered_bps, c.delivered_bps) << c.what;
    EXPECT_EQ(e->probe->capacity_bps, c.capacity_bps) << c.what;
    EXPECT_DOUBLE_EQ(e->probe->group_span_us, c.group_span_us) << c.what;
    EXPECT_EQ(e->probe->probe_id, 5u) << c.what;
  }
}

TEST(DeliveryWindow, TheProbePartOutlivesTheWindowUntilANewerProbe) {
  auto w = probe_of(2'000'000, 40, 1200, 1ms, 2'000);
  ASSERT_TRUE(w.take_all(kWindowStart).has_value());
  w.lost(false, 4, 0);  // an older probe's loss: ignored
  // The first call emptied the window's own totals, so this second report exists only because the
  // probe part is kept, with its 40 packets intact.
  auto again = w.take_all(kWindowStart);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->probe->received, 40u);
  EXPECT_EQ(again->probe->lost, 0u);
  // A higher probe id replaces the stored probe even when all that is known of it is one loss.
  w.lost(false, 6, 0);
  EXPECT_EQ(w.take_all(kWindowStart)->probe->probe_id, 6u);
}

TEST(DeliveryWindow, AckedRateNeedsEveryCountedTrainStretched) {
  // 30 packets 5 ms apart arriving 10 ms apart: one stretched train.
  DeliveryWindow w;
  for (int i = 0; i < 30; ++i) {
    w.received(ReceivedReport{.seq = static_cast<std::uint16_t>(i),
                              .sent_at = kWindowStart - 5ms * (29 - i),
                              .arrival_us = 10'000LL * i,
                              .network_bytes = 1000,
                              .ordinal = static_cast<std::uint64_t>(i)});
  }
  const auto e = w.take_all(kWindowStart);
  ASSERT_TRUE(e.has_value());
  // Sent over 29 × 5 = 145 ms and arrived over 29 × 10 = 290 ms, so the last packet was delayed
  // 145 ms more than the first.
  EXPECT_DOUBLE_EQ(e->delay_growth_ms, 290 - 145);
  // The rate divides by the arrival span: 232,000 bits over 0.29 s is 800,000 bit/s. The sending
  // span would give twice that.
  EXPECT_DOUBLE_EQ(e->trains_bps, 29 * 8000 * 1e6 / 290'000);
  EXPECT_EQ(e->acked_bps, e->trains_bps);
}

TEST(DeliveryWindow, TimingEndpointsAreLoggedOnlyWithTheSwitchAndGrowth) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The recorder must be in place before the first run, because the counts below cover everything
  // logged by all three runs.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  const auto run = [](bool on, std::int64_t arrival_gap_us) {
    // The override is local to this call, so each run has its own switch setting.
    platform::env::Switch<bool>::ScopedOverride diag(native_feedback_diag::kEnabled, on);
    DeliveryWindow w;
    // A single feedback packet with count 9 is why the logged line shows 9 as both first and last
    // feedback, and reports=1.
    w.feedback(true, 9);
    for (int i = 0; i < 30; ++i) {
      w.received(ReceivedReport{.seq = static_cast<std::uint16_t>(i),
                                .sent_at = kWindowStart - 5ms * (29 - i),
                                .arrival_us = arrival_gap_us * i,
                                .network_bytes = 1000,
                                .ordinal = static_cast<std::uint64_t>(i)});
    }
    EXPECT_EQ(w.active(), on);
    return w.take_all(kWindowStart);
  };
  run(false, 10'000);  // growth 145 ms, switch off
  run(true, 5'000);    // switch on, no growth
  EXPECT_EQ(log->count("native TWCC timing endpoints"), 0u);
  run(true, 10'000);
  ASSERT_EQ(log->count("native TWCC timing endpoints (interceptor-entry sends)"), 1u);
  const std::string line = log->lines().back();
  EXPECT_NE(line.find("received=30 lost=0"), std::string::npos) << line;
  EXPECT_NE(line.find("first_seq=0 last_seq=29 first_feedback=9 last_feedback=9 reports=1"), std::string::npos) << line;
  platform::log::testing::reset_global();
}

TEST(ProbeArithmetic, LossThresholdsGroupWindowsAndTails) {
  struct Loss {
    std::uint64_t packets;
    double ratio;
    std::uint64_t threshold;
  };
  // 100 packets without loss give the floor, 2 % + 1 = 3. For 10 packets at 0.5, 8 or fewer losses
  // have a probability of 98.9 % and 9 or fewer 99.9 %, so the tenth is the first beyond chance. A
  // ratio of 0.9 gets the same 538 as 0.5.
  for (const Loss& c : {Loss{100, 0, 3}, Loss{0, 0.3, 3}, Loss{50, 0.02, 5}, Loss{10, 0.5, 10}, Loss{1000, 0.5, 538},
                        Loss{1000, 0.9, 538},
                        // (1 − p)^n underflows a double here; the threshold must not become n + 1.
                        Loss{2000, 0.5, 1053}}) {
    EXPECT_EQ(probe_loss_threshold(c.packets, c.ratio), c.threshold) << c.packets << " at " << c.ratio;
  }
  // 655,360 bits take 655 ms at 1 Mbit/s, which is cut to 300 ms, and 65.536 ms at 10 Mbit/s. Rate
  // 0 gives the cap too.
  EXPECT_EQ(probe_group_window(1'000'000), 300ms);
  EXPECT_EQ(probe_group_window(10'000'000), 65'536us);
  EXPECT_EQ(probe_group_window(0), 300ms);
  // The tail is the packet's sending time plus 2 ms, but at least 20 ms; an unknown rate of 0 gets
  // that minimum.
  EXPECT_EQ(ProbeTally::tail_interval(1200, 0), 20ms);
  EXPECT_EQ(ProbeTally::tail_interval(1200, 1'000'000), 20ms);  // 9.6 + 2 ms
  EXPECT_EQ(ProbeTally::tail_interval(1250, 500'000), 22ms);    // 20 + 2 ms
}

TEST(TransportOverhead, ReadsTheLocalCandidate) {
  struct Case {
    const char* pair;
    std::uint64_t bytes;
  };
  // Only the local side counts. The first pair is 40 (IPv6) + 8 (UDP) + 4 (relay) = 52 although
  // its remote is IPv4. The TCP pair is 20 + 22 = 42. The "(local)" prefix is optional, and an
  // empty description falls back to IPv4 over UDP, 28.
  const Case cases[] = {
      {"(local) udp relay 2001:db8::1:3478 typ relay <-> (remote) udp host 10.0.0.2:5000", 52},
      {"(local) tcp host 192.168.1.2:9 <-> (remote) tcp host 192.168.1.3:9", 42},
      {"(local) udp host 192.168.1.2:50000 <-> (remote) udp srflx 203.0.113.7:6000", 28},
      {"udp host [fe80::1]:5000 <-> udp host [fe80::2]:5000", 48},
      {"(local) udp relay 10.0.0.1:3478 <-> x", 32},
      {"", 28},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_overhead(c.pair), c.bytes) << c.pair;
}

TEST(RtcpHeard, KeepsTheLatestInstant) {
  RtcpHeard heard;
  EXPECT_FALSE(heard.last().has_value());
  heard.heard(kWindowStart + 2s);
  // The earlier instant arrives second, so plain assignment would move the time back by a second
  // and fail the check.
  heard.heard(kWindowStart + 1s);
  EXPECT_EQ(heard.last(), kWindowStart + 2s);
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
