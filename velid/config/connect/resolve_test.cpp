/*
 * Checks how a [connect] section is read, resolved, validated and overridden. The tests build a
 * ConnectConfig from TOML text or the fixture file, then ask it for the target and call policy of
 * a service name, or for the message that validation gives. The fixture is also read by Python and
 * fed through apply_json, so that the TOML and JSON paths are held to the same values. The last
 * test drives LiveConnect, where with_override returns a candidate config and nothing changes
 * until store is called.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "velid/config/connect/live.h"
#include "velid/config/connect/toml_read.h"

namespace velid::config::connect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

std::string fixture() { return std::string(TAVRIC_TEST_DATA_DIR) + "/connect.toml"; }

// Reading and validating are separate steps: this expects the read to succeed, so a case meant to
// fail in validate must still be well-formed TOML with known keys and types. The error text is
// evaluated only when the expectation fails. The label "t" prefixes read errors and does not
// appear in validate messages.
ConnectConfig from_toml(const std::string& text) {
  ConnectConfig c;
  auto ok = apply_toml(c, toml::parse(text), "t");
  EXPECT_TRUE(ok) << ok.error().get<error::InvalidArgument>()->text;
  return c;
}

// Folds success and failure into one string, so a table of cases can expect "ok" beside real
// messages. A failure has to hold an InvalidArgument, because its text is read without a check.
std::string text_of(const Result<void>& r) { return r ? "ok" : r.error().get<error::InvalidArgument>()->text; }

// The fixture as Python's own TOML reader sees it, as JSON.
json python_reading(const std::string& path) {
  // The file is opened in binary mode because tomllib.load takes bytes, and the path reaches the
  // script as sys.argv[1].
  const std::string command =
      "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))' " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buf[4096];
  for (std::size_t n = 0; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // A non-zero exit, such as a Python without tomllib or a file it cannot parse, becomes a JSON
  // null. The caller's is_object check then fails with a clear message instead of json::parse
  // throwing on empty output.
  if (pclose(pipe) != 0) return nullptr;
  return json::parse(out);
}

TEST(ConnectResolve, FixtureResolvesAndAgreesWithPythonsReader) {
  ConnectConfig c;
  ASSERT_TRUE(apply_toml(c, toml::parse_file(fixture()), "connect.toml"));
  const json py = python_reading(fixture());
  ASSERT_TRUE(py.is_object()) << "python3 tomllib could not read " << fixture();
  std::vector<std::string> keys;
  // nlohmann's default object iterates in key order, so the expected list has to be alphabetical
  // whatever the order in the fixture. A key added to the fixture's section must be added there
  // too.
  for (const auto& [k, v] : py["connect"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"breaker", "endpoint_addr", "endpoint_addrs", "rank", "registry", "retry",
                                            "targets", "warm_connections"}));
  // The same section through the JSON path reads to the same value.
  ConnectConfig again;
  ASSERT_TRUE(again.apply_json(py["connect"], "NodeConfig"));
  // Five of these keys (selector, sources, trust_published, failover and deadline_ms) are not in
  // the fixture, so for them the loop compares the values both paths leave when a key is absent.
  for (const char* k : {"selector", "sources", "registry", "endpoint_addrs", "trust_published", "failover",
                        "warm_connections", "deadline_ms", "rank", "retry", "breaker", "targets"}) {
    EXPECT_EQ(again.field_json(k), c.field_json(k)) << k;
  }

  const std::optional<std::string> e1 = "e1";
  ResolvedTarget x = c.resolve("svc.x", e1);
  EXPECT_EQ(x.name, "b");
  EXPECT_EQ(x.endpoint_addrs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(x.sources, (std::vector<CandidateSource>{CandidateSource::Static, CandidateSource::Registry}));
  EXPECT_EQ(x.rank, (std::vector<RankBy>{RankBy::Load, RankBy::Locality}));
  EXPECT_EQ(x.policy.max_attempts, 1U);  // failover none, whatever max_attempts says
  EXPECT_EQ(x.policy.failover, Failover::None);
  EXPECT_EQ(x.policy.attempt_timeout, std::nullopt);  // 0 ms: no limit
  EXPECT_EQ(x.policy.deadline, std::nullopt);
  EXPECT_EQ(x.policy.backoff, ns(50ms));
  EXPECT_EQ(x.policy.breaker_after_failures, 3U);
  EXPECT_EQ(x.policy.breaker_open_for, ns(10s));
  EXPECT_EQ(x.warm_connections, 1U);
  // svc.y falls to target a while svc.x went to b, and a service that no pattern covers resolves
  // with no target name at all.
  EXPECT_EQ(c.resolve("svc.y", e1).name, "a");
  EXPECT_EQ(c.resolve("other", e1).name, std::nullopt);
  EXPECT_TRUE(c.validate(e1));

  // A prefix that ties with the exact name at 6: the later name wins.
  c.targets["c"].services = {"svc.x*"};
  EXPECT_EQ(c.resolve("svc.x", e1).name, "c");
}

TEST(ConnectResolve, DefaultsSelectingAndPinned) {
  const ConnectConfig empty;
  const ResolvedTarget r = empty.resolve("any.Service", std::nullopt);
  EXPECT_TRUE(r.selector.empty());
  EXPECT_TRUE(r.endpoint_addrs.empty());
  EXPECT_TRUE(r.sources.empty());
  EXPECT_EQ(r.rank, (std::vector<RankBy>{RankBy::Locality, RankBy::Observed}));
  // A selecting call with nothing configured gets a 2 s attempt timeout and a breaker that opens
  // for 30 s after 5 failures. The pinned policy below differs from a plain CallPolicy only in its
  // SameNode failover, so it has neither of these.
  CallPolicy selecting;
  selecting.attempt_timeout = ns(2s);
  selecting.breaker_after_failures = 5;
  selecting.breaker_open_for = ns(30s);
  EXPECT_EQ(r.policy, selecting);
  CallPolicy pinned;
  pinned.failover = Failover::SameNode;
  EXPECT_EQ(empty.pinned_policy("any.Service"), pinned);
  EXPECT_TRUE(empty.validate(std::nullopt));

  // An explicit 0 is not the same as an absent key: without the key the attempt timeout is 2 s,
  // with 0 there is no limit.
  const ConnectConfig zero = from_toml("[connect]\ndeadline_ms = 0\n[connect.retry]\nattempt_timeout_ms = 0");
  EXPECT_EQ(zero.resolve("s", std::nullopt).policy.attempt_timeout, std::nullopt);
  EXPECT_EQ(zero.resolve("s", std::nullopt).policy.deadline, std::nullopt);
  // Limits too long for the call loop's clock saturate instead of wrapping negative.
  const ConnectConfig huge = from_toml(
      "[connect]\ndeadline_ms = 9223372036854775807\n[connect.retry]\nbackoff_ms = 9223372036854775807\n"
      "max_backoff_ms = 9223372036854775807\n[connect.breaker]\nfor_ms = 9223372036854775807");
  // The number is the largest signed 64-bit integer, which is also the largest toml::parse can
  // deliver. As milliseconds it would have to be multiplied by 1,000,000 to become nanoseconds, so
  // each limit must stop at ns::max().
  const CallPolicy big = huge.resolve("s", std::nullopt).policy;
  EXPECT_EQ(big.deadline, ns::max());
  EXPECT_EQ(big.backoff, ns::max());
  EXPECT_EQ(big.max_backoff, ns::max());
  EXPECT_EQ(big.breaker_open_for, ns::max());
  // The winner z is written first in the text, so the tie between "a.b*" and "a.b" is settled by
  // target name and not by position.
  const ConnectConfig exact =
      from_toml("[connect.targets.z]\nservices = [\"a.b*\"]\n[connect.targets.y]\nservices = [\"a.b\"]");
  EXPECT_EQ(exact.resolve("a.b", std::nullopt).name, "z");
}

TEST(ConnectResolve, ValidationMessages) {
  // Cases append this to their own text. It ends in a newline inside the g table, so a key added
  // after it, such as holder_via, belongs to target g.
  const std::string g = "[connect.targets.g]\nservices = [\"velid.lease.Grantor\"]\n";
  struct Case {
    std::string toml;
    std::string error;
  };
  // No endpoint address is passed to validate, which is why a static source without endpoint_addrs
  // fails. The pattern " " is quoted as "" because the reader trims services. In the case with
  // target z, "velid.lease.Grantor*" ties with g's exact name and the later name wins, so g does
  // not count as listing the service.
  const Case cases[] = {
      {"[connect]\nregistry = \"nope\"",
       "[connect] registry: expected a docs ticket or a 64-character hex namespace id"},
      {"[connect.targets.a]\nservices = []", "[connect.targets.a]: services is empty"},
      {"[connect.targets.a]\nservices = [\"a*b\"]",
       "[connect.targets.a]: service pattern \"a*b\" must be an exact name or end in one `*`"},
      {"[connect.targets.a]\nservices = [\" \"]",
       "[connect.targets.a]: service pattern \"\" must be an exact name or end in one `*`"},
      {"[connect.targets.a]\nservices = [\"s\", \"s\"]", "[connect.targets]: service pattern \"s\" is in both a and a"},
      {"[connect.targets.a]\nservices = [\"s\"]\n[connect.targets.b]\nservices = [\"s\"]",
       "[connect.targets]: service pattern \"s\" is in both a and b"},
      {"[connect]\nsources = [\"static\"]",
       "[connect]: the static source needs endpoint_addrs (or [connect] endpoint_addr)"},
      {"[connect.targets.a]\nservices = [\"s\"]\nsources = [\"registry\"]",
       "[connect.targets.a]: the registry source needs [connect] registry"},
      {"[connect]\nselector = \"holder=r\"", "[connect]: a holder= term needs holder_via on its target"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_seeds = [\"x\"]",
       "[connect.targets.a]: holder_seeds needs holder_via = \"coordination:<group>/<namespace>\""},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor:q\"",
       "[connect.targets.a]: holder_via names grantor target \"q\", which does not exist"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor:q\"\n[connect.targets.q]\nservices = [\"x\"]",
       "[connect.targets.a]: grantor target \"q\" must list velid.lease.Grantor"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor:g\"\n" + g +
           "[connect.targets.z]\nservices = [\"velid.lease.Grantor*\"]",
       "[connect.targets.a]: grantor target \"g\" must list velid.lease.Grantor"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor:g\"\n" + g + "holder_via = \"grantor:a\"",
       "[connect.targets.a]: grantor target \"g\" has a holder_via of its own"},
      {"[connect.targets.a]\nservices = [\"s\"]\nholder_via = \"grantor:g\"\nselector = \"holder=r\"\n" + g, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(from_toml(c.toml).validate(std::nullopt)), c.error) << c.toml;

  const ConnectConfig tags = from_toml("[connect]\nselector = \"node.tag=gpu\"");
  EXPECT_EQ(text_of(tags.validate_trust(false)),
            "[connect]: selector \"node.tag=gpu\" uses published node fields, but no admission is configured "
            "([enrollment] policy or an admission hook); set trust_published = \"unverified\" to use them anyway "
            "(development only)");
  // The flag says whether admission is configured. With it the same selector passes, whereas
  // "never" below refuses published fields even when the flag is true, and "unverified" accepts
  // them when it is false.
  EXPECT_EQ(text_of(tags.validate_trust(true)), "ok");
  const ConnectConfig never = from_toml(
      "[connect]\ntrust_published = \"never\"\n[connect.targets.a]\nservices = [\"s\"]\nselector = \"node.attr.x=1\"");
  EXPECT_EQ(text_of(never.validate_trust(true)),
            "[connect.targets.a]: selector \"node.attr.x=1\" uses published node fields, but trust_published = "
            "\"never\"");
  EXPECT_EQ(
      text_of(
          from_toml("[connect]\ntrust_published = \"unverified\"\nselector = \"node.name=n\"").validate_trust(false)),
      "ok");
}

TEST(ConnectResolve, OverridesStartFromTheLocalSection) {
  const ConnectConfig local = from_toml(R"(
[connect.targets.a]
services = ["a.*"]
holder_via = "coordination:0000000000000000000000000000000000000000000000000000000000000000/ns"
holder_seeds = ["seed"]
[connect.targets.b]
services = ["b.*"]
)");
  LiveConnect live(local, std::nullopt, false);
  auto refused = live.with_override(json{{"registry", "x"}});
  EXPECT_EQ(refused.error().get<error::InvalidArgument>()->text,
            "connect.registry is not overridable (overridable: selector, sources, endpoint_addrs, failover, "
            "warm_connections, rank, deadline_ms, retry, breaker, targets)");
  EXPECT_EQ(live.with_override(json::array()).error().get<error::InvalidArgument>()->text,
            "[connect]: expected a JSON object");
  EXPECT_EQ(live.with_override(json{{"targets", {{"a", {{"services", {"a.*"}}, {"holder_seeds", {"s"}}}}}}})
                .error()
                .get<error::InvalidArgument>()
                ->text,
            "connect.targets.a.holder_seeds is local and not overridable");

  const std::string coordination = "coordination:" + std::string(64, '0') + "/ns";
  auto one = live.with_override(
      json{{"failover", "none"}, {"targets", {{"a", {{"services", {"a.x"}}, {"holder_via", coordination}}}}}});
  ASSERT_TRUE(one) << one.error().get<error::InvalidArgument>()->text;
  EXPECT_EQ(one->targets.at("a").services, std::vector<std::string>{"a.x"});
  // Overrides of a target merge by name: services are replaced, the seeds come from the local
  // section because an override may not carry them, and target b, which the override does not
  // mention, is kept.
  EXPECT_EQ(one->targets.at("a").holder_seeds, std::vector<std::string>{"seed"});
  EXPECT_EQ(one->targets.at("b").services, std::vector<std::string>{"b.*"});
  live.store(std::move(*one));
  EXPECT_EQ(live.current()->failover, Failover::None);

  auto two = live.with_override(json{{"warm_connections", 3}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->failover, Failover::Any);  // not piled onto the first override
  EXPECT_EQ(two->targets.at("a").services, std::vector<std::string>{"a.*"});
  auto held = live.current();
  auto bad = live.with_override(json{{"sources", {"static"}}});
  EXPECT_EQ(bad.error().get<error::InvalidArgument>()->text,
            "[connect]: the static source needs endpoint_addrs (or [connect] endpoint_addr)");
  // A refused override leaves the stored config in place. The base also still has its own failover
  // after the earlier store, which is what lets each override start afresh.
  EXPECT_EQ(live.current(), held);
  EXPECT_EQ(live.base()->failover, Failover::Any);
}

}  // namespace
}  // namespace velid::config::connect
