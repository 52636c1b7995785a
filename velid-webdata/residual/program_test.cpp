/*
 * Builds small plans from textual expressions, prepares them against a fixed two-table schema, and
 * checks either the facts recorded in the resulting `Program` or the exact text of the refusal.
 * The fixture holds one schema, one set of limits and one plan; its helpers append nodes to that
 * plan and return their ids, which the tests then use to look up entries in the program. Inputs
 * must therefore be added before the nodes that refer to them. No rows are read here:
 * `resolve_path`, `key_coll` and `cannot_fail` are called directly, and the other checks go
 * through `prepare`.
 */
#include "velid-webdata/residual/program.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_residual::program {
namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;

// A catalog over a plain map. Lookup goes by name alone and ignores the backend; a name not in the
// map gives no source, not an error.
class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    const auto it = sources.find(s.name.str());
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ir::source::SourceInfo> sources;
};

Type of(ScalarType::Kind k) { return Type::of(k); }

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    const auto cp = ir::collation::Collation::codepoint();
    // Column order matters, because tests compare raw positions: Id is 0, Title 1, Score 2, Tags 3
    // and Home 4. Inserting a column before one of these shifts the expected paths.
    schema.sources["people"] = {
        {ColumnDecl::required("Id", of(ScalarType::Kind::Int64)),
         ColumnDecl::with_collation(ColumnDecl::make("Title", of(ScalarType::Kind::String)), cp),
         ColumnDecl::make("Score", of(ScalarType::Kind::Double)),
         ColumnDecl::make("Tags", Type::collection(ElementType::of(ScalarType::of(ScalarType::Kind::Int64)))),
         ColumnDecl::make("Home", Type::structure("Address"))},
        {"Id"}};
    // The key is a decimal where that of `people` is an int64, which lets joins and correlations
    // pair two different exact number types.
    schema.sources["prices"] = {
        {ColumnDecl::required("Id", Type::of(ScalarType::decimal())),
         ColumnDecl::with_collation(ColumnDecl::make("Title", of(ScalarType::Kind::String)), cp)},
        {"Id"}};
  }

  // The expression of `text`, its nodes added in the order the reader made
  // them and its lambda variables declared in the plan.
  ExprId expr(std::string_view text) {
    // Expressions go into the fixture's plan, so their ids are valid only with that plan. A parse
    // error fails the test but still returns a default id.
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  PlanId scan(const char* name = "people") { return add(node::Scan{{name, ir::source::BackendId{"mem"}}}); }
  // The left side is `people` under the name `a`, and the right side is `b`. A joined row nests
  // the two, `a` at position 0 and `b` at 1, so a path through either starts with that index.
  PlanId join(const char* on, const char* right = "people") {
    const PlanId l = scan();
    const PlanId r = scan(right);
    return add(node::Join{ir::plan::JoinKind::Inner, l, r, "a", "b", expr(on)});
  }
  // The plan is copied into the call, so a test can prepare one root, add more nodes and then
  // prepare another.
  std::expected<Program, error::ExecError> run(PlanId root) { return prepare(plan, root, schema, limits); }
  // Gives "prepared" on success, so an unexpected success shows up as a readable mismatch in the
  // comparison with the refusal text.
  std::string failure(PlanId root) {
    const auto p = run(root);
    return p ? std::string("prepared") : p.error().to_string();
  }

  Schema schema;
  ir::exec::CostLimits limits;
  ir::plan::Plan plan;
};

