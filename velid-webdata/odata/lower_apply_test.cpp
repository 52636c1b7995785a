// The $apply lowering on its own: the nodes its transformations add, the
// columns an aggregation's rows have, the rollup levels and their limits, and
// its refusals.
#include "velid-webdata/odata/testing/lower_fixture.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

// Wide: key Id and the Int64 columns P0 .. P62.
const ServiceCatalog& wide_catalog() {
  // A function-local static is initialised once, on the first call, so the wide catalog is
  // resolved one time and then shared by each wide_read.
  static const ServiceCatalog c = [] {
    // Id and 63 columns make 64 properties. The 63 let rollup_of(0, 63, ...) name only columns
    // that exist, so its refusal is about the number of names and not about an unknown one.
    std::vector<Property> props{Property::required("Id", EdmType::int64())};
    for (int i = 0; i < 63; ++i) props.push_back(Property::make(SharedStr("P" + std::to_string(i)), EdmType::int64()));
    auto resolved = ServiceCatalog{}.with(set_of("Wide", std::move(props), {"Id"})).resolve();
    EXPECT_TRUE(resolved);
    return std::move(*resolved);
  }();
  return c;
}

// Parses and lowers one $apply against the wide catalog, which the Read fixture of the other tests
// does not use. A failed lowering is returned and not asserted, because some callers expect the
// refusal.
Result<Lowered> wide_read(std::string_view apply) {
  auto parsed = query::parse_query("$apply=" + std::string(apply), 8);
  EXPECT_TRUE(parsed);
  ServiceConfig config = ServiceConfig::make("svc");
  // With no page size the service adds no page of its own, so the nodes in the plan come from the
  // $apply text.
  config.page_size = std::nullopt;
  return lower_with(config, wide_catalog(),
                    Request{path::Target{path::Collection{"Wide"}}, parsed->query, parsed->aliases, false, false});
}

// "rollup(P<from>,...,P<from+n-1>)", with $all first when asked.
std::string rollup_of(int from, int n, bool all) {
  std::string out = all ? "rollup($all" : "rollup(";
  // The comma is left out only before the first name when no $all precedes it: (4, 2, false) gives
  // "rollup(P4,P5)" and (4, 2, true) gives "rollup($all,P4,P5)".
  for (int i = 0; i < n; ++i) out += (i == 0 && !all ? "" : ",") + std::string("P") + std::to_string(from + i);
  return out + ")";
}

// Counts over all nodes the plan holds, not just those reached from the root, so a node that was
// added but left unconnected would be counted too.
std::size_t count_of(const Lowered& l, std::string_view kind) {
  std::size_t n = 0;
  for (const auto& node : l.plan.nodes()) n += node.kind() == kind ? 1 : 0;
  return n;
}

// The pointer refers into `l` and is valid only as long as `l` is. Hidden columns are found as
// well, which the "$rolled" check needs. The read must have a shape, since shape() is dereferenced
// without a check.
const ShapeCol* col(const Lowered& l, std::string_view name) {
  for (const ShapeCol& c : l.shape()->cols) {
    if (c.prop.name.view() == name) return &c;
  }
  return nullptr;
}

