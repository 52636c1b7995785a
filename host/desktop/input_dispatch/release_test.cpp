#include "host/desktop/input_dispatch/release.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/desktop/input_dispatch/testing/scripted_backend.h"
#include "host/platform/input_telemetry/counters.h"

namespace tavric_host::input_dispatch {
namespace {

using input::ClientMessage;
using input::RouteRef;
using Ledger = input::HeldInput<RouteRef>;
using testing::ScriptedBackend;
namespace tel = input_telemetry;

ClientMessage press(std::uint32_t b) { return ClientMessage(ClientMessage::PointerButton{b, 1}); }
ClientMessage key_down(std::uint32_t c) { return ClientMessage(ClientMessage::Key{c, 1}); }
ClientMessage mods(std::uint32_t d) { return ClientMessage(ClientMessage::Mods{d}); }

const RouteRef kA{1, 1};
const RouteRef kB{2, 1};

TEST(HeldInput, ReleaseEverythingGoesButtonsThenKeysThenModifiersEachAscending) {
  Ledger ledger;
  ledger.track_into(press(274), std::nullopt);
  ledger.track_into(press(272), kA);
  ledger.track_into(key_down(30), std::nullopt);
  ledger.track_into(key_down(15), std::nullopt);
  ledger.track_into(mods(0x01), std::nullopt);
  ScriptedBackend backend;
  EXPECT_TRUE(release_everything_with_ledger(backend, ledger));
  EXPECT_EQ(backend.seen, (std::vector<std::string>{"b272 0", "b274 0", "k15 0", "k30 0", "m0"}));
  EXPECT_TRUE(ledger.all_applied_buttons().empty());
  EXPECT_TRUE(ledger.all_keys().empty());
  EXPECT_EQ(ledger.applied_mods(), 0u);

  // Nothing held: nothing posted.
  backend.seen.clear();
  EXPECT_TRUE(release_everything_with_ledger(backend, ledger));
  EXPECT_TRUE(backend.seen.empty());
}

TEST(HeldInput, ReleaseEverythingClearsAModifierOwedButNeverApplied) {
  struct Case {
    DispatchOutcome answer;
    bool released;
    std::vector<std::string> settled;  // what the next controller's settle posts
  };
  const std::vector<Case> cases = {
      {DispatchOutcome::Applied, true, {}},
      {DispatchOutcome::Failed, false, {"m0"}},  // still owed, but towards no modifier
  };
  for (const auto& c : cases) {
    Ledger ledger;
    ledger.owe_mods(0x01);  // an earlier "mods" the platform did not apply
    ScriptedBackend backend;
    backend.answer = [&](const std::string&) { return c.answer; };
    EXPECT_EQ(release_everything_with_ledger(backend, ledger), c.released);
    EXPECT_EQ(backend.seen, std::vector<std::string>{"m0"});
    EXPECT_EQ(ledger.owed_mods(), 0u);
    backend.seen.clear();
    backend.answer = [](const std::string&) { return DispatchOutcome::Applied; };
    EXPECT_TRUE(settle_keyboard_debt_with_ledger(backend, ledger));
    EXPECT_EQ(backend.seen, c.settled);
  }
}

TEST(HeldInput, AFailedReleaseStaysOwedAndTheNextSettleRetriesIt) {
  Ledger ledger;
  ledger.track_into(press(272), kA);
  ScriptedBackend backend;
  backend.answer = [](const std::string&) { return DispatchOutcome::Failed; };
  const auto owed_before = tel::value(tel::Counter::DebtButtonOwed);
  EXPECT_FALSE(release_button_with_ledger(backend, ledger, 272, true));
  EXPECT_FALSE(release_button_with_ledger(backend, ledger, 272, true));
  EXPECT_EQ(tel::value(tel::Counter::DebtButtonOwed), owed_before + 1);  // owed once
  EXPECT_EQ(ledger.buttons_owed(), (std::vector<std::uint32_t>{272}));
  EXPECT_EQ(ledger.buttons_to_settle(kA), (std::vector<std::pair<std::uint32_t, bool>>{{272, true}}));

  // Pressed again while owed: still owed.
  ledger.track_into(press(272), kA);
  EXPECT_EQ(ledger.buttons_owed(), (std::vector<std::uint32_t>{272}));

  backend.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  EXPECT_TRUE(settle_buttons_with_ledger(backend, ledger, ledger.buttons_to_settle(kA)));
  EXPECT_TRUE(ledger.all_applied_buttons().empty());
}

TEST(HeldInput, AConditionalFailureKeepsTheButtonWithoutOwingIt) {
  Ledger ledger;
  ledger.track_into(press(273), kB);
  ScriptedBackend backend;
  backend.answer = [](const std::string&) { return DispatchOutcome::Unsupported; };
  EXPECT_FALSE(release_button_with_ledger(backend, ledger, 273, false));
  EXPECT_TRUE(ledger.buttons_owed().empty());
  EXPECT_EQ(ledger.buttons_to_settle(kA), (std::vector<std::pair<std::uint32_t, bool>>{{273, false}}));
}

TEST(HeldInput, ButtonsToSettleLeaveOutOnlyTheRoutesOwnUnowedButtons) {
  Ledger ledger;
  ledger.track_into(press(272), kA);
  ledger.track_into(press(273), kB);
  ledger.track_into(press(274), std::nullopt);
  EXPECT_EQ(ledger.buttons_to_settle(kA), (std::vector<std::pair<std::uint32_t, bool>>{{273, false}, {274, false}}));
  EXPECT_EQ(ledger.buttons_applied_under(kA), (std::vector<std::uint32_t>{272}));
  ledger.mark_release_owed(999);  // not held: ignored
  EXPECT_TRUE(ledger.buttons_owed().empty());
}

TEST(HeldInput, ModifierDebtCountsOnceAndAnyAppliedModsClearsIt) {
  Ledger ledger;
  ledger.track_into(mods(0x01), std::nullopt);
  ScriptedBackend backend;
  backend.answer = [](const std::string& s) {
    return s[0] == 'm' ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  };
  const auto before = tel::value(tel::Counter::DebtModsOwed);
  EXPECT_FALSE(release_everything_with_ledger(backend, ledger));
  EXPECT_FALSE(release_everything_with_ledger(backend, ledger));
  EXPECT_EQ(tel::value(tel::Counter::DebtModsOwed), before + 1);
  EXPECT_TRUE(ledger.mods_debt());
  EXPECT_EQ(ledger.owed_mods(), 0u);
  EXPECT_EQ(ledger.applied_mods(), 0x01u);

  // The next settle posts the correction.
  backend.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  backend.seen.clear();
  EXPECT_TRUE(settle_keyboard_debt_with_ledger(backend, ledger));
  EXPECT_EQ(backend.seen, (std::vector<std::string>{"m0"}));
  EXPECT_FALSE(ledger.mods_debt());

  ledger.owe_mods(0x40);
  ledger.track_into(mods(0x08), std::nullopt);
  EXPECT_FALSE(ledger.mods_debt());
  EXPECT_EQ(ledger.owed_mods(), 0x08u);
}

TEST(HeldInput, OwedKeysAreRetriedAndARepeatedPressIsOneEntry) {
  Ledger ledger;
  ledger.track_into(key_down(30), std::nullopt);
  ledger.track_into(key_down(30), std::nullopt);
  ledger.track_into(key_down(15), std::nullopt);
  EXPECT_EQ(ledger.all_keys(), (std::vector<std::uint32_t>{15, 30}));
  ScriptedBackend backend;
  backend.answer = [](const std::string& s) {
    return s == "k30 0" ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  };
  EXPECT_FALSE(release_everything_with_ledger(backend, ledger));
  EXPECT_EQ(ledger.all_keys(), (std::vector<std::uint32_t>{30}));
  EXPECT_EQ(ledger.keys_owed(), (std::vector<std::uint32_t>{30}));
  ledger.track_into(key_down(30), std::nullopt);
  EXPECT_EQ(ledger.keys_owed(), (std::vector<std::uint32_t>{30}));  // the press keeps the debt

  backend.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  backend.seen.clear();
  EXPECT_TRUE(settle_keyboard_debt_with_ledger(backend, ledger));
  EXPECT_EQ(backend.seen, (std::vector<std::string>{"k30 0"}));
  EXPECT_TRUE(ledger.all_keys().empty());
  backend.seen.clear();
  EXPECT_TRUE(settle_keyboard_debt_with_ledger(backend, ledger));
  EXPECT_TRUE(backend.seen.empty());
}

}  // namespace
}  // namespace tavric_host::input_dispatch
