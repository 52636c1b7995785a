// The read lowering on its own: the plans and shapes `lower_with` makes for
// the query options of a read, the pages it asks for, and the refusals it
// answers in words.
#include "velid-webdata/odata/lower.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/odata_query/query.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace policy = velid_webdata_rewrite::policy;
namespace node = ir::plan::node;
using cat::config::ServiceConfig;
using cat::entity_set::Navigation;
using cat::service_catalog::ServiceCatalog;
using ir::value::Value;

constexpr const char* kBackend = "mem";

Navigation nav(const char* name, const char* target, cat::entity_set::Pairs pairs, bool many) {
  Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = std::move(pairs);
  n.many = many;
  return n;
}

EntitySet set_of(const char* name, std::vector<Property> props, std::vector<std::string> key) {
  EntitySet s = EntitySet::make(name, {kBackend});
  s.properties = std::move(props);
  s.key = std::move(key);
  return s;
}

// Items -> Customer (single) -> Region (single); Items -> Lines (many).
ServiceCatalog test_catalog() {
  EntitySet items = set_of("Items",
                           {Property::required("Code", EdmType::string()), Property::make("Name", EdmType::string()),
                            Property::make("Qty", EdmType::int64()), Property::make("CustId", EdmType::int32()),
                            Property::make("Note", EdmType::string())},
                           {"Code"});
  items.navigations = {nav("Customer", "Customers", {{"CustId", "Id"}}, false),
                       nav("Lines", "Lines", {{"Code", "ItemCode"}}, true), nav("Loose", "Customers", {}, false)};
  // Many-to-many through the link table ItemTags.
  Navigation tagged = nav("Tags", "Tags", {}, true);
  tagged.link = cat::entity_set::LinkVia{{{"Code", "ItemCode"}}, {{"TagId", "Id"}}, "ItemTags"};
  Navigation unioned = nav("Unioned", "AllAB", {}, true);
  unioned.link = cat::entity_set::LinkVia{{{"Code", "ItemCode"}}, {{"TagId", "A"}}, "ItemTags"};
  Navigation mistyped = nav("Mistyped", "Tags", {}, true);
  mistyped.link = cat::entity_set::LinkVia{{{"Qty", "ItemCode"}}, {{"TagId", "Id"}}, "ItemTags"};
  items.navigations.push_back(tagged);
  items.navigations.push_back(unioned);
  items.navigations.push_back(mistyped);
  items.collations.entries = {{"Name", cat::facts::CatalogCollation{"de", 0, 0}}};
  EntitySet customers = set_of("Customers",
                               {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string()),
                                Property::make("RegionId", EdmType::int64())},
                               {"Id"});
  customers.navigations = {nav("Region", "Regions", {{"RegionId", "Id"}}, false),
                           nav("Orders", "Items", {{"Id", "CustId"}}, true)};
  EntitySet regions = set_of(
      "Regions", {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())}, {"Id"});
  EntitySet lines = set_of("Lines",
                           {Property::required("ItemCode", EdmType::string()),
                            Property::required("No", EdmType::int64()), Property::make("Amount", EdmType::int64())},
                           {"ItemCode", "No"});
  EntitySet ab =
      set_of("AB", {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A", "B"});
  EntitySet seqs =
      set_of("Seqs", {Property::required("Seq", EdmType::int64()), Property::make("Name", EdmType::string())}, {"Seq"});
  seqs.reads.keyset = "Seq";
  seqs.reads.keyset_page = 50;
  EntitySet tickets =
      set_of("Tickets",
             {Property::required("Id", EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::Int64))),
              Property::make("Title", EdmType::string())},
             {"Id"});
  EntitySet sources =
      set_of("CaptureSources",
             {Property::required("kind", EdmType::string()), Property::required("id", EdmType::string()),
              Property::make("label", EdmType::string()), Property::make("source_kind", EdmType::string()),
              Property::make("can_resize", EdmType::of(EdmType::Kind::Boolean))},
             {"id"});
  EntitySet restricted =
      set_of("Restricted",
             {Property::required("Id", EdmType::int64()), Property::make("Secret", EdmType::string()),
              Property::make("Open", EdmType::string())},
             {"Id"});
  restricted.reads.not_filterable = {"Secret"};
  EntitySet all_ab = set_of("AllAB",
                            {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64()),
                             Property::make("C", EdmType::string())},
                            {"A", "B"});
  all_ab.union_of = cat::entity_set::UnionSpec{{cat::entity_set::UnionMember{"AB"}}};
  // AReq holds A as required; the union of it and AB declares A nullable.
  EntitySet a_req =
      set_of("AReq", {Property::required("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A"});
  EntitySet mixed =
      set_of("Mixed", {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A", "B"});
  mixed.union_of =
      cat::entity_set::UnionSpec{{cat::entity_set::UnionMember{"AB"}, cat::entity_set::UnionMember{"AReq"}}};
  EntitySet tags =
      set_of("Tags", {Property::required("Id", EdmType::int64()), Property::make("Label", EdmType::string())}, {"Id"});
  EntitySet item_tags = set_of(
      "ItemTags", {Property::required("ItemCode", EdmType::string()), Property::required("TagId", EdmType::int64())},
      {"ItemCode", "TagId"});
  EntitySet files = set_of("Files",
                           {Property::required("Id", EdmType::int64()), Property::make("Path", EdmType::string()),
                            Property::make("Version", EdmType::int64())},
                           {"Id"});
  policy::EntityPolicy p;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  p.fields.emplace(policy::SharedStr("Note"), locked);
  auto resolved = ServiceCatalog{}
                      .with(std::move(items))
                      .with(std::move(customers))
                      .with(std::move(regions))
                      .with(std::move(lines))
                      .with(std::move(ab))
                      .with(std::move(seqs))
                      .with(std::move(tickets))
                      .with(std::move(sources))
                      .with(std::move(restricted))
                      .with(std::move(all_ab))
                      .with(std::move(a_req))
                      .with(std::move(mixed))
                      .with(std::move(files))
                      .with(std::move(tags))
                      .with(std::move(item_tags))
                      .with_policy("Items", std::move(p))
                      .resolve();
  EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().to_string());
  return std::move(*resolved);
}

const ServiceCatalog& catalog() {
  static const ServiceCatalog c = test_catalog();
  return c;
}

struct Read {
  ServiceConfig config = ServiceConfig::make("svc");
  std::optional<std::uint64_t> preferred;
  bool secured = false;

  Result<Lowered> operator()(std::string_view set, std::string_view query) const {
    auto parsed = query::parse_query(query, 8);
    EXPECT_TRUE(parsed) << query;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const path::Target target{path::Collection{std::string(set)}};
    const bool keyset = catalog().set(set) != nullptr && catalog().set(set)->reads.keyset.has_value();
    return lower_with(config, catalog(), Request{target, parsed->query, parsed->aliases, secured, keyset}, preferred);
  }
  Result<Lowered> path(path::Target target, std::string_view query) const {
    auto parsed = query::parse_query(query, 8);
    EXPECT_TRUE(parsed) << query;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return lower_with(config, catalog(), Request{target, parsed->query, parsed->aliases, secured, false}, preferred);
  }
};

// The node kinds from the root down the first input: "Project<Page<Sort<Scan".
std::string chain(const ir::plan::Plan& plan, PlanId at) {
  std::string out;
  while (true) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (!out.empty()) out += '<';
    out += n.kind();
    std::optional<PlanId> next;
    if (const auto* x = n.get<node::Project>()) next = x->input;
    if (const auto* x = n.get<node::Filter>()) next = x->input;
    if (const auto* x = n.get<node::Sort>()) next = x->input;
    if (const auto* x = n.get<node::Page>()) next = x->input;
    if (const auto* x = n.get<node::Count>()) next = x->input;
    if (const auto* x = n.get<node::Aggregate>()) next = x->input;
    if (const auto* x = n.get<node::Expand>()) next = x->outer;
    if (const auto* x = n.get<node::Join>()) next = x->left;
    if (!next) return out;
    at = *next;
  }
}

