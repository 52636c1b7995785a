// The read lowering on its own: the plans `lower_with` makes for a read's
// filter, count, order and page, the pages it asks for, and the refusals it
// answers in words. Selection, expansion, ordering and paths are in
// lower_shape_test.cpp.
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "velid-webdata/odata/testing/lower_fixture.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

// The client's `$top` of 32 equals the server's page size, so no server paging starts: `page_size`
// stays empty and the limit is 32, not the 33 that a server-driven page would ask for. The second
// request differs from the first in `$skip` alone.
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
  // Both pages share one shape, because only the offset changes from 0 to 32, yet their cache keys
  // must differ. If the offset were left out of the key, the second page could be answered with
  // the first page's rows.
  EXPECT_EQ(*fp::fingerprint::shape_id(first_page->plan, first_page->root),
            *fp::fingerprint::shape_id(second_page->plan, second_page->root));
  EXPECT_FALSE(*fp::canon::cache_key(first_page->plan, first_page->root) ==
               *fp::canon::cache_key(second_page->plan, second_page->root));
}

// The size in force is the smaller of the server's and the preferred one, and at least 1. When it
// drives the paging, the plan asks for one row more than the page holds, which is why the two
// expected numbers differ by one.
TEST(LowerTest, PageSizesComeFromTheServerThePreferenceAndTheKeyset) {
  struct Case {
    std::optional<std::uint64_t> server;
    std::optional<std::uint64_t> preferred;
    const char* set;
    const char* query;
    std::optional<std::uint64_t> page_size;  // server paging
    std::int64_t limit;                      // -1: no Page at all
  };
  // A `$top` of 1000 fits the server's page, so the limit is exactly 1000 and no page size is
  // reported. A `$top` of 1001 does not fit: the page size is 1000 and the limit 1000 + 1, which
  // equals that `$top` only by coincidence. A preference of 0 is raised to 1, giving a limit of 2.
  // `Seqs` pages by 50 with neither setting present, so that size comes with the set.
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
  // Without a server page size the clamped `$top` itself becomes the limit. A server size of 1000
  // would give 1001 here, as in the table above, and hide the clamping.
  config.page_size = std::nullopt;
  auto huge = lower_with(config, catalog(), Request{path::Target{path::Collection{"Items"}}, q, aliases, false, false});
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(page_of(*huge), (std::pair<std::int64_t, std::int64_t>{0, 9223372036854775807}));
}

// A chain reads from the root inwards, so the rightmost node runs first. Count stands above Filter
// but below Sort and Page: the total covers the rows the filter keeps, not just the two that
// `$top=2` returns.
TEST(LowerTest, ReadsCountSortAndPageInTheirOrder) {
  Read read;
  read.config.page_size = std::nullopt;
  struct Case {
    const char* query;
    const char* chain;
    std::optional<std::pair<std::int64_t, std::int64_t>> page;
  };
  // `$skip=5` brings in a Sort although the query names no order, since an offset has a stable
  // meaning only over ordered rows; its limit of -1 means the page has no upper bound. `$skip=0`
  // skips nothing and leaves the bare Scan.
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
  // `$orderby`, `$top` and `$skip` leave no trace in a count: there is no Sort, and the page is
  // {0, 0} rather than {1, 3}. Only the filter changes the number.
  EXPECT_EQ(chain(count->plan, count->root), "Page<Count<Filter<Scan");
  EXPECT_EQ(page_of(*count), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// Status 400 marks a filter that is wrong for this model or cannot be parsed, 501 one that is
// understood but not supported. The target narrows the fault to the name or path at issue, and
// falls back to `$filter` when the text does not parse.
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
    // An empty message in the table leaves the wording unchecked. The filter that breaks off after
    // `or` uses this, so only its status, code and target are fixed.
    if (*c.message != '\0') EXPECT_EQ(l.error().message(), c.message) << c.query;
    EXPECT_EQ(l.error().target(), c.target) << c.query;
  }
}

