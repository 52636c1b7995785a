#include "googcc/native/src/extra/modules/pacing/pacing_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;
using Purpose = PacingController::PaddingPurpose;

constexpr uint32_t kVideoSsrc = 10;
constexpr uint32_t kAudioSsrc = 20;
constexpr uint32_t kPaddingSsrc = 30;

std::unique_ptr<RtpPacketToSend> Media(RtpPacketMediaType type, size_t payload, uint32_t ssrc = kVideoSsrc) {
  auto packet = std::make_unique<RtpPacketToSend>(nullptr, payload + 100);
  packet->set_packet_type(type);
  packet->SetSsrc(ssrc);
  packet->SetPayloadSize(payload);
  return packet;
}

// Records what the pacer releases and asks for; answers as told.
class RecordingSender final : public PacingController::PacketSender {
 public:
  struct Sent {
    const RtpPacketToSend* identity;
    RtpPacketMediaType type;
    size_t bytes;
    PacedPacketInfo info;
    bool transmit;
  };
  struct PaddingRequest {
    DataSize size;
    Purpose purpose;
  };

  bool CanSendPacket() override { return can_send; }
  bool OwnsUnsentPacket(const RtpPacketToSend* packet) override { return owned.contains(packet); }
  void SendPacket(std::unique_ptr<RtpPacketToSend> packet, const PacedPacketInfo& info) override {
    sent.push_back({packet.get(), *packet->packet_type(), packet->payload_size() + packet->padding_size(), info,
                    packet->transmit()});
    if (own_next) owned.insert(packet.get());
    kept.push_back(std::move(packet));  // identities stay valid for the test
  }
  std::vector<std::unique_ptr<RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize size, Purpose purpose) override {
    padding_requests.push_back({size, purpose});
    std::vector<std::unique_ptr<RtpPacketToSend>> packets;
    if (!give_padding) return packets;
    auto packet = std::make_unique<RtpPacketToSend>(nullptr, 300);
    packet->set_packet_type(RtpPacketMediaType::kPadding);
    packet->SetSsrc(kPaddingSsrc);
    packet->SetPadding(static_cast<uint8_t>(std::min<int64_t>(size.bytes(), 224)));
    packets.push_back(std::move(packet));
    return packets;
  }
  void OnBatchComplete() override { ++batches; }

  size_t BytesSent() const {
    size_t total = 0;
    for (const Sent& s : sent) total += s.bytes;
    return total;
  }

  bool can_send = true;
  bool own_next = false;
  bool give_padding = false;
  std::set<const RtpPacketToSend*> owned;
  std::vector<Sent> sent;
  std::vector<std::unique_ptr<RtpPacketToSend>> kept;
  std::vector<PaddingRequest> padding_requests;
  int batches = 0;
};

struct PacerFixture {
  explicit PacerFixture(DataRate rate = DataRate::BitsPerSec(1'000'000), const std::string& trials = "")
      : field_trials(*FieldTrials::Create(trials)),
        pacer(&clock, &sender, *field_trials, PacingController::Configuration()) {
    pacer.SetPacerConfig(PacerConfig::Create(clock.CurrentTime(), rate, DataRate::Zero(), TimeDelta::Millis(40)));
  }
  void Advance(TimeDelta delta) { clock.AdvanceTime(delta); }
  // Runs the pacer at every wake-up up to `until`.
  void RunUntil(Timestamp until) {
    for (int guard = 0; guard < 100'000; ++guard) {
      const Timestamp next = std::max(pacer.NextSendTime(), clock.CurrentTime());
      if (next > until) break;
      clock.AdvanceTime(next - clock.CurrentTime());
      pacer.ProcessPackets();
    }
    clock.AdvanceTime(until - clock.CurrentTime());
  }

  SimulatedClock clock{Timestamp::Seconds(1000)};
  std::unique_ptr<FieldTrials> field_trials;
  RecordingSender sender;
  PacingController pacer;
};

