/*
 * Checks how a `[connect]` section is read from TOML and JSON: the values kept, the texts written
 * back and the wording of refusals. Most input goes through apply_toml, holder and registry texts
 * are also parsed directly, and JSON enters through apply_json. Messages are compared almost word
 * for word, so rewording one in the reader breaks a test. The later tests read several times into
 * one ConnectConfig, and the order of those reads is part of what they check.
 */
#include "velid/config/connect/toml_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velid::config::connect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string group() { return std::string(64, 'a'); }

// Reads into a fresh ConnectConfig, so no case sees what an earlier one set. Success comes back as
// "ok", which lets accepted and refused inputs share one table. toml::parse throws on a syntax
// error by default, so a case must be well-formed TOML.
std::string read_error(const std::string& text) {
  ConnectConfig c;
  auto ok = apply_toml(c, toml::parse(text), "t");
  if (ok) return "ok";
  const auto* ia = ok.error().get<error::InvalidArgument>();
  return ia ? ia->text : "not an invalid argument";
}

TEST(ConnectRead, RefusesWithThePlaceOfTheSetting) {
  struct Case {
    std::string toml;
    std::string error;
  };
  // A wrong type for a sub-table is reported at `[connect] [rank]`, a fault inside it at
  // `[connect].rank`. 4294967296 is 2^32, one more than a u32 holds. The text `role in (a` has
  // bytes 0 to 9, so byte 10 is its end, with the set still open. Of two unknown keys one is
  // named. Zero is refused for max_attempts but accepted for after_failures, and a blank failover
  // in the section is accepted while ` any` in a target is refused.
  const Case cases[] = {
      {"connect = 1", "t [connect]: expected table"},
      {"[connect]\nbogus = 1\nzzz = 2", "t [connect]: unknown key bogus"},
      {"[connect]\nselector = 1", "t [connect]: selector must be a string"},
      {"[connect]\nselector = \"role in (a\"", "t [connect]: selector \"role in (a\": unclosed set at byte 10"},
      {"[connect]\nsources = \"static\"", "t [connect]: sources must be an array of strings"},
      {"[connect]\nsources = [\"static\", 1]", "t [connect]: sources must be an array of strings"},
      {"[connect]\nsources = [\"Static\"]",
       "t [connect]: unknown candidate source \"Static\" (expected static, registry or registered)"},
      {"[connect]\ntrust_published = \"always\"",
       "t [connect]: unknown trust_published \"always\" (expected admitted, never or unverified)"},
      {"[connect]\nfailover = \"sometimes\"",
       "t [connect]: unknown failover \"sometimes\" (expected any, same-node or none)"},
      {"[connect]\nwarm_connections = 4294967296", "t [connect]: warm_connections must fit in u32"},
      {"[connect]\nwarm_connections = \"2\"", "t [connect]: warm_connections must be an integer"},
      {"[connect]\ndeadline_ms = -1", "t [connect]: deadline_ms must be non-negative"},
      {"[connect]\nrank = 1", "t [connect] [rank]: expected table"},
      {"[connect.rank]\nfirst = []", "t [connect].rank: unknown key first"},
      {"[connect.rank]\nprefer = [\"speed\"]",
       "t [connect].rank: unknown rank criterion \"speed\" (expected locality, observed or load)"},
      {"[connect.retry]\ntries = 1", "t [connect].retry: unknown key tries"},
      {"[connect.retry]\nmax_attempts = 0", "t [connect].retry: max_attempts: must be at least 1"},
      {"[connect.retry]\nmax_attempts = 4294967296", "t [connect].retry: max_attempts: value must fit in u32"},
      {"[connect.breaker]\nafter_failures = 4294967296", "t [connect].breaker: after_failures must fit in u32"},
      {"[connect.breaker]\nfor = 1", "t [connect].breaker: unknown key for"},
      {"[connect.targets.a]\nselector = \"x\"", "t [connect].targets.a: missing field `services`"},
      {"[connect.targets.a]\nservices = [\"s\"]\nextra = 1", "t [connect].targets.a: unknown field `extra`"},
      {"[connect.targets.a]\nservices = \"s\"",
       "t [connect].targets.a: invalid type for `services`: expected an array of strings"},
      {"[connect.targets.a]\nservices = [\"s\"]\nwarm_connections = 4294967296",
       "t [connect].targets.a: invalid value for `warm_connections`: expected u32"},
      {"[connect.targets.a]\nservices = [\"s\"]\nretry = { max_attempts = 0 }",
       "t [connect].targets.a.retry: max_attempts: must be at least 1"},
      {"[connect.targets.a]\nservices = [\"s\"]\nbreaker = { after_failures = 4294967296 }",
       "t [connect].targets.a.breaker: after_failures must fit in u32"},
      {"[connect.targets.a]\nservices = [\"s\"]\nfailover = \" any\"",
       "t [connect].targets.a: unknown failover \" any\" (expected any, same-node or none)"},
      {"[connect.targets.a]\nservices = [\"s\"]\nsources = [\" static\"]",
       "t [connect].targets.a: unknown candidate source \" static\" (expected static, registry or registered)"},
      {"[connect.targets.a]\nservices = [\"s\"]\nrank = { best = [] }",
       "t [connect].targets.a: rank: unknown field `best`"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"coordination:" + group() + "/\"",
       "t [connect].targets.a: holder_via \"coordination:" + group() +
           "/\": the namespace is empty (expected \"grantor:<target name>\" or \"coordination:<group "
           "hex>/<namespace>\")"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor: \"",
       "t [connect].targets.a: holder_via \"grantor:\": the grantor target name is empty (expected "
       "\"grantor:<target name>\" or \"coordination:<group hex>/<namespace>\")"},
      {"[connect]\nselector = \"\"\nregistry = \"  \"\nfailover = \"\"\ntrust_published = \" \"", "ok"},
      {"[connect.breaker]\nafter_failures = 0", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.toml), c.error) << c.toml;
}

