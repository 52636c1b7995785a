#include "host/policy/adaptive/forced_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/policy/tier_select/forced_keys.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::adaptive {
namespace {

using tavric_host_control::ports::dispatch::KeyframeReason;
using tavric_host_control::ports::dispatch::KeyframeRequest;

class RecordingHooks : public KeyframeHooks {
 public:
  void arm_force_kf(const KfTarget& target) override { armed.push_back(target.diagnostic()); }
  std::vector<std::string> armed;
};

// What `ring` gained since `before` entries.
std::vector<tier_select::ForcedKey> noted_since(const tier_select::ForcedKeyRing& ring, std::size_t before) {
  auto keys = ring.snapshot();
  keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(before, keys.size())));
  return keys;
}

TEST(ForceZcKeyframe, CountsRecordsAndArms) {
  chain_api::ForcedKeyCount count;
  RecordingHooks hooks;
  const auto before = count.load();
  tier_select::ForcedKeyRing ring;
  const auto ring_before = ring.snapshot().size();
  GeometryBand primary_band;
  const GeometryBand other_band;
  primary_band.note("floor");
  force_zc_keyframe_why("host-lane-damage", KfTarget::stream(3), &hooks, count, &other_band, &ring);
  force_zc_keyframe_why("startup", KfTarget::all(), &hooks, count, &primary_band, &ring);
  // Counted and recorded, arms nothing.
  force_zc_keyframe_why("no-route", KfTarget::stream(4), nullptr, count, nullptr, &ring);
  EXPECT_EQ(count.load(), before + 3);
  EXPECT_EQ(hooks.armed, (std::vector<std::string>{"Stream(3)", "AllStreams"}));
  // A single stream is recorded against its chain, all streams against none.
  const auto noted = noted_since(ring, ring_before);
  ASSERT_EQ(noted.size(), 3U);
  EXPECT_EQ(noted[0].chain, 3U);
  EXPECT_EQ(noted[0].reason, tier_select::KeyReason::Recovery);
  EXPECT_EQ(noted[1].chain, std::nullopt);
  EXPECT_EQ(noted[1].reason, std::nullopt);
  EXPECT_EQ(noted[2].chain, 4U);
  EXPECT_EQ(primary_band.label(), "floor");
  EXPECT_EQ(other_band.label(), "full");
}

// The log line names the band of the chain the caller hands; a caller with
// no chain tables logs "full".
TEST(ForceZcKeyframe, LogsTheBandOfTheChainHandedIn) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  chain_api::ForcedKeyCount count;
  GeometryBand floor;
  floor.note("floor");
  const GeometryBand fresh;
  struct Case {
    const GeometryBand* band;
    const char* logged;
  };
  for (const Case& c :
       {Case{&floor, "band=\"floor\""}, Case{&fresh, "band=\"full\""}, Case{nullptr, "band=\"full\""}}) {
    force_zc_keyframe_why("startup", KfTarget::stream(2), nullptr, count, c.band);
    ASSERT_FALSE(log->lines().empty());
    EXPECT_NE(log->lines().back().find(c.logged), std::string::npos) << log->lines().back();
  }
  platform::log::testing::reset_global();
}

class ScriptedChain : public OwnedChain {
 public:
  bool managed = false;
  std::optional<std::uint8_t> decision;
  std::uint8_t answer = 1;
  std::optional<RecoveryDetails> seen_details;
  struct Armed {
    bool flag;
    std::uint8_t kind;
    std::optional<std::uint64_t> value;
    bool operator==(const Armed&) const = default;
  };
  std::optional<Armed> armed;

  bool managed_recovery() override { return managed; }
  std::optional<std::uint8_t> arm_managed_recovery(KeyframeReason, const RecoveryDetails& d) override {
    seen_details = d;
    return decision;
  }
  std::uint8_t arm_keyframe_kind(bool flag, std::uint8_t kind, std::optional<std::uint64_t> value) override {
    armed = Armed{flag, kind, value};
    return answer;
  }
};

