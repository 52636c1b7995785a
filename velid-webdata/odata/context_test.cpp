/*
 * Checks how request context text is found, bounded, split into members and typed, then how the
 * typed values reach policy. The first tests call raw_context, parse_members and parse_context
 * directly against one shared set of declarations, comparing exact statuses, messages and offsets.
 * One test then builds an engine over an in-memory store, so that the same text decides whether a
 * read answers 200, 400, 403 or 431. The last three cover the rule side: bind_text puts values
 * into filter text, literal writes them out, and count_check adds a row count and its check to a
 * plan.
 */
#include "velid-webdata/odata/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::context {
namespace {

namespace cfg = velid_webdata_catalog::config;
using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::types::ScalarType;
using SK = ScalarType::Kind;

// tenant (string, required), region (string), level (int64), limit (decimal,
// scale 2), strict (boolean), day (date).
cfg::RequestContext declared() {
  // Only `tenant` has true in the last field, so a text without it is refused even when the rest
  // is well formed and well typed, as `region=eu` is below.
  cfg::RequestContext c;
  c.values = {{SharedStr("tenant"), ScalarType::of(SK::String), std::nullopt, true},
              {SharedStr("region"), ScalarType::of(SK::String), std::nullopt, false},
              {SharedStr("level"), ScalarType::of(SK::Int64), std::nullopt, false},
              {SharedStr("limit"), ScalarType::decimal(10, 2), std::nullopt, false},
              {SharedStr("strict"), ScalarType::of(SK::Boolean), std::nullopt, false},
              {SharedStr("day"), ScalarType::of(SK::Date), std::nullopt, false}};
  return c;
}

// Each text goes through parse_context, which covers both stages: syntax errors carry a byte
// offset or speak of the dictionary, while typing errors name the declared value in backticks.
TEST(RequestContext, MembersAreTypedAgainstTheDeclarations) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<Value> value;  // none: refused with `message`
    // An empty message selects the success branch. There a missing `value` still demands that
    // `key` be present but leaves its value uncompared, as for `limit=12.5`.
    std::string message;
  };
  // Offsets count bytes from the start of the whole text and mostly point at where the value
  // begins. `tenant=acme, ` takes 13 bytes and `strict=` 7 more, so the bad boolean is at 20;
  // `level=` takes 6, which gives 19.
  const std::vector<Case> cases = {
      {R"(tenant="acme")", "tenant", Value::string(SharedStr("acme")), ""},
      {R"(tenant="a\"b\\")", "tenant", Value::string(SharedStr("a\"b\\")), ""},
      {"tenant=acme, strict", "strict", Value::boolean(true), ""},
      {"tenant=acme, strict=?0", "strict", Value::boolean(false), ""},
      {"tenant=acme, strict=?2", "", std::nullopt, "Velid-Context: a boolean is ?0 or ?1 (offset 20)"},
      {"tenant=acme, strict=1", "", std::nullopt, "context value `strict`: Edm.Boolean expected"},
      {"tenant=acme, level=123456789012345", "level", Value::int64(123456789012345), ""},
      {"tenant=acme, level=-1234567890123456", "", std::nullopt,
       "Velid-Context: an integer longer than 15 digits at offset 19"},
      {R"(tenant=acme, level="7")", "", std::nullopt, "context value `level`: Edm.Int64 expected"},
      {"tenant=acme, limit=12.5", "limit", std::nullopt, ""},
      {"tenant=acme, limit=7", "limit", std::nullopt, ""},
      {"tenant=acme, limit=1.2345", "", std::nullopt, "Velid-Context: a malformed decimal at offset 19"},
      {"tenant=acme, limit=1.", "", std::nullopt, "Velid-Context: a malformed decimal at offset 19"},
      {"tenant=acme, limit=.5", "", std::nullopt, "Velid-Context: a value expected at offset 19"},
      {R"(tenant=acme, day="2024-02-30")", "", std::nullopt,
       "context value `day`: `2024-02-30` is not a valid Edm.Date"},
      {R"(tenant=acme, day="2024-02-29")", "day", std::nullopt, ""},
      {"tenant=acme, region=(eu us)", "", std::nullopt,
       "context value `region`: an inner list is not a context value (values are scalars)"},
      {"tenant=acme, region=@1700000000", "", std::nullopt,
       "context value `region`: a date is not a context value (values are scalars)"},
      {R"(tenant=acme, region=%"eu")", "", std::nullopt,
       "context value `region`: a display string is not a context value (values are scalars)"},
      {"tenant=acme, region=:ZXU=:", "", std::nullopt,
       "context value `region`: a byte sequence is not a context value (values are scalars)"},
      {"tenant=a, tenant=b", "tenant", Value::string(SharedStr("b")), ""},
      {"Region=eu", "", std::nullopt, "Velid-Context: a key (lower case) expected at offset 0"},
      {"tenant=a,, region=b", "", std::nullopt, "Velid-Context: a key (lower case) expected at offset 9"},
      {"tenant=a,", "", std::nullopt, "Velid-Context ends with `,`"},
      {"tenant=a region=b", "", std::nullopt,
       "Velid-Context is not a Structured Fields dictionary: `,` expected at offset 9"},
      {"tenant=a;v=1;x", "tenant", Value::string(SharedStr("a")), ""},
      {"tenant=a, other=1", "", std::nullopt, "`other` is not a context value this service declares"},
      {"region=eu", "", std::nullopt, "the context value `tenant` is required"},
      {"", "", std::nullopt, "the context value `tenant` is required"},
      {R"(tenant="unterminated)", "", std::nullopt, "Velid-Context: an unterminated string at offset 7"},
      {"tenant=a, region=(eu", "", std::nullopt, "Velid-Context: an unterminated inner list"},
  };
  // The ASSERT lines end the whole test at the first mismatch rather than moving on to the next
  // case, because the lines after them read the value or the error that they have just
  // established.
  for (const Case& c : cases) {
    auto v = parse_context(declared(), c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      ASSERT_TRUE(v->contains(c.key)) << c.text;
      if (c.value) EXPECT_EQ(v->at(c.key), *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      // Refusals for syntax, typing, undeclared names and missing values share status 400; the
      // size bounds answer 431 and have their own test.
      EXPECT_EQ(v.error().status(), 400) << c.text;
      EXPECT_EQ(v.error().message(), c.message) << c.text;
      EXPECT_EQ(v.error().target(), "Velid-Context") << c.text;
    }
  }
  // `7` is written as an integer, yet the declared type is decimal(10, 2), so the result must be a
  // Decimal. The table above checked only that the key was there.
  auto limit = parse_context(declared(), "tenant=a, limit=7");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->at("limit").kind(), Value::Kind::Decimal);
  // No text at all fails like an empty text does, since the required value is absent in both.
  EXPECT_FALSE(parse_context(declared(), std::nullopt));
}

