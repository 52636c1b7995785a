#include "velid-webdata/ir/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/ir/collation.h"

namespace velid_webdata_ir::types {
namespace {

using K = ScalarType::Kind;

TEST(Types, DisplayTexts) {
  EXPECT_EQ(to_string(ScalarType::decimal()), "decimal");
  EXPECT_EQ(to_string(ScalarType::decimal({}, 2)), "decimal<*,2>");
  EXPECT_EQ(to_string(ScalarType::decimal(38, 0)), "decimal<38,0>");
  EXPECT_EQ(to_string(ScalarType::decimal(18, {})), "decimal<18,*>");
  EXPECT_EQ(to_string(Type::collection(ElementType::of(ScalarType::enumeration("Color")))), "collection<enum<Color>>");
  EXPECT_EQ(to_string(Type::collection(ElementType::structure(kRowStructName))), "collection<struct<$row>>");
  EXPECT_EQ(to_string(Type::null()), "null");
  EXPECT_EQ(debug_string(ScalarType::of(K::DateTimeOffset)), "DateTimeOffset");
  EXPECT_EQ(debug_string(IntWidth::SByte), "SByte");
}

TEST(Types, DecimalFacetsAndEnumNames) {
  const auto a = ScalarType::decimal(10, 2);
  const auto b = ScalarType::decimal(5, 1);
  EXPECT_TRUE(can_cast_to(a, b));
  EXPECT_TRUE(kind_eq(a, b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(can_cast_to(ScalarType::enumeration("A"), ScalarType::enumeration("B")));
  // Different shared strings with equal text are the same enum.
  EXPECT_TRUE(can_cast_to(ScalarType::enumeration(shared_str::SharedStr(std::string("Color"))),
                          ScalarType::enumeration(shared_str::SharedStr(std::string("Color")))));
  EXPECT_EQ(hash_value(Type::of(ScalarType::enumeration(shared_str::SharedStr(std::string("X"))))),
            hash_value(Type::of(ScalarType::enumeration(shared_str::SharedStr(std::string("X"))))));
}

TEST(Types, CastTableGaps) {
  const auto s = [](K k) { return ScalarType::of(k); };
  EXPECT_FALSE(can_cast_to(s(K::UInt128), s(K::Double)));
  EXPECT_FALSE(can_cast_to(s(K::Double), s(K::UInt128)));
  EXPECT_FALSE(can_cast_to(s(K::Binary), s(K::String)));
  EXPECT_TRUE(can_cast_to(s(K::Binary), s(K::Binary)));
  EXPECT_FALSE(can_cast_to(s(K::String), s(K::Binary)));
  EXPECT_FALSE(can_cast_to(s(K::String), ScalarType::enumeration("E")));
  EXPECT_TRUE(can_cast_to(s(K::Int64), ScalarType::enumeration("E")));
  EXPECT_TRUE(can_cast_to(ScalarType::enumeration("E"), s(K::Int64)));
  EXPECT_FALSE(can_cast_to(s(K::Boolean), s(K::Int64)));
  for (int k = 0; k < 13; ++k) {
    if (static_cast<K>(k) == K::Binary) continue;
    EXPECT_TRUE(can_cast_to(s(K::String), s(static_cast<K>(k)))) << k;
  }
}

TEST(Types, Promotion) {
  const auto s = [](K k) { return ScalarType::of(k); };
  EXPECT_FALSE(promote(s(K::UInt128), s(K::Int64)));
  EXPECT_EQ(promote(s(K::Int64), s(K::Int64)), s(K::Int64));
  EXPECT_EQ(promote(ScalarType::decimal(10, 2), s(K::Int64)), ScalarType::decimal());
  EXPECT_EQ(promote(s(K::Decimal), s(K::Double)), s(K::Double));
  EXPECT_FALSE(promote(s(K::String), s(K::Double)));
}

TEST(Types, IntWidths) {
  EXPECT_FALSE(contains(IntWidth::Byte, -1));
  EXPECT_TRUE(contains(IntWidth::Byte, 255));
  EXPECT_TRUE(contains(IntWidth::SByte, -128));
  EXPECT_FALSE(contains(IntWidth::Int32, 2147483648LL));
  EXPECT_TRUE(contains(IntWidth::Int16, -32768));
}

TEST(Collation, KeywordsAndTexts) {
  EXPECT_EQ(collation::from_keyword("ci"), collation::CaseMode::Insensitive);
  EXPECT_EQ(collation::from_keyword("ascii-ci"), collation::CaseMode::AsciiInsensitive);
  EXPECT_FALSE(collation::from_keyword("CI"));
  EXPECT_EQ(to_string(collation::Collation::codepoint()), "{codepoint}");
  EXPECT_EQ(to_string(collation::Collation::codepoint(collation::CaseMode::Insensitive)), "{codepoint ci}");
  EXPECT_EQ(to_string(collation::Collation::unresolved(collation::CaseMode::AsciiInsensitive)),
            "{unresolved ascii-ci}");
  EXPECT_EQ(to_string(collation::named("de \"x\"", collation::CaseMode::Sensitive)), "{\"de \"\"x\"\"\"}");
  const shared_str::SharedStr name("de");
  const collation::Collation c = collation::named(name, collation::CaseMode::Insensitive);
  EXPECT_TRUE(c.name.same(name));
  EXPECT_EQ(c, collation::named("de", collation::CaseMode::Insensitive));
  EXPECT_NE(c, collation::named("de", collation::CaseMode::Sensitive));
}

TEST(Collation, Folding) {
  const std::string text = "\xC3\x84pfel ABC";  // "Äpfel ABC"
  const auto ascii = collation::fold(collation::CaseMode::AsciiInsensitive, text);
  EXPECT_EQ(ascii.view(), "\xC3\x84pfel abc");
  const auto full = collation::fold(collation::CaseMode::Insensitive, text);
  EXPECT_EQ(full.view(), "\xC3\xA4pfel abc");
  const std::string lower = "\xC3\xA4pfel";
  const auto same = collation::fold(collation::CaseMode::Insensitive, lower);
  EXPECT_TRUE(same.borrowed());
  EXPECT_EQ(same.view().data(), lower.data());
  EXPECT_TRUE(collation::fold(collation::CaseMode::AsciiInsensitive, "abc").borrowed());
  EXPECT_EQ(collation::fold(collation::CaseMode::Sensitive, "ABC").view(), "ABC");
  // An ASCII text lowers its letters alone, and is borrowed when it has none to lower.
  EXPECT_EQ(collation::fold(collation::CaseMode::Insensitive, "D'Artagnan KZ-09").view(), "d'artagnan kz-09");
  EXPECT_TRUE(collation::fold(collation::CaseMode::Insensitive, "d'artagnan 7").borrowed());
  // Full mapping: capital I with dot above lowers to two code points.
  EXPECT_EQ(collation::fold(collation::CaseMode::Insensitive, "\xC4\xB0").view(), "i\xCC\x87");
  // A capital sigma at the end of a word lowers to the final form, as Python's str.lower does.
  struct Sigma {
    const char* in;
    const char* out;
  } sigmas[] = {
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
      {"\xCE\xA3", "\xCF\x83"},                                                  // Σ -> σ
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                                // ΑΣ. -> ας.
      {"\xCE\x91\xCE\xA3'\xCE\x92", "\xCE\xB1\xCF\x83'\xCE\xB2"},                // ΑΣ'Β -> ασ'β
      {"A\xCC\x81\xCE\xA3", "a\xCC\x81\xCF\x82"},                                // ÁΣ -> áς
      {"1\xCE\xA3", "1\xCF\x83"},                                                // 1Σ -> 1σ
  };
  for (const auto& s : sigmas) EXPECT_EQ(collation::fold(collation::CaseMode::Insensitive, s.in).view(), s.out) << s.in;
  // Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(collation::fold(collation::CaseMode::Insensitive, "A\xFF").view(), "a\xFF");
}

// Ordering a folded text against another without folding it whole gives the
// order of the folded text, in every mode: equal, a prefix either way, a
// first difference in a byte that folds to several (capital I with dot), in a
// sigma, in bytes that are not UTF-8 and in a sign bit.
TEST(Collation, FoldOrderIsTheOrderOfTheFoldedText) {
  const std::vector<std::string> texts = {
      "",
      "alpha",
      "Alpha",
      "ALPHA",
      "alph",
      "alphaa",
      "\xC3\x84rger",  // Ärger
      "\xC3\xA4rger",  // ärger
      "\xC3\xA4",      // ä
      "\xC4\xB0x",     // İx
      "i\xCC\x87x",    // i̇x
      "i",
      "\xE2\x84\xAA",  // Kelvin sign
      "k",
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // ΟΔΟΣ
      "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",  // οδος
      "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83",  // οδοσ
      "\xCE\xA3\xCE\x91",                  // ΣΑ
      "Zo\xC3\xAB",                        // Zoë
      "ZO\xC3\x8B",                        // ZOË
      "A\xFF",
      "a\xFF",
      "a\xC3",
      "D'Artagnan",
      "d'artagnan 7",
      "\x7F",
      "\xC2\x80",
  };
  for (const auto mode :
       {collation::CaseMode::Sensitive, collation::CaseMode::AsciiInsensitive, collation::CaseMode::Insensitive}) {
    for (const std::string& text : texts) {
      for (const std::string& other : texts) {
        const int whole = collation::fold(mode, text).view().compare(other);
        const int expected = whole < 0 ? -1 : whole > 0 ? 1 : 0;
        EXPECT_EQ(collation::fold_order(mode, text, other), expected)
            << collation::keyword(mode) << " [" << text << "] against [" << other << "]";
      }
    }
  }
}

}  // namespace
}  // namespace velid_webdata_ir::types