TEST(ForceOwnedRecovery, ArmsByReason) {
  chain_api::ForcedKeyCount count;
  using Armed = ScriptedChain::Armed;
  // The chain answers `answer`; the request comes back when `returned`.
  struct Case {
    const char* name;
    KeyframeReason reason;
    std::uint8_t answer;
    bool returned;
    int counted;
    std::optional<RecoveryDetails> details;
    Armed armed;
    std::vector<std::optional<tier_select::KeyReason>> noted;
  };
  using tier_select::KeyReason;
  const RecoveryDetails with_value{false, 42};
  const Case cases[] = {
      {"client request", KeyframeReason::ClientRequest, 1, true, 1, {}, {true, 2, {}}, {KeyReason::ClientRequest}},
      {"base lag joined still counts", KeyframeReason::BaseLag, 0, true, 1, {}, {true, 2, {}}, {KeyReason::BaseLag}},
      {"native lag joined is not counted", KeyframeReason::NativeLag, 0, true, 0, {}, {false, 0, {}}, {}},
      {"PLI armed", KeyframeReason::RtcpPli, 1, true, 1, {}, {false, 1, {}}, {}},
      {"host lane damage carries the value",
       KeyframeReason::HostLaneDamage,
       1,
       true,
       1,
       with_value,
       {false, 2, 42},
       {KeyReason::Recovery}},
      {"refused", KeyframeReason::SubscriberJoin, 2, false, 0, {}, {false, 2, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChain chain;
    chain.answer = c.answer;
    KeyframeRequest request;
    request.reason = c.reason;
    request.sid = tavric_host_control::ids::StreamId{7};
    const auto before = count.load();
    tier_select::ForcedKeyRing ring;
    const auto ring_before = ring.snapshot().size();
    const auto out = force_owned_recovery(chain, request, c.details, true, count, &ring);
    EXPECT_EQ(out.has_value(), c.returned);
    EXPECT_EQ(chain.armed, c.armed);
    EXPECT_EQ(count.load() - before, static_cast<std::uint64_t>(c.counted));
    std::vector<std::optional<tier_select::KeyReason>> noted;
    for (const auto& n : noted_since(ring, ring_before)) {
      EXPECT_EQ(n.chain, 7U);
      noted.push_back(n.reason);
    }
    EXPECT_EQ(noted, c.noted);
  }
}

TEST(ForceOwnedRecovery, ManagedGoesThroughTheOwner) {
  chain_api::ForcedKeyCount count;
  struct Case {
    const char* name;
    std::optional<RecoveryDetails> details;
    bool fresh;
    std::optional<std::uint8_t> decision;
    bool permission_seen;
    bool returned;
    int counted;
  };
  const Case cases[] = {
      {"no details, fresh: permission set", {}, true, 1, true, true, 1},
      {"not fresh clears permission", RecoveryDetails{true, 5}, false, 0, false, true, 1},
      {"owner refuses", {}, true, std::nullopt, true, false, 0},
      {"unknown decision", {}, true, 2, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChain chain;
    chain.managed = true;
    chain.decision = c.decision;
    KeyframeRequest request;
    request.reason = KeyframeReason::ClientRequest;
    const auto before = count.load();
    EXPECT_EQ(force_owned_recovery(chain, request, c.details, c.fresh, count).has_value(), c.returned);
    ASSERT_TRUE(chain.seen_details.has_value());
    EXPECT_EQ(chain.seen_details->permission, c.permission_seen);
    EXPECT_FALSE(chain.armed.has_value());
    EXPECT_EQ(count.load() - before, static_cast<std::uint64_t>(c.counted));
  }
}

TEST(WarmupEscape, Table) {
  struct Case {
    const char* name;
    WarmupSnapshot s;
    std::uint32_t rung;
    bool escape;
  };
  // 6 Mbit/s rung; 500,000 bytes/s delivered is 3.2 Mbit/s at 80 %: the 3 Mbit/s rung fits.
  const Case cases[] = {
      {"delivery below the rung", {true, 3000, 500'000, 100'000, 0}, 6'000'000, true},
      {"delivery holds the rung", {true, 3000, 1'000'000, 100'000, 0}, 6'000'000, false},
      {"not warming", {false, 3000, 500'000, 100'000, 0}, 6'000'000, false},
      {"nothing delivered", {true, 3000, 0, 100'000, 0}, 6'000'000, false},
      {"sample 2 s old", {true, 3000, 500'000, 2'000'000, 0}, 6'000'000, false},
      {"sample age 0", {true, 3000, 500'000, 0, 0}, 6'000'000, false},
      {"early without samples", {true, 2499, 500'000, 100'000, 0}, 6'000'000, false},
      {"early with samples", {true, 2499, 500'000, 100'000, 3}, 6'000'000, true},
      {"lowest rung cannot go lower", {true, 3000, 1, 100'000, 0}, 400'000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(warmup_escape(c.s, c.rung), c.escape) << c.name;
}

}  // namespace
}  // namespace tavric_host::adaptive
