/*
 * Decodes JSON text end to end, from parser through node tree to typed record, and compares the
 * resulting values and exact error messages. One record type has every presence rule and accepts
 * arrays; the other covers integer widths, lists and a custom reader in object form only. The
 * tables run through decode, where an empty expected error means success. The last test checks the
 * name comparison on its own.
 */
#include "strict-json/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "strict-json/de.h"

namespace strict_json::record {

// A five-member record exercising every presence rule.
struct Sample {
  std::uint8_t small = 0;
  std::string name;
  // An optional like tail, but with a different presence: an array must hold an element for this
  // one, so [1,"a"] fails at index 2 while [1,"a",null] decodes.
  std::optional<std::uint32_t> maybe;  // plain optional
  double ratio = 0;
  std::optional<std::uint64_t> tail;  // optional and defaulted
};

template <>
struct Record<Sample> {
  static constexpr std::string_view expected = "struct Sample";
  static constexpr bool array_form = true;
  // The order here fixes both the array positions and which missing field is reported first: {}
  // names small, not name.
  static constexpr auto fields = std::make_tuple(
      field<&Sample::small>("small", Presence::required), field<&Sample::name>("name", Presence::required),
      field<&Sample::maybe>("maybe", Presence::optional), field<&Sample::ratio>("ratio", Presence::defaulted),
      field<&Sample::tail>("tail", Presence::defaulted));
};

struct Wide {
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  std::int16_t d = 0;
  bool e = false;
  std::vector<std::uint16_t> list;
  std::uint64_t size = 0;
};

template <>
struct Record<Wide> {
  static constexpr std::string_view expected = "struct Wide";
  // An array is refused before its elements are looked at, so even [] is a type error although
  // every field is defaulted.
  static constexpr bool array_form = false;
  // size needs its reader named, since its C++ type is the same as that of c and its errors would
  // otherwise say u64 instead of usize.
  static constexpr auto fields =
      std::make_tuple(field<&Wide::a>("a", Presence::defaulted), field<&Wide::b>("b", Presence::defaulted),
                      field<&Wide::c>("c", Presence::defaulted), field<&Wide::d>("d", Presence::defaulted),
                      field<&Wide::e>("e", Presence::defaulted), field<&Wide::list>("list", Presence::defaulted),
                      field<&Wide::size, ReadUsize>("size", Presence::defaulted));
};

namespace {

template <class T>
Result<T> decode(std::string_view text) {
  // The root is a handle into doc, so doc must live until read_record has finished. read_string
  // copies the text, so a decoded string does not depend on doc or the input.
  Document doc(text);
  de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_record<T>(*root);
}

struct Case {
  std::string text;
  std::string error;  // empty: decodes
};

// Several rows pin the order of checks. A repeated small is a duplicate even when its second value
// is a string, because the seen bit is tested before the value is read. A small of 300 is reported
// before the absent name, because required fields are checked after the last member.
TEST(Record, PresenceRulesAndErrorTexts) {
  for (const auto& c : std::vector<Case>{
           {R"({"small":1,"name":"a","ratio":2})", ""},
           {R"({"name":"a"})", "missing field `small`"},
           {R"({})", "missing field `small`"},
           {R"({"small":1})", "missing field `name`"},
           {R"({"small":1,"name":"a","small":1})", "duplicate field `small`"},
           {R"({"small":1,"small":"x"})", "duplicate field `small`"},
           {R"({"small":1,"name":"a","x":[1,{"y":[]}],"x":2})", ""},
           {R"({"small":1,"name":"a","maybe":null,"maybe":1})", "duplicate field `maybe`"},
           {R"({"small":256,"name":"a"})", "invalid value: integer `256`, expected u8"},
           {R"({"small":-1,"name":"a"})", "invalid value: integer `-1`, expected u8"},
           {R"({"small":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u8"},
           {R"({"small":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected u8"},
           {R"({"small":"1","name":"a"})", "invalid type: string \"1\", expected u8"},
           {R"({"small":1,"name":5})", "invalid type: integer `5`, expected a string"},
           {R"({"small":1,"name":"a","ratio":"x"})", "invalid type: string \"x\", expected f64"},
           {R"({"small":1,"name":"a","ratio":null})", "invalid type: null, expected f64"},
           {R"({"small":1,"name":"a","tail":null})", ""},
           {R"({"small":300,"x":1})", "invalid value: integer `300`, expected u8"},  // bad value before missing
           {R"([1,"a",null])", ""},
           {R"([1,"a",7,2.5,9])", ""},
           {R"([1,"a"])", "invalid length 2, expected struct Sample with 5 elements"},
           {R"([1])", "invalid length 1, expected struct Sample with 5 elements"},
           {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
           {R"([1,"a",null,1,2,3])", "invalid length 6, expected 5 elements in sequence"},
           {R"(5)", "invalid type: integer `5`, expected struct Sample"},
           {R"("s")", "invalid type: string \"s\", expected struct Sample"},
       }) {
    auto r = decode<Sample>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().to_string());
    } else {
      // Ends the test if the decode succeeded, since the lines below call error(), which needs a
      // failed result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      EXPECT_EQ(r.error().line(), 0u) << "buffered record errors carry no position";
    }
  }
}

TEST(Record, ValuesLandInTheirFields) {
  auto r = decode<Sample>(R"({"ratio":3,"name":"n\u00e9","small":255,"maybe":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->name, "n\xC3\xA9");
  EXPECT_EQ(r->maybe, 4294967295u);
  EXPECT_EQ(r->ratio, 3.0);
  EXPECT_FALSE(r->tail);
  auto p = decode<Sample>(R"([7,"x",null,-2])");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->maybe);
  EXPECT_EQ(p->ratio, -2.0);
}

// The upper limits of a to d are tried at the edge and one past it. 18446744073709551616 is one
// more than a u64 holds and arrives as a Float, so it fails on type, while 65536 for a u16 is
// still an integer and fails on value.
TEST(Record, IntegerWidths) {
  for (const auto& c : std::vector<Case>{
           {R"({"a":65535,"b":4294967295,"c":18446744073709551615,"d":-32768,"size":18446744073709551615})", ""},
           {R"({"d":32767})", ""},
           {R"({"a":65536})", "invalid value: integer `65536`, expected u16"},
           {R"({"b":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"c":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
           {R"({"c":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"d":32768})", "invalid value: integer `32768`, expected i16"},
           {R"({"d":-32769})", "invalid value: integer `-32769`, expected i16"},
           {R"({"d":1e2})", "invalid type: floating point `100.0`, expected i16"},
           {R"({"e":1})", "invalid type: integer `1`, expected a boolean"},
           {R"({"e":"true"})", "invalid type: string \"true\", expected a boolean"},
           {R"({"list":[0,65535]})", ""},
           {R"({"list":[1,65536]})", "invalid value: integer `65536`, expected u16"},
           {R"({"list":{}})", "invalid type: map, expected a sequence"},
           {R"({"list":null})", "invalid type: null, expected a sequence"},
           {R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
           {R"([])", "invalid type: sequence, expected struct Wide"},
       }) {
    auto r = decode<Wide>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// The word-at-a-time compare overlaps its last word; a difference at any
// position of any length up to a few words must still be seen.
TEST(Record, SameNameSeesADifferenceAtEveryPosition) {
  // Lengths 0 to 20 pass through each branch of the compare. At 20 the words start at 0, 8 and 12,
  // the last one overlapping bytes 12 to 15.
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(same_name(a, std::string(n, 'k'))) << n;
    EXPECT_FALSE(same_name(a, a + "k")) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'K';
      EXPECT_FALSE(same_name(a, b)) << "length " << n << ", position " << at;
    }
  }
}

}  // namespace
}  // namespace strict_json::record