TEST_F(ProgramTest, FieldPathsBecomePositions) {
  const ExprId whole = expr("(isnull $it)");
  const ExprId one = expr("(gt $Score 1.0d)");
  const PlanId f = add(node::Filter{add(node::Filter{scan(), one}), whole});
  const auto p = run(f);
  ASSERT_TRUE(p) << p.error().to_string();
  // Paths are recorded on the field expression itself, not on the test around it, so the lookup
  // takes the first operand: `$it` inside `isnull`, and `$Score` inside `gt`.
  const ExprId whole_field = p->plan->arena().get(whole).children()[0];
  EXPECT_EQ(p->paths[whole_field.value], (FieldPath{FieldPath::Kind::WholeRow, std::nullopt, {}}));
  const ExprId score = p->plan->arena().get(one).children()[0];
  // Score is the third column of `people`, hence position 2.
  EXPECT_EQ(p->paths[score.value], (FieldPath{FieldPath::Kind::RowPath, std::nullopt, {2}}));
  EXPECT_FALSE(p->paths[one.value]);  // not a field

  // Two names through the nested row of a join's side.
  plan = ir::plan::Plan();
  const PlanId j = join("(eq $b/Id $a/Id)");
  const auto pj = run(j);
  ASSERT_TRUE(pj) << pj.error().to_string();
  const auto kids = pj->plan->arena().get(std::get<node::Join>(pj->plan->node(j).node).on).children();
  // `$b/Id` is written first, so it is operand 0. Its path is {1, 0}: 1 selects the nested row of
  // side `b`, and 0 selects Id within that row.
  EXPECT_EQ(pj->paths[kids[0].value], (FieldPath{FieldPath::Kind::RowPath, std::nullopt, {1, 0}}));

  const auto lambda_plan = [&](const char* text) { return add(node::Filter{scan(), expr(text)}); };
  const PlanId any = lambda_plan("(any $Tags x (eq %x 1))");
  const auto pa = run(any);
  ASSERT_TRUE(pa) << pa.error().to_string();
  bool var_path = false;
  // The id of the field inside the lambda is not at hand, so every entry is scanned for at least
  // one path that starts at a variable.
  for (const auto& path : pa->paths) var_path = var_path || (path && path->kind == FieldPath::Kind::VarPath);
  EXPECT_TRUE(var_path);
}

TEST_F(ProgramTest, PathsThatCannotBeRead) {
  const auto path_error = [](const std::vector<ir::shared_str::SharedStr>& names) {
    // A hand-built row is enough, since path resolution needs only the row type and the names, not
    // a plan or a catalog.
    const auto row =
        ir::source::RowType::make({{ir::source::ColumnType::of(Type::of(ScalarType::Kind::String)), "Title", true},
                                   {ir::source::ColumnType::of(Type::structure("Address")), "Home", true}});
    const auto r = resolve_path(row, names);
    return r ? std::string("resolved") : r.error().to_string();
  };
  // Title resolves, but it is a string, so the second name has nothing to index into; the message
  // names the step that was reached, not the one that failed.
  EXPECT_EQ(path_error({"Title", "x"}), "evaluation error: `Title` has no properties");
  EXPECT_EQ(path_error({"Nope"}), "evaluation error: unknown field `Nope`");
  EXPECT_EQ(path_error({"Home", "Street"}),
            "unsupported: path through `Home` (structured type Address): the IR does not say how a structured "
            "column's value is laid out, so the residual executor cannot read inside it");
  // The same column is fine as the last step: only going further into it is an error.
  EXPECT_EQ(path_error({"Title"}), "resolved");
}