template <class T>
const T* first(const ir::plan::Plan& plan, PlanId root) {
  PlanId at = root;
  while (true) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* x = n.get<T>()) return x;
    std::optional<PlanId> next;
    if (const auto* x = n.get<node::Project>()) next = x->input;
    if (const auto* x = n.get<node::Filter>()) next = x->input;
    if (const auto* x = n.get<node::Sort>()) next = x->input;
    if (const auto* x = n.get<node::Page>()) next = x->input;
    if (const auto* x = n.get<node::Count>()) next = x->input;
    if (const auto* x = n.get<node::Expand>()) next = x->outer;
    if (!next) return nullptr;
    at = *next;
  }
}

std::string field_name(const ir::plan::Plan& plan, ExprId e) {
  const auto* f = plan.arena().get(e).get<ir::expr::Field>();
  return f == nullptr || f->path.size() != 1 ? "?" : f->path.front().str();
}

// "kind asc", "B desc", one per key; nulls as the Part wants them are checked apart.
std::vector<std::string> sort_of(const Lowered& l) {
  std::vector<std::string> out;
  const auto* s = first<node::Sort>(l.plan, l.root);
  if (s == nullptr) return out;
  for (const ir::plan::SortKey& k : s->keys) {
    const bool asc = k.direction == ir::plan::Direction::Asc;
    EXPECT_EQ(k.nulls, asc ? ir::plan::NullsOrder::First : ir::plan::NullsOrder::Last);
    out.push_back(field_name(l.plan, k.expr) + (asc ? " asc" : " desc"));
  }
  return out;
}

std::optional<std::int64_t> int_literal(const ir::plan::Plan& plan, std::optional<ExprId> e) {
  if (!e) return std::nullopt;
  const auto* lit = plan.arena().get(*e).get<ir::expr::Literal>();
  if (lit == nullptr || lit->value.kind() != Value::Kind::Int64) return std::nullopt;
  return lit->value.as_int64();
}

// (offset, limit) of the first Page, limit -1 when absent.
std::optional<std::pair<std::int64_t, std::int64_t>> page_of(const Lowered& l) {
  const auto* p = first<node::Page>(l.plan, l.root);
  if (p == nullptr) return std::nullopt;
  return std::pair{*int_literal(l.plan, p->window.skip), int_literal(l.plan, p->window.take).value_or(-1)};
}

void expect_valid(const Lowered& l) {
  auto v = velid_webdata_validate::validate::validate(l.plan, l.root, catalog(), ir::exec::CostLimits{});
  EXPECT_TRUE(v);
  if (!v) {
    for (const auto& e : v.error()) ADD_FAILURE() << velid_webdata_validate::validate::to_string(e);
  }
}

void expect_error(const Result<Lowered>& r, std::uint16_t status, std::string_view code, std::string_view message,
                  std::optional<std::string_view> target, std::string_view what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().status(), status) << what;
  EXPECT_EQ(r.error().code(), code) << what;
  EXPECT_EQ(r.error().message(), message) << what;
  EXPECT_EQ(r.error().target(), target) << what;
}

TEST(LowerTest, TheCaptureSourcesPageIsOneSortedWindow) {
  Read read;
  read.config.page_size = 32;
  const std::string options = "$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$top=32&$skip=";
  auto first_page = read("CaptureSources", options + "0");
  ASSERT_TRUE(first_page) << first_page.error().message();
  EXPECT_EQ(chain(first_page->plan, first_page->root), "Project<Page<Sort<Scan");
  EXPECT_EQ(sort_of(*first_page), (std::vector<std::string>{"kind asc", "id asc"}));
  EXPECT_EQ(page_of(*first_page), (std::pair<std::int64_t, std::int64_t>{0, 32}));
  ASSERT_NE(first_page->collection(), nullptr);
  EXPECT_EQ(first_page->collection()->page_size, std::nullopt);
  EXPECT_EQ(first_page->collection()->top, 32U);
  expect_valid(*first_page);

  auto second_page = read("CaptureSources", options + "32");
  ASSERT_TRUE(second_page);
  EXPECT_EQ(page_of(*second_page), (std::pair<std::int64_t, std::int64_t>{32, 32}));
  namespace fp = velid_webdata_fingerprint;
  EXPECT_EQ(*fp::fingerprint::shape_id(first_page->plan, first_page->root),
            *fp::fingerprint::shape_id(second_page->plan, second_page->root));
  EXPECT_FALSE(*fp::canon::cache_key(first_page->plan, first_page->root) ==
               *fp::canon::cache_key(second_page->plan, second_page->root));
}

