/*
 * Checks the range encoder and decoder against each other, outboards built in pieces, and how far
 * a lying sender gets. `decode` runs a stream through a decoder in uneven pieces and keeps what
 * was delivered, while `expected_groups` works out the right answer without a tree. The
 * `HostileSender` fixture holds one honest stream; its tests damage, cut, relabel, extend or
 * replace it, then look at the error and at the groups that got through.
 */
#include "platform/blobs/verified_range.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/blobs/testing/random_bytes.h"

namespace platform::blobs {
namespace {

using crypto::Bytes;
using crypto::ByteView;

using test_content::random_bytes;

// What a decoder delivered, by offset, and how it ended.
struct Received {
  std::map<std::uint64_t, Bytes> groups;
  Result<void> fed;
  Result<void> finished;
  bool done = false;
  std::uint64_t verified_end = 0;
};

// Feeds `stream` in pieces of varying size, as a network would deliver it.
Received decode(const Hash& hash, ByteRange range, ByteView stream, std::uint64_t max_size = 1ull << 40) {
  RangeDecoder decoder(hash, range, max_size);
  Received got;
  const auto sink = [&](std::uint64_t offset, ByteView group) {
    EXPECT_FALSE(got.groups.contains(offset)) << "group at " << offset << " delivered twice";
    got.groups[offset] = Bytes(group.begin(), group.end());
  };
  std::mt19937 rng(3);
  std::size_t at = 0;
  got.fed = {};
  while (at < stream.size() && got.fed) {
    // Pieces run from 1 to 40000 bytes, so some can hold whole 16 KiB groups, checked in place,
    // and others split a group and go through the decoder's buffer. The fixed seed repeats the
    // same cuts on each run.
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 40000);
    got.fed = decoder.feed(stream.subspan(at, n), sink);
    at += n;
  }
  if (stream.empty()) got.fed = decoder.feed({}, sink);
  got.finished = decoder.finish();
  got.done = decoder.done();
  got.verified_end = decoder.verified_end();
  return got;
}

// Every group of the blob that `range` should deliver, by offset.
std::map<std::uint64_t, Bytes> expected_groups(ByteView content, ByteRange range) {
  std::map<std::uint64_t, Bytes> out;
  const std::uint64_t groups = group_count(content.size());
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t start = g * kGroupLen, len = group_len(content.size(), g);
    // An empty group counts as one byte wide, so a range over an empty blob touches group 0. The
    // two bytes from kGroupLen * 100 - 1 touch groups 99 and 100.
    const bool touched = range.length > 0 && start < range.offset + range.length &&
                         start + std::max<std::uint64_t>(len, 1) > range.offset;
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(start);
    if (touched || g == groups - 1) out[start] = Bytes(from, from + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

TEST(VerifiedRange, HonestResponsesDeliverExactlyTheWantedGroups) {
  struct Case {
    std::size_t size;
    ByteRange range;
  };
  const Case cases[] = {
      {0, {0, 10}},
      {1, {0, 1}},
      {kGroupLen, {0, kGroupLen}},
      {kGroupLen + 1, {0, 1}},                    // first group and the one-byte last group
      {kGroupLen * 3 + 5, {kGroupLen, 1}},        // an odd group count
      {1 << 20, {0, 1 << 20}},                    // 64 groups, a full tree
      {(1 << 20) + 12345, {300000, 200000}},      // a middle range
      {(1 << 20) + 12345, {5'000'000, 10}},       // past the end: the size proof alone
      {(4 << 20) - 3, {kGroupLen * 100 - 1, 2}},  // straddles two groups
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " range " << c.range.offset << "+" << c.range.length);
    const Bytes content = random_bytes(c.size, c.size);
    const Outboard ob = make_outboard(content);
    ASSERT_EQ(ob.hash, crypto::blake3(content));
    const Received got = decode(ob.hash, c.range, encode_range(ob, c.range, content));
    ASSERT_TRUE(got.fed) << got.fed.error().message;
    EXPECT_TRUE(got.finished);
    EXPECT_TRUE(got.done);
    // Whole maps are compared, so an extra group fails as much as a missing one. The middle range
    // must give groups 18 to 30 and group 64, 14 in all.
    EXPECT_EQ(got.groups, expected_groups(content, c.range));
  }
}

// Outboards built from pieces of any size equal the one built at once, and
// survive being stored.
TEST(VerifiedRange, OutboardIsTheSameHoweverTheContentArrives) {
  const Bytes content = random_bytes(5 * kGroupLen + 77, 9);
  const Outboard whole = make_outboard(content);
  // The content is six groups, the last of 77 bytes. Pieces of kGroupLen + 1 reach one byte
  // further past a group boundary with each update.
  for (const std::size_t piece : {1ul, 1000ul, kGroupLen, kGroupLen + 1, content.size()}) {
    OutboardBuilder builder;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      builder.update(ByteView(content).subspan(at, std::min(piece, content.size() - at)));
    }
    const Outboard built = std::move(builder).finish();
    EXPECT_EQ(built.hash, whole.hash) << piece;
    EXPECT_EQ(built.groups, whole.groups) << piece;
  }
  auto stored = Outboard::decode(whole.hash, whole.size, whole.encode());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->groups, whole.groups);
  Bytes damaged = whole.encode();
  damaged[40] ^= 1;
  EXPECT_EQ(Outboard::decode(whole.hash, whole.size, damaged).error().code, ErrorCode::corrupt);
}