TEST_F(ProgramTest, JoinKeyClasses) {
  // An empty `cls` means that the join must prepare without any hash keys. The two `and` cases
  // differ only in the extra condition: a comparison that cannot fail leaves the equality usable
  // as a key, while a division, which can fail, rules it out.
  struct Case {
    const char* on;
    const char* right;
    std::optional<KeyClass> cls;
  } cases[] = {
      {"(eq $a/Id $b/Id)", "prices", KeyClass::ExactNumber},  // int64 against decimal
      {"(eq $b/Id $a/Id)", "prices", KeyClass::ExactNumber},  // written right side first
      {"(eq $a/Score $b/Id)", "people", KeyClass::Double},
      {"(eq {codepoint} $a/Title $b/Title)", "people", KeyClass::String},
      {"(and (eq $a/Id $b/Id) (gt $a/Score 1.0d))", "people", KeyClass::ExactNumber},
      {"(and (eq $a/Id $b/Id) (gt (div $a/Score $b/Score) 1.0d))", "people", std::nullopt},  // can fail
      {"(gt $a/Id $b/Id)", "people", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case keeps the nodes of earlier joins out of the program under test.
    plan = ir::plan::Plan();
    const PlanId j = join(c.on, c.right);
    const auto p = run(j);
    // Joins without keys must get past this line too: lacking a hash key is not a refusal.
    ASSERT_TRUE(p) << c.on << ": " << p.error().to_string();
    const auto it = p->join_keys.find(j);
    if (!c.cls) {
      EXPECT_EQ(it, p->join_keys.end()) << c.on;
      continue;
    }
    ASSERT_NE(it, p->join_keys.end()) << c.on;
    // Comparing with a one-element list also checks that the extra condition of an `and` did not
    // become a second key.
    EXPECT_EQ(it->second.classes, std::vector<KeyClass>{*c.cls}) << c.on;
    // `colls` runs parallel to the keys, so entry 0 exists for each class, but it holds a
    // collation only when the key is a string.
    EXPECT_EQ(it->second.colls[0].has_value(), *c.cls == KeyClass::String) << c.on;
  }
}

TEST_F(ProgramTest, KeysetPagesNeedASort) {
  // The page sits straight on a scan, which promises no order for the key value 10 to be a
  // position in.
  const PlanId over_scan = add(node::Page{scan(), ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  EXPECT_EQ(failure(over_scan), "invalid plan: " + ir::id::to_string(over_scan) + ": keyset paging needs sorted input");

  // Each call adds a new scan and a new sort, so the accepted and the refused page do not share a
  // sort node.
  const auto sort_of = [&] {
    return add(
        node::Sort{scan(), {{expr("$Id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
  };
  const PlanId sorted = sort_of();
  const PlanId projected = add(node::Project{sorted, {{"Id", expr("$Id")}}});
  const PlanId page = add(node::Page{projected, ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  const auto p = run(page);
  ASSERT_TRUE(p) << p.error().to_string();
  // The projection between page and sort passes Id through under its own name, so the page is
  // still tied to the sort; the entry holds the id of the sort, not that of the projection.
  EXPECT_EQ(p->keyset_sorts.at(page), sorted);
  EXPECT_TRUE(p->keyset_sorted.contains(sorted));
  // A filter between them is refused by validation already.
  const PlanId filtered = add(node::Filter{sort_of(), expr("true")});
  // The filter `true` would keep every row in order, yet the page is refused all the same: the
  // decision rests on the kind of node, not on what its condition does.
  const PlanId over_filter = add(node::Page{filtered, ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  EXPECT_EQ(failure(over_filter),
            "invalid plan: " + ir::id::to_string(over_filter) + ": keyset paging needs sorted input");
}

TEST_F(ProgramTest, CountSourcesAndPlainLeaves) {
  const PlanId s = scan();
  const auto bare = run(s);
  ASSERT_TRUE(bare);
  // A lone scan has no keys, joins or expressions, so there must be no entries left over in these
  // maps.
  EXPECT_TRUE(bare->correlations.empty() && bare->join_keys.empty() && bare->key_colls.empty());
  EXPECT_TRUE(std::all_of(bare->paths.begin(), bare->paths.end(), [](const auto& x) { return !x; }));
  EXPECT_EQ(bare->count_source.kind, CountSource::Kind::None);

  const PlanId in = add(node::Input{ir::plan::InputId{4}, {ColumnDecl::make("v", of(ScalarType::Kind::Int64))}});
  const PlanId f = add(node::Filter{in, expr("(gt $v 1)")});
  const auto pi = run(f);
  ASSERT_TRUE(pi) << pi.error().to_string();
  // The input's producer reports the count even though a filter stands above the leaf. The
  // comparison covers the whole struct, so the `count` id, which does not apply here, must keep
  // its default.
  EXPECT_EQ(pi->count_source, (CountSource{CountSource::Kind::Input, {}, ir::plan::InputId{4}}));

  const PlanId counted = add(node::Count{scan(), ir::plan::CountMode::Exact});
  const PlanId paged = add(node::Page{counted, ir::plan::PageWindow::offset(expr("0"), expr("5"))});
  const auto pc = run(paged);
  ASSERT_TRUE(pc) << pc.error().to_string();
  // The source is the Count node under the page, not the root that was prepared; the page itself
  // is noted separately in `counted_pages`.
  EXPECT_EQ(pc->count_source, (CountSource{CountSource::Kind::Count, counted, {}}));
  EXPECT_TRUE(pc->counted_pages.contains(paged));
}

TEST_F(ProgramTest, Refusals) {
  // The database operation is nested inside a comparison, so the refusal has to come from walking
  // the whole expression, not just from looking at its top node.
  EXPECT_EQ(failure(add(node::Filter{scan(), expr("(eq (db add $Id 1) 2)")})),
            "unsupported: db.add has database semantics: it runs only in the database that holds the rows");
  ir::plan::SearchQuery text;
  text.kind = ir::plan::SearchQuery::Kind::Text;
  text.query = "cats";
  text.fields = {"Title"};
  const std::string search = failure(add(node::Search{scan(), text, "score"}));
  EXPECT_EQ(search,
            "unsupported: text search: the IR defines no matching or scoring semantics for `SearchQuery::Text`, so "
            "it has no residual implementation; keep it in a backend that declares `search.text`");
  const ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  // The selector `true` is acceptable in itself, so the precondition is what the refusal names.
  const PlanId etag = add(node::Delete{people, ir::plan::Selector::of_expr(expr("true")),
                                       ir::plan::Precondition{ir::plan::Precondition::Kind::IfMatch, {}, {}}});
  EXPECT_EQ(failure(etag), "unsupported: ETag preconditions: the in-memory tables have no entity tags");
  EXPECT_EQ(key_coll(ir::collation::Collation::unresolved()).error().to_string(),
            "unsupported: unresolved key collation");
  // The result has two layers: the call succeeds, and the optional inside it is empty. A key
  // without a collation is therefore not an error, unlike the unresolved one above.
  EXPECT_FALSE(*key_coll(std::nullopt));
}

TEST_F(ProgramTest, LiteralPatternsCompileOnce) {
  const ExprId ok = expr("(regex pcre cs $Title 'a.c')");
  const ExprId broken = expr("(regex pcre cs $Title '(a')");
  const PlanId f = add(node::Filter{scan(), expr("true")});
  // Each pattern has its own filter and so its own expression id, the key under which its compiled
  // form or its error is stored.
  const PlanId root = add(node::Filter{add(node::Filter{f, ok}), broken});
  const auto p = run(root);
  // Preparation succeeds although one of the patterns is malformed; its error is stored beside the
  // good pattern.
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(p->regexes.at(ok));
  EXPECT_TRUE(p->regexes.at(ok)->is_match("abc"));
  // Malformed: kept, and reported only when a row reaches the match.
  EXPECT_EQ(p->regexes.at(broken).error().to_string(),
            "evaluation error: regex pattern does not compile as Pcre: unbalanced `(`");
  // A construct outside the supported subset behaves differently from a malformed pattern: it
  // refuses the whole plan at preparation instead of waiting for a row.
  const PlanId refused = add(node::Filter{scan(), expr("(regex pcre cs $Title '(?=a)')")});
  EXPECT_EQ(failure(refused), "unsupported: regex construct outside the residual executor's Pcre subset: look-around");
}

TEST_F(ProgramTest, CorrelationsResolveKeysAtTheLeaf) {
  // The scan is added just before the filter, so the leaf's id is one below that of `sub`; the
  // check on `leaf` relies on this. The sub-plan must also exist first, because the expression
  // below names it by number.
  const PlanId sub = add(node::Filter{scan("prices"), expr("true")});
  const PlanId f = add(node::Filter{scan(), expr("(exists plan#" + std::to_string(sub.value) + " (on Id Id))")});
  const auto p = run(f);
  ASSERT_TRUE(p) << p.error().to_string();
  // The entry is stored under the root of the sub-plan, the filter, while its inner key positions
  // refer to rows of the scan beneath.
  const Correlation& c = p->correlations.at(sub);
  EXPECT_EQ(c.leaf, PlanId{sub.value - 1});
  EXPECT_EQ(c.outer, std::vector<std::size_t>{0});
  EXPECT_EQ(c.inner, std::vector<std::size_t>{0});
  // The outer Id is an int64 and the inner one a decimal. Neither is a double, so the keys are
  // compared as exact numbers.
  EXPECT_EQ(c.as_double, std::vector<bool>{false});
}

// The check looks only at the expression tree, so the fields `a` and `b` need no schema behind
// them.
TEST(CannotFail, OnlyLiteralsFieldsAndTheirLogic) {
  ir::plan::Plan plan;
  ir::arena::ExprArena scratch;
  const auto safe = *velid_webdata_text::text::parse(scratch, "(and (not (isnull $a)) (eq $b 1))");
  // One division anywhere in the tree is enough to make the answer false, even though the first
  // operand of the `or` cannot fail.
  const auto risky = *velid_webdata_text::text::parse(scratch, "(or (eq $b 1) (eq (div $a 0) 1))");
  EXPECT_TRUE(cannot_fail(scratch, safe));
  EXPECT_FALSE(cannot_fail(scratch, risky));
}

}  // namespace
}  // namespace velid_webdata_residual::program
