#include "platform/serial/wire.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform::serial {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads one value twice: at the very end of the input (the byte-by-byte path)
// and with padding behind it (the straight path); both must agree.
template <typename Read>
void expect_both_paths_agree(const Bytes& encoded, Read read, const std::string& what) {
  Bytes padded = encoded;
  padded.resize(encoded.size() + 16, 0xAA);
  ByteReader tight(encoded);
  ByteReader loose(padded);
  auto a = read(tight);
  auto b = read(loose);
  ASSERT_EQ(a.has_value(), b.has_value()) << what;
  if (a.has_value()) {
    EXPECT_EQ(*a, *b) << what;
    EXPECT_EQ(tight.pos(), encoded.size()) << what;
    EXPECT_EQ(loose.pos(), encoded.size()) << what;
  } else {
    EXPECT_EQ(a.error(), b.error()) << what;
  }
}

TEST(Wire, SignedVarint64FormsAndBothReadPaths) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {(int64_t{1} << 55) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {int64_t{1} << 55, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<int64_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<int64_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.value);
    ByteWriter w;
    w.var_i64(c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << what;
    expect_both_paths_agree(
        c.bytes, [](ByteReader& r) { return r.var_i64(); }, what);
  }
}

TEST(Wire, UnsignedVarintsAndTextsReadAlikeOnBothPaths) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case varints[] = {
      {"one byte", {0x05}},
      {"two bytes", {0x85, 0x01}},
      {"five bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"six bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"nine bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF}},
  };
  for (const auto& c : varints) {
    expect_both_paths_agree(
        c.bytes, [](ByteReader& r) { return r.var_u32(); }, std::string("u32 ") + c.what);
    expect_both_paths_agree(
        c.bytes, [](ByteReader& r) { return r.var_u64(); }, std::string("u64 ") + c.what);
  }
  const Case texts[] = {
      {"empty", {0x02}},
      {"utf-8", {0x0E, 'a', 0xC3, 0xA9}},
      {"latin-1", {0x08, 0xE9, 'b'}},
      {"utf-16", {0x11, 0x3D, 0xD8, 0x00, 0xDE}},
      {"two-byte header", {0x82, 0x01, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                           'a',  'a',  'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}},
      {"bad utf-8", {0x06, 0xFF}},
      {"encoding 3", {0x07, 'a'}},
  };
  for (const auto& c : texts) {
    expect_both_paths_agree(
        c.bytes, [](ByteReader& r) { return r.text(true); }, c.what);
  }

  // Over-long forms fail the same whether or not bytes follow.
  for (const std::size_t pad : {0, 8}) {
    Bytes u32{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    u32.resize(u32.size() + pad);
    EXPECT_EQ(ByteReader(u32).var_u32().error().message, "var_u32 overflow") << pad;
    Bytes header{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    header.resize(header.size() + pad);
    EXPECT_EQ(ByteReader(header).text(true).error().message, "var_u36_small overflow") << pad;
  }
  // Cut short: out of bounds, nothing read past the end.
  for (const Bytes& cut : {Bytes{}, Bytes{0x80}, Bytes{0x80, 0x80, 0x80, 0x80}}) {
    EXPECT_EQ(ByteReader(cut).var_u32().error().kind, ErrorKind::buffer_out_of_bounds) << cut.size();
    EXPECT_EQ(ByteReader(cut).var_u64().error().kind, ErrorKind::buffer_out_of_bounds) << cut.size();
    EXPECT_EQ(ByteReader(cut).text(true).error().kind, ErrorKind::buffer_out_of_bounds) << cut.size();
  }
}

// Reading a text into a string the caller already holds gives what text()
// gives, error for error and position for position, and replaces (never
// appends to) what the string held, whatever its size and storage.
TEST(Wire, TextIntoAgreesWithTextAndReplacesTheOldContent) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Bytes long_ascii = [] {
    Bytes b{0xA2, 0x01};  // 40 bytes, UTF-8: past the short-string storage
    b.resize(2 + 40, 'q');
    return b;
  }();
  // Every length across the short-copy sizes and past them, distinct bytes so a misplaced piece shows.
  std::vector<Case> sweep;
  for (uint8_t len = 1; len <= 24; ++len) {
    Bytes b{static_cast<uint8_t>((len << 2) | 2)};
    for (uint8_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>('A' + i));
    sweep.push_back({"sweep", b});
  }
  const Case fixed[] = {
      {"empty", {0x02}},
      {"ascii", {0x0E, 'n', 'o', 'd', 'e'}},
      {"utf-8", {0x0E, 'a', 0xC3, 0xA9}},
      {"long ascii", long_ascii},
      {"latin-1", {0x08, 0xE9, 'b'}},
      {"utf-16", {0x11, 0x3D, 0xD8, 0x00, 0xDE}},
      {"bad utf-8", {0x06, 0xFF}},
      {"bad utf-8 after ascii", {0x16, 'a', 'b', 'c', 'd', 0xC0}},
      {"encoding 3", {0x07, 'a'}},
      {"length past the end", {0x12, 'a', 'b'}},
      {"no header", {}},
      {"cut header", {0x80, 0x80}},
      {"over-long header", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
  };
  std::vector<Case> cases(std::begin(fixed), std::end(fixed));
  cases.insert(cases.end(), sweep.begin(), sweep.end());
  const std::string before[] = {"", "old", std::string(64, 'z')};
  for (const auto& c : cases) {
    for (const bool validate : {true, false}) {
      for (const std::size_t pad : {0, 16}) {
        Bytes in = c.bytes;
        in.resize(in.size() + pad, 0xAA);
        for (const auto& old : before) {
          const std::string what = std::string(c.what) + " of " + std::to_string(c.bytes.size()) +
                                   (validate ? " validated" : "") + " pad " + std::to_string(pad) + " over " +
                                   std::to_string(old.size());
          ByteReader by_value(in);
          ByteReader in_place(in);
          const auto expected = by_value.text(validate);
          std::string out = old;
          const auto got = in_place.text_into(out, validate);
          ASSERT_EQ(got.has_value(), expected.has_value()) << what;
          EXPECT_EQ(in_place.pos(), by_value.pos()) << what;
          if (expected) {
            EXPECT_EQ(out, *expected) << what;
          } else {
            EXPECT_EQ(got.error(), expected.error()) << what;
          }
        }
      }
    }
  }
}

TEST(Wire, WriterKeepsEveryByteAcrossGrowthAndHandOuts) {
  ByteWriter w;
  Bytes expected;
  for (int i = 0; i < 300; ++i) {
    w.u8(static_cast<uint8_t>(i));
    expected.push_back(static_cast<uint8_t>(i));
    w.var_u32(300);
    expected.insert(expected.end(), {0xAC, 0x02});
    const std::string text(static_cast<std::size_t>(i % 70), 'x');
    ASSERT_TRUE(w.text(text).has_value());
    const auto len = static_cast<uint64_t>(text.size());
    if (len < 32) {
      expected.push_back(static_cast<uint8_t>((len << 2) | 2));
    } else {
      expected.insert(expected.end(), {static_cast<uint8_t>(((len << 2) | 2) | 0x80), static_cast<uint8_t>(len >> 5)});
    }
    expected.insert(expected.end(), text.begin(), text.end());
    w.f64(1.0);
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    if (i % 97 == 0) {
      EXPECT_EQ(w.bytes(), expected) << "after " << i;
    }
  }
  EXPECT_EQ(w.bytes(), expected);

  // Taking the bytes out leaves an empty writer that starts again.
  const Bytes taken = std::move(w.bytes());
  EXPECT_EQ(taken, expected);
  w.u8(7);
  EXPECT_EQ(w.bytes(), Bytes{7});
}

// A text of 2^31 bytes or more has no header a peer accepts. The writer
// refuses it without touching its bytes (they are an untouched mapping here,
// not 2 GiB of memory); a reader given such a header asks the input for all
// of it, whatever the width of its counts.
TEST(Wire, TextsOfTwoGibibytesOrMore) {
  constexpr std::size_t kTooLong = std::size_t{1} << 31;
  void* p = mmap(nullptr, kTooLong, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ByteWriter w;
  auto refused = w.text(std::string_view(static_cast<const char*>(p), kTooLong));
  munmap(p, kTooLong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::encode_error);
  EXPECT_EQ(refused.error().message, "text of 2147483648 bytes is too long to encode");
  EXPECT_TRUE(w.bytes().empty());

  // Header (2^31 << 2) | 2 in the 36-bit form, then three bytes.
  const Bytes in = {0x82, 0x80, 0x80, 0x80, 0x20, 'a', 'b', 'c'};
  const std::string want = "Buffer out of bound: 5 + 2147483648 > 8";
  ByteReader a(in);
  EXPECT_EQ(a.text(true).error().message, want);
  ByteReader b(in);
  std::string out;
  EXPECT_EQ(b.text_into(out, true).error().message, want);
  ByteReader c(in);
  EXPECT_EQ(c.skip_text().error().message, want);
}

TEST(Wire, Utf8ValidationAroundTheWordSteps) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string a7(7, 'a');
  const std::string a8(8, 'a');
  const std::string a19(19, 'a');
  const Case cases[] = {
      {"", true},
      {a8, true},
      {a19, true},
      {a8 + "\xC3\xA9" + a8, true},
      {a19 + "\xF0\x9F\x98\x80", true},
      {a7 + "\xFF", false},
      {a8 + "\x80", false},
      {a19 + "\xC3", false},
      {a8 + "\xE0\x80\x80" + a8, false},
      {a8 + "\xED\xA0\x80", false},
      {"\xC3\xA9" + a19 + "\xC0\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text.size();
}

}  // namespace
}  // namespace platform::serial
