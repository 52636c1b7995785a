/*
 * Checks that a collection survives encoding and decoding, and that single alterations to a good
 * blob are refused with invalid_input. The damaged cases patch bytes at fixed positions, so they
 * depend on the 12-byte header and 40-byte entries.
 */
#include "platform/blobs/collection.h"

#include <gtest/gtest.h>

namespace platform::blobs {
namespace {

using crypto::Bytes;

// The empty name in the middle makes two entries share an offset: the names start at 0, 5 and 5,
// ten bytes in all.
std::vector<CollectionEntry> entries() {
  return {{"a.txt", crypto::blake3(crypto::as_bytes("a"))}, {"", empty_hash()}, {"dir/b", crypto::blake3({})}};
}

TEST(Collection, RoundTripsAndNamesItsTag) {
  const Bytes blob = encode_collection(entries());
  const auto back = decode_collection(blob);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entries());
  EXPECT_EQ(decode_collection(encode_collection({}))->size(), 0u);
  const Hash h = crypto::blake3(blob);
  EXPECT_EQ(collection_tag(h), "velid-collection/" + to_hex(h).substr(0, 16));
}

// Each damaged form is refused, so one collection has one encoding.
TEST(Collection, MalformedIndexesAreRefused) {
  const Bytes good = encode_collection(entries());
  // Works on a copy, so each case carries only its own damage.
  const auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"bad magic", with([](Bytes& b) { b[0] = 'X'; })},
      {"bad version", with([](Bytes& b) { b[4] = 2; })},
      {"count past the end", with([](Bytes& b) {
         // Count becomes 65,535, far more entries than the blob has room for.
         b[8] = 0xff;
         b[9] = 0xff;
       })},
      {"truncated names", Bytes(good.begin(), good.end() - 1)},
      {"trailing bytes", with([](Bytes& b) { b.push_back('x'); })},
      {"name out of order", with([](Bytes& b) { b[12 + 32] = 1; })},
      {"name length past the end", with([](Bytes& b) { b[12 + 2 * 40 + 36] = 0xff; })},
  };
  for (const auto& [what, bytes] : cases) {
    const auto r = decode_collection(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << what;
  }
}

}  // namespace
}  // namespace platform::blobs
