/*
 * Feeds ice-servers headers through edge_ice_servers and compares both the returned list and the
 * recorded warnings. The helpers b64 and entry build a header from JSON pieces, and run puts it on
 * an otherwise bare request. Faults of the whole header must give an empty list and a single
 * warning, while faults of one entry must leave the entries around it intact. The limits are
 * tested from both sides, at the last value that passes and the first that does not.
 */
#include "host/sessions/signaling_expose/ice_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::signaling_expose {
namespace {

using signaling::IceServerList;

// Gives text without padding, which is why the padding case below has to append its own "=".
std::string b64(const std::string& json) {
  return platform::crypto::base64url_encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The arguments are pasted in unescaped. `urls` is the inside of a JSON array and must bring its
// own quotes and commas; an empty one gives an empty array.
std::string entry(const std::string& urls, const std::string& user = "u", const std::string& cred = "c") {
  return R"({"urls":[)" + urls + R"(],"username":")" + user + R"(","credential":")" + cred + R"("})";
}

class EdgeIce : public ::testing::Test {
 protected:
  // The filter starts at warn, so an expectation of no lines means no warning, not complete
  // silence at lower levels.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("warn").value());
  }
  IceServerList run(const std::string& value) {
    platform::http::Request req;
    // Written in mixed case on purpose: the code looks the name up in lower case, so each test
    // using this helper also relies on header names matching without regard to case.
    req.add_header("X-Tavric-Ice-Servers", value);
    return edge_ice_servers(req);
  }
  std::vector<std::string> lines() const { return log_->lines(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(EdgeIce, AbsentOrDuplicateHeader) {
  platform::http::Request none;
  EXPECT_TRUE(edge_ice_servers(none).empty());
  EXPECT_TRUE(lines().empty());
  platform::http::Request two;
  // The first header is good by itself, so an empty result shows that neither of the two is
  // picked.
  two.add_header("x-tavric-ice-servers", b64("[" + entry(R"("turn:10.0.0.1:3478")") + "]"));
  two.add_header("x-tavric-ice-servers", b64("[]"));
  EXPECT_TRUE(edge_ice_servers(two).empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"relayed webrtc offer: duplicate ice-servers header — ignoring"});
}

TEST_F(EdgeIce, HeaderFaultsDropEverything) {
  const std::string one = "[" + entry(R"("turn:10.0.0.1:3478")") + "]";
  // Base64 of "[]]" is "W11d"; "W10" ("[]") padded is "W10=".
  struct Case {
    const char* name;
    std::string value;
    const char* warning;
  };
  // "W11" is the trailing-bits case because three characters carry 18 bits for two bytes, leaving
  // two spare bits that must be zero: "0" is 52 (110100) and passes, "1" is 53 (110101) and does
  // not. The extra "=" follows a text that is complete already, as "[1]" is three bytes and
  // encodes to four characters.
  const std::vector<Case> cases = {
      {"padding", b64("[1]") + "=", "relayed webrtc offer: ice-servers header not base64url — ignoring error="},
      {"trailing bits", "W11", "relayed webrtc offer: ice-servers header not base64url — ignoring error="},
      {"control byte", std::string("W10\x01", 4), "relayed webrtc offer: ice-servers header not valid header text"},
      {"empty value", "", "relayed webrtc offer: ice-servers header not JSON — ignoring error="},
      {"not JSON", b64("[1,"), "relayed webrtc offer: ice-servers header not JSON — ignoring error="},
      {"object", b64(entry(R"("turn:10.0.0.1")")), "relayed webrtc offer: ice-servers header not an array — ignoring"},
      {"five entries",
       b64("[" + entry(R"("turn:1.1.1.1")") + "," + entry(R"("turn:1.1.1.2")") + "," + entry(R"("turn:1.1.1.3")") +
           "," + entry(R"("turn:1.1.1.4")") + "," + entry(R"("turn:1.1.1.5")") + "]"),
       "relayed webrtc offer: ice-servers entry count over cap — ignoring count=5"},
      {"8,193 bytes", std::string(8193, 'A'), "relayed webrtc offer: ice-servers header oversized — ignoring len=8193"},
  };
  for (const auto& c : cases) {
    // A new recorder per case, so that the count of one warning below belongs to this case alone.
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("warn").value());
    EXPECT_TRUE(run(c.value).empty()) << c.name;
    ASSERT_EQ(lines().size(), 1U) << c.name;
    // Compared as a prefix, because the decoder's or parser's own error text follows "error=".
    EXPECT_TRUE(lines()[0].starts_with(c.warning)) << c.name << ": " << lines()[0];
  }
}

TEST_F(EdgeIce, LimitOfTheValueIsInclusive) {
  // A JSON array padded with white space to a base64url text of exactly 8,192 bytes.
  std::string json = "[" + entry(R"("turn:10.0.0.1:3478")") + "]";
  // Four characters carry three bytes, so 8192 / 4 * 3 = 6144 bytes of JSON encode to 8,192
  // characters with no remainder. White space after the array is legal JSON and must not count as
  // trailing text.
  json.append((kIceHeaderMaxBytes / 4 * 3) - json.size(), ' ');
  const auto value = b64(json);
  ASSERT_EQ(value.size(), 8192U);
  EXPECT_EQ(run(value).size(), 1U);
  EXPECT_TRUE(lines().empty());
}

TEST_F(EdgeIce, EntriesAreCheckedOneByOne) {
  // With "stun:" in front this is 300 bytes, over the 256 allowed for a URL.
  const std::string long_stun = "\"stun:" + std::string(295, 'a') + "\"";
  const std::string header =
      "[" +
      entry(R"("turn:10.0.0.1:3478?transport=udp","turn:10.0.0.1:3478?transport=tcp","stun:10.0.0.1")", "a", "1") +
      "," + entry(R"("turns:10.0.0.2:5349")") + "," + entry(R"("turn:10.0.0.3",)" + long_stun) + "," +
      R"({"urls":["turn:10.0.0.4"],"username":"d","credential":"4","extra":1})" + "]";
  const auto got = run(b64(header));
  const IceServerList want = {{{"turn:10.0.0.1:3478?transport=udp"}, "a", "1"}, {{"turn:10.0.0.4"}, "d", "4"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "relayed webrtc offer: ice-servers entry has no host-usable udp turn: url — skipping",
                         "relayed webrtc offer: malformed ice-servers entry — skipping"}));
}

TEST_F(EdgeIce, MalformedEntries) {
  const std::vector<std::string> bad = {
      R"({"urls":["turn:10.0.0.1"],"username":"u"})",
      entry(R"("turn:10.0.0.1")", ""),
      entry(R"("turn:10.0.0.1")", "u", std::string(513, 'c')),
      entry(""),
      entry(R"("stun:10.0.0.1")"),
      R"({"urls":["turn:10.0.0.1"],"username":"u","credential":"c","username":"v"})",
      R"({"urls":["turn:10.0.0.1"],"username":"u","credential":"c","x":1,"x":2})",
      R"({"urls":"turn:10.0.0.1","username":"u","credential":"c"})",
      R"(["turn:10.0.0.1"])",
  };
  for (const auto& e : bad) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("warn").value());
    // The bad entry sits second of four, which is as many as the cap admits, so the header itself
    // passes and good entries on both sides show that reading goes on.
    const std::string header = "[" + entry(R"("turn:1.1.1.1")") + "," + e + "," + entry(R"("turn:1.1.1.2")") + "," +
                               entry(R"("turn:1.1.1.3")") + "]";
    const auto got = run(b64(header));
    ASSERT_EQ(got.size(), 3U) << e;
    EXPECT_EQ(got[0].urls[0], "turn:1.1.1.1");
    EXPECT_EQ(got[2].urls[0], "turn:1.1.1.3");
    EXPECT_EQ(lines(), std::vector<std::string>{"relayed webrtc offer: malformed ice-servers entry — skipping"}) << e;
  }
  // 512-byte secrets and a 256-byte URL are still within the limits.
  const std::string url = "\"turn:" + std::string(251, '1') + "\"";
  // "turn:" and 251 digits make 256 bytes. The list above has 513 bytes as the first secret
  // refused.
  EXPECT_EQ(run(b64("[" + entry(url, std::string(512, 'u'), std::string(512, 'c')) + "]")).size(), 1U);
}

}  // namespace
}  // namespace tavric_host::signaling_expose