TEST(RequestContext, SizesAndEntriesAreBounded) {
  // `tenant="` is 8 bytes and the closing quote one more, so 1016 letters bring the text to 1025,
  // one past kMaxText.
  const std::string big = "tenant=\"" + std::string(1025 - 9, 'a') + "\"";
  ASSERT_EQ(big.size(), 1025U);
  auto r = parse_context(declared(), big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 431);
  EXPECT_EQ(r.error().message(), "Velid-Context is 1025 bytes; at most 1024 are accepted");
  // Builds `k0, k1, ... k15`, exactly kMaxMembers bare keys. None of them is declared, which does
  // not matter here because parse_members knows nothing of declarations.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? ", k" : "k") + std::to_string(i);
  EXPECT_TRUE(parse_members(sixteen));
  // `k16` is the seventeenth entry, so the count is refused while the members are being read,
  // before any typing.
  auto seventeen = parse_members(sixteen + ", k16");
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error().status(), 431);
  EXPECT_EQ(seventeen.error().message(), "Velid-Context has more than 16 entries");
}

TEST(RequestContext, TheHeaderWinsOverTheQueryParameter) {
  engine::request::Request r = engine::request::Request::get("/Items?velid-context=tenant%3D%22q%22&$top=1");
  EXPECT_EQ(raw_context(r).value(), R"(tenant="q")");
  // The target still carries the query parameter, so this shows precedence and not just a
  // fallback.
  r.context = "tenant=h";
  EXPECT_EQ(raw_context(r).value(), "tenant=h");
  // The parameter name is matched with its case: `Velid-Context` in the query counts as no context
  // at all, and not as an error.
  EXPECT_EQ(raw_context(engine::request::Request::get("/Items?Velid-Context=tenant%3Dq")).value(), std::nullopt);
  // A plus sign decodes to a space, and the second `=` stays part of the value.
  EXPECT_EQ(raw_context(engine::request::Request::get("/Items?velid-context=tenant=a+b")).value(), "tenant=a b");
  // Two parameters are refused outright instead of one being picked, unlike a key repeated inside
  // the dictionary, where the last value wins.
  auto twice = raw_context(engine::request::Request::get("/Items?velid-context=a&velid-context=b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "velid-context is given more than once");
  EXPECT_EQ(raw_context(engine::request::Request::get("/Items?velid-context=%ZZ")).error().message(),
            "velid-context is not percent-encoded correctly");
  // Up to 3072 bytes before decoding; what decodes past 1024 is then the header's 431.
  const std::string encoded = "tenant%3D%22" + std::string(1020, 'a') + "%22";
  // The encoded form is 1035 bytes, which raw_context lets through. It decodes to 1029 bytes, so
  // the refusal comes from parse_context.
  auto long_text = raw_context(engine::request::Request::get("/Items?velid-context=" + encoded));
  ASSERT_TRUE(long_text);
  EXPECT_EQ(parse_context(declared(), *long_text).error().status(), 431);
  // One byte past kMaxParameter, so here raw_context itself refuses and parse_context is not
  // reached.
  auto too_long = raw_context(engine::request::Request::get("/Items?velid-context=" + std::string(3073, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status(), 431);
  EXPECT_EQ(too_long.error().message(), "velid-context exceeds 1024 bytes");
}

// Items behind a fetch gate that holds only for the tenant acme.
TEST(RequestContext, ContextValuesReachTheCallersPolicy) {
  namespace cat = velid_webdata_catalog::entity_set;
  namespace policy = velid_webdata_rewrite::policy;
  namespace store = velid_webdata_residual::store;
  cat::EntitySet items = cat::EntitySet::make("Items", {"mem"});
  items.properties = {cat::Property::required("Id", cat::EdmType::int64())};
  items.key = {"Id"};
  policy::EntityPolicy p;
  // The gate compares the typed context value, so the policy sees `acme` whether the request wrote
  // it as a quoted string or as a token.
  p.gates = {{policy::Operation::Fetch,
              policy::gate::Gate::compare(
                  policy::gate::Subject::of(policy::gate::Subject::Kind::ContextValue, SharedStr("tenant")),
                  policy::gate::Comparison::Eq, Value::string(SharedStr("acme")))}};
  engine::ServiceCatalog catalog = engine::ServiceCatalog{}.with(std::move(items)).with_policy("Items", std::move(p));
  const velid_webdata_ir::source::SourceRef ref{"Items", {"mem"}};
  velid_webdata_exec::BackendMap backends;
  // The table is built from the catalog's own source for `ref`, so this has to run before the
  // catalog is moved into try_new.
  backends.map.emplace(velid_webdata_ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows({{Value::int64(1)}})))));
  engine::ServiceConfig config = engine::ServiceConfig::make("tavric");
  // The declarations must be in the config before it is moved into the engine, or the engine would
  // have no `tenant` to read.
  config.context = declared();
  auto engine = engine::Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
  ASSERT_TRUE(engine);
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  // Sends one GET with the given header text; passing std::nullopt leaves the query parameter in
  // `target` as the only source.
  auto get = [&](std::optional<std::string> header, std::string_view target = "/Items") {
    engine::request::Request r = engine::request::Request::get(target);
    r.context = std::move(header);
    engine::Response out;
    // The task returns void, so the response leaves through the captured `out`. The lambda object
    // lives until the end of this statement, which keeps its captures valid while block_on runs
    // the coroutine.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = (*engine)->handle(r);
      co_return;
    }());
    return out;
  };
  EXPECT_EQ(get(R"(tenant="acme")").status, 200);
  EXPECT_EQ(get(std::nullopt, "/Items?velid-context=tenant%3Dacme").status, 200);
  // A well-formed request whose tenant fails the gate is forbidden, whereas a request with no
  // tenant is a bad request: the required value is checked before the gate can answer 403.
  EXPECT_EQ(get("tenant=other").status, 403);
  const auto missing = get(std::nullopt);
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("the context value `tenant` is required"), std::string::npos) << missing.body;
  // The text is 1033 bytes and also names an undeclared key. The 431 shows that the length is
  // judged first, since the key alone would give 400.
  EXPECT_EQ(get("tenant=acme, " + std::string(1020, 'x')).status, 431);
}

