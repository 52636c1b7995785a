#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/policy/tier_select/forced_keys.h"
#include "host/policy/tier_select/key_ledger.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::tier_select {
namespace {

TEST(ForcedKeyReasons, TextTable) {
  const std::pair<const char*, std::optional<KeyReason>> cases[] = {
      {"rtcp-pli", KeyReason::Recovery},
      {"host-lane-damage", KeyReason::Recovery},
      {"native-invalid-sample-time", KeyReason::Recovery},
      {"base-lag", KeyReason::BaseLag},
      {"secondary-sub-lagged", KeyReason::BaseLag},
      {"client-request", KeyReason::ClientRequest},
      {"native-client-request", KeyReason::ClientRequest},
      {"ll-threshold-crossing", KeyReason::BandCrossing},
      {"reference-source-change", KeyReason::Resize},
      {"startup", std::nullopt},
      {"Base-Lag", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(key_reason_of(text), reason) << text;
  EXPECT_TRUE(is_loop_key(KeyReason::BaseLag));
  EXPECT_FALSE(is_loop_key(KeyReason::Resize));
}

TEST(ForcedKeyRing, KeepsTenSecondsAndAtMost128) {
  ForcedKeyRing ring;
  ring.note("base-lag", 0, 1'000'000);
  ring.note("client-request", 0, 11'000'000);  // exactly 10 s later: the first stays
  EXPECT_EQ(ring.snapshot().size(), 2U);
  ring.note("rtcp-pli", 0, 11'000'001);  // now the first is older than 10 s
  auto keys = ring.snapshot();
  ASSERT_EQ(keys.size(), 2U);
  EXPECT_EQ(keys.front().reason, KeyReason::ClientRequest);

  ForcedKeyRing full;
  for (std::uint64_t i = 0; i < 200; ++i) full.note("base-lag", std::nullopt, 5'000'000 + i);
  keys = full.snapshot();
  ASSERT_EQ(keys.size(), kForcedKeyCap);
  EXPECT_EQ(keys.front().at_us, 5'000'000U + 200 - kForcedKeyCap);
}

TEST(ForcedKeyRing, AttributesTheOldestMatchingRequestOnce) {
  ForcedKeyRing ring;
  ring.note("base-lag", 1, 1'000'000);
  ring.note("client-request", std::nullopt, 2'000'000);
  ring.note("startup", 0, 3'000'000);
  // Chain 0 skips the request of chain 1 and takes the one for every chain.
  EXPECT_EQ(ring.take(0, 3'500'000), KeyReason::ClientRequest);
  // A request without a reason is still taken; its reason is none.
  EXPECT_EQ(ring.take(0, 3'500'000), std::nullopt);
  EXPECT_TRUE(ring.snapshot()[2].taken);
  // Chain 1's request is 5 s old at 6,000,000 and more than 5 s at 6,000,001.
  EXPECT_EQ(ring.take(1, 6'000'001), std::nullopt);
  EXPECT_FALSE(ring.snapshot()[0].taken);
  EXPECT_EQ(ring.take(1, 6'000'000), KeyReason::BaseLag);
  // Nothing handed before its request.
  ring.note("rtcp-pli", 2, 9'000'000);
  EXPECT_EQ(ring.take(2, 8'999'999), std::nullopt);
  EXPECT_FALSE(ring.snapshot().back().taken);
}

// A lane's taker answers with the ring's reason for a key handed now, as its
// record's byte, and with the byte for none once nothing is left to take.
TEST(ForcedKeyRing, TheTakerGivesTheRecordsByteAtTheWallClocksNow) {
  EXPECT_FALSE(key_reason_taker(nullptr));
  auto ring = std::make_shared<ForcedKeyRing>();
  const auto take = key_reason_taker(ring);
  ASSERT_TRUE(take);
  const std::uint64_t now = media_core::frame::wallclock_us();
  ring->note("sck-stream-rebuild", 0, now);
  ring->note("client-request", 3, now);
  ring->note("startup", std::nullopt, now);
  EXPECT_EQ(take(3), static_cast<std::uint8_t>(KeyReason::ClientRequest));
  EXPECT_EQ(take(0), static_cast<std::uint8_t>(KeyReason::Resize));
  EXPECT_EQ(take(0), kNoKeyReasonByte);  // the text outside the table
  EXPECT_EQ(take(0), kNoKeyReasonByte);  // nothing left
  EXPECT_EQ(reason_byte(KeyReason::Recovery), 0);
}

TEST(KeyLedger, KeepsThirtySecondsAndRefusesWhenFull) {
  KeyLedger ledger;
  EXPECT_TRUE(ledger.record({1'000'000, 10, 5, KeyReason::BaseLag}));
  EXPECT_TRUE(ledger.record({31'000'000, 20, 5, std::nullopt}));  // exactly 30 s: the first stays
  EXPECT_EQ(ledger.snapshot().size(), 2U);
  EXPECT_TRUE(ledger.record({31'000'001, 30, 5, std::nullopt}));
  EXPECT_EQ(ledger.snapshot().front().bytes, 20U);

  KeyLedger full;
  for (std::uint64_t i = 0; i < kKeyLedgerCap; ++i) EXPECT_TRUE(full.record({i, i, 0, std::nullopt}));
  EXPECT_FALSE(full.record({kKeyLedgerCap, 1, 0, std::nullopt}));
  EXPECT_EQ(full.snapshot().size(), kKeyLedgerCap);
  EXPECT_EQ(full.snapshot().back().bytes, kKeyLedgerCap - 1);
}

}  // namespace
}  // namespace tavric_host::tier_select
