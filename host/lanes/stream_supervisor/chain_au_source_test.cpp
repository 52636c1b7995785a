/*
 * Checks ChainAuSource against a real registry row and a fake set of chains. Stream 2 has both a
 * row and a sender, stream 3 has neither, so the tests can tell a refusal over the generation from
 * one over a missing chain. The fake's audience count shows whether a refused call touched the
 * chain.
 */
#include "host/lanes/stream_supervisor/chain_au_source.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
namespace sm = stream_mgr;

// Chains live for some streams; counts each stream's audience as a chain does.
class FakeChains final : public LiveChains {
 public:
  std::optional<rt::broadcast::Receiver<video_au::BaseAu>> subscribe_base(std::uint32_t sid) override {
    auto it = senders.find(sid);
    if (it == senders.end()) return std::nullopt;
    return it->second.subscribe();
  }
  void note_real_base_subscriber(std::uint32_t sid) override {
    // A stream seen for the first time starts at 0 here, and the count stops at 2: three
    // subscribers give 1, 2, 2.
    std::uint32_t& n = audience[sid];
    n = n < 2 ? n + 1 : 2;
  }
  std::map<std::uint32_t, rt::broadcast::Sender<video_au::BaseAu>> senders;
  std::map<std::uint32_t, std::uint32_t> audience;
};

class ChainAuSourceTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The registry is reached through free functions and outlives the fixture, so it is cleared
    // before and after each test.
    sm::testing::reset();
    sm::StreamDesc row;
    row.source = sm::SourceSel::window(77);
    row.label = "Notes";
    row.state = sm::StreamState::active();
    row.chain_gen = 40;
    row.sid = sm::StreamId(2);
    row.confirm_gen = 5;
    sm::testing::insert_row(row);
    // Only the sender is kept; subscribe_base makes each receiver from it.
    chains_->senders.emplace(2, rt::broadcast::channel<video_au::BaseAu>(4).first);
  }
  void TearDown() override { sm::testing::reset(); }

  std::shared_ptr<FakeChains> chains_ = std::make_shared<FakeChains>();
  ChainAuSource source_{chains_};
};

TEST_F(ChainAuSourceTest, ABoundSubscriptionRefusesAMovedGenerationWithoutSubscribing) {
  struct Case {
    std::optional<std::uint32_t> expected;
    bool bound;
  };
  // The refusal runs first, while the audience is still 0; the two bound cases then take it to 1
  // and 2.
  const Case cases[] = {{4, false}, {std::nullopt, true}, {5, true}};
  std::uint32_t audience = 0;
  for (const Case& c : cases) {
    auto sub = source_.subscribe_bound(2, c.expected);
    EXPECT_EQ(sub.has_value(), c.bound);
    audience = c.bound ? std::min(audience + 1, 2u) : audience;
    EXPECT_EQ(chains_->audience[2], audience);  // refused: the audience is unchanged
    if (!sub) continue;
    EXPECT_EQ(sub->gen, 5u);
    EXPECT_EQ(sub->source_gen, 40u);
    EXPECT_EQ(sub->source, (wire::SourceIdent{true, 77, "Notes"}));
    EXPECT_FALSE(sub->chroma.has_value());
    EXPECT_FALSE(sub->startup);
  }
}

TEST_F(ChainAuSourceTest, UnknownStreamsAndStreamsWithoutAChainGiveNothing) {
  EXPECT_EQ(source_.subscribe(3), std::nullopt);  // no chain ever started
  // Stream 3 passes the generation check here, as none is expected, and is refused for want of a
  // chain.
  EXPECT_EQ(source_.subscribe_bound(3, std::nullopt), std::nullopt);
  EXPECT_EQ(source_.source(3), std::nullopt);
  EXPECT_EQ(source_.confirm_gen(3), 0u);
  EXPECT_EQ(source_.expected_src_gen(3), 0u);
  EXPECT_EQ(source_.confirm_gen(2), 5u);
  EXPECT_EQ(source_.expected_src_gen(2), 40u);
  // The reference source never offers native AV1 or chroma and never refuses
  // a primary subscription for AV1 exclusivity.
  EXPECT_EQ(source_.subscribe_native_av1(2, std::nullopt), std::nullopt);
  EXPECT_EQ(source_.subscribe_chroma(2), std::nullopt);
  EXPECT_FALSE(source_.native_av1_requested());
  EXPECT_FALSE(source_.av1_exclusive(0));
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
