/*
 * Drives the RTCP controller against a fake session and checks what it does with loss, NACKs,
 * picture loss, TWCC and silence. Many tests call `handle` directly with built packets and chosen
 * instants, so a limit can be tried at its exact edge without waiting. The later ones run the
 * whole task on virtual time, with a scripted reader in place of the video sender's. Results are
 * read from what the fake recorded and from captured log lines, so the wording of those lines is
 * tested as well. Tests that loop over cases give each case a new session, and a new log where
 * they count lines.
 */
#include "host/sessions/signaling/native_rtp_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/policy/adaptive/hevc.h"
#include "host/sessions/signaling/testing/fake_native_rtp_session.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeSession;

// `make` hands this instant to the controller as its start, so an offset from it in a direct test
// is also the age of the session.
constexpr Instant kT0 = Instant(seconds(10'000));

namespace sr = lane_pump::native_startup_repair;

// A key of two packets, as the session's pump registers it.
constexpr sr::KeyIdentity kKey{
    .pump_token = 7, .source_generation = 1, .frame_id = 3, .rtp_timestamp = 90'000, .ssrc = 0x1234};

// Sequence numbers 100 and 101, carrying the timestamp and SSRC of `kKey`. The helpers below name
// the same two numbers when they note a NACK or a write, so they must change together.
std::vector<platform::webrtc::rtp::Packet> key_packets() {
  std::vector<platform::webrtc::rtp::Packet> packets(2);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    packets[i].header.sequence_number = static_cast<std::uint16_t>(100 + i);
    packets[i].header.timestamp = kKey.rtp_timestamp;
    packets[i].header.ssrc = kKey.ssrc;
  }
  return packets;
}

// The NACK names 101, the key's second packet, and starts the time the picture-loss cases measure
// from. The lock ends with this helper, so the controller can take the same mutex afterwards.
void register_startup_key_nacked_at(FakeSession& s, Instant nack) {
  const std::lock_guard lock(s.repair->mutex);
  const auto packets = key_packets();
  s.repair->record.register_startup(kKey.pump_token, kKey.source_generation, kKey.frame_id, kKey.rtp_timestamp,
                                    packets);
  s.repair->record.note_key_nack(kKey.pump_token, kKey.rtp_timestamp, kKey.ssrc, 101, nack);
}

// A current key whose first packet went at `first` and second at `last`.
void register_current_key_written(FakeSession& s, Instant first, Instant last) {
  const std::lock_guard lock(s.repair->mutex);
  const auto packets = key_packets();
  s.repair->record.register_current(kKey.pump_token, kKey.source_generation, kKey.frame_id, kKey.rtp_timestamp,
                                    kKey.ssrc, packets);
  // Two separate write times let a case vary the age of the key and the time since its last packet
  // independently.
  s.repair->record.original_written(kKey, 100, first);
  s.repair->record.original_written(kKey, 101, last);
}

class NativeRtp : public ::testing::Test {
 protected:
  // Captures at DEBUG because the lines for single NACKs and coalesced PLIs are written at that
  // level, and tests count them.
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  // The switches default to the struct's own values rather than the environment, so settings on
  // the test machine do not matter. The controller can be neither copied nor moved; returning it
  // as a temporary builds it directly in the caller's variable.
  NativeRtpController make(ControllerSwitches switches = {}) { return NativeRtpController(session, switches, kT0); }
  // Compares only the start of a line. "native key PLI coalesced" therefore does not count the
  // summaries, which begin "native key PLIs coalesced".
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Looks like a finished read of the media reader but carries no key claim; a test that needs one
  // sets it afterwards.
  static RtcpBatch batch(rtcp::Packet packet) {
    RtcpBatch b;
    b.packets.push_back(std::move(packet));
    b.from_media_reader = true;
    return b;
  }
  // `fraction` is in 256ths, as on the wire: 20 means 20 / 256, or 7.8 %. `cumulative` is the
  // running total of lost packets, so a later report with new losses needs a higher number.
  static rtcp::ReceiverReport report(std::uint8_t fraction, std::int32_t cumulative) {
    rtcp::ReceiverReport rr;
    rtcp::ReportBlock block;
    block.fraction_lost = fraction;
    block.cumulative_lost = cumulative;
    rr.reports.push_back(block);
    return rr;
  }
  static rtcp::Nack nack_of(std::vector<rtcp::NackPair> pairs) {
    rtcp::Nack n;
    // The SSRC is fixed so that a test can make the NACK match or miss by setting the session's
    // repaired stream to 77 or to another number.
    n.media_ssrc = 77;
    n.pairs = std::move(pairs);
    return n;
  }
  // Each small-delta status has one receive delta, so both lists get the same length. The default
  // of 4 packets is what the logged packet totals are worked out from.
  static rtcp::TransportFeedback twcc(std::size_t statuses = 4) {
    rtcp::TransportFeedback f;
    f.statuses.assign(statuses, rtcp::PacketStatus::small_delta);
    f.deltas.assign(statuses, 1);
    return f;
  }

  // A controller shares ownership of the session it was made with. Assigning a new fake here
  // changes what the next `make` uses and leaves an earlier controller with its own.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

TEST_F(NativeRtp, NackPairsExpandToTheirSequenceNumbers) {
  struct Case {
    rtcp::NackPair pair;
    std::vector<std::uint16_t> numbers;
  };
  std::vector<std::uint16_t> seventeen;
  for (std::uint16_t i = 0; i < 17; ++i) seventeen.push_back(static_cast<std::uint16_t>(100 + i));
  // A pair stands for its packet id plus one number for each set bit, bit 0 being id + 1. So {100,
  // 0xFFFF} gives 100 to 116, seventeen numbers, and {65535, 1} wraps at 16 bits to give 65535 and
  // 0.
  const Case cases[] = {
      {{0, 0}, {0}},
      {{100, 0xFFFF}, seventeen},
      {{65535, 1}, {65535, 0}},
  };
  auto c = make();
  for (const auto& k : cases) {
    session->nacks.clear();
    c.handle(batch(nack_of({k.pair})), kT0);
    ASSERT_EQ(session->nacks.size(), 1u);
    EXPECT_EQ(session->nacks[0], k.numbers);
  }
  const auto arrivals = lines("native nack arrival");
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_NE(arrivals[2].find("osns=\"65535,0\" "), std::string::npos) << arrivals[2];
  EXPECT_NE(arrivals[2].find("queued=true"), std::string::npos) << arrivals[2];
  EXPECT_TRUE(lines("native NACK ingress wire trace").empty()) << "only with the first-key wire trace";
  // Only NACKs naming the repaired media stream are its numbers.
  session->repaired_ssrc = 78;
  session->nacks.clear();
  c.handle(batch(nack_of({{5, 0}})), kT0);
  EXPECT_TRUE(session->nacks.empty());
  session->repaired_ssrc = 77;
  c.handle(batch(nack_of({{5, 0}})), kT0);
  EXPECT_EQ(session->nacks.size(), 1u);
  // With no stream bound there is no SSRC to hold the NACK's 77 against, and it is still traced.
  session->repaired_ssrc.reset();
  session->wire_trace = true;
  c.handle(batch(nack_of({{5, 0}})), kT0);
  const auto traced = lines("native NACK ingress wire trace");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_NE(traced[0].find("osns=\"5\" "), std::string::npos) << traced[0];
  EXPECT_NE(traced[0].find("pid="), std::string::npos) << traced[0];
}

TEST_F(NativeRtp, TwccFlowingIsLoggedOnTheFirstThenEveryFiftiethAtMostOnceASecond) {
  auto c = make();
  // The 51st feedback is fifty after the logged first one but comes only 50 ms later, so the limit
  // of one line a second holds it back.
  for (int i = 0; i < 51; ++i) c.handle(batch(twcc()), kT0 + milliseconds(i));
  EXPECT_EQ(session->twcc_observed, 51);
  EXPECT_EQ(lines("native RTP: TWCC feedback flowing").size(), 1u) << "the 51st came within the second";
  // A second after the line, fifty more have come since it with the next.
  for (int i = 0; i < 50; ++i) c.handle(batch(twcc()), kT0 + seconds(1) + milliseconds(i));
  const auto flowing = lines("native RTP: TWCC feedback flowing");
  ASSERT_EQ(flowing.size(), 2u);
  EXPECT_NE(flowing[0].find("twcc_fb=1 "), std::string::npos);
  // The 52nd is the first to arrive a full second after the line at `kT0`, and it is 51 feedbacks
  // further on, so both conditions are met. 52 feedbacks of 4 packets make 208. The loop ends at
  // the 101st, 49 after this line, which is one too few for another.
  EXPECT_NE(flowing[1].find("twcc_fb=52 "), std::string::npos) << flowing[1];
  EXPECT_NE(flowing[1].find("twcc_pkts=208"), std::string::npos) << flowing[1];
  // Slow feedback is still told every fiftieth, not every second: the
  // 102nd (fifty after the 52nd) is, the 151st (49 after it) seconds later
  // is not, the 152nd is.
  for (int i = 0; i < 49; ++i) c.handle(batch(twcc()), kT0 + seconds(2 + 2 * i));
  EXPECT_EQ(lines("native RTP: TWCC feedback flowing").size(), 3u);
  EXPECT_NE(lines("native RTP: TWCC feedback flowing")[2].find("twcc_fb=102 "), std::string::npos);
  c.handle(batch(twcc()), kT0 + seconds(200));
  EXPECT_EQ(lines("native RTP: TWCC feedback flowing").size(), 3u);
  c.handle(batch(twcc()), kT0 + seconds(300));
  EXPECT_EQ(lines("native RTP: TWCC feedback flowing").size(), 4u);
}

// A hostile viewer's RTCP, 1,000 packets a second for two seconds: what
// the controller logs at INFO stays within 1 KiB a second, and what the
// packets were is still there, in a summary a second (and at DEBUG).
TEST_F(NativeRtp, AViewersRtcpStormLogsAtMostAKibibyteASecondAtInfo) {
  // `arrange` sets up the new session before its controller is built. `packet` gets the running
  // index of the storm, which the receiver reports use to raise their cumulative loss by 10 each
  // time; a total that stood still would report no new losses.
  struct Case {
    const char* name;
    std::function<void(FakeSession&)> arrange;
    std::function<rtcp::Packet(int)> packet;
    // A line the storm leaves at INFO (empty: none is due).
    std::string summary;
  };
  // Each NACK of 64 pairs: 1,088 sequence numbers in 268 bytes.
  constexpr std::uint64_t kPairs = 64;
  std::vector<rtcp::NackPair> pairs;
  // Ids are 17 apart because a full bitmask covers the id and the 16 numbers after it. The pairs
  // thus meet without overlapping: 0 to 16, 17 to 33, and so on up to 1087.
  for (std::uint16_t i = 0; i < kPairs; ++i) pairs.push_back({static_cast<std::uint16_t>(i * 17), 0xFFFF});
  const auto nacks = [pairs](int) { return rtcp::Packet(nack_of(pairs)); };
  const Case cases[] = {
      {"NACK storm", [](FakeSession&) {}, nacks, "native NACKs heard"},
      {"NACK storm with the wire trace on", [](FakeSession& s) { s.wire_trace = true; }, nacks, "native NACKs heard"},
      {"NACK storm for another stream", [](FakeSession& s) { s.repaired_ssrc = 78; }, nacks, ""},
      {"PLI storm", [](FakeSession&) {}, [](int) { return rtcp::Packet(rtcp::PictureLossIndication{}); }, ""},
      {"PLI storm while the start-up key is repaired", [](FakeSession& s) { register_startup_key_nacked_at(s, kT0); },
       [](int) { return rtcp::Packet(rtcp::PictureLossIndication{}); },
       "native key PLIs coalesced during bounded delivery"},
      {"TWCC storm", [](FakeSession&) {}, [](int) { return rtcp::Packet(twcc()); },
       "native RTP: TWCC feedback flowing"},
      {"lossy receiver reports", [](FakeSession&) {}, [](int i) { return rtcp::Packet(report(255, 10 * (i + 1))); },
       "native RTP: loss — stepping down a rung"},
  };
  constexpr int kSeconds = 2;
  constexpr int kPerSecond = 1000;
  for (const auto& k : cases) {
    session = std::make_shared<FakeSession>();
    k.arrange(*session);
    const platform::log::testing::ScopedCapture info("info");
    const auto bytes = [&info] {
      std::size_t n = 0;
      for (const auto& line : info.lines()) n += line.size();
      return n;
    };
    std::vector<std::size_t> per_second;
    {
      auto c = make();
      for (int second = 0; second < kSeconds; ++second) {
        const std::size_t before = bytes();
        for (int i = 0; i < kPerSecond; ++i) {
          const int n = second * kPerSecond + i;
          c.handle(batch(k.packet(n)), kT0 + seconds(second) + milliseconds(i));
        }
        // Measured as growth since the second began, so a quiet second cannot make up for a noisy
        // one. What the controller writes when it is destroyed comes later and is outside this
        // limit.
        per_second.push_back(bytes() - before);
        // No check here reads the queued numbers, and one second of the storm can leave 1,000
        // lists of 1,088 numbers in the fake.
        session->nacks.clear();
      }
    }  // the session ends: its summaries are flushed
    for (std::size_t second = 0; second < per_second.size(); ++second) {
      EXPECT_LE(per_second[second], 1024u) << k.name << ", second " << second;
    }
    if (!k.summary.empty()) EXPECT_GE(info.count(k.summary), 1u) << k.name;
    if (k.summary == "native NACKs heard") {
      // Every pair and its numbers are in some summary, the last flushed
      // when the controller went.
      const auto told = [&info](std::string_view key) {
        std::uint64_t n = 0;
        for (const auto& line : info.lines()) {
          if (line.starts_with("native NACKs heard")) n += std::stoull(line.substr(line.find(key) + key.size()));
        }
        return n;
      };
      // 64 pairs in each of 2,000 packets are 128,000 pairs, and at 17 numbers a pair 2,176,000
      // sequence numbers. Equal sums show that no NACK was lost between two summaries or at the
      // end.
      const std::uint64_t sent = kPairs * kSeconds * kPerSecond;
      EXPECT_EQ(told(" pairs="), sent) << k.name;
      EXPECT_EQ(told(" sequence_numbers="), 17 * sent) << k.name;
      EXPECT_TRUE(info.has("native NACKs heard", "total_pairs=" + std::to_string(sent)))
          << k.name << ": " << info.last("native NACKs");
    }
  }
}

// For a short time after a NACK of the start-up key, a PLI is taken as already being answered by
// the repair. 200 ms is inside that time and 400 ms is past it. Game mode and AV1 get a key even
// at 200 ms.
TEST_F(NativeRtp, PictureLossAfterTheStartupKey) {
  struct Case {
    const char* name;
    Duration after_key;
    std::optional<bool> av1;
    bool game;
    bool coalesced;
  };
  const Case cases[] = {
      {"200 ms after a NACK of the start-up key", milliseconds(200), false, false, true},
      {"400 ms after it", milliseconds(400), false, false, false},
      {"Game mode", milliseconds(200), false, true, false},
      {"AV1 bound", milliseconds(200), true, false, false},
  };
  for (const auto& k : cases) {
    // Swaps in an empty log, so the line counts below belong to this case alone.
    TearDown();
    SetUp();
    session = std::make_shared<FakeSession>();
    session->game = k.game;
    session->av1 = k.av1;
    register_startup_key_nacked_at(*session, kT0);
    auto c = make();
    c.handle(batch(rtcp::PictureLossIndication{}), kT0 + k.after_key);
    EXPECT_EQ(lines("native key PLI coalesced during bounded delivery").size(), k.coalesced ? 1u : 0u) << k.name;
    EXPECT_EQ(session->forced.size(), k.coalesced ? 0u : 1u) << k.name;
    if (!k.coalesced) EXPECT_EQ(session->forced[0], "rtcp-pli");
  }
}

TEST_F(NativeRtp, PictureLossWhileTheCurrentKeyIsDelivered) {
  // The key's first write is at kT0; `last_write` and the PLI are after it.
  struct Case {
    const char* name;
    Duration last_write;
    Duration pli;
    ControllerSwitches switches;
    bool rtx;
    bool game;
    std::optional<bool> av1;
    bool coalesced;
  };
  ControllerSwitches current_off;
  current_off.current_key_pli_repair = false;
  // The start-up switch has no say over a key registered as current, so with it off the PLI is
  // still coalesced. Only the current-key switch changes the result here.
  ControllerSwitches startup_off;
  startup_off.startup_pli_repair = false;
  ControllerSwitches both_off = current_off;
  both_off.startup_pli_repair = false;
  // The edge lies between 350 ms and 400 ms after the last write. In the 2 s row the last write is
  // only 100 ms old, so there it is the age since the first write that ends the repair. An unbound
  // policy is not treated as "not AV1": its PLI gets a key, just as with AV1 bound.
  const Case cases[] = {
      {"100 ms after the last write", milliseconds(300), milliseconds(400), {}, true, false, false, true},
      {"400 ms after it", milliseconds(300), milliseconds(700), {}, true, false, false, false},
      {"350 ms after it", milliseconds(300), milliseconds(650), {}, true, false, false, true},
      {"2 s after the first write", milliseconds(1'900), milliseconds(2'000), {}, true, false, false, false},
      {"start-up switch off", milliseconds(300), milliseconds(400), startup_off, true, false, false, true},
      {"current-key switch off", milliseconds(300), milliseconds(400), current_off, true, false, false, false},
      {"both switches off", milliseconds(300), milliseconds(400), both_off, true, false, false, false},
      {"no RTX writer", milliseconds(300), milliseconds(400), {}, false, false, false, false},
      {"Game mode", milliseconds(300), milliseconds(400), {}, true, true, false, false},
      {"AV1 bound", milliseconds(300), milliseconds(400), {}, true, false, true, false},
      {"no native policy bound", milliseconds(300), milliseconds(400), {}, true, false, std::nullopt, false},
  };
  for (const auto& k : cases) {
    TearDown();
    SetUp();
    session = std::make_shared<FakeSession>();
    session->rtx_writer = k.rtx;
    session->game = k.game;
    session->av1 = k.av1;
    register_current_key_written(*session, kT0, kT0 + k.last_write);
    auto c = make(k.switches);
    c.handle(batch(rtcp::PictureLossIndication{}), kT0 + k.pli);
    EXPECT_EQ(lines("native key PLI coalesced during bounded delivery").size(), k.coalesced ? 1u : 0u) << k.name;
    EXPECT_EQ(session->forced.size(), k.coalesced ? 0u : 1u) << k.name;
    const std::lock_guard lock(session->repair->mutex);
    // The record must agree with what the session saw. A PLI that was answered with a key may not
    // leave the record marked as having coalesced one.
    EXPECT_EQ(session->repair->record.coalesced(), k.coalesced) << k.name;
  }
}

TEST_F(NativeRtp, TheSecondLatePictureLossEndsTheCurrentKeysRepair) {
  session->rtx_writer = true;
  register_current_key_written(*session, kT0, kT0 + milliseconds(300));
  auto c = make();
  // 200 ms after the last write, so this one is coalesced and the repair goes on.
  c.handle(batch(rtcp::PictureLossIndication{}), kT0 + milliseconds(500));
  EXPECT_TRUE(session->forced.empty());
  // 400 ms after the last write, with no NACK since: a key is asked for and
  // the record is over.
  c.handle(batch(rtcp::PictureLossIndication{}), kT0 + milliseconds(700));
  EXPECT_EQ(session->forced.size(), 1u);
  const std::lock_guard lock(session->repair->mutex);
  EXPECT_TRUE(session->repair->record.finished());
}

TEST_F(NativeRtp, AtMostOneKeyRequestASecond) {
  auto c = make();
  c.handle(batch(rtcp::PictureLossIndication{}), kT0);
  // 300 ms after the first request, so it is dropped. The next PLI comes exactly 1,000 ms after
  // that request and is let through: the limit includes its edge.
  c.handle(batch(rtcp::PictureLossIndication{}), kT0 + milliseconds(300));
  EXPECT_EQ(session->forced.size(), 1u);
  c.handle(batch(rtcp::PictureLossIndication{}), kT0 + milliseconds(1'000));
  EXPECT_EQ(session->forced.size(), 2u);
  // In actor mode the batch's prepared claim is armed instead.
  session->feedback = true;
  auto claim = std::make_shared<testing::FakeClaim>();
  RtcpBatch b = batch(rtcp::PictureLossIndication{});
  b.claim = claim;
  // Again exactly one second after the last request. The forced count has to stay at 2, because a
  // batch that arms its claim must not force a key as well.
  c.handle(std::move(b), kT0 + milliseconds(2'000));
  EXPECT_EQ(claim->armed, 1);
  EXPECT_EQ(session->forced.size(), 2u);
}

TEST_F(NativeRtp, HeavyLossStepsDownOneRungAndNotAgainWithin700Ms) {
  auto c = make();
  // The fake starts at 3,000,000, and the rung below is 1,500,000. The loss is 20 / 256, which the
  // log shows as 7.8 %.
  c.handle(batch(report(20, 5)), kT0);
  EXPECT_EQ(session->target, 1'500'000u);
  EXPECT_EQ(session->congested, 1);
  const auto stepped = lines("native RTP: loss — stepping down a rung");
  ASSERT_EQ(stepped.size(), 1u);
  EXPECT_NE(stepped[0].find("loss=\"7.8%\" "), std::string::npos) << stepped[0];
  EXPECT_NE(stepped[0].find("kbps=1500"), std::string::npos) << stepped[0];
  // The cumulative count rises from 5 to 10, so this is new loss, but it comes 500 ms after the
  // step and is held back.
  c.handle(batch(report(20, 10)), kT0 + milliseconds(500));
  EXPECT_EQ(session->target, 1'500'000u);
  EXPECT_EQ(session->targets_set.size(), 1u);
}

TEST_F(NativeRtp, TheLowestRungIsNeverSteppedDown) {
  // 700,000 is short of the 750,000 rung, so it counts as the lowest one. Neither a report of
  // nearly total loss nor a flood of 2 x 17 = 34 numbers may then write the target.
  session->target = 700'000;
  auto c = make();
  c.handle(batch(report(255, 100)), kT0);
  std::vector<rtcp::NackPair> flood(2, rtcp::NackPair{1, 0xFFFF});
  c.handle(batch(nack_of(flood)), kT0 + milliseconds(1'100));
  EXPECT_TRUE(session->targets_set.empty());
}

// The limit counts sequence numbers, not pairs, so two pairs can be a flood where five are not.
// The pairs of a case all repeat the same id, and the repeats count too.
TEST_F(NativeRtp, ANackFloodOf26StepsDownAnd25DoesNot) {
  struct Case {
    std::uint16_t bitmask;  // with its packet id: 1 + bits per pair
    std::size_t pairs;
    bool steps;
  };
  // 25 = 5 pairs of 5; 26 = 2 pairs of 13.
  const Case cases[] = {{0x000F, 5, false}, {0x0FFF, 2, true}};
  for (const auto& k : cases) {
    session = std::make_shared<FakeSession>();
    auto c = make();
    c.handle(batch(nack_of(std::vector<rtcp::NackPair>(k.pairs, rtcp::NackPair{1, k.bitmask}))), kT0);
    EXPECT_TRUE(session->targets_set.empty()) << "the window's second has not passed";
    // The next NACK closes the window; its own packets count in it.
    c.handle(batch(nack_of({})), kT0 + milliseconds(1'000));
    // The closing NACK was empty and added nothing, so the window held exactly 25 or 26 numbers
    // when it was judged.
    EXPECT_EQ(session->targets_set.size(), k.steps ? 1u : 0u) << k.pairs;
    if (k.steps) EXPECT_EQ(session->target, 1'500'000u);
  }
}

TEST_F(NativeRtp, GameModeStepsUpOnCleanReportsUnderTheTop) {
  struct Case {
    std::optional<std::string_view> top;
    std::uint32_t after;
  };
  // Text that does not parse, or none, gives the highest rung. 99999999 times 1000 does not fit in
  // 32 bits and saturates at 4,294,967,295 instead of wrapping to a small rate.
  EXPECT_EQ(top_bps_from("abc"), 24'000'000u);
  EXPECT_EQ(top_bps_from(std::nullopt), 24'000'000u);
  EXPECT_EQ(top_bps_from("+6000"), 6'000'000u);
  EXPECT_EQ(top_bps_from("99999999"), 4'294'967'295u);
  for (const auto& k : {Case{"6000", 6'000'000}, Case{std::nullopt, 9'000'000}}) {
    session = std::make_shared<FakeSession>();
    session->game = true;
    session->target = 6'000'000;
    ControllerSwitches sw;
    sw.top_bps = top_bps_from(k.top);
    auto c = make(sw);
    // Eight loss-free reports in 700 ms raise the target by one rung, from 6,000,000 to 9,000,000.
    // With the top set to 6,000,000 the same reports leave it where it is.
    for (int i = 0; i < 8; ++i) c.handle(batch(report(0, 0)), kT0 + milliseconds(100 * i));
    EXPECT_EQ(session->target, k.after) << k.top.value_or("unset");
  }
}

TEST_F(NativeRtp, DesktopEvaluationsAreSpacedByTheirCadence) {
  struct Case {
    bool probe_with_deadline;
    Duration spacing;
  };
  for (const auto& k : {Case{false, milliseconds(500)}, Case{true, milliseconds(100)}}) {
    session = std::make_shared<FakeSession>();
    if (k.probe_with_deadline) {
      session->rate_recovery.probe_started = kT0 + seconds(100);  // running, never expiring here
      session->rate_recovery.deadline = true;
    }
    auto c = make();
    // Ticks come every 25 ms, far more often than either cadence, so the spacing seen below is the
    // controller's own and not that of the calls.
    for (int i = 1; i <= 40; ++i) c.handle(RtcpBatch{}, kT0 + milliseconds(25 * i));
    const auto& steps = session->rate_recovery.desktop_steps;
    ASSERT_GE(steps.size(), 2u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].at - steps[i - 1].at, k.spacing);
    // Dividing the durations gives the expected count over the 1,000 ms: 2 evaluations at 500 ms,
    // or 10 at 100 ms while a probe with a deadline runs.
    EXPECT_EQ(steps.size(), static_cast<std::size_t>(milliseconds(1'000) / k.spacing));
  }
}

TEST_F(NativeRtp, AnEvaluationIsLoggedWithEvidenceOrAChangeAndBacksOffOnItsState) {
  struct Case {
    const char* name;
    std::optional<DeliverySample> sample;
    std::string state;
    std::optional<std::uint32_t> target;
    bool logged;
    int congested;
  };
  DeliverySample evidence;
  evidence.received = 40;
  evidence.lost = 2;
  evidence.media_sent_bps = 2'500'000;
  // The first row is the quiet case, and each later row changes one thing that must bring the line
  // back. In the last row the state alone marks the session congested, although the target stays
  // the same.
  const Case cases[] = {
      {"no sample, no evidence, no change", std::nullopt, "insufficient-evidence", std::nullopt, false, 0},
      {"a sample", evidence, "insufficient-evidence", std::nullopt, true, 0},
      {"a changed target", std::nullopt, "insufficient-evidence", 2'000'000, true, 0},
      {"a back-off at the same target", std::nullopt, "congestion-backoff", std::nullopt, true, 1},
  };
  for (const auto& k : cases) {
    TearDown();
    SetUp();
    session = std::make_shared<FakeSession>();
    session->delivery = k.sample;
    session->rate_recovery.next_state = k.state;
    session->rate_recovery.next_target = k.target;
    auto c = make();
    // 500 ms after the start is when the first desktop evaluation falls due, so this one empty
    // batch causes exactly one.
    c.handle(RtcpBatch{}, kT0 + milliseconds(500));
    ASSERT_EQ(session->rate_recovery.desktop_steps.size(), 1u) << k.name;
    const auto logged = lines("gcc correlated");
    // An assertion that stops the test, because the checks below read `logged[0]`, which does not
    // exist when nothing was logged.
    ASSERT_EQ(logged.size(), k.logged ? 1u : 0u) << k.name;
    EXPECT_EQ(session->congested, k.congested) << k.name;
    EXPECT_EQ(session->target, k.target.value_or(3'000'000)) << k.name;
    if (k.sample) {
      EXPECT_NE(logged[0].find("received=40 lost=2 "), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find("media_sent_kbps=2500 "), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find("stretched_subset=false stale_response=false"), std::string::npos) << logged[0];
    }
  }
}

TEST_F(NativeRtp, AProbeWithoutFeedbackExpiresOnce) {
  session->rate_recovery.probe_started = kT0;
  auto c = make();
  // Ticks go on until 3 s, well past the expiry, so a probe that expired again on a later tick
  // would show in the count.
  for (int i = 1; i <= 30; ++i) c.handle(RtcpBatch{}, kT0 + milliseconds(100 * i));
  EXPECT_EQ(session->rate_recovery.expiries, 1);
  EXPECT_EQ(lines("gcc probe expired without feedback").size(), 1u);
  EXPECT_EQ(session->target, 1'200'000u) << "the verified target";
  bool cleared = false;
  // A published outcome without a probe is what takes the old one off the send path. Other entries
  // may still name a probe, so a single match is enough.
  for (const auto& [probe, publish] : session->published) cleared |= !probe && publish;
  EXPECT_TRUE(cleared);
}

TEST_F(NativeRtp, WithTheCongestionControllerAttachedNothingHereWritesTheTarget) {
  session->googcc = true;
  session->rate_recovery.probe_started = kT0;
  // A target the session does not have. If the rate machine were asked even once, its answer would
  // show up in `targets_set`.
  session->rate_recovery.next_target = 9'000'000;
  auto c = make();
  // Each round offers heavy loss, a NACK flood of 4 x 17 = 68 numbers and an empty tick, all of
  // which could move the target without the congestion controller. Rounds are 4 s apart, so the
  // 700 ms hold after a step cannot be what keeps the target still.
  for (int i = 0; i < 3; ++i) {
    const Instant at = kT0 + seconds(4 * i);
    c.handle(batch(report(200, 50 * (i + 1))), at);
    c.handle(batch(nack_of(std::vector<rtcp::NackPair>(4, rtcp::NackPair{1, 0xFFFF}))), at + milliseconds(1'100));
    c.handle(RtcpBatch{}, at + seconds(1));
  }
  // Covers the Game-mode evaluations too. `handle` does not apply the Game-mode check; in the full
  // task this combination ends the session on its next turn.
  session->game = true;
  for (int i = 0; i < 5; ++i) c.handle(batch(twcc()), kT0 + seconds(20) + seconds(i));
  EXPECT_TRUE(session->targets_set.empty());
  EXPECT_EQ(session->congested, 0);
  EXPECT_TRUE(session->rate_recovery.desktop_steps.empty());
  EXPECT_TRUE(session->rate_recovery.game_steps.empty());
  EXPECT_EQ(session->rate_recovery.expiries, 0);
  EXPECT_EQ(session->twcc_observed, 5) << "TWCC still reaches the send book";
  EXPECT_GT(session->deliveries_taken, 0) << "the delivery window is drained";
}

// A reader answering a script of (delay, result), then never again.
class ScriptedReader final : public RtcpReader {
 public:
  struct Step {
    Duration after;
    std::expected<std::vector<rtcp::Packet>, std::string> result;
  };
  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  rt::Task<std::expected<std::vector<rtcp::Packet>, std::string>> read() override {
    if (steps_.empty()) {
      // With the script used up the read never finishes, leaving the deadline or a Game-mode check
      // to end the task. The return after it only satisfies the coroutine's result type.
      co_await rt::sleep_forever();
      co_return std::unexpected(std::string("unreachable"));
    }
    // Each delay counts from the moment its read begins, which is when the controller arms it, and
    // not from the start of the run.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    co_await rt::sleep(step.after);
    co_return std::move(step.result);
  }

 private:
  std::deque<Step> steps_;
};

// A report without blocks: it counts as RTCP heard but says nothing about loss, so it cannot move
// the target.
std::vector<rtcp::Packet> one_report() { return {rtcp::ReceiverReport{}}; }

struct Ended {
  std::string text;
  Duration after;
};

// Runs the whole task on virtual time and returns its end text and how long it lasted. Sleeps pass
// without real waiting and end exactly on time, so callers can compare durations for equality.
Ended run_controller(const std::shared_ptr<FakeSession>& session, std::deque<ScriptedReader::Step> steps,
                     std::function<rt::Task<void>(rt::mpsc::UnboundedSender<rtcp::TransportFeedback>)> rtx = {}) {
  auto runtime = rt::Runtime::virtual_time();
  return runtime.block_on([&]() -> rt::Task<Ended> {
    auto [tx, rx] = rt::mpsc::unbounded_channel<rtcp::TransportFeedback>();
    auto twcc = std::make_shared<rt::mpsc::Receiver<rtcp::TransportFeedback>>(std::move(rx));
    std::optional<rt::JoinHandle<void>> feeder;
    // The feeder gets a copy of the sender, while `tx` itself keeps the TWCC channel open for the
    // whole run. `rtx` must outlive the feeder because a lambda coroutine reads its captures from
    // the closure object, which is held here.
    if (rtx) feeder.emplace(rt::spawn(rtx(tx)));
    const Instant start = rt::now();
    auto reader = std::make_shared<ScriptedReader>(std::move(steps));
    auto task = native_rtp_controller_with_reader(session, reader, twcc, ControllerSwitches{}, ControllerLease{});
    std::string text = co_await std::move(task);
    if (feeder) feeder->abort();
    co_return Ended{text, rt::now() - start};
  }());
}

TEST_F(NativeRtp, LivenessOnVirtualTime) {
  {
    const auto ended = run_controller(session, {});
    EXPECT_EQ(ended.text, kEndLiveness);
    EXPECT_EQ(ended.after, seconds(60)) << "no RTCP ever: a minute";
    EXPECT_EQ(lines("native RTP: no RTCP for 15s — reaping dead session").size(), 1u);
  }
  {
    session = std::make_shared<FakeSession>();
    const auto ended = run_controller(session, {{seconds(2), one_report()}});
    EXPECT_EQ(ended.text, kEndLiveness);
    // The report at 2 s replaces the 60 s allowance with 15 s from that moment: 2 + 15 = 17.
    EXPECT_EQ(ended.after, seconds(17)) << "15 s after the last RTCP";
  }
}

TEST_F(NativeRtp, RtxOnlyRtcpKeepsTheSessionWithOneSilenceNotice) {
  auto s = session;
  const auto ended = run_controller(session, {{seconds(1), one_report()}},
                                    [s](rt::mpsc::UnboundedSender<rtcp::TransportFeedback> tx) -> rt::Task<void> {
                                      // TWCC on the RTX reader every 5 s for 40 s.
                                      for (int i = 0; i < 8; ++i) {
                                        co_await rt::sleep(seconds(5));
                                        // Tells the session that RTCP was heard, which the RTX
                                        // side has to do since the scripted media reader stays
                                        // silent. The liveness deadline moves with it.
                                        s->heard = rt::now();
                                        (void)tx.send(twcc());
                                      }
                                      co_await rt::sleep_forever();
                                    });
  EXPECT_EQ(ended.text, kEndLiveness);
  // The feeder's eighth and last packet goes at 8 x 5 = 40 s, and 15 s later the session ends. The
  // media reader was silent from 1 s on, yet the notice appears only once.
  EXPECT_EQ(ended.after, seconds(55)) << "15 s after the last RTX RTCP at 40 s";
  EXPECT_EQ(lines("native RTP: media RTCP reader silent; RTCP arriving on the RTX reader keeps the session").size(),
            1u);
}

TEST_F(NativeRtp, TheTaskEndsOnAFailedReaderAndOnGameMode) {
  {
    const auto ended = run_controller(session, {{milliseconds(10), std::unexpected(std::string("sender stopped"))}});
    EXPECT_EQ(ended.text, "native RTCP reader ended: sender stopped");
    EXPECT_EQ(ended.after, milliseconds(10));
  }
  struct Case {
    bool googcc;
    std::optional<bool> av1;
    std::string_view text;
  };
  // The check runs at the top of a turn, before a read is armed, so the empty script is never
  // reached. One case has the congestion controller attached without AV1, the other AV1 without
  // the controller, so each text has a single cause.
  for (const auto& k : {Case{true, false, kEndGoogccGame}, Case{false, true, kEndAv1Game}}) {
    session = std::make_shared<FakeSession>();
    session->googcc = k.googcc;
    session->av1 = k.av1;
    session->game = true;
    EXPECT_EQ(run_controller(session, {}).text, k.text);
  }
}

TEST_F(NativeRtp, DroppingTheTaskGivesItsLeaseBackOnce) {
  int released = 0;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto task =
        native_rtp_controller_with_reader(session, std::make_shared<ScriptedReader>(std::deque<ScriptedReader::Step>{}),
                                          nullptr, ControllerSwitches{}, ControllerLease([&] { ++released; }));
    auto handle = rt::spawn(std::move(task));
    // Long enough for the task to be waiting, and well inside the 60 s it allows before the first
    // RTCP, so it cannot have ended by itself.
    co_await rt::sleep(seconds(5));
    EXPECT_EQ(released, 0);
    handle.abort();
    // Gives the runtime a turn in which to destroy the aborted task, and the lease with it.
    co_await rt::sleep(seconds(1));
  }());
  // The lease was moved several times on its way into the task. A moved-from lease holds no
  // function, so only the last holder calls it.
  EXPECT_EQ(released, 1);
}

TEST_F(NativeRtp, TheViewersHevcRegistrationAndPolicyHoldLastAsLongAsTheController) {
  // With HEVC switched off the registry would not ask for it whatever the viewer can do, and the
  // checks below would have nothing to show.
  if (!adaptive::hevc_enabled()) GTEST_SKIP() << "HEVC switched off in this environment";
  const auto hevc = std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  ASSERT_FALSE(hevc->base_wants_hevc()) << "no viewer registered yet";
  int ended = 0;
  {
    // The task is built but never awaited. Leaving the scope destroys it unstarted, and the lease
    // among its parameters must still deregister the viewer and run the policy callback.
    auto task = native_rtp_controller(session, std::make_shared<ScriptedReader>(std::deque<ScriptedReader::Step>{}),
                                      nullptr, true, hevc, [&] { ++ended; });
    EXPECT_TRUE(hevc->base_wants_hevc()) << "registered when built, before it first runs";
    EXPECT_EQ(ended, 0);
  }
  EXPECT_FALSE(hevc->base_wants_hevc());
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace tavric_host::signaling