class HostileSender : public testing::Test {
 protected:
  static constexpr std::size_t kSize = 64 * kGroupLen + 100;  // 65 groups
  // Declaration order matters here: the outboard is built from the content, and the stream from
  // the outboard, the range and the content.
  Bytes content = random_bytes(kSize, 11);
  Outboard ob = make_outboard(content);
  ByteRange all{0, kSize};
  Bytes stream = encode_range(ob, all, content);

  // Where group `g`'s bytes sit in the honest stream.
  std::size_t stream_offset_of_group(std::uint64_t g) const {
    // With random content 64 bytes are enough to find a group, and the last one, 100 bytes long,
    // still has that many. Group 0 sits at 8 + 7 * 64 = 456, behind the size and seven parent
    // pairs.
    const Bytes needle(content.begin() + static_cast<std::ptrdiff_t>(g * kGroupLen),
                       content.begin() + static_cast<std::ptrdiff_t>(g * kGroupLen + 64));
    const auto it = std::search(stream.begin(), stream.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(it - stream.begin());
  }
};

TEST_F(HostileSender, FlippedByteIsRefusedAtItsGroupAndTheProvenPrefixKept) {
  for (const std::uint64_t bad : {0ul, 1ul, 37ul, 64ul}) {
    SCOPED_TRACE(bad);
    Bytes flipped = stream;
    flipped[stream_offset_of_group(bad) + 10] ^= 0x80;
    const Received got = decode(ob.hash, all, flipped);
    ASSERT_FALSE(got.fed);
    EXPECT_EQ(got.fed.error().code, ErrorCode::corrupt);
    EXPECT_FALSE(got.done);
    // Groups come in order over the full range, so a fault in group 37 leaves exactly groups 0 to
    // 36 and a prefix of 37 * 16384 = 606208 bytes.
    EXPECT_EQ(got.verified_end, bad * kGroupLen);
    ASSERT_EQ(got.groups.size(), bad);
    for (const auto& [offset, bytes] : got.groups) {
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
  }
}

TEST_F(HostileSender, FlippedTreeNodeIsRefusedBeforeAnyGroupItCovers) {
  Bytes flipped = stream;
  flipped[8 + 64 + 5] ^= 1;  // the second pair: the children of the root's left child
  const Received got = decode(ob.hash, all, flipped);
  ASSERT_FALSE(got.fed);
  EXPECT_EQ(got.fed.error().code, ErrorCode::corrupt);
  // The damaged pair stands above groups 0 to 63 and group 64 comes last in the stream, so no
  // group can precede the refusal.
  EXPECT_TRUE(got.groups.empty());
}

TEST_F(HostileSender, TruncatedStreamKeepsItsProvenPrefixAndIsNeverDone) {
  // The cuts fall before the size, inside it, inside group 3 and one byte before the end. The last
  // two leave 3 and 64 proven groups.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, stream_offset_of_group(3) + 100, stream.size() - 1}) {
    SCOPED_TRACE(cut);
    const Received got = decode(ob.hash, all, ByteView(stream).first(cut));
    EXPECT_TRUE(got.fed);
    ASSERT_FALSE(got.finished);
    EXPECT_EQ(got.finished.error().code, ErrorCode::truncated);
    EXPECT_FALSE(got.done);
    EXPECT_EQ(got.verified_end, got.groups.size() * kGroupLen);
  }
}

TEST_F(HostileSender, MisstatedSizeIsRefusedAndNeverDone) {
  // One byte less or more keeps 65 groups and fails only at the last: 99 bytes do not match, and a
  // 101st never arrives, which `finish` reports. One more group makes the root's right child a
  // parent, which fails there. A size of 5 makes the root a single group and fails at once.
  for (const std::uint64_t claimed : {kSize - 1, kSize + 1, kSize + kGroupLen, kSize * 2, std::uint64_t{5}}) {
    SCOPED_TRACE(claimed);
    Bytes lying = stream;
    for (int i = 0; i < 8; ++i) lying[i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    const Received got = decode(ob.hash, all, lying);
    EXPECT_FALSE(got.fed && got.finished);
    EXPECT_FALSE(got.done);
    // Whatever was delivered is the real content.
    for (const auto& [offset, bytes] : got.groups) {
      ASSERT_LE(offset + bytes.size(), content.size());
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
  }
}

TEST_F(HostileSender, OversizedClaimAndTrailingBytesAreRefused) {
  // A limit one below the true size is the tightest case, as a claim equal to the limit is
  // accepted.
  const Received big = decode(ob.hash, all, stream, kSize - 1);
  ASSERT_FALSE(big.fed);
  EXPECT_EQ(big.fed.error().code, ErrorCode::too_large);
  EXPECT_TRUE(big.groups.empty());

  Bytes longer = stream;
  longer.push_back(0);
  const Received trailing = decode(ob.hash, all, longer);
  ASSERT_FALSE(trailing.fed);
  EXPECT_EQ(trailing.fed.error().code, ErrorCode::corrupt);
}

// A stream for another blob proves nothing about ours.
TEST_F(HostileSender, AnotherBlobsStreamIsRefusedAtTheRoot) {
  Bytes other = content;
  // The size and the root's left child stay the same; the changed right child alone fails the root
  // check, before any group.
  other.back() ^= 1;
  const Outboard other_ob = make_outboard(other);
  const Received got = decode(ob.hash, all, encode_range(other_ob, all, other));
  ASSERT_FALSE(got.fed);
  EXPECT_TRUE(got.groups.empty());
}

}  // namespace
}  // namespace platform::blobs
