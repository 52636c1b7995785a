#include "host/policy/key_budget/ledger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/policy/key_budget/frame_identity.h"

namespace tavric_host::key_budget {
namespace {

const SessionKey kOld{1, 1};
const SessionKey kNew{1, 2};

// One step of the ledger's life: record a frame (with or without protection)
// or ask what a frame proves.
struct Op {
  enum Kind { Record, Protect, Resolve, Protection } kind;
  std::uint32_t fid;
  SessionKey session{};
  std::uint32_t budget = 0;
  std::optional<std::uint32_t> expect{};  // Resolve / Protection: the budget proven
  const char* why = "";
};

native_policy::ProtectionAllocation allocation(std::uint64_t key, std::uint32_t ceiling) {
  return {.bps = 100'000, .key = key, .word = 7, .ceiling_bps = ceiling, .amount = 9};
}

TEST(Ledger, GrantsRefusalsAndRefillsOverTime) {
  const std::vector<Op> timeline = {
      {Op::Record, 10, kOld, 3'000'000},
      {Op::Record, 11, kOld, 3'000'000},
      {Op::Record, 12, kOld, 1'500'000},
      {Op::Resolve, 10, {}, 0, 3'000'000, "granted: current session, budgeted"},
      {Op::Resolve, 12, {}, 0, 1'500'000, "granted"},
      {Op::Resolve, 99, {}, 0, std::nullopt, "refused: never recorded"},
      {Op::Record, 11, kOld, 3'000'000},  // frame ids went back
      {Op::Resolve, 10, {}, 0, std::nullopt, "refused: the regression emptied the ring"},
      {Op::Record, 12, kOld, 3'000'000},
      {Op::Resolve, 12, {}, 0, std::nullopt, "refused: still not past the last frame"},
      {Op::Record, 13, kOld, 3'000'000},
      {Op::Resolve, 13, {}, 0, 3'000'000, "refilled: past the last frame again"},
      {Op::Record, 14, kNew, 6'000'000},
      {Op::Resolve, 13, {}, 0, std::nullopt, "refused: an older session's frame"},
      {Op::Resolve, 14, {}, 0, 6'000'000, "granted: the new session's frame"},
      {Op::Protect, 15, kNew, 6'000'000},
      {Op::Protection, 15, {}, 0, 6'000'000, "granted: ceiling 6 M covers the budget"},
      {Op::Protect, 16, kNew, 8'000'000},
      {Op::Protection, 16, {}, 0, std::nullopt, "refused: budget above the allocation's ceiling"},
      {Op::Record, 17, kNew, 0},
      {Op::Resolve, 14, {}, 0, std::nullopt, "refused: the session submitted an unbudgeted frame"},
      {Op::Protection, 15, {}, 0, std::nullopt, "refused: the session is unbudgeted"},
      {Op::Record, 18, SessionKey{2, 1}, 2'000'000},
      {Op::Resolve, 18, {}, 0, 2'000'000, "granted: a fresh session"},
  };
  Ledger ledger([](const native_policy::ProtectionAllocation& a, std::uint32_t budget) {
    return budget != 0 && budget <= a.ceiling_bps;
  });
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const Op& op = timeline[i];
    switch (op.kind) {
      case Op::Record: ledger.record(op.fid, op.session, op.budget); break;
      case Op::Protect:
        ledger.record_protected(op.fid, op.session, op.budget, {allocation(5, 1'000'000), allocation(6, 6'000'000)});
        break;
      case Op::Resolve: EXPECT_EQ(ledger.resolve(op.fid), op.expect) << "step " << i << ": " << op.why; break;
      case Op::Protection: {
        const auto e = ledger.resolve_frame_protection(op.fid, 6);
        EXPECT_EQ(e ? std::optional<std::uint32_t>(e->budget_bps) : std::nullopt, op.expect)
            << "step " << i << ": " << op.why;
        if (e) {
          EXPECT_EQ(e->allocation, allocation(6, 6'000'000));
        }
        break;
      }
    }
  }
}

TEST(Ledger, ProtectionNeedsABudgetedEntryAndThePolicysWord) {
  bool policy_agrees = true;
  Ledger ledger([&policy_agrees](const native_policy::ProtectionAllocation&, std::uint32_t) { return policy_agrees; });
  ledger.record_protected(1, kOld, 0, {allocation(6, 6'000'000)});
  EXPECT_FALSE(ledger.resolve_frame_protection(1, 6));  // budget 0 keeps no allocations
  Ledger fresh([&policy_agrees](const native_policy::ProtectionAllocation&, std::uint32_t) { return policy_agrees; });
  fresh.record_protected(1, kOld, 1'000'000, {allocation(6, 6'000'000)});
  EXPECT_TRUE(fresh.resolve_frame_protection(1, 6));
  EXPECT_FALSE(fresh.resolve_frame_protection(1, 7));  // no allocation with that key
  policy_agrees = false;
  EXPECT_FALSE(fresh.resolve_frame_protection(1, 6));
  EXPECT_FALSE(Ledger().resolve_frame_protection(1, 6));
}

TEST(Ledger, OverflowOfUnbudgetedSessionsRefusesEverything) {
  Ledger ledger;
  std::uint32_t fid = 1;
  for (std::uintptr_t s = 0; s < kMaxUnbudgetedSessions; ++s) ledger.record(fid++, SessionKey{s, 0}, 0);
  ledger.record(fid, SessionKey{999, 0}, 3'000'000);
  EXPECT_EQ(ledger.resolve(fid++), 3'000'000u);
  EXPECT_FALSE(ledger.overflowed());
  ledger.record(fid++, SessionKey{1000, 0}, 0);  // the 257th
  EXPECT_TRUE(ledger.overflowed());
  ledger.record(fid, SessionKey{999, 0}, 3'000'000);
  EXPECT_FALSE(ledger.resolve(fid));
}

// The set holds 256 unbudgeted sessions; the 257th distinct one overflows
// it, and from then on no session proves anything.
TEST(Ledger, OverflowComesWithThe257thUnbudgetedSession) {
  struct Case {
    std::uintptr_t unbudgeted;
    bool overflows;
  };
  const Case cases[] = {{255, false}, {256, false}, {257, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unbudgeted << " unbudgeted sessions");
    Ledger ledger;
    std::uint32_t fid = 1;
    for (std::uintptr_t s = 0; s < c.unbudgeted; ++s) ledger.record(fid++, SessionKey{s, 0}, 0);
    EXPECT_EQ(ledger.overflowed(), c.overflows);
    ledger.record(fid, SessionKey{999, 0}, 3'000'000);
    EXPECT_EQ(ledger.resolve(fid), c.overflows ? std::nullopt : std::optional<std::uint32_t>(3'000'000));
  }
}

// A session already in the full set that submits another unbudgeted frame
// adds nobody: the set still tells every unbudgeted session apart, so the
// other sessions keep their proofs.
TEST(Ledger, AFullSetTakesItsOwnSessionsAgainWithoutOverflow) {
  Ledger ledger;
  std::uint32_t fid = 1;
  for (std::uintptr_t s = 0; s < 256; ++s) ledger.record(fid++, SessionKey{s, 0}, 0);
  ledger.record(fid++, SessionKey{0, 0}, 0);
  ledger.record(fid++, SessionKey{255, 0}, 0);
  ledger.record(fid++, SessionKey{255, 0}, 1'000'000);  // a budget now changes nothing for it
  EXPECT_FALSE(ledger.resolve(fid - 1));
  EXPECT_FALSE(ledger.overflowed());
  ledger.record(fid, SessionKey{999, 0}, 3'000'000);
  EXPECT_EQ(ledger.resolve(fid++), 3'000'000u);
  ledger.record(fid++, SessionKey{0, 1}, 0);  // another generation is another session: the 257th
  EXPECT_TRUE(ledger.overflowed());
  ledger.record(fid, SessionKey{999, 0}, 3'000'000);
  EXPECT_FALSE(ledger.resolve(fid));
}

TEST(Ledger, RingKeepsTheNewest256) {
  Ledger ledger;
  for (std::uint32_t fid = 1; fid <= 300; ++fid) ledger.record(fid, kOld, 1'000'000);
  EXPECT_EQ(ledger.size(), kLedgerCapacity);
  EXPECT_FALSE(ledger.resolve(44));
  EXPECT_EQ(ledger.resolve(45), 1'000'000u);
  ledger.invalidate();
  EXPECT_FALSE(ledger.resolve(300));
  ledger.record(1, kOld, 1'000'000);  // a replaced path may count from 1 again
  EXPECT_EQ(ledger.resolve(1), 1'000'000u);
}

TEST(FrameIdentity, OnlyH264AndHevcKeyOrDelta) {
  struct Case {
    std::optional<std::string> codec;
    std::uint8_t kind;
    bool identified;
  };
  const Case cases[] = {{"avc1.640028", 1, true},  {"avc3.640028", 2, true},    {"hvc1.1.6.L93", 1, true},
                        {"hev1.1.6.L93", 2, true}, {"av01.0.08M.08", 1, false}, {"avc1", 0, false},
                        {"avc1", 3, false},        {"avc", 1, false},           {std::nullopt, 1, false}};
  for (const Case& c : cases) {
    video_au::BaseAu au;
    au.codec = c.codec;
    au.kind = c.kind;
    au.fid = 9;
    au.src_gen = 4;
    au.width = 1920;
    au.height = 1080;
    au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(100, 1));
    const auto id = FrameIdentity::from_au(au);
    EXPECT_EQ(id.has_value(), c.identified) << c.codec.value_or("none") << " " << int(c.kind);
    if (id) {
      EXPECT_EQ(id->bytes, 100u);
    }
  }
  video_au::BaseAu empty;
  empty.codec = "avc1";
  empty.kind = 1;
  empty.width = empty.height = 16;
  EXPECT_FALSE(FrameIdentity::from_au(empty));
}

TEST(KeySizeEstimates, MatchTheSourceGeneration) {
  chain_api::ChainTablesBook book([](std::uint32_t) {
    auto tables = std::make_shared<chain_api::ChainTables>();
    tables->key_sizes = std::make_shared<KeySizeEstimates>();
    return tables;
  });
  EXPECT_FALSE(key_size_estimate(book, 40, 1));
  book.tables(40)->key_sizes->note({90'000, 3, 1});
  EXPECT_FALSE(key_size_estimate(book, 40, 2));
  EXPECT_EQ(key_size_estimate(book, 40, 3), (KeySizeEstimate{90'000, 3, 1}));
  // Another stream's tables keep their own estimate.
  EXPECT_FALSE(key_size_estimate(book, 41, 3));
  book.tables(41);
  EXPECT_FALSE(key_size_estimate(book, 41, 3));
  EXPECT_EQ(debug_text({1, 2, 3}), "KeySizeEstimate { bytes: 1, source_gen: 2, revision: 3 }");
}

}  // namespace
}  // namespace tavric_host::key_budget