// The chain texts name the root first and the scan last, so a transformation that is written later
// in the query stands further to the left.
TEST(ApplyLowerTest, TransformationsAddTheirNodesInOrder) {
  Read read;
  read.config.page_size = std::nullopt;
  auto identity = read("Items", "$apply=identity");
  ASSERT_TRUE(identity) << identity.error().message();
  // identity adds no node, and without paging no sort is added either, so the bare scan is the
  // whole plan.
  EXPECT_EQ(chain(identity->plan, identity->root), "Scan");

  // 18446744073709551615 is 2^64-1, which an Int64 literal cannot hold. It is clamped to 2^63-1; a
  // plain conversion would give -1, the number page_of uses for "no limit".
  auto huge = read("Items", "$apply=top(18446744073709551615)");
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(page_of(*huge), (std::pair<std::int64_t, std::int64_t>{0, 9223372036854775807}));
  // skip(0) still makes a Page node: offset 0, and -1 because no limit was given.
  auto skip = read("Items", "$apply=skip(0)");
  ASSERT_TRUE(skip);
  EXPECT_EQ(page_of(*skip), (std::pair<std::int64_t, std::int64_t>{0, -1}));

  // The later orderby replaces the earlier: the page is sorted by Qty, then the key.
  auto twice = read("Items", "$apply=orderby(Name)/orderby(Qty)/top(2)");
  ASSERT_TRUE(twice) << twice.error().message();
  // Two sorts come from the two orderby steps and the third, directly below the Page, from top.
  // That one adds the key Code after Qty, so that rows with equal Qty have a fixed order and the
  // two rows kept are well defined.
  EXPECT_EQ(chain(twice->plan, twice->root), "Page<Sort<Sort<Sort<Scan");
  EXPECT_EQ(sort_of(*twice), (std::vector<std::string>{"Qty asc", "Code asc"}));
  expect_valid(*twice);

  // The filter must end up below the Aggregate: `n` counts only rows with Qty above 1. Above it,
  // Qty would no longer be a column to filter on.
  auto filtered = read("Items", "$apply=filter(Qty%20gt%201)/groupby((Name),aggregate($count%20as%20n))");
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(chain(filtered->plan, filtered->root), "Aggregate<Filter<Scan");
  expect_valid(*filtered);
}

// Checks the type and nullability each aggregation method gives its column, then how `first` is
// lowered, then the refusals with their exact wording.
TEST(ApplyLowerTest, AggregatedColumnsHaveTheMethodsTypes) {
  Read read;
  read.config.page_size = std::nullopt;
  auto l = read("Items",
                "$apply=groupby((Customer/Name),aggregate(CustId%20with%20sum%20as%20s,CustId%20with%20average%20as%"
                "20a,Qty%20with%20countdistinct%20as%20d,Name%20with%20VelidData.first%20as%20f,$count%20as%20n))");
  ASSERT_TRUE(l) << l.error().message();
  struct Want {
    const char* name;
    EdmType ty;
    bool nullable;
  };
  // The sum, the average and the first value are nullable because a group may hold nothing but
  // nulls. The two counts have a number for such a group too, so they are not.
  const Want wants[] = {
      {"Customer/Name", EdmType::string(), true},
      {"s", EdmType::int64(), true},  // the sum of an Int32
      {"a", EdmType::decimal(std::nullopt, std::nullopt), true},
      {"d", EdmType::int64(), false},
      {"f", EdmType::string(), true},
      {"n", EdmType::int64(), false},
  };
  // Columns are looked up by name, so their order in the shape is not checked here.
  for (const Want& w : wants) {
    const ShapeCol* c = col(*l, w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->prop.ty, w.ty) << w.name;
    EXPECT_EQ(c->prop.nullable, w.nullable) << w.name;
  }
  // Measures stand in the order of the aggregate list: s is 0, a is 1, d is 2 and f is 3. `first`
  // has no function of its own in the plan; it is the minimum, and for text the minimum depends on
  // the collation, hence the check for "de".
  const auto* agg = first<node::Aggregate>(l->plan, l->root);
  ASSERT_NE(agg, nullptr);
  // The first name compares under its declared collation.
  EXPECT_EQ(agg->measures[3].func.kind, ir::plan::AggFunc::Kind::Min);
  ASSERT_TRUE(agg->measures[3].collation);
  EXPECT_EQ(agg->measures[3].collation->name.view(), "de");
  expect_valid(*l);

  struct Refusal {
    const char* apply;
    std::uint16_t status;
    const char* message;
  };
  // Status 400 marks a query that is wrong in itself, such as a sum over text or an alias used
  // twice. Status 501 marks a form that is understood but not supported.
  const Refusal refusals[] = {
      {"aggregate(Name%20with%20sum%20as%20s)", 400, "`s`: sum and average need a numeric value, not Edm.String"},
      {"groupby((Customer))", 501,
       "$apply: grouping by the navigation property `Customer` is not supported; group by a property of it "
       "(`Customer/Name`)"},
      {"groupby((Lines/Amount))", 501,
       "$apply: grouping by `Lines/Amount` is not supported: only paths of single-valued navigation properties "
       "ending in a property"},
      {"aggregate($count%20as%20n)/ancestors($root/Items,H,Code,filter(Qty%20eq%201))", 501,
       "$apply: a hierarchy transformation after an aggregation is not supported"},
      {"aggregate(Name%20with%20countdistinct%20as%20n,Qty%20with%20max%20as%20n)", 400,
       "the alias `n` is already a grouped property or alias"},
  };
  // The whole message is compared, so a change of wording in the lowering has to be repeated here.
  // All of these refusals name $apply as their target.
  for (const Refusal& r : refusals) {
    auto e = read("Items", std::string("$apply=") + r.apply);
    ASSERT_FALSE(e) << r.apply;
    EXPECT_EQ(e.error().status(), r.status) << r.apply;
    EXPECT_EQ(e.error().message(), r.message) << r.apply;
    EXPECT_EQ(e.error().target(), "$apply") << r.apply;
  }
  // A property that cannot be filtered on cannot be filtered, grouped or aggregated on in $apply either.
  for (const char* apply :
       {"filter(Secret%20eq%20'a')", "groupby((Secret))", "aggregate(Secret%20with%20max%20as%20m)"}) {
    // The wording is that of Lowerer::check_filterable, although these queries have no $filter
    // option: grouping by a property or taking its maximum is held to the same restriction as
    // filtering on it.
    auto e = read("Restricted", std::string("$apply=") + apply);
    ASSERT_FALSE(e) << apply;
    EXPECT_EQ(e.error().message(), "`Secret` of `Restricted` cannot be filtered on (Capabilities.FilterRestrictions)")
        << apply;
  }
  // The counterpart: another property of the same set can be grouped, so the restriction applies
  // to the property and not to the set.
  EXPECT_TRUE(read("Restricted", "$apply=groupby((Open))"));
}