TEST(LowerTest, LambdasNestFourDeepAndNoDeeper) {
  // Lines/any(a0:a0/Lines/any(a1: ... a{n-1}/Amount gt 0 ...)), n levels deep.
  auto nested = [](int n) {
    // The text grows from the innermost test outwards, so the last variable comes first. For n = 2
    // it starts as `a1/Amount gt 0`, becomes `a0/Lines/any(a1:a1/Amount gt 0)`, and ends as
    // `Lines/any(a0:a0/Lines/any(a1:a1/Amount gt 0))`.
    std::string text = "a" + std::to_string(n - 1) + "/Amount%20gt%200";
    for (int i = n - 1; i >= 0; --i) {
      // The outermost lambda ranges over the set's own `Lines`; each inner one must go through the
      // variable of the lambda around it.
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
  // Four levels pass the nesting check; Lines then has no navigation named Lines.
  auto four = read("Items", nested(4));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().status(), 400) << four.error().message();
  // Both depths end in status 400, so the status cannot show which check refused the query. The
  // absence of the nesting message proves that four levels got past the limit and failed later, on
  // the name.
  EXPECT_EQ(four.error().message().find("nested more than"), std::string::npos) << four.error().message();
  expect_error(read("Items", nested(5)), 400, "QueryTooExpensive",
               "$filter: `any` and `all` are nested more than 4 levels deep", "$filter", "5 deep");
}

// A resumed read carries one value for each cursor column, in cursor order, and continues after
// that row instead of skipping a number of rows. The values are put into `resume` directly, so the
// test covers their use in the lowering and not the decoding of a token.
TEST(LowerTest, ResumeValuesPageAfterTheCursor) {
  Read read;
  read.config.page_size = 10;
  auto resumed = [&](std::vector<Value> values, std::string_view orderby) {
    auto parsed = query::parse_query(orderby, 8);
    // `EXPECT_TRUE` rather than `ASSERT_TRUE`, because a fatal assertion returns without a value
    // and would not compile in a lambda that returns one.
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
  // The keyset page also asks for one row past the page: 10 + 1 = 11.
  EXPECT_EQ(int_literal(ok->plan, page->window.keyset_take), 11);
  ASSERT_TRUE(ok->collection()->cursor_columns);
  // The cursor columns are positions in the shape's column list, not names, so they must be looked
  // up there. With no `$orderby` the cursor is `Code` alone.
  const std::vector<std::size_t> at = *ok->collection()->cursor_columns;
  ASSERT_EQ(at.size(), 1U);
  EXPECT_EQ(ok->shape()->cols.at(at[0]).prop.name.view(), "Code");
  // A nullable cursor column takes a null; the cursor is fetched even when not selected.
  auto narrow = resumed({Value::null(), Value::string("b")}, "$orderby=Name&$select=Qty");
  ASSERT_TRUE(narrow) << narrow.error().message();
  // Ordering by `Name` puts `Code` behind it as a second cursor column. Both are present although
  // `$select` names only `Qty`, because the next cursor cannot be built from a row that lacks
  // them.
  EXPECT_EQ(narrow->collection()->cursor_columns->size(), 2U);
  // In turn: an integer for the string column `Code`, two values for a cursor of one column, a
  // null for a column that takes none, and a value for an order by an expression instead of a
  // plain column. All get the same answer, so the client does not learn which check failed.
  for (auto bad : {resumed({Value::int64(1)}, ""), resumed({Value::string("a"), Value::string("b")}, ""),
                   resumed({Value::null()}, ""), resumed({Value::string("a")}, "$orderby=tolower(Name)")}) {
    expect_error(bad, 400, "InvalidQuery", "$skiptoken is not valid for this request", "$skiptoken", "bad token");
  }
}

// Null is judged by nullability alone, whatever the column's kind; other values must match the
// kind exactly. Nothing is converted: true does not pass as an integer, nor 1 as a string.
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
  // Decimals stand outside the table because their type can carry precision and scale, which a
  // bare kind cannot express. The value 15 fits both a column of precision 10 and scale 2 and one
  // without bounds.
  const Value dec = Value::decimal(ir::decimal::Decimal::from_i64(15));
  EXPECT_TRUE(collection::fits(dec, ir::types::ScalarType::decimal(10, 2), false));
  EXPECT_TRUE(collection::fits(dec, ir::types::ScalarType::decimal(), false));
}

TEST(LowerTest, RestrictedPropertiesCannotBeFilteredOn) {
  Read read;
  // One restricted property is enough to refuse the whole filter, even when the other side of the
  // `or` uses one that may be filtered on. Otherwise `Open` could be used to carry a test on
  // `Secret` along.
  expect_error(read("Restricted", "$filter=Secret%20eq%20'x'%20or%20Open%20eq%20'y'"), 400, "InvalidQuery",
               "`Secret` of `Restricted` cannot be filtered on (Capabilities.FilterRestrictions)", "$filter", "Secret");
  // `Open` passes by itself, which shows that the restriction belongs to the property and not to
  // the set.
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
  // `Open` needs no exemption, so listing it changes nothing: an exemption covers the names it
  // lists and does not switch the check off for the set.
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
  // The first member lists the columns that form a partition, the second names the version column.
  // Here the rows are grouped by `Path` and the one with the greatest `Version` is kept from each
  // group.
  parsed->query.newest = query::Query::Newest{{"Path"}, "Version"};
  const std::unordered_map<std::string, std::string> aliases;
  const path::Target target{path::Collection{"Files"}};
  auto l = lower_with(config, catalog(), Request{target, parsed->query, aliases, false, false});
  ASSERT_TRUE(l) << l.error().message();
  expect_valid(*l);
  // The order of nodes carries the meaning: the Window must number the rows before the Filter can
  // keep number 1, and Count comes after that Filter so that older versions are not counted. The
  // outer Project then drops the helper column.
  EXPECT_EQ(chain(l->plan, l->root), "Project<Page<Sort<Count<Filter<Window");
  // The chain text ends at the Window, so the Scan below it needs a check of its own.
  EXPECT_EQ(l->plan.node(first<node::Window>(l->plan, l->root)->input).kind(), std::string_view("Scan"));
  const auto* w = first<node::Window>(l->plan, l->root);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->partition.size(), 1U);
  EXPECT_EQ(field_name(l->plan, w->partition[0].expr), "Path");
  // The partition compares by the service's collation, which therefore decides which `Path` texts
  // count as the same and share one newest row.
  EXPECT_EQ(w->partition[0].collation, config.collation);
  ASSERT_EQ(w->order.size(), 1U);
  EXPECT_EQ(field_name(l->plan, w->order[0].expr), "Version");
  EXPECT_EQ(w->order[0].direction, ir::plan::Direction::Desc);
  // For versions 3, null and 7, descending order with nulls last numbers 7 as 1, 3 as 2 and null
  // as 3. A row without a version is thus kept only if its partition has no versioned row.
  EXPECT_EQ(w->order[0].nulls, ir::plan::NullsOrder::Last);
  ASSERT_EQ(w->functions.size(), 1U);
  EXPECT_EQ(w->functions[0].name.view(), "$newest");
  EXPECT_EQ(w->functions[0].func.kind, ir::plan::WindowFunc::Kind::RowNumber);
  const auto* f = first<node::Filter>(l->plan, l->root);
  ASSERT_NE(f, nullptr);
  const auto* eq = l->plan.arena().get(f->predicate).get<ir::expr::Compare>();
  ASSERT_NE(eq, nullptr);
  // The filter compares the helper column, by its exact name, with the literal 1. Renaming the
  // column in the Window without the Filter would leave this reference unresolved.
  EXPECT_EQ(field_name(l->plan, eq->lhs), "$newest");
  EXPECT_EQ(int_literal(l->plan, eq->rhs), 1);
  // The row number is not one of the response's columns.
  EXPECT_EQ(l->shape()->cols.size(), 3U);
  const auto* back = l->plan.node(l->root).get<node::Project>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->items.size(), 3U);

  // A name the set lacks is the engine's fault, not the client's.
  parsed->query.newest = query::Query::Newest{{"Nope"}, "Version"};
  // The request is the same one that succeeded above apart from the partition name, so the failure
  // can come only from `Nope`.
  auto broken = lower_with(config, catalog(), Request{target, parsed->query, aliases, false, false});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
}

