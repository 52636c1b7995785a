/*
 * Checks the counter through its public calls: wrap counting, clones drawing from several threads,
 * giving back the last number and the range of random starts. Starts just below 65536 make the
 * wrap come within a few calls.
 */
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
  // The counter stands at 65537 here; 65536 more calls bring it to 131073, and 131072 >> 16 is 2.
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
  // 4002 numbers from 65000 leave the counter at 69002, past 65536 once.
  EXPECT_EQ(s->roll_over_count(), 1u);
}

// A number drawn for a packet that never went out is handed out again, so
// the stream has no gap; only the last number handed out can come back,
// also across the wrap, and never one that was not handed out.
TEST(RtpSequencerTest, OnlyTheLastNumberHandedOutCanBeGivenBack) {
  auto s = Sequencer::starting_at(65535);
  EXPECT_FALSE(s->give_back(65534)) << "nothing handed out yet";
  EXPECT_EQ(s->next_sequence_number(), 65535);
  EXPECT_EQ(s->next_sequence_number(), 0);
  EXPECT_EQ(s->roll_over_count(), 1u);
  EXPECT_FALSE(s->give_back(65535)) << "not the last one";
  EXPECT_TRUE(s->give_back(0));
  // The counter is back at 65536, so the last number out is 65535 again, before the wrap.
  EXPECT_EQ(s->roll_over_count(), 0u);
  EXPECT_TRUE(s->give_back(65535));
  // The counter equals the start again, and that alone refuses 65534, although it is the number
  // just below.
  EXPECT_FALSE(s->give_back(65534)) << "before the first number";
  auto c = s->clone();
  EXPECT_EQ(c->next_sequence_number(), 65535);
  EXPECT_EQ(s->next_sequence_number(), 0);
  EXPECT_EQ(s->next_sequence_number(), 1);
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
  // Sixteen equal draws out of 32768 values are too unlikely to make this flaky.
  EXPECT_GT(starts.size(), 1u);
}

}  // namespace
}  // namespace platform::webrtc::rtp