TEST(LowerTest, PageSizesComeFromTheServerThePreferenceAndTheKeyset) {
  struct Case {
    std::optional<std::uint64_t> server;
    std::optional<std::uint64_t> preferred;
    const char* set;
    const char* query;
    std::optional<std::uint64_t> page_size;  // server paging
    std::int64_t limit;                      // -1: no Page at all
  };
  const std::vector<Case> cases = {
      {1000, {}, "Items", "$top=1000", {}, 1000},
      {1000, {}, "Items", "$top=1001", 1000, 1001},
      {1000, {}, "Items", "", 1000, 1001},
      {1000, 0, "Items", "", 1, 2},
      {1000, 5000, "Items", "", 1000, 1001},
      {1000, 10, "Items", "", 10, 11},
      {{}, 7, "Items", "", 7, 8},
      {{}, {}, "Items", "", {}, -1},
      {{}, {}, "Seqs", "", 50, 51},
  };
  for (const Case& c : cases) {
    Read read;
    read.config.page_size = c.server;
    read.preferred = c.preferred;
    auto l = read(c.set, c.query);
    ASSERT_TRUE(l) << c.query << " " << l.error().message();
    EXPECT_EQ(l->collection()->page_size, c.page_size) << c.set << "?" << c.query;
    const auto page = page_of(*l);
    EXPECT_EQ(page ? page->second : -1, c.limit) << c.set << "?" << c.query;
  }
  // The front refuses such a $top in the URL; what reaches the lowering is clamped.
  query::Query q;
  q.top = std::numeric_limits<std::uint64_t>::max();
  const std::unordered_map<std::string, std::string> aliases;
  ServiceConfig config = ServiceConfig::make("svc");
  config.page_size = std::nullopt;
  auto huge = lower_with(config, catalog(), Request{path::Target{path::Collection{"Items"}}, q, aliases, false, false});
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(page_of(*huge), (std::pair<std::int64_t, std::int64_t>{0, 9223372036854775807}));
}

TEST(LowerTest, ReadsCountSortAndPageInTheirOrder) {
  Read read;
  read.config.page_size = std::nullopt;
  struct Case {
    const char* query;
    const char* chain;
    std::optional<std::pair<std::int64_t, std::int64_t>> page;
  };
  const std::vector<Case> cases = {
      {"", "Scan", {}},
      {"$skip=5", "Page<Sort<Scan", std::pair<std::int64_t, std::int64_t>{5, -1}},
      {"$skip=0", "Scan", {}},
      {"$count=true&$top=2&$filter=Qty%20gt%201", "Page<Sort<Count<Filter<Scan",
       std::pair<std::int64_t, std::int64_t>{0, 2}},
  };
  for (const Case& c : cases) {
    auto l = read("Items", c.query);
    ASSERT_TRUE(l) << c.query << " " << l.error().message();
    EXPECT_EQ(chain(l->plan, l->root), c.chain) << c.query;
    EXPECT_EQ(page_of(*l), c.page) << c.query;
    expect_valid(*l);
  }
  auto counted = read("Items", "$count=true&$top=2");
  EXPECT_TRUE(counted->collection()->count);
  // The count read ends in Count, then a page of no rows.
  auto count = read.path(path::Target{path::Count{"Items"}}, "$filter=Qty%20gt%201&$orderby=Name&$top=3&$skip=1");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_TRUE(std::holds_alternative<CountOnly>(count->kind));
  EXPECT_EQ(chain(count->plan, count->root), "Page<Count<Filter<Scan");
  EXPECT_EQ(page_of(*count), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(LowerTest, FilterTextsAreRefusedInWords) {
  Read read;
  struct Case {
    const char* query;
    std::uint16_t status;
    const char* code;
    const char* message;
    std::optional<std::string_view> target;
  };
  const std::string nested4 = "Lines/any(a:a/Amount%20gt%200)";
  const std::vector<Case> cases = {
      {"$filter=frob(Name)", 400, "InvalidQuery", "`frob` is not a function, property or navigation property", "frob"},
      {"$filter=Name%20eq%201%20or", 400, "InvalidQuery", "", "$filter"},
      {"$filter=Lines/Amount%20gt%205", 400, "InvalidQuery",
       "$filter: `Lines` is collection-valued: use `Lines/any(...)`, `Lines/all(...)` or `Lines/$count`",
       "Lines/Amount"},
      {"$filter=Customer/Nope%20eq%201", 400, "InvalidQuery",
       "`Nope` is not a property of `Customers` (in `Customer/Nope`)", "Customer/Nope"},
      {"$filter=Customer/Orders/Qty%20gt%205", 501, "NotImplemented",
       "$filter: `Customer/Orders/Qty` goes through the navigation property `Customer`, which is collection-valued or "
       "not a path of single-valued navigations; only single-valued paths are supported",
       "Customer/Orders/Qty"},
      {"$filter=Customer/Region%20eq%20null", 501, "NotImplemented",
       "`Customer/Region` ends at the navigation property `Region`; only its properties can be used",
       "Customer/Region"},
  };
  for (const Case& c : cases) {
    auto l = read("Items", c.query);
    ASSERT_FALSE(l) << c.query;
    EXPECT_EQ(l.error().status(), c.status) << c.query << " " << l.error().message();
    EXPECT_EQ(l.error().code(), c.code) << c.query;
    if (*c.message != '\0') EXPECT_EQ(l.error().message(), c.message) << c.query;
    EXPECT_EQ(l.error().target(), c.target) << c.query;
  }
}

TEST(LowerTest, LambdasNestFourDeepAndNoDeeper) {
  // Lines/any(a0:a0/Lines/any(a1: ... a{n-1}/Amount gt 0 ...)), n levels deep.
  auto nested = [](int n) {
    std::string text = "a" + std::to_string(n - 1) + "/Amount%20gt%200";
    for (int i = n - 1; i >= 0; --i) {
      const std::string over = i == 0 ? "Lines" : "a" + std::to_string(i - 1) + "/Lines";
      std::string outer = over;
      outer += "/any(a" + std::to_string(i) + ":";
      outer += text;
      outer += ")";
      text = std::move(outer);
    }
    return "$filter=" + text;
  };
  Read read;
  // Four levels pass the nesting check; lambdas over navigations are then not lowered yet.
  auto four = read("Items", nested(4));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().status(), 501) << four.error().message();
  expect_error(read("Items", nested(5)), 400, "QueryTooExpensive",
               "$filter: `any` and `all` are nested more than 4 levels deep", "$filter", "5 deep");
}

TEST(LowerTest, ResumeValuesPageAfterTheCursor) {
  Read read;
  read.config.page_size = 10;
  auto resumed = [&](std::vector<Value> values, std::string_view orderby) {
    auto parsed = query::parse_query(orderby, 8);
    EXPECT_TRUE(parsed);
    parsed->query.resume = std::move(values);
    const path::Target target{path::Collection{"Items"}};
    return lower_with(read.config, catalog(), Request{target, parsed->query, parsed->aliases, false, false});
  };
  auto ok = resumed({Value::string("b")}, "");
  ASSERT_TRUE(ok) << ok.error().message();
  const auto* page = first<node::Page>(ok->plan, ok->root);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->window.kind, ir::plan::PageWindow::Kind::Keyset);
  EXPECT_EQ(int_literal(ok->plan, page->window.keyset_take), 11);
  ASSERT_TRUE(ok->collection()->cursor_columns);
  const std::vector<std::size_t> at = *ok->collection()->cursor_columns;
  ASSERT_EQ(at.size(), 1U);
  EXPECT_EQ(ok->shape()->cols.at(at[0]).prop.name.view(), "Code");
  // A nullable cursor column takes a null; the cursor is fetched even when not selected.
  auto narrow = resumed({Value::null(), Value::string("b")}, "$orderby=Name&$select=Qty");
  ASSERT_TRUE(narrow) << narrow.error().message();
  EXPECT_EQ(narrow->collection()->cursor_columns->size(), 2U);
  for (auto bad : {resumed({Value::int64(1)}, ""), resumed({Value::string("a"), Value::string("b")}, ""),
                   resumed({Value::null()}, ""), resumed({Value::string("a")}, "$orderby=tolower(Name)")}) {
    expect_error(bad, 400, "InvalidQuery", "$skiptoken is not valid for this request", "$skiptoken", "bad token");
  }
}

