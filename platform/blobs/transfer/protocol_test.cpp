/*
 * Checks that requests of the four kinds survive encoding and parsing, and that malformed ones
 * give invalid_input. Most bad inputs are valid encodings with one thing altered, so a failure
 * points at the check that should have caught it.
 */
#include "platform/blobs/transfer/protocol.h"

#include <gtest/gtest.h>

namespace platform::blobs::transfer {
namespace {

// Repeats one byte, so hashes made from different bytes differ and a swapped order shows up.
Hash hash_of(std::uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}

TEST(Protocol, RequestsRoundTrip) {
  const Request get{RequestKind::get, {hash_of(7)}, {16384, UINT64_MAX}};
  const Request many{RequestKind::get_many, {hash_of(1), hash_of(2), hash_of(3)}, {0, UINT64_MAX}};
  const Request push{RequestKind::push, {hash_of(4)}, {0, UINT64_MAX}};
  const Request observe{RequestKind::observe, {hash_of(5)}, {0, UINT64_MAX}};
  for (const Request& r : {get, many, push, observe}) {
    const auto parsed = parse_request(encode_request(r));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, r);
  }
  // The largest request allowed: 5 + 1024 * 32 = 32773 bytes, which ties the length constant to
  // the encoder.
  std::vector<Hash> most(kMaxManyHashes, hash_of(9));
  const auto parsed = parse_request(encode_request({RequestKind::get_many, most, {0, UINT64_MAX}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encode_request(*parsed).size(), kMaxRequestLen);
}

TEST(Protocol, MalformedRequestsAreRefused) {
  const crypto::Bytes get = encode_request({RequestKind::get, {hash_of(7)}, {1, 2}});
  const crypto::Bytes many = encode_request({RequestKind::get_many, {hash_of(1), hash_of(2)}, {0, UINT64_MAX}});
  // Takes its bytes by value, so the shared samples stay intact for the other rows.
  const auto cut = [](crypto::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  const auto longer = [](crypto::Bytes b) {
    b.push_back(0);
    return b;
  };
  // Rewrites only the count and leaves the two hashes: a count of 3 calls for 101 bytes where 69
  // are present.
  const auto with_count = [&](std::uint32_t n) {
    crypto::Bytes b = many;
    for (int i = 0; i < 4; ++i) b[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  const struct {
    const char* name;
    crypto::Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", crypto::Bytes{5}},
      {"push cut inside its hash", cut(encode_request({RequestKind::push, {hash_of(1)}, {0, UINT64_MAX}}), 32)},
      {"observe with a trailing byte", longer(encode_request({RequestKind::observe, {hash_of(1)}, {0, UINT64_MAX}}))},
      {"kind zero", crypto::Bytes(49, 0)},
      {"get cut inside its hash", cut(get, 20)},
      {"get cut inside its range", cut(get, 48)},
      {"get with a trailing byte", longer(get)},
      {"get-many cut inside its count", cut(many, 3)},
      {"get-many of no hashes", with_count(0)},
      {"get-many of more than the limit", with_count(kMaxManyHashes + 1)},
      {"get-many count beyond the hashes sent", with_count(3)},
      {"get-many count short of the hashes sent", with_count(1)},
      {"get-many count of 2^32 - 1", with_count(UINT32_MAX)},
      {"get-many cut inside a hash", cut(many, many.size() - 1)},
  };
  for (const auto& c : cases) {
    const auto r = parse_request(c.bytes);
    // Stops the test here, since the next line may read the error only if parsing failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << c.name;
  }
}

}  // namespace
}  // namespace platform::blobs::transfer
