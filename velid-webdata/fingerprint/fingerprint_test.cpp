/*
 * Checks the hashing layers from the bottom up: the accumulator alone, then the token writers that
 * append to it, then the hash of a single value. The expected bytes are hashed in one call to XXH3
 * and compared with the digest that the code under test gives. A mismatch therefore means that the
 * bytes written, or their order, have changed.
 */
#include "velid-webdata/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velid-webdata/fingerprint/internal/acc.h"
#include "velid-webdata/fingerprint/internal/nb.h"

namespace velid_webdata_fingerprint {
namespace {

namespace ir = velid_webdata_ir;
using internal::Acc;
using ir::value::Value;

std::uint64_t xxh3(const std::vector<std::uint8_t>& bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

TEST(Acc, AnySplitDigestsLikeOneShotXxh3) {
  std::mt19937_64 rng(20261219);
  // Lengths run from 0 to 419 and pieces from 0 to 89 bytes, so a round may hold empty writes, fit
  // the buffer, or cross its end in the middle of a piece. The fixed seed repeats the same rounds
  // on each run.
  for (int round = 0; round < 400; ++round) {
    const std::size_t length = rng() % 420;
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    Acc acc;
    std::size_t at = 0;
    while (at < length) {
      const std::size_t n = std::min<std::size_t>(length - at, rng() % 90);
      acc.put(bytes.data() + at, n);
      at += n;
    }
    EXPECT_EQ(acc.digest(), xxh3(bytes)) << length;
    EXPECT_EQ(acc.spilled(), length > Acc::kBuffer) << length;
  }
}

TEST(Acc, ExactlyAFullBufferStaysUnspilledAndOneMoreByteSpills) {
  std::vector<std::uint8_t> bytes(Acc::kBuffer + 1, 0xAB);
  Acc acc;
  acc.put(bytes.data(), Acc::kBuffer);
  EXPECT_FALSE(acc.spilled());
  EXPECT_EQ(acc.digest(), XXH3_64bits(bytes.data(), Acc::kBuffer));
  // The buffer holds 160 bytes, so byte 161 is the first that cannot fit. The digest taken just
  // before must not disturb what is appended now.
  acc.put_byte(0xAB);
  EXPECT_TRUE(acc.spilled());
  EXPECT_EQ(acc.digest(), xxh3(bytes));
}

TEST(Acc, TheEmptyStreamAndTheTextSink) {
  EXPECT_EQ(Acc().digest(), 0x2D06800538D394C2ULL);
  // One character for each UTF-8 length, from one byte to four.
  struct Case {
    char32_t c;
    std::vector<std::uint8_t> utf8;
  } cases[] = {
      {U'A', {0x41}},
      {U'\u00E9', {0xC3, 0xA9}},
      {U'\u20AC', {0xE2, 0x82, 0xAC}},
      {U'\U0001F600', {0xF0, 0x9F, 0x98, 0x80}},
  };
  for (const auto& c : cases) {
    Acc acc;
    acc.write_char(c.c);
    EXPECT_EQ(acc.digest(), xxh3(c.utf8)) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Nb, TokensNumbersTextsAndChildren) {
  Acc acc;
  internal::tok(acc, "ab");
  internal::num(acc, 0x0102);
  internal::disp(acc, "int64");
  internal::coll(acc, std::nullopt);
  internal::open(acc);
  internal::close(acc);
  // A token is its length in four little-endian bytes and then its text; a number takes eight
  // little-endian bytes; a displayed text has no length but ends in 0xFF, a byte that UTF-8 never
  // uses. A missing collation is the token "-", and a list is framed by 0x5B and 0x5D.
  const std::vector<std::uint8_t> expected = {2,   0,   0,   0,   'a', 'b',  0x02, 0x01, 0, 0, 0,   0,    0,   0,
                                              'i', 'n', 't', '6', '4', 0xFF, 1,    0,    0, 0, '-', 0x5B, 0x5D};
  EXPECT_EQ(acc.digest(), xxh3(expected));

  Acc parent;
  internal::child(parent, {0x1122334455667788ULL, 3});
  internal::child(parent, {0, 5});
  // Each child rotates the word left by 5, xors in its own word and multiplies. From 0 the first
  // child gives 3 times the multiplier. The digests go into the byte stream instead, eight bytes
  // each.
  const std::uint64_t w1 = 3 * internal::kWordMultiplier;
  EXPECT_EQ(parent.word, ((w1 << 5 | w1 >> 59) ^ 5) * internal::kWordMultiplier);
  const std::vector<std::uint8_t> digests = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(parent.digest(), xxh3(digests));
}

TEST(Nb, AggregateFunctionsAndColumns) {
  const auto digest_of = [](auto&& write) {
    Acc acc;
    write(acc);
    return acc.digest();
  };
  const std::vector<std::uint8_t> sum = {'S', 'u', 'm', 0xFF};
  EXPECT_EQ(digest_of([](Acc& a) { internal::agg(a, {ir::plan::AggFunc::Kind::Sum, {}}); }), xxh3(sum));
  // The separator a'b is written in quotes with its inner quote doubled, and 0xFF ends it.
  const std::vector<std::uint8_t> concat = {6,   0,    0,   0,    'c',  'o', 'n',  'c', 'a',
                                            't', '\'', 'a', '\'', '\'', 'b', '\'', 0xFF};
  EXPECT_EQ(digest_of([](Acc& a) { internal::agg(a, {ir::plan::AggFunc::Kind::Concat, "a'b"}); }), xxh3(concat));
  // The column carries a collation, yet the expected bytes hold only its name and type.
  const std::vector<ir::source::ColumnDecl> columns = {ir::source::ColumnDecl::with_collation(
      ir::source::ColumnDecl::make("N", ir::types::Type::of(ir::types::ScalarType::Kind::Int64)),
      ir::collation::Collation::codepoint())};
  const std::vector<std::uint8_t> cols = {0x5B, 1, 0, 0, 0, 'N', 'i', 'n', 't', '6', '4', 0xFF, 0x5D};
  EXPECT_EQ(digest_of([&](Acc& a) { internal::cols(a, columns); }), xxh3(cols));
}

TEST(ValueWord, EachKindHashesItsOwnBytes) {
  const auto le = [](std::uint64_t v, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  using fingerprint::value_word;
  // Dates hash as a four-byte day count in which 0001-01-01 is day 1.
  EXPECT_EQ(value_word(Value::date(*ir::value::Date::from_ymd(1, 1, 1))), xxh3(le(1, 4)));
  EXPECT_EQ(value_word(Value::date(*ir::value::Date::from_ymd(1970, 1, 1))), xxh3(le(719163, 4)));
  EXPECT_EQ(value_word(Value::int64(-2)), xxh3(le(static_cast<std::uint64_t>(-2), 8)));
  EXPECT_EQ(value_word(Value::string("abc")), XXH3_64bits("abc", 3));
  std::vector<std::uint8_t> instant = le(86400, 8);
  const auto tail = le(5, 4);
  const auto offset = le(static_cast<std::uint32_t>(-3600), 4);
  instant.insert(instant.end(), tail.begin(), tail.end());
  instant.insert(instant.end(), offset.begin(), offset.end());
  EXPECT_EQ(value_word(Value::date_time_offset({86400, 5, -3600})), xxh3(instant));
  ir::value::Guid g;
  for (std::size_t i = 0; i < g.bytes.size(); ++i) g.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(value_word(Value::guid(g)), xxh3(std::vector<std::uint8_t>(g.bytes.begin(), g.bytes.end())));
  // A double is hashed through its text, not its bit pattern.
  const std::string shown = ir::value::to_string(Value::dbl(1.5));
  EXPECT_EQ(value_word(Value::dbl(1.5)), XXH3_64bits(shown.data(), shown.size()));
  EXPECT_NE(value_word(Value::dbl(1.5)), value_word(Value::dbl(2.5)));
}

}  // namespace
}  // namespace velid_webdata_fingerprint
