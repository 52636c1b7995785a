/*
 * Checks the digest, HMAC, XXH3 and random functions against fixed expected values, against each
 * other and at their edge inputs. Digests and tags are compared as lower-case hex text, so a fault
 * in hex_encode would also show up here as a wrong digest. One-shot and incremental forms are held
 * to the same results, which ties the two code paths together. The tests share only constants, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/random.h"
#include "platform/crypto/xxh3.h"

namespace platform::crypto {
namespace {

// 56 bytes: with the 0x80 padding byte and the 8-byte length that makes 65, one more than a
// 64-byte block, so SHA-1 and SHA-256 need a second block for the padding.
constexpr std::string_view k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the 128-byte blocks of SHA-384: 112 bytes, plus 1 padding byte and a 16-byte
// length, make 129.
constexpr std::string_view k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// FIPS 180 examples (and RFC 1321 for MD5).
TEST(Hash, PublishedExamples) {
  EXPECT_EQ(hex_encode(sha1(as_bytes("abc")).value()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1(as_bytes(k448)).value()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc")).value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256(as_bytes(k448)).value()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_encode(sha384(as_bytes("abc")).value()),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hex_encode(sha384(as_bytes(k896)).value()),
            "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
  EXPECT_EQ(hex_encode(sha512(as_bytes("abc")).value()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(md5(as_bytes("")).value()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_encode(md5(as_bytes("abc")).value()), "900150983cd24fb0d6963f7d28e17f72");
}

// The one-million-'a' example, fed in uneven pieces; the hasher restarts after finish().
TEST(Hash, IncrementalHasherMatchesAndRestarts) {
  auto hasher = Hasher::create(HashAlgorithm::sha256).value();
  // 999 is 15 blocks of 64 bytes plus 39, so pieces end at shifting offsets within a block and
  // partial blocks must carry over between updates.
  const std::string piece(999, 'a');
  std::size_t fed = 0;
  while (fed < 1000000) {
    // 1001 full pieces make 999999 bytes, so this cap cuts the last piece to a single byte.
    const std::size_t n = std::min(piece.size(), 1000000 - fed);
    ASSERT_TRUE(hasher.update(as_bytes(std::string_view(piece).substr(0, n))));
    fed += n;
  }
  EXPECT_EQ(hex_encode(hasher.finish().value()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // No new create() here: anything left over from the million bytes would change this digest.
  ASSERT_TRUE(hasher.update(as_bytes("abc")));
  EXPECT_EQ(hex_encode(hasher.finish().value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // With no update() before it, finish() digests the empty message; only the length is checked.
  for (auto a : {HashAlgorithm::md5, HashAlgorithm::sha1, HashAlgorithm::sha384, HashAlgorithm::sha512}) {
    EXPECT_EQ(Hasher::create(a).value().finish().value().size(), digest_size(a));
  }
}

// RFC 4231 test cases 1-7 (case 5 compares the first 128 bits, as published).
TEST(Hmac, Rfc4231Sha256) {
  struct Case {
    Bytes key;
    std::string data;
    std::string_view mac;
  };
  // Longer than the 64-byte SHA-256 block, so HMAC has to hash the key down before using it.
  const Bytes aa131(131, 0xaa);
  Bytes key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = hex_encode(hmac_sha256(c.key, as_bytes(c.data)).value());
    // Compares only as many digits as the table gives: 32 for the truncated case, all 64 for the
    // others. A shortened table entry therefore weakens its check without failing.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac);
  }
}

TEST(Hmac, VerifyComparesWholeTags) {
  const Bytes key = {1, 2, 3};
  const auto tag = hmac_sha256(key, as_bytes("message")).value();
  EXPECT_TRUE(hmac_sha256_verify(key, as_bytes("message"), tag));
  EXPECT_EQ(hmac_sha256_verify(key, as_bytes("messagE"), tag).error().code, ErrorCode::signature_mismatch);
  // These 16 bytes are a correct prefix, so only the length can get the tag refused.
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("message"), ByteView(tag).first(16)));
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("message"), {}));
  // An empty key is a valid HMAC key and differs from no key at all only by name.
  EXPECT_TRUE(hmac_sha256({}, as_bytes("x")));
}

TEST(Xxh3, KnownValueSeedsAndStreaming) {
  EXPECT_EQ(xxh3_64({}), 0x2D06800538D394C2ull);
  Bytes data(1000);
  // 31 is odd, so the bytes run through all 256 values before the pattern repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  EXPECT_NE(xxh3_64(data, 0), xxh3_64(data, 1));
  for (std::uint64_t seed : {0ull, 1ull}) {
    auto streaming = Xxh3Hasher::create(seed).value();
    // Pieces that cross the 160-byte point where the streaming form changes strategy.
    for (std::size_t at = 0; at < data.size(); at += 97) {
      // Ten pieces of 97 bytes make 970, and the last one is cut to 30. The second piece, bytes 97
      // to 193, is the one that crosses 160.
      ASSERT_TRUE(streaming.update(ByteView(data).subspan(at, std::min<std::size_t>(97, data.size() - at))));
    }
    EXPECT_EQ(streaming.digest(), xxh3_64(data, seed));
  }
}

TEST(Random, FillsAndStaysInRange) {
  // Output of 32 random bytes repeating is as good as impossible; it would mean a broken source.
  std::set<std::array<std::uint8_t, 32>> seen;
  // The set drops duplicates, so a repeated array would leave fewer than 16 entries.
  for (int i = 0; i < 16; ++i) seen.insert(random_array<32>().value());
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(random_bytes(100).value().size(), 100u);
  EXPECT_EQ(random_bytes(0).value().size(), 0u);
  for (int i = 0; i < 200; ++i) EXPECT_LT(random_below(7).value(), 7u);
  EXPECT_EQ(random_below(1).value(), 0u);
  // No unsigned value lies below 0, so this bound must give an error rather than a number.
  EXPECT_EQ(random_below(0).error().code, ErrorCode::invalid_input);
  // Tests that the call succeeded, not the number drawn, so a random zero still passes.
  EXPECT_TRUE(random_u64());
  EXPECT_TRUE(random_u32());
}

}  // namespace
}  // namespace platform::crypto
