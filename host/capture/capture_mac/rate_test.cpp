/*
 * Checks the switch rules, the session decisions and the QP writes, mostly through tables whose
 * failing row is named in the output. Pure rules are called directly. Start-up seeds need chains
 * built over a fake policy and a shared game mode, and the QP cases need a small encoder session
 * whose property writes can be listed and refused. The QP fixture swaps the global log receiver
 * for a recorder, so these cases can check messages too. In the stateful cases the order of calls
 * is the test: retiring a seed, draining a key request and settling a held ceiling depend on the
 * calls before them.
 */
#include "host/capture/capture_mac/rate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"

namespace tavric_host::capture_mac::rate {
namespace {

using namespace std::chrono_literals;
namespace vt = platform::mac::videotoolbox;

// Stores each event as one string of message and fields, so a test can search for text such as
// `qp=20` and count lines to show that nothing else was logged.
class RecordingReceiver final : public platform::log::Receiver {
 public:
  // Only this module's events: the encoder logs its own.
  void on_event(const platform::log::Event& event) noexcept override {
    if (event.target != "tavric_host::capture_mac::rate") return;
    std::string payload;
    platform::log::append_payload(payload, event.message, event.fields);
    lines.push_back(payload);
  }
  std::vector<std::string> lines;
};

TEST(RateSwitches, LowLatencyFollowsTheBitrateAndTheSwitch) {
  struct Case {
    std::optional<std::uint32_t> knob;
    std::uint32_t bps;
    bool ll;
  };
  // The first two rows sit on either side of the inclusive bound, and 0 against 1 marks the lower
  // edge. The 7 shows that any non-zero knob turns the mode on, unlike the swap recovery key,
  // where 2 means off.
  for (const auto& c : std::vector<Case>{{std::nullopt, 6'000'000, true},
                                         {std::nullopt, 6'000'001, false},
                                         {std::nullopt, 0, false},
                                         {std::nullopt, 1, true},
                                         {1, 500'000, true},
                                         {7, 500'000, true},
                                         {0, 500'000, false},
                                         {0, 6'000'000, false}}) {
    // 999 only marks an unset knob in the failure text; the function is never given it.
    EXPECT_EQ(ll_for_bitrate_with(c.knob, c.bps), c.ll) << c.bps << " knob " << c.knob.value_or(999);
  }
}

TEST(RateSwitches, QpCeiling) {
  // Unset and 0 must stay apart, since one means the default and the other no ceiling at all.
  EXPECT_EQ(base_max_qp_from(std::nullopt), 20u);
  EXPECT_EQ(base_max_qp_from(0), std::nullopt);
  EXPECT_EQ(base_max_qp_from(60), 51u);
  EXPECT_EQ(base_max_qp_from(51), 51u);
  EXPECT_EQ(base_max_qp_from(12), 12u);
}

TEST(RateSwitches, StartupHoldZeroIsOff) {
  // Unlike the QP ceiling, the hold has no default, so unset and 0 end alike.
  EXPECT_EQ(ll_startup_hold_from(std::nullopt), std::nullopt);
  EXPECT_EQ(ll_startup_hold_from(0), std::nullopt);
  EXPECT_EQ(ll_startup_hold_from(750), 750ms);
}

TEST(RateSwitches, SwapRecoveryKeyRule) {
  struct Case {
    const char* env;
    std::optional<std::uint32_t> knob;
    bool on;
  };
  // " 1 " passes after trimming, while "2" and "yes" are off because the text must be exactly "1".
  // A null pointer stands for an unset variable; in those rows the knob decides, with none and 1
  // giving on, 0 and 2 giving off.
  for (const auto& c : std::vector<Case>{{" 1 ", std::nullopt, true},
                                         {"1", 0, true},  // the environment wins over the file
                                         {"0", std::nullopt, false},
                                         {"2", std::nullopt, false},
                                         {"yes", std::nullopt, false},
                                         {"", std::nullopt, false},
                                         {nullptr, std::nullopt, true},
                                         {nullptr, 1, true},
                                         {nullptr, 0, false},
                                         {nullptr, 2, false}}) {
    EXPECT_EQ(ll_swap_recovery_key_from(c.env, c.knob), c.on)
        << (c.env ? c.env : "<unset>") << " knob " << c.knob.value_or(999);
  }
}

// The knobs file is read afresh on every call and the environment wins.
TEST(RateSwitches, KnobsFileAndEnvironment) {
  const std::string path = ::testing::TempDir() + "rate_knobs";
  {
    // The inner block closes the stream, which flushes the text to disk before the lookups open
    // the file by its path.
    std::ofstream f(path);
    // Each line tries one parsing rule: a comment, an unrelated key, spaces round key and value, a
    // second entry for the same key, and a number with trailing junk. The 42 expected below shows
    // that the first entry wins over the later 7.
    f << "# tuning\nTAVRIC_OTHER=5\n  TAVRIC_TEST_KNOB = 42 \nTAVRIC_TEST_KNOB=7\nTAVRIC_BAD=4x\n";
  }
  EXPECT_EQ(display::env_u32_from("TAVRIC_TEST_KNOB", path), 42u);
  // "4x" is refused as a whole instead of being read as 4, and the caller sees the same none as
  // for a missing key.
  EXPECT_EQ(display::env_u32_from("TAVRIC_BAD", path), std::nullopt);
  EXPECT_EQ(display::env_u32_from("TAVRIC_MISSING", path), std::nullopt);
  // A file that does not exist must also give none rather than fail.
  EXPECT_EQ(display::env_u32_from("TAVRIC_TEST_KNOB", path + ".none"), std::nullopt);
  ::setenv("TAVRIC_TEST_KNOB", " 9 ", 1);  // NOLINT(concurrency-mt-unsafe): the test alone touches the environment
  // The variable is trimmed like a file value, and its 9 beats the 42 in the file.
  EXPECT_EQ(display::env_u32_from("TAVRIC_TEST_KNOB", path), 9u);
  // Not a u32: the file answers.
  ::setenv("TAVRIC_TEST_KNOB", "-1", 1);  // NOLINT(concurrency-mt-unsafe): the test alone touches the environment
  EXPECT_EQ(display::env_u32_from("TAVRIC_TEST_KNOB", path), 42u);
  ::unsetenv("TAVRIC_TEST_KNOB");  // NOLINT(concurrency-mt-unsafe): the test alone touches the environment
  {
    // Opening for output truncates the file, so the old entries are gone, and with the variable
    // unset the 8 can only come from a fresh read.
    std::ofstream f(path);
    f << "TAVRIC_TEST_KNOB=8\n";
  }
  EXPECT_EQ(display::env_u32_from("TAVRIC_TEST_KNOB", path), 8u);
  std::remove(path.c_str());
  // The largest 32-bit value must parse, and one more must be refused rather than wrap to 0. A
  // leading plus is refused as well.
  EXPECT_EQ(display::parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(display::parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(display::parse_u32("+3"), std::nullopt);
}

TEST(RateDecisions, ScaledRebuildDeferredForGrant) {
  const ScaledIdentity live{1792, 1168, true, true};
  struct Case {
    const char* name;
    bool grant;
    std::optional<ScaledIdentity> live;
    ScaledIdentity target;
    bool deferred;
  };
  // The second row turns the flag the other way, since a difference counts in both directions.
  // Each row after it changes one input of the first row, so a failure points at the condition
  // that broke.
  for (const auto& c : std::vector<Case>{
           {"ll off under a grant", true, live, {1792, 1168, true, false}, true},
           {"ll on under a grant", true, ScaledIdentity{1792, 1168, true, false}, {1792, 1168, true, true}, true},
           {"no grant", false, live, {1792, 1168, true, false}, false},
           {"no live session", true, std::nullopt, {1792, 1168, true, false}, false},
           {"other width", true, live, {1600, 1168, true, false}, false},
           {"other height", true, live, {1792, 1000, true, false}, false},
           {"other codec", true, live, {1792, 1168, false, false}, false},
           {"identical", true, live, live, false},
       }) {
    EXPECT_EQ(scaled_rebuild_deferred_for_grant(c.grant, c.live, c.target), c.deferred) << c.name;
  }
}

TEST(RateDecisions, IdleScaledModeStale) {
  const ScaledIdentity live{1792, 1168, false, true};
  const ScaledIdentity target{1792, 1168, false, false};
  struct Case {
    const char* name;
    std::optional<ScaledIdentity> live;
    ScaledIdentity target;
    std::chrono::microseconds idle;
    bool grant;
    bool stale;
  };
  // In the size and codec rows the flags still differ and the idle time is long enough, so only
  // the size or codec comparison can make them false. The 1 s row pins the inclusive limit.
  for (const auto& c : std::vector<Case>{
           {"idle 2 s", live, target, 2s, false, true},
           {"idle exactly 1 s", live, target, 1s, false, true},
           {"idle 200 ms", live, target, 200ms, false, false},
           {"grant live", live, target, 2s, true, false},
           {"other size", ScaledIdentity{1600, 1000, false, true}, target, 2s, false, false},
           {"other codec", ScaledIdentity{1792, 1168, true, true}, target, 2s, false, false},
           {"same flag", live, live, 2s, false, false},
           {"no live session", std::nullopt, target, 2s, false, false},
       }) {
    EXPECT_EQ(idle_scaled_mode_stale(c.live, c.target, c.idle, c.grant), c.stale) << c.name;
  }
}

TEST(RateDecisions, CodecRevisionRebuild) {
  struct Case {
    std::uint32_t built, now;
    bool built_hevc, wants_hevc;
    std::optional<bool> result;
  };
  // The first two rows give different formats at equal revisions on purpose: the revision check
  // must answer before the formats are compared. The comparison is between optionals, so an
  // engaged false would not pass for none.
  for (const auto& c : std::vector<Case>{{7, 7, true, false, std::nullopt},
                                         {7, 7, false, true, std::nullopt},
                                         {7, 8, true, true, false},
                                         {7, 8, false, false, false},
                                         {7, 8, true, false, true},
                                         {7, 8, false, true, true}}) {
    EXPECT_EQ(codec_revision_rebuild(c.built, c.now, c.built_hevc, c.wants_hevc), c.result)
        << c.built << "->" << c.now << " " << c.built_hevc << "->" << c.wants_hevc;
  }
}

TEST(RateDecisions, SwapNeedsChainKey) {
  // An unknown last frame has to behave like a full-resolution one, hence the same result as the
  // next line.
  EXPECT_TRUE(ll_swap_needs_chain_key(false, std::nullopt));
  EXPECT_TRUE(ll_swap_needs_chain_key(false, false));
  EXPECT_FALSE(ll_swap_needs_chain_key(false, true));
  // A parked structural key removes the need in all three states of the last frame, the unknown
  // one included.
  for (std::optional<bool> scaled : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
    EXPECT_FALSE(ll_swap_needs_chain_key(true, scaled));
  }
}

TEST(RateDecisions, StartupSeedRetiresForGood) {
  // One flag runs through all the calls: a seeded call leaves it clear, and the first call without
  // a seed sets it.
  std::atomic<bool> retired{false};
  EXPECT_EQ(startup_or_live_bps(retired, 900'000, 4'000'000), std::make_pair(900'000u, true));
  EXPECT_FALSE(retired.load());
  EXPECT_EQ(startup_or_live_bps(retired, std::nullopt, 4'000'000), std::make_pair(4'000'000u, false));
  EXPECT_TRUE(retired.load());
  // A seed that reappears (a detach of the pump) is ignored.
  EXPECT_EQ(startup_or_live_bps(retired, 900'000, 3'000'000), std::make_pair(3'000'000u, false));
}

TEST(RateDecisions, KeyAfterEncoderLockAlwaysDrains) {
  chain::CaptureChain chain(0);
  // Drained first, or the true expected below could come from this key instead of the one armed
  // next.
  ASSERT_TRUE(chain.take_force_kf());  // the armed-at-creation key
  chain.arm_force_kf();                // an install armed a key while the frame waited
  EXPECT_TRUE(fullres_key_after_encoder_lock(chain, false));
  EXPECT_FALSE(fullres_key_after_encoder_lock(chain, false));  // the next frame is not keyed too
  chain.arm_force_kf();
  EXPECT_TRUE(fullres_key_after_encoder_lock(chain, true));
  EXPECT_FALSE(chain.force_kf());  // consumed although the early flag was set
  // Nothing is armed any more, so this true comes from the early flag alone.
  EXPECT_TRUE(fullres_key_after_encoder_lock(chain, true));
}

class NativeStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_ = std::make_shared<native_policy::testing::FakeNativePolicy>();
    // Reservation 5 can seed, 6 is already attached and 9 belongs to an AV1 start-up. All carry
    // the same 3,000,000 budget, so a refusal cannot come from the amount.
    policy_->reservations[5] = {3'000'000, false};
    policy_->reservations[6] = {3'000'000, true};
    policy_->av1_startup_reservation = 9;
    policy_->reservations[9] = {3'000'000, false};
  }
  // The options share the fixture's policy and game mode instead of making new ones, so a later
  // `game_->set` reaches chains that were built earlier.
  chain::ChainOptions with_policy() const {
    return {.native_policy = native_policy::Policy(policy_), .game_mode = game_};
  }
  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy_;
  // The host's game mode, handed to every chain of the case.
  std::shared_ptr<game_mode::GameMode> game_ = std::make_shared<game_mode::GameMode>();
};

TEST_F(NativeStartupTest, SeedOnlyForALiveUnattachedVtStartupOfThePrimaryChain) {
  chain::CaptureChain primary(0, with_policy());
  chain::CaptureChain secondary(1, with_policy());
  // Built with 0 like the primary chain, so that its refusal can only come from the stop() below.
  chain::CaptureChain stopped(0, with_policy());
  stopped.stop();
  struct Case {
    const char* name;
    std::optional<StartupClaim> claim;
    const chain::CaptureChain* chain;
    std::uint32_t ceiling;
    bool game;
    std::optional<std::uint32_t> seed;
  };
  // Each row after the first changes one input of it. The budget is 3,000,000, so a ceiling of
  // 8,000,000 leaves it alone and 2,000,000 cuts it. Reservation 7 has no entry in the fake
  // policy, which makes it the unknown one.
  for (const auto& c : std::vector<Case>{
           {"seed", StartupClaim{5, true}, &primary, 8'000'000, false, 3'000'000},
           {"capped at the ceiling", StartupClaim{5, true}, &primary, 2'000'000, false, 2'000'000},
           {"no claim", std::nullopt, &primary, 8'000'000, false, std::nullopt},
           {"av1 start-up", StartupClaim{9, true}, &primary, 8'000'000, false, std::nullopt},
           {"dead lease", StartupClaim{5, false}, &primary, 8'000'000, false, std::nullopt},
           {"game mode", StartupClaim{5, true}, &primary, 8'000'000, true, std::nullopt},
           {"stopping", StartupClaim{5, true}, &stopped, 8'000'000, false, std::nullopt},
           {"not primary", StartupClaim{5, true}, &secondary, 8'000'000, false, std::nullopt},
           {"attached", StartupClaim{6, true}, &primary, 8'000'000, false, std::nullopt},
           {"no reservation", StartupClaim{7, true}, &primary, 8'000'000, false, std::nullopt},
       }) {
    // Set for every row, not just the game-mode one: the object is shared, and the mode would
    // otherwise stay on for the rows that follow.
    game_->set(c.game);
    EXPECT_EQ(native_startup_bps(c.claim, *c.chain, c.ceiling), c.seed) << c.name;
  }
}

class QpCeilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    // The level has to be info, because a successful ceiling write is logged at info and only a
    // refusal at warning.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    // The receiver and the faults are process-wide; left in place, a refusal set up by one test
    // would carry over into the next.
    platform::log::testing::reset_global();
    vt::testing::clear_faults();
  }
  // The session delivers into `collector_`, a fixture member, which outlives the encoder held by
  // the test body.
  std::unique_ptr<encode_vt_mac::VtH264Encoder> make(bool hevc) {
    auto enc = encode_vt_mac::VtH264Encoder::new_full(hevc, 64, 48, 1'000'000, 60, std::nullopt, 6000, std::nullopt,
                                                      true, collector_.sink(), nullptr);
    EXPECT_TRUE(enc);
    return std::move(*enc);
  }
  // Gets the session past its first output, before which a ceiling is only held. A failed
  // assertion leaves just this helper, and the calling test runs on.
  static void deliver_first_output(encode_vt_mac::VtH264Encoder& e) {
    auto pb = encode_vt_mac::testing::synthetic_frame(64, 48, 0);
    ASSERT_TRUE(e.submit(pb.get(), 0, 0, true));
    e.flush();
  }
  // max_qp() shows only the end state; this count tells one write from several or from none. Each
  // comparison adds 0 or 1.
  static std::size_t qp_writes(const encode_vt_mac::VtH264Encoder& e) {
    std::size_t n = 0;
    for (auto& w : vt::testing::property_writes(e.session())) n += w.key == vt::Property::MaxAllowedFrameQP;
    return n;
  }
  encode_vt_mac::testing::Collector collector_;
  std::shared_ptr<RecordingReceiver> log_;
};

TEST_F(QpCeilingTest, TopRungOfHevcOnly) {
  struct Case {
    const char* name;
    bool hevc;
    std::uint32_t target;
    std::uint32_t expected_qp;  // kNoQp: nothing written
  };
  for (const auto& c : std::vector<Case>{
           {"zero target counts as top", true, 0, 20},
           {"at the top", true, 20'000'000, 20},
           {"above the top", true, 30'000'000, 20},
           {"below the top clears", true, 19'999'999, encode_vt_mac::kNoQp},
           {"h264 untouched", false, 20'000'000, encode_vt_mac::kNoQp},
       }) {
    auto e = make(c.hevc);
    // Without this output the session would hold the ceiling, and the top-rung rows would see no
    // write.
    deliver_first_output(*e);
    apply_base_max_qp_with(*e, c.hevc, c.target, 20'000'000, 20);
    EXPECT_EQ(e->max_qp(), c.expected_qp) << c.name;
    // Clearing a ceiling that was never set must not touch the property, so the row just below the
    // top expects 0 writes, as the H.264 row does.
    EXPECT_EQ(qp_writes(*e), c.expected_qp == encode_vt_mac::kNoQp ? 0u : 1u) << c.name;
  }
}

TEST_F(QpCeilingTest, HeldUntilFirstOutputThenSettled) {
  auto e = make(true);
  apply_base_max_qp_with(*e, true, 0, 20'000'000, 20);
  EXPECT_EQ(qp_writes(*e), 0u);  // not latched before the first output
  // Settling too early must neither write nor drop the ceiling, which has to survive for the call
  // after the output.
  settle_base_max_qp(*e, 3, "full-res");
  EXPECT_EQ(qp_writes(*e), 0u);
  deliver_first_output(*e);
  settle_base_max_qp(*e, 3, "full-res");
  EXPECT_EQ(e->max_qp(), 20u);
  settle_base_max_qp(*e, 3, "full-res");  // once only
  EXPECT_EQ(qp_writes(*e), 1u);
  // A single line in all shows that the held apply, the early settle and the repeated settle
  // logged nothing.
  ASSERT_EQ(log_->lines.size(), 1u);
  EXPECT_NE(log_->lines[0].find("base MaxAllowedFrameQP set after the session's first output"), std::string::npos);
  EXPECT_NE(log_->lines[0].find("full-res"), std::string::npos);
}

TEST_F(QpCeilingTest, RefusalIsLogged) {
  auto e = make(true);
  deliver_first_output(*e);
  vt::testing::Faults f;
  f.refuse_set[vt::Property::MaxAllowedFrameQP] = vt::kErrPropertyNotSupported;
  // Installed after the first output, so the refusal meets the ceiling write itself and not the
  // frame submission.
  vt::testing::set_faults(f);
  apply_base_max_qp_with(*e, true, 0, 20'000'000, 20);
  // One line means the warning was not followed by the message for a successful write.
  ASSERT_EQ(log_->lines.size(), 1u);
  EXPECT_NE(log_->lines[0].find("base MaxAllowedFrameQP rejected"), std::string::npos);
  EXPECT_NE(log_->lines[0].find("qp=20"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::capture_mac::rate
