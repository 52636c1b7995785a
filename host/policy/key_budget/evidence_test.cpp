#include "host/policy/key_budget/evidence.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavric_host::key_budget {
namespace {

// A chain that proves exactly one key frame and one protected frame through
// a real ledger, and notes what it was asked.
class LedgerChain final : public BudgetChain {
 public:
  LedgerChain() : ledger([](const native_policy::ProtectionAllocation&, std::uint32_t) { return true; }) {
    ledger.record_protected(40, kSession, 2'000'000, {{.bps = 1, .key = 5, .word = 6, .ceiling_bps = 3'000'000}});
  }
  std::optional<KeyEvidence> key_budget_for(std::uint32_t fid, std::uint64_t gen) override {
    asked.push_back("key " + std::to_string(fid) + "/" + std::to_string(gen));
    const auto budget = gen == 9 ? ledger.resolve(fid) : std::nullopt;
    if (!budget) return std::nullopt;
    return KeyEvidence{"avc1", 50'000, gen, fid, 1920, 1080, *budget};
  }
  std::optional<ProtectedKeyEvidence> protected_key_budget_for(std::uint32_t fid, std::uint64_t gen,
                                                               std::uint64_t key) override {
    const auto evidence = key_budget_for(fid, gen);
    const auto protection = ledger.resolve_frame_protection(fid, key);
    if (!evidence || !protection) return std::nullopt;
    return ProtectedKeyEvidence{*evidence, *protection};
  }
  std::optional<ProtectedFrameEvidence> protected_frame_budget_for(const FrameIdentity& frame,
                                                                   std::uint64_t key) override {
    asked.push_back("frame " + std::to_string(frame.fid));
    const auto protection = ledger.resolve_frame_protection(frame.fid, key);
    if (!protection) return std::nullopt;
    return ProtectedFrameEvidence{frame, *protection};
  }

  static constexpr SessionKey kSession{3, 1};
  Ledger ledger;
  std::vector<std::string> asked;
};

TEST(Evidence, RoutesAStreamToItsExistingChainOnly) {
  EXPECT_FALSE(recovery_key_evidence({}, 0, 40, 9));  // no lookup

  std::map<std::uint32_t, std::shared_ptr<LedgerChain>> chains{{2, std::make_shared<LedgerChain>()}};
  std::vector<std::uint32_t> looked_up;
  const ChainLookup lookup = [&](std::uint32_t sid) -> std::shared_ptr<BudgetChain> {
    looked_up.push_back(sid);
    const auto it = chains.find(sid);
    return it == chains.end() ? nullptr : it->second;
  };
  FrameIdentity frame{"avc1", 9, 20'000, 40, 1920, 1080, 1};

  struct Case {
    std::uint32_t sid;
    std::uint32_t fid;
    std::uint64_t gen;
    std::uint64_t allocation_key;
    bool key;
    bool protected_key;
    bool protected_frame;  // the frame carries its own generation
  };
  for (const Case c : {Case{2, 40, 9, 5, true, true, true}, Case{2, 40, 8, 5, false, false, true},
                       Case{2, 40, 9, 6, true, false, false}, Case{2, 41, 9, 5, false, false, false},
                       Case{3, 40, 9, 5, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.sid << " " << c.fid << " " << c.gen << " " << c.allocation_key);
    const auto key = recovery_key_evidence(lookup, c.sid, c.fid, c.gen);
    ASSERT_EQ(key.has_value(), c.key);
    if (key) {
      EXPECT_EQ(*key, (KeyEvidence{"avc1", 50'000, 9, 40, 1920, 1080, 2'000'000}));
    }
    const auto protected_key = protected_key_evidence(lookup, c.sid, c.fid, c.gen, c.allocation_key);
    ASSERT_EQ(protected_key.has_value(), c.protected_key);
    if (protected_key) {
      EXPECT_EQ(protected_key->protection.budget_bps, 2'000'000u);
      EXPECT_EQ(protected_key->protection.session, LedgerChain::kSession);
    }
    frame.fid = c.fid;
    EXPECT_EQ(protected_frame_evidence(lookup, c.sid, frame, c.allocation_key).has_value(), c.protected_frame);
  }
  EXPECT_EQ(looked_up, (std::vector<std::uint32_t>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3}));
  EXPECT_EQ(chains[2]->asked.front(), "key 40/9");

  EXPECT_FALSE(protected_frame_evidence({}, 2, frame, 5));
}

}  // namespace
}  // namespace tavric_host::key_budget
