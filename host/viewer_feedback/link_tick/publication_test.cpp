/*
 * Checks the pass decisions through tables of inputs and expected results, many of them on both
 * sides of a threshold so that an off-by-one comparison shows up. The start-up gate is tested as a
 * sequence instead, since each call builds on the state the previous one left. The table loops
 * stream the inputs or a label to tell which case failed.
 */
#include "host/viewer_feedback/link_tick/publication.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace tavric_host::link_tick {
namespace {

using media_core::ladder::Tier;

// Without a tier 1,500,000 is refused and 1,500,001 allowed; `Main` turns at 3,000,000. HEVC
// preference matters only without a tier, so `Main` passes with it set.
TEST(ChromaPermission, RateConditionByTier) {
  struct Case {
    bool chroma444;
    std::optional<Tier> tier;
    std::uint32_t rung;
    bool hevc;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, 1'500'000, false, false},   {true, std::nullopt, 1'500'001, false, true},
      {true, std::nullopt, 1'500'001, true, false},  // HEVC preferred
      {true, Tier::Main, 2'999'999, false, false},     {true, Tier::Main, 3'000'000, false, true},
      {true, Tier::Main, 3'000'000, true, true},       {true, Tier::Av1, 4'294'967'295U, false, false},
      {false, std::nullopt, 24'000'000, false, false}, {false, Tier::Main, 24'000'000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chroma_rate_condition(c.chroma444, c.tier, c.rung, c.hevc), c.permitted)
        << c.chroma444 << " " << (c.tier ? media_core::ladder::tier_name(*c.tier) : "none") << " " << c.rung;
  }
}

TEST(ChromaPermission, CodecChoiceOfTheLadderState) {
  struct Case {
    std::optional<Tier> tier;
    bool prefers_hevc;
    std::uint8_t policy;
    bool hevc_built;
    std::uint8_t choice;
  };
  // Policy 2 overrides the tier: `Av1` gives 1 with HEVC built and 0 without. The last row keeps
  // `Av1` at 2, because policy 0 promotes only choice 0.
  const std::vector<Case> cases = {
      {Tier::Av1, false, 0, false, 2},   {Tier::Main, false, 0, false, 0},   {Tier::Main, false, 0, true, 1},
      {std::nullopt, true, 0, false, 1}, {std::nullopt, false, 0, false, 0}, {Tier::Av1, false, 2, true, 1},
      {Tier::Av1, false, 2, false, 0},   {Tier::Main, false, 1, true, 2},    {Tier::Av1, false, 0, true, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ladder_codec_choice(c.tier, c.prefers_hevc, c.policy, c.hevc_built), c.choice)
        << (c.tier ? media_core::ladder::tier_name(*c.tier) : "none") << " " << c.prefers_hevc << " " << int{c.policy}
        << " " << c.hevc_built;
  }
}

TEST(ChromaPermission, PublicationLiveness) {
  EXPECT_TRUE(publication_live(10'000, false));
  EXPECT_FALSE(publication_live(10'001, false));
  EXPECT_TRUE(publication_live(std::numeric_limits<std::uint64_t>::max(), true));
}

TEST(ChromaPermission, BudgetRowReadings) {
  struct Limiter {
    std::uint64_t ack_ms;
    std::uint64_t submit_us;
    std::string_view limiter;
  };
  // The row with 251 ms and 50,000 us meets both conditions and expects "link", which pins the
  // order of the checks. At 8,000 us the result is still "none", as the encode comparison is
  // strict.
  for (const Limiter& c : std::vector<Limiter>{
           {251, 0, "link"}, {251, 50'000, "link"}, {250, 8'001, "encode"}, {250, 8'000, "none"}, {0, 0, "none"}}) {
    EXPECT_EQ(budget_limiter(c.ack_ms, c.submit_us), c.limiter) << c.ack_ms << " " << c.submit_us;
  }
  struct Headroom {
    std::uint64_t delivery;
    std::uint32_t rung;
    std::uint64_t pct;
  };
  // A rung of 0 divides by 1, so 1,000 bytes/s gives 800,000 percent, cut to 999. The largest
  // delivery would wrap without saturation.
  for (const Headroom& c : std::vector<Headroom>{{750'000, 6'000'000, 100},
                                                 {375'000, 6'000'000, 50},
                                                 {1'000, 0, 999},
                                                 {0, 0, 0},
                                                 {std::numeric_limits<std::uint64_t>::max(), 1, 999},
                                                 {750'000, 100'000, 999}}) {
    EXPECT_EQ(link_headroom_pct(c.delivery, c.rung), c.pct) << c.delivery << " " << c.rung;
  }
}

TEST(ChromaPermission, StartupGateCountsFreshFramesBeyondItsBaseline) {
  constexpr std::uint64_t kGateNow = 50'000'000;
  ChromaGate gate;  // 30 frames, 1,000 ms
  gate.baseline_floor = 10;
  bool open = false;
  // Waiting: the baseline is at least the floor.
  evaluate_chroma_gate(gate, open, GateSample{kGateNow, 4}, kGateNow);
  EXPECT_EQ(gate.state, kGateCounting);
  // The sample had 4 frames, so the floor of 10 wins, and opening now takes 40 frames in total.
  EXPECT_EQ(gate.baseline, 10U);
  // A sample older than the window keeps the gate counting, however many frames.
  evaluate_chroma_gate(gate, open, GateSample{kGateNow - 1'000'001, 500}, kGateNow);
  EXPECT_FALSE(open);
  evaluate_chroma_gate(gate, open, std::nullopt, kGateNow);
  EXPECT_FALSE(open);
  // A sample exactly 1,000,000 us old is still fresh, so it is judged on its frames: 39 - 10 = 29,
  // one short of 30.
  evaluate_chroma_gate(gate, open, GateSample{kGateNow - 1'000'000, 39}, kGateNow);
  EXPECT_FALSE(open);
  EXPECT_EQ(gate.state, kGateCounting);
  evaluate_chroma_gate(gate, open, GateSample{kGateNow + 5, 40}, kGateNow);  // a sample from the future is fresh
  EXPECT_TRUE(open);
  EXPECT_EQ(gate.state, kGateOpen);

  // Fewer frames than the baseline count as none; a huge window is always fresh.
  ChromaGate always;
  // Multiplying this window by 1,000 would overflow, so the gate skips the age comparison and
  // accepts samples dated 0.
  always.fresh_ms = std::numeric_limits<std::uint64_t>::max();
  always.frames_required = 1;
  bool opened = false;
  evaluate_chroma_gate(always, opened, GateSample{0, 100}, kGateNow);
  // The baseline is at least 100 by now; 50 - 100 in unsigned arithmetic would be huge and open
  // the gate at once.
  evaluate_chroma_gate(always, opened, GateSample{0, 50}, kGateNow);
  EXPECT_FALSE(opened);
  evaluate_chroma_gate(always, opened, GateSample{0, std::numeric_limits<std::uint64_t>::max()}, kGateNow);
  EXPECT_TRUE(opened);
}

TEST(ChromaPermission, ProbedLanesCarryTheStep) {
  // Chain 0 stands at generation 5 with a codec choice, chain 2 at 7 without one. Chain 3 is left
  // out so that its lookup finds no targets.
  const std::map<std::uint32_t, ChainTargetsView> chains = {{0, {5, 0}}, {2, {7, std::nullopt}}};
  const auto targets_of = [&](std::uint32_t sid) -> std::optional<ChainTargetsView> {
    const auto it = chains.find(sid);
    return it == chains.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    const char* what;
    std::optional<std::vector<ProbedLane>> snapshot;
    Tier tier;
    bool at_target;
  };
  // A lane's value must be strictly below its chain's generation: 4 against 5 passes, 5 against 5
  // does not. With lanes 0 and 3 the first passes, so that row shows one failing lane is enough.
  const std::vector<Case> cases = {
      {"no probe under way", std::nullopt, Tier::Main, true},
      {"main tier, newer targets with a codec", std::vector<ProbedLane>{{0, 4}}, Tier::Main, true},
      {"targets not yet newer", std::vector<ProbedLane>{{0, 5}}, Tier::Main, false},
      {"AV1 tier but a codec choice", std::vector<ProbedLane>{{0, 4}}, Tier::Av1, false},
      {"AV1 tier without a codec choice", std::vector<ProbedLane>{{2, 6}}, Tier::Av1, true},
      {"main tier without a codec choice", std::vector<ProbedLane>{{2, 6}}, Tier::Main, false},
      {"a chain without targets", std::vector<ProbedLane>{{0, 4}, {3, 0}}, Tier::Main, false},
      {"an empty snapshot", std::vector<ProbedLane>{}, Tier::Main, true},
  };
  for (const Case& c : cases) EXPECT_EQ(probed_lanes_at_target(c.snapshot, targets_of, c.tier), c.at_target) << c.what;
}

TEST(PassWindowTest, FullAndCapacityWindows) {
  struct Case {
    std::uint64_t now_us;
    bool capacity;
    std::uint64_t previous;
    PassWindow window;
  };
  // A full pass at 60.5 s starts at 50, or at 55 when the previous window ended there. A capacity
  // pass ignores that end, so 58 still gives 57. At 2 s the start stays at 0 instead of wrapping.
  const std::vector<Case> cases = {
      {60'500'000, false, 0, {50, 60}},
      {60'500'000, false, 55, {55, 60}},
      {60'500'000, true, 58, {57, 60}},
      {2'000'000, false, 0, {0, 2}},
      {2'000'000, true, 0, {0, 2}},
      {std::numeric_limits<std::uint64_t>::max(), false, 0, {18'446'744'073'699, 18'446'744'073'709}},
  };
  for (const Case& c : cases) EXPECT_EQ(pass_window(c.now_us, c.capacity, c.previous), c.window) << c.now_us;
}

TEST(PassWindowTest, Median) {
  EXPECT_EQ(median_of({}), 0U);
  const std::vector<std::uint64_t> odd{30, 10, 20};
  const std::vector<std::uint64_t> even{40, 10, 30, 20};
  EXPECT_EQ(median_of(odd), 20U);
  // Index 4 / 2 = 2 of 10, 20, 30, 40 is 30: the upper middle element, not the average 25.
  EXPECT_EQ(median_of(even), 30U);
}

}  // namespace
}  // namespace tavric_host::link_tick
