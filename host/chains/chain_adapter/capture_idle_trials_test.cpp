// The primary chain's idle trials as a native peer's controller reaches
// them: made only with the switch on and a ledger, and before any producer
// is built every PLI's claim comes back for the caller's own key.
#include "host/chains/chain_adapter/capture_idle_trials.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/capture/capture_mac/chain.h"

namespace tavric_host::chain_adapter {
namespace {

namespace ip = capture_mac::idle_pli;

TEST(CaptureIdleTrials, MadeOnlyWithTheSwitchOnAndGiveEveryClaimBackWithoutASink) {
  const auto primary = capture_mac::chain::ChainRegistry::make()->primary_chain();
  EXPECT_FALSE(capture_idle_trials(primary, ip::Settings{.delta_trial = false}));
  EXPECT_FALSE(capture_idle_trials(nullptr, ip::Settings{.delta_trial = true}));
  const auto factory = capture_idle_trials(primary, ip::Settings{.delta_trial = true});
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory(nullptr), nullptr) << "a peer without a ledger has no trials";

  primary->set_zc_sink({});
  const auto ledger = std::make_shared<native_present::NativePresentation>();
  const auto trials = factory(ledger);
  ASSERT_NE(trials, nullptr);
  int armed = 0;
  EXPECT_FALSE(trials->try_hold([&] { return ++armed > 0; })) << "no sink: the claim comes back";
  EXPECT_EQ(armed, 0) << "a claim given back is the caller's to arm";
  trials->note_known_loss(std::chrono::steady_clock::now());
  EXPECT_FALSE(ledger->idle_anchor(std::chrono::steady_clock::now())) << "nothing presented after the loss";
}

}  // namespace
}  // namespace tavric_host::chain_adapter
