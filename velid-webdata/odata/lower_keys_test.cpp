// Keys, set-based write filters and scan restriction: the typed key values of
// an addressed entity, the predicate a set-based write selects its rows by,
// and a read narrowed in place by a bound operation's criteria; with the
// related-read predicates and count sub-plans the lowering adds for paths
// and lambdas over navigations.
#include "velid-webdata/odata/testing/lower_fixture.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

// Key (A, B), both Int32; C is not a key; D is encoded.
EntitySet keyed() {
  EntitySet s = set_of("Pairs",
                       {Property::required("A", EdmType::int32()), Property::required("B", EdmType::int32()),
                        Property::make("C", EdmType::string())},
                       {"A", "B"});
  return s;
}

EntitySet coded() {
  return set_of("Tickets",
                {Property::required("Id", EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::Int64)))},
                {"Id"});
}

std::string pairs_text(const KeyValues& kv) {
  std::string out;
  for (const auto& [name, value] : kv) out += "(" + name.str() + "," + ir::value::to_string(value) + ")";
  return out;
}

TEST(KeyValuesTest, KeysComeInKeyOrderTypedByTheirProperty) {
  struct Case {
    const char* text;
    const char* pairs;
  };
  const Case cases[] = {
      {"B%20eq%202%20and%20A%20eq%201", "(A,1)(B,2)"},
      {"A%20eq%20-1%20and%20B%20eq%200", "(A,-1)(B,0)"},
  };
  for (const Case& c : cases) {
    auto kv = key_values(keyed(), c.text);
    ASSERT_TRUE(kv) << c.text << " " << kv.error().message();
    EXPECT_EQ(pairs_text(*kv), c.pairs) << c.text;
  }
  // An encoded key: a string is decoded by its codec to the stored integer.
  auto stored = key_values(coded(), "Id%20eq%20'42'");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(pairs_text(*stored), "(Id,42)");
}

TEST(KeyValuesTest, AKeyThatIsNotOneLiteralPerKeyPropertyIsRefused) {
  struct Case {
    EntitySet set;
    const char* text;
    const char* message;
    std::optional<std::string_view> target;
  };
  const Case cases[] = {
      {keyed(), "A%20eq%201", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%201%20and%20A%20eq%202", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%201%20and%20C%20eq%20'x'", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "1%20eq%20A%20and%20B%20eq%202", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%20B%20and%20B%20eq%202", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%201%20or%20B%20eq%202", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%201%20and%20Z%20eq%202", "malformed key of `Pairs`", std::nullopt},
      {keyed(), "A%20eq%20'x'%20and%20B%20eq%202", "the key value of `A` is not of type Edm.Int32", "A"},
      {keyed(), "A%20eq%201%20and%20B%20eq%20null", "malformed key of `Pairs`", std::nullopt},
      {coded(), "Id%20eq%20'x'", "`Id` (", "Id"},
  };
  for (const Case& c : cases) {
    auto kv = key_values(c.set, c.text);
    ASSERT_FALSE(kv) << c.text;
    EXPECT_EQ(kv.error().status(), 400) << c.text;
    EXPECT_EQ(kv.error().code(), "InvalidRequest") << c.text;
    EXPECT_TRUE(kv.error().message().starts_with(c.message)) << c.text << ": " << kv.error().message();
    EXPECT_EQ(kv.error().target(), c.target) << c.text;
  }
  // Of two faulty terms the later one in the text is reported.
  auto later = key_values(keyed(), "A%20eq%20'x'%20and%20B%20eq%20'y'");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().target(), "B");
}

bool holds_exists(const ir::plan::Plan& plan, ExprId root) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ir::expr::Expr& e = plan.arena().get(stack.back());
    stack.pop_back();
    if (e.get<ir::expr::Exists>() != nullptr || e.get<ir::expr::Subquery>() != nullptr) return true;
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  return false;
}

