/*
 * The INIT text is compared character by character, since member order and escaping are part of
 * what is promised. A table covers escaping on its own, and the other tests set fields on a stream
 * and check which members appear, where the offer goes and that text from each string field stays
 * inside its quotes. One result is also given to a separate JSON parser.
 */
#include "host/media/wire/stream_init.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace tavric_host::wire {
namespace {

TEST(JsonEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control characters need an explicit length of 5, because a plain literal would end at its
  // first zero byte. Some literals are split so that a hex escape does not swallow the following
  // b. A sequence cut short, such as e2 82, gives one replacement character, whereas c0 af and ed
  // a0 80 give one for each byte. The quotation mark after the cut sequence must still be escaped.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f/", "\x7f/"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      // Ill-formed UTF-8 would make the INIT text unreadable as JSON.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82"
       "\"",
       "\xef\xbf\xbd\xef\xbf\xbd\\\""},
  };
  for (const auto& c : cases) {
    // PrintToString makes control and ill-formed bytes readable when a case fails.
    EXPECT_EQ(json_escape(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(StreamInit, OptionalMembersAppearOnlyWhenSet) {
  StreamInit init;
  init.role = "base";
  init.codec = "av01.0.08M.08";
  init.coded_width = 640;
  init.coded_height = 480;
  init.sid = 1;
  init.epoch = 2;
  const std::string minimal =
      R"({"role":"base","codec":"av01.0.08M.08","codedWidth":640,"codedHeight":480,"sid":1,"epoch":2})";
  EXPECT_EQ(init.to_json(), minimal);

  // False is a value here, not an absence, so the member must appear, placed between codedHeight
  // and sid.
  init.chroma444 = false;
  EXPECT_EQ(
      init.to_json(),
      R"({"role":"base","codec":"av01.0.08M.08","codedWidth":640,"codedHeight":480,"chroma444":false,"sid":1,"epoch":2})");
  // Clearing the field again leaves src_height as the only difference from the minimal text.
  init.chroma444.reset();
  init.src_height = 0;  // present, even at zero
  EXPECT_EQ(
      init.to_json(),
      R"({"role":"base","codec":"av01.0.08M.08","codedWidth":640,"codedHeight":480,"srcHeight":0,"sid":1,"epoch":2})");
}

TEST(StreamInit, OfferMembersComeLast) {
  const SourceIdent src{.window = false, .id = 3, .label = "Main"};
  StreamInit init;
  init.role = "chroma";
  init.codec = "avc1.640033";
  init.coded_width = 8;
  init.coded_height = 16;
  init.b3 = true;
  init.sid = 1;
  init.epoch = 2;
  init.src = &src;
  // Without an offer both methods must give the same text, byte for byte.
  EXPECT_EQ(init.to_json_with_chroma_hevc_offer(std::nullopt), init.to_json());

  // The token is 2^64 - 1, which would lose digits if it passed through a signed or floating type.
  // The quotation mark in the codec must come out escaped.
  const std::string with = init.to_json_with_chroma_hevc_offer(ChromaHevcOffer{"hvc1.\"x", 18446744073709551615ull});
  const std::string base = init.to_json();
  EXPECT_EQ(with,
            base.substr(0, base.size() - 1) + R"(,"hevcOfferCodec":"hvc1.\"x","hevcOfferToken":18446744073709551615})");
  // With src set, the base text ends in two braces. After the offer only the outer one may stand
  // at the end.
  EXPECT_NE(with.substr(with.size() - 2), "}}");
}

// Every text member is escaped, so no field can end the string it sits in.
TEST(StreamInit, TextMembersAreEscaped) {
  const SourceIdent src{.window = true, .id = 1, .label = "a\"b"};
  StreamInit init;
  init.role = "ba\"se";
  init.codec = "c\\d\xff";
  init.src = &src;
  const std::string json = init.to_json();
  // The comparison stops before codedWidth but includes the comma, so it also proves that the
  // codec string is closed in the right place. The stray 0xff becomes the three bytes of U+FFFD.
  EXPECT_EQ(json.substr(0, json.find("\"codedWidth\"")), R"({"role":"ba\"se","codec":"c\\d)"
                                                         "\xef\xbf\xbd\",")
      << json;
  EXPECT_NE(json.find(R"("label":"a\"b"})"), std::string::npos) << json;
  // accept reports bad JSON as false instead of throwing, so the text can be printed on failure.
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

}  // namespace
}  // namespace tavric_host::wire
