#include "strict-json/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "strict-json/de.h"

namespace strict_json::write {
namespace {

// The one string a JSON text holds, as the strict reader decodes it; nothing
// when the reader refuses the text.
std::optional<std::string> read_back(const std::string& text) {
  Document doc(text);
  de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root || !reader.finish()) return std::nullopt;
  return std::string(root->as_string());
}

bool parses(const std::string& text) {
  Document doc(text);
  de::Reader reader(text);
  return reader.read_document(doc).has_value() && reader.finish().has_value();
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(AppendString, EscapesAndReplacesWhatJsonOrUtf8Refuse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // between the quotation marks
  } cases[] = {
      {"plain", "plain", "plain"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls", std::string("\0\x1F", 2), "\\u0000\\u001f"},
      {"delete", "\x7F", "\\u007f"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + repeat_fffd(1) + "z"},
      {"overlong slash", "\xC0\xAF", repeat_fffd(2)},
      {"encoded surrogate", "\xED\xA0\x80", repeat_fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat_fffd(4)},
      {"no lead byte F5", "\xF5", repeat_fffd(1)},
      {"cut short at the end", "x\xE2\x82", "x" + repeat_fffd(2)},
      {"latin-1 between ascii", "Jos\xE9 M", "Jos" + repeat_fffd(1) + " M"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    append_string(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + "\"") << c.name;
    const auto back = read_back(out.substr(6));
    ASSERT_TRUE(back.has_value()) << c.name;
  }
}

TEST(AppendString, DeleteKeptAsItselfWhenAsked) {
  std::string out;
  append_string(out, "a\x7F\x01", {.escape_delete = false});
  EXPECT_EQ(out, "\"a\x7F\\u0001\"");
  EXPECT_EQ(read_back(out), "a\x7F\x01");
}

// Each set of two-character escapes; whatever the set, the text reads back.
TEST(AppendString, ShortEscapeSets) {
  const std::string in = "\b\f\n\r\t\x01\"\\";
  struct Case {
    ShortEscapes set;
    std::string want;  // between the quotation marks
  } cases[] = {
      {ShortEscapes::all, "\\b\\f\\n\\r\\t\\u0001\\\"\\\\"},
      {ShortEscapes::line_and_tab, "\\u0008\\u000c\\n\\r\\t\\u0001\\\"\\\\"},
      {ShortEscapes::none, "\\u0008\\u000c\\u000a\\u000d\\u0009\\u0001\\\"\\\\"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, in, {.short_escapes = c.set});
    EXPECT_EQ(out, "\"" + c.want + "\"") << static_cast<int>(c.set);
    EXPECT_EQ(read_back(out), in) << static_cast<int>(c.set);
  }
}

TEST(Writer, WritesStringValuesInItsStyleAndNamesInTheDefault) {
  Writer out({.escape_delete = false, .short_escapes = ShortEscapes::none});
  out.begin_object().key("a\tb").string("\t\x7F").end_object();
  EXPECT_EQ(out.text(), "{\"a\\tb\":\"\\u0009\x7F\"}");
  Writer plain;
  plain.string("\t\x7F");
  EXPECT_EQ(plain.text(), "\"\\t\\u007f\"");
}

// Whatever bytes go in, the reader accepts what comes out, and well-formed
// text comes back unchanged.
TEST(AppendString, AnyBytesReadBackAndUtf8RoundTrips) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int n = length(random); n > 0; --n) in.push_back(static_cast<char>(byte(random)));
    std::string out;
    append_string(out, in);
    const auto back = read_back(out);
    ASSERT_TRUE(back.has_value()) << out;
    if (read::is_utf8(in)) {
      EXPECT_EQ(*back, in);
    }
  }
}

TEST(Writer, PlacesCommasAndColonsAtEveryDepth) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    std::string want;
  } cases[] = {
      {"empty object", [](Writer& w) { w.begin_object().end_object(); }, "{}"},
      {"empty array", [](Writer& w) { w.begin_array().end_array(); }, "[]"},
      {"nested",
       [](Writer& w) {
         w.begin_object().key("a").begin_array().number(1U).begin_object().key("b").null().end_object();
         w.boolean(true).end_array().key("c").string("x").key("d").begin_array().end_array().end_object();
       },
       R"({"a":[1,{"b":null},true],"c":"x","d":[]})"},
      {"raw values take their place",
       [](Writer& w) { w.begin_array().raw(R"({"k":1})").string("s").raw("2").end_array(); }, R"([{"k":1},"s",2])"},
      {"keys are escaped", [](Writer& w) { w.begin_object().key("q\"\n").boolean(false).end_object(); },
       "{\"q\\\"\\n\":false}"},
      {"a bare value", [](Writer& w) { w.string("only"); }, R"("only")"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(w.text(), c.want) << c.name;
    EXPECT_TRUE(parses(w.text())) << c.name;
  }
}

TEST(Writer, WritesIntegersOfEveryWidthExactly) {
  Writer w;
  w.begin_array()
      .number(std::uint8_t{255})
      .number(std::int8_t{-128})
      .number(0)
      .number(-1)
      .number(std::numeric_limits<std::uint64_t>::max())
      .number(std::numeric_limits<std::int64_t>::min())
      .end_array();
  EXPECT_EQ(w.text(), "[255,-128,0,-1,18446744073709551615,-9223372036854775808]");
  EXPECT_TRUE(parses(w.text()));
  EXPECT_EQ(std::move(w).take(), "[255,-128,0,-1,18446744073709551615,-9223372036854775808]");
}

struct Port {
  std::uint16_t number = 0;
};

}  // namespace

template <>
struct Serialize<Port> {
  static void write(Writer& out, const Port& port) { out.number(port.number); }
};

namespace {

TEST(Writer, WritesCallersTypesThroughSerializeAndEmptyOptionalsAsNull) {
  Writer out;
  out.begin_array().value(Port{443}).value(std::optional<Port>{}).value(std::optional<Port>{Port{80}}).end_array();
  EXPECT_EQ(out.text(), "[443,null,80]");
}

}  // namespace
}  // namespace strict_json::write
