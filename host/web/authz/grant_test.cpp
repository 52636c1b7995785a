/*
 * Exercises grant ids, records, JSON text and digests through the public interface, with no store
 * and no real clock. Almost every test starts from one valid record built by a shared helper, then
 * changes a single thing and checks which error text, expiry or digest results. Record creation
 * and validation are tested apart because they word their refusals differently: validation
 * prefixes the grant id, creation does not. Most tests are tables of rows walked by one loop, so a
 * new rule usually needs only a new row.
 */
#include "host/web/authz/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavric_host::authz {
namespace {

using ::testing::HasSubstr;

// Grant times close to this value push the lifetime sum past 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// A fixed grant time, so expected expiries and JSON texts can be written out as literals.
constexpr std::uint64_t T = 1'700'000'000;

// Dereferences without checking, so pass only text that from_hex accepts.
GrantId id_of(std::string_view text) { return *GrantId::from_hex(text); }

// NOLINTNEXTLINE(cert-err58-cpp): a test constant; a throw here ends the test binary, as it should
const GrantId kId = id_of("00112233445566778899aabbccddeeff");

// Exposes only the arguments that creation's rules depend on; the id, the texts, audio allowed and
// version 1 stay fixed. The result is returned unopened so that refusals can be tested too.
std::expected<GrantRecord, std::string> make(bool pop, std::optional<std::string> thumb, AccessMode mode,
                                             std::uint64_t at, std::uint64_t a, std::uint64_t b) {
  return GrantRecord::create(kId, "velid", "https://issuer.example", "sub-1", "edge-s-1", mode, true, pop,
                             std::move(thumb), at, a, b, 1);
}

// A valid baseline: key-bound, Control, and living 3600 s, well under the 86,400 s cap. Each call
// builds a fresh record, so an edit in one row cannot leak into the next.
GrantRecord pop_grant() { return *make(true, "thumb-1", AccessMode::Control, T, T + 3600, T + 3600); }

TEST(GrantIdTest, HexRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The rows with a "g" or a space are still 32 characters long, so they fail on the character and
  // not on the length. Both ends of the text are tried with "g", which catches a check that skips
  // the first or last position.
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},   {"0123456789abcdef0123456789abcdef", true},
      {"99999999999999999999999999999999", true},   {"00112233445566778899AABBCCDDEEFF", false},  // upper case
      {"0011223344556677889aabbccddeeff", false},                                                 // 31
      {"00112233445566778899aabbccddeeff0", false},                                               // 33
      {"g0112233445566778899aabbccddeeff", false},  {"00112233445566778899aabbccddeefg", false},
      {"0011223344556677 899aabbccddeeff", false},  {"", false},
  };
  for (const auto& c : cases) {
    auto id = GrantId::from_hex(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id->to_hex(), c.text);
    } else {
      EXPECT_EQ(id.error(), "grant id must be exactly 32 lowercase hex characters") << c.text;
    }
  }
}

TEST(GrantIdTest, HexOfBytes) {
  // 0x00 and 0x0f show that each byte keeps its leading zero; without it the text would be shorter
  // than two characters per byte.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
}

TEST(GrantRecordTest, CreateRefusals) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table of six rows
    bool pop;
    std::optional<std::string> thumb;
    AccessMode mode;
    std::uint64_t at, a, b;
    std::string error;
  };
  // The first two rows break the flag and thumbprint pairing in each direction. In the expiry rows
  // one bound is enough to refuse: with T + 60 and T - 1 the lesser, T - 1, decides. A bound equal
  // to the grant time is refused as well, since the lifetime would be zero.
  const Case cases[] = {
      {true, std::nullopt, AccessMode::View, T, T + 60, T + 60, "pop_backed must equal pop_key_thumbprint.is_some()"},
      {false, "t", AccessMode::View, T, T + 60, T + 60, "pop_backed must equal pop_key_thumbprint.is_some()"},
      {false, std::nullopt, AccessMode::Control, T, T + 60, T + 60, "a non-PoP grant is View-only (§5.1)"},
      {true, "t", AccessMode::Control, T, T, T + 60, "grant expiry must be in the future"},
      {true, "t", AccessMode::Control, T, T + 60, T - 1, "grant expiry must be in the future"},
      {false, std::nullopt, AccessMode::View, T, T, T, "grant expiry must be in the future"},
  };
  for (const auto& c : cases) {
    auto grant = make(c.pop, c.thumb, c.mode, c.at, c.a, c.b);
    ASSERT_FALSE(grant.has_value());
    EXPECT_EQ(grant.error(), c.error);
  }
}

