#include "host/capture/capture_mac/chain_floor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/native_policy/book.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::chain {
namespace {

using std::chrono::milliseconds;

// Chains live for the process: every test takes ids nobody used before.
std::uint32_t floor_sid() {
  static std::atomic<std::uint32_t> next{7000};
  return next.fetch_add(1);
}

// Ladders whose only answer is the stream's start-up geometry hold.
struct HoldLadders final : chain_ladder::Ladders {
  bool hold = false;
  void ensure(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void bind_source(std::uint32_t, std::uint64_t) override {}
  std::uint32_t fps_cap(std::uint32_t) override { return 0; }
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t) override { return std::nullopt; }
  chain_ladder::PlatformTargets targets(std::uint32_t) override { return {}; }
  bool startup_geometry_hold(std::uint32_t) const override { return hold; }
};

// A chain showing a Retina display (2880 x 1800 coded, 1440 x 900 logical),
// handed a run's tables (its band, the host's native book), ladders and game
// mode as a capture run's owner hands them.
struct FloorRig {
  std::shared_ptr<game_mode::GameMode> game = std::make_shared<game_mode::GameMode>();
  std::shared_ptr<HoldLadders> ladders = std::make_shared<HoldLadders>();
  std::shared_ptr<chain_api::ChainTables> tables = [] {
    auto t = std::make_shared<chain_api::ChainTables>();
    t->band = std::make_shared<adaptive::GeometryBand>();
    t->native_book = native_policy::Book::make();
    return t;
  }();
  std::shared_ptr<CaptureChain> chain = std::make_shared<CaptureChain>(
      floor_sid(), ChainOptions{.ladders = chain_ladder::ChainLadders(ladders), .game_mode = game});
  std::uint64_t gen = 0;

