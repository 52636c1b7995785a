/*
 * The builders and readers of the lane format are run against each other and against hand-written
 * bytes. Most cases come in tables that sit on both sides of a limit, so an off-by-one in a size
 * check fails by name. Built payloads are read back, and damaged copies of good messages must give
 * the exact error expected. One test joins several units and walks them by the size each read
 * reports.
 */
#include "host/media/wire/lane_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tavric_host::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FrameMessage, EmptyPayloadIsTheBareHeader) { EXPECT_EQ(frame_message(KIND_MASK, {}), (Bytes{3, 0, 0, 0, 0})); }

TEST(FrameMessage, LengthIsBigEndianAndUnitReadsBack) {
  // Parentheses matter: this is 0x010203 (66051) copies of 0xAB, not a list of two elements. The
  // three low length bytes all differ, so a swapped byte order would show in the header check.
  const Bytes payload(0x010203, 0xAB);
  const auto unit = frame_message(KIND_DELTA, payload);
  ASSERT_TRUE(unit.has_value());
  ASSERT_EQ(unit->size(), 5u + payload.size());
  EXPECT_EQ((Bytes(unit->begin(), unit->begin() + 5)), (Bytes{2, 0x00, 0x01, 0x02, 0x03}));
  const auto seen = read_unit(*unit);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind, KIND_DELTA);
  EXPECT_EQ(seen->size, unit->size());
  EXPECT_EQ(seen->payload.size(), payload.size());
}

TEST(ProbePayload, LengthBounds) {
  struct Case {
    bool wt_frame;
    std::size_t len;
    bool built;
  };
  // 13 and 14 straddle the head size for both builders. 16385 is refused by the first and accepted
  // by the second, which proves that the caps are separate.
  const Case cases[] = {
      {false, 0, false},    {false, 13, false},    {false, 14, true},    {false, 750, true},
      {false, 16384, true}, {false, 16385, false}, {true, 13, false},    {true, 14, true},
      {true, 16385, true},  {true, 32768, true},   {true, 32769, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "wt_frame=" << c.wt_frame << " len=" << c.len);
    const auto p = c.wt_frame ? wt_frame_probe_payload(1, 2, 3, 4, c.len) : probe_payload(1, 2, 3, 4, c.len);
    ASSERT_EQ(p.has_value(), c.built);
    // A refused length leaves the optional empty, so the checks below, which dereference it, must
    // be skipped.
    if (!c.built) continue;
    ASSERT_EQ(p->size(), c.len);
    // Everything after the 14 head bytes must be zero; at length 14 the loop has nothing to visit.
    for (std::size_t i = kProbeHeadBytes; i < p->size(); ++i) ASSERT_EQ((*p)[i], 0) << i;
    const auto view = read_probe(*p);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->sid, 1u);
    EXPECT_EQ(view->epoch, 2u);
    EXPECT_EQ(view->probe_id, 3u);
    EXPECT_EQ(view->seq, 4u);
  }
}

TEST(MaskPayload, BitmapMustMatchGeometry) {
  struct Case {
    std::uint16_t cols, rows;
    std::size_t bitmap_len;
    bool built;
  };
  // 3 × 3 tiles need 2 bytes, so 1 is too short and 3 too long. An empty grid needs exactly 0
  // bytes, which is why 0 × 7 with one byte fails. 300 × 200 is 60000 bits, or 7500 bytes with no
  // remainder.
  const Case cases[] = {
      {0, 0, 0, true},  {1, 1, 1, true},  {8, 1, 1, true},  {9, 1, 2, true},
      {3, 3, 1, false}, {3, 3, 3, false}, {0, 7, 1, false}, {300, 200, 7500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " len=" << c.bitmap_len);
    // The fill value does not matter to the outcome, because only the bitmap's length is checked.
    const Bytes bitmap(c.bitmap_len, 0x5A);
    const auto p = mask_payload(9, c.cols, c.rows, bitmap);
    ASSERT_EQ(p.has_value(), c.built);
    if (c.built) {
      EXPECT_EQ(p->size(), kMaskHeadBytes + c.bitmap_len);
      EXPECT_TRUE(read_mask(*p).has_value());
    }
  }
}

TEST(Tombstone, EmptyListIsTheHeaderWithCountZero) {
  // The sid has four different bytes, so the expected text also fixes their order.
  EXPECT_EQ(multistream_tombstone(1, 0x01020304, 5, {}), (Bytes{0xFD, 1, 1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 0}));
}

