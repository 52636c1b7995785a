/*
 * Pins the codes, message texts and parsed values of the section rules. Refusals are flattened to
 * a code and a message, so tables of cases can compare them directly. The calls need no fixture or
 * runtime, since they depend on their arguments alone.
 */
#include "velid/rpc/node_config/sections.h"

#include <gtest/gtest.h>

#include <string>

namespace velid::rpc::node_config {
namespace {

struct Refusal {
  std::int32_t code;
  std::string message;
};

// Success maps to code 0 with an empty message, and an error that is not an rpc error to -1, so
// neither can pass for an expected 3 or 7.
template <typename T>
Refusal refusal(const std::expected<T, error::Error>& r) {
  if (r) return {0, ""};
  const auto* rpc = r.error().template get<error::Rpc>();
  if (rpc == nullptr) return {-1, "not an rpc error"};
  return {rpc->code, rpc->message};
}

TEST(SectionRulesTest, CheckText) {
  struct Case {
    std::string text;
    std::string message;  // empty: passes
  };
  // The literals are split after \x85 and \xA0 because a hex escape takes every hex digit that
  // follows, and the "b" would become part of it.
  const Case cases[] = {
      {std::string(16, 'a'), ""},
      {std::string(17, 'a'), "name is longer than 16 bytes"},
      {"", "name is empty"},
      {"a\tb", "name contains a control character"},
      {"a\xC2\x85"
       "b",
       "name contains a control character"},  // U+0085
      {"a\x7F", "name contains a control character"},
      {"a\xC2\xA0"
       "b",
       ""},  // U+00A0 passes
  };
  for (const auto& c : cases) {
    auto r = check_text("name", c.text, 16, false);
    // An empty expected message also covers the passing cases, as refusal() gives "" for success.
    EXPECT_EQ(refusal(r).message, c.message) << c.text;
    if (!c.message.empty()) EXPECT_EQ(refusal(r).code, 3);
  }
  EXPECT_TRUE(check_text("name", "", 16, true));
}

TEST(SectionRulesTest, ParseSectionRefusals) {
  struct Case {
    std::string section;
    std::string json;
    std::int32_t code;
    std::string message;
  };
  // Several rows fix the order of checks: "expose" and "Connect" carry valid objects and still get
  // 7, and the row with zeta and alpha expects alpha, the first foreign key after sorting.
  const Case cases[] = {
      {"connect", "[]", 3, "[connect]: expected a JSON object"},
      {"connect", "{}", 3, "[connect]: the override sets nothing"},
      {"expose.routes", "{}", 3, "[expose.routes]: the override sets nothing"},
      {"expose", R"({"routes":{}})", 7, "[expose] is not overridable"},
      {"Connect", R"({"rank":1})", 7, "[Connect] is not overridable"},
      {"connect", R"({"zeta":1,"alpha":2,"rank":3})", 7,
       "connect.alpha is not overridable (overridable: selector, sources, endpoint_addrs, failover, "
       "warm_connections, rank, deadline_ms, retry, breaker, targets)"},
      {"expose.origin_push", R"({"labels":[]})", 7,
       "expose.origin_push.labels is not overridable (overridable: reserved)"},
      {"expose.origin_push", R"({"reserved":"a"})", 3, "[expose.origin_push] reserved: invalid type: string \"a\""},
      {"identity", R"({"clock_leeway_secs":-1})", 3, "[identity]: invalid value: integer `-1`"},
  };
  for (const auto& c : cases) {
    auto got = refusal(parse_section(c.section, c.json));
    EXPECT_EQ(got.code, c.code) << c.section << " " << c.json;
    // rfind from position 0 matches a prefix only, so a parser may add detail after the expected
    // text.
    EXPECT_EQ(got.message.rfind(c.message, 0), 0U) << c.section << " " << c.json << "\n -> " << got.message;
  }
}

TEST(SectionRulesTest, ParseSectionResults) {
  auto routes = parse_section("expose.routes", R"({"b":1,"a":{"any":true}})");
  ASSERT_TRUE(routes);
  // The input has "b" before "a"; the stored text is sorted.
  EXPECT_EQ(std::get<Routes>(*routes).json, R"({"a":{"any":true},"b":1})");

  auto reserved = parse_section("expose.origin_push", R"({"reserved":["Admin","admin","Zone-É"]})");
  ASSERT_TRUE(reserved);
  // Duplicates survive lower-casing, and the non-ASCII É keeps its case.
  EXPECT_EQ(std::get<Reserved>(*reserved).labels, (std::vector<std::string>{"admin", "admin", "zone-É"}));
  EXPECT_EQ(refusal(parse_reserved(R"({"reserved":[""]})")).message, "reserved label is empty");
  // A root that is not an object yields an empty list here, whereas parse_section refuses it.
  EXPECT_TRUE(parse_reserved("[1]")->empty());

  auto identity = parse_section("identity", R"({"clock_leeway_secs":5})");
  ASSERT_TRUE(identity);
  EXPECT_EQ(std::get<IdentityOverride>(*identity).clock_leeway_secs, 5U);
}

}  // namespace
}  // namespace velid::rpc::node_config