// A concatenation's element as text: "concat(concat('[',Code),']')", "string(Qty)".
std::string element_of(const ir::plan::Plan& plan, ExprId e) {
  // Turns the expression into text recursively, so that a test can compare a whole tree with one
  // string. Forms it does not know come out as "?", which then fails the comparison.
  const ir::expr::Expr& x = plan.arena().get(e);
  if (const auto* c = x.get<ir::expr::Call>(); c != nullptr && c->func == ir::expr::Func::Concat) {
    std::string out = "concat(";
    // Nested calls keep their nesting: the prefix is joined first and the suffix around it, as in
    // "concat(concat('[',Code),']')".
    for (std::size_t i = 0; i < c->args.size(); ++i) out += (i == 0 ? "" : ",") + element_of(plan, c->args[i]);
    return out + ")";
  }
  // Any cast is written as "string(...)"; the target type of the cast is not looked at.
  if (const auto* c = x.get<ir::expr::Cast>()) return "string(" + element_of(plan, c->operand) + ")";
  // Only string literals are written out. A literal of another kind falls through to the field
  // check and becomes "?".
  if (const auto* lit = x.get<ir::expr::Literal>(); lit != nullptr && lit->value.kind() == Value::Kind::String) {
    return "'" + lit->value.as_string().str() + "'";
  }
  const auto* f = x.get<ir::expr::Field>();
  // A field of a lambda variable is not a property of the row itself, so it is not written as a
  // path.
  if (f == nullptr || f->var) return "?";
  std::string path;
  // "Customer/Name" reads the same whether the field holds it as two segments or as one segment
  // containing the slash.
  for (const auto& seg : f->path) path += (path.empty() ? "" : "/") + seg.str();
  return path;
}