TEST(GrantRecordTest, ExpiryIsTheLeastBoundUnderTheCapsSaturating) {
  struct Case {
    bool pop;
    std::uint64_t at, a, b, expiry;
  };
  // Row one: both bounds are T + 864,000, but the key-bound cap gives T + 86,400, which is the
  // least. In the last row kMax - 10 + 600 would wrap to 589, far before the grant time; held at
  // kMax instead, it lets the bound kMax - 5 win.
  const Case cases[] = {
      {true, T, T + 864'000, T + 864'000, T + 86'400},
      {false, T, T + 864'000, T + 864'000, T + 600},
      {true, T, T + 30, T + 3600, T + 30},
      {false, T, T + 900, T + 120, T + 120},
      // the sum would wrap: it saturates and the bounds decide
      {true, kMax - 10, kMax, kMax, kMax},
      {false, kMax - 10, kMax - 5, kMax, kMax - 5},
  };
  for (const auto& c : cases) {
    // The thumbprint follows the flag and the mode stays View, so no row can be refused for
    // anything but its times.
    auto grant = make(c.pop, c.pop ? std::optional<std::string>("t") : std::nullopt, AccessMode::View, c.at, c.a, c.b);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    EXPECT_EQ(grant->absolute_expiry_unix, c.expiry);
    EXPECT_FALSE(grant->passkey_verified_at_unix.has_value());
    EXPECT_TRUE(grant->validate().has_value());
  }
}

TEST(GrantRecordTest, ValidateNamesTheGrant) {
  const std::string prefix = "grant 00112233445566778899aabbccddeeff: ";
  struct Case {
    // A plain function pointer is enough because the edits capture nothing; each one changes the
    // record it is handed.
    void (*edit)(GrantRecord&);
    std::string error;
  };
  const Case cases[] = {
      {[](GrantRecord& g) { g.pop_key_thumbprint.reset(); }, "pop_backed/thumbprint mismatch"},
      {[](GrantRecord& g) {
         // Flag and thumbprint are cleared together so the pairing check passes and the Control
         // mode is what gets refused.
         g.pop_backed = false;
         g.pop_key_thumbprint.reset();
       },
       "non-PoP grant is not View-only"},
      {[](GrantRecord& g) { g.absolute_expiry_unix = g.granted_at_unix + 86'401; }, "expiry exceeds policy max"},
      {[](GrantRecord& g) {
         // Mode drops to View as well, so the record passes the pairing and mode checks and fails
         // on its 601 s, one past the 600 s cap.
         g.pop_backed = false;
         g.pop_key_thumbprint.reset();
         g.mode_ceiling = AccessMode::View;
         g.absolute_expiry_unix = g.granted_at_unix + 601;
       },
       "expiry exceeds policy max"},
      {[](GrantRecord& g) { g.absolute_expiry_unix = g.granted_at_unix; }, "non-positive lifetime"},
  };
  for (const auto& c : cases) {
    GrantRecord grant = pop_grant();
    c.edit(grant);
    auto st = grant.validate();
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error(), prefix + c.error);
  }
  // Exactly 86,400 s is still allowed; the row above with 86,401 s is the first refused.
  GrantRecord at_cap = pop_grant();
  at_cap.absolute_expiry_unix = at_cap.granted_at_unix + 86'400;
  EXPECT_TRUE(at_cap.validate().has_value());
  // Here the cap sum saturates at kMax, so an expiry of kMax is within it. A wrapped sum would
  // land near zero and refuse this one-second grant.
  GrantRecord saturated = pop_grant();
  saturated.granted_at_unix = kMax - 1;
  saturated.absolute_expiry_unix = kMax;
  EXPECT_TRUE(saturated.validate().has_value());
}

TEST(GrantJsonTest, WritesCompactMembersInOrder) {
  GrantRecord grant = pop_grant();
  // Compares the whole text, so a change of member order or spacing fails here. The absent passkey
  // time leaves no member behind.
  EXPECT_EQ(grant_to_json(grant),
            R"({"grant_id":"00112233445566778899aabbccddeeff","provider":"velid","issuer":"https://issuer.example",)"
            R"("subject":"sub-1","edge_session_id":"edge-s-1","mode_ceiling":"Control","audio_receive_allowed":true,)"
            R"("pop_backed":true,"pop_key_thumbprint":"thumb-1","granted_at_unix":1700000000,)"
            R"("absolute_expiry_unix":1700003600,"version":1})");
  // The opposite case for both optional members: no thumbprint is written as null, and a passkey
  // time appears between the grant time and the expiry.
  auto view = make(false, std::nullopt, AccessMode::View, T, T + 60, T + 60);
  view->passkey_verified_at_unix = T - 5;
  EXPECT_THAT(grant_to_json(*view), HasSubstr(R"("pop_key_thumbprint":null,"granted_at_unix":1700000000,)"
                                              R"("passkey_verified_at_unix":1699999995,"absolute_expiry_unix")"));
}

TEST(GrantJsonTest, RoundTripKeepsRecordAndDigest) {
  GrantRecord with_passkey = pop_grant();
  with_passkey.passkey_verified_at_unix = T - 30;
  // Between them the three records cover thumbprint present and absent, and passkey time present
  // and absent.
  for (const GrantRecord& grant :
       {pop_grant(), with_passkey, *make(false, std::nullopt, AccessMode::View, T, T + 9, T + 9)}) {
    auto back = grant_from_json(grant_to_json(grant));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, grant);
    EXPECT_EQ(back->security_digest(), grant.security_digest());
  }
}

TEST(GrantJsonTest, ReadRules) {
  const std::string base = grant_to_json(pop_grant());
  // Without the braces, members can be appended or the first one replaced before the object is
  // closed again.
  const std::string body = base.substr(1, base.size() - 2);  // the members without braces
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Cuts from the quoted key through the next comma, so it suits only a member that is not the
  // last and whose value holds no comma.
  auto without = [&](std::string_view key) {
    std::string text = base;
    auto at = text.find("\"" + std::string(key) + "\"");
    auto end = text.find(',', at);
    text.erase(at, end - at + 1);
    return text;
  };
  // The replace lengths count the quotes: "Control" takes 9 characters and "version":1 takes 11.
  // The upper-case id row keeps everything from the body's first comma on, so only the id differs.
  const Case cases[] = {
      {"{" + body + R"(,"extra":{"a":[1,2]})" + "}", ""},
      {without("issuer"), "missing field `issuer`"},
      {without("pop_key_thumbprint"), "grant 00112233445566778899aabbccddeeff"},  // reads; validation refuses
      {"{" + body + R"(,"provider":"again")" + "}", "duplicate field `provider`"},
      {R"({"grant_id":"00112233445566778899AABBCCDDEEFF")" + body.substr(body.find(',')) + "}",
       "grant id must be exactly 32 lowercase hex characters"},
      {std::string(base).replace(base.find("\"Control\""), 9, "\"control\""), "unknown variant `control`"},
      {std::string(base).replace(base.find("\"version\":1"), 11, "\"version\":\"1\""), "invalid type"},
      {base + " x", "unexpected data after the value"},
      {"[1]", "struct GrantRecord"},
  };
  for (const auto& c : cases) {
    auto grant = grant_from_json(c.text);
    if (c.error.empty()) {
      // The expected text picks the branch: empty means the record reads, a grant id prefix means
      // it reads but fails validation, and anything else must be part of the read error.
      EXPECT_TRUE(grant.has_value()) << c.text;
    } else if (c.error.starts_with("grant 0011")) {
      ASSERT_TRUE(grant.has_value()) << grant.error();
      EXPECT_FALSE(grant->pop_key_thumbprint.has_value());
      EXPECT_THAT(grant->validate().error(), HasSubstr("pop_backed/thumbprint mismatch"));
    } else {
      ASSERT_FALSE(grant.has_value()) << c.text;
      EXPECT_THAT(grant.error(), HasSubstr(c.error)) << c.text;
    }
  }
  // An explicit null thumbprint and a missing passkey member both read as absent.
  auto null_thumb = grant_from_json(R"({"grant_id":"00112233445566778899aabbccddeeff","provider":"p","issuer":"i",)"
                                    R"("subject":"s","edge_session_id":"e","mode_ceiling":"View",)"
                                    R"("audio_receive_allowed":false,"pop_backed":false,"pop_key_thumbprint":null,)"
                                    R"("granted_at_unix":5,"absolute_expiry_unix":6,"version":1})");
  ASSERT_TRUE(null_thumb.has_value()) << null_thumb.error();
  EXPECT_FALSE(null_thumb->pop_key_thumbprint.has_value());
  EXPECT_FALSE(null_thumb->passkey_verified_at_unix.has_value());
}

TEST(GrantDigestTest, EveryFieldCounts) {
  const GrantDigest base = pop_grant().security_digest();
  // Each edit must change the digest by itself. A passkey time of 0 must differ from an absent
  // one, so presence has to be encoded along with the value.
  void (*edits[])(GrantRecord&) = {
      [](GrantRecord& g) { g.version = 2; },
      [](GrantRecord& g) { g.passkey_verified_at_unix = 0; },
      [](GrantRecord& g) { g.absolute_expiry_unix += 1; },
      [](GrantRecord& g) { g.granted_at_unix -= 1; },
      [](GrantRecord& g) { g.mode_ceiling = AccessMode::View; },
      [](GrantRecord& g) { g.audio_receive_allowed = false; },
      [](GrantRecord& g) { g.pop_key_thumbprint = "thumb-2"; },
      [](GrantRecord& g) { g.subject = "sub-2"; },
      // moving a byte from one text to the next must not collide
      [](GrantRecord& g) {
        // "velid" + "https" and "veli" + "dhttps" join to the same characters; only the length
        // prefixes tell the two records apart.
        g.issuer = "d" + g.issuer;
        g.provider.pop_back();
      },
      [](GrantRecord& g) { g.grant_id = id_of("ffffffffffffffffffffffffffffffff"); },
  };
  for (auto edit : edits) {
    GrantRecord grant = pop_grant();
    edit(grant);
    EXPECT_NE(grant.security_digest(), base);
  }
  // A separately built equal record gives the same digest, so the differences above come from the
  // edits alone.
  EXPECT_EQ(pop_grant().security_digest(), base);
}

}  // namespace
}  // namespace tavric_host::authz