TEST(RefundablePacerDebtTest, TimeDrainsTheNonRefundablePartFirst) {
  struct Case {
    int64_t drain;
    int64_t refunded;
  };
  for (const Case c : {Case{0, 1200}, Case{2000, 1200}, Case{3000, 1200}, Case{3500, 700}, Case{4200, 0}}) {
    tavric_googcc::RefundablePacerDebt ledger;
    const int packet = 0;
    ledger.Add(0, 3000, nullptr);  // not refundable: books nothing
    ledger.Add(3000, 4200, &packet);
    ledger.Drain(4200, c.drain);
    EXPECT_EQ(ledger.Remove(&packet), c.refunded) << c.drain;
    EXPECT_EQ(ledger.Remove(&packet), 0) << c.drain;
  }
  // A lowered cap clips the debt: the non-refundable part goes first.
  tavric_googcc::RefundablePacerDebt ledger;
  const int a = 0;
  const int b = 0;
  ledger.Add(1000, 2000, &a);
  ledger.Add(2000, 2500, &b);
  ledger.Add(2500, 900, nullptr);  // 1,600 less: 1,000 non-refundable, then 600 of the oldest
  EXPECT_EQ(ledger.total(), 900);
  EXPECT_EQ(ledger.entries().front().amount, 400);
}

TEST(PacingControllerTest, RefundGivesBackOnlyWhatIsStillOutstanding) {
  struct Case {
    int64_t drain_us;
    int64_t refunded;
  };
  for (const Case c : {Case{16'000, 1200}, Case{28'000, 700}, Case{40'000, 0}}) {
    PacerFixture f;
    f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 3000));
    auto held = Media(RtpPacketMediaType::kVideo, 1200);
    const RtpPacketToSend* identity = held.get();
    f.sender.owned.insert(identity);
    f.pacer.EnqueuePacket(std::move(held));
    f.pacer.ProcessPackets();
    ASSERT_EQ(f.sender.sent.size(), 2u);
    EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(4200));
    EXPECT_EQ(f.pacer.media_debt_ledger().total(), 1200);
    f.Advance(TimeDelta::Micros(c.drain_us));
    f.pacer.ProcessPackets();  // nothing queued: time only drains the debt
    const DataSize before = f.pacer.media_debt();
    f.pacer.RefundPacketDebt(identity);
    EXPECT_EQ((before - f.pacer.media_debt()).bytes(), c.refunded) << c.drain_us;
    f.pacer.RefundPacketDebt(identity);  // nothing twice
    EXPECT_EQ((before - f.pacer.media_debt()).bytes(), c.refunded) << c.drain_us;
  }
}

TEST(PacingControllerTest, CommittedDebtStays) {
  PacerFixture f;
  auto held = Media(RtpPacketMediaType::kVideo, 1200);
  const RtpPacketToSend* identity = held.get();
  f.sender.owned.insert(identity);
  f.pacer.EnqueuePacket(std::move(held));
  f.pacer.ProcessPackets();
  f.Advance(TimeDelta::Millis(4));  // 500 bytes drain from the entry
  f.pacer.ProcessPackets();
  EXPECT_EQ(f.pacer.media_debt_ledger().total(), 700);
  f.pacer.CommitPacketDebt(identity);
  EXPECT_TRUE(f.pacer.media_debt_ledger().empty());
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(700));
  f.pacer.RefundPacketDebt(identity);
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(700));
}

TEST(PacingControllerTest, DebtAtTheCapBooksNothingRefundable) {
  // 48 kbps: the debt cap is 48 kbps x 500 ms = 3,000 bytes.
  PacerFixture f(DataRate::BitsPerSec(48'000));
  f.pacer.SetSendBurstInterval(TimeDelta::Seconds(1));  // both go in one pass
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 3000));
  auto held = Media(RtpPacketMediaType::kVideo, 1200);
  const RtpPacketToSend* identity = held.get();
  f.sender.owned.insert(identity);
  f.pacer.EnqueuePacket(std::move(held));
  f.pacer.ProcessPackets();
  ASSERT_EQ(f.sender.sent.size(), 2u);
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(3000));
  EXPECT_TRUE(f.pacer.media_debt_ledger().empty());
  f.pacer.RefundPacketDebt(identity);
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(3000));
}

TEST(PacingControllerTest, ReturnedPacketIsRefundedAndQueuedAgain) {
  PacerFixture f;
  auto held = Media(RtpPacketMediaType::kVideo, 1200);
  const RtpPacketToSend* identity = held.get();
  f.sender.owned.insert(identity);
  f.pacer.EnqueuePacket(std::move(held));
  f.pacer.ProcessPackets();
  ASSERT_EQ(f.sender.kept.size(), 1u);
  f.pacer.ReturnUnsentPacket(std::move(f.sender.kept.back()));
  f.sender.kept.pop_back();
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Zero());
  EXPECT_EQ(f.pacer.QueueSizePackets(), 1u);
}