TEST(WritePredicateTest, ASetBasedWriteSelectsByItsOwnProperties) {
  const ServiceConfig config = ServiceConfig::make("svc");
  const EntitySet& items = *catalog().set("Items");
  ir::plan::Plan plan;
  auto own = write_predicate(config, catalog(), items, "Qty%20gt%201", std::nullopt, plan);
  ASSERT_TRUE(own) << own.error().message();
  // An ordering comparison stands under its is-true test.
  auto compared = [&](ExprId at) -> const ir::expr::Compare* {
    const ir::expr::Expr& e = plan.arena().get(at);
    if (const auto* t = e.get<ir::expr::IsTrue>()) return plan.arena().get(t->operand).get<ir::expr::Compare>();
    return e.get<ir::expr::Compare>();
  };
  EXPECT_NE(compared(*own), nullptr);

  auto both = write_predicate(config, catalog(), items, "Qty%20gt%201", "Name%20eq%20'a'", plan);
  ASSERT_TRUE(both) << both.error().message();
  const auto* a = plan.arena().get(*both).get<ir::expr::And>();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->operands.size(), 2U);
  // The filter first, the criteria second.
  const auto* first_term = compared(a->operands[0]);
  ASSERT_NE(first_term, nullptr);
  EXPECT_EQ(field_name(plan, first_term->lhs), "Qty");

  for (const char* filter : {"Lines/any()", "Lines/all(l:l/Amount%20gt%200)", "Lines/$count%20gt%201"}) {
    const std::size_t nodes = plan.nodes().size();
    auto r = write_predicate(config, catalog(), items, filter, std::nullopt, plan);
    ASSERT_FALSE(r) << filter;
    EXPECT_EQ(r.error().status(), 501) << filter;
    EXPECT_EQ(r.error().message(),
              "a set-based write selects rows by their own properties; a navigation or sub-query in its $filter is "
              "not supported");
    EXPECT_EQ(r.error().target(), "$filter");
    // The plan is handed back with what the failed lowering added.
    EXPECT_GT(plan.nodes().size(), nodes) << filter;
  }
  // A property the set does not let be filtered on is refused there too.
  auto secret =
      write_predicate(config, catalog(), *catalog().set("Restricted"), "Secret%20eq%20'a'", std::nullopt, plan);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().status(), 400);
  // Criteria that do not apply are the service's fault.
  auto broken = write_predicate(config, catalog(), items, "Qty%20gt%201", "Nope%20eq%201", plan);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
}

TEST(RestrictScanTest, TheNodeBecomesAFilterOverItsCopy) {
  const ServiceConfig config = ServiceConfig::make("svc");
  const EntitySet& items = *catalog().set("Items");
  ir::plan::Plan plan;
  std::vector<PlanId> ids;
  ids.reserve(10);
  for (int i = 0; i < 10; ++i) ids.push_back(*plan.add(node::Scan{items.source_ref()}));
  const ir::plan::PlanNode before = plan.node(ids[3]);
  auto ok = restrict_scan(config, catalog(), plan, ids[3], items, "Qty%20gt%200");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(plan.nodes().size(), 11U);
  const auto* f = plan.node(ids[3]).get<node::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->input.value, 10U);
  EXPECT_EQ(plan.node(f->input).kind(), before.kind());
  EXPECT_EQ(plan.node(f->input).get<node::Scan>()->source, before.get<node::Scan>()->source);

  auto broken = restrict_scan(config, catalog(), plan, ids[4], items, "Nope%20eq%201");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
  EXPECT_NE(plan.node(ids[4]).get<node::Scan>(), nullptr);
}

TEST(RelatedReadTest, PathsAndLambdasLowerToCorrelatedSubPlans) {
  Read read;
  read.config.page_size = std::nullopt;
  // A key and no navigation: the key predicate alone.
  auto one = read.path(path::Target{path::Entity{"Items", "Code%20eq%20'a'"}}, "");
  ASSERT_TRUE(one) << one.error().message();
  const auto* key = first<node::Filter>(one->plan, one->root);
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(holds_exists(one->plan, key->predicate));

  // One navigation: for each line, whether the item with that key is related.
  path::Related lines{std::string("Code%20eq%20'a'"),
                      "Items",
                      {path::NavStep{std::nullopt, SharedStr("Lines")}},
                      "Lines",
                      false,
                      false,
                      false};
  auto related = read.path(path::Target{lines}, "");
  ASSERT_TRUE(related) << related.error().message();
  const auto* f = first<node::Filter>(related->plan, related->root);
  ASSERT_NE(f, nullptr);
  const auto* e = related->plan.arena().get(f->predicate).get<ir::expr::Exists>();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->sub.correlation.size(), 1U);
  EXPECT_EQ(e->sub.correlation[0].outer.view(), "ItemCode");
  EXPECT_EQ(e->sub.correlation[0].inner.view(), "Code");
  expect_valid(*related);

  // Typed key values become plan parameters of the key property's type.
  path::Related by_param{path::KeyEntries{{{SharedStr("Code"), 0}}},
                         "Items",
                         {path::NavStep{std::nullopt, SharedStr("Lines")}},
                         "Lines",
                         false,
                         false,
                         false};
  auto param = read.path(path::Target{by_param}, "");
  ASSERT_TRUE(param) << param.error().message();

  // The key of a path is checked as one, before the navigation is followed.
  path::Related widened{std::string("Code%20eq%20'zz'%20or%20Code%20eq%20'a'"),
                        "Items",
                        {path::NavStep{std::nullopt, SharedStr("Lines")}},
                        "Lines",
                        false,
                        false,
                        false};
  expect_error(read.path(path::Target{widened}, ""), 400, "InvalidRequest", "malformed key of `Items`", std::nullopt,
               "widened key");

  // Every $count over a navigation is a count sub-plan; a null test of a
  // collection-valued navigation is left to the typing.
  auto counted = read("Items", "$filter=Lines/$count%20gt%201%20and%20Lines/$count%20lt%209");
  ASSERT_TRUE(counted) << counted.error().message();
  std::size_t aggregates = 0;
  for (const auto& n : counted->plan.nodes()) aggregates += n.get<node::Aggregate>() != nullptr ? 1 : 0;
  EXPECT_EQ(aggregates, 2U);
  expect_valid(*counted);
  EXPECT_FALSE(read("Items", "$filter=Lines%20eq%20null"));
  // Without referential constraints every related row would belong to every row.
  for (const char* filter : {"$filter=Loose%20eq%20null", "$filter=Qty%20gt%201%20or%20Loose%20ne%20null"}) {
    expect_error(read("Items", filter), 501, "NotImplemented",
                 "the navigation property `Loose` declares no referential constraints, so it cannot be followed",
                 "Loose", filter);
  }
  expect_error(read("Items", "$orderby=Customer/$count"), 400, "InvalidQuery",
               "$orderby: `Customer` is single-valued; any, all and $count apply to collections", "Customer",
               "$orderby");
}

