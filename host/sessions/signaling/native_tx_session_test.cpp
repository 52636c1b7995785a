// The controller of a real native session: the sender's RTCP stage as its
// reader, the send statistics, NACK inbox and pump key request behind it.
#include "host/sessions/signaling/native_tx_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/native_pump/pump_key_repair.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/sessions/signaling/native_rtcp_reader.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kVideo = 0x1234;
constexpr std::uint32_t kOther = 0x9999;
constexpr std::uint32_t kViewer = 1;  // the SSRC a receive-only viewer sends its feedback from

rtcp::Nack nack(std::uint32_t media, std::uint16_t id, std::uint16_t mask = 0) {
  rtcp::Nack n;
  n.media_ssrc = media;
  n.pairs = {{id, mask}};
  return n;
}

rtcp::Nack nack_from(std::uint32_t sender, std::uint32_t media) {
  rtcp::Nack n = nack(media, 5);
  n.sender_ssrc = sender;
  return n;
}

rtcp::PictureLossIndication pli(std::uint32_t media) {
  rtcp::PictureLossIndication p;
  p.media_ssrc = media;
  return p;
}

rtcp::TransportFeedback twcc(std::uint32_t media, std::uint16_t base) {
  rtcp::TransportFeedback f;
  f.media_ssrc = media;
  f.base_sequence = base;
  f.reference_time = 100;
  f.feedback_count = static_cast<std::uint8_t>(base);
  f.statuses = {rtcp::PacketStatus::small_delta};
  f.deltas = {4};
  return f;
}

rtcp::ReceiverReport report(const std::vector<std::uint32_t>& ssrcs) {
  rtcp::ReceiverReport rr;
  for (const auto s : ssrcs) {
    rtcp::ReportBlock b;
    b.ssrc = s;
    rr.reports.push_back(b);
  }
  return rr;
}

TEST(SenderRtcp, TheReaderSeesOnlyWhatNamesTheVideoStream) {
  struct Case {
    const char* what;
    rtcp::Packet packet;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"NACK of the video", nack(kVideo, 5), true},
      {"NACK of another stream", nack(kOther, 5), false},
      // A NACK's media source field names the stream its numbers belong to; its sender field is the viewer's own.
      {"NACK from the viewer of the video", nack_from(kViewer, kVideo), true},
      {"NACK sent as the video, of another stream", nack_from(kVideo, kOther), false},
      {"PLI of the video", pli(kVideo), true},
      {"PLI of another stream", pli(kOther), false},
      {"TWCC naming the video", twcc(kVideo, 1), true},
      {"TWCC naming the repair stream (the repair tap's)", twcc(kOther, 1), false},
      {"report with the video's block", report({kOther, kVideo}), true},
      {"report without it", report({kOther}), false},
      {"sender report", rtcp::SenderReport{}, false},
      {"goodbye", rtcp::Goodbye{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packets_for_sender({c.packet}, kVideo).size(), c.kept ? 1u : 0u) << c.what;
  }
  const auto kept = packets_for_sender({report({kOther, kVideo, kOther})}, kVideo);
  ASSERT_EQ(kept.size(), 1u);
  const auto& rr = std::get<rtcp::ReceiverReport>(kept[0]);
  ASSERT_EQ(rr.reports.size(), 1u) << "the controller reads the report's first block: only the video's stays";
  EXPECT_EQ(rr.reports[0].ssrc, kVideo);
}

TEST(SenderRtcp, TheStageQueuesBatchesUntilItClosesAndCountsWhatAFullQueueDrops) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SenderRtcpStage stage;
    stage.on_rtcp({pli(kVideo)}, rt::now());  // before the sender is bound: nothing is ours
    stage.set_media_ssrc(kVideo);
    auto reader = stage.reader();
    EXPECT_NE(reader, nullptr);
    EXPECT_EQ(stage.reader(), nullptr) << "one reader a stage";
    stage.on_rtcp({rtcp::SenderReport{}}, rt::now());  // nothing of the video: no batch
    for (std::size_t i = 0; i < kRtcpBatchQueue + 3; ++i) stage.on_rtcp({nack(kVideo, 1), pli(kVideo)}, rt::now());
    EXPECT_EQ(stage.dropped(), 3u);
    for (std::size_t i = 0; i < kRtcpBatchQueue; ++i) {
      auto batch = co_await reader->read();
      EXPECT_EQ(batch.value_or(std::vector<rtcp::Packet>{}).size(), 2u);
    }
    stage.close();
    auto ended = co_await reader->read();
    EXPECT_EQ(ended ? std::string() : ended.error(), kSenderStopped);
  }());
}