TEST(ApplyLowerTest, ConcatenationsJoinAndOrderTheirValues) {
  Read read;
  read.config.page_size = std::nullopt;
  // `element` is the text that is joined and `order` the key it is sorted by; the two differ when
  // numbers or decorated values are not distinct. An empty order_collation means that the key must
  // carry no collation.
  struct Case {
    const char* apply;
    const char* separator;
    const char* element;
    const char* order;  // the order key, as an element
    std::optional<const char*> order_collation;
    bool distinct;
  };
  // The cases keep c_str() pointers into these three strings, so the strings must be declared
  // first and live as long as the table.
  const std::string codepoint = ir::collation::to_string(ir::collation::Collation::codepoint());
  // The collation of the service configuration, expected for text properties that declare none of
  // their own.
  const std::string fallback = ir::collation::to_string(read.config.collation);
  const std::string de = ir::collation::to_string(ir::collation::named("de", ir::collation::CaseMode::Sensitive));
  // With distinct values the order key is the joined text itself. For Qty this means that 10 comes
  // before 9, since '1' sorts before '9' by codepoint, while the plain concatenation orders by the
  // number and puts 9 first.
  const Case cases[] = {
      // No joiners: ", ", values ordered as they are, under the declared collation.
      {"aggregate(Name%20with%20VelidData.concat%20as%20c)", ", ", "Name", "Name", de.c_str(), false},
      // A number is joined as text but ordered as a number, without a collation.
      {"aggregate(Qty%20with%20VelidData.concat%20as%20c)", ", ", "string(Qty)", "Qty", std::nullopt, false},
      // Declared joiners decorate every value; distinct values order by the decorated text.
      {"aggregate(Code%20with%20VelidData.concatDistinct%20as%20c)", ";", "concat(concat('[',Code),']')",
       "concat(concat('[',Code),']')", fallback.c_str(), true},
      {"aggregate(Qty%20with%20VelidData.concatDistinct%20as%20c)", ", ", "string(Qty)", "string(Qty)",
       codepoint.c_str(), true},
      // A navigation path's joiners are those its target set declares.
      {"aggregate(Customer/Name%20with%20VelidData.concat%20as%20c)", " | ", "concat(concat('<',Customer/Name),'>')",
       "Customer/Name", fallback.c_str(), false},
  };
  for (const Case& c : cases) {
    auto l = read("Items", std::string("$apply=") + c.apply);
    ASSERT_TRUE(l) << c.apply << ": " << l.error().message();
    const auto* agg = first<node::Aggregate>(l->plan, l->root);
    ASSERT_NE(agg, nullptr) << c.apply;
    // Stops the test before measures[0] is read from an empty list.
    ASSERT_EQ(agg->measures.size(), 1U) << c.apply;
    const ir::plan::Measure& m = agg->measures[0];
    EXPECT_EQ(m.func.kind, ir::plan::AggFunc::Kind::Concat) << c.apply;
    EXPECT_EQ(m.func.separator.view(), c.separator) << c.apply;
    EXPECT_EQ(m.distinct, c.distinct) << c.apply;
    ASSERT_TRUE(m.arg) << c.apply;
    EXPECT_EQ(element_of(l->plan, *m.arg), c.element) << c.apply;
    ASSERT_EQ(m.order.size(), 1U) << c.apply;
    EXPECT_EQ(m.order[0].direction, ir::plan::Direction::Asc) << c.apply;
    EXPECT_EQ(m.order[0].nulls, ir::plan::NullsOrder::First) << c.apply;
    EXPECT_EQ(element_of(l->plan, m.order[0].expr), c.order) << c.apply;
    const auto& oc = m.order[0].collation;
    // Both sides become optional strings, so the texts are compared and not the addresses, and "no
    // collation" equals only "no collation".
    EXPECT_EQ(oc ? std::optional<std::string>(ir::collation::to_string(*oc)) : std::nullopt,
              c.order_collation ? std::optional<std::string>(*c.order_collation) : std::nullopt)
        << c.apply;
    // The result is a nullable string whatever the input was, numbers included, since a group
    // without values has nothing to join.
    const ShapeCol* col_c = col(*l, "c");
    ASSERT_NE(col_c, nullptr) << c.apply;
    EXPECT_EQ(col_c->prop.ty, EdmType::string()) << c.apply;
    EXPECT_TRUE(col_c->prop.nullable) << c.apply;
    expect_valid(*l);
  }
}