TEST(ComposedReadTest, AnEntityByItsKeyValuesAndEveryRowOfASet) {
  const ServiceConfig config = ServiceConfig::make("svc");
  const query::Query none;
  const EntitySet& lines = *catalog().set("Lines");
  auto two =
      entity_read_with(config, catalog(), lines, none,
                       {{SharedStr("ItemCode"), Value::string("a")}, {SharedStr("No"), std::uint32_t{4}}}, false);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_NE(std::get_if<Entity>(&two->kind), nullptr);
  EXPECT_FALSE(std::get<Entity>(two->kind).optional);
  EXPECT_FALSE(two->root_scan);
  const auto* f = first<node::Filter>(two->plan, two->root);
  ASSERT_NE(f, nullptr);
  const auto* both = two->plan.arena().get(f->predicate).get<ir::expr::And>();
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->operands.size(), 2U);
  const auto* text = two->plan.arena().get(both->operands[0]).get<ir::expr::Compare>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(field_name(two->plan, text->lhs), "ItemCode");
  // A text key compares under the default collation when it declares none.
  EXPECT_EQ(text->collation, config.collation);
  const auto* placeholder = two->plan.arena().get(both->operands[1]).get<ir::expr::Compare>();
  ASSERT_NE(placeholder, nullptr);
  const auto* param = two->plan.arena().get(placeholder->rhs).get<ir::expr::Param>();
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->id.value, 4U);
  EXPECT_EQ(param->type, type_of(EdmType::int64()));

  // One key: the comparison itself; an encoded key's parameter has the stored integer's type.
  auto one = entity_read_with(config, catalog(), *catalog().set("Tickets"), none, {{SharedStr("Id"), std::uint32_t{0}}},
                              false);
  ASSERT_TRUE(one) << one.error().message();
  const auto* eq = one->plan.arena().get(first<node::Filter>(one->plan, one->root)->predicate).get<ir::expr::Compare>();
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(one->plan.arena().get(eq->rhs).get<ir::expr::Param>()->type.scalar.kind,
            ir::types::ScalarType::Kind::Int64);

  // No key values would read every row; a name that is no key is the service's fault.
  auto keyless = entity_read_with(config, catalog(), lines, none, {}, false);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().status(), 500);
  auto unknown = entity_read_with(config, catalog(), lines, none, {{SharedStr("Nope"), Value::int64(1)}}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status(), 500);

  // Every row, in source order: no Sort and no Page; a union reads its members.
  for (const char* name : {"Items", "AllAB"}) {
    auto rows = rows_read(config, catalog(), *catalog().set(name), false);
    ASSERT_TRUE(rows) << name << " " << rows.error().message();
    const Collection* c = rows->collection();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->page_size || c->top || c->cursor_columns || c->count);
    EXPECT_EQ(c->shape.cols.size(), catalog().set(name)->properties.size());
    for (const auto& n : rows->plan.nodes()) {
      EXPECT_EQ(n.get<node::Sort>(), nullptr) << name;
      EXPECT_EQ(n.get<node::Page>(), nullptr) << name;
    }
    expect_valid(*rows);
  }
}

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