TEST(LowerTest, ValuesFitTheirColumnsByKind) {
  using SK = ir::types::ScalarType::Kind;
  struct Case {
    Value value;
    SK kind;
    bool nullable;
    bool fits;
  };
  const std::vector<Case> cases = {
      {Value::null(), SK::Int64, true, true},          {Value::null(), SK::Int64, false, false},
      {Value::int64(1), SK::Int64, false, true},       {Value::int64(1), SK::String, false, false},
      {Value::string("x"), SK::String, false, true},   {Value::boolean(true), SK::Boolean, false, true},
      {Value::boolean(true), SK::Int64, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collection::fits(c.value, ir::types::ScalarType::of(c.kind), c.nullable), c.fits)
        << ir::value::debug_string(c.value);
  }
  const Value dec = Value::decimal(ir::decimal::Decimal::from_i64(15));
  EXPECT_TRUE(collection::fits(dec, ir::types::ScalarType::decimal(10, 2), false));
  EXPECT_TRUE(collection::fits(dec, ir::types::ScalarType::decimal(), false));
}

TEST(LowerTest, RestrictedPropertiesCannotBeFilteredOn) {
  Read read;
  expect_error(read("Restricted", "$filter=Secret%20eq%20'x'%20or%20Open%20eq%20'y'"), 400, "InvalidQuery",
               "`Secret` of `Restricted` cannot be filtered on (Capabilities.FilterRestrictions)", "$filter", "Secret");
  EXPECT_TRUE(read("Restricted", "$filter=Open%20eq%20'y'"));
}

// Names an operation binding exempts pass the set's filter restrictions, in
// collection reads and counts alike; nothing else does.
TEST(LowerTest, ExemptNamesPassTheFilterRestrictions) {
  const ServiceConfig config = ServiceConfig::make("svc");
  auto parsed = query::parse_query("$filter=Secret%20eq%20'x'%20or%20Open%20eq%20'y'", 8);
  ASSERT_TRUE(parsed);
  const std::unordered_map<std::string, std::string> aliases;
  const path::Target collection{path::Collection{"Restricted"}};
  const path::Target count{path::Count{"Restricted"}};
  parsed->query.exempt = {"Open"};
  for (const path::Target* t : {&collection, &count}) {
    expect_error(lower_with(config, catalog(), Request{*t, parsed->query, aliases, false, false}), 400, "InvalidQuery",
                 "`Secret` of `Restricted` cannot be filtered on (Capabilities.FilterRestrictions)", "$filter",
                 "Open exempt");
  }
  parsed->query.exempt = {"Secret"};
  for (const path::Target* t : {&collection, &count}) {
    auto l = lower_with(config, catalog(), Request{*t, parsed->query, aliases, false, false});
    ASSERT_TRUE(l) << l.error().message();
    expect_valid(*l);
  }
}

// The newest row of each partition: a row number per partition, greatest
// version first, nulls last, and the rows numbered 1, counted before the
// page and projected back onto the set's own columns.
TEST(LowerTest, TheNewestRowOfEachPartitionRemains) {
  const ServiceConfig config = ServiceConfig::make("svc");
  auto parsed = query::parse_query("$count=true&$orderby=Path", 8);
  ASSERT_TRUE(parsed);
  parsed->query.newest = query::Query::Newest{{"Path"}, "Version"};
  const std::unordered_map<std::string, std::string> aliases;
  const path::Target target{path::Collection{"Files"}};
  auto l = lower_with(config, catalog(), Request{target, parsed->query, aliases, false, false});
  ASSERT_TRUE(l) << l.error().message();
  expect_valid(*l);
  EXPECT_EQ(chain(l->plan, l->root), "Project<Page<Sort<Count<Filter<Window");
  EXPECT_EQ(l->plan.node(first<node::Window>(l->plan, l->root)->input).kind(), std::string_view("Scan"));
  const auto* w = first<node::Window>(l->plan, l->root);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->partition.size(), 1U);
  EXPECT_EQ(field_name(l->plan, w->partition[0].expr), "Path");
  EXPECT_EQ(w->partition[0].collation, config.collation);
  ASSERT_EQ(w->order.size(), 1U);
  EXPECT_EQ(field_name(l->plan, w->order[0].expr), "Version");
  EXPECT_EQ(w->order[0].direction, ir::plan::Direction::Desc);
  EXPECT_EQ(w->order[0].nulls, ir::plan::NullsOrder::Last);
  ASSERT_EQ(w->functions.size(), 1U);
  EXPECT_EQ(w->functions[0].name.view(), "$newest");
  EXPECT_EQ(w->functions[0].func.kind, ir::plan::WindowFunc::Kind::RowNumber);
  const auto* f = first<node::Filter>(l->plan, l->root);
  ASSERT_NE(f, nullptr);
  const auto* eq = l->plan.arena().get(f->predicate).get<ir::expr::Compare>();
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(field_name(l->plan, eq->lhs), "$newest");
  EXPECT_EQ(int_literal(l->plan, eq->rhs), 1);
  // The row number is not one of the response's columns.
  EXPECT_EQ(l->shape()->cols.size(), 3U);
  const auto* back = l->plan.node(l->root).get<node::Project>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->items.size(), 3U);

  // A name the set lacks is the engine's fault, not the client's.
  parsed->query.newest = query::Query::Newest{{"Nope"}, "Version"};
  auto broken = lower_with(config, catalog(), Request{target, parsed->query, aliases, false, false});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
}

