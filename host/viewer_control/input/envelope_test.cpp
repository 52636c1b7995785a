#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/viewer_control/input/decode.h"

namespace tavric_host::input {
namespace {

using strict_json::error::Category;
using strict_json::error::ErrorCode;

TEST(Envelope, TagAnywhereAndUnitKinds) {
  struct Case {
    std::string json;
    std::size_t index;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"t":"ka"})", 47},
           {R"({"x":1,"t":"claim"})", 12},
           {R"({"t":"claim","x":[1,{"y":null}]})", 12},
           {R"({"a":{"b":[1,2]},"t":"logout","c":"d"})", 48},
           {R"({"t":"no_such_kind","x":1,"y":{"z":[]}})", 72},
           {R"({"t":""})", 72},
           {R"({"t":"KA"})", 72},
           {R"({"t":"Pmove","x":1})", 72},
           {R"(["claim"])", 12},
           {R"(["no_such_kind"])", 72},
           {R"(["no_such_kind",1,2])", 72 + 1000},  // Unknown refuses positional members
           {R"(["control_ready",1,"b"])", 0},
           {R"({"t":"\u006b\u0061"})", 47},
           {R"({"\u0074":"ka"})", 47},
           {"{\"t\":\"ka\"}  \n\t\r", 47},
           {" \n{ \"t\" : \"ka\" } ", 47},
       }) {
    auto r = decode_client_message(c.json);
    if (c.index >= 1000) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), "invalid length 2, expected 0 elements in sequence");
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(r->index(), c.index) << c.json;
  }
}

TEST(Envelope, FailuresWithCodeMessageAndPosition) {
  struct Case {
    std::string json;
    ErrorCode code;
    std::string message;  // for data errors
    std::uint64_t line;
    std::uint64_t column;
  };
  for (const auto& c : std::vector<Case>{
           {"", ErrorCode::EndInValue, "", 1, 0},
           {"   ", ErrorCode::EndInValue, "", 1, 3},
           {"\xEF\xBB\xBF{\"t\":\"ka\"}", ErrorCode::ValueExpected, "", 1, 1},
           {"x", ErrorCode::ValueExpected, "", 1, 1},
           {R"({})", ErrorCode::Custom, "missing field `t`", 1, 2},
           {R"([])", ErrorCode::Custom, "missing field `t`", 1, 2},
           {R"({"x":1})", ErrorCode::Custom, "missing field `t`", 1, 7},
           {R"({"t":"ka","t":"ka"})", ErrorCode::Custom, "duplicate field `t`", 1, 13},
           {R"({"t":"ka","t":5})", ErrorCode::Custom, "duplicate field `t`", 1, 13},
           {R"({"t":5})", ErrorCode::Custom, "invalid type: integer `5`, expected variant identifier", 1, 6},
           {R"({"t":null})", ErrorCode::Custom, "invalid type: null, expected variant identifier", 1, 9},
           {R"({"t":[1]})", ErrorCode::Custom, "invalid type: sequence, expected variant identifier", 1, 5},
           {R"([{"a":1}])", ErrorCode::Custom, "invalid type: map, expected variant identifier", 1, 1},
           {R"({"t":nul})", ErrorCode::LiteralMismatch, "", 1, 9},
           {R"("hello")", ErrorCode::Custom,
            "invalid type: string \"hello\", expected internally tagged enum ClientMessage", 1, 7},
           {"5", ErrorCode::Custom, "invalid type: integer `5`, expected internally tagged enum ClientMessage", 1, 1},
           {"true", ErrorCode::Custom, "invalid type: boolean `true`, expected internally tagged enum ClientMessage", 1,
            4},
           {"null", ErrorCode::Custom, "invalid type: null, expected internally tagged enum ClientMessage", 1, 4},
           {"-", ErrorCode::EndInValue, "", 1, 1},
           {R"({"t" "ka"})", ErrorCode::ColonExpected, "", 1, 6},
           {R"({"t")", ErrorCode::EndInObject, "", 1, 4},
           {R"({"t":)", ErrorCode::EndInValue, "", 1, 5},
           {R"([)", ErrorCode::EndInArray, "", 1, 1},
           {R"({"t":"ka"} {"t":"ka"})", ErrorCode::DataAfterValue, "", 1, 12},
           {R"({"t":"ka"}x)", ErrorCode::DataAfterValue, "", 1, 11},
           {R"({"t":"ka","x":[1,})", ErrorCode::ValueExpected, "", 1, 18},
           {R"({"t":"ka","x":1,})", ErrorCode::CommaBeforeClose, "", 1, 17},
           {R"({"t":"pmove","x":"a","x":[1,})", ErrorCode::ValueExpected, "", 1, 29},  // syntax beats record rules
       }) {
    auto r = decode_client_message(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().code(), c.code) << c.json << ": " << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.json;
    }
    EXPECT_EQ(r.error().line(), c.line) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(r.error().column(), c.column) << c.json << ": " << r.error().to_string();
  }
}

