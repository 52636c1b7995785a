/*
 * Exercises ids, secrets, signed entries and tickets through their public functions, mostly by a
 * round trip followed by damaged input that must be refused. Keys are freshly generated where only
 * their relations matter and built from fixed bytes where equality is tested. The entry tests
 * sign, encode, decode and verify in that order, so a failure shows which stage let a change
 * through.
 */
#include "platform/docs/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.h"
#include "platform/docs/entry.h"
#include "platform/docs/ticket.h"

namespace platform::docs {
namespace {

using crypto::as_bytes;

TEST(NamespaceId, ParsesEitherCaseAndRefusesOtherLengths) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refused texts here all have an even number of hex digits, so they decode (to 31, 33 and 0
  // bytes) and fail on length alone.
  const Case cases[] = {
      {hex, nullptr},
      {upper, nullptr},
      {hex.substr(0, 62), "namespace_id must be 32 bytes (64 hex chars)"},
      {hex + "ab", "namespace_id must be 32 bytes (64 hex chars)"},
      {"", "namespace_id must be 32 bytes (64 hex chars)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = parse_namespace_id(c.text);
    if (!c.error) {
      ASSERT_TRUE(id);
      // Compared with the lower-case text for both accepted cases, which shows that letter case is
      // lost in parsing.
      EXPECT_EQ(id->to_hex(), hex);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.error);
    }
  }
  // 63 characters and a non-hex digit fail in the hex reader, with its own message.
  for (const std::string& bad : {hex.substr(0, 63), "zz" + hex.substr(2)}) {
    const auto id = parse_namespace_id(bad);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, crypto::hex_decode(bad).error().message);
  }
}

TEST(NamespaceSecret, MustBe32BytesAndNamesItsId) {
  // Covers no bytes at all and one byte to either side of the required 32.
  for (const std::size_t len : {0u, 31u, 33u}) {
    const crypto::Bytes bytes(len, 7);
    const auto s = NamespaceSecret::from_bytes(bytes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "namespace secret must be 32 bytes");
  }
  const crypto::Bytes seed(32, 7);
  const auto a = NamespaceSecret::from_bytes(seed);
  const auto b = NamespaceSecret::from_bytes(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), b->id());
  const auto back = a->to_bytes();
  // The secret must come back byte for byte, since a namespace is stored and reopened from it.
  EXPECT_EQ(crypto::Bytes(back.begin(), back.end()), seed);
}

TEST(AuthorId, ParsesOnlyValidPublicKeys) {
  const auto author = Author::generate();
  ASSERT_TRUE(author);
  const std::string hex = author->id().to_hex();
  EXPECT_EQ(*parse_author_id(hex), author->id());
  // One digit short and one digit long: an odd count must be refused as well.
  EXPECT_FALSE(parse_author_id(hex.substr(0, 63)));
  EXPECT_FALSE(parse_author_id(hex + "0"));
  // y = 2 is not on the curve.
  EXPECT_FALSE(parse_author_id("0200000000000000000000000000000000000000000000000000000000000000"));
  // The node's author, from its secret key, is the same author every time.
  const crypto::Bytes node_secret(32, 42);
  EXPECT_EQ(Author::from_seed(node_secret)->id(), Author::from_seed(node_secret)->id());
}

TEST(Entry, WireFormRoundTripsAndSignaturesBindEveryField) {
  const auto ns = *NamespaceSecret::generate();
  const auto author = *Author::generate();
  const Entry e{ns.id(), author.id(), {'k', '1'}, content_hash_of(as_bytes("v")), 1, 1'700'000'000'000'000};
  const auto s = sign_entry(e, ns, author);
  ASSERT_TRUE(s);
  const crypto::Bytes wire = encode_signed_entry(*s);
  const auto back = decode_signed_entry(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
  EXPECT_TRUE(verify_entry(*back));

  // Every byte of the record and of each signature matters.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    crypto::Bytes bad = wire;
    // Flips the lowest bit of one byte per round, on a fresh copy, so each refusal is due to that
    // byte alone.
    bad[i] ^= 0x01;
    const auto d = decode_signed_entry(bad);
    // Damage may be caught by either stage: a byte the decoder rejects is done, and whatever still
    // decodes must fail verification.
    if (!d) continue;  // the version byte
    EXPECT_FALSE(verify_entry(*d)) << "byte " << i;
  }
  // Cut short or with a byte more: refused as malformed.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, wire.size() - 1}) {
    // Tries no input, a single byte, and a record lacking just its last byte, so reading past the
    // end at any of these would show.
    EXPECT_EQ(decode_signed_entry(crypto::ByteView(wire).first(len)).error().code, ErrorCode::invalid_input);
  }
  crypto::Bytes longer = wire;
  longer.push_back(0);
  EXPECT_FALSE(decode_signed_entry(longer));
}

TEST(Entry, ANamespaceSignatureAloneDoesNotMakeAnAuthor) {
  // Whoever holds the namespace secret still cannot write as another author.
  const auto ns = *NamespaceSecret::generate();
  const auto victim = *Author::generate();
  const auto forger = *Author::generate();
  const Entry e{ns.id(), victim.id(), {'k'}, content_hash_of(as_bytes("x")), 1, 5};
  // The entry is first signed properly by the forger. Then the author is swapped and the namespace
  // signature made anew over the changed record, so the only thing left wrong is the author
  // signature, still the forger's.
  auto forged = *sign_entry(Entry{ns.id(), forger.id(), e.key, e.hash, e.len, e.timestamp}, ns, forger);
  forged.entry.author = victim.id();
  forged.namespace_signature = *ns.sign(entry_signing_bytes(forged.entry));
  EXPECT_EQ(verify_entry(forged).error().code, ErrorCode::refused);
  // An empty entry must name the empty hash.
  auto lying = *sign_entry(Entry{ns.id(), victim.id(), {'k'}, content_hash_of(as_bytes("x")), 0, 5}, ns, victim);
  EXPECT_FALSE(verify_entry(lying));
}

TEST(DocTicket, RoundTripsBothCapabilitiesAndRefusesDamage) {
  const auto secret = *NamespaceSecret::generate();
  for (const Capability& cap : {Capability::write(secret), Capability::read(secret.id())}) {
    const DocTicket t{cap, {"203.0.113.7:4433", "https://relay.example/"}};
    const std::string text = t.to_string();
    auto back = DocTicket::parse(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->capability.id, secret.id());
    // The kind must survive the trip: a read ticket may not come back as write, nor lose the write
    // secret.
    EXPECT_EQ(back->capability.kind(), cap.kind());
    EXPECT_EQ(back->addresses, t.addresses);
    // Skips the four characters of the "docs" prefix, so only the body changes case and the prefix
    // is put back in lower case.
    std::string upper = text.substr(4);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(DocTicket::parse("docs" + upper));
  }
  const std::string good = DocTicket{Capability::read(secret.id()), {"a"}}.to_string();
  // In order: a prefix cut short, a wrong prefix on a good body, two characters missing, one too
  // many, and a prefix with no body.
  for (const std::string& bad : {std::string("doc"), "ticket" + good.substr(4), good.substr(0, good.size() - 2),
                                 good + "a", std::string("docs")}) {
    EXPECT_EQ(DocTicket::parse(bad).error().code, ErrorCode::invalid_input) << bad;
  }
}

}  // namespace
}  // namespace platform::docs