TEST(Tombstone, CountMustAgreeWithLength) {
  const std::uint32_t seqs[] = {10, 11, 12};
  const Bytes good = multistream_tombstone(0, 1, 2, seqs);
  ASSERT_EQ(good.size(), 14u + 12u);
  ASSERT_TRUE(read_multistream_tombstone(good).has_value());

  struct Case {
    const char* name;
    Bytes bytes;
    ReadError error;
  };
  // 25 bytes leave 11 after the head, which is not a multiple of 4, so the remainder check refuses
  // them.
  Bytes short_by_one(good.begin(), good.end() - 1);
  Bytes extra = good;
  // Four sequence numbers now follow a count that still says three. The division has no remainder,
  // so only the comparison with the count catches this.
  extra.insert(extra.end(), {0, 0, 0, 13});
  Bytes huge_count = good;
  // Offsets 10 to 13 hold the count. It becomes 0xFFFFFFFF while 12 bytes, or three numbers,
  // follow.
  huge_count[10] = huge_count[11] = huge_count[12] = huge_count[13] = 0xFF;
  Bytes wrong_code = good;
  wrong_code[0] = 0xFC;
  const Case cases[] = {
      {"short header", Bytes(good.begin(), good.begin() + 13), ReadError::kTruncated},
      {"partial seq", short_by_one, ReadError::kMalformed},
      {"extra seq", extra, ReadError::kMalformed},
      {"huge count", huge_count, ReadError::kMalformed},
      {"frame header code", wrong_code, ReadError::kUnknownKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_multistream_tombstone(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ReadUnit, RejectsWhatItCannotFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReadError error;
  };
  // The near-2^32 case has one payload byte against a stated 0xFFFFFFFF, which must not wrap into
  // an acceptable size. Kind 6 is the first value past KIND_PROBE. Both kind cases carry a
  // complete header, because a shorter input would be reported as truncated first.
  const Case cases[] = {
      {"empty", {}, ReadError::kTruncated},
      {"four header bytes", {1, 0, 0, 0}, ReadError::kTruncated},
      {"payload cut short", {1, 0, 0, 0, 3, 0xAA, 0xBB}, ReadError::kTruncated},
      {"length near 2^32", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0}, ReadError::kTruncated},
      {"kind 6", {6, 0, 0, 0, 0}, ReadError::kUnknownKind},
      {"envelope code", {0xFC, 0, 0, 0, 0}, ReadError::kUnknownKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_unit(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ReadUnit, WalksConsecutiveUnits) {
  // The lane holds units of 7, 19 and 13 bytes: a 5-byte header each, with payloads of 2, 14 and
  // 8.
  Bytes lane = *frame_message(KIND_INIT, Bytes{'{', '}'});
  const auto probe = *frame_message(KIND_PROBE, *probe_payload(7, 1, 2, 3, 14));
  lane.insert(lane.end(), probe.begin(), probe.end());
  const auto empty_mask = *frame_message(KIND_MASK, *mask_payload(5, 0, 0, {}));
  lane.insert(lane.end(), empty_mask.begin(), empty_mask.end());

  std::vector<std::uint8_t> kinds;
  std::span<const std::uint8_t> rest(lane);
  while (!rest.empty()) {
    const auto unit = read_unit(rest);
    ASSERT_TRUE(unit.has_value());
    kinds.push_back(unit->kind);
    // A successful read reports at least the 5 header bytes, so each pass shortens the rest and
    // the loop ends. A wrong size would start the next read in the middle of a unit.
    rest = rest.subspan(unit->size);
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{KIND_INIT, KIND_PROBE, KIND_MASK}));
}

TEST(ReadPayloads, ShortPayloadsAreMalformed) {
  // Each size here is one byte below the head of its payload type: 11 of 12, 13 of 14 and 7 of 8.
  // Twelve zero bytes are accepted because a media head may stand without data after it.
  const Bytes eleven(11, 0);
  EXPECT_FALSE(read_media_head(eleven).has_value());
  EXPECT_TRUE(read_media_head(Bytes(12, 0)).has_value());
  EXPECT_FALSE(read_probe(Bytes(13, 0)).has_value());
  EXPECT_FALSE(read_mask(Bytes(7, 0)).has_value());
  // 2 × 2 tiles need one bitmap byte.
  EXPECT_FALSE(read_mask(Bytes{0, 0, 0, 1, 0, 2, 0, 2}).has_value());
  // Two bitmap bytes are one too many for this grid, so surplus bytes are refused just like
  // missing ones.
  EXPECT_FALSE(read_mask(Bytes{0, 0, 0, 1, 0, 2, 0, 2, 0xF0, 0}).has_value());
}

}  // namespace
}  // namespace tavric_host::wire
