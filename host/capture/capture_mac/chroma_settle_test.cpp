// The chroma gate and settle: chroma under motion only at keys, heartbeats
// and scene cuts; a still screen gets the chroma of its last base fid.
#include "host/capture/capture_mac/chroma_settle.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"

namespace tavric_host::capture_mac::chroma {
namespace {

namespace cv = platform::mac::corevideo;
using Due = SettleDue;

TEST(ChromaSettleDue, OwedOnlyWhileTheBaseIsAheadAndUnrequested) {
  struct Case {
    std::uint32_t base, chroma, requested;
    std::uint64_t motion_until, now;
    Due due;
  };
  for (const auto& c : std::vector<Case>{{5, 5, 0, 0, 10, Due::nothing()},
                                         {5, 4, 5, 0, 10, Due::nothing()},
                                         {5, 4, 4, 10, 10, Due::now()},
                                         {5, 4, 4, 250'010, 10, Due::in(250'000)}}) {
    SCOPED_TRACE(::testing::Message() << c.base << "," << c.chroma << "," << c.requested << "," << c.motion_until);
    EXPECT_EQ(chroma_settle_due(c.base, c.chroma, c.requested, c.motion_until, c.now), c.due);
  }
}

// A settle on a manual queue, over the fixture's producer clocks.
class SettleTest : public ::testing::Test {
 protected:
  SettleTest() {
    settle_ = ChromaSettle::create({.stash = stash_,
                                    .requested_fid = requested_,
                                    .last_base_fid = base_,
                                    .last_chroma_fid = chroma_,
                                    .motion_until_us = motion_until_,
                                    .slot = slot_,
                                    .generation = [this] { return gen_; },
                                    .queue = queue_,
                                    .now_us = [this] { return queue_->now_us(); }});
  }
  pixels::RetainedPixelBuffer buffer(std::uint32_t fid, std::uint64_t gen) {
    return pixels::RetainedPixelBuffer::retain(frame_.get(), fid, gen);
  }
  std::optional<std::uint32_t> handed_fid() {
    auto got = slot_->take();
    if (!got) return std::nullopt;
    EXPECT_FALSE(got->second);  // a settle never asks for a key
    return got->first.fid;
  }

  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  std::shared_ptr<capture_mac::testing::ManualQueue> queue_ = std::make_shared<capture_mac::testing::ManualQueue>();
  pixels::SharedSettleStash stash_ = std::make_shared<pixels::SettleStash>();
  std::shared_ptr<std::atomic<std::uint32_t>> requested_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> base_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> chroma_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> motion_until_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<zc_sink::ChromaSlot> slot_ = std::make_shared<zc_sink::ChromaSlot>();
  std::uint64_t gen_ = 7;
  std::shared_ptr<ChromaSettle> settle_;
};

TEST_F(SettleTest, DueCandidateIsHandedOverOnce) {
  base_->store(616);
  chroma_->store(610);
  stash_->put(buffer(616, 7));
  EXPECT_EQ(settle_->service(7, 0), Due::now());
  EXPECT_EQ(handed_fid(), 616u);
  EXPECT_EQ(settle_->requested_fid(), 616u);
  EXPECT_EQ(settle_->service(7, 0), Due::nothing());
  EXPECT_EQ(handed_fid(), std::nullopt);
}

TEST_F(SettleTest, MismatchedCandidatesStay) {
  base_->store(616);
  chroma_->store(610);
  stash_->put(buffer(615, 7));  // the base moved on under a flush
  EXPECT_EQ(settle_->service(7, 0), Due::nothing());
  EXPECT_EQ(stash_->fid(), 615u);  // kept, not dropped
  settle_->base_advanced_without_chroma(buffer(615, 7), 616, 7, queue_->now_us());
  queue_->run_until(queue_->now_us() + 1'000);  // the timer at the hold's minimum
  EXPECT_EQ(handed_fid(), 616u);

  base_->store(700);
  stash_->put(buffer(700, 7));
  EXPECT_EQ(settle_->service(8, 0), Due::nothing());  // an older source's candidate
  EXPECT_TRUE(stash_->has());
}

// The timer lands at the hold's expiry, and re-arms when the hold grew.
TEST_F(SettleTest, TimerFollowsAnExtendedHold) {
  base_->store(20);
  chroma_->store(19);
  const std::uint64_t start = queue_->now_us();
  motion_until_->store(start + 60'000);
  settle_->stash_gated(buffer(20, 7), start);
  motion_until_->store(start + 120'000);                // motion went on
  settle_->stash_gated(buffer(20, 7), start + 10'000);  // one timer at a time
  queue_->run_until(start + 114'000);
  EXPECT_EQ(handed_fid(), std::nullopt);
  queue_->run_until(start + 220'000);
  EXPECT_EQ(handed_fid(), 20u);
  EXPECT_EQ(queue_->pending(), 0u);
}

TEST_F(SettleTest, DroppedSettleNeverFires) {
  base_->store(3);
  chroma_->store(2);
  settle_->stash_gated(buffer(3, 7), 0);
  settle_.reset();
  queue_->run_until(queue_->now_us() + 10'000);
  EXPECT_EQ(handed_fid(), std::nullopt);
}

class GateTest : public capture_mac::testing::SinkFixture {
 protected:
  GateTest() {
    producer_->chroma_in = slot_;
    sink_ = build(1, [](zc_sink::Build& b) { b.cap_dims = {1000, 1000}; });
  }
  // Whether the frame reached the chroma worker.
  bool gate(std::uint64_t now_us, bool key, const std::optional<std::vector<cv::DirtyRect>>& rects) {
    sink_->callback.chroma_gate(key, ++fid_, now_us, rects, frame_.get());
    return slot_->take().has_value();
  }
  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  std::shared_ptr<zc_sink::ChromaSlot> slot_ = std::make_shared<zc_sink::ChromaSlot>();
  std::shared_ptr<zc_sink::ZcSink> sink_;
  std::uint32_t fid_ = 0;
};

TEST_F(GateTest, MotionPassesKeysHeartbeatsAndSceneCutsOnly) {
  const std::vector<cv::DirtyRect> small{{0, 0, 10, 10}};
  const std::vector<cv::DirtyRect> half{{0, 0, 1000, 500}};
  const std::uint64_t t0 = 1'000'000;
  constexpr std::uint64_t kFrame = 16'667;
  std::vector<std::uint64_t> passed;
  // 60 fps of small damage for one second: the first frame (chroma never fed)
  // and then one per heartbeat.
  for (std::uint64_t i = 0; i < 60; ++i)
    if (gate(t0 + i * kFrame, false, small)) passed.push_back(i);
  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed.front(), 0u);
  for (std::size_t i = 1; i < passed.size(); ++i) {
    const std::uint64_t gap = (passed[i] - passed[i - 1]) * kFrame;
    EXPECT_GE(gap, CHROMA_HEARTBEAT_US);
    EXPECT_LT(gap, CHROMA_HEARTBEAT_US + kFrame);
  }
  std::uint64_t t = t0 + 60 * kFrame;
  EXPECT_TRUE(gate(t += kFrame, true, small));    // a key always passes
  EXPECT_FALSE(gate(t += kFrame, false, small));  // still in motion
  EXPECT_TRUE(gate(t += kFrame, false, half));    // the rising edge into large damage
  EXPECT_FALSE(gate(t += kFrame, false, half));   // sustained large damage rides the heartbeat
  EXPECT_FALSE(gate(t += kFrame, false, std::nullopt));
  EXPECT_FALSE(gate(t += kFrame, false, small));
  EXPECT_TRUE(gate(t += kFrame, false, std::vector<cv::DirtyRect>{}));  // an empty list is large damage again
  // No hand-off is a delivery: the worker advances the chroma fid itself.
  EXPECT_EQ(sink_->callback.last_chroma_fid->load(), 0u);
}

TEST_F(GateTest, NoGateHandsOffEveryFrame) {
  zc_sink::testing::ScopedSwitches off(std::nullopt, true);
  const std::vector<cv::DirtyRect> small{{0, 0, 10, 10}};
  for (std::uint64_t i = 0; i < 30; ++i) EXPECT_TRUE(gate(1'000'000 + i * 16'667, false, small));
}

TEST_F(GateTest, GatedFramesBecomeTheSettleCandidate) {
  auto queue = std::make_shared<capture_mac::testing::ManualQueue>();
  producer_->chroma_settle = ChromaSettle::create({.stash = std::make_shared<pixels::SettleStash>(),
                                                   .requested_fid = std::make_shared<std::atomic<std::uint32_t>>(0),
                                                   .last_base_fid = producer_->last_base_fid,
                                                   .last_chroma_fid = producer_->last_chroma_fid,
                                                   .motion_until_us = producer_->motion_until_us,
                                                   .slot = slot_,
                                                   .generation = [this] { return chain_->generation(); },
                                                   .queue = queue,
                                                   .now_us = [] { return std::uint64_t{2'000'000}; }});
  sink_ = build(1, [](zc_sink::Build& b) { b.cap_dims = {1000, 1000}; });
  const std::vector<cv::DirtyRect> small{{0, 0, 10, 10}};
  ASSERT_TRUE(gate(1'000'000, false, small));   // first frame: starved
  ASSERT_FALSE(gate(1'016'667, false, small));  // motion: base only, stashed
  producer_->last_base_fid->store(fid_);
  queue->run_until(queue->now_us() + 300'000);  // the hold expires with nothing newer
  const auto settled = slot_->take();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->first.fid, fid_);
  EXPECT_FALSE(settled->second);
}

}  // namespace
}  // namespace tavric_host::capture_mac::chroma
