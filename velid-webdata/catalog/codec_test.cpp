/*
 * Pins down the codecs' observable behaviour: which texts decode, which values encode, and the
 * exact wording of each failure. The decode table runs through the helper that flattens a result
 * to one string, so successes and errors share one expected column. The encode test also sends a
 * generated global id back through that helper to prove the round trip. The last test covers the
 * wrapper that adds a property name to a decode error.
 */
#include "velid-webdata/catalog/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "velid-webdata/ir/int128.h"

namespace velid_webdata_catalog::codec {
namespace {

using velid_webdata_ir::value::Value;

// "=v" for a decoded Int64 v, "=u" + digits for a UInt128, else the error text.
std::string decoded(const Codec& c, std::string_view text) {
  // The leading "=" keeps a success apart from an error text, and the "u" shows which storage type
  // the codec produced, so a right number of the wrong kind still fails.
  auto v = c.decode(text);
  if (!v) return v.error().to_string();
  if (v->kind() == Value::Kind::Int64) return "=" + std::to_string(v->as_int64());
  return "=u" + v->as<velid_webdata_ir::value::U128>().to_string();
}

// Inputs sit at the edges of each form: the limits of the stored integer and one past them, sign
// and zero spellings, digit counts, and global ids with a wrong tag or malformed base64url.
TEST(CodecTest, DecodeTable) {
  const Codec text = Codec::decimal(Stored::Int64);
  const Codec wide = Codec::decimal(Stored::UInt128);
  const Codec six = Codec::padded(Stored::Int64, 6);
  // Twenty digits can spell more than an Int64 holds, so twenty nines pass the width check and
  // must then fail on range.
  const Codec twenty = Codec::padded(Stored::Int64, 20);
  const Codec orders = Codec::global_id(*Tag::of("Orders"));
  const Codec items = Codec::global_id(*Tag::of("Items"));
  // "Ord" is a prefix of "Orders". The pair proves that the whole tag is compared, since a prefix
  // match would accept an id of one set for the other.
  const Codec ord = Codec::global_id(*Tag::of("Ord"));
  struct Case {
    const Codec* codec;
    std::string_view text;
    std::string_view want;
  };
  // The global id rows follow base64url arithmetic. Lengths 5 and 9 leave one character over,
  // which cannot form a byte. "AB" holds one byte plus four spare bits that are not zero. The
  // empty text, 8 characters (6 bytes) and 10 characters (7 bytes) are well-formed but shorter
  // than the eight-byte key, hence the other message.
  const Case cases[] = {
      {&text, "0", "=0"},
      {&text, "-1", "=-1"},
      {&text, "9223372036854775807", "=9223372036854775807"},
      {&text, "-9223372036854775808", "=-9223372036854775808"},
      {&text, "00", "`00` is not an integer in canonical decimal form"},
      {&text, "-0", "`-0` is not an integer in canonical decimal form"},
      {&text, "+5", "`+5` is not an integer in canonical decimal form"},
      {&text, " 5", "` 5` is not an integer in canonical decimal form"},
      {&text, "-", "`-` is not an integer in canonical decimal form"},
      {&text, "", "`` is not an integer in canonical decimal form"},
      {&text, "9223372036854775808", "`9223372036854775808` is not within the range of an Int64"},
      {&wide, "340282366920938463463374607431768211455", "=u340282366920938463463374607431768211455"},
      {&wide, "340282366920938463463374607431768211456",
       "`340282366920938463463374607431768211456` is not within the range of a UInt128"},
      {&wide, "-1", "`-1` is not an unsigned integer in canonical decimal form"},
      {&six, "000042", "=42"},
      {&six, "-000042", "=-42"},
      {&six, "42", "`42` is not exactly 6 digits"},
      {&six, "0000042", "`0000042` is not exactly 6 digits"},
      {&six, "-000000", "`-000000` is not zero in canonical form (zero has no sign)"},
      {&twenty, "99999999999999999999", "`99999999999999999999` is not within the range of a Int64"},
      {&orders, "T3JkZXJzAAAAAAAAAAE", "=1"},
      {&orders, "T3JkZXJz__________s", "=-5"},
      {&orders, "SXRlbXMAAAAAAAAAKg", "the global id is not an id of `Orders`"},
      {&ord, "T3JkZXJzAAAAAAAAAAE", "the global id is not an id of `Ord`"},    // a longer tag
      {&orders, "T3JkAAAAAAAAAAE", "the global id is not an id of `Orders`"},  // the tag's prefix
      {&items, "SXRlbXMAAAAAAAAAKg", "=42"},
      {&orders, "T3JkZXJzAAAAAAAAAAE=", "`T3JkZXJzAAAAAAAAAAE=` is not a global id (unpadded base64url)"},
      {&orders, "AAAAA", "`AAAAA` is not a global id (unpadded base64url)"},
      {&orders, "AAAAAAAAA", "`AAAAAAAAA` is not a global id (unpadded base64url)"},
      {&orders, "AB", "`AB` is not a global id (unpadded base64url)"},  // leftover bits set
      {&orders, "", "`` is not a global id"},
      {&orders, "AAAAAAAA", "`AAAAAAAA` is not a global id"},
      {&orders, "AAAAAAAAAA", "`AAAAAAAAAA` is not a global id"},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed alias and input identify
  // the row.
  for (const Case& c : cases) EXPECT_EQ(decoded(*c.codec, c.text), c.want) << c.codec->alias() << " " << c.text;
}

TEST(CodecTest, EncodeAndAlias) {
  const Codec six = Codec::padded(Stored::Int64, 6);
  EXPECT_EQ(six.encode(Value::int64(42)), "000042");
  EXPECT_EQ(six.encode(Value::int64(-42)), "-000042");
  EXPECT_EQ(six.encode(Value::int64(1234567)), "1234567");
  // The magnitude of INT64_MIN does not fit in an Int64, so this row guards the sign handling as
  // well as the rule that a width of 3 never truncates.
  EXPECT_EQ(Codec::padded(Stored::Int64, 3).encode(Value::int64(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(Codec::padded(Stored::UInt128, 4).encode(Value::uint128({0, 7})), "0007");
  EXPECT_EQ(Codec::decimal(Stored::Int64).encode(Value::int64(-3)), "-3");
  const Codec tagged = Codec::global_id(*Tag::of("Sixsix"));
  const auto id = tagged.encode(Value::int64(1));
  ASSERT_TRUE(id);
  // Six tag bytes and eight key bytes make 14 bytes, or 112 bits, which take 19 characters of six
  // bits each without padding.
  EXPECT_EQ(id->size(), 19U);
  EXPECT_EQ(id->find('='), std::string::npos);
  EXPECT_EQ(decoded(tagged, *id), "=1");
  for (const Value& wrong : {Value::null(), Value::string("x")}) {
    const auto e = six.encode(wrong);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, CodecError::Kind::Mismatch);
  }
  EXPECT_EQ(six.encode(Value::string("x")).error().to_string(), "a Int64 field holds string");
  EXPECT_EQ(Codec::decimal(Stored::Int64).alias(), "Int64Text");
  EXPECT_EQ(Codec::decimal(Stored::UInt128).alias(), "UInt128Text");
  EXPECT_EQ(Codec::padded(Stored::Int64, 10).alias(), "Int64Padded10");
  EXPECT_EQ(tagged.alias(), "GlobalId_Sixsix");
  EXPECT_FALSE(Tag::of(std::string(33, 'a')));
  // Two bytes that are not UTF-8 still make a tag; just its text view is empty.
  EXPECT_EQ(Tag::of("\xff\xfe")->text(), "");
}

TEST(CodecTest, DecodeForNamesTheProperty) {
  const Codec six = Codec::padded(Stored::Int64, 6);
  EXPECT_EQ(decode_for("Code", six, "42").error(), "`Code` (Int64Padded6): `42` is not exactly 6 digits");
  EXPECT_EQ(decode_for(std::nullopt, six, "42").error(), "Int64Padded6 value: `42` is not exactly 6 digits");
  EXPECT_EQ(decode_for("Code", six, "000007")->as_int64(), 7);
}

}  // namespace
}  // namespace velid_webdata_catalog::codec
