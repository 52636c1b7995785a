/*
 * Runs host patterns and route JSON through parsing, then feeds parsed routes to validation,
 * overrides and the live store, comparing whole error texts so that a changed word or order of
 * checks shows. Parsing needs only the JSON and a context string, which opens the error text.
 * Validation also needs a connect configuration, because a route's service has to resolve to the
 * very target the route names. The later steps work on whole configuration values: an override
 * yields a new value and leaves its base alone, and storing an equal value leaves watchers
 * unsignalled.
 */
#include "velid/config/expose/expose.h"

#include <gtest/gtest.h>

#include <string>

namespace velid::config::expose {
namespace {

using nlohmann::json;

// An error of another kind comes back as its display text behind a prefix, so a comparison with
// the expected text fails and shows what really arrived.
std::string message(const Error& e) {
  const auto* a = e.get<error::InvalidArgument>();
  return a ? a->text : "not an invalid argument: " + e.display();
}

std::string labels_of(std::size_t total) {
  // "aaa…a.bbb…b…" with labels of at most 63 bytes, `total` bytes long.
  std::string out;
  // Each pass adds one label, and a dot before all but the first. For 253 the string grows 63,
  // 127, 191 and then 253, so the last label has 61 bytes; for 254 it has 62. With every label
  // within its own limit, only the total length can decide the outcome.
  while (out.size() < total) {
    if (!out.empty()) out += '.';
    out += std::string(std::min<std::size_t>(63, total - out.size()), 'a');
    if (out.size() == total - 1) out.back() = 'b', out += 'c';
  }
  return out.substr(0, total);
}

TEST(HostPatternTest, NormalisesOrNamesTheReason) {
  // The two sizes straddle the limit of 253 bytes. The table also has the 253-byte host with a
  // trailing dot: those 254 bytes pass because the dot is dropped before the length is measured.
  // By the same order "." becomes empty and gets the length error, not the label error.
  const std::string h253 = labels_of(253);
  ASSERT_EQ(h253.size(), 253U);
  const std::string h254 = labels_of(254);
  ASSERT_EQ(h254.size(), 254U);
  const struct {
    std::string host;
    std::string result;  // "!" + reason for a failure
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"*.Example.com", "*.example.com"},
      {"a.*.example", "!only one leading \"*.\" is allowed"},
      {"*.*.example", "!only one leading \"*.\" is allowed"},
      {"*", "!only one leading \"*.\" is allowed"},
      {"*.", "!only one leading \"*.\" is allowed"},  // the trailing dot goes first
      {"a..b", "!every label is 1-63 bytes"},
      {std::string(64, 'x') + ".com", "!every label is 1-63 bytes"},
      {"", "!must be 1-253 bytes"},
      {".", "!must be 1-253 bytes"},
      {h253, h253},
      {h253 + ".", h253},
      {h254, "!must be 1-253 bytes"},
  };
  for (const auto& c : cases) {
    // The error quotes the host as it was given, not its lowercased form, so the expected text is
    // built from the input. The leading "!" of the table entry is only a marker and is cut off
    // with substr(1).
    auto r = normalise_host_pattern("ctx", c.host);
    if (c.result.starts_with('!')) {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(message(r.error()), "ctx: host " + connect::quote_text(c.host) + ": " + c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << c.host << ": " << r.error().display();
      EXPECT_EQ(*r, c.result);
    }
  }
}

// A refusal inside a route is placed at expose.routes."host", while one about the host itself,
// such as a bad pattern or a duplicate, is placed at expose.routes. The duplicate case spells one
// host in two ways because the JSON object would keep a single value for a repeated key; the two
// meet only after normalising, and the error names the normalised form. For "node.name={host.}"
// the reported byte 10 is the opening brace, counted from zero over the whole select text, since
// "node.name=" fills bytes 0 to 9.
TEST(ParseRoutesTest, ReadsRoutesAndRefusesEachFaultWithItsPlace) {
  const std::string ctx = "expose.routes";
  const std::string one_term =
      "must be one term on node.name, id or claim.velid.route.name with a template value ({host.N}, {path.N} or "
      "{header:Name})";
  const struct {
    std::string routes;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"a.example": {"service": "http:x", "select": "node.name={host.0}", "deadline_ms": 250}})", ""},
      {R"({"a.example": {"service": "http:x", "select": "claim.velid.route.name={header:X-Route}"}})", ""},
      {R"({"a.example": {"target": "t"}})", ""},
      {R"([])", "expose.routes: expected an object of routes by host"},
      {R"({"a.example": {"service": "http:"}})",
       "expose.routes.\"a.example\": service \"http:\" must be \"http:<id>\""},
      {R"({"a.example": {"service": "https:x"}})",
       "expose.routes.\"a.example\": service \"https:x\" must be \"http:<id>\""},
      {R"({"a.example": {"select": "node.name=literal"}})",
       "expose.routes.\"a.example\": select \"node.name=literal\" " + one_term},
      {R"({"a.example": {"select": "node.name={host.0}, id={path.1}"}})",
       "expose.routes.\"a.example\": select \"node.name={host.0}, id={path.1}\" " + one_term},
      {R"({"a.example": {"select": "role=edge"}})", "expose.routes.\"a.example\": select \"role=edge\" " + one_term},
      {R"({"a.example": {"select": "node.name={host.}"}})",
       "expose.routes.\"a.example\": select \"node.name={host.}\": invalid host index at byte 10"},
      {R"({"a.example": {"port": 1}})",
       "expose.routes.\"a.example\": unknown field `port`, expected one of `target`, `service`, `deadline_ms`, "
       "`select`"},
      {R"({"a.example": "http:x"})",
       "expose.routes.\"a.example\": invalid type: string \"http:x\", expected struct RawRoute"},
      {R"({"a.example": {"deadline_ms": -1}})",
       "expose.routes.\"a.example\": invalid type: integer `-1`, expected u64"},
      {R"({"Api.Example": {"target": "t"}, "api.example.": {"target": "t"}})",
       "expose.routes: host \"api.example\" appears twice"},
      {R"({"*.*.x": {}})", "expose.routes: host \"*.*.x\": only one leading \"*.\" is allowed"},
  };
  for (const auto& c : cases) {
    auto r = parse_routes(ctx, json::parse(c.routes));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r) << c.routes << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.routes;
      EXPECT_EQ(message(r.error()), c.error);
    }
  }
}