TEST(LowerTest, AUnionReadsItsMembersWithTypedNullsForWhatTheyLack) {
  Read read;
  read.config.page_size = std::nullopt;
  auto l = read("AllAB", "");
  ASSERT_TRUE(l) << l.error().message();
  const auto* u = l->plan.node(l->root).get<node::Union>();
  ASSERT_NE(u, nullptr) << chain(l->plan, l->root);
  ASSERT_EQ(u->inputs.size(), 1U);
  const auto* p = l->plan.node(u->inputs[0]).get<node::Project>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->items.size(), 3U);
  EXPECT_EQ(field_name(l->plan, p->items[0].expr), "A");
  const auto* cast = l->plan.arena().get(p->items[2].expr).get<ir::expr::Cast>();
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->target, ir::types::Type::of(ir::types::ScalarType::Kind::String));
  expect_valid(*l);

  // A member's required column is read as nullable, as the union declares it.
  auto mixed = read("Mixed", "$filter=A%20gt%201");
  ASSERT_TRUE(mixed) << mixed.error().message();
  expect_valid(*mixed);
  const ir::plan::PlanNode* union_node = nullptr;
  for (const ir::plan::PlanNode& n : mixed->plan.nodes()) {
    if (n.get<node::Union>() != nullptr) union_node = &n;
  }
  ASSERT_NE(union_node, nullptr);
  const auto& inputs = union_node->get<node::Union>()->inputs;
  ASSERT_EQ(inputs.size(), 2U);
  const auto& plain = mixed->plan.node(inputs[0]).get<node::Project>()->items;
  const auto& required = mixed->plan.node(inputs[1]).get<node::Project>()->items;
  EXPECT_EQ(field_name(mixed->plan, plain[0].expr), "A");
  EXPECT_NE(mixed->plan.arena().get(required[0].expr).get<ir::expr::Case>(), nullptr);
  EXPECT_EQ(field_name(mixed->plan, required[1].expr), "B");
}

TEST(LowerTest, UnknownSetsAndAliases) {
  Read read;
  expect_error(read.path(path::Target{path::Collection{"Foo"}}, ""), 404, "NotFound",
               "the resource `Foo` does not exist", std::nullopt, "Foo");
  // An alias the request does not give reads as null; quoted, it is text.
  auto unset = read("Items", "$filter=Name%20eq%20@p");
  ASSERT_TRUE(unset) << unset.error().message();
  const auto* f = first<node::Filter>(unset->plan, unset->root);
  ASSERT_NE(f, nullptr);
  const ir::expr::Expr& test = unset->plan.arena().get(f->predicate);
  EXPECT_NE(test.get<ir::expr::IsNull>(), nullptr) << ir::expr::kind_name(test.kind());
  for (const char* text : {"Name eq '@p'", "Name%20eq%20%27@p%27"}) {
    const auto o = Lowerer::options(read.config, {}, text);
    EXPECT_FALSE(o.aliases.contains("p")) << text;
  }
  const auto o = Lowerer::options(read.config, {{"q", "1"}}, "Name eq @p and Qty eq @q");
  EXPECT_EQ(o.aliases.at("p"), "null");
  EXPECT_EQ(o.aliases.at("q"), "1");
}

TEST(LowerTest, ParseErrorsMapByKind) {
  struct Case {
    oq::ParseErrorKind kind;
    std::uint16_t status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {oq::ParseErrorKind::Syntax, 400, "InvalidQuery"},
      {oq::ParseErrorKind::TooDeep, 400, "QueryTooExpensive"},
      {oq::ParseErrorKind::TooLarge, 400, "QueryTooExpensive"},
      {oq::ParseErrorKind::Unsupported, 501, "NotImplemented"},
      {oq::ParseErrorKind::Literal, 400, "InvalidQuery"},
  };
  for (const Case& c : cases) {
    oq::ParseError e = oq::ParseError::syntax("expected an operand", 7, 8);
    e.kind = c.kind;
    const auto out = parse_error("$filter", e);
    EXPECT_EQ(out.status(), c.status);
    EXPECT_EQ(out.code(), c.code);
    EXPECT_EQ(out.message(), "$filter: expected an operand (at position 7)");
    EXPECT_EQ(out.target(), std::optional<std::string_view>("$filter"));
  }
}

TEST(LowerTest, TypingErrorsBecomeOneErrorWithADetailEach) {
  Read read;
  auto l = read("Items", "$filter=Nope%20eq%201%20and%20Qty%20eq%20'a'%20and%20Other%20gt%202");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().status(), 400);
  ASSERT_EQ(l.error().details().size(), 3U) << l.error().message();
  EXPECT_EQ(l.error().message(), "$filter: " + l.error().details()[0].message);
  EXPECT_EQ(l.error().target(), l.error().details()[0].target);
  EXPECT_EQ(l.error().details()[0].target, std::optional<std::string>("Nope"));
}

