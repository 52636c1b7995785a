/*
 * Pins the bytes of the four scalar payloads and how they behave as whole messages. field_bytes
 * and read_field_bytes call a payload's own writer and reader on bare field bytes, and the later
 * tests go through encode and decode, which add the header, root flag and type info. Bytes that a
 * correct writer does not send are fed to the readers as well, to fix what is accepted and which
 * error the rest gives.
 */
#include "platform/serial/baseline/scalars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/serial/message.h"

namespace platform::serial::baseline {
namespace {

using Bytes = std::vector<uint8_t>;

Registry scalar_registry() {
  Registry r;
  EXPECT_TRUE(register_scalars(r).has_value());
  return r;
}

// The fields a payload writes, without the message around them.
template <typename T>
Bytes field_bytes(const T& v) {
  Registry r = scalar_registry();
  WriteContext ctx(r);
  EXPECT_TRUE(T::write_fields(v, ctx).has_value());
  return ctx.out().bytes();
}

// T starts from its defaults and is returned only if the read succeeds. Bytes left over after the
// field are not checked.
template <typename T>
Result<T> read_field_bytes(const Bytes& b) {
  Registry r = scalar_registry();
  ReadContext ctx(r, b);
  T out;
  if (auto ok = T::read_fields(ctx, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Zigzag maps 0, -1, 1 to 0, 1, 2. So 300 becomes 600, which is 4 * 128 + 88 and gives D8 04.
// Eight bytes carry seven bits each and the ninth all eight, 64 in total, so the largest numbers
// take nine bytes and not ten.
TEST(ScalarPayloads, IntValueGoldenBytesRoundTrip) {
  const struct {
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {300, {0xD8, 0x04}},
      {int64_t{1} << 55, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<int64_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<int64_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_bytes(IntValue{c.value}), c.bytes) << c.value;
    auto back = read_field_bytes<IntValue>(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(back->value, c.value);
  }
}

TEST(ScalarPayloads, FloatKeepsSignAndBits) {
  EXPECT_EQ(field_bytes(FloatValue{1.0}), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(field_bytes(FloatValue{-0.0}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  auto neg_zero = read_field_bytes<FloatValue>({0, 0, 0, 0, 0, 0, 0, 0x80});
  ASSERT_TRUE(neg_zero.has_value());
  // Needs signbit, as -0.0 == 0.0 holds and a plain comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(neg_zero->value));
}

TEST(ScalarPayloads, BoolAndTextGoldenBytes) {
  EXPECT_EQ(field_bytes(BoolValue{true}), Bytes{0x01});
  EXPECT_EQ(field_bytes(BoolValue{false}), Bytes{0x00});
  EXPECT_EQ(field_bytes(TextValue{"abc"}), (Bytes{0x0E, 'a', 'b', 'c'}));
  EXPECT_EQ(field_bytes(TextValue{""}), Bytes{0x02});
  // From 32 bytes on the header takes two bytes: 32 << 2 | 2 is 130, written as 82 01.
  const Bytes long_text = field_bytes(TextValue{std::string(32, 'x')});
  EXPECT_EQ(long_text[0], 0x82);
  EXPECT_EQ(long_text[1], 0x01);
}

// As every peer reads it: only 1 is true. (The converted path refuses, see
// the compatible-reading tests.)
TEST(ScalarPayloads, BoolByteOtherThanOneReadsAsFalse) {
  for (uint8_t b : {0x00, 0x02, 0x80, 0xFF}) {
    auto v = read_field_bytes<BoolValue>({b});
    ASSERT_TRUE(v.has_value()) << int{b};
    EXPECT_FALSE(v->value) << int{b};
  }
  EXPECT_TRUE(read_field_bytes<BoolValue>({0x01})->value);
}

TEST(ScalarPayloads, ReceivedTextEncodings) {
  // The low two bits of the header choose the encoding, 0 for Latin-1 and 1 for UTF-16, and the
  // rest is the length in bytes. 0D is a UTF-16 text of three bytes, whose odd last byte is
  // dropped. The first expected text is split in two because "\xA9A" would be read as one escape.
  const struct {
    Bytes in;
    std::string text;
  } ok[] = {
      {{0x08, 0xE9, 0x41},
       "\xC3\xA9"
       "A"},
      {{0x11, 0x61, 0x00, 0x62, 0x00}, "ab"},
      {{0x0D, 0x61, 0x00, 0x62}, "a"},
  };
  for (const auto& c : ok) {
    auto v = read_field_bytes<TextValue>(c.in);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->value, c.text);
  }
  // 03 is encoding 3, which does not exist. The long header has five bytes of seven bits each, so
  // the 02 in the sixth sets bit 36, one more than fits. The numbers in the buffer errors are the
  // position, the bytes wanted and the size.
  const struct {
    Bytes in;
    ErrorKind kind;
    std::string message;
  } bad[] = {
      {{0x03}, ErrorKind::encoding_error, "wrong encoding value: 3"},
      {{0x0A, 0xFF, 0xFE}, ErrorKind::encoding_error, "invalid UTF-8 string"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, ErrorKind::invalid_data, "var_u36_small overflow"},
      {{0x0E, 0x61}, ErrorKind::buffer_out_of_bounds, "Buffer out of bound: 1 + 3 > 2"},
      {{}, ErrorKind::buffer_out_of_bounds, "Buffer out of bound: 0 + 1 > 0"},
  };
  for (const auto& c : bad) {
    auto v = read_field_bytes<TextValue>(c.in);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(ScalarPayloads, MessageCarriesHeaderFlagKindAndNoVersionHash) {
  Registry r = scalar_registry();
  auto bytes = encode(r, IntValue{5});
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GE(bytes->size(), 4u);
  EXPECT_EQ((*bytes)[0], 0x01);
  EXPECT_EQ((*bytes)[1], 0xFF);
  // 1E is the kind 30. The definition comes after it and is not pinned here.
  EXPECT_EQ((*bytes)[2], 0x1E);
  // The value is the last thing in the message: 5 in zigzag form is 10.
  EXPECT_EQ(bytes->back(), 0x0A);
  auto back = decode<IntValue>(r, *bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value, 5);
}

TEST(ScalarPayloads, EveryScalarRoundTripsAsAMessage) {
  Registry r = scalar_registry();
  auto t = encode(r, TextValue{"h\xC3\xA9llo"});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(decode<TextValue>(r, *t)->value, "h\xC3\xA9llo");
  auto f = encode(r, FloatValue{-2.5});
  EXPECT_EQ(decode<FloatValue>(r, *f)->value, -2.5);
  auto b = encode(r, BoolValue{true});
  EXPECT_TRUE(decode<BoolValue>(r, *b)->value);
}

TEST(ScalarPayloads, NullRootGivesDefaultAndBadFlagsFail) {
  Registry r = scalar_registry();
  // A null root is no error. It gives a default value, and nothing is needed after the flag.
  auto null_root = decode<TextValue>(r, Bytes{0x01, 0xFD});
  ASSERT_TRUE(null_root.has_value());
  EXPECT_EQ(null_root->value, "");
  auto bad = decode<TextValue>(r, Bytes{0x01, 0x05});
  ASSERT_FALSE(bad.has_value());
  // Unlike the value flag of an Attr, the root flag is checked, so 05 is refused.
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_reference);
  EXPECT_FALSE(decode<TextValue>(r, Bytes{}).has_value());
  EXPECT_FALSE(decode<TextValue>(r, Bytes{0x07, 0xFF}).has_value());
}

TEST(ScalarPayloads, UnregisteredTypesFailToWriteAndRead) {
  Registry empty;
  auto w = encode(empty, IntValue{1});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "serializer velid::rpc::baseline::IntValue is not registered");
  auto rd = decode<IntValue>(empty, Bytes{0x01, 0xFF});
  ASSERT_FALSE(rd.has_value());
  // The message ends after the flag, yet the error is about the type and not about the end of the
  // buffer: the registration is looked up first.
  EXPECT_EQ(rd.error().kind, ErrorKind::type_error);
}

TEST(ScalarPayloads, RegistrationRefusesDuplicatesAndBadNames) {
  Registry r = scalar_registry();
  EXPECT_FALSE(register_struct<IntValue>(r).has_value());
  Registry other;
  // A name needs a namespace and a type name, so both "nodot" and "velid." are refused. Neither
  // attempt blocks the third add for the same C++ type.
  EXPECT_FALSE(other.add(typeid(int), "int", "nodot", 30, {}).has_value());
  EXPECT_FALSE(other.add(typeid(int), "int", "velid.", 30, {}).has_value());
  ASSERT_TRUE(other.add(typeid(int), "int", "a.b.IntValue", 30, {}).has_value());
  // The split is at the last dot, so "a.b.IntValue" is found as "a.b" and "IntValue".
  const Registration* reg = other.find("a.b", "IntValue");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->type, std::type_index(typeid(int)));
}

}  // namespace
}  // namespace platform::serial::baseline