class NativeTx : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto [tx, rx] = native_nack_inbox::channel();
    nacks_rx = std::make_shared<native_nack_inbox::Receiver>(std::move(rx));
    session =
        std::make_shared<NativeTxSession>(NativeTxSessionParts{.stats = stats, .nacks = std::move(tx), .keys = keys});
    keys->install([this](feedback::KeyframeReason reason) {
      EXPECT_EQ(reason, feedback::KeyframeReason::RtcpPli);
      ++asked;
      return true;
    });
    stage->set_media_ssrc(kVideo);
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::size_t lines(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : log->lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::shared_ptr<adaptive::NativeTxStats> stats = std::make_shared<adaptive::NativeTxStats>();
  std::shared_ptr<native_rtp::KeyRequests> keys = std::make_shared<native_rtp::KeyRequests>();
  int asked = 0;
  std::shared_ptr<native_nack_inbox::Receiver> nacks_rx;
  std::shared_ptr<NativeTxSession> session;
  std::shared_ptr<SenderRtcpStage> stage = std::make_shared<SenderRtcpStage>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

// The viewer's RTCP through the stage: PLIs every 200 ms for 3 s, a NACK
// and transport-wide feedback; each key asked of the stream's gate is counted.
TEST_F(NativeTx, PictureLossGivesAtMostOneKeyASecondAndNacksAndFeedbackReachTheSendSide) {
  auto runtime = rt::Runtime::virtual_time();
  const auto text = runtime.block_on([&]() -> rt::Task<std::string> {
    stats->send_book()->lock().book.sent(rt::now(), 7, native_rtp_feedback::PhysicalClass::Original, false, 1000);
    auto controller = rt::spawn(native_rtp_controller(session, stage->reader(), nullptr, false, nullptr, nullptr));
    stage->on_rtcp({twcc(kVideo, 7), nack(kVideo, 65535, 1)}, rt::now());
    for (int i = 0; i < 15; ++i) {
      co_await rt::sleep(milliseconds(200));
      stage->on_rtcp({report({kVideo}), pli(kVideo)}, rt::now());
    }
    stage->close();
    auto ended = co_await std::move(controller);
    co_return ended.value_or(std::string("cancelled"));
  }());
  EXPECT_EQ(text, "native RTCP reader ended: native video sender stopped");
  EXPECT_EQ(asked, 3) << "PLIs over 3 s: one key at 0.2, 1.2 and 2.2 s";
  EXPECT_EQ(session->keys_requested(), 3u);
  auto pending = nacks_rx->take_timed();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].seq, 65535);
  EXPECT_EQ((*pending)[1].seq, 0);
  EXPECT_EQ(lines("native nack arrival"), 0u) << "each pair is a DEBUG line";
  EXPECT_EQ(lines("native NACKs heard pairs=1 sequence_numbers=2 unqueued_pairs=0"), 1u) << "and INFO its summary";
  auto locked = stats->send_book()->lock();
  EXPECT_EQ(locked.book.counters().feedback_accepted, 1u) << "the video's TWCC reaches the send book";
  EXPECT_EQ(locked.book.records(), 0u) << "its one report matched the write";
}

// Trials that hold the claims they are offered while `hold` says so, and arm
// them (twice each) on `fall_back`; every known loss is counted.
class ScriptedTrials final : public lane_pump::native_pump::IdleTrials {
 public:
  bool try_hold(std::function<bool()> arm) override {
    ++offered;
    if (!hold) return false;
    held.push_back(std::move(arm));
    return true;
  }
  void note_known_loss(rt::Instant /*now*/) override { ++losses; }
  int fall_back() {
    int armed = 0;
    for (auto& arm : std::exchange(held, {})) {
      armed += arm() ? 1 : 0;
      armed += arm() ? 1 : 0;  // a claim asks its key once
    }
    return armed;
  }
  bool hold = true;
  int offered = 0;
  int losses = 0;
  std::vector<std::function<bool()>> held;
};

// With the peer's trials each forwarded PLI is offered to them first: a claim
// they hold asks no key until they fall back (and then once, however often
// it is armed), a claim they give back is the key at once, and a NACK is a
// known loss for them.
TEST_F(NativeTx, APictureLossHeldByAnIdleTrialAsksItsKeyOnlyWhenTheTrialFallsBack) {
  auto trials = std::make_shared<ScriptedTrials>();
  auto tried =
      std::make_shared<NativeTxSession>(NativeTxSessionParts{.stats = stats, .keys = keys, .idle_trials = trials});
  std::vector<int> asked_after;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto controller = rt::spawn(native_rtp_controller(tried, stage->reader(), nullptr, false, nullptr, nullptr));
    co_await rt::sleep(milliseconds(100));
    stage->on_rtcp({pli(kVideo)}, rt::now());  // held
    co_await rt::sleep(milliseconds(10));
    asked_after.push_back(asked);
    co_await rt::sleep(milliseconds(1200));
    stage->on_rtcp({pli(kVideo), nack(kVideo, 9)}, rt::now());  // held too; the NACK is a loss
    co_await rt::sleep(milliseconds(10));
    asked_after.push_back(asked);
    asked_after.push_back(trials->fall_back());  // both claims arm: one key each
    asked_after.push_back(asked);
    trials->hold = false;
    co_await rt::sleep(milliseconds(1200));
    stage->on_rtcp({pli(kVideo)}, rt::now());  // given back: the key now
    co_await rt::sleep(milliseconds(10));
    asked_after.push_back(asked);
    stage->close();
    (void)co_await std::move(controller);
  }());
  EXPECT_EQ(asked_after, (std::vector<int>{0, 0, 2, 2, 3}));
  EXPECT_EQ(trials->offered, 3);
  EXPECT_EQ(trials->losses, 1);
  EXPECT_EQ(tried->keys_requested(), 3u);
}