TEST(LowerTest, AUnionReadsItsMembersWithTypedNullsForWhatTheyLack) {
  Read read;
  // With a server page size a Page would sit on top of the plan; without one the Union is the root
  // and can be read from it directly.
  read.config.page_size = std::nullopt;
  auto l = read("AllAB", "");
  ASSERT_TRUE(l) << l.error().message();
  const auto* u = l->plan.node(l->root).get<node::Union>();
  ASSERT_NE(u, nullptr) << chain(l->plan, l->root);
  ASSERT_EQ(u->inputs.size(), 1U);
  const auto* p = l->plan.node(u->inputs[0]).get<node::Project>();
  ASSERT_NE(p, nullptr);
  // A member's items line up by position with the union's columns, so one the member lacks still
  // needs an item. Leaving out C would give this input two columns where the union declares three.
  ASSERT_EQ(p->items.size(), 3U);
  EXPECT_EQ(field_name(l->plan, p->items[0].expr), "A");
  // C is a typed null: a case whose one branch never holds and yields a string.
  const auto* none = l->plan.arena().get(p->items[2].expr).get<ir::expr::Case>();
  ASSERT_NE(none, nullptr);
  // The branch is never taken, so the result is null, while its string literal is what gives the
  // expression a type. A bare null would not say that C is a string.
  ASSERT_EQ(none->arms.size(), 1U);
  const auto* zero = l->plan.arena().get(none->arms[0].then).get<ir::expr::Literal>();
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->value.kind(), Value::Kind::String);
  expect_valid(*l);

  // A member's required column is read as nullable, as the union declares it.
  auto mixed = read("Mixed", "$filter=A%20gt%201");
  ASSERT_TRUE(mixed) << mixed.error().message();
  expect_valid(*mixed);
  // The filter adds work around the union, so the Union is looked up among all the plan's nodes
  // instead of being taken from the root.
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
  // The second member's A is wrapped in a Case rather than read as a plain field, which makes a
  // column that cannot be null count as nullable. B needs no such change and stays a field.
  EXPECT_NE(mixed->plan.arena().get(required[0].expr).get<ir::expr::Case>(), nullptr);
  EXPECT_EQ(field_name(mixed->plan, required[1].expr), "B");
}