// The first loop covers the methods an encoded property accepts, the second those it refuses.
TEST(ApplyLowerTest, EncodedValuesAggregateOnlyAsValuesOrSums) {
  Read read;
  read.config.page_size = std::nullopt;
  for (const char* prop : {"Id", "Serial"}) {
    const std::string p(prop);
    // Builds one query with four measures over the property that also groups the rows:
    // "groupby((Id),aggregate(Id with min as a,Id with max as b,...))", with %20 for each space.
    // The commas belong to the first three list entries.
    std::string apply = "$apply=groupby((";
    apply += p;
    apply += "),aggregate(";
    for (const char* m : {"min%20as%20a,", "max%20as%20b,", "VelidData.first%20as%20c,", "sum%20as%20d"}) {
      apply += p;
      apply += "%20with%20";
      apply += m;
    }
    apply += "))";
    auto kept = read("Tickets", apply);
    ASSERT_TRUE(kept) << prop << ": " << kept.error().message();
    // Each keeps the property's codec, so the rows are written in its text.
    for (const char* name : {"a", "b", "c", "d"}) {
      // The type is compared with the one the catalog gives the property, so a result that fell
      // back to a plain number type would fail here.
      EXPECT_EQ(col(*kept, name)->prop.ty, catalog().set("Tickets")->prop(p)->ty) << prop << " " << name;
    }
    expect_valid(*kept);
  }
  const char* codec_of[][2] = {{"Id", "Int64Text"}, {"Serial", "UInt128Padded20"}};
  for (const auto& [prop, codec] : codec_of) {
    for (const char* method : {"countdistinct", "average", "VelidData.concat", "VelidData.concatDistinct"}) {
      const std::string apply = std::string("$apply=aggregate(") + prop + "%20with%20" + method + "%20as%20n)";
      // The message starts with the alias, not the property, and names the codec; the expected
      // text is put together from the codec_of table.
      expect_error(read("Tickets", apply), 400, "InvalidQuery",
                   std::string("`n`: the property is encoded as ") + codec +
                       " on the wire; this aggregation does not apply to it",
                   "$apply", apply);
    }
  }
}

// A rollup of n names makes n levels, or n+1 with $all, and several rollups in one groupby
// multiply their levels.
TEST(ApplyLowerTest, RollupsMakeBoundedLevels) {
  struct Case {
    std::string rollups;
    std::size_t levels;  // 0: refused
  };
  // The numbers are 4*4 = 16, 5*5 = 25 and, for three rollups of three names with $all, 4*4*4 =
  // 64, which is over the limit of 32 and so refused.
  const Case cases[] = {
      {rollup_of(0, 4, false) + "," + rollup_of(4, 4, false), 16},
      {rollup_of(0, 4, true) + "," + rollup_of(4, 4, true), 25},
      {rollup_of(0, 3, true) + "," + rollup_of(3, 3, true) + "," + rollup_of(6, 3, true), 0},
  };
  for (const Case& c : cases) {
    auto l = wide_read("groupby((" + c.rollups + "),aggregate($count%20as%20n))");
    if (c.levels == 0) {
      ASSERT_FALSE(l) << c.rollups;
      EXPECT_EQ(l.error().status(), 400);
      EXPECT_EQ(l.error().code(), "QueryTooExpensive");
      EXPECT_EQ(l.error().message(), "$apply: the rollups produce more than 32 levels");
      // The refused case has no plan, so the node counts below must not be reached.
      continue;
    }
    ASSERT_TRUE(l) << c.rollups << " " << l.error().message();
    // Each level is an Aggregate of its own, and a single Union brings them together.
    EXPECT_EQ(count_of(*l, "Aggregate"), c.levels) << c.rollups;
    EXPECT_EQ(count_of(*l, "Union"), 1U);
  }
  // 63 names would also make 63 levels, over the limit of 32. That the message speaks of the names
  // shows that their number is checked before the levels are.
  auto many = wide_read("groupby((" + rollup_of(0, 63, false) + "))");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "rollup names too many properties");

  // The level masks of rollup($all,a,b): 0, 2 and 3.
  Read read;
  read.config.page_size = std::nullopt;
  auto three = read("Items", "$apply=groupby((rollup($all,Name,Qty)),aggregate($count%20as%20n))");
  ASSERT_TRUE(three) << three.error().message();
  std::vector<std::int64_t> masks;
  for (const auto& n : three->plan.nodes()) {
    const auto* p = n.get<node::Project>();
    // A level's projection is recognised by "$rolled" as its last item; other projections are
    // passed over.
    if (p == nullptr || p->items.empty() || p->items.back().name.view() != "$rolled") continue;
    // The masks are collected in node order, so the comparison below fixes the order of the levels
    // as well as their values.
    masks.push_back(*int_literal(three->plan, p->items.back().expr));
  }
  EXPECT_EQ(masks, (std::vector<std::int64_t>{0, 2, 3}));
  // "$rolled" is read but not shown.
  ASSERT_NE(col(*three, "$rolled"), nullptr);
  // The column has to stay in the shape for the response to be built from it, but a client must
  // not see it.
  EXPECT_FALSE(col(*three, "$rolled")->visible);
  expect_valid(*three);
}

