// The one-pass decode against the buffered one: the public decode takes the
// one-pass path for the common form and falls back for everything else, so
// both must agree on every text, valid or not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/input/decode.h"
#include "host/viewer_control/input/kind_reader.h"

namespace tavric_host::input {
namespace {

std::vector<std::string> direct_fixture_lines() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/viewer_messages.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

strict_json::Result<ClientMessage> buffered(std::string_view json) {
  return strict_json::de::from_trait<ClientMessage>(json);
}

// Same message, or the same error text and position.
void expect_same_outcome(std::string_view json) {
  auto fast = decode_client_message(json);
  auto slow = buffered(json);
  ASSERT_EQ(fast.has_value(), slow.has_value())
      << json << "\n  " << (fast ? slow.error().to_string() : fast.error().to_string());
  if (fast) {
    EXPECT_TRUE(*fast == *slow) << json << "\n  " << fast->kind_name() << " vs " << slow->kind_name();
  } else {
    EXPECT_EQ(fast.error().to_string(), slow.error().to_string()) << json;
  }
}

// Inputs near the one-pass path's edges: what it must decline, and what it
// takes although it is not the plainest form.
constexpr std::string_view edge_inputs[] = {
    R"({"t":"pmove","x":812.5,"y":403.25,"w":1920,"h":1080,"sid":0})",
    R"({"t":"pmove","x":-0,"y":-12.75,"w":1e3,"h":1080.000000000000000001,"sid":7})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"sid":0,"x":5})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"t":"key"})",
    R"({"x":1,"t":"pmove","y":2,"w":3,"h":4})",
    R"({"t":"pmove","x":1,"y":2,"w":3})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"extra":{"deep":[1,{"a":null}],"s":"\u00e9"}})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"extra":[1,2,})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"sid":4294967296})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,"sid":"1"})",
    R"({"t":"pmove", "x":1 ,"y" :2,"w":3,"h":4 } )",
    R"( {"t":"pmove","x":1,"y":2,"w":3,"h":4})",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4}x)",
    R"({"t":"pmove","x":1,"y":2,"w":3,"h":4,})",
    R"({"t":"pmove","\u0078":1,"y":2,"w":3,"h":4})",
    R"({"t":"pm\u006fve","x":1,"y":2,"w":3,"h":4})",
    R"({"t":"pmove","x":01,"y":2,"w":3,"h":4})",
    R"({"t":"pmove","x":1.,"y":2,"w":3,"h":4})",
    R"({"t":"key","c":18446744073709551616,"s":1})",
    R"({"t":"link_fb","sid":0,"pts":18446744073709551615,"rfid":1,"rcts":2,"dfid":null,"dcount":0,"dgen":2})",
    R"({"t":"probe_receipt","sid":0,"epoch":3,"id":9,"seq":65536,"recv_us":1})",
    R"({"t":"ka","anything":[{"x":[]}]})",
    R"({"t":"ka","t":"ka"})",
    R"({"t":"ka",})",
    R"({"t":"no_such_tag","a":1})",
    R"({"t":"no_such_tag","a":})",
    R"({"t":5})",
    R"({"t":"text","text":"caf\u00e9 \ud83d\ude00 \"q\""})",
    R"({"t":"text","text":"lone \udc00"})",
    "{\"t\":\"text\",\"text\":\"bad \xC3\x28\"}",
    R"({"t":"mods","d":4,"l":true})",
    R"({"t":"native_present_report"})",
    R"({"t":"touch","w":100,"h":100,"pts":[{"id":1,"s":0,"x":1,"y":2}]})",
    R"({"t":"touch","w":100,"h":100,"pts":[[1,0,1,2]],"sid":1})",
    R"(["pmove",1,2,3,4])",
    R"({"t":"ka")",
    R"({"t":)",
    R"({)",
    R"({})",
    R"()",
};

TEST(DirectDecode, TakesEveryFixtureMessageAndGivesTheBufferedResult) {
  auto lines = direct_fixture_lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    ClientMessage direct(ClientMessage::Unknown{});
    ASSERT_TRUE(detail::decode_direct(line, direct)) << line;
    auto slow = buffered(line);
    ASSERT_TRUE(slow) << line << "\n  " << slow.error().to_string();
    EXPECT_TRUE(direct == *slow) << line;
  }
}

TEST(DirectDecode, AgreesWithTheBufferedDecodeOnEdgesAndMutations) {
  std::vector<std::string> seeds = direct_fixture_lines();
  seeds.insert(seeds.end(), std::begin(edge_inputs), std::end(edge_inputs));
  // Bytes that change a text's structure, its numbers, strings or encoding.
  static constexpr char bytes[] = "\"\\,:{}[] 0-9.ex\x80\x01";
  constexpr std::string_view replacements(bytes, sizeof bytes - 1);
  constexpr std::string_view insertions = "\",}[ 0";
  for (const auto& seed : seeds) {
    expect_same_outcome(seed);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      expect_same_outcome(std::string_view(seed).substr(0, i));
      std::string dropped = seed;
      dropped.erase(i, 1);
      expect_same_outcome(dropped);
      for (char c : replacements) {
        std::string changed = seed;
        changed[i] = c;
        expect_same_outcome(changed);
      }
      for (char c : insertions) {
        std::string inserted = seed;
        inserted.insert(i, 1, c);
        expect_same_outcome(inserted);
      }
      if (HasFailure()) return;  // one seed's report is enough
    }
  }
}

}  // namespace
}  // namespace tavric_host::input
