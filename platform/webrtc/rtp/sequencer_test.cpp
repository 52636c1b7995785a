#include "platform/webrtc/rtp/sequencer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace platform::webrtc::rtp {
namespace {

TEST(RtpSequencerTest, CountsRollOversOfTheNumbersHandedOut) {
  auto s = Sequencer::starting_at(65534);
  EXPECT_EQ(s->roll_over_count(), 0u);
  EXPECT_EQ(s->next_sequence_number(), 65534);
  EXPECT_EQ(s->roll_over_count(), 0u);
  EXPECT_EQ(s->next_sequence_number(), 65535);
  EXPECT_EQ(s->roll_over_count(), 0u);
  EXPECT_EQ(s->next_sequence_number(), 0);
  EXPECT_EQ(s->roll_over_count(), 1u);
  for (int i = 0; i < 65536; ++i) s->next_sequence_number();
  EXPECT_EQ(s->roll_over_count(), 2u);
}

TEST(RtpSequencerTest, ClonesShareOneCounterAcrossThreads) {
  auto s = Sequencer::starting_at(65000);
  auto c = s->clone();
  EXPECT_EQ(s->next_sequence_number(), 65000);
  EXPECT_EQ(c->next_sequence_number(), 65001);
  EXPECT_EQ(s->roll_over_count(), c->roll_over_count());
  std::vector<std::vector<std::uint16_t>> got(4);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t, h = s->clone()] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(h->next_sequence_number());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint16_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);  // none handed out twice
  EXPECT_EQ(s->roll_over_count(), 1u);
}

TEST(RtpSequencerTest, RandomStartsDifferAndStayInTheLowerHalf) {
  std::set<std::uint16_t> starts;
  for (int i = 0; i < 16; ++i) {
    auto s = Sequencer::random();
    ASSERT_TRUE(s) << s.error().message;
    std::uint16_t n = (*s)->next_sequence_number();
    EXPECT_LT(n, 0x8000);
    starts.insert(n);
  }
  EXPECT_GT(starts.size(), 1u);
}

}  // namespace
}  // namespace platform::webrtc::rtp