TEST(PacingControllerTest, RequestedKeepAliveIsOneBytePaddingOfItsOwnPurposeAndWaitsForBackPressure) {
  PacerFixture f;
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 500));
  f.pacer.ProcessPackets();
  f.Advance(TimeDelta::Millis(100));
  f.pacer.keepalive_requested = true;
  EXPECT_EQ(f.pacer.NextSendTime(), f.clock.CurrentTime());
  f.sender.can_send = false;
  f.pacer.ProcessPackets();
  EXPECT_TRUE(f.pacer.keepalive_requested);
  EXPECT_TRUE(f.sender.padding_requests.empty());
  EXPECT_EQ(f.sender.batches, 2);  // a refused pass still completes its batch
  f.sender.can_send = true;
  f.sender.give_padding = true;
  f.pacer.ProcessPackets();
  EXPECT_FALSE(f.pacer.keepalive_requested);
  ASSERT_EQ(f.sender.padding_requests.size(), 1u);
  EXPECT_EQ(f.sender.padding_requests[0].size, DataSize::Bytes(1));
  EXPECT_EQ(f.sender.padding_requests[0].purpose, Purpose::kRequestedKeepAlive);
  ASSERT_EQ(f.sender.sent.size(), 2u);
  EXPECT_EQ(f.sender.sent[1].type, RtpPacketMediaType::kPadding);
}

TEST(PacingControllerTest, BackPressureStopsTheSendLoopAndARefusedPassChangesNothing) {
  PacerFixture f;
  f.pacer.SetSendBurstInterval(TimeDelta::Millis(5));
  f.pacer.limit_catch_up = true;
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 1000));
  f.pacer.ProcessPackets();
  for (int i = 0; i < 3; ++i) f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 500));
  f.Advance(TimeDelta::Millis(100));
  f.sender.can_send = false;
  f.pacer.ProcessPackets();
  EXPECT_EQ(f.sender.sent.size(), 1u);
  EXPECT_EQ(f.pacer.QueueSizePackets(), 3u);
  // Not even time was accounted: the debt drains when the owner can take packets again.
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Bytes(1000));
}

// Bytes a pass releases after the pacer was left alone for 100 ms with a
// backlog, at 1 Mbps (125 bytes a millisecond) and a 5 ms burst interval.
size_t ReleasedAfterALatePass(bool limit_catch_up) {
  PacerFixture f;
  f.pacer.SetSendBurstInterval(TimeDelta::Millis(5));
  f.pacer.limit_catch_up = limit_catch_up;
  for (int i = 0; i < 200; ++i) f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 125));
  f.pacer.ProcessPackets();
  const size_t first_pass = f.sender.BytesSent();
  EXPECT_EQ(first_pass, 625u);  // one burst interval
  f.Advance(TimeDelta::Millis(100));
  f.pacer.ProcessPackets();
  return f.sender.BytesSent() - first_pass;
}

TEST(PacingControllerTest, CatchUpLimitForfeitsTheBudgetOfALatePass) {
  // Without the limit the pass sends the whole 100 ms of budget; with it,
  // the budget of the last burst interval (625 bytes) and one burst on top.
  EXPECT_EQ(ReleasedAfterALatePass(false), 12'500u);
  EXPECT_EQ(ReleasedAfterALatePass(true), 1'250u);
}

// A sender that hands over one packet and waits for its release before the
// next, as the host's pump does: each packet is enqueued `gap` after the
// previous one left (with `uneven`, no gap and twice the gap in turn, as a
// pump whose turnaround varies), and the pacer runs at its next wake-up. The longest
// wait between an enqueue and its release, and the average release rate.
struct SerialFeed {
  TimeDelta longest_wait = TimeDelta::Zero();
  DataRate achieved = DataRate::Zero();
};

SerialFeed FeedOneAtATime(DataRate rate, TimeDelta burst, bool limit_catch_up, TimeDelta gap, bool uneven,
                          size_t payload, int packets) {
  PacerFixture f(rate);
  f.pacer.SetSendBurstInterval(burst);
  f.pacer.limit_catch_up = limit_catch_up;
  SerialFeed out;
  const Timestamp start = f.clock.CurrentTime();
  for (int i = 0; i < packets; ++i) {
    f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, payload));
    const Timestamp enqueued = f.clock.CurrentTime();
    const size_t before = f.sender.sent.size();
    for (int guard = 0; guard < 10'000 && f.sender.sent.size() == before; ++guard) {
      const Timestamp next = std::max(f.pacer.NextSendTime(), f.clock.CurrentTime());
      f.clock.AdvanceTime(next - f.clock.CurrentTime());
      f.pacer.ProcessPackets();
    }
    EXPECT_EQ(f.sender.sent.size(), before + 1) << "packet " << i << " was never released";
    out.longest_wait = std::max(out.longest_wait, f.clock.CurrentTime() - enqueued);
    f.Advance(!uneven ? gap : i % 2 == 0 ? TimeDelta::Zero() : gap * 2);
  }
  const TimeDelta span = f.clock.CurrentTime() - start;
  out.achieved = DataRate::BitsPerSec(static_cast<int64_t>(f.sender.BytesSent()) * 8'000'000 / span.us());
  return out;
}