TEST(LowerTest, SelectionDecidesTheColumns) {
  Read read;
  read.config.page_size = std::nullopt;
  auto cols = [](const Lowered& l) {
    std::vector<std::string> out;
    for (const ShapeCol& c : l.shape()->cols) out.push_back(c.prop.name.str() + (c.visible ? "" : "*"));
    return out;
  };
  auto none = read("Items", "");
  auto star = read("Items", "$select=*");
  auto star_too = read("Items", "$select=Name,*");
  ASSERT_TRUE(none && star && star_too);
  EXPECT_EQ(cols(*none), cols(*star));
  EXPECT_EQ(cols(*none), cols(*star_too));
  EXPECT_FALSE(star->shape()->is_explicit);
  EXPECT_EQ(chain(star->plan, star->root), "Scan");

  auto with_nav = read("Items", "$select=Name,Customer");
  ASSERT_TRUE(with_nav);
  EXPECT_EQ(cols(*with_nav), (std::vector<std::string>{"Name", "Code"}));
  EXPECT_TRUE(with_nav->shape()->is_explicit);

  read.config.select_keys = false;
  auto no_keys = read("Items", "$select=Name");
  ASSERT_TRUE(no_keys);
  EXPECT_EQ(cols(*no_keys), (std::vector<std::string>{"Name", "Code*"}));

  expect_error(read("Items", "$select=$x"), 400, "InvalidQuery", "$select: `$x` is not a property of `Items`", "$x",
               "$x");

  // Plain names are taken as written; spaced out, the same list is parsed.
  // Both give the same columns, or the same refusal.
  for (const char* list : {"Qty,Name", "Name,Qty,Name", "Customer,Qty", "Nope,Qty", "Qty,Nope", "Code"}) {
    const std::string plain = list;
    std::string spaced;
    for (const char c : plain) spaced += c == ',' ? std::string(",%20") : std::string(1, c);
    auto a = read("Items", "$select=" + plain);
    auto b = read("Items", "$select=%20" + spaced);
    ASSERT_EQ(a.has_value(), b.has_value()) << list;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << list;
      EXPECT_EQ(a.error().target(), b.error().target()) << list;
      continue;
    }
    EXPECT_EQ(cols(*a), cols(*b)) << list;
    EXPECT_TRUE(a->shape()->is_explicit) << list;
  }
  for (const char* bad : {"Name,", ",Name", "Name,,Qty"}) {
    auto r = read("Items", std::string("$select=") + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "$select has an empty item") << bad;
  }
  expect_error(read("Items", "$expand=Nope"), 400, "InvalidQuery",
               "$expand: `Nope` is not a navigation property of `Items`", "Nope", "Nope");
}

TEST(LowerTest, ExpansionsBuildExpandNodesAndCountModes) {
  Read read;
  struct Case {
    const char* query;
    std::optional<const char*> refusal;
    std::uint8_t count_mode;
    std::uint32_t expand_nodes;
  };
  const std::vector<Case> cases = {
      {"$expand=Customer($filter=Name%20eq%20'x')", {}, 2, 1},
      {"$expand=Customer($top=1)", "`Customer` is single-valued: only $filter, $select and $expand apply to it", 0, 0},
      {"$expand=Customer($count=false)", "`Customer` is single-valued: only $filter, $select and $expand apply to it",
       0, 0},
      {"$expand=Lines($count=true)", {}, 0, 1},
      {"$expand=Lines($count=true;$top=2)", {}, 1, 2},
      {"$expand=Lines/$count", {}, 1, 1},
      {"$expand=Customer/$count", "$expand=Customer/$count: `Customer` is single-valued", 0, 0},
  };
  for (const Case& c : cases) {
    auto l = read("Items", c.query);
    if (c.refusal) {
      ASSERT_FALSE(l) << c.query;
      EXPECT_EQ(l.error().message(), *c.refusal);
      EXPECT_EQ(l.error().status(), 400);
      continue;
    }
    ASSERT_TRUE(l) << c.query << " " << l.error().message();
    const Shape& s = *l->shape();
    ASSERT_EQ(s.expands.size(), 1U);
    EXPECT_EQ(s.expands[0].count_mode, c.count_mode) << c.query;
    EXPECT_EQ(s.expand_nodes, c.expand_nodes) << c.query;
    const auto* x = l->plan.node(l->root).get<node::Expand>();
    ASSERT_NE(x, nullptr) << c.query;
    if (c.expand_nodes == 2 || std::string_view(c.query).ends_with("/$count")) {
      EXPECT_EQ(x->name.view(), "Lines@count") << c.query;
    }
    expect_valid(*l);
  }
  expect_error(read("Items", "$expand=Loose"), 501, "NotImplemented",
               "the navigation property `Loose` declares no referential constraints, so it cannot be expanded", "Loose",
               "no constraints");
}

// A many-to-many expansion reads the link table, joins the target's rows to
// it, and correlates with the parent on the link table's columns.
TEST(LowerTest, ALinkTableExpansionReadsThroughTheLinkRows) {
  Read read;
  for (const char* q : {"$expand=Tags", "$expand=Tags($filter=Label%20eq%20'x';$top=2;$select=Label)",
                        "$select=Name&$expand=Tags", "$expand=Tags/$count"}) {
    auto l = read("Items", q);
    ASSERT_TRUE(l) << q << " " << l.error().message();
    expect_valid(*l);
    const auto* x = l->plan.node(l->root).get<node::Expand>();
    ASSERT_NE(x, nullptr) << q;
    EXPECT_EQ(x->nav->target, catalog().set("ItemTags")->source_ref()) << q;
    ASSERT_EQ(x->nav->keys.size(), 1U) << q;
    EXPECT_EQ(x->nav->keys[0].outer.view(), "Code") << q;
    EXPECT_EQ(x->nav->keys[0].inner.view(), "ItemCode") << q;
    // Under the related read: the link table's scan, the target joined to it.
    bool link_scan = false;
    bool inner_join = false;
    for (const ir::plan::PlanNode& n : l->plan.nodes()) {
      if (const auto* sc = n.get<node::Scan>()) link_scan |= sc->source == catalog().set("ItemTags")->source_ref();
      if (const auto* j = n.get<node::Join>()) inner_join |= j->kind == ir::plan::JoinKind::Inner;
    }
    EXPECT_TRUE(link_scan) << q;
    EXPECT_TRUE(inner_join) << q;
  }
  expect_error(read("Items", "$expand=Unioned"), 501, "NotImplemented", "`AllAB` cannot be read through a link table",
               std::nullopt, "union target");
  expect_error(read("Items", "$expand=Mistyped"), 501, "NotImplemented",
               "a link navigation relates properties of different types", std::nullopt, "mistyped link");
}

TEST(LowerTest, ASecuredReadCarriesAFlagPerVisibleHideableField) {
  Read read;
  read.config.page_size = std::nullopt;
  read.secured = true;
  auto l = read("Items", "");
  ASSERT_TRUE(l) << l.error().message();
  const Shape& s = *l->shape();
  ASSERT_EQ(s.hidden_flags.size(), 1U);
  EXPECT_EQ(s.hidden_flags[0].first.view(), "Note");
  EXPECT_EQ(s.cols.at(s.hidden_flags[0].second).prop.name, policy::hidden_flag("Note"));
  EXPECT_FALSE(s.cols.at(s.hidden_flags[0].second).visible);
  EXPECT_EQ(chain(l->plan, l->root), "Project<Scan");
  // Not selected, not flagged.
  auto narrow = read("Items", "$select=Name");
  ASSERT_TRUE(narrow);
  EXPECT_TRUE(narrow->shape()->hidden_flags.empty());
}

