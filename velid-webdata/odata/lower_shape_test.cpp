// The shapes the read lowering makes: the columns a selection keeps,
// expansions and their counts, orderings ending in the key, navigation
// joins, collations, encoded values and property paths.
#include "velid-webdata/odata/testing/lower_fixture.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

// The checks run on the shape's column list, not on rows. `cols` renders it in order, so the order
// of the columns is tested along with their names.
TEST(LowerTest, SelectionDecidesTheColumns) {
  Read read;
  // The page size is cleared because the plan of a bare read is expected below to be a lone Scan.
  read.config.page_size = std::nullopt;
  auto cols = [](const Lowered& l) {
    std::vector<std::string> out;
    // A trailing `*` marks a column the shape carries but does not show, so `Code*` means fetched
    // and hidden.
    for (const ShapeCol& c : l.shape()->cols) out.push_back(c.prop.name.str() + (c.visible ? "" : "*"));
    return out;
  };
  auto none = read("Items", "");
  auto star = read("Items", "$select=*");
  // A star next to a name wins over the name: `Name,*` must give the same columns, in the same
  // order, as no $select at all.
  auto star_too = read("Items", "$select=Name,*");
  ASSERT_TRUE(none && star && star_too);
  EXPECT_EQ(cols(*none), cols(*star));
  EXPECT_EQ(cols(*none), cols(*star_too));
  EXPECT_FALSE(star->shape()->is_explicit);
  EXPECT_EQ(chain(star->plan, star->root), "Scan");

  // `Customer` is a navigation property and adds no column. The key `Code` was not asked for, yet
  // it is added after the selected names, and visibly.
  auto with_nav = read("Items", "$select=Name,Customer");
  ASSERT_TRUE(with_nav);
  EXPECT_EQ(cols(*with_nav), (std::vector<std::string>{"Name", "Code"}));
  EXPECT_TRUE(with_nav->shape()->is_explicit);

  // Turning `select_keys` off hides the key instead of dropping it: `Code` stays in the shape as
  // an invisible column. The setting holds for the reads in the rest of this test.
  read.config.select_keys = false;
  auto no_keys = read("Items", "$select=Name");
  ASSERT_TRUE(no_keys);
  EXPECT_EQ(cols(*no_keys), (std::vector<std::string>{"Name", "Code*"}));

  expect_error(read("Items", "$select=$x"), 400, "InvalidQuery", "$select: `$x` is not a property of `Items`", "$x",
               "$x");

  // Plain names are taken as written; spaced out, the same list is parsed.
  // Both give the same columns, or the same refusal.
  for (const char* list : {"Qty,Name", "Name,Qty,Name", "Customer,Qty", "Nope,Qty", "Qty,Nope", "Code"}) {
    // `Qty,Name` is sent once as is and once as `%20Qty,%20Name`. A repeated name, as in
    // `Name,Qty,Name`, has no fixed expectation here; the two forms just have to treat it alike.
    const std::string plain = list;
    std::string spaced;
    for (const char c : plain) spaced += c == ',' ? std::string(",%20") : std::string(1, c);
    auto a = read("Items", "$select=" + plain);
    auto b = read("Items", "$select=%20" + spaced);
    // Agreement on success comes first, because the branches below read either both errors or both
    // values.
    ASSERT_EQ(a.has_value(), b.has_value()) << list;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << list;
      EXPECT_EQ(a.error().target(), b.error().target()) << list;
      continue;
    }
    EXPECT_EQ(cols(*a), cols(*b)) << list;
    EXPECT_TRUE(a->shape()->is_explicit) << list;
  }
  // The empty item is tried at the end, at the start and in the middle, and the message is the
  // same in the three places.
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
    // Empty means the query must lower. When a refusal is set, the loop moves on before it reads
    // the two numbers after it, so the zeros in those rows assert nothing.
    std::optional<const char*> refusal;
    // In these cases 2 goes with an expansion that asks for no count, 0 with a count that needs no
    // node of its own, and 1 with a count read by a `Lines@count` node.
    std::uint8_t count_mode;
    std::uint32_t expand_nodes;
  };
  // `$count=true` alone gets by with one Expand node. Adding `$top=2` takes two, since the count
  // in OData ignores $top and two kept rows cannot tell the total. `Lines/$count` wants no rows,
  // so its one node is the count.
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
    // The root itself must be the Expand. With two nodes this is the outer one, so the name check
    // below also fixes that the count is stacked on top of the rows.
    const auto* x = l->plan.node(l->root).get<node::Expand>();
    ASSERT_NE(x, nullptr) << c.query;
    if (c.expand_nodes == 2 || std::string_view(c.query).ends_with("/$count")) {
      EXPECT_EQ(x->name.view(), "Lines@count") << c.query;
    }
    expect_valid(*l);
  }
  // The status separates two kinds of refusal: 400 for a query that misuses the model, 501 for a
  // well-formed one that this lowering does not support.
  expect_error(read("Items", "$expand=Loose"), 501, "NotImplemented",
               "the navigation property `Loose` declares no referential constraints, so it cannot be expanded", "Loose",
               "no constraints");
}

