/*
 * Checks the chain ladder table against fake ports and a real allocation registry, and the
 * start-up records read from the environment. Most table tests arm a chain with ensure, give it to
 * a session through the registry, run a tick and read what was published. Time is passed in by
 * hand, so ageing and expiry need no waiting. Settings on the fake ports, the controller
 * generation and registry entries are changed between calls, and the next call is expected to see
 * them. The HostPorts tests use the host's own ports and read the shared hints, the encoder plan
 * or the ports' answers instead.
 */
#include "host/encode/chain_ladder/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/encode/chain_ladder/ports.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::chain_ladder {
namespace {

using ladder_alloc::Allocation;
using ladder_alloc::AllocRegistry;
using media_core::ladder::Tier;
using platform::env::ScopedVar;

// Microseconds, so 100 seconds. Being well above zero, it leaves room for a test to tell a real
// time from an unset one.
constexpr std::uint64_t kNow = 100'000'000;

// One fresh registry, fake port set and table per test. Log lines are part of what is checked, so
// the global receiver is replaced for the length of each test.
class TableTest : public ::testing::Test {
 protected:
  // The receiver goes in before the table is made, so the counts cover everything logged from the
  // first ensure on. The info filter must stay low enough to let the counted lines through.
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
    ports = std::make_shared<testing::FakePorts>();
    // The generation is read through the lambda at each call, so a test changes controller by
    // assigning gen, without making a new table.
    table = ChainLadderTable::make(registry, ports, ladder_alloc::ControllerGen([this] { return gen.load(); }));
  }
  // The receiver is global to the process, so leaving it in place would let later tests log into
  // this one.
  void TearDown() override { platform::log::testing::reset_global(); }

  // Publishing again under the same id replaces that session's allocations, while a new id adds a
  // second session. Pass now when the tick runs well after kNow, or the allocation counts as
  // stale.
  void publish(std::uint64_t id, const std::vector<Allocation>& a, std::uint64_t now = kNow) {
    registry.publish_claimed_intent(id, a, now, true, std::nullopt, nullptr, std::nullopt);
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  std::atomic<std::uint64_t> gen{0};  // the controller generation the table reads
  AllocRegistry registry;
  std::shared_ptr<testing::FakePorts> ports;
  // Declared last, so the fixture lets go of the table before the ports, the registry and the gen
  // that its lambda reads.
  std::shared_ptr<ChainLadderTable> table;
};

// The viewer decodes both AV1 and HEVC unless a test clears a flag. With a tier, bps is the
// ceiling itself; without one, the chain runs at a rung of its ladder.
Allocation alloc(std::uint32_t sid, std::uint32_t bps, std::optional<Tier> tier = std::nullopt) {
  return Allocation{.sid = sid, .epoch = 1, .bps = bps, .av1 = true, .hevc = true, .tier = tier};
}

TEST(StartupRecords, BootstrapRung) {
  ScopedVar on("TAVRIC_WT_STARTUP_BOOTSTRAP", "1");
  struct Case {
    const char* mbps;
    std::uint64_t index;
    std::uint32_t bps;
  };
  // 5000 and 99999 Mbit/s do not fit 32 bits in bit/s, and no rung is at or below 0, so all three
  // give the top. Text that is no number counts as the default of 6, which is rung 2.
  for (const Case c : {Case{"5000", 0, 20'000'000}, Case{"0", 0, 20'000'000}, Case{"+3", 3, 3'000'000},
                       Case{"junk", 2, 6'000'000}, Case{"99999", 0, 20'000'000}}) {
    ScopedVar mbps("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS", c.mbps);
    const auto b = startup_bootstrap_from_env(20'000'000);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->phase, WtStartupBootstrap::Phase::Waiting);
    EXPECT_EQ(b->start_index, c.index) << c.mbps;
    EXPECT_EQ(b->bps, c.bps) << c.mbps;
  }
  // The switch must be exactly 1, so even "true" leaves the bootstrap off.
  ScopedVar off("TAVRIC_WT_STARTUP_BOOTSTRAP", "true");
  EXPECT_FALSE(startup_bootstrap_from_env(20'000'000));
}

