// Proof of possession made by a real browser: Chromium's WebCrypto key and
// signature (testing/pop_sign.mjs) checked by the host's thumbprint,
// verify_pop and claim.
//
//   browser_pop_test <path to pop_sign.mjs>   (run by ctest with -L network)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/web/authz/testing/memory_grant_store.h"
#include "host/web/authz_connect/connect.h"
#include "platform/crypto/base64.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"

namespace tavric_host::authz_connect {
namespace {

namespace rt = platform::runtime;
using authz::AccessMode;
using authz::GrantRecord;

std::string g_script;  // NOLINT: set once from argv before the tests run
constexpr std::uint64_t kNow = 1'800'000'000;
// NOLINTNEXTLINE(cert-err58-cpp): a test constant; a throw here ends the test binary, as it should
const std::string kNode = "host-node-1";

// The same draws on every run, so a capability's id and challenge are known
// before the grant (which needs the browser's thumbprint) exists.
class CountingGen final : public authz::IdGen {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(counter_++ * 37 + 11);
    return {};
  }

 private:
  std::uint64_t counter_ = 0;
};

GrantRecord grant_with(const std::string& thumbprint, AccessMode ceiling) {
  return *GrantRecord::create(*authz::GrantId::from_hex("00112233445566778899aabbccddeeff"), "velid", "https://iss",
                              "sub", "edge-s", ceiling, true, true, thumbprint, kNow, kNow + 3600, kNow + 3600, 1);
}

std::vector<std::uint8_t> der_of(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> body;
  for (int half = 0; half < 2; ++half) {
    const std::ptrdiff_t at = std::ptrdiff_t{32} * half;
    std::vector<std::uint8_t> v(raw.begin() + at, raw.begin() + at + 32);
    while (v.size() > 1 && v[0] == 0 && v[1] < 0x80) v.erase(v.begin());
    if (v[0] >= 0x80) v.insert(v.begin(), 0);
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
  return body;
}

TEST(BrowserPopTest, ChromiumsProofVerifiesAndOnlyIt) {
  // The capability the table will mint, learned from a first table with the same draws.
  authz::CapabilityTable probe(std::make_shared<CountingGen>());
  const auto expected =
      *probe.mint(grant_with("t", AccessMode::Control), authz::EdgeId{kNode}, AccessMode::Control, 9, kNow, 60);
  auto run =
      test_support::run_command({"node", g_script, expected.capability_id, authz::hex(expected.challenge), kNode, "9"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto page = nlohmann::json::parse(run.out);
  const PopJwk jwk{page["x"], page["y"]};
  const std::string page_thumbprint = page["thumbprint"];
  auto signature = *platform::crypto::base64url_decode(page["signature"].get<std::string>());

  EXPECT_EQ(jwk.thumbprint().size(), 43U);
  EXPECT_EQ(jwk.thumbprint(), page_thumbprint);
  EXPECT_EQ(page["transcript_length"].get<std::size_t>(), 77 + expected.capability_id.size() + kNode.size());

  authz::testing::MemoryGrantStore store;
  authz::CapabilityTable table(std::make_shared<CountingGen>());
  rt::Runtime runtime = rt::Runtime::current_thread();
  GrantRecord grant = grant_with(page_thumbprint, AccessMode::Control);
  runtime.block_on([&]() -> rt::Task<void> { (void)co_await store.put(grant); }());
  const auto cap = *table.mint(grant, authz::EdgeId{kNode}, AccessMode::Control, 9, kNow, 60);
  ASSERT_EQ(cap.capability_id, expected.capability_id);
  ASSERT_EQ(cap.challenge, expected.challenge);
  ASSERT_TRUE(verify_pop(jwk, signature, *cap.pop_key_thumbprint, cap).has_value());

  auto other_attempt = cap;
  other_attempt.attempt_id += 1;
  auto other_challenge = cap;
  other_challenge.challenge[31] ^= 0x80;
  auto x = *platform::crypto::base64url_decode(jwk.x);
  const PopJwk padded{jwk.x + "=", jwk.y};
  const PopJwk short_x{platform::crypto::base64url_encode(platform::crypto::ByteView(x.data(), 31)), jwk.y};
  struct Case {
    const char* name;
    PopJwk key;
    std::vector<std::uint8_t> signature;
    authz::PendingCapability capability;
  };
  const Case cases[] = {
      {"changed attempt id", jwk, signature, other_attempt},
      {"changed challenge", jwk, signature, other_challenge},
      {"DER signature", jwk, der_of(signature), cap},
      {"padded x", padded, signature, cap},
      {"31-byte x", short_x, signature, cap},
  };
  for (const auto& c : cases) {
    // Each key under its own thumbprint, so only the check under test can refuse it.
    auto result = verify_pop(c.key, c.signature, c.key.thumbprint(), c.capability);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().error, ConnectError::PopVerifyFailed) << c.name;
  }

  // The claim: refused while the grant's ceiling is lowered, then admitted once.
  auto reservation = *table.reserve(cap.capability_id, authz::EdgeId{"edge-a"}, kNow);
  auto claim = [&] {
    return runtime.block_on(claim_capability(store, table, cap.capability_id, reservation, PopClaim{jwk, signature},
                                             false, 7, 1, kNow + 1));
  };
  GrantRecord lowered = grant;
  lowered.mode_ceiling = AccessMode::View;
  runtime.block_on([&]() -> rt::Task<void> { (void)co_await store.put(lowered); }());
  EXPECT_EQ(claim().error().error, ConnectError::GrantChanged);
  runtime.block_on([&]() -> rt::Task<void> { (void)co_await store.put(grant); }());
  auto claimed = claim();
  ASSERT_TRUE(claimed.has_value()) << claimed.error().debug();
  EXPECT_EQ(claimed->capability.issued_mode, AccessMode::Control);
  EXPECT_EQ(table.claim(cap.capability_id, 8, reservation).error(), authz::ClaimError::AlreadyClaimed);
}

}  // namespace
}  // namespace tavric_host::authz_connect

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: browser_pop_test <pop_sign.mjs>\n");
    return 2;
  }
  tavric_host::authz_connect::g_script = argv[1];
  return RUN_ALL_TESTS();
}
