// The ledger's link to a native receipt: which receipt it names, what it
// reads of it, and the refusals it hands on.
#include "host/policy/recovery_publication/ledger_receipt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "host/media/native_source_work/refusal.h"
#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication {
namespace {

using std::chrono::seconds;

constexpr Instant kLinkDeadline = Instant{} + seconds(115);

NativeReceiptState link_claim(std::uint64_t serial) {
  NativeReceiptState s;
  s.serial = serial;
  s.source = 3;
  s.accepted_us = 1'000;
  s.claim_deadline_us = 15'001'000;
  s.claim_deadline = kLinkDeadline;
  return s;
}

TEST(LedgerReceipt, LinksOfOneReceiptNameItAndNoOther) {
  const Owner owner = Owner::make();
  const NativeReceipt receipt(link_claim(12), owner);
  const NativeReceipt clone = receipt;  // NOLINT(performance-unnecessary-copy-initialization)
  const NativeReceipt other(link_claim(12), owner);
  const auto a = ledger_link(receipt);
  const auto b = ledger_link(clone);
  const auto c = ledger_link(other);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b) << "distinct link objects";
  EXPECT_EQ(a->owner_identity(), b->owner_identity());
  EXPECT_NE(a->owner_identity(), c->owner_identity()) << "another claim of the same owner";
  EXPECT_NE(a->owner_identity(), 0u);

  const auto state = a->snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->serial, 12u);
  EXPECT_EQ(state->source, 3u);
  EXPECT_EQ(state->claim_deadline, kLinkDeadline);
  EXPECT_FALSE(state->retired);
  EXPECT_TRUE(receipt.retire_pending(Retirement{Retirement::Kind::Dropped, {}}));
  EXPECT_TRUE(b->snapshot()->retired);
}

TEST(LedgerReceipt, TheOwnerLivesWhileTheClaimsOwnerDoes) {
  std::optional<Owner> owner = Owner::make();
  const NativeReceipt receipt(link_claim(1), *owner);
  const auto link = ledger_link(receipt);
  EXPECT_TRUE(link->owner_live());
  owner.reset();
  EXPECT_FALSE(link->owner_live());
  EXPECT_FALSE(ledger_link(NativeReceipt(link_claim(2)))->owner_live()) << "a receipt of no owner";
}

// A refusal reaches the receipt with its branch and figures; the output it
// concerns is named only when the expected receipt is this one.
TEST(LedgerReceipt, ARefusalReachesTheReceiptNamingTheExpectedOutput) {
  const Owner owner = Owner::make();
  const NativeReceipt other(link_claim(13), owner);
  const NativeOutputIdentity output{4, 9, 30};
  native_source_work::NativeOutputRefusal refusal;
  refusal.at = kLinkDeadline - seconds(1);
  refusal.branch = native_source_work::NativeOutputRefusalBranch::CommittedExceedsMaximum;
  refusal.maximum = 25'000;
  refusal.reserved_bytes = 5'000;
  refusal.packetization = native_source_work::Packetization{1'200, 1};
  enum class Expected : std::uint8_t { Own, Other, None };
  struct Case {
    const char* what;
    Expected expected;
    std::optional<NativeOutputIdentity> identity;
  };
  const Case cases[] = {{"its own output", Expected::Own, output},
                        {"another receipt's output", Expected::Other, std::nullopt},
                        {"no expected receipt", Expected::None, std::nullopt}};
  for (const Case& c : cases) {
    const NativeReceipt fresh(link_claim(12), owner);
    const auto link = ledger_link(fresh);
    const auto expected = c.expected == Expected::Own     ? ledger_link(fresh, output)
                          : c.expected == Expected::Other ? ledger_link(other, output)
                                                          : nullptr;
    link->output_refused(refusal, expected);
    const auto recorded = fresh.snapshot().source_diagnostic.last_output_refusal;
    ASSERT_TRUE(recorded) << c.what;
    EXPECT_EQ(recorded->branch.kind, NativeOutputRefusalBranch::Kind::CommittedExceedsMaximum) << c.what;
    EXPECT_EQ(recorded->branch.maximum, 25'000u) << c.what;
    EXPECT_EQ(recorded->reserved_bytes, 5'000u) << c.what;
    EXPECT_EQ(recorded->packetization, "Packetization { max_packet_bytes: 1200, codec_kind: 1 }") << c.what;
    EXPECT_EQ(recorded->identity, c.identity) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::recovery_publication