TEST(LowerTest, OrderingsEndInTheKey) {
  Read read;
  struct Case {
    const char* set;
    const char* query;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"AB", "$top=1", {"A asc", "B asc"}},
      {"AB", "$orderby=B%20desc", {"B desc", "A asc"}},
      {"AB", "$orderby=B,A%20desc", {"B asc", "A desc"}},
      {"Seqs", "$top=1", {"Seq asc"}},
      {"Seqs", "$orderby=Seq%20desc", {"Seq desc"}},
  };
  for (const Case& c : cases) {
    auto l = read(c.set, c.query);
    ASSERT_TRUE(l) << c.query << " " << l.error().message();
    EXPECT_EQ(sort_of(*l), c.keys) << c.set << "?" << c.query;
  }
  for (const char* q : {"$orderby=Name", "$orderby=Seq,Name"}) {
    expect_error(read("Seqs", q), 400, "InvalidQuery", "this set supports ordering only by `Seq`", std::nullopt, q);
  }
  // A text key orders under the service collation unless it declares one.
  auto named = read("Items", "$orderby=Name");
  ASSERT_TRUE(named);
  const auto* s = first<node::Sort>(named->plan, named->root);
  ASSERT_EQ(s->keys.size(), 2U);
  EXPECT_EQ(s->keys[1].collation, read.config.collation);

  // The service's item limit holds for plain names and parsed items alike.
  read.config.max_orderby_items = 2;
  EXPECT_TRUE(read("Items", "$orderby=Name,Qty%20desc"));
  for (const char* q : {"$orderby=Name,Qty,Code", "$orderby=Name,(Qty),Code"}) {
    expect_error(read("Items", q), 400, "QueryTooExpensive", "$orderby has 3 items; the service allows 2", "$orderby",
                 q);
  }
}

// An ordering by plain property names is understood without the parser;
// it must come out as the parsed one does: the same fields, directions,
// null orders, collations and origins, and the same refusals. A name in
// parentheses is always parsed.
TEST(LowerTest, PlainNameOrderingsAgreeWithParsedOnes) {
  Read read;
  struct Case {
    const char* set;
    std::string plain;
    std::string parsed;
  };
  std::vector<Case> cases;
  for (const char* set : {"Items", "Tickets", "CaptureSources", "Customers"}) {
    for (const Property& p : catalog().set(set)->properties) {
      const std::string n = p.name.str();
      for (const char* suffix : {"", "%20desc", "%20asc", " desc"}) {
        cases.push_back({set, n + suffix, "(" + n + ")" + suffix});
      }
    }
  }
  cases.push_back({"Items", "Name,Qty%20desc", "(Name),(Qty)%20desc"});
  cases.push_back({"Items", "Qty%20desc,Name", "(Qty)%20desc,(Name)"});
  cases.push_back({"CaptureSources", "kind,id", "(kind),(id)"});
  for (const Case& c : cases) {
    const std::string what = std::string(c.set) + "?$orderby=" + c.plain;
    auto plain = read(c.set, "$orderby=" + c.plain);
    auto parsed = read(c.set, "$orderby=" + c.parsed);
    ASSERT_EQ(plain.has_value(), parsed.has_value()) << what;
    if (!plain) {
      EXPECT_EQ(plain.error().message(), parsed.error().message()) << what;
      continue;
    }
    const auto* a = first<node::Sort>(plain->plan, plain->root);
    const auto* b = first<node::Sort>(parsed->plan, parsed->root);
    ASSERT_TRUE(a != nullptr && b != nullptr) << what;
    ASSERT_EQ(a->keys.size(), b->keys.size()) << what;
    for (std::size_t i = 0; i < a->keys.size(); ++i) {
      EXPECT_EQ(field_name(plain->plan, a->keys[i].expr), field_name(parsed->plan, b->keys[i].expr)) << what;
      EXPECT_EQ(a->keys[i].direction, b->keys[i].direction) << what;
      EXPECT_EQ(a->keys[i].nulls, b->keys[i].nulls) << what;
      EXPECT_EQ(a->keys[i].collation, b->keys[i].collation) << what;
    }
    // The origin of the first key is the name's bytes in the text, one past
    // the parenthesis in the parsed form.
    const auto& oa = plain->plan.arena().origin(a->keys[0].expr);
    const auto& ob = parsed->plan.arena().origin(b->keys[0].expr);
    EXPECT_EQ(oa.kind, ob.kind) << what;
    EXPECT_EQ(oa.start + 1, ob.start) << what;
    EXPECT_EQ(oa.end + 1, ob.end) << what;
    expect_valid(*plain);
  }
  // Names the grammar reads otherwise, or that are no property, are parsed
  // and refused as before.
  for (const char* q : {"$orderby=Nope", "$orderby=Name%20up", "$orderby=Name,", "$orderby=Name%20desc%20x"}) {
    EXPECT_FALSE(read("Items", q)) << q;
  }
}

TEST(LowerTest, NavigationPathsShareTheirJoins) {
  Read read;
  read.config.page_size = std::nullopt;
  auto l = read("Items",
                "$filter=Customer/Name%20eq%20'a'%20and%20Customer/Id%20gt%201%20and%20"
                "Customer/Region/Name%20eq%20'r'");
  ASSERT_TRUE(l) << l.error().message();
  std::vector<const node::Join*> joins;
  for (const ir::plan::PlanNode& n : l->plan.nodes()) {
    if (const auto* j = n.get<node::Join>()) joins.push_back(j);
  }
  // One join for Customer, one for Customer/Region on top of it: the
  // second reads the rows the first widened.
  ASSERT_EQ(joins.size(), 2U);
  for (const auto* j : joins) EXPECT_EQ(j->kind, ir::plan::JoinKind::Left);
  auto over_join = [&](const node::Join* j) {
    for (PlanId at = j->left;;) {
      const ir::plan::PlanNode& n = l->plan.node(at);
      if (n.get<node::Join>() != nullptr) return true;
      if (const auto* x = n.get<node::Project>()) {
        at = x->input;
      } else if (const auto* x = n.get<node::Filter>()) {
        at = x->input;
      } else {
        return false;
      }
    }
  };
  EXPECT_NE(over_join(joins[0]), over_join(joins[1]));
  // The rows go back to the set's own columns.
  EXPECT_EQ(chain(l->plan, l->root).substr(0, 14), "Project<Filter");
  const auto* p = l->plan.node(l->root).get<node::Project>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->items.size(), catalog().set("Items")->properties.size());
  expect_valid(*l);

  expect_error(read("Items", "$filter=Loose/Name%20eq%20'a'"), 501, "NotImplemented",
               "the navigation property `Loose` is not through the key of `Customers`, so a path through it cannot "
               "be a join",
               "Loose", "keyless join");
}