TEST(ApplyLowerTest, RollupNamesShapeTheResponseAndItsOrder) {
  Read read;
  read.config.page_size = std::nullopt;
  // The rollup columns in the bit order of "$rolled"; an unlimited read of them is still sorted.
  auto rolled = read("Items", "$apply=groupby((Code,rollup(Name,Qty)),aggregate($count%20as%20n))");
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->shape()->keys, (std::vector<SharedStr>{SharedStr("Name"), SharedStr("Qty")}));
  // There is no Page, yet there is a Sort: in Lowerer::collection, rollup columns are by
  // themselves a reason to sort.
  EXPECT_EQ(chain(rolled->plan, rolled->root), "Sort<Union");
  EXPECT_FALSE(sort_of(*rolled).empty());
  expect_valid(*rolled);
  // A later aggregation's rows have no rollup columns, and no aggregation none at all.
  for (const char* q : {"$apply=groupby((rollup(Name,Qty)),aggregate($count%20as%20n))/groupby((n))",
                        "$apply=groupby((Name))", "$filter=Qty%20gt%201"}) {
    auto l = read("Items", q);
    ASSERT_TRUE(l) << q << " " << l.error().message();
    // In the first query the outer groupby((n)) makes new rows, so the rollup columns of the inner
    // one must not linger in the shape.
    EXPECT_TRUE(l->shape()->keys.empty()) << q;
  }

  // Aggregated rows continue by offset: no cursor on a keyset set's first page, and a cursor token is refused.
  Read paged;
  // A page size is set this time, because only a paged read could offer a cursor at all.
  paged.config.page_size = 10;
  auto keyset = paged("Seqs", "$apply=groupby((Name))");
  ASSERT_TRUE(keyset) << keyset.error().message();
  ASSERT_NE(keyset->collection(), nullptr);
  EXPECT_TRUE(keyset->collection()->page_size);
  // The page size is still there but the cursor columns are not, so the next page is reached by
  // offset.
  EXPECT_FALSE(keyset->collection()->cursor_columns);
  auto parsed = query::parse_query("$apply=groupby((Name))", 8);
  ASSERT_TRUE(parsed);
  // The resume values are put straight into the parsed query, so no token text has to be made.
  // With $apply the lowering has no sort properties to match them with, and refuses the token.
  parsed->query.resume = std::vector<Value>{Value::string("b")};
  const path::Target target{path::Collection{"Items"}};
  expect_error(lower_with(paged.config, catalog(), Request{target, parsed->query, parsed->aliases, false, false}), 400,
               "InvalidQuery", "$skiptoken is not valid for this request", "$skiptoken", "resumed aggregation");
}