  FloorRig() {
    chain->hand_tables(tables);
    chain->init_source(SourceSel::display(1));
    gen = chain->generation();
    chain->publish_desktop_geometry(DesktopGeometry{gen, SourceSel::display(1), {2880, 1800}, {1440, 900}, 2000});
  }
  std::string band() const { return tables->band->label(); }
};

constexpr Dims kRetina{2880, 1800};

TEST(ChainFloor, SizesTheDesktopByRateViewAndHolds) {
  struct Case {
    const char* what;
    std::uint32_t bps;
    bool adaptive, fit, game, enabled, hold, native_hold;
    Dims floor;
    const char* band;
  };
  const Case cases[] = {
      {"adaptive at 2 Mbps: the logical size",
       2'000'000,
       true,
       false,
       false,
       true,
       false,
       false,
       {1440, 896},
       "logical"},
      {"adaptive at 600 kbps: at most 1280 x 800",
       600'000,
       true,
       false,
       false,
       true,
       false,
       false,
       {1280, 800},
       "floor"},
      {"fit asks for the floor too", 600'000, false, true, false, true, false, false, {1280, 800}, "floor"},
      {"above 3 Mbps: the source size", 3'500'000, true, false, false, true, false, false, kRetina, "full"},
      {"the start-up hold keeps a fast link at the logical band",
       3'500'000,
       true,
       false,
       false,
       true,
       true,
       false,
       {1440, 896},
       "logical"},
      {"the start-up hold still floors a slow link",
       600'000,
       true,
       false,
       false,
       true,
       true,
       false,
       {1280, 800},
       "floor"},
      {"switched off", 600'000, true, false, false, false, false, false, kRetina, "full"},
      {"game mode", 600'000, true, false, true, true, false, false, kRetina, "full"},
      {"neither adaptive nor fit", 600'000, false, false, false, true, false, false, kRetina, "full"},
      {"the primary's native start-up holds the view off", 600'000, true, false, false, true, false, true, kRetina,
       "full"},
      {"no rate yet", 0, true, false, false, true, false, false, kRetina, "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::env::Switch<bool>::ScopedOverride enabled(display::testing::desktop_floor_switch(), c.enabled);
    FloorRig rig;
    std::optional<native_policy::SessionPolicy> session;
    std::optional<native_policy::PumpPolicy> pump;
    if (c.native_hold) {
      // A native viewer whose pump has not had its start-up key yet.
      auto reserved = rig.tables->native_book->reserve(
          true, true,
          {std::make_shared<std::atomic<std::uint32_t>>(1'000'000),
           std::make_shared<std::atomic<std::uint32_t>>(1'000'000), std::make_shared<std::atomic<bool>>(false)});
      ASSERT_TRUE(reserved.has_value());
      session.emplace(std::move(*reserved));
      auto attached = session->policy()->attach();
      ASSERT_TRUE(attached.has_value());
      pump.emplace(std::move(*attached));
      ASSERT_TRUE(rig.tables->native_book->primary_native_startup_hold());
    }
    rig.chain->hints().target_bitrate.store(c.bps);
    rig.chain->hints().adaptive.store(c.adaptive);
    rig.chain->hints().fit.store(c.fit);
    rig.game->set(c.game);
    rig.ladders->hold = c.hold;
    rig.tables->band->note("unset");
    EXPECT_EQ(rig.chain->floor_target_dims(kRetina, kRetina, rig.gen), c.floor);
    EXPECT_EQ(rig.band(), c.band);
    // Without a viewport or game mode's halving the H.264 baseline is the
    // capture size, so the H.264 target is the floor's.
    if (!c.game) EXPECT_EQ(rig.chain->h264_target_dims(2880, 1800, rig.gen), c.floor);
  }
}

// The floor may only shrink what the viewport fit already chose, and a
// geometry that no longer matches what is captured gives no floor.
TEST(ChainFloor, ComposesWithTheBaselineAndTheStoredGeometry) {
  const platform::env::Switch<bool>::ScopedOverride enabled(display::testing::desktop_floor_switch(), true);
  FloorRig rig;
  rig.chain->hints().adaptive.store(true);
  rig.chain->hints().target_bitrate.store(600'000);
  EXPECT_EQ(rig.chain->floor_target_dims(kRetina, {992, 620}, rig.gen), (Dims{992, 620})) << "a smaller fit stays";
  EXPECT_EQ(rig.chain->floor_target_dims(kRetina, {1920, 1200}, rig.gen), (Dims{1280, 800}));
  EXPECT_EQ(rig.chain->floor_target_dims({1920, 1200}, {1920, 1200}, rig.gen), (Dims{1920, 1200}))
      << "another capture size does not match the stored geometry";
  EXPECT_EQ(rig.band(), "full");
  rig.chain->set_source(SourceSel::display(1));
  EXPECT_EQ(rig.chain->floor_target_dims(kRetina, kRetina, rig.chain->generation()), kRetina)
      << "a source switch forgets the geometry";
}

TEST(ChainFloor, ComposeOnlyShrinksTheBaseline) {
  struct Case {
    const char* what;
    Dims baseline;
    std::optional<Dims> floor;
    Dims out;
  };
  const Case cases[] = {
      {"no floor", {1920, 1200}, std::nullopt, {1920, 1200}},
      {"smaller in both", {1920, 1200}, Dims{1280, 800}, {1280, 800}},
      {"larger in both", {992, 620}, Dims{1280, 800}, {992, 620}},
      // The capture's aspect fitted into 1280 x 896, the smaller side of each.
      {"larger in one side only", {1440, 896}, Dims{1280, 1000}, {1280, 800}},
      {"the refit reaches the capture size", {2880, 1800}, Dims{2880, 2000}, {2880, 1800}},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_desktop_floor(kRetina, c.baseline, c.floor), c.out) << c.what;
}

// A retired generation's ask gets the baseline and neither moves the band
// history nor the band: the current owner's pending upgrade still takes its
// two seconds.
TEST(ChainFloor, AStaleGenerationLeavesTheHistoryAlone) {
  const platform::env::Switch<bool>::ScopedOverride enabled(display::testing::desktop_floor_switch(), true);
  const platform::env::Switch<bool>::ScopedOverride steady(adaptive::BAND_HYSTERESIS, false);
  std::atomic<std::uint64_t> generation{5};
  auto t = adaptive::FloorInstant{} + std::chrono::hours(1);
  ChainFloor floor(floor_sid(), generation, [&t] { return t; });
  auto tables = std::make_shared<chain_api::ChainTables>();
  tables->band = std::make_shared<adaptive::GeometryBand>();
  floor.hand_tables(tables);
  chain_api::ChainHints hints;
  hints.adaptive.store(true);
  const chain_ladder::ChainLadders ladders;
  const ChainFloor::Reads reads{.hints = hints, .game_mode = nullptr, .ladders = ladders};
  const auto ask = [&](std::uint64_t gen, std::uint32_t bps, milliseconds at) {
    hints.target_bitrate.store(bps);
    t = adaptive::FloorInstant{} + std::chrono::hours(1) + at;
    return floor.target(reads, {.cap = kRetina, .logical = Dims{1440, 900}, .baseline = kRetina, .generation = gen});
  };

  EXPECT_EQ(ask(5, 600'000, milliseconds(0)), (Dims{1280, 800}));
  EXPECT_EQ(ask(5, 1'000'000, milliseconds(1000)), (Dims{1280, 800}));  // an upgrade waits 2 s
  EXPECT_EQ(ask(4, 0, milliseconds(1200)), kRetina);
  EXPECT_EQ(tables->band->label(), "floor");
  EXPECT_EQ(ask(5, 1'000'000, milliseconds(2000)), (Dims{1280, 800})) << "the pending upgrade was kept";
  EXPECT_EQ(ask(5, 1'000'000, milliseconds(3000)), (Dims{1440, 896}));
  EXPECT_EQ(tables->band->label(), "logical");

  // Tables that are gone note nothing and hold nothing off.
  tables.reset();
  EXPECT_EQ(ask(5, 1'000'000, milliseconds(3500)), (Dims{1440, 896}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::chain