// A many-to-many expansion reads the link table, joins the target's rows to
// it, and correlates with the parent on the link table's columns.
TEST(LowerTest, ALinkTableExpansionReadsThroughTheLinkRows) {
  Read read;
  // The four queries vary what could disturb the link: options on the target, a parent selection
  // that leaves out the correlating key `Code`, and a count without rows.
  for (const char* q : {"$expand=Tags", "$expand=Tags($filter=Label%20eq%20'x';$top=2;$select=Label)",
                        "$select=Name&$expand=Tags", "$expand=Tags/$count"}) {
    auto l = read("Items", q);
    ASSERT_TRUE(l) << q << " " << l.error().message();
    expect_valid(*l);
    const auto* x = l->plan.node(l->root).get<node::Expand>();
    ASSERT_NE(x, nullptr) << q;
    // The node's target is the link table's source, not that of the tags, because the parent's
    // rows are matched against link rows.
    EXPECT_EQ(x->nav->target, catalog().set("ItemTags")->source_ref()) << q;
    ASSERT_EQ(x->nav->keys.size(), 1U) << q;
    // `outer` names the parent's column and `inner` the link table's, so an item with Code 'a'
    // takes the link rows whose ItemCode is 'a'.
    EXPECT_EQ(x->nav->keys[0].outer.view(), "Code") << q;
    EXPECT_EQ(x->nav->keys[0].inner.view(), "ItemCode") << q;
    // Under the related read: the link table's scan, the target joined to it.
    bool link_scan = false;
    bool inner_join = false;
    // The whole node list is searched instead of the chain from the root. This shows that the scan
    // and the join exist, not where they stand.
    for (const ir::plan::PlanNode& n : l->plan.nodes()) {
      if (const auto* sc = n.get<node::Scan>()) link_scan |= sc->source == catalog().set("ItemTags")->source_ref();
      // The join has to be Inner so that a link row without a matching target yields nothing,
      // unlike the Left joins made for navigation paths in a filter.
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
  // With no page size the plan has nothing but what the flag adds, which the `Project<Scan` check
  // relies on.
  read.config.page_size = std::nullopt;
  read.secured = true;
  auto l = read("Items", "");
  ASSERT_TRUE(l) << l.error().message();
  const Shape& s = *l->shape();
  ASSERT_EQ(s.hidden_flags.size(), 1U);
  EXPECT_EQ(s.hidden_flags[0].first.view(), "Note");
  // An entry pairs a field's name with an index into `cols`, where the flag's own column stands.
  // `at` throws if that index is out of range.
  EXPECT_EQ(s.cols.at(s.hidden_flags[0].second).prop.name, policy::hidden_flag("Note"));
  EXPECT_FALSE(s.cols.at(s.hidden_flags[0].second).visible);
  // `chain` writes the root first: a Project over the Scan. The unsecured read of the same set is
  // expected to be a bare Scan.
  EXPECT_EQ(chain(l->plan, l->root), "Project<Scan");
  // Not selected, not flagged.
  auto narrow = read("Items", "$select=Name");
  // `Note` is not among the selected columns here, so its flag must go as well.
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
  // The key of `AB` is A then B. `B desc` leaves A uncovered, so `A asc` is appended and B is not
  // repeated. `B,A desc` already covers the key, keeps the requested order and directions, and
  // gains nothing.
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
  // `Seq,Name` is refused although it starts with the permitted column: a further item is enough
  // to break the rule.
  for (const char* q : {"$orderby=Name", "$orderby=Seq,Name"}) {
    expect_error(read("Seqs", q), 400, "InvalidQuery", "this set supports ordering only by `Seq`", std::nullopt, q);
  }
  // A text key orders under the service collation unless it declares one.
  auto named = read("Items", "$orderby=Name");
  ASSERT_TRUE(named);
  const auto* s = first<node::Sort>(named->plan, named->root);
  // The first key is the requested `Name`; the second is the appended `Code`, whose collation is
  // checked next.
  ASSERT_EQ(s->keys.size(), 2U);
  EXPECT_EQ(s->keys[1].collation, read.config.collation);

  // The service's item limit holds for plain names and parsed items alike.
  read.config.max_orderby_items = 2;
  // The limit counts requested items, not the appended key: two names pass at a limit of 2 even
  // though `Code` makes a third sort key.
  EXPECT_TRUE(read("Items", "$orderby=Name,Qty%20desc"));
  // The parentheses around `Qty` send the second list through the parser, so both ways of reading
  // a list meet the same limit.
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
    // Walking the catalog's properties brings a property added to one of these sets into the
    // comparison without a new case.
    for (const Property& p : catalog().set(set)->properties) {
      const std::string n = p.name.str();
      // The suffixes cover the default direction, both explicit ones, and a literal space next to
      // the encoded one.
      for (const char* suffix : {"", "%20desc", "%20asc", " desc"}) {
        cases.push_back({set, n + suffix, "(" + n + ")" + suffix});
      }
    }
  }
  // Lists with several items put the direction on the last item, on the first, and on neither, so
  // a direction attached to the wrong name would show.
  cases.push_back({"Items", "Name,Qty%20desc", "(Name),(Qty)%20desc"});
  cases.push_back({"Items", "Qty%20desc,Name", "(Qty)%20desc,(Name)"});
  cases.push_back({"CaptureSources", "kind,id", "(kind),(id)"});
  for (const Case& c : cases) {
    const std::string what = std::string(c.set) + "?$orderby=" + c.plain;
    auto plain = read(c.set, "$orderby=" + c.plain);
    auto parsed = read(c.set, "$orderby=" + c.parsed);
    // A property may be refused as an ordering; the test then asks for the same message from both
    // forms.
    ASSERT_EQ(plain.has_value(), parsed.has_value()) << what;
    if (!plain) {
      EXPECT_EQ(plain.error().message(), parsed.error().message()) << what;
      continue;
    }
    const auto* a = first<node::Sort>(plain->plan, plain->root);
    const auto* b = first<node::Sort>(parsed->plan, parsed->root);
    ASSERT_TRUE(a != nullptr && b != nullptr) << what;
    // The sizes must match before the loop, which indexes both key lists with one counter.
    ASSERT_EQ(a->keys.size(), b->keys.size()) << what;
    for (std::size_t i = 0; i < a->keys.size(); ++i) {
      // Expression ids belong to their own plan's arena, so the keys are compared by the field
      // names they resolve to, not by id.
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
    // The shift of one holds for the first key alone. In `(Name),(Qty)` the second name starts at
    // 8 against 5 in `Name,Qty`, a shift of three, which is why later keys are left out.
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
  // Three comparisons walk two distinct paths: `Customer` twice and `Customer/Region` once.
  // Without sharing, the repeated prefix would add joins.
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
  // A Left join keeps an item that has no customer, leaving it to the filter to decide whether the
  // row stays.
  for (const auto* j : joins) EXPECT_EQ(j->kind, ir::plan::JoinKind::Left);
  // Follows the left input down through Project and Filter nodes. Reaching another Join gives
  // true; a node of another kind ends the walk with false.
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
  // Node order in the plan is not assumed: exactly one of the two joins must sit on the other,
  // whichever was collected first.
  EXPECT_NE(over_join(joins[0]), over_join(joins[1]));
  // The rows go back to the set's own columns.
  EXPECT_EQ(chain(l->plan, l->root).substr(0, 14), "Project<Filter");
  const auto* p = l->plan.node(l->root).get<node::Project>();
  ASSERT_NE(p, nullptr);
  // The item count equals the set's property count, so columns brought in by the joins do not leak
  // into the result.
  EXPECT_EQ(p->items.size(), catalog().set("Items")->properties.size());
  expect_valid(*l);

  // Joining on columns that are not the target's key could match several customers for one item
  // and multiply its row, so the path is refused instead.
  expect_error(read("Items", "$filter=Loose/Name%20eq%20'a'"), 501, "NotImplemented",
               "the navigation property `Loose` is not through the key of `Customers`, so a path through it cannot "
               "be a join",
               "Loose", "keyless join");
}

TEST(LowerTest, KeyPairsPairLikeTypedProperties) {
  ServiceConfig config = ServiceConfig::make("svc");
  const std::unordered_map<std::string, std::string> aliases;
  // `key_pairs` is called directly on a hand-built Lowerer, which allows a navigation that no
  // query has to reach.
  const Lowerer l(config, catalog(), aliases, false, false);
  const EntitySet& items = *catalog().set("Items");
  const EntitySet& customers = *catalog().set("Customers");
  // The two integer types differ in width but count as alike, so `CustId` pairs with `Id`.
  auto int32_to_int64 = l.key_pairs(items, *items.nav("Customer"), customers, false);
  ASSERT_TRUE(int32_to_int64);
  ASSERT_EQ(int32_to_int64->size(), 1U);
  EXPECT_EQ((*int32_to_int64)[0].outer.view(), "CustId");
  EXPECT_EQ((*int32_to_int64)[0].inner.view(), "Id");
  // This navigation is made up on the spot to pair the text `Code` with the integer `Id`, which
  // must be refused.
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
  // The arena is scanned by index, so the call is found wherever it sits in the filter's
  // expression. `found` keeps the test from passing when no call carries a collation.
  for (std::uint32_t i = 0; i < ok->plan.arena().size(); ++i) {
    if (const auto* c = ok->plan.arena().get(ExprId{i}).get<ir::expr::Call>(); c != nullptr && c->collation) {
      EXPECT_EQ(*c->collation, ir::collation::named("de", ir::collation::CaseMode::Insensitive));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // `%25` is the encoded percent sign, so the pattern is `a%`. The refusal is about `Code` having
  // no declared collation, not about the pattern.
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
  // With the second member set to 1, the locale `de` no longer counts: the result is a codepoint
  // collation that folds ASCII case.
  EXPECT_EQ(collated::collation_of(CatalogCollation{"de", 1, 0}),
            ir::collation::Collation::codepoint(CaseMode::AsciiInsensitive));
  EXPECT_EQ(collated::collation_of(CatalogCollation{"de", 0, 0}), ir::collation::named("de", CaseMode::Insensitive));
  EXPECT_EQ(collated::ignoring_case(CatalogCollation{"de", 0, 0}), ir::collation::named("de", CaseMode::Sensitive));
}

TEST(LowerTest, EncodedValuesCompareAsTheirStoredIntegers) {
  Read read;
  // The literal stands on the right, on the left and in a list, since the conversion must not
  // depend on its position.
  for (const char* q : {"$filter=Id%20eq%20'42'", "$filter='42'%20eq%20Id", "$filter=Id%20in%20('42','7')"}) {
    auto l = read("Tickets", q);
    ASSERT_TRUE(l) << q << " " << l.error().message();
    bool stored = false;
    for (std::uint32_t i = 0; i < l->plan.arena().size(); ++i) {
      const ir::expr::Expr& e = l->plan.arena().get(ExprId{i});
      if (const auto* lit = e.get<ir::expr::Literal>()) {
        // No string literal may remain in the plan, so '7' in the list has to be converted too;
        // `stored` then shows that '42' became the Int64 42.
        EXPECT_NE(lit->value.kind(), Value::Kind::String) << q;
        stored = stored || (lit->value.kind() == Value::Kind::Int64 && lit->value.as_int64() == 42);
      }
      // Both sides are integers once converted, so a comparison must not carry a text collation.
      if (const auto* c = e.get<ir::expr::Compare>()) EXPECT_FALSE(c->collation) << q;
    }
    EXPECT_TRUE(stored) << q;
    expect_valid(*l);
  }
  struct Case {
    const char* query;
    const char* message;
  };
  // The wire type rules: a bare 42 is refused although the column stores integers, and in
  // `('42',7)` the one unquoted item refuses the list. The other messages name the place where
  // `Id` was used.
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
      {"$filter=year(Id)%20eq%202",
       "`Id` is encoded as Int64Text on the wire (a string over a stored Int64), so it cannot be used in `year`; "
       "compare it with a string literal, use `in`, or sort by it"},
      {"$filter=Id%20and%20true",
       "`Id` is encoded as Int64Text on the wire (a string over a stored Int64), so it cannot be used in this "
       "position; compare it with a string literal, use `in`, or sort by it"},
  };
  for (const Case& c : refused) {
    expect_error(read("Tickets", c.query), 400, "InvalidQuery", c.message, "Id", c.query);
  }
  // Sorting by the bare property is one of the uses the messages above recommend, so it has to
  // work.
  auto sorted = read("Tickets", "$orderby=Id%20desc");
  EXPECT_TRUE(sorted) << sorted.error().message();
}

TEST(LowerTest, PropertyAndReferencePathsWrapTheirInnerRead) {
  Read read;
  // The inner target is built first and then moved into the property target, which owns it from
  // there on.
  auto inner = std::make_unique<path::Target>(path::Target{path::Entity{"Items", "Code%20eq%20'a'"}});
  auto l = read.path(path::Target{path::PropertyOf{std::move(inner), SharedStr("Name"), true}}, "");
  ASSERT_TRUE(l) << l.error().message();
  // The result is still an entity read. The property is recorded in the shape's target, together
  // with the raw-value flag that the path passed as `true`.
  ASSERT_TRUE(std::holds_alternative<Entity>(l->kind));
  EXPECT_EQ(l->shape()->target.kind, ShapeTarget::Kind::Property);
  EXPECT_EQ(l->shape()->target.property, "Name");
  EXPECT_TRUE(l->shape()->target.raw_value);

  // A reference needs an entity beneath it, and a count yields a number, so this nesting is
  // refused as a bad request.
  auto count = std::make_unique<path::Target>(path::Target{path::Count{"Items"}});
  expect_error(read.path(path::Target{path::Ref{std::move(count)}}, ""), 400, "InvalidRequest",
               "a count has no property or reference", std::nullopt, "count");
}

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