TEST(LowerTest, KeyPairsPairLikeTypedProperties) {
  ServiceConfig config = ServiceConfig::make("svc");
  const std::unordered_map<std::string, std::string> aliases;
  const Lowerer l(config, catalog(), aliases, false, false);
  const EntitySet& items = *catalog().set("Items");
  const EntitySet& customers = *catalog().set("Customers");
  auto int32_to_int64 = l.key_pairs(items, *items.nav("Customer"), customers, false);
  ASSERT_TRUE(int32_to_int64);
  ASSERT_EQ(int32_to_int64->size(), 1U);
  EXPECT_EQ((*int32_to_int64)[0].outer.view(), "CustId");
  EXPECT_EQ((*int32_to_int64)[0].inner.view(), "Id");
  const Navigation by_code = nav("ByCode", "Customers", {{"Code", "Id"}}, false);
  auto text_to_int = l.key_pairs(items, by_code, customers, false);
  ASSERT_FALSE(text_to_int);
  EXPECT_EQ(text_to_int.error().status(), 501);
  EXPECT_EQ(text_to_int.error().message(), "the navigation property `ByCode` relates properties of different types");
}

TEST(LowerTest, CaseInsensitiveFunctionsNeedADeclaredCollation) {
  Read read;
  auto ok = read("Items", "$filter=VelidData.icontains(Property=Name,Value='ab')");
  ASSERT_TRUE(ok) << ok.error().message();
  const auto* f = first<node::Filter>(ok->plan, ok->root);
  ASSERT_NE(f, nullptr);
  bool found = false;
  for (std::uint32_t i = 0; i < ok->plan.arena().size(); ++i) {
    if (const auto* c = ok->plan.arena().get(ExprId{i}).get<ir::expr::Call>(); c != nullptr && c->collation) {
      EXPECT_EQ(*c->collation, ir::collation::named("de", ir::collation::CaseMode::Insensitive));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  expect_error(read("Items", "$filter=VelidData.ilike(Property=Code,Pattern='a%25')"), 400, "InvalidQuery",
               "VelidData.ilike is accepted only on properties that declare VelidData.Collation; `Code` does not",
               "Code", "ilike");
  expect_error(read("Items", "$filter=VelidData.istartswith(Property=Customer/Name,Value='a')"), 400, "InvalidQuery",
               "VelidData.istartswith: Property is a property of the entity", std::nullopt, "through a navigation");
}

TEST(LowerTest, CollationFlagsMapToCaseModes) {
  using cat::facts::CatalogCollation;
  using ir::collation::CaseMode;
  EXPECT_EQ(collated::collation_of(CatalogCollation{"de", 0, 1}), ir::collation::named("de", CaseMode::Insensitive));
  EXPECT_EQ(collated::collation_of(CatalogCollation{"de", 1, 0}),
            ir::collation::Collation::codepoint(CaseMode::AsciiInsensitive));
  EXPECT_EQ(collated::collation_of(CatalogCollation{"de", 0, 0}), ir::collation::named("de", CaseMode::Insensitive));
  EXPECT_EQ(collated::ignoring_case(CatalogCollation{"de", 0, 0}), ir::collation::named("de", CaseMode::Sensitive));
}

TEST(LowerTest, EncodedValuesCompareAsTheirStoredIntegers) {
  Read read;
  for (const char* q : {"$filter=Id%20eq%20'42'", "$filter='42'%20eq%20Id", "$filter=Id%20in%20('42','7')"}) {
    auto l = read("Tickets", q);
    ASSERT_TRUE(l) << q << " " << l.error().message();
    bool stored = false;
    for (std::uint32_t i = 0; i < l->plan.arena().size(); ++i) {
      const ir::expr::Expr& e = l->plan.arena().get(ExprId{i});
      if (const auto* lit = e.get<ir::expr::Literal>()) {
        EXPECT_NE(lit->value.kind(), Value::Kind::String) << q;
        stored = stored || (lit->value.kind() == Value::Kind::Int64 && lit->value.as_int64() == 42);
      }
      if (const auto* c = e.get<ir::expr::Compare>()) EXPECT_FALSE(c->collation) << q;
    }
    EXPECT_TRUE(stored) << q;
    expect_valid(*l);
  }
  struct Case {
    const char* query;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"$filter=Id%20eq%2042", "`Id` is encoded as Int64Text on the wire: compare it with a string literal"},
      {"$filter=Id%20add%201%20eq%20'2'",
       "`Id` is encoded as Int64Text on the wire (a string over a stored Int64), so it cannot be used in arithmetic; "
       "compare it with a string literal, use `in`, or sort by it"},
      {"$orderby=tolower(Id)",
       "`Id` is encoded as Int64Text on the wire (a string over a stored Int64), so it cannot be used in string "
       "functions such as `tolower`; compare it with a string literal, use `in`, or sort by it"},
      {"$filter=Id%20in%20('42',7)", "`Id` is encoded as Int64Text on the wire: compare it with a string literal"},
      {"$filter=Id%20eq%20Title",
       "`Id` is encoded as Int64Text on the wire (a string over a stored Int64), so it cannot be used in a comparison "
       "with a computed value; compare it with a string literal, use `in`, or sort by it"},
  };
  for (const Case& c : refused) {
    expect_error(read("Tickets", c.query), 400, "InvalidQuery", c.message, "Id", c.query);
  }
  auto sorted = read("Tickets", "$orderby=Id%20desc");
  EXPECT_TRUE(sorted) << sorted.error().message();
}

TEST(LowerTest, PropertyAndReferencePathsWrapTheirInnerRead) {
  Read read;
  auto inner = std::make_unique<path::Target>(path::Target{path::Entity{"Items", "Code%20eq%20'a'"}});
  auto l = read.path(path::Target{path::PropertyOf{std::move(inner), SharedStr("Name"), true}}, "");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(std::holds_alternative<Entity>(l->kind));
  EXPECT_EQ(l->shape()->target.kind, ShapeTarget::Kind::Property);
  EXPECT_EQ(l->shape()->target.property, "Name");
  EXPECT_TRUE(l->shape()->target.raw_value);

  auto count = std::make_unique<path::Target>(path::Target{path::Count{"Items"}});
  expect_error(read.path(path::Target{path::Ref{std::move(count)}}, ""), 400, "InvalidRequest",
               "a count has no property or reference", std::nullopt, "count");
}

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