// The record the session's pump registers its start-up key in: a PLI
// 100 ms after the repair service served a NACK of the key's packet asks for
// no key, one 400 ms after it does.
TEST_F(NativeTx, APictureLossWhileThePumpsStartupKeyIsRepairedAsksForNoKey) {
  const auto book = native_policy::Book::make();
  auto bound = std::make_shared<adaptive::NativeTxStats>(native_policy::adaptive_book(book));
  ASSERT_TRUE(bound->reserve_codec(0, 1).has_value());
  auto record = std::make_shared<lane_pump::native_startup_repair::SharedStartupRepair>();
  auto repaired =
      std::make_shared<NativeTxSession>(NativeTxSessionParts{.stats = bound, .keys = keys, .startup_repair = record});
  lane_pump::native_pump::PumpKeyRepair pump_keys(record, 5, {});
  std::vector<platform::webrtc::rtp::Packet> packets(2);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    packets[i].header = {.sequence_number = static_cast<std::uint16_t>(10 + i), .timestamp = 9000, .ssrc = kVideo};
  }
  pump_keys.key_packetized(0, 1, packets, false);
  std::vector<int> asked_after;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    auto controller = rt::spawn(native_rtp_controller(repaired, stage->reader(), nullptr, false, nullptr, nullptr));
    co_await rt::sleep(seconds(2));
    pump_keys.nack_served(packets[1], rt::now());
    for (const auto gap : {milliseconds(100), milliseconds(300)}) {
      co_await rt::sleep(gap);
      stage->on_rtcp({pli(kVideo)}, rt::now());
      co_await rt::sleep(milliseconds(1));
      asked_after.push_back(asked);
    }
    stage->close();
    (void)co_await std::move(controller);
  }());
  EXPECT_EQ(asked_after, (std::vector<int>{0, 1}));
  EXPECT_EQ(lines("native key PLIs coalesced during bounded delivery plis=1 "), 1u);
  const std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->record.finished()) << "the late PLI ended the start-up key's repair";
}

TEST_F(NativeTx, TheSessionEndsFifteenSecondsAfterTheViewersLastRtcp) {
  auto runtime = rt::Runtime::virtual_time();
  const auto after = runtime.block_on([&]() -> rt::Task<rt::Duration> {
    const auto start = rt::now();
    auto controller = rt::spawn(native_rtp_controller(session, stage->reader(), nullptr, false, nullptr, nullptr));
    co_await rt::sleep(seconds(3));
    stage->on_rtcp({report({kVideo})}, rt::now());
    auto ended = co_await std::move(controller);
    EXPECT_EQ(ended.value_or(std::string()), kEndLiveness);
    co_return rt::now() - start;
  }());
  EXPECT_EQ(after, seconds(18));
  EXPECT_EQ(lines("native RTP: no RTCP for 15s — reaping dead session"), 1u);
}

// Transport-wide feedback on 40 writes, every fourth lost: with no
// congestion controller attached the session's own rate machine backs the
// target off by 15 % (with one attached the controller never asks it:
// NativeRtp.WithTheCongestionControllerAttachedNothingHereWritesTheTarget).
TEST_F(NativeTx, LossyFeedbackBacksTheTargetOff) {
  stats->set_target_bps(2'000'000);
  {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      for (std::uint16_t seq = 0; seq < 40; ++seq) {
        stats->send_book()->lock().book.sent(rt::now(), seq, native_rtp_feedback::PhysicalClass::Original, false, 1000);
      }
      auto controller = rt::spawn(native_rtp_controller(session, stage->reader(), nullptr, false, nullptr, nullptr));
      co_await rt::sleep(milliseconds(600));
      rtcp::TransportFeedback f;
      f.media_ssrc = kVideo;
      f.reference_time = 100;
      for (int i = 0; i < 40; ++i) {
        const bool lost = i % 4 == 3;
        f.statuses.push_back(lost ? rtcp::PacketStatus::not_received : rtcp::PacketStatus::small_delta);
        if (!lost) f.deltas.push_back(4);
      }
      stage->on_rtcp({f}, rt::now());
      co_await rt::sleep(milliseconds(500));  // the next evaluation, 500 ms after the last
      stage->close();
      (void)co_await std::move(controller);
    }());
  }
  EXPECT_EQ(stats->target_bps(), 1'700'000u);
  bool backed_off = false;
  for (const auto& l : log->lines())
    backed_off |= l.starts_with("gcc correlated") && l.find("congestion-backoff") != std::string::npos;
  EXPECT_TRUE(backed_off);
}

}  // namespace
}  // namespace tavric_host::signaling