TEST(ParseRoutesTest, ADeadlineOfZeroIsNoneAndTheViewShowsOnlyWhatIsSet) {
  auto r = parse_routes("e", json::parse(R"({"B.example": {"service": "http:b", "deadline_ms": 0},
                                             "a.example": {"target": "t", "service": "http:a", "deadline_ms": 1500,
                                                           "select": "id={path.0}"}})"));
  ASSERT_TRUE(r) << r.error().display();
  // A deadline_ms of 0 parses but leaves the deadline unset, so the view below has no deadline_ms
  // for this route. The host was written "B.example" and is looked up by its lowercase form.
  EXPECT_FALSE(r->at("b.example").deadline);
  ExposeConfig c;
  c.routes = *r;
  // The view lists hosts in sorted order although the input named b first, and dump() writes the
  // keys of a JSON object alphabetically. The exact strings therefore do not depend on input
  // order, and they prove that unset fields are left out rather than written as null.
  const auto view = c.routes_json();
  ASSERT_EQ(view.size(), 2U);
  EXPECT_EQ(view[0].first, "a.example");
  EXPECT_EQ(view[0].second.dump(), R"({"deadline_ms":1500,"select":"id={path.0}","service":"http:a","target":"t"})");
  EXPECT_EQ(view[1].second.dump(), R"({"service":"http:b"})");
}

class ValidateTest : public ::testing::Test {
 protected:
  // The targets cover the cases a route can meet: one exact service, which can be inferred; two,
  // which are ambiguous; and only a pattern, which gives no exact service.
  void SetUp() override {
    connect_.targets["web"].services = {"http:web"};
    connect_.targets["two"].services = {"http:a", "http:b"};
    connect_.targets["wild"].services = {"http:z*"};  // a pattern is never the route's service
  }
  // Wraps the route body in a single host, so each expected error carries the place "h.example". A
  // parse failure is returned as well, so a malformed table entry cannot pass for a valid route.
  Result<void> validate_route(const std::string& route) {
    auto r = parse_routes("e", json::parse(R"({"h.example": )" + route + "}"));
    if (!r) return std::unexpected(r.error());
    ExposeConfig c;
    c.routes = std::move(*r);
    return c.validate(connect_);
  }
  connect::ConnectConfig connect_;
};