TEST(PacingControllerTest, ASerialSenderSlowerThanThePacingRateIsNeverHeldBack) {
  // A packet handed over alone leaves at once while the debt is within one
  // burst interval: the pacer adds no per-packet wait to a sender that
  // waits for each release, so its own turnaround alone sets its pace, even
  // when two packets come back to back now and then.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table's row, in the order it reads
    const char* name;
    DataRate rate;
    TimeDelta burst;
    bool limit_catch_up;
    TimeDelta gap;
    bool uneven;
  };
  const Case cases[] = {
      // 1,100 bytes every 0.56 ms is about 15.7 Mbps.
      {"24 Mbps, small bursts", DataRate::BitsPerSec(24'000'000), TimeDelta::Millis(5), true, TimeDelta::Micros(560),
       false},
      {"24 Mbps, small bursts, uneven", DataRate::BitsPerSec(24'000'000), TimeDelta::Millis(5), true,
       TimeDelta::Micros(560), true},
      {"24 Mbps, 40 ms bursts, uneven", DataRate::BitsPerSec(24'000'000), TimeDelta::Millis(40), false,
       TimeDelta::Micros(560), true},
      // 1,100 bytes every 1.1 ms is 8 Mbps.
      {"14.8 Mbps, small bursts, uneven", DataRate::BitsPerSec(14'800'000), TimeDelta::Millis(5), true,
       TimeDelta::Micros(1'100), true},
      // 1,100 bytes every 3.6 ms is about 2.4 Mbps.
      {"2.8 Mbps, small bursts, uneven", DataRate::BitsPerSec(2'800'000), TimeDelta::Millis(5), true,
       TimeDelta::Micros(3'600), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SerialFeed feed = FeedOneAtATime(c.rate, c.burst, c.limit_catch_up, c.gap, c.uneven, 1'100, 2'000);
    EXPECT_EQ(feed.longest_wait, TimeDelta::Zero());
  }
}

TEST(PacingControllerTest, ASerialSenderFasterThanThePacingRateIsPacedToIt) {
  // With no turnaround of its own the sender gets the pacing rate, not less:
  // each release waits only for the debt beyond one burst interval.
  struct Case {
    const char* name;
    DataRate rate;
    TimeDelta burst;
    bool limit_catch_up;
  };
  const Case cases[] = {
      {"24 Mbps, small bursts", DataRate::BitsPerSec(24'000'000), TimeDelta::Millis(5), true},
      {"14.8 Mbps, small bursts", DataRate::BitsPerSec(14'800'000), TimeDelta::Millis(5), true},
      {"2.8 Mbps, 40 ms bursts", DataRate::BitsPerSec(2'800'000), TimeDelta::Millis(40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SerialFeed feed = FeedOneAtATime(c.rate, c.burst, c.limit_catch_up, TimeDelta::Zero(), false, 1'100, 3'000);
    EXPECT_GT(feed.longest_wait, TimeDelta::Zero());
    // The first burst interval comes on top, so the average is a little above the rate.
    EXPECT_GE(feed.achieved.bps(), c.rate.bps() * 99 / 100);
    EXPECT_LE(feed.achieved.bps(), c.rate.bps() * 110 / 100);
  }
}

TEST(PacingControllerTest, ABacklogBeyondTheQueueTimeLimitRaisesTheMediaRate) {
  // The screen policy's limit: 2,875 ms. A backlog the pacing rate would
  // need longer for is drained within the limit instead.
  struct Case {
    const char* name;
    size_t packets;
    bool raised;
  };
  const Case cases[] = {
      {"0.9 s of backlog", 100, false},  // 100 × 1,150 bytes at 1 Mbps
      {"3.7 s of backlog", 400, true},   // needs about 1.28 Mbps to go in 2.875 s
      {"7.4 s of backlog", 800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock{Timestamp::Seconds(1000)};
    auto trials = FieldTrials::Create("");
    RecordingSender sender;
    PacingController::Configuration config;
    config.queue_time_limit = TimeDelta::Millis(2'875);
    PacingController pacer(&clock, &sender, **trials, config);
    const DataRate rate = DataRate::BitsPerSec(1'000'000);
    pacer.SetPacerConfig(PacerConfig::Create(clock.CurrentTime(), rate, DataRate::Zero(), TimeDelta::Millis(40)));
    pacer.SetSendBurstInterval(TimeDelta::Millis(5));
    pacer.limit_catch_up = true;
    for (size_t i = 0; i < c.packets; ++i) pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 1'150));
    const size_t queued = pacer.QueueSizeData().bytes();
    EXPECT_EQ(pacer.adjusted_media_rate() > rate, c.raised) << pacer.adjusted_media_rate().bps();
    // Run in 1 ms passes, as a busy owner would.
    const Timestamp start = clock.CurrentTime();
    while (pacer.QueueSizePackets() > 0 && clock.CurrentTime() - start < TimeDelta::Seconds(20)) {
      clock.AdvanceTime(TimeDelta::Millis(1));
      pacer.ProcessPackets();
    }
    const TimeDelta drained = clock.CurrentTime() - start;
    ASSERT_EQ(pacer.QueueSizePackets(), 0u);
    if (c.raised) {
      EXPECT_LE(drained, TimeDelta::Millis(2'875 + 50));
    } else {
      // Paced at the rate itself: about queued bytes ÷ rate.
      const int64_t expected_ms = static_cast<int64_t>(queued) * 8'000 / rate.bps();
      EXPECT_NEAR(drained.ms(), expected_ms, 60);
    }
  }
}

TEST(PacingControllerTest, PacerConfigWindowsAndCapping) {
  PacerFixture f;
  f.pacer.SetPacerConfig({.at_time = f.clock.CurrentTime(),
                          .data_window = DataSize::Bytes(10'000),
                          .time_window = TimeDelta::Zero(),
                          .pad_window = DataSize::Zero()});
  EXPECT_EQ(f.pacer.pacing_rate(), DataRate::BitsPerSec(80'000));  // bytes per second
  EXPECT_EQ(f.pacer.send_burst_interval(), TimeDelta::Zero());
  ScopedLogCapture log;
  f.pacer.SetPacerConfig(PacerConfig::Create(f.clock.CurrentTime(), DataRate::KilobitsPerSec(500),
                                             DataRate::KilobitsPerSec(800), TimeDelta::Millis(40)));
  EXPECT_EQ(f.pacer.padding_rate(), DataRate::KilobitsPerSec(500));
  EXPECT_EQ(log.Count("Padding rate 800kbps is higher than the pacing rate 500kbps, capping."), 1);
}

TEST(PacingControllerTest, IdlePaddingWaitsUntilBothDebtsDrain) {
  PacerFixture f;
  f.pacer.SetPacerConfig(PacerConfig::Create(f.clock.CurrentTime(), DataRate::BitsPerSec(1'000'000),
                                             DataRate::BitsPerSec(100'000), TimeDelta::Millis(40)));
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 1000));
  f.pacer.ProcessPackets();
  // 1,000 bytes: 8 ms at the media rate, 80 ms at the padding rate.
  EXPECT_EQ(f.pacer.NextSendTime(), f.clock.CurrentTime() + TimeDelta::Millis(80));
  // The owner has no padding: 5 ms of padding rate (63 bytes) is booked instead.
  f.Advance(TimeDelta::Millis(80));
  f.pacer.ProcessPackets();
  ASSERT_EQ(f.sender.padding_requests.size(), 1u);
  EXPECT_EQ(f.sender.padding_requests[0].size, DataSize::Bytes(63));
  EXPECT_EQ(f.sender.padding_requests[0].purpose, Purpose::kPadding);
  EXPECT_EQ(f.pacer.padding_debt(), DataSize::Bytes(63));
  EXPECT_EQ(f.pacer.NextSendTime(), f.clock.CurrentTime() + TimeDelta::Micros(5'040));
}

TEST(PacingControllerTest, KeyFrameFlushesOlderPacketsOfItsStreamOnce) {
  PacerFixture f(DataRate::BitsPerSec(1'000'000), "WebRTC-RetransmitFlushedPackets/Enabled/");
  f.pacer.SetCongested(true);  // keep everything queued
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 100));
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 100));
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 100, kAudioSsrc));
  auto key = Media(RtpPacketMediaType::kVideo, 100);
  key->set_first_packet_of_frame(true);
  key->set_is_key_frame(true);
  auto second_key = Media(RtpPacketMediaType::kVideo, 100);
  second_key->set_first_packet_of_frame(true);
  second_key->set_is_key_frame(true);
  f.pacer.EnqueuePacket(std::move(key));
  // The two flushed packets went to the sender marked not to be written.
  ASSERT_EQ(f.sender.sent.size(), 2u);
  EXPECT_FALSE(f.sender.sent[0].transmit);
  EXPECT_EQ(f.pacer.QueueSizePackets(), 2u);
  // A key-frame packet is queued for the stream now: no second flush.
  f.pacer.EnqueuePacket(std::move(second_key));
  EXPECT_EQ(f.pacer.QueueSizePackets(), 3u);
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Zero());
}

TEST(PacingControllerTest, UnpacedAudioLeavesEvenWhileCongested) {
  PacerFixture f;
  f.pacer.SetCongested(true);
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 100));
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kAudio, 100, kAudioSsrc));
  EXPECT_EQ(f.pacer.NextSendTime(), f.clock.CurrentTime());
  f.pacer.ProcessPackets();
  ASSERT_EQ(f.sender.sent.size(), 1u);
  EXPECT_EQ(f.sender.sent[0].type, RtpPacketMediaType::kAudio);
  EXPECT_EQ(f.pacer.media_debt(), DataSize::Zero());  // audio is not accounted by default
}

TEST(PacingControllerTest, AProbeClusterIsSentAtItsRate) {
  PacerFixture f(DataRate::KilobitsPerSec(300));
  f.sender.give_padding = true;
  const ProbeClusterConfig cluster{.at_time = f.clock.CurrentTime(),
                                   .target_data_rate = DataRate::KilobitsPerSec(900),
                                   .target_duration = TimeDelta::Millis(15),
                                   .min_probe_delta = TimeDelta::Millis(2),
                                   .target_probe_count = 5,
                                   .id = 4};
  f.pacer.CreateProbeClusters({&cluster, 1});
  f.pacer.EnqueuePacket(Media(RtpPacketMediaType::kVideo, 1000));
  EXPECT_TRUE(f.pacer.IsProbing());
  const Timestamp start = f.clock.CurrentTime();
  f.RunUntil(start + TimeDelta::Millis(100));
  EXPECT_FALSE(f.pacer.IsProbing());
  size_t probe_bytes = 0;
  for (const auto& sent : f.sender.sent) {
    if (sent.info.probe_cluster_id == 4) probe_bytes += sent.bytes;
  }
  // 900 kbps x 15 ms = 1,688 bytes at least, in at least five packets.
  EXPECT_GE(probe_bytes, 1688u);
  for (const auto& request : f.sender.padding_requests) EXPECT_EQ(request.purpose, Purpose::kProbe);
}

TEST(PacingControllerTest, AClockGoingBackwardsHoldsTimeStill) {
  PacerFixture f;
  ScopedLogCapture log;
  f.clock.AdvanceTime(TimeDelta::Millis(-5));
  f.pacer.NextSendTime();
  EXPECT_EQ(log.Count("Non-monotonic clock behavior observed. Previous timestamp: 1000000, new timestamp: 999995"), 1);
}

TEST(PacingControllerTest, UntypedPacketIsRefused) {
  PacerFixture f;
  ScopedLogCapture log;
  f.pacer.EnqueuePacket(std::make_unique<RtpPacketToSend>());
  EXPECT_EQ(f.pacer.QueueSizePackets(), 0u);
  EXPECT_EQ(log.Count("refused a packet without a media type"), 1);
}

}  // namespace
}  // namespace webrtc
