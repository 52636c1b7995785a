/*
 * Feeds the JSON lines of viewer_messages.jsonl through decode_client_message and checks the tag
 * table, the unescaping of text, the independence of clones and the agreement of object and array
 * forms. Three tests reread the file through fixture_lines, so they share no state; the last one
 * carries its own message pairs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/input/decode.h"

namespace tavric_host::input {
namespace {

// One message of every tag, as a browser's JSON.stringify writes them, one a line.
std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/viewer_messages.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Dropping blank lines keeps the count equal to the number of messages, which the first test
    // compares with the tag table.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The tag of a line whose first member is "t" (the viewer writes it first).
std::string leading_tag(const std::string& line) {
  const std::string prefix = R"({"t":")";
  if (line.rfind(prefix, 0) != 0) return {};
  // In {"t":"key","c":30} the prefix takes 6 characters and the next quotation mark is at 9, so 3
  // characters are cut out: key.
  return line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
}

TEST(Fixture, EveryTagDecodesToItsKind) {
  auto lines = fixture_lines();
  // Equal counts here and every flag set at the end together mean exactly one line for each tag.
  ASSERT_EQ(lines.size(), client_message_tags.size());
  std::vector<bool> seen(client_message_tags.size());
  for (const auto& line : lines) {
    std::string tag = leading_tag(line);
    auto r = decode_client_message(line);
    ASSERT_TRUE(r) << line << "\n  " << r.error().to_string();
    ASSERT_LT(r->index(), seen.size()) << line;
    EXPECT_EQ(client_message_tags[r->index()], tag) << line;
    seen[r->index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "no fixture line for " << client_message_tags[i];
}

TEST(Fixture, TextsArriveUnescaped) {
  for (const auto& line : fixture_lines()) {
    if (leading_tag(line) != "clipboard") continue;
    auto r = decode_client_message(line);
    ASSERT_TRUE(r);
    // The literal is split before c and d because a hex escape takes in every hex digit that
    // follows it.
    EXPECT_EQ(r->get_if<ClientMessage::Clipboard>()->text,
              "line one\nline two\ttabbed \"quoted\" \\ back \xE2\x80\x94 \xC3\xBCn\xC3\xAF"
              "c\xC3\xB6"
              "d\xC3\xA9 \xF0\x9F\x98\x80 \x01");
  }
}

TEST(Fixture, CopiesOutliveTheirSourceBuffers) {
  std::vector<ClientMessage> copies;
  std::vector<std::string> lines = fixture_lines();
  for (const auto& line : lines) {
    // The input sits in its own heap string, so the reset below really frees the bytes a borrowed
    // view would point to.
    auto buffer = std::make_unique<std::string>(line);
    auto original = decode_client_message(*buffer);
    ASSERT_TRUE(original) << line;
    copies.push_back(original->clone());
    // The original and its input die here; the copy must not notice.
    buffer.reset();
    original = std::unexpected(strict_json::Error::custom("gone"));
  }
  ASSERT_EQ(copies.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fresh = decode_client_message(lines[i]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(copies[i], *fresh) << lines[i];
  }
}

TEST(Fixture, PositionalFormsOfTheSameMessagesDecodeAlike) {
  // The positional form holds the members in declaration order; these are
  // the fixture's receipts and pointer messages rewritten that way.
  struct Pair {
    std::string object;
    std::string array;
  };
  // The array for link_fb must fill the places the object leaves out: null for epoch and 0 for
  // seq.
  for (const auto& p : std::vector<Pair>{
           {R"({"t":"pmove","x":812.5,"y":403.25,"w":1920,"h":1080,"sid":0})", R"(["pmove",812.5,403.25,1920,1080,0])"},
           {R"({"t":"probe_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":123456789})",
            R"(["probe_receipt",0,3,9,4,123456789])"},
           {R"({"t":"link_fb","sid":0,"pts":17,"rfid":4412,"rcts":18,"dfid":4411,"dcount":0,"dgen":2})",
            R"(["link_fb",0,null,17,4412,18,0,4411,0,2])"},
           {R"({"t":"key","c":30,"s":1})", R"(["key",30,1])"},
       }) {
    auto a = decode_client_message(p.object);
    auto b = decode_client_message(p.array);
    ASSERT_TRUE(a) << p.object;
    ASSERT_TRUE(b) << p.array << ": " << b.error().to_string();
    EXPECT_EQ(*a, *b) << p.array;
  }
}

}  // namespace
}  // namespace tavric_host::input