// Covers both sides of binding: what is replaced, and what has to stay as written although it
// looks like a placeholder.
TEST(RuleBinding, PlaceholdersAreBoundAndAMissingValueAdmitsNothing) {
  velid_webdata_rewrite::policy::gate::RequestFacts facts;
  // Only `region` and `id` are set, so `context.missing` and `user.name` below stand for values
  // the request lacks.
  facts.context_values[SharedStr("region")] = Value::string("eu");
  facts.user_values[SharedStr("id")] = Value::int64(7);
  const std::optional<std::string_view> alice = "O'Neil";
  struct Case {
    std::string_view filter;
    std::optional<std::string_view> subject;
    std::string bound;
  };
  // `$user.id` is not the placeholder `$user` and stays whole, and the non-ASCII letters of
  // `Größe` must not disturb the scan. With a missing value the entire filter becomes `false`:
  // replacing just the comparison in `Region eq context.missing or true` would leave `false or
  // true`, which admits rows.
  const std::vector<Case> cases = {
      {"Region eq context.region and Owner eq user.id", alice, "Region eq 'eu' and Owner eq 7"},
      {"Owner eq $user", alice, "Owner eq 'O''Neil'"},
      {"Note eq 'user.id and ''context.x''' or Owner/user.id eq 1", alice,
       "Note eq 'user.id and ''context.x''' or Owner/user.id eq 1"},
      {"Owner eq $user.id", alice, "Owner eq $user.id"},
      {"Größe eq user.id", alice, "Größe eq 7"},
      // Unset values do not bind as null: the rule admits nothing.
      {"Owner eq $user", std::nullopt, "false"},
      {"Region eq context.missing or true", alice, "false"},
      {"Owner eq user.name", alice, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_text(c.filter, facts, c.subject), c.bound) << c.filter;
}

TEST(RuleBinding, LiteralsAreODataLiterals) {
  using velid_webdata_ir::decimal::Decimal;
  EXPECT_EQ(literal(Value::null()), "null");
  EXPECT_EQ(literal(Value::boolean(true)), "true");
  EXPECT_EQ(literal(Value::int64(-3)), "-3");
  // The trailing zero survives, so a decimal keeps its scale in the filter text.
  EXPECT_EQ(literal(Value::decimal(*Decimal::from_str("1.50"))), "1.50");
  EXPECT_EQ(literal(Value::string("it's")), "'it''s'");
  EXPECT_EQ(literal(Value::string("50%")), "'50%25'");
  EXPECT_EQ(literal(Value::date(*velid_webdata_ir::value::Date::from_ymd(2024, 1, 31))), "2024-01-31");
}

// Walks the returned plan backwards from the check node through the aggregate to the scan, which
// proves the wiring as well as the presence of the nodes.
TEST(RuleBinding, CountCheckAddsTheCountAndItsCheck) {
  namespace ir = velid_webdata_ir;
  ir::plan::Plan plan;
  auto scan = plan.add(ir::plan::node::Scan{ir::source::SourceRef{"Items", {"mem"}}});
  ASSERT_TRUE(scan);
  // Ge with 1 asks for a count of at least one row. The plan is moved in, so from here on only the
  // returned plan may be used.
  auto checked = count_check(
      std::move(plan), *scan, ir::expr::CompareOp::Ge, 1,
      {SharedStr("authorise_tenant"), SharedStr("Forbidden"), std::nullopt, ir::plan::CheckKind::Forbidden});
  ASSERT_TRUE(checked) << checked.error().to_json();
  const auto& [out, id] = *checked;
  // get yields a null pointer when the node is of another kind, so the assertion has to come
  // before the rules are read.
  const auto* check = out.node(id).get<ir::plan::node::Check>();
  ASSERT_NE(check, nullptr);
  ASSERT_EQ(check->rules.size(), 1U);
  EXPECT_EQ(check->rules[0].name, SharedStr("authorise_tenant"));
  const auto* aggregate = out.node(check->input).get<ir::plan::node::Aggregate>();
  ASSERT_NE(aggregate, nullptr);
  // The scan's id was taken before the plan was moved, and it must still name the same node in the
  // returned plan.
  EXPECT_EQ(aggregate->input, *scan);
  EXPECT_EQ(aggregate->measures.at(0).name, SharedStr("n"));
}

}  // namespace
}  // namespace velid_webdata_odata::context
