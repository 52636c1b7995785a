/*
 * Pins down the sync wire format: exact bytes of known frames, round trips, refusal of malformed
 * bodies and bad lengths, the cutting of a turn into frames, the order of bounds and the sums
 * behind fingerprints. A frame is a four-byte big-endian length followed by a body, so decoding
 * takes two steps: frame_length on the header, then decode_frame_body on the rest. The tests share
 * small helpers but no state.
 */
#include "platform/docs/sync/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.h"

namespace platform::docs::sync {
namespace {

using crypto::Bytes;

// Spaces are dropped so that literals can be grouped by field. The result is dereferenced
// unchecked, so pass only valid hex.
Bytes unhex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean.push_back(c);
  }
  return *crypto::hex_decode(clean);
}

// The wire must hold at least the four header bytes. The announced length counts the body alone,
// not itself.
Result<Frame> decode_whole(const Bytes& wire) {
  auto len = frame_length(crypto::ByteView(wire).first(4));
  if (!len) return std::unexpected(len.error());
  EXPECT_EQ(*len, wire.size() - 4);
  return decode_frame_body(crypto::ByteView(wire).subspan(4));
}

TEST(SyncWire, TheDocumentedBytesOfAnEqualReplicasSync) {
  NamespaceId ns;
  ns.bytes.fill(0x4e);
  const Bytes open = encode_frame(OpenFrame{kProtocolVersion, ns});
  // 0x22 is 34: one kind byte, one version byte and the 32 bytes of the namespace.
  Bytes want_open = unhex("00000022 01 01");
  want_open.insert(want_open.end(), ns.bytes.begin(), ns.bytes.end());
  EXPECT_EQ(open, want_open);
  Digest fp;
  fp.fill(0xf0);
  const Bytes first = encode_frame(PartsFrame{true, {FingerprintPart{Bound::start(), Bound::end(), fp}}});
  // 0x29 is 41: kind, flags, a four-byte part count, the part's tag, one byte for each bound and
  // 32 bytes of fingerprint. Start and end bounds carry no author or key.
  Bytes want = unhex("00000029 02 01 00000001 01 00 02");
  want.insert(want.end(), fp.begin(), fp.end());
  EXPECT_EQ(first, want);
  EXPECT_EQ(encode_frame(PartsFrame{true, {}}), unhex("00000006 02 01 00000000"));
  EXPECT_EQ(open.size() + first.size(), 83u);
}

TEST(SyncWire, EveryFrameAndPartComesBackAsItWent) {
  AuthorId who;
  who.bytes.fill(7);
  // The zero byte inside the key shows that keys are carried by length, not ended by a terminator.
  // The last byte alone keeps lo below hi.
  const Bound lo = Bound::point(who, Bytes{'a', 0, 'b'});
  const Bound hi = Bound::point(who, Bytes{'a', 0, 'c'});
  ContentHash h;
  h.bytes.fill(9);
  Digest slot;
  slot.fill(3);
  NamespaceId ns;
  ns.bytes.fill(1);
  const std::vector<Frame> frames = {
      OpenFrame{1, ns},
      PartsFrame{false,
                 {FingerprintPart{lo, hi, slot}, ItemsPart{Bound::start(), lo, {Summary{slot, 42, h}}},
                  ItemsPart{hi, Bound::end(), {}}, WantPart{{slot, slot}}, EntryPart{Bytes{1, 2, 3}}}},
      PartsFrame{true, {}},
      AbortFrame{"The document is closed."},
  };
  for (const Frame& f : frames) {
    auto back = decode_whole(encode_frame(f));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, f);
  }
}

struct Malformed {
  std::string name;
  std::string hex_body;  // the frame after its length
};

class SyncWireMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(SyncWireMalformed, IsRefusedAsInvalidInput) {
  auto r = decode_frame_body(unhex(GetParam().hex_body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
  EXPECT_NE(r.error().message.find("malformed sync frame"), std::string::npos);
}

// The point (aa.., "a") and a fingerprint, in hex.
std::string point_hex() { return "01" + std::string(64, 'a') + "00000001" + "61"; }
std::string fp_hex() { return std::string(64, 'f'); }

// Some numbers sit one past a limit: 00010001 is 65,537 parts, 00100001 a key of 1,048,577 bytes,
// 00001001 a list of 4,097 items. Others promise more than follows, such as five parts with one
// supplied. EmptyRange uses one point for both bounds, and BackwardRange starts at the end bound.
// Each name becomes a test's suffix, so it must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncWireMalformed,
    ::testing::Values(Malformed{"Empty", ""}, Malformed{"UnknownKind", "09"},
                      Malformed{"OpenCutShort", "0101" + std::string(62, '0')},
                      Malformed{"OpenWithTrailingByte", "0101" + std::string(64, '0') + "00"},
                      Malformed{"UnknownFlags", "0202 00000000"},
                      Malformed{"CountLargerThanTheBytes", "0201 00000005 0100" + point_hex() + fp_hex()},
                      Malformed{"MorePartsThanAllowed", "0201 00010001"},
                      Malformed{"UnknownPartTag", "0201 00000001 07"},
                      Malformed{"EmptyRange", "0201 00000001 01" + point_hex() + point_hex() + fp_hex()},
                      Malformed{"BackwardRange", "0201 00000001 01 02" + point_hex() + fp_hex()},
                      Malformed{"UnknownBoundKind", "0201 00000001 01 03 02" + fp_hex()},
                      Malformed{"BoundKeyLongerThanAnyKey", "0201 00000001 01 01" + std::string(64, 'a') + "00100001"},
                      Malformed{"FingerprintCutShort", "0201 00000001 01 00 02 ffff"},
                      Malformed{"ItemsMoreThan4096", "0201 00000001 02 00 02 00001001"},
                      Malformed{"ItemsCutShort", "0201 00000001 02 00 02 00000001" + std::string(64, '0')},
                      Malformed{"WantCutShort", "0201 00000001 03 00000002" + std::string(64, '0')},
                      Malformed{"EntryLongerThanTheFrame", "0201 00000001 04 00000010 0102"},
                      Malformed{"PartsFollowedByBytes", "0201 00000000 00"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

TEST(SyncWire, AFrameAnnouncingMoreThanTheLimitIsCutOffBeforeItsBodyIsRead) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"00000000", false},                      // empty
      {"00000001", true},  {"00200000", true},  // exactly kMaxFrame
      {"00200001", false},                      // one past
      {"40000000", false},                      // 1 GiB
  };
  for (const auto& [header, ok] : cases) {
    auto len = frame_length(unhex(header));
    EXPECT_EQ(len.has_value(), ok) << header;
  }
  auto big = frame_length(unhex("40000000"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("1073741824"), std::string::npos) << big.error().message;
  EXPECT_NE(big.error().message.find("2097152"), std::string::npos) << big.error().message;
}

TEST(SyncWire, ATurnIsCutIntoFramesUnderTheLimitAndOnlyTheLastIsFlagged) {
  std::vector<Part> parts;
  parts.reserve(40);
  // Each entry is filled with its own index, so a lost, doubled or swapped part shows when the
  // joined frames are compared with the input.
  for (int i = 0; i < 40; ++i) parts.emplace_back(EntryPart{Bytes(20'000, static_cast<std::uint8_t>(i))});
  const auto frames = split_turn(parts);
  ASSERT_GT(frames.size(), 1u);
  std::vector<Part> joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].last, i + 1 == frames.size());
    // On top of the target come the four length bytes and six of frame head: kind, flags and
    // count.
    EXPECT_LE(encode_frame(frames[i]).size(), kFrameTarget + 4 + 6);
    joined.insert(joined.end(), frames[i].parts.begin(), frames[i].parts.end());
  }
  EXPECT_EQ(joined, parts);
  // Even a turn with nothing in it needs one flagged frame, since the flag is what tells the peer
  // that the turn is over.
  const auto empty = split_turn({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].last);
  EXPECT_TRUE(empty[0].parts.empty());
}

TEST(SyncWire, BoundsOrderStartPointsByAuthorThenKeyThenEnd) {
  AuthorId x, y;
  x.bytes.fill(1);
  y.bytes.fill(2);
  const std::vector<Bound> ordered = {Bound::start(),
                                      Bound::point(x, {}),
                                      Bound::point(x, Bytes{0}),
                                      Bound::point(x, Bytes{0, 0}),
                                      Bound::point(x, Bytes{0xff}),
                                      Bound::point(y, {}),
                                      Bound::end()};
  // Only neighbours are compared. A key sorts before its own extensions ({0} before {0, 0}), and
  // 0xff sorts last among x's keys, so bytes compare as unsigned.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
    EXPECT_EQ(ordered[i], ordered[i]);
  }
}

TEST(DigestSums, AddAndSubtractModuloTwoTo256WithCarries) {
  Digest ones;
  ones.fill(0xff);
  Digest one{};
  // Byte 0 is the least significant: adding this to the all-ones digest gives 2^256, which is zero
  // here.
  one[0] = 1;
  DigestSum s;
  s.add(ones);
  s.add(one);  // wraps to zero through every limb's carry
  EXPECT_EQ(s, DigestSum{});
  DigestSum t;
  t.add(one);
  EXPECT_EQ(DigestSum{}.minus(t).limbs, (std::array<std::uint64_t, 4>{~0ull, ~0ull, ~0ull, ~0ull}));
  DigestSum u;
  u.add(ones);
  u.add(ones);
  DigestSum v;
  v.add(ones);
  // u has wrapped to 2^256 - 2, and taking away 2^256 - 1 wraps again to 2^256 - 1, the value of
  // v. A difference of running sums thus stays right even after they overflow.
  EXPECT_EQ(u.minus(v), v);
  // The count is part of the fingerprint: no entries and one zero digest differ.
  EXPECT_NE(fingerprint_of(DigestSum{}, 0), fingerprint_of(DigestSum{}, 1));
}

}  // namespace
}  // namespace platform::docs::sync