TEST(StartupRecords, FirstKeyBudgetFromSlowStart) {
  ScopedVar on("TAVRIC_DC_FIRST_KEY_BUDGET", "1");
  // The spaces are deliberate: this value is trimmed before it is parsed.
  ScopedVar rtt("TAVRIC_DC_FIRST_KEY_RTT_MS", " 240 ");
  const auto f = first_key_budget_from_env(12'000'000);
  ASSERT_TRUE(f.has_value());
  // Four doublings: 65,700 bytes; the 400 k rung counts as 65,536 bytes/s.
  EXPECT_EQ(f->start_index, 5u);
  EXPECT_EQ(f->rung_bps, 400'000u);
  // Eight times 65,536. It exceeds the rung's own 400,000 because the byte rate has a floor, yet
  // stays under the slow-start cap of 8 x 65,700 = 525,600.
  EXPECT_EQ(f->target_bps, 524'288u);
  EXPECT_EQ(f->budget_bytes, 65'536u);
  EXPECT_EQ(f->rtt_us, 240'000u);
  // 1,000,000 / 10,000 us would be 100 rounds, cut to 64. The sum then sits at the 64-bit maximum,
  // so the top rung's 1.5 MB/s already fits.
  ScopedVar fast("TAVRIC_DC_FIRST_KEY_RTT_MS", "10");  // 64 doublings saturate
  EXPECT_EQ(first_key_budget_from_env(12'000'000)->start_index, 0u);
}

TEST_F(TableTest, EnsureIsIdempotentAndReArmingAServedChainDropsStartupRecords) {
  ScopedVar on("TAVRIC_WT_STARTUP_BOOTSTRAP", "1");
  ScopedVar mbps("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS", "3");
  table->ensure(1, 20'000'000, 4'000'000);
  EXPECT_TRUE(table->startup_geometry_hold(1));
  EXPECT_EQ(table->published_targets(1)->bitrate_bps, 3'000'000u);
  table->bind_source_checked(1, 5);
  // Binding a source has moved the revision off 0, so a re-arm by the next ensure would show as a
  // fall back to 0.
  const auto revision = table->source_plan(1)->revision;
  table->ensure(1, 20'000'000, 4'000'000);
  EXPECT_EQ(table->source_plan(1)->revision, revision);
  EXPECT_EQ(log->count("chain ladder armed"), 1u);

  // From here the chain has a session, which is what makes the next arming differ from the first.
  publish(1, {alloc(1, 10'000'000)});
  table->tick_all_at(kNow, {});
  // A different top rate forces a new arming, where the same arguments above did nothing. The
  // environment still enables the bootstrap, so the missing hold comes from the chain being
  // served.
  table->ensure(1, 12'000'000, 4'000'000);  // served: no bootstrap this time
  EXPECT_FALSE(table->startup_geometry_hold(1));
  EXPECT_EQ(table->source_plan(1)->revision, 0u);
}

// Capture reads a stream's start-up geometry hold through the ladders it
// was handed, which answer the table's own.
TEST_F(TableTest, ChainLaddersAnswerTheTablesStartupGeometryHold) {
  ScopedVar on("TAVRIC_WT_STARTUP_BOOTSTRAP", "1");
  // Made before the ladder exists, so the later true shows that the answer is read from the table
  // at each call and not copied here.
  const ChainLadders ladders(table);
  EXPECT_FALSE(ladders.startup_geometry_hold(1));  // no ladder yet
  table->ensure(1, 20'000'000, 4'000'000);
  EXPECT_TRUE(ladders.startup_geometry_hold(1));
  EXPECT_FALSE(ladders.startup_geometry_hold(2));
}

TEST_F(TableTest, CeilingPicksTheRungWithinFivePercent) {
  table->ensure(1, 20'000'000, 4'000'000);
  // 1.45 M is 50,000 short of the 1.5 M rung, about 3.3 percent, so that rung is still chosen and
  // not the one below.
  publish(1, {alloc(1, 1'450'000, Tier::Main)});
  table->tick_all_at(kNow, {});
  const auto t = table->published_targets(1);
  EXPECT_EQ(t->step, 4u);                 // the 1.5 M rung
  EXPECT_EQ(t->bitrate_bps, 1'450'000u);  // ceiling-bound: the ceiling itself
  // One fifth of the bitrate: 1,450,000 / 5.
  EXPECT_EQ(t->chroma_bps, 290'000u);
  EXPECT_TRUE(table->recovery_budget_eligible(1, kNow));
  // Without a tier the chain follows its ladder's rung.
  publish(1, {alloc(1, 1'450'000)});
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->published_targets(1)->bitrate_bps, 1'500'000u);
  // Eligibility goes with the bound ceiling: the same rate without a tier does not qualify.
  EXPECT_FALSE(table->recovery_budget_eligible(1, kNow));
}

// Two different states: a quiet session leaves the last targets standing, while the end of the
// last session idles the chain and tells the ports.
TEST_F(TableTest, ChainWithoutSessionsHoldsThenIdles) {
  table->ensure(1, 20'000'000, 4'000'000);
  publish(7, {alloc(1, 6'000'000)});
  table->tick_all_at(kNow, {});
  const auto held = table->published_targets(1);
  // The session goes quiet: no ceiling, but the registry still serves the stream.
  table->tick_all_at(kNow + 6'000'000, {});
  // A second quiet tick, to show that the holding line is logged once and not on every tick.
  table->tick_all_at(kNow + 7'000'000, {});
  EXPECT_EQ(log->count("chain has no entitled subscriber — holding last targets sid=1"), 1u);
  EXPECT_EQ(table->published_targets(1), held);
  EXPECT_FALSE(ports->idle_flags.contains(1));
  // Forgetting the session, not the passing of time, is what lets the chain idle.
  registry.forget(7);
  table->tick_all_at(kNow + 8'000'000, {});
  EXPECT_EQ(log->count("chain idled — every serving session ended sid=1"), 1u);
  EXPECT_EQ(ports->idle_flags.at(1), true);
  // Stamped with the tick's own time. At the default kNow it would be 9 seconds old, and 6 seconds
  // already counted as quiet.
  publish(8, {alloc(1, 6'000'000)}, kNow + 9'000'000);
  table->tick_all_at(kNow + 9'000'000, {});
  EXPECT_EQ(ports->idle_flags.at(1), false);
  EXPECT_EQ(log->count("chain resumed — a session is served again sid=1"), 1u);
}

TEST_F(TableTest, BootstrapReleasesAfterFiveSecondsOfFeedback) {
  ScopedVar on("TAVRIC_WT_STARTUP_BOOTSTRAP", "1");
  ScopedVar mbps("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS", "3");
  table->ensure(0, 20'000'000, 4'000'000);
  publish(1, {alloc(0, 10'000'000)});
  // The allocation alone does not start the 5 seconds; that takes a feedback report, which is
  // noted after this tick.
  table->tick_all_at(kNow, {});  // no feedback yet: still waiting
  registry.note_report(1, kNow, 1);
  const std::uint64_t t = kNow + 1;
  struct Step {
    std::uint64_t at;
    bool hold;
    std::uint32_t bps;
  };
  // The tick at t starts the count. One microsecond short of 5 seconds the 3 M clamp still holds;
  // at exactly 5 seconds it ends and the rate goes to 6 M, the rung that the 10 M allocation
  // gives.
  for (const Step s :
       {Step{t, true, 3'000'000}, Step{t + 4'999'999, true, 3'000'000}, Step{t + 5'000'000, false, 6'000'000}}) {
    // Each step notes a new report first, so the feedback is current at every tick and the elapsed
    // time is the one thing that varies.
    registry.note_report(1, s.at, 2);
    table->tick_all_at(s.at, {});
    EXPECT_EQ(table->startup_geometry_hold(0), s.hold) << s.at - t;
    EXPECT_EQ(table->published_targets(0)->bitrate_bps, s.bps) << s.at - t;
  }
  EXPECT_EQ(log->count("WT startup bootstrap released — feedback flowing for one tick sid=0"), 1u);
}

TEST_F(TableTest, HevcRenegotiationCountsOnlyChanges) {
  table->ensure(1, 20'000'000, 4'000'000);
  // 2 stands for not yet known, before any session has been seen. Going from 2 to 1 is a first
  // answer and not a change, so codec_gen stays 0 below.
  EXPECT_EQ(table->hevc_ok(1), 2);
  publish(1, {alloc(1, 6'000'000)});
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->hevc_ok(1), 1);
  EXPECT_EQ(table->codec_gen(1), 0u);
  Allocation no_hevc = alloc(1, 6'000'000);
  no_hevc.hevc = false;
  // Session 1 still decodes HEVC, but one viewer that cannot is enough to take it from the chain.
  publish(2, {no_hevc});
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->hevc_ok(1), 0);
  EXPECT_EQ(table->codec_gen(1), 1u);
  EXPECT_EQ(log->count("chain base codec renegotiated sid=1 hevc_ok=0 gen=1"), 1u);
}

TEST_F(TableTest, OnlyThePrimaryChainPublishesToTheEncoder) {
  // Chain 0 is the primary. Any other chain's targets must leave the encoder untouched, which is
  // why nothing has been taken here.
  table->publish_platform_targets(3, ChainTargets{0, 6, 3'000'000, 1, 0, 0}, true, true, 0);
  EXPECT_TRUE(ports->taken().empty());
  table->publish_platform_targets(0, ChainTargets{0, 6, 3'000'000, 1, 0, 0}, true, true, 0);
  ASSERT_EQ(ports->taken().size(), 1u);
  EXPECT_EQ(ports->taken()[0].bps, 3'000'000u);
  EXPECT_EQ(ports->taken()[0].fps, 60u);
  // A native ceiling bounds an entitled chain and replaces an unentitled one.
  ports->native = NativePrimary{0, 2'000'000};
  table->publish_platform_targets(0, ChainTargets{0, 6, 3'000'000, 1, 0, 0}, true, true, 0);
  // The chain asks for 1 M and the native ceiling is 2 M, so a plain minimum would publish 1 M.
  // Getting 2 M shows that the unentitled rate is replaced.
  table->publish_platform_targets(0, ChainTargets{0, 6, 1'000'000, 1, 0, 0}, false, true, 0);
  EXPECT_EQ(ports->taken()[1].bps, 2'000'000u);
  EXPECT_EQ(ports->taken()[2].bps, 2'000'000u);
}

TEST(HostPortsPlan, RateOnlyCutThroughThePortsKeepsTheAv1RateAndItsEndKicksTheTable) {
  AllocRegistry registry;
  auto hints = std::make_shared<chain_api::ChainHints>();
  auto plan = std::make_shared<encoder_plan::EncoderPlan>();
  const auto table =
      ChainLadderTable::make(registry, std::make_shared<HostChainPorts>(native_policy::Policy{}, hints, nullptr, plan));
  table->publish_platform_targets(0, ChainTargets{0, 6, 3'000'000, 1, 0, 0}, true, true, 0);
  EXPECT_EQ(hints->av1_fps.load(), 60u);

  // While the cut runs, a publish may move the bitrate but must not touch the frame rate. The 60
  // set by the 3 M publish above is the value to be kept.
  const auto begun = plan->begin_rate_only_cut(media_core::frame::wallclock_us());
  table->publish_platform_targets(0, ChainTargets{0, 6, 1'000'000, 1, 0, 0}, true, true, 0);
  EXPECT_EQ(hints->target_bitrate.load(), 1'000'000u);
  EXPECT_EQ(hints->av1_fps.load(), 60u);  // the 1 Mbit/s band's 8 fps waits for the phase's end
  const auto finish = plan->finish_rate_only_cut(begun);
  EXPECT_EQ(finish.generation, plan->generation());

  // The plan's release reaches the table's heartbeat.
  auto kicked = table->tick_kick().notified();
  // Time 0 is already past, so the wake is due at once.
  plan->wake_at(0);
  EXPECT_TRUE(kicked.enable());
}

// The host's ports read the native consumer from the native policy: its
// payload rate bounds (or, unentitled, replaces) the primary's published
// rate and its codec is the one published; a republish follows a moved rate.
TEST(HostPortsNative, ThePrimaryTargetFollowsTheNativeConsumersRate) {
  AllocRegistry registry;
  auto hints = std::make_shared<chain_api::ChainHints>();
  auto native = std::make_shared<native_policy::testing::FakeNativePolicy>();
  auto ports = std::make_shared<HostChainPorts>(native_policy::Policy(native), hints);
  const auto table = ChainLadderTable::make(registry, ports);
  const ChainTargets top{0, 6, 24'000'000, 1, 0, 0};
  struct Case {
    const char* name;
    std::optional<native_policy::NativeCodec> codec;
    std::uint32_t payload;
    bool entitled;
    std::uint32_t published;
  };
  // With a 24 M chain: entitled takes the lower rate, unentitled takes the consumer's even when
  // higher. No codec means no consumer, so the first case ignores its 1.8 M, and a payload of 0
  // sets no bound.
  const Case cases[] = {
      {"no consumer", std::nullopt, 1'800'000, true, 24'000'000},
      {"a consumer bounds an entitled rate", native_policy::NativeCodec::H264, 1'800'000, true, 1'800'000},
      {"and replaces an unentitled one", native_policy::NativeCodec::H264, 30'000'000, false, 30'000'000},
      {"the lower of the two", native_policy::NativeCodec::H264, 30'000'000, true, 24'000'000},
      {"a consumer without a rate yet", native_policy::NativeCodec::H264, 0, true, 24'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is changed in place and the ports are not rebuilt, so each publish has to ask the
    // policy again.
    native->codec = c.codec;
    native->payload_bps = c.payload;
    table->publish_platform_targets(0, top, c.entitled, true, 0);
    EXPECT_EQ(hints->target_bitrate.load(), c.published);
  }
  native->codec = native_policy::NativeCodec::Av1;
  native->payload_bps = 900'000;
  // Asked of the ports directly, to check that the native codec is mapped to the ladder's own code
  // for AV1.
  EXPECT_EQ(ports->native_primary(), (std::optional<NativePrimary>{NativePrimary{kCodecAv1, 900'000}}));
}

TEST_F(TableTest, CodecFollowsTheTierOfABoundCeiling) {
  table->ensure(0, 20'000'000, 4'000'000);
  publish(1, {alloc(0, 1'000'000, Tier::Av1)});
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->published_targets(0)->codec, kCodecAv1);
  EXPECT_EQ(ports->active, kCodecAv1);
  // A codec change needs a key frame to start the new stream, and the request carries the sid and
  // its reason.
  EXPECT_EQ(ports->keyframes, (std::vector<std::string>{"0:chain-ladder-codec"}));
  // The allocation still names the AV1 tier; an unhealthy port is enough to put the next tick back
  // on the base codec.
  ports->healthy = false;
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->published_targets(0)->codec, kCodecBase);
  // Set before ensure, because the codec is read right after arming, with no session and no tick.
  ports->policies[5] = 1;  // a producer that only makes AV1
  table->ensure(5, 20'000'000, 1);
  EXPECT_EQ(table->published_targets(5)->codec, kCodecAv1);
}

// A viewer that decodes no AV1 and publishes no allocation (a session
// without a quality claim) still takes the chain off AV1 at the next tick,
// with a key in the base codec; once it is gone the tier's codec returns.
TEST_F(TableTest, AViewerWithoutAv1TakesTheChainOffAv1WithoutAnAllocation) {
  table->ensure(0, 20'000'000, 4'000'000);
  publish(1, {alloc(0, 1'000'000, Tier::Av1)});
  table->tick_all_at(kNow, {});
  ASSERT_EQ(ports->active, kCodecAv1);
  // Drops the key asked for by the switch to AV1, so the check below sees the one for the way
  // back.
  ports->keyframes.clear();

  registry.note_av1_refusal(2, {0});
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->published_targets(0)->codec, kCodecBase);
  EXPECT_EQ(ports->active, kCodecBase);
  EXPECT_EQ(ports->keyframes, (std::vector<std::string>{"0:chain-ladder-codec"}));
  // The tier in the allocation is still AV1, so the reconcile must honour the refusal too, or it
  // would undo the tick.
  table->reconcile_published_tier(kNow);
  EXPECT_EQ(table->published_targets(0)->codec, kCodecBase);

  registry.forget(2);
  table->tick_all_at(kNow, {});
  EXPECT_EQ(table->published_targets(0)->codec, kCodecAv1);
}

TEST_F(TableTest, PublishedTierReconcilesOnlyOutsideGameModeAndPins) {
  struct Case {
    const char* name;
    bool game;
    bool pinned;
    std::uint8_t codec;
  };
  // Each case starts from the same mismatch, an AV1 tier with the base codec published, and lets
  // the reconcile alone decide. Game mode and a pin each keep the base codec.
  for (const Case c : {Case{"follows the tier", false, false, kCodecAv1}, Case{"game mode", true, false, kCodecBase},
                       Case{"pinned", false, true, kCodecBase}}) {
    SCOPED_TRACE(c.name);
    // The ports outlive a pass of the loop, so the last case's settings are cleared before the
    // next tick.
    ports->game = false;
    ports->pin_targets.reset();
    ports->healthy = false;  // the tick settles on the base codec
    table->ensure(0, 20'000'000, 4'000'000);
    publish(1, {alloc(0, 1'000'000, Tier::Av1)});
    table->tick_all_at(kNow, {});
    ASSERT_EQ(table->published_targets(0)->codec, kCodecBase);
    ports->keyframes.clear();
    // Made healthy after the tick, so that nothing but game mode or a pin can stop the switch.
    ports->healthy = true;
    ports->game = c.game;
    if (c.pinned) ports->pin_targets = PinTargets{1'000'000, 30, false};
    table->reconcile_published_tier(kNow);
    EXPECT_EQ(table->published_targets(0)->codec, c.codec);
    EXPECT_EQ(ports->keyframes.size(), c.codec == kCodecAv1 ? 1u : 0u);
    // Retired so that the next case arms a new chain and does not inherit this one's codec.
    table->retire(0);
  }
  EXPECT_EQ(log->count("chain published tier transition sid=0 codec=2"), 1u);
}

TEST_F(TableTest, BudgetReconcileLowersAtOnceAndNeverRaises) {
  table->ensure(1, 20'000'000, 4'000'000);
  publish(1, {alloc(1, 6'000'000, Tier::Main)});
  table->tick_all_at(kNow, {});
  // No tick follows this publish, so the drop from 6 M to 2 M can come from the reconcile alone.
  publish(1, {alloc(1, 2'000'000, Tier::Main)});
  table->reconcile_published_budget(kNow);
  EXPECT_EQ(table->published_targets(1)->bitrate_bps, 2'000'000u);
  EXPECT_EQ(table->published_targets(1)->chroma_bps, 400'000u);
  publish(1, {alloc(1, 9'000'000, Tier::Main)});
  table->reconcile_published_budget(kNow);
  EXPECT_EQ(table->published_targets(1)->bitrate_bps, 2'000'000u);
  EXPECT_EQ(log->count("chain published budget reduction sid=1"), 2u);
}

TEST_F(TableTest, HeadroomBoundsTheBitrate) {
  table->ensure(1, 20'000'000, 4'000'000);
  publish(1, {alloc(1, 6'000'000)});
  const ladder_alloc::Instant t0{std::chrono::seconds(5)};
  // The publish above has created session 1, so s points at it. The summary grants 4.5 M and is
  // valid for 250 ms from t0.
  registry.with_session(1, false, 0, [&](ladder_alloc::StoredSession* s) {
    s->summary = ladder_alloc::NetworkSummary{t0, t0 + std::chrono::milliseconds(250), 1, 1, 4'500'000, 0};
  });
  table->tick_all_at(kNow, t0);
  auto plan = table->source_plan(1);
  // The allocation would allow 6 M; the measured 4.5 M is lower and wins.
  EXPECT_EQ(plan->targets.base_bitrate_bps, 4'500'000u);
  EXPECT_EQ(plan->targets.second_bps, 0u);
  EXPECT_EQ(plan->budget, source_plan::Budget::aggregate(4'500'000, 0));
  const auto revision = plan->revision;
  table->tick_all_at(kNow, t0);
  EXPECT_EQ(table->source_plan(1)->revision, revision);  // nothing changed
  // The end of the summary is exclusive: at exactly 250 ms it no longer counts. kNow is unchanged,
  // so the second argument alone ages it. Without a summary the plan falls to 0 and not back to 6
  // M.
  table->tick_all_at(kNow, t0 + std::chrono::milliseconds(250));
  plan = table->source_plan(1);
  EXPECT_EQ(plan->targets.base_bitrate_bps, 0u);
  EXPECT_EQ(plan->budget, source_plan::Budget::unavailable());
  EXPECT_EQ(plan->revision, revision + 1);
}

TEST_F(TableTest, SourceBindingAndPlanWakes) {
  table->ensure(1, 20'000'000, 4'000'000);
  EXPECT_TRUE(table->bind_source_checked(1, 5));
  EXPECT_EQ(table->source_plan(1)->revision, 1u);
  EXPECT_TRUE(table->bind_source_checked(1, 5));
  // A source older than the bound one is refused, while binding the same one again succeeds
  // without a new revision.
  EXPECT_FALSE(table->bind_source_checked(1, 4));
  EXPECT_EQ(table->source_plan(1)->revision, 1u);

  int fired = 0;
  auto wake = std::make_shared<std::function<void()>>([&fired] { ++fired; });
  // The caller has seen revision 0 and the plan is at 1, so the wake fires during the call and no
  // change is missed.
  table->wake_on_source_plan_change(1, 0, wake);  // already past
  EXPECT_EQ(fired, 1);
  table->wake_on_source_plan_change(1, 1, wake);
  EXPECT_EQ(fired, 1);
  table->bind_source_checked(1, 6);
  // Up by one and not two: the registration that fired at once was not kept.
  EXPECT_EQ(fired, 2);
  table->bind_source_checked(1, 7);
  EXPECT_EQ(fired, 2);  // once per registration
}

TEST_F(TableTest, HandedDownTableTakesTheViewersEcoCap) {
  gen = 6;
  table->ensure(0, 20'000'000, 4'000'000);
  const ChainLadders ladders(table);
  EXPECT_TRUE(ladders.set_eco_fps_cap(0, 15));
  EXPECT_EQ(table->effective_eco_cap(0), 15u);
  auto claim = std::make_shared<ladder_alloc::testing::FakeClaim>();
  // This claim admits chain 0 but not chain 3.
  claim->lanes = {{0, 1}};
  EXPECT_TRUE(ladders.apply_claimed_eco(0, 24, claim));
  EXPECT_EQ(table->effective_eco_cap(0), 24u);
  EXPECT_FALSE(ladders.apply_claimed_eco(3, 24, claim)) << "the claim does not admit the chain";
  EXPECT_FALSE(ChainLadders().set_eco_fps_cap(0, 10)) << "no ladders handed down";
  // The two refused calls have left the cap as it was.
  EXPECT_EQ(table->effective_eco_cap(0), 24u);
}

TEST_F(TableTest, EcoCapRules) {
  gen = 3;
  // Requested before the chain exists: applied at arming under the same controller.
  table->set_eco_fps_cap(0, 20);
  // Software encoding brings its own limit of 30 below the top rung, which shows once the eco cap
  // stops applying.
  ports->software_sids = {0};
  table->ensure(0, 20'000'000, 4'000'000);
  EXPECT_EQ(table->effective_eco_cap(0), 20u);
  publish(1, {alloc(0, 3'000'000)});
  table->tick_all_at(kNow, {});
  // At the top rung the software limit would not apply, and the 30 expected further down would
  // test nothing.
  ASSERT_NE(table->published_targets(0)->step, 0u);
  EXPECT_EQ(table->fps_cap(0), 20u);
  gen = 4;  // another controller: the cap stops applying; software below the top gives 30
  EXPECT_EQ(table->fps_cap(0), 30u);
  table->set_eco_fps_cap(2, 10);  // no ladder: pending under generation 4
  // The controller changes between the request and the arming, so the pending cap is dropped where
  // the one for chain 0 was kept.
  gen = 5;
  table->ensure(2, 20'000'000, 1);
  EXPECT_EQ(table->effective_eco_cap(2), 0u);

  // Focus moves: unfocused chains lose their cap, logged once each.
  table->set_eco_fps_cap(0, 12);
  table->set_eco_fps_cap(2, 12);
  table->ensure(1, 20'000'000, 1);
  // Chains 0 and 2 hold caps and chain 1 has none, hence two log lines.
  table->eco_follows_focus(1);
  EXPECT_EQ(log->count("eco cap lifted — focus moved away"), 2u);
  EXPECT_EQ(table->effective_eco_cap(0), 0u);

  // A claimed cap applies while its claim owns it.
  auto claim = std::make_shared<ladder_alloc::testing::FakeClaim>();
  claim->lanes = {{1, 1}};
  EXPECT_TRUE(table->apply_claimed_eco(1, 24, claim));
  EXPECT_EQ(table->effective_eco_cap(1), 24u);
  // Nothing is called on the table: ownership is asked for again each time the cap is read.
  claim->owns_cap_flag = false;
  EXPECT_EQ(table->effective_eco_cap(1), 0u);
}

}  // namespace
}  // namespace tavric_host::chain_ladder

namespace tavric_host::chain_ladder {
namespace {

// A chain's declaration reaches the host's ports through the ladders: the
// ports answer from it, and a stream that declared nothing the defaults.
TEST(HostPortsProducers, TheLaddersCarryEachProducersDeclarationToThePorts) {
  AllocRegistry registry;
  // No policy, hints or plan are needed, since producer declarations are kept apart from them.
  const auto ports = std::make_shared<HostChainPorts>();
  const auto table = ChainLadderTable::make(registry, ports);
  const ChainLadders ladders(table);
  ladders.declare_producer(
      3, producer_capability::ProducerCapability{.second_codec = false, .software = true, .chroma444 = false});
  // 1 means AV1 alone, which follows from declaring no second codec; 0, the default, leaves the
  // choice to the ladder.
  EXPECT_EQ(ports->codec_policy(3), 1);
  EXPECT_TRUE(ports->software(3));
  EXPECT_FALSE(table->producer_chroma444(3));
  EXPECT_EQ(ports->codec_policy(4), 0);
  EXPECT_FALSE(ports->software(4));
  EXPECT_TRUE(table->producer_chroma444(4));
  // An empty declaration withdraws the earlier one, so the stream answers with the defaults again.
  ladders.declare_producer(3, std::nullopt);
  EXPECT_TRUE(table->producer_chroma444(3));
}

}  // namespace
}  // namespace tavric_host::chain_ladder