TEST(ConnectRead, HolderViaReasons) {
  struct Case {
    std::string text;
    std::string reason;  // empty: accepted
  };
  // The authority is matched with its case, so `Grantor:x` is unknown. A group without a slash
  // lacks the namespace; one with nothing after the slash has an empty one. The first slash ends
  // the group id, so `ns/1` is one namespace.
  const Case cases[] = {
      {"grantor", "unknown authority"},
      {"Grantor:x", "unknown authority"},
      {"grantor:", "the grantor target name is empty"},
      {"coordination:" + group(), "missing /<namespace>"},
      {"coordination:abc/ns", "the group id is not 32-byte hex"},
      {"coordination:" + group() + "/", "the namespace is empty"},
      {"grantor: g ", ""},
      {"coordination:" + std::string(64, 'A') + "/ns/1", ""},
  };
  for (const Case& c : cases) {
    auto h = HolderVia::parse(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(h.has_value()) << c.text;
      continue;
    }
    // ASSERT ends the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(h.has_value()) << c.text;
    // The colon before and ` (expected` after pin the reason at both ends, so a longer text that
    // merely contains it does not pass.
    EXPECT_NE(h.error().get<error::InvalidArgument>()->text.find(": " + c.reason + " (expected"), std::string::npos)
        << h.error().get<error::InvalidArgument>()->text;
  }
  // Accepted texts come back in one form: spaces around g are gone and upper-case hex is lower
  // case.
  EXPECT_EQ(HolderVia::parse("grantor: g ")->as_string(), "grantor:g");
  EXPECT_EQ(HolderVia::parse("coordination:" + std::string(64, 'A') + "/ns/1")->as_string(),
            "coordination:" + group() + "/ns/1");
}

TEST(ConnectRead, RegistryRefForms) {
  // Trimmed, the text is 64 hex digits and so a namespace id; its first pair, FF, is byte 0xff.
  auto ns = RegistryRef::parse("  " + std::string(64, 'F') + " ");
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->kind, RegistryRef::Kind::Namespace);
  EXPECT_EQ(ns->ns[0], 0xff);
  auto bad = RegistryRef::parse("docsnotaticket");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().get<error::InvalidArgument>()->text,
            "[connect] registry: expected a docs ticket or a 64-character hex namespace id");
  // The first four bytes, ab 00 00 01, print as ab000001 before the ellipsis. Setting id[3] shows
  // that the fourth byte still belongs to the short form.
  std::array<std::uint8_t, 32> id{};
  id[0] = 0xab;
  id[3] = 0x01;
  EXPECT_EQ(RegistryRef::not_on_node(id).get<error::InvalidArgument>()->text,
            "[connect] registry: namespace ab000001\u2026 is not on this node; give a ticket");
}