// A route with only a target borrows that target's service, which works for "web" and not for
// "two" or "wild". A route with only a service means the [connect] defaults, so "http:other",
// listed by no target, passes, while "http:web" fails because it leads to target "web". Naming
// both is refused when they disagree, as with target "two" and "http:web".
TEST_F(ValidateTest, RoutesMustNameAServiceThatResolvesToTheirTarget) {
  const std::string ctx = "[expose.routes.\"h.example\"]: ";
  const std::string set_service = ctx + "set service, or a target that lists exactly one exact \"http:\" service";
  const struct {
    std::string route;
    std::string error;
  } cases[] = {
      {R"({"target": "web"})", ""},
      {R"({"service": "http:other"})", ""},
      {R"({"target": "two"})", set_service},
      {R"({"target": "wild"})", set_service},
      {R"({})", set_service},
      {R"({"target": "nope"})", ctx + "target \"nope\" is not a [connect.targets] entry"},
      {R"({"service": "http:web"})",
       ctx + "service \"http:web\" resolves to target \"web\" rather than the [connect] defaults"},
      {R"({"target": "two", "service": "http:web"})",
       ctx + "service \"http:web\" resolves to target \"web\" rather than target \"two\""},
  };
  for (const auto& c : cases) {
    auto r = validate_route(c.route);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.route << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.route;
      EXPECT_EQ(message(r.error()), c.error);
    }
  }
  ExposeConfig registry;
  // With no routes in this configuration, the failure can come only from the origin push settings.
  // Naming a registry is then enough for the same value to pass.
  registry.origin_push.emplace().approve = Approve::Registry;
  EXPECT_EQ(message(registry.validate(connect_).error()),
            "[expose.origin_push]: approve = \"registry\" needs approve_registry");
  registry.origin_push->approve_registry = "ns";
  EXPECT_TRUE(registry.validate(connect_));
}

TEST_F(ValidateTest, AnOverrideAddsRoutesAndReservedNamesOrChangesNothing) {
  ExposeConfig base;
  base.routes["keep.example"].service = "http:keep";
  // Routes and reserved names are added to those of the base. Reserved names are lowercased, empty
  // ones dropped and repeats merged, so four inputs leave "alpha" and "beta".
  auto next = base.with_override(json::parse(R"({"New.Example": {"target": "web"}})"),
                                 std::vector<std::string>{"Alpha", "alpha", "", "Beta"}, connect_);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->routes.size(), 2U);
  EXPECT_EQ(next->reserved_json().dump(), R"(["alpha","beta"])");
  // The second override starts from the first result. An absent route argument adds no route, and
  // "ALPHA" merges with the name already held, so only "gamma" is new.
  auto again = next->with_override(std::nullopt, std::vector<std::string>{"ALPHA", "gamma"}, connect_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reserved_json().dump(), R"(["alpha","beta","gamma"])");

  // The override is validated as a whole: target "two" lists two services, so no new configuration
  // is returned. The checks after it confirm that neither the successful override nor this refused
  // one reached the base.
  auto bad = base.with_override(json::parse(R"({"x.example": {"target": "two"}})"), std::nullopt, connect_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message(bad.error()),
            "[expose.routes.\"x.example\"]: set service, or a target that lists exactly one exact \"http:\" service");
  EXPECT_EQ(base.routes.size(), 1U);
  EXPECT_FALSE(base.origin_push);
  EXPECT_EQ(base.reserved_json().dump(), "[]");
  EXPECT_EQ(base.origin_push_or_default(), OriginPushConfig{});
}

TEST(LiveExposeTest, AnEqualStoreWakesNobody) {
  ExposeConfig c;
  c.routes["a.example"].service = "http:a";
  LiveExpose live(c);
  // The watcher has to exist before the store, otherwise there would be nothing to show whether
  // the store signalled.
  auto rx = live.watch();
  live.store(c);
  EXPECT_FALSE(*rx.has_changed());
  EXPECT_EQ(live.current()->routes.at("a.example").service, "http:a");

  // One differing field is enough to make the value unequal. The watcher is then signalled, and
  // both it and current() give the new label.
  c.label = "front";
  live.store(c);
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ((*rx.borrow_and_update())->label, "front");
  EXPECT_EQ(live.current()->label, "front");
}

}  // namespace
}  // namespace velid::config::expose
