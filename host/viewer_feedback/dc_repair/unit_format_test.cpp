// Stamping units and cutting them into chunks, for both header versions.
#include "host/viewer_feedback/dc_repair/unit_format.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tavric_host::dc_repair {
namespace {

// Byte i holds i * 7 + 1 modulo 256. Because 7 is odd, the values repeat only every 256 bytes, so
// a piece cut a few bytes off its proper place compares unequal.
std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

TEST(UnitFormat, StampWritesTheHeaderBigEndianBeforeThePayload) {
  const auto p = payload(3);
  const auto unit = stamp(Version::L4R2, p, 0x0102030405060708, 9, 0);
  // 28 header bytes and 3 payload bytes.
  ASSERT_EQ(unit.size(), 31U);
  EXPECT_EQ(std::vector<std::uint8_t>(unit.begin(), unit.begin() + 4), (std::vector<std::uint8_t>{'L', '4', 'R', '2'}));
  // The lane incarnation fills bytes 4 to 11 with the most significant byte first, so its 0x01
  // lands at 4 and its 0x08 at 11.
  EXPECT_EQ(unit[4], 0x01);
  EXPECT_EQ(unit[11], 0x08);
  // The wire generation fills bytes 12 to 19, and a value as small as 9 shows only in the last of
  // them.
  EXPECT_EQ(unit[19], 9);
  for (int i = 20; i < 28; ++i) EXPECT_EQ(unit[i], 0) << "deadline byte " << i;
  EXPECT_EQ(std::vector<std::uint8_t>(unit.begin() + 28, unit.end()), p);
  EXPECT_EQ(read_unit_header(unit),
            (UnitHeader{.magic = kMagicL4R2, .lane_inc = 0x0102030405060708, .wire_generation = 9, .deadline_us = 0}));
  // An empty payload still gives a complete header.
  EXPECT_EQ(stamp(Version::L4R1, {}, 1, 2, 3).size(), 28U);
  EXPECT_EQ(read_unit_header(stamp(Version::L4R1, {}, 1, 2, 3))->magic, kMagicL4R1);
  EXPECT_FALSE(read_unit_header(std::vector<std::uint8_t>(27)).has_value());
}

TEST(UnitFormat, ChunkGeometryOfBothVersions) {
  // `last_chunk` is a wire size, so it includes the 8-byte chunk prefix and, for L4R2, the
  // repeated 28-byte unit header.
  struct Case {
    const char* what;
    std::size_t payload;  // after the 28-byte header
    std::size_t last_chunk;
    std::optional<std::uint16_t> count;
    Version version;
  };
  // A chunk of 16,384 bytes has room for 16,376 bytes of an L4R1 unit after the prefix, and for
  // 16,348 payload bytes of an L4R2 unit after prefix and header. L4R1 cuts the header along with
  // the payload, hence the subtraction of 28. An L4R2 payload of 16,349 bytes leaves one byte
  // over, which travels in a chunk of 8 + 28 + 1 = 37.
  const Case cases[] = {
      {"L4R1 16,376 bytes with the header: one full chunk", 16'376 - 28, 16'384, 1, Version::L4R1},
      {"L4R1 16,377 bytes: a second chunk of one byte", 16'377 - 28, 8 + 1, 2, Version::L4R1},
      {"L4R2 empty payload: one chunk of both headers", 0, 36, 1, Version::L4R2},
      {"L4R2 one full piece", 16'348, 16'384, 1, Version::L4R2},
      {"L4R2 one byte more", 16'349, 36 + 1, 2, Version::L4R2},
  };
  for (const Case& c : cases) {
    const auto unit = stamp(c.version, payload(c.payload), 4, 5, 6);
    EXPECT_EQ(chunk_count(c.version, unit), c.count) << c.what;
    const auto last = chunk(c.version, 77, static_cast<std::uint16_t>(*c.count - 1), unit);
    ASSERT_TRUE(last.has_value()) << c.what;
    EXPECT_EQ(last->size(), c.last_chunk) << c.what;
    EXPECT_EQ(chunk_bytes(c.version, unit, static_cast<std::uint16_t>(*c.count - 1)), c.last_chunk) << c.what;
    // Indexes run from 0 to count - 1, so the count itself is the first index out of range.
    EXPECT_FALSE(chunk(c.version, 77, *c.count, unit).has_value()) << c.what << ": index C";
    // The total is checked against chunks really built: the last case gives 16,384 + 37 = 16,421
    // bytes.
    std::uint64_t sum = 0;
    for (std::uint16_t i = 0; i < *c.count; ++i) sum += chunk(c.version, 77, i, unit)->size();
    EXPECT_EQ(wire_bytes(c.version, unit), sum) << c.what;
  }
}

TEST(UnitFormat, ChunksCarryIdIndexCountAndTheRightPiece) {
  // Ten bytes more than one full L4R2 piece, so chunk 1 carries exactly the last ten payload
  // bytes.
  const auto p = payload(16'348 + 10);
  const auto unit = stamp(Version::L4R2, p, 4, 5, 6);
  const auto second = chunk(Version::L4R2, 0xA1B2C3D4, 1, unit);
  ASSERT_TRUE(second.has_value());
  // The prefix is big-endian: four bytes of id, two of index (1) and two of count (2).
  EXPECT_EQ(std::vector<std::uint8_t>(second->begin(), second->begin() + 8),
            (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0, 1, 0, 2}));
  // Every L4R2 chunk repeats the unit header.
  EXPECT_TRUE(std::equal(second->begin() + 8, second->begin() + 36, unit.begin()));
  EXPECT_TRUE(std::equal(second->begin() + 36, second->end(), p.end() - 10));

  // As L4R1 the same payload makes a unit of 28 + 16,358 = 16,386 bytes, so chunk 1 starts at unit
  // offset 16,376 and again holds ten bytes.
  const auto r1 = stamp(Version::L4R1, p, 4, 5, 6);
  const auto first = chunk(Version::L4R1, 1, 0, r1);
  const auto next = chunk(Version::L4R1, 1, 1, r1);
  // L4R1 carries the header only at the start of chunk 0.
  EXPECT_TRUE(std::equal(first->begin() + 8, first->begin() + 36, r1.begin()));
  EXPECT_TRUE(std::equal(next->begin() + 8, next->end(), r1.begin() + 16'376));
}

// A gigabyte of address space that is never touched: an L4R1 chunk count
// reads only the unit's length.
class UntouchedBytes {
 public:
  explicit UntouchedBytes(std::size_t n) : n_(n) {
    // MAP_NORESERVE asks for no swap to be set aside, and pages that are never read take no
    // memory. A failed mapping leaves `p_` null, which `ok` reports.
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) p_ = static_cast<const std::uint8_t*>(p);
  }
  ~UntouchedBytes() {
    if (p_) ::munmap(const_cast<std::uint8_t*>(p_), n_);
  }
  // A copy would unmap the same range a second time.
  UntouchedBytes(const UntouchedBytes&) = delete;
  UntouchedBytes& operator=(const UntouchedBytes&) = delete;
  bool ok() const { return p_ != nullptr; }
  // `n` is not checked against the mapped size; the caller keeps it within what the constructor
  // was given.
  std::span<const std::uint8_t> span(std::size_t n) const { return {p_, n}; }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t n_;
};

TEST(UnitFormat, UnitsWithoutAValidChunkingGiveNoChunk) {
  const auto r1_unit = stamp(Version::L4R1, payload(4), 1, 1, 1);
  const std::vector<std::uint8_t> short_unit(27, 0);
  // At 32 bytes the unit is long enough for an L4R2 header, so it is the "L4R1" magic that rules
  // it out.
  EXPECT_FALSE(chunk(Version::L4R2, 1, 0, r1_unit).has_value());
  EXPECT_FALSE(chunk_count(Version::L4R2, short_unit).has_value());
  EXPECT_EQ(wire_bytes(Version::L4R2, short_unit), 0U);

  // L4R1 needs more than 65,535 pieces to overflow the count.
  constexpr std::size_t kMostPieces = std::size_t{65'535} * 16'376;
  // 65,535 pieces of 16,376 bytes come to 1,073,201,160 bytes. One byte more needs a 65,536th
  // piece, which a 16-bit count cannot express.
  const UntouchedBytes huge(kMostPieces + 1);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(chunk_count(Version::L4R1, huge.span(kMostPieces)), 65'535);
  EXPECT_FALSE(chunk_count(Version::L4R1, huge.span(kMostPieces + 1)).has_value());
  EXPECT_FALSE(chunk(Version::L4R1, 1, 0, huge.span(kMostPieces + 1)).has_value());
  EXPECT_EQ(wire_bytes(Version::L4R1, huge.span(kMostPieces + 1)), 0U);
}

}  // namespace
}  // namespace tavric_host::dc_repair