TEST(ConnectRead, ValuesListsAndRepeatedReads) {
  // The same address list reads differently at the two levels: the section drops the blank
  // elements, the target keeps all three as written. A repeated source counts once, at its first
  // position.
  const auto doc = toml::parse(R"(
[connect]
endpoint_addrs = ["a", " ", ""]
sources = ["static", "static", "registry"]
deadline_ms = 0
[connect.targets.t]
services = [" svc.* "]
endpoint_addrs = ["a", " ", ""]
selector = "  "
holder_via = "   "
)");
  ConnectConfig c;
  ASSERT_TRUE(apply_toml(c, doc, "t"));
  EXPECT_EQ(c.endpoint_addrs, std::vector<std::string>{"a"});
  EXPECT_EQ(c.sources, (std::vector<CandidateSource>{CandidateSource::Static, CandidateSource::Registry}));
  // A reference into the map, used only before the second apply_toml, which may replace the entry.
  const TargetConfig& t = c.targets.at("t");
  EXPECT_EQ(t.services, std::vector<std::string>{"svc.*"});
  EXPECT_EQ(t.endpoint_addrs, (std::vector<std::string>{"a", " ", ""}));
  EXPECT_FALSE(t.selector.has_value());
  EXPECT_FALSE(t.holder_via.has_value());
  const json first = c.field_json("targets");
  ASSERT_TRUE(apply_toml(c, doc, "t"));
  EXPECT_EQ(c.field_json("targets"), first);
  // A second document changes only what it holds.
  ASSERT_TRUE(apply_toml(c, toml::parse("[connect]\nsources = []\n[connect.targets.u]\nservices = [\"x\"]"), "t"));
  // An empty array is still a present key, so it empties the list, while endpoint_addrs is absent
  // from the second document and keeps its value.
  EXPECT_EQ(c.sources, std::vector<CandidateSource>{});
  EXPECT_EQ(c.endpoint_addrs, std::vector<std::string>{"a"});
  EXPECT_EQ(c.targets.size(), 2U);
}

TEST(ConnectRead, JsonOverridesAndViews) {
  ConnectConfig c;
  // The caller's context leads both messages. A null is refused, so it cannot be used to clear a
  // setting.
  EXPECT_EQ(c.apply_json(json::array(), "NodeConfig").error().get<error::InvalidArgument>()->text,
            "NodeConfig: [connect]: expected a JSON object");
  EXPECT_EQ(c.apply_json(json{{"selector", nullptr}}, "NodeConfig").error().get<error::InvalidArgument>()->text,
            "NodeConfig: [connect]: null has no TOML form");
  // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object,
  // while `{"load"}` is an array of one.
  const json in = {
      {"retry", {{"max_attempts", 2}, {"backoff_ms", 50}}},
      {"breaker", {{"after_failures", 0}}},
      {"rank", {{"prefer", {"load"}}}},
      {"deadline_ms", 1500},
      {"selector", "role=edge,node.status=ready"},
      {"targets",
       {{"g", {{"services", {"velid.lease.Grantor"}}, {"selector_replaces", false}, {"retry", json::object()}}},
        {"h", {{"services", {"a.*"}}, {"holder_via", "grantor:g"}, {"warm_connections", 2}}}}}};
  ASSERT_TRUE(c.apply_json(in, "NodeConfig"));
  EXPECT_EQ(c.field_json("retry"), (json{{"backoff_ms", 50}, {"max_attempts", 2}}));
  EXPECT_EQ(c.field_json("breaker"), (json{{"after_failures", 0}}));
  EXPECT_EQ(c.field_json("rank"), (json{{"prefer", {"load"}}}));
  EXPECT_EQ(c.field_json("deadline_ms"), json(1500));
  // Printed from the parsed selector, hence the space after the comma that the input lacks.
  EXPECT_EQ(c.field_json("selector"), json("role=edge, node.status=ready"));
  EXPECT_EQ(c.field_json("sources"), json(nullptr));
  EXPECT_EQ(c.field_json("failover"), json("any"));
  EXPECT_EQ(c.field_json("trust_published"), json("admitted"));
  EXPECT_EQ(c.field_json("endpoint_addr"), json(nullptr));
  // Settings that change nothing are left out: g was given selector_replaces false and an empty
  // retry, and neither appears.
  EXPECT_EQ(c.field_json("targets"),
            (json{{"g", {{"services", {"velid.lease.Grantor"}}}},
                  {"h", {{"services", {"a.*"}}, {"holder_via", "grantor:g"}, {"warm_connections", 2}}}}));
}

}  // namespace
}  // namespace velid::config::connect