// A set the catalog lacks is a 404 that names the resource and has no target, because the fault
// lies in the path and not in a query option.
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
  // Since `@p` reads as null, `Name eq @p` becomes a null test and not a comparison. In SQL terms
  // `Name = NULL` would never hold, so rows without a name would be missed.
  EXPECT_NE(test.get<ir::expr::IsNull>(), nullptr) << ir::expr::kind_name(test.kind());
  // The search for aliases must recognise a quoted string whether its quotes are plain or written
  // as `%27`; otherwise `p` would be added as an alias in one of the two spellings.
  for (const char* text : {"Name eq '@p'", "Name%20eq%20%27@p%27"}) {
    const auto o = Lowerer::options(read.config, {}, text);
    EXPECT_FALSE(o.aliases.contains("p")) << text;
  }
  // A value the request gives is kept as its text, "1" for `q`, and a name used without a value is
  // filled in with the text "null".
  const auto o = Lowerer::options(read.config, {{"q", "1"}}, "Name eq @p and Qty eq @q");
  EXPECT_EQ(o.aliases.at("p"), "null");
  EXPECT_EQ(o.aliases.at("q"), "1");
}

// Such targets should have been routed elsewhere, so reaching the lowering is an internal fault:
// the client gets a 500, and the test looks for the cause in the log.
TEST(LowerTest, OperationsAndSetWritesAreNotReads) {
  Read read;
  path::Called call;
  call.name = "rebuild";
  auto logged = [&](path::Target target) {
    auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The receiver is global, so it is swapped in just for the one read and reset before any
    // check. The trace level lets events of every severity through, which makes the count below
    // meaningful.
    platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
    auto l = read.path(std::move(target), "");
    platform::log::testing::reset_global();
    EXPECT_FALSE(l);
    if (!l) EXPECT_EQ(l.error().status(), 500);
    const auto events = recorder->events();
    // Exactly one event is expected. With any other number the text becomes, for example, `events:
    // 0`, so the searches below fail and print how many there were.
    return events.size() == 1 ? events[0].payload : std::string("events: ") + std::to_string(events.size());
  };
  const std::string operation = logged(path::Target{path::Operation{"Items", call, std::nullopt}});
  EXPECT_NE(operation.find("the operation `rebuild` reached the lowering of a read"), std::string::npos) << operation;
  const std::string write = logged(path::Target{path::FilterEach{"Items", "Qty%20gt%201"}});
  EXPECT_NE(write.find("a set-based write reached the lowering of a read"), std::string::npos) << write;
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
    // Each case starts from the same syntax error and only its kind is replaced, so differences in
    // status and code can come from the kind alone. The message and target must stay the same for
    // all, with the first number, 7, as the reported position.
    oq::ParseError e = oq::ParseError::syntax("expected an operand", 7, 8);
    e.kind = c.kind;
    const auto out = parse_error("$filter", e);
    EXPECT_EQ(out.status(), c.status);
    EXPECT_EQ(out.code(), c.code);
    EXPECT_EQ(out.message(), "$filter: expected an operand (at position 7)");
    EXPECT_EQ(out.target(), std::optional<std::string_view>("$filter"));
  }
}

// Checking goes on after the first fault: `Nope`, the text compared with `Qty`, and `Other` each
// give a detail, so a client can correct them in one go. The error itself repeats the first
// detail, with `$filter: ` put before its message.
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

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