// null_of writes a null of a given type as a case expression with one arm that is never taken; the
// value in that arm only supplies the type.
TEST(ApplyLowerTest, TypedNullsCarryTheirTypesScalar) {
  using K = EdmType::Kind;
  struct Case {
    EdmType ty;
    Value::Kind zero;
  };
  // Several Edm types share one scalar: Byte and Int32 are both carried as Int64, and Single as
  // Double. For an encoded type the codec's stored form decides.
  const Case cases[] = {
      {EdmType::string(), Value::Kind::String},
      {EdmType::of(K::Boolean), Value::Kind::Boolean},
      {EdmType::of(K::Byte), Value::Kind::Int64},
      {EdmType::int32(), Value::Kind::Int64},
      {EdmType::of(K::Single), Value::Kind::Double},
      {EdmType::decimal(5, 2), Value::Kind::Decimal},
      {EdmType::of(K::Date), Value::Kind::Date},
      {EdmType::of(K::TimeOfDay), Value::Kind::TimeOfDay},
      {EdmType::of(K::DateTimeOffset), Value::Kind::DateTimeOffset},
      {EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::Int64)), Value::Kind::Int64},
      {EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::UInt128)), Value::Kind::UInt128},
  };
  const ServiceConfig config = ServiceConfig::make("svc");
  const std::unordered_map<std::string, std::string> aliases;
  for (const Case& c : cases) {
    // A new Lowerer for each type keeps the expressions of one case out of the arena of the next.
    Lowerer l(config, catalog(), aliases, false, false);
    auto e = l.null_of(c.ty);
    ASSERT_TRUE(e) << c.ty.debug_name();
    const auto* kase = l.plan.arena().get(*e).get<ir::expr::Case>();
    ASSERT_NE(kase, nullptr) << c.ty.debug_name();
    // There must be just this one arm. A second arm that could match would let a value other than
    // null come out.
    ASSERT_EQ(kase->arms.size(), 1U);
    const auto* never = l.plan.arena().get(kase->arms[0].when).get<ir::expr::Literal>();
    ASSERT_NE(never, nullptr);
    EXPECT_EQ(never->value, Value::boolean(false)) << c.ty.debug_name();
    const auto* zero = l.plan.arena().get(kase->arms[0].then).get<ir::expr::Literal>();
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->value.kind(), c.zero) << c.ty.debug_name();
  }
  for (const K k : {K::Duration, K::Guid, K::Binary}) {
    Lowerer l(config, catalog(), aliases, false, false);
    auto e = l.null_of(EdmType::of(k));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().status(), 501);
    EXPECT_EQ(e.error().message(), "a union cannot carry a property of type " + std::string(EdmType::of(k).name()));
    // null_of does not know which query option led to it, so its error names no target.
    EXPECT_FALSE(e.error().target());
  }
}

// Docs: key Id and the Edm.Binary property Photo. Bytes have no order: they
// are refused wherever an ordering, a min/max or a grouping would need one,
// and an $apply orderby is refused in $orderby's words.
TEST(ApplyLowerTest, BinaryValuesAreNeitherOrderedNorGrouped) {
  static const ServiceCatalog docs = [] {
    auto resolved = ServiceCatalog{}
                        .with(set_of("Docs",
                                     {Property::required("Id", EdmType::int64()),
                                      Property::make("Photo", EdmType::of(EdmType::Kind::Binary))},
                                     {"Id"}))
                        .resolve();
    EXPECT_TRUE(resolved);
    return std::move(*resolved);
  }();
  struct Case {
    std::string_view query;
    std::string_view message;
    std::string_view target;
  };
  const Case cases[] = {
      {"$apply=aggregate(Photo%20with%20max%20as%20m)", "`m`: Edm.Binary values cannot be compared by min or max",
       "$apply"},
      {"$apply=aggregate(Photo%20with%20min%20as%20m)", "`m`: Edm.Binary values cannot be compared by min or max",
       "$apply"},
      {"$apply=groupby((Photo))", "`Photo`: binary values cannot be grouped", "$apply"},
      {"$orderby=Photo", "$orderby: binary values cannot be sorted", "$orderby"},
      {"$apply=orderby(Photo)", "$orderby: binary values cannot be sorted", "$orderby"},
  };
  // All of these queries parse; that Photo is binary is known only from the catalog, so the
  // refusal comes from the lowering.
  for (const Case& c : cases) {
    auto parsed = query::parse_query(c.query, 8);
    ASSERT_TRUE(parsed) << c.query;
    ServiceConfig config = ServiceConfig::make("svc");
    config.page_size = std::nullopt;
    const auto r = lower_with(
        config, docs, Request{path::Target{path::Collection{"Docs"}}, parsed->query, parsed->aliases, false, false});
    expect_error(r, 400, "InvalidQuery", c.message, c.target, c.query);
  }
}

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