TEST(Envelope, RecordErrorsCarryNoPositionAndWinOverTrailingData) {
  auto r = decode_client_message("{\"t\":\"pmove\"}\n garbage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `x`");
  EXPECT_EQ(r.error().line(), 0u);
  EXPECT_EQ(r.error().category(), Category::Data);
}

TEST(Envelope, NestingLimitCountsTheEnvelope) {
  auto nested = [](int depth) {
    return R"({"t":"ka","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_TRUE(decode_client_message(nested(126)));
  auto deep = decode_client_message(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), ErrorCode::NestingTooDeep);
  EXPECT_EQ(deep.error().category(), Category::Syntax);
  // An ignored member may nest right up to the limit too.
  EXPECT_TRUE(decode_client_message(R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"deep":)" + std::string(100, '[') +
                                    std::string(100, ']') + "}"));
}

TEST(Envelope, TagMatcherIsExact) {
  for (std::size_t i = 0; i < client_message_tags.size(); ++i) EXPECT_EQ(match_tag(client_message_tags[i]), i);
  EXPECT_EQ(match_tag(""), ClientMessage::unknown_index);
  EXPECT_EQ(match_tag("pmove "), ClientMessage::unknown_index);
  EXPECT_EQ(match_tag(std::string(1000, 'a')), ClientMessage::unknown_index);
  EXPECT_EQ(match_tag(std::string_view("ka\0", 3)), ClientMessage::unknown_index);
}

TEST(Clone, CopiesOutliveTheMessageAndTheInput) {
  const std::vector<std::string> messages = {
      R"({"t":"touch","w":640,"h":480,"pts":[[7,0,10.5,20],[8,1,1,2]]})",
      R"({"t":"stream_sub","op":"workspace-1","sids":[2,0,2]})",
      R"({"t":"request_keyframe","sid":2,"hole":{"session":"1","clock":"22","lane_inc":"333","source_gen":"4444","wire_gen":"55555","seq":6},"reference":[1,2]})",
      R"({"t":"native_present_report","binding":"a long binding text beyond the small-string size","id":"12","rtp_ts":5,"episode":"another long episode text here"})",
      R"({"t":"windows_sign_in","id":1,"action":["key","a key text longer than fifteen bytes"]})",
      R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1,"missing":[1,2,3]})",
      R"({"t":"clipboard","text":"escaped \" text \u00e9 that is long enough to leave the inline buffer"})",
      R"({"t":"ka"})",
  };
  for (const auto& text : messages) {
    auto expected = decode_client_message(text);
    ASSERT_TRUE(expected) << text;
    std::optional<ClientMessage> copy;
    {
      // The input lives on the heap and dies with the original message, so
      // any storage the copy shared would be caught by the address sanitizer.
      auto buffer = std::make_unique<std::string>(text);
      auto original = decode_client_message(*buffer);
      ASSERT_TRUE(original);
      copy.emplace(original->clone());
      buffer->assign(buffer->size(), '#');
    }
    EXPECT_EQ(*copy, *expected) << text;
    EXPECT_EQ(copy->index(), expected->index());
  }
}

TEST(Clone, NeighbourRecordsCopyTheirTexts) {
  dc_outage::RequestHole hole{"a", "b", "c", "d", std::string(40, 'e'), 7};
  auto hole_copy = hole.clone();
  EXPECT_EQ(hole_copy, hole);
  EXPECT_NE(hole_copy.wire_gen.data(), hole.wire_gen.data());
  native_present::PresentationReport report{std::string(40, 'b'), "1", 2, std::string(40, 'e'), true};
  auto report_copy = report.clone();
  EXPECT_EQ(report_copy, report);
  EXPECT_NE(report_copy.episode->data(), report.episode->data());
}

}  // namespace
}  // namespace tavric_host::input
