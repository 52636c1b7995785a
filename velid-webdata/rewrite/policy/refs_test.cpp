/*
 * Builds small query plans, puts them through the policy step and checks what it leaves: owner
 * filters, hidden columns turned into typed nulls, flag columns, union arms that still agree, or a
 * refusal with its exact text. The step rewrites a plan in place and keeps the id of a scan it
 * wraps, so a test holds the id it got when building and later looks there for the new Filter or
 * Project. The checks then read nodes, ask the validator for findings, or run the plan over the
 * rows of the test world. Larger tests are tables of cases, and a case builds its plan in a
 * Fixture of its own, because both securing and some builders change the plan, the schema or the
 * catalog.
 */
#include "velid-webdata/rewrite/policy/refs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/testing/world.h"

namespace velid_webdata_rewrite::policy::refs {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::Plan;
using ir::source::ColumnDecl;
using testing::add;
using ::testing::ElementsAre;
using testing::parse;
using testing::show;

ir::plan::SortKey asc(ir::id::ExprId e) {
  return {e, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt};
}

// A plan together with the world it is secured against. It does not derive from a gtest class, so
// table tests can create one per case as a plain local. Plan and expression ids mean something
// only inside the plan that made them; tests that use a second Plan therefore call add and parse
// on that plan instead of these helpers.
struct Fixture {
  testing::World w;
  Plan plan;
  // Each call adds a new read site, even for a set already scanned: two calls on Orders give two
  // scans that are rewritten separately.
  PlanId scan(const SourceRef& s) { return add(plan, node::Scan{s}); }
  ir::id::ExprId parse_expr(const char* text) { return parse(plan, text); }
  PlanId filter(PlanId in, const char* text) { return add(plan, node::Filter{in, parse(plan, text)}); }
  PlanId project(PlanId in, const std::vector<std::pair<const char*, const char*>>& items) {
    node::Project p{in, {}};
    for (const auto& [name, text] : items) p.items.push_back({name, parse(plan, text)});
    return add(plan, p);
  }
  // The result is dereferenced unchecked, so the root must be a plan that can be fingerprinted.
  // The value is used to compare a plan with itself before and after a refused call.
  std::uint64_t shape(PlanId root) { return *velid_webdata_fingerprint::fingerprint::shape_id(plan, root); }
  void expect_valid(PlanId root) { EXPECT_EQ(testing::findings(plan, root, w.schema), ""); }
  // Every scan of Orders the plan reaches sits under the caller's owner
  // filter and the projection that masks the cost. Empty when it holds.
  std::string unguarded_reads(PlanId root) {
    std::string out;
    int scans = 0;
    // Walking what the root reaches, not the whole plan, keeps nodes that no longer belong to the
    // tree out of the check, and it also finds scans that hang below a sub-query inside an
    // expression.
    for (PlanId id : ir::plan::reachable(plan, root)) {
      const auto* s = plan.node(id).get<node::Scan>();
      if (s == nullptr || s->source != w.orders) continue;
      ++scans;
      // The check climbs from the scan through its direct parents, so the order is part of the
      // rule: the Filter must sit right on the scan and the Project right on the Filter. A filter
      // placed higher up, or above the mask, counts as missing.
      const auto filter_id = plan.owner(id);
      const auto* f = filter_id ? plan.node(filter_id->node).get<node::Filter>() : nullptr;
      if (f == nullptr || show(plan, f->predicate) != "(eq {codepoint} $OwnerId 'u1')") {
        out += ir::id::to_string(id) + " is not filtered by owner; ";
        // Stopping here is needed, since the next step dereferences filter_id, which is empty when
        // nothing owns the scan.
        continue;
      }
      const auto project_id = plan.owner(filter_id->node);
      const auto* p = project_id ? plan.node(project_id->node).get<node::Project>() : nullptr;
      // Five items are the columns of Orders without flags, so this helper suits only plans whose
      // Orders reads carry none. The count is tested first, which keeps index 3, the place of
      // Cost, within range.
      if (p == nullptr || p->items.size() != 5 || show(plan, p->items[3].expr) != "(cast int64 null)") {
        out += ir::id::to_string(id) + " is not masked; ";
      }
    }
    // Without this a plan that had lost its Orders scan would pass with nothing checked.
    if (scans == 0) out += "no scan of Orders; ";
    return out;
  }
};

// gtest makes a new object for every test, so changes to the catalog, the principal or the plan in
// one test do not reach the next.
struct SecureTest : ::testing::Test, Fixture {};

TEST_F(SecureTest, PlanWithoutPoliciesIsUnchanged) {
  // With the default policies this plan would be refused, since its filter reads Cost. Passing
  // here shows that the field rule comes from the catalog and not from the set itself.
  w.catalog.policies.clear();
  const PlanId root = filter(scan(w.orders), "(gt $Cost 1)");
  // Taken after the plan is built, so an equal size afterwards means that not one node was
  // appended, not even an unreachable one.
  const std::size_t before = plan.size();
  const auto s = w.secure(plan, root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->restricted, 0U);
  EXPECT_TRUE(s->decisions.empty());
  EXPECT_EQ(plan.size(), before);
}

TEST_F(SecureTest, RestrictionOnlyFiltersInPlace) {
  // Only the field rules go; the policy entry and its owner restriction stay. With nothing to
  // mask, the rewrite needs a Filter but no Project.
  w.catalog.policies[w.orders].fields.clear();
  const PlanId root = scan(w.orders);
  const auto s = w.secure(plan, root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->restricted, 1U);
  // The root id used to name the scan and now names the Filter, while the scan has moved to the id
  // in f->input. Nodes that pointed at the old id thus read the filtered rows without being
  // changed themselves.
  const auto* f = plan.node(root).get<node::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(show(plan, f->predicate), "(eq {codepoint} $OwnerId 'u1')");
  EXPECT_NE(plan.node(f->input).get<node::Scan>(), nullptr);
  EXPECT_THAT(w.run(plan, root), ElementsAre("1 'u1' 10 100 'mine'"));
}

TEST_F(SecureTest, HiddenFieldIsATypedNull) {
  const PlanId root = scan(w.orders);
  const auto s = w.secure(plan, root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->restricted, 1U);
  const auto* p = plan.node(root).get<node::Project>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->items.size(), 5U);
  EXPECT_EQ(p->items[3].name.view(), "Cost");
  // The null is cast so that the column keeps its int64 type. Cost also keeps its position, index
  // 3, so the order of the columns does not change either.
  EXPECT_EQ(show(plan, p->items[3].expr), "(cast int64 null)");
  EXPECT_EQ(show(plan, p->items[4].expr), "$Note");
  expect_valid(root);
  // Validated a second time because expect_valid only says there are no findings. The row type is
  // needed to show that readers above still see Cost as Int64, although its value is now null.
  const auto v = velid_webdata_validate::validate::validate(plan, root, w.schema, ir::exec::CostLimits{});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->row_type(root)->get("Cost")->type,
            ir::source::ColumnType::of(testing::Type::of(testing::ScalarType::Kind::Int64)));
  EXPECT_THAT(w.run(plan, root), ElementsAre("1 'u1' 10 null 'mine'"));
  EXPECT_EQ(s->decisions.at(w.orders).hidden, (std::set<SharedStr>{"Cost"}));
}

TEST_F(SecureTest, FlagsAndViewableFields) {
  auto region = std::make_shared<testing::FakeRowCondition>("(eq $CustomerId 10)");
  // Note is shown by a row condition while Cost stays hidden by the policy, so one read has both
  // kinds of masking.
  w.catalog.viewables[w.orders] = {{"Note", "", region}};
  const PlanId root = scan(w.orders);
  const auto s = w.secure(plan, root, /*flags=*/true);
  ASSERT_TRUE(s);
  const auto* p = plan.node(root).get<node::Project>();
  ASSERT_NE(p, nullptr);
  // Five columns and two flags, one for each field that can be hidden, in column order: Cost, then
  // Note.
  ASSERT_EQ(p->items.size(), 7U);
  EXPECT_EQ(show(plan, p->items[4].expr), "(case (when (istrue (eq $CustomerId 10)) $Note))");
  EXPECT_EQ(p->items[5].name.view(), "$hidden.Cost");
  // Cost is hidden for the whole read, so its flag is a constant. The flag of Note depends on the
  // row: it negates the very test under which the value is shown, so value and flag cannot
  // disagree.
  EXPECT_EQ(show(plan, p->items[5].expr), "true");
  EXPECT_EQ(p->items[6].name.view(), "$hidden.Note");
  EXPECT_EQ(show(plan, p->items[6].expr), "(not (istrue (eq $CustomerId 10)))");
  expect_valid(root);
  // The condition is asked for its expression once, although the result is used twice, in the
  // value and in the flag.
  EXPECT_EQ(region->calls, 1);

  // A viewable field whose condition fails for a row reads as null there.
  w.catalog.policies.clear();
  // Without policies the owner filter and the flag of Cost are gone, so all three rows come back
  // with one flag. Rows 1 and 2 have CustomerId 10: Note is shown and the flag is false. Row 3 has
  // CustomerId 20: Note is null and the flag is true.
  Plan other;
  const PlanId all = add(other, node::Scan{w.orders});
  ASSERT_TRUE(policy::refs::secure_with(other, all, w.schema, w.catalog, w.context, true));
  EXPECT_THAT(w.run(other, all),
              ElementsAre("1 'u1' 10 100 'mine' false", "2 'u2' 10 200 'theirs' false", "3 null 20 300 null true"));
}

TEST_F(SecureTest, AFieldHideableButShownHasAFalseFlag) {
  // The role lifts the field rule on Cost but not the owner restriction, which is why the run
  // below still gives one row, now with its cost of 100.
  w.context.principal.roles = {"boss"};
  const PlanId root = scan(w.orders);
  ASSERT_TRUE(w.secure(plan, root, /*flags=*/true));
  const auto* p = plan.node(root).get<node::Project>();
  ASSERT_NE(p, nullptr);
  // Five columns and one flag. The flag column exists because the catalog can hide Cost, not
  // because it does so for this caller, so the columns do not change with the caller's role.
  ASSERT_EQ(p->items.size(), 6U);
  EXPECT_EQ(show(plan, p->items[3].expr), "$Cost");
  EXPECT_EQ(p->items[5].name.view(), "$hidden.Cost");
  EXPECT_EQ(show(plan, p->items[5].expr), "false");
  EXPECT_THAT(w.run(plan, root), ElementsAre("1 'u1' 10 100 'mine' false"));
}

// Another set with the columns of Orders, so unions and inserts can mix them.
SourceRef add_archive(testing::World& w, const char* name, std::vector<std::vector<Value>> rows) {
  SourceRef s = testing::set_ref(name);
  // Only the declaration is copied, with its required Id. Policies are kept under the SourceRef,
  // so the new set starts open, whatever Orders hides, until a test gives it a policy.
  w.schema.sets[s] = *w.schema.source(w.orders);
  w.rows[s] = std::move(rows);
  return s;
}

TEST_F(SecureTest, AnInsertFedByASecuredReadWritesOnlyItsColumns) {
  // Flags are columns of what the caller reads; the rows an insert writes
  // have the target's columns and nothing more.
  const SourceRef archive = add_archive(w, "Archive", {});
  const PlanId read = scan(w.orders);
  // An Insert does not pass its input's columns on, so the search for reads that reach the caller
  // ends at it. The scan below gets no flags even though they are asked for, but it is filtered
  // and masked like any other read.
  const PlanId ins = add(plan, node::Insert{archive, read, {}, ir::plan::Returning::Nothing});
  const auto s = w.secure(plan, ins, /*flags=*/true);
  // The message part of a gtest assertion is evaluated only when the assertion fails, so error()
  // is not called on a successful result.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->restricted, 1U);
  expect_valid(ins);
  EXPECT_THAT(w.run(plan, read), ElementsAre("1 'u1' 10 null 'mine'"));
  EXPECT_EQ(unguarded_reads(ins), "");
}

TEST_F(SecureTest, AUnionOfSetsWithDifferentHideableFieldsAgreesOnItsColumns) {
  const auto n = [](std::int64_t v) { return Value::int64(v); };
  const auto t = [](const char* v) { return Value::string(v); };
  // Archive hides its required Id and its Note; Copy has no policy at all.
  const SourceRef archive = add_archive(w, "Archive", {{n(7), t("u2"), n(20), n(700), t("old")}});
  const SourceRef copy = add_archive(w, "Copy", {{n(8), t("u3"), n(20), n(800), t("copy")}});
  EntityPolicy p;
  FieldPolicy boss_only;
  // The caller lacks this role, so both fields are hidden. The policy has no owner restriction,
  // which is why the row of 'u2' in Archive comes back.
  boss_only.read.roles = {"boss"};
  p.fields["Id"] = boss_only;
  p.fields["Note"] = boss_only;
  w.catalog.policies[archive] = p;
  // The filter may read Cost because it is Archive's own column, which Archive does not hide. A
  // field is hidden per set, not by its name across the union.
  const PlanId u = add(plan, node::Union{{scan(w.orders), filter(scan(archive), "(gt $Cost 1)"), scan(copy)}});
  const PlanId root = add(plan, node::Page{u, ir::plan::PageWindow::offset(parse_expr("0"), parse_expr("10"))});
  const auto s = w.secure(plan, root, /*flags=*/true);
  ASSERT_TRUE(s) << s.error().text();
  // Orders and Archive count. Copy gets a projection for the flags and the nullable Id, but it has
  // no policy, so it does not count as restricted.
  EXPECT_EQ(s->restricted, 2U);
  expect_valid(root);
  // Every arm carries every arm's flags, in one order: Orders' first.
  EXPECT_THAT(w.run(plan, root),
              ElementsAre("1 'u1' 10 null 'mine' true false false", "null 'u2' 20 700 null false true true",
                          "8 'u3' 20 800 'copy' false false false"));

  // An arm that is no read of a set has no flags to give: the union carries none.
  Plan other;
  const auto i64 = testing::Type::of(testing::ScalarType::Kind::Int64);
  const auto str = testing::Type::of(testing::ScalarType::Kind::String);
  // The columns match those of Orders in name, order and type, with Id required, so the union is
  // well formed before the rewrite. Any finding afterwards would come from the rewrite.
  const PlanId values = add(
      other,
      node::Values{
          {ColumnDecl::required("Id", i64), ColumnDecl::make("OwnerId", str), ColumnDecl::make("CustomerId", i64),
           ColumnDecl::make("Cost", i64), ColumnDecl::make("Note", str)},
          {{parse(other, "9"), parse(other, "'u1'"), parse(other, "30"), parse(other, "900"), parse(other, "'v'")}}});
  const PlanId read = add(other, node::Scan{w.orders});
  const PlanId mixed = add(other, node::Union{{read, values}});
  ASSERT_TRUE(policy::refs::secure_with(other, mixed, w.schema, w.catalog, w.context, true));
  EXPECT_EQ(testing::findings(other, mixed, w.schema), "");
  // The arm's own id is run, not the union's: five values and no sixth show that the read was
  // masked without flags.
  EXPECT_THAT(w.run(other, read), ElementsAre("1 'u1' 10 null 'mine'"));
}

TEST_F(SecureTest, AUnionAgreesOnItsColumnsWhereverItsRowsGo) {
  // Archive hides its required Id, Copy shows it: Copy's arm must give Id
  // nullable too, even where the union's rows never reach the caller.
  struct Case {
    const char* what;
    // Builds the plan around the union it is given; returns the root.
    std::function<PlanId(Fixture&, PlanId)> build;
    std::size_t flags;  // the flags Copy's arm carries when flags are asked for
  };
  const std::vector<Case> cases = {
      {"the caller's rows", [](Fixture&, PlanId u) { return u; }, 1},
      {"an arm of an outer union",
       [](Fixture& t, PlanId u) {
         // The outer union takes the inner one into its region, so all three reads share one list:
         // Id from Archive, then Cost from Orders. That makes two flags for Copy, where the inner
         // union alone would give one.
         return add(t.plan, node::Union{{u, t.scan(t.w.orders)}});
       },
       2},
      {"an insert's rows",
       [](Fixture& t, PlanId u) {
         const SourceRef target = add_archive(t.w, "Target", {});
         // The union's rows end in the target, so it is not met on the way from the root to the
         // caller's reads. It is shaped by the later pass over all reachable unions, which gives
         // nullable columns but no flags.
         return add(t.plan, node::Insert{target, u, {}, ir::plan::Returning::Nothing});
       },
       0},
      {"an aggregate's input",
       [](Fixture& t, PlanId u) {
         ir::plan::Measure m;
         m.name = "n";
         return add(t.plan, node::Aggregate{u, {}, {m}});
       },
       0},
      {"a sub-query",
       [](Fixture& t, PlanId u) {
         // The text names the union by the number of its node, so the union must already be in the
         // plan when this is parsed.
         return t.filter(t.scan(t.w.lines), ("(exists plan#" + std::to_string(u.value) + ")").c_str());
       },
       0},
      {"an insert's rows, an arm of an outer union",
       [](Fixture& t, PlanId u) {
         const SourceRef target = add_archive(t.w, "Target", {});
         // The outer union is met first and covers the inner one. The inner union is then not
         // shaped again on its own, which would replace the shape its reads had just been given.
         const PlanId outer = add(t.plan, node::Union{{u, t.scan(t.w.orders)}});
         return add(t.plan, node::Insert{target, outer, {}, ir::plan::Returning::Nothing});
       },
       0},
  };
  for (const bool flags : {false, true}) {
    for (const Case& c : cases) {
      // Made anew for each pair of flag setting and case, because securing rewrites the plan and
      // some builders add a Target set to the world.
      Fixture t;
      const SourceRef archive = add_archive(t.w, "Archive", {});
      const SourceRef copy = add_archive(t.w, "Copy", {});
      EntityPolicy p;
      FieldPolicy boss_only;
      boss_only.read.roles = {"boss"};
      p.fields["Id"] = boss_only;
      t.w.catalog.policies[archive] = p;
      // Kept so that this arm can be found again after the rewrite.
      const PlanId copied = t.scan(copy);
      const PlanId u = add(t.plan, node::Union{{t.scan(archive), copied}});
      const PlanId root = c.build(t, u);
      // The plan must be valid before it is secured; otherwise a finding below could not be blamed
      // on the rewrite.
      ASSERT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what;
      const auto s = t.w.secure(t.plan, root, flags);
      ASSERT_TRUE(s) << c.what << ": " << s.error().text();
      EXPECT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what << (flags ? ", with flags" : "");
      // Copy has no policy of its own. Without flags, the only reason for a Project at this id is
      // that Id must come out nullable like Archive's, so finding a bare scan here would mean the
      // arms differ.
      const auto* shown = t.plan.node(copied).get<node::Project>();
      ASSERT_NE(shown, nullptr) << c.what;
      // Flags only where the caller reads the union's rows: every arm's.
      EXPECT_EQ(shown->items.size(), 5 + (flags ? c.flags : 0)) << c.what;
    }
  }
}

TEST_F(SecureTest, AUnionOfProjectionsAgreesOnItsColumns) {
  // Archive masks its required Id (hidden, or viewable where the customer is
  // above 25: not its row's); Copy shows it. Whatever an arm makes of the
  // masked Id comes out nullable, so every arm must give it nullable too.
  using Build = std::function<PlanId(Fixture&, PlanId archive, PlanId copy)>;
  struct Case {
    const char* what;
    bool viewable;
    Build build;
    std::vector<std::string> rows;
  };
  // Makes a builder that puts the same one-item projection over both arms. The pointers are
  // captured by value and point at string literals, so the builder stays usable after this call
  // returns.
  const auto both = [](const char* a, const char* b) {
    return [a, b](Fixture& t, PlanId archive, PlanId copy) {
      return add(t.plan, node::Union{{t.project(archive, {{a, b}}), t.project(copy, {{a, b}})}});
    };
  };
  const std::vector<std::pair<const char*, const char*>> all = {
      {"Id", "$Id"}, {"OwnerId", "$OwnerId"}, {"CustomerId", "$CustomerId"}, {"Cost", "$Cost"}, {"Note", "$Note"}};
  // Archive holds Id 7 and Copy holds Id 8, so a masked Id passed on gives null beside 8. The
  // computed column uses a viewable Id, since computing from a hidden one is refused. Archive's
  // CustomerId is 20, not above 25, so its Id reads as null and null plus 1 stays null, while Copy
  // gives 8 + 1 = 9.
  const std::vector<Case> cases = {
      {"projections over the reads", false, both("Id", "$Id"), {"null", "8"}},
      {"a projection renaming the masked column", false, both("Key", "$Id"), {"null", "8"}},
      {"a column computed from a viewable one", true, both("Next", "(add $Id 1)"), {"null", "9"}},
      {"nested projections",
       false,
       [](Fixture& t, PlanId archive, PlanId copy) {
         // The masked name has to be followed through both projections: Id in the read, Key in the
         // inner one, Id again in the outer one. Comparing names at one level only would miss it.
         const PlanId inner = t.project(archive, {{"Key", "$Id"}, {"Note", "$Note"}});
         return add(t.plan, node::Union{{t.project(inner, {{"Id", "$Key"}}), t.project(copy, {{"Id", "$Id"}})}});
       },
       {"null", "8"}},
      {"a projection beside a plain read",
       false,
       [all](Fixture& t, PlanId archive, PlanId copy) {
         // Copy is the only plain read in this region. It does not mask Id itself, so it has to be
         // projected to give Id nullable, to agree with what the projection over Archive makes of
         // it.
         return add(t.plan, node::Union{{t.project(archive, all), copy}});
       },
       {"null 'u2' 20 700 'old'", "8 'u3' 20 800 'copy'"}},
      {"a plain masked read beside a projection",
       false,
       [all](Fixture& t, PlanId archive, PlanId copy) {
         // The reverse of the case before: the plain read already masks Id, so the change falls on
         // the projection over Copy, whose item Id is recorded as one to widen.
         return add(t.plan, node::Union{{archive, t.project(copy, all)}});
       },
       {"null 'u2' 20 700 'old'", "8 'u3' 20 800 'copy'"}},
      {"a masked read beside an anti join",
       false,
       [](Fixture& t, PlanId archive, PlanId copy) {
         // No line has OrderId 20, so the anti join keeps Copy's row. Its columns are those of its
         // left input, so the scan of Copy inside the join must give Id nullable too.
         const PlanId none = add(t.plan, node::Join{ir::plan::JoinKind::Anti, copy, t.scan(t.w.lines), "l", "r",
                                                    t.parse_expr("(eq $l/CustomerId $r/OrderId)")});
         return add(t.plan, node::Union{{archive, none}});
       },
       {"null 'u2' 20 700 'old'", "8 'u3' 20 800 'copy'"}},
      {"a masked read under a semi join",
       false,
       [](Fixture& t, PlanId archive, PlanId copy) {
         // The predicate reads only the right side. Testing Archive's hidden Id here would be
         // refused instead of masked.
         const PlanId some = add(t.plan, node::Join{ir::plan::JoinKind::Semi, archive, t.scan(t.w.lines), "l", "r",
                                                    t.parse_expr("(gt $r/Amount 0)")});
         return add(t.plan, node::Union{{some, copy}});
       },
       {"null 'u2' 20 700 'old'", "8 'u3' 20 800 'copy'"}},
      {"a projection of a union",
       false,
       [](Fixture& t, PlanId archive, PlanId copy) {
         const PlanId inner = add(t.plan, node::Union{{archive, copy}});
         // A second scan, because the first one already belongs to the inner union. The outer
         // union's region stops at its projections, so the inner union is shaped on its own, and
         // Copy's row appears twice in the result.
         const PlanId again = t.scan(testing::set_ref("Copy"));
         return add(t.plan, node::Union{{t.project(inner, {{"Id", "$Id"}}), t.project(again, {{"Id", "$Id"}})}});
       },
       {"null", "8", "8"}},
  };
  for (const Case& c : cases) {
    Fixture t;
    const auto n = [](std::int64_t v) { return Value::int64(v); };
    const auto s = [](const char* v) { return Value::string(v); };
    const SourceRef archive = add_archive(t.w, "Archive", {{n(7), s("u2"), n(20), n(700), s("old")}});
    const SourceRef copy = add_archive(t.w, "Copy", {{n(8), s("u3"), n(20), n(800), s("copy")}});
    if (c.viewable) {
      t.w.catalog.viewables[archive] = {{"Id", "", std::make_shared<testing::FakeRowCondition>("(gt $CustomerId 25)")}};
    } else {
      EntityPolicy p;
      FieldPolicy boss_only;
      boss_only.read.roles = {"boss"};
      p.fields["Id"] = boss_only;
      t.w.catalog.policies[archive] = p;
    }
    const PlanId root = c.build(t, t.scan(archive), t.scan(copy));
    ASSERT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what;
    for (const bool flags : {false, true}) {
      // Both passes must start from the unsecured plan, so it is copied here and put back at the
      // end. The root id stays valid for the restored plan, and the second pass does not work on
      // an already rewritten tree.
      Plan before = t.plan;
      const auto secured = t.w.secure(t.plan, root, flags);
      ASSERT_TRUE(secured) << c.what << ": " << secured.error().text();
      EXPECT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what << (flags ? ", with flags" : "");
      // The same rows are expected with and without flags: in each case some arm is a projection
      // or a semi or anti join, and such a union carries no flags.
      EXPECT_EQ(t.w.run(t.plan, root), c.rows) << c.what;
      t.plan = std::move(before);
    }
  }
}

TEST_F(SecureTest, FlagsGoOnlyToRowsTheCallerReads) {
  struct Case {
    const char* what;
    // Builds the plan around the Orders scan it is given; returns the root.
    std::function<PlanId(Fixture&, PlanId)> build;
    bool flagged;
  };
  // Links a customer's Id to the CustomerId of its orders. Neither key is hidden, so the expand is
  // allowed and only the flags are under test.
  const auto nav = [](Fixture& t) {
    return ir::source::NavRef{
        "Orders", t.w.orders, {ir::expr::KeyPair{"Id", "CustomerId", std::nullopt}}, ir::source::Cardinality::Many};
  };
  const std::vector<Case> cases = {
      {"sorted and paged",
       [](Fixture& t, PlanId o) {
         const PlanId sorted = add(t.plan, node::Sort{o, {asc(t.parse_expr("$Id"))}});
         return add(t.plan, node::Page{sorted, ir::plan::PageWindow::offset(t.parse_expr("0"), std::nullopt)});
       },
       true},
      {"a projection's input",
       [](Fixture& t, PlanId o) {
         // This names a column that the scan has only once it is secured with flags. The loop
         // below therefore looks for findings after securing and not before, unlike the union
         // tests.
         const auto flag = t.plan.expr(ir::expr::Field{std::nullopt, {"$hidden.Cost"}});
         return add(t.plan, node::Project{o, {{"Id", t.parse_expr("$Id")}, {"Flag", *flag}}});
       },
       true},
      {"an inner join's side",
       [](Fixture& t, PlanId o) {
         return add(t.plan, node::Join{ir::plan::JoinKind::Inner, t.scan(t.w.lines), o, "l", "o",
                                       t.parse_expr("(eq $l/OrderId $o/Id)")});
       },
       true},
      {"expanded rows",
       [&](Fixture& t, PlanId o) {
         // The expanded rows are nested in the customer's row and returned with it, so the inner
         // read gets flags as the outer one would.
         return add(t.plan, node::Expand{{}, t.scan(t.w.customers), o, nav(t), "Orders"});
       },
       true},
      {"a semi join's right side",
       [](Fixture& t, PlanId o) {
         // A semi join only tests its right side for a match and outputs the left columns, so a
         // flag there would reach no one.
         return add(t.plan, node::Join{ir::plan::JoinKind::Semi, t.scan(t.w.lines), o, "l", "o",
                                       t.parse_expr("(eq $l/OrderId $o/Id)")});
       },
       false},
      {"a sub-query",
       [](Fixture& t, PlanId o) {
         return t.filter(t.scan(t.w.lines), ("(exists plan#" + std::to_string(o.value) + ")").c_str());
       },
       false},
      {"an aggregate's input",
       [](Fixture& t, PlanId o) {
         ir::plan::Measure m;
         m.name = "n";
         return add(t.plan, node::Aggregate{o, {}, {m}});
       },
       false},
  };
  for (const Case& c : cases) {
    Fixture t;
    const PlanId o = t.scan(t.w.orders);
    const PlanId root = c.build(t, o);
    const auto s = t.w.secure(t.plan, root, /*flags=*/true);
    ASSERT_TRUE(s) << c.what << ": " << s.error().text();
    // The id of the scan now names the Project that wraps it, whatever the case built above.
    const auto* p = t.plan.node(o).get<node::Project>();
    ASSERT_NE(p, nullptr) << c.what;
    // Five columns, plus the flag of Cost where the caller reads the rows. The Project is there in
    // both outcomes, because leaving out a flag must not leave out the mask.
    EXPECT_EQ(p->items.size(), c.flagged ? 6U : 5U) << c.what;
    EXPECT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what;
  }
}

TEST_F(SecureTest, UsingAHiddenFieldIsRefusedAndLeavesThePlan) {
  struct Case {
    const char* what;
    std::function<PlanId(Fixture&)> build;
    // The end of the expected message, naming the kind of use that was refused.
    const char* usage;
  };
  const std::vector<Case> cases = {
      {"filter", [](Fixture& t) { return t.filter(t.scan(t.w.orders), "(gt $Cost 150)"); }, "a filter"},
      {"renamed, then filtered",
       [](Fixture& t) {
         // The refusal must follow the column through its new name, and the message still names
         // the field `Cost` of `Orders`, not Price.
         return t.filter(t.project(t.scan(t.w.orders), {{"Price", "$Cost"}, {"Id", "$Id"}}), "(gt $Price 150)");
       },
       "a filter"},
      {"computed",
       [](Fixture& t) {
         // A computed value is refused, while a bare rename of the same column is accepted and
         // gives null.
         return t.project(t.scan(t.w.orders), {{"Twice", "(add $Cost $Cost)"}});
       },
       "a computed property"},
      {"sorted",
       [](Fixture& t) {
         return add(t.plan, node::Sort{t.scan(t.w.orders), {asc(t.parse_expr("$Cost"))}});
       },
       "a sort"},
      {"grouped",
       [](Fixture& t) {
         return add(t.plan, node::Aggregate{t.scan(t.w.orders), {{"c", t.parse_expr("$Cost"), std::nullopt}}, {}});
       },
       "a grouping"},
      {"summed",
       [](Fixture& t) {
         ir::plan::Measure m;
         m.name = "total";
         m.func.kind = ir::plan::AggFunc::Kind::Sum;
         m.arg = t.parse_expr("$Cost");
         return add(t.plan, node::Aggregate{t.scan(t.w.orders), {}, {m}});
       },
       "an aggregate"},
      {"joined on",
       [](Fixture& t) {
         const PlanId l = t.scan(t.w.lines);
         const PlanId o = t.scan(t.w.orders);
         return add(t.plan,
                    node::Join{ir::plan::JoinKind::Inner, l, o, "l", "o", t.parse_expr("(eq $l/Amount $o/Cost)")});
       },
       "a join condition"},
      {"in a sub-query of another set's filter",
       [](Fixture& t) {
         // The projection alone would be accepted. It is the `in` test that compares Amount with
         // the hidden costs, so the use is charged to the filter around the sub-query.
         const PlanId inner = t.project(t.scan(t.w.orders), {{"Cost", "$Cost"}});
         return t.filter(t.scan(t.w.lines), ("(in $Amount plan#" + std::to_string(inner.value) + ")").c_str());
       },
       "a filter"},
      {"through a union",
       [](Fixture& t) {
         const PlanId u = add(t.plan, node::Union{{t.scan(t.w.orders), t.scan(t.w.orders)}});
         return add(t.plan, node::Sort{u, {asc(t.parse_expr("$Cost"))}});
       },
       "a sort"},
  };
  for (const Case& c : cases) {
    Fixture t;
    t.w = testing::World();
    const PlanId root = c.build(t);
    // Shape and size are both needed: an unchanged shape shows that the tree under the root is the
    // same, and an unchanged size that no nodes were appended beside it. Together they show that a
    // refusal leaves no half-done rewrite.
    const std::uint64_t before = t.shape(root);
    const std::size_t nodes = t.plan.size();
    const auto s = t.w.secure(t.plan, root);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, PolicyError::Kind::FieldNotReadable) << c.what;
    EXPECT_EQ(
        s.error().text(),
        std::string("the field `Cost` of `Orders` may not be read by this caller, so it cannot be used in ") + c.usage)
        << c.what;
    EXPECT_EQ(t.plan.size(), nodes) << c.what;
    EXPECT_EQ(t.shape(root), before) << c.what;
  }
}

TEST_F(SecureTest, PassThroughUsesOfAHiddenFieldAreAllowed) {
  // Projecting, counting, a semi join's hidden right side and an exists test
  // over a hidden column all leave the hidden value unread.
  const PlanId counted =
      add(plan, node::Count{project(scan(w.orders), {{"Price", "$Cost"}}), ir::plan::CountMode::Exact});
  // Counting needs the number of rows and not the value of Price, so the renamed hidden column can
  // stay below it as a null.
  ASSERT_TRUE(w.secure(plan, counted));
  EXPECT_EQ(unguarded_reads(counted), "");
  Plan p2;
  const PlanId l = add(p2, node::Scan{w.lines});
  const PlanId o = add(p2, node::Scan{w.orders});
  const PlanId semi = add(p2, node::Join{ir::plan::JoinKind::Semi, l, o, "l", "o", parse(p2, "(eq $l/OrderId $o/Id)")});
  // The sort reads a column of the lines. The semi join passes on only its left columns, so the
  // hidden Cost on its right has no effect on what may be used above it.
  const PlanId sorted = add(p2, node::Sort{semi, {asc(parse(p2, "$Amount"))}});
  ASSERT_TRUE(policy::refs::secure_with(p2, sorted, w.schema, w.catalog, w.context, false));
  EXPECT_EQ(testing::findings(p2, sorted, w.schema), "");
}

TEST_F(SecureTest, ASetReadTwiceIsDecidedAndGatedOnce) {
  auto gate = std::make_shared<testing::FakeRequestCondition>();
  w.catalog.gates[w.orders] = {{"g", gate, std::nullopt}};
  // Two read sites of one set: the decision is made per set and operation, but every site has to
  // be rewritten. Hence one policy call and one gate call below, yet two restricted reads.
  const PlanId root = add(plan, node::Union{{scan(w.orders), scan(w.orders)}});
  const auto s = w.secure(plan, root);
  ASSERT_TRUE(s);
  EXPECT_EQ(w.catalog.policy_calls, 1);  // decided once
  EXPECT_EQ(gate->calls, 1);
  EXPECT_EQ(s->restricted, 2U);
  EXPECT_THAT(w.run(plan, root), ElementsAre("1 'u1' 10 null 'mine'", "1 'u1' 10 null 'mine'"));
  expect_valid(root);

  // The catalog holds the same object through a shared pointer, so this changes the answer for the
  // next call. A closed gate refuses the whole set instead of filtering its rows.
  gate->admitted = false;
  Plan other;
  const PlanId again = add(other, node::Scan{w.orders});
  const auto refused = policy::refs::secure_with(other, again, w.schema, w.catalog, w.context, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the caller may not read `Orders`");
}

TEST_F(SecureTest, WritesAreRestrictedAndChecked) {
  node::Update u;
  u.target = w.orders;
  u.selector = ir::plan::Selector::of_keys({ir::plan::KeyValue{"Id", parse(plan, "2"), std::nullopt}});
  // OwnerId may be assigned here because the value is the caller's own id, so the row cannot be
  // given away. The decision still lists the field as unwritable, as checked below.
  u.set = {{"Note", parse(plan, "'x'")}, {"OwnerId", parse(plan, "'u1'")}};
  const PlanId upd = add(plan, u);
  const auto s = w.secure(plan, upd);
  ASSERT_TRUE(s);
  // The key selector becomes an expression so that the owner test can be joined to it. Row 2
  // belongs to 'u2', so key 2 together with owner 'u1' selects nothing.
  EXPECT_EQ(show(plan, plan.node(upd).get<node::Update>()->selector.expr),
            "(and (eq $Id 2) (eq {codepoint} $OwnerId 'u1'))");
  EXPECT_EQ(s->decisions.at(w.orders).unwritable.at("OwnerId").view(), "it names the row's owner");
  expect_valid(upd);

  Plan p2;
  node::Update give;
  give.target = w.orders;
  give.selector = ir::plan::Selector::of_expr(parse(p2, "(eq $Id 1)"));
  // Row 1 is the caller's own, and still the update is refused: the value names another owner.
  give.set = {{"OwnerId", parse(p2, "'u2'")}};
  const PlanId g = add(p2, give);
  const auto refused = policy::refs::secure_with(p2, g, w.schema, w.catalog, w.context, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the field `OwnerId` of `Orders` may not be written: it names the row's owner");

  Plan p3;
  // Which rows disappear would tell something about their cost, so a selector counts as a use of
  // the field just as a filter does.
  node::Delete d{w.orders, ir::plan::Selector::of_expr(parse(p3, "(gt $Cost 0)")), std::nullopt};
  const PlanId del = add(p3, d);
  EXPECT_EQ(policy::refs::secure_with(p3, del, w.schema, w.catalog, w.context, false).error().text(),
            "the field `Cost` of `Orders` may not be read by this caller, so it cannot be used in a write's selector");

  Plan p4;
  const PlanId src = add(p4, node::Scan{w.lines});
  // The source is an open set, so the refusal comes from the target alone.
  const PlanId ups = add(p4, node::Upsert{w.orders, src, {{"Id", std::nullopt}}, ir::plan::Returning::Nothing});
  EXPECT_EQ(policy::refs::secure_with(p4, ups, w.schema, w.catalog, w.context, false).error().text(),
            "an upsert into the secured set `Orders` is not supported");
}

// Every way the plan reaches Orders rows: none may bring a row of another
// owner or the hidden cost into the result.
TEST_F(SecureTest, NoPathReachesADeniedRow) {
  struct Case {
    const char* what;
    std::function<PlanId(Fixture&)> build;
    // The rows the caller gets, for the shapes the residual evaluator runs.
    std::optional<std::vector<std::string>> rows;
  };
  const std::vector<Case> cases = {
      {"a visible filter", [](Fixture& t) { return t.filter(t.scan(t.w.orders), "(ne {codepoint} $Note 'x')"); },
       std::vector<std::string>{"1 'u1' 10 null 'mine'"}},
      {"an exists sub-query in another set's filter",
       [](Fixture& t) {
         // Row 2 belongs to 'u2'. The owner filter goes below this one, inside the sub-query, so
         // the exists test finds nothing and no line is returned. Filtering only the outer plan
         // would let the caller learn that order 2 exists.
         const PlanId theirs = t.filter(t.scan(t.w.orders), "(eq $Id 2)");
         return t.filter(t.scan(t.w.lines), ("(exists plan#" + std::to_string(theirs.value) + ")").c_str());
       },
       std::vector<std::string>{}},
      {"a correlated in sub-query",
       [](Fixture& t) {
         // Only order 1 is left in the sub-query, so the single line with OrderId 1 matches. The
         // lines themselves are not restricted.
         const PlanId ids = t.project(t.scan(t.w.orders), {{"Id", "$Id"}});
         return t.filter(t.scan(t.w.lines), ("(in $OrderId plan#" + std::to_string(ids.value) + ")").c_str());
       },
       std::vector<std::string>{"1 1 5"}},
      {"a count",
       [](Fixture& t) {
         ir::plan::Measure m;
         m.name = "n";
         return add(t.plan, node::Aggregate{t.scan(t.w.orders), {}, {m}});
       },
       std::nullopt},
      {"a join",
       [](Fixture& t) {
         const PlanId l = t.scan(t.w.lines);
         const PlanId o = t.scan(t.w.orders);
         const PlanId j =
             add(t.plan, node::Join{ir::plan::JoinKind::Inner, l, o, "l", "o", t.parse_expr("(eq $l/OrderId $o/Id)")});
         // Cost is only passed on here, so the plan is accepted and the masked null travels up
         // through the join.
         return t.project(j, {{"LineId", "$l/LineId"}, {"Cost", "$o/Cost"}});
       },
       std::nullopt},
      {"a sub-query in a Values cell",
       [](Fixture& t) {
         ir::plan::Measure m;
         m.name = "n";
         // This read hangs from an expression in a cell and not from a node's input, so it is
         // guarded only if the rewrite follows plan references inside expressions.
         const PlanId counted = add(t.plan, node::Aggregate{t.scan(t.w.orders), {}, {m}});
         const auto cell = t.parse_expr(("(subquery plan#" + std::to_string(counted.value) + ")").c_str());
         return add(t.plan, node::Values{{ColumnDecl::make("n", testing::Type::of(testing::ScalarType::Kind::Int64))},
                                         {{cell}}});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture t;
    t.w = testing::World();
    const PlanId root = c.build(t);
    const auto s = t.w.secure(t.plan, root);
    ASSERT_TRUE(s) << c.what << ": " << s.error().text();
    EXPECT_EQ(testing::findings(t.plan, root, t.w.schema), "") << c.what;
    // Checked for every case, also those whose rows are not run, so that each path is known to go
    // through the owner filter and the mask.
    EXPECT_EQ(t.unguarded_reads(root), "") << c.what;
    if (c.rows) EXPECT_EQ(t.w.run(t.plan, root), *c.rows) << c.what;
  }
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::refs

namespace velid_webdata_rewrite::policy::refs {
namespace {

// The node rules the other tests do not reach, as a table: each plan either
// secures ("") or fails with the text given.
TEST(NodeRules, Table) {
  using Build = std::function<PlanId(Fixture&)>;
  // An empty error means that the plan must be secured; any other text must equal the whole
  // message.
  struct Case {
    const char* what;
    Build build;
    std::string error;
  };
  const std::string hidden = "the field `Cost` of `Orders` may not be read by this caller, so it cannot be used in ";
  const auto nav = [](Fixture& t, const char* outer, const char* inner) {
    ir::source::NavRef n{
        "Orders", t.w.orders, {ir::expr::KeyPair{outer, inner, std::nullopt}}, ir::source::Cardinality::Many};
    return n;
  };
  const std::vector<Case> cases = {
      {"expand on visible keys",
       [&](Fixture& t) {
         return add(t.plan,
                    node::Expand{{}, t.scan(t.w.customers), t.scan(t.w.orders), nav(t, "Id", "CustomerId"), "Orders"});
       },
       ""},
      {"expand on a hidden child key",
       [&](Fixture& t) {
         // Matching a line's Amount against Cost would show which orders have a given cost, so a
         // hidden key is refused although the filter and the output never mention it.
         return add(t.plan,
                    node::Expand{{}, t.scan(t.w.lines), t.scan(t.w.orders), nav(t, "Amount", "Cost"), "Orders"});
       },
       hidden + "a navigation key"},
      {"expanded rows carry their taint",
       [&](Fixture& t) {
         const PlanId e = add(
             t.plan, node::Expand{{}, t.scan(t.w.customers), t.scan(t.w.orders), nav(t, "Id", "CustomerId"), "Orders"});
         // The taint has to follow Cost into the nested rows, where it is read through the
         // variable of `any` and not as a column of the outer row.
         return t.filter(e, "(any $Orders o (gt %o/Cost 1))");
       },
       hidden + "a filter"},
      {"an exists over a hidden column passes",
       [](Fixture& t) {
         const PlanId costs = t.project(t.scan(t.w.orders), {{"Cost", "$Cost"}});
         return t.filter(t.scan(t.w.lines), ("(exists plan#" + std::to_string(costs.value) + ")").c_str());
       },
       ""},
      {"an exists correlated on a hidden column",
       [](Fixture& t) {
         const PlanId inner = t.scan(t.w.lines);
         // An exists test over a hidden column passes because no value is read. Here the outer
         // Cost is compared with the inner Amount, which does read it.
         return t.filter(t.scan(t.w.orders),
                         ("(exists plan#" + std::to_string(inner.value) + " (on Cost Amount))").c_str());
       },
       hidden + "a filter"},
      {"a window over a hidden field",
       [](Fixture& t) {
         node::Window win{t.scan(t.w.orders), {{t.parse_expr("$Cost"), std::nullopt}}, {}, {}};
         return add(t.plan, win);
       },
       hidden + "a window partition"},
      {"a page window",
       [](Fixture& t) {
         return add(t.plan,
                    node::Page{t.scan(t.w.orders), ir::plan::PageWindow::offset(t.parse_expr("$Cost"), std::nullopt)});
       },
       hidden + "a page window"},
      {"a search over every column",
       [](Fixture& t) {
         ir::plan::SearchQuery q;
         q.query = "x";
         // No fields are named, so the search covers every column, the hidden Cost among them. The
         // next case names only Note and is accepted.
         return add(t.plan, node::Search{t.scan(t.w.orders), q, "score"});
       },
       hidden + "a search"},
      {"a search over a visible field",
       [](Fixture& t) {
         ir::plan::SearchQuery q;
         q.query = "x";
         q.fields = {"Note"};
         return add(t.plan, node::Search{t.scan(t.w.orders), q, "score"});
       },
       ""},
      {"a key selector on a hidden column",
       [](Fixture& t) {
         node::Delete d{t.w.orders, ir::plan::Selector::of_keys({{"Cost", t.parse_expr("1"), std::nullopt}}),
                        std::nullopt};
         return add(t.plan, d);
       },
       hidden + "a key"},
      {"an update assigning a hidden value",
       [](Fixture& t) {
         node::Update u;
         u.target = t.w.orders;
         u.selector = ir::plan::Selector::of_expr(t.parse_expr("(eq $Id 1)"));
         // Writing the value into a visible column would let the caller read it back from there,
         // and the cast does not take the taint away.
         u.set = {{"Note", t.parse_expr("(cast string $Cost)")}};
         return add(t.plan, u);
       },
       hidden + "an update's values"},
      {"an insert whose input writes the owner is checked against the add decision",
       [](Fixture& t) {
         return add(
             t.plan,
             node::Insert{
                 t.w.orders, t.project(t.scan(t.w.lines), {{"Id", "$LineId"}}), {}, ir::plan::Returning::Nothing});
       },
       ""},
      {"an operation bound to a secured set",
       [](Fixture& t) {
         node::Invoke inv{{"Approve", t.w.orders}, {}, {}, std::nullopt};
         return add(t.plan, inv);
       },
       "the operation `Approve` is bound to the secured set `Orders`; operations are not authorised by the policy step "
       "yet"},
      {"an operation bound to an open set still has its arguments checked",
       [](Fixture& t) {
         const PlanId costs = t.project(t.scan(t.w.orders), {{"Cost", "$Cost"}});
         // The set is open, so the binding is accepted, and the refusal comes from the sub-query
         // in the argument, whose value is a hidden cost.
         node::Invoke inv{{"Ping", t.w.lines},
                          {{"n", t.parse_expr(("(subquery plan#" + std::to_string(costs.value) + ")").c_str())}},
                          {},
                          std::nullopt};
         return add(t.plan, inv);
       },
       hidden + "an operation's arguments"},
      {"an upsert into an open set has its input walked",
       [](Fixture& t) {
         // An upsert into Orders is refused outright. With an open target the step goes on to the
         // input and finds the filter on Cost there.
         return add(t.plan, node::Upsert{t.w.lines,
                                         t.filter(t.scan(t.w.orders), "(gt $Cost 1)"),
                                         {{"LineId", std::nullopt}},
                                         ir::plan::Returning::Nothing});
       },
       hidden + "a filter"},
      {"an insert writing a field its add decision locks",
       [](Fixture& t) {
         // The builder changes the catalog before the plan is secured. This does not affect other
         // cases, since each has a world of its own.
         t.w.catalog.policies[t.w.orders].fields["Note"].add.locked = true;
         const PlanId rows = t.project(t.scan(t.w.lines), {{"Id", "$LineId"}, {"Note", "'n'"}});
         return add(t.plan, node::Insert{t.w.orders, rows, {}, ir::plan::Returning::Nothing});
       },
       "the field `Note` of `Orders` may not be written: it is locked"},
      {"an update giving the owner a computed value",
       [](Fixture& t) {
         node::Update u;
         u.target = t.w.orders;
         u.selector = ir::plan::Selector::of_expr(t.parse_expr("(eq $Id 1)"));
         // The expression would give 'u1', the caller's own id, but it is not worked out to find
         // that. A plain literal 'u1' is accepted, while a computed owner is refused.
         u.set = {{"OwnerId", t.parse_expr("(concat 'u' '1')")}};
         return add(t.plan, u);
       },
       "the field `OwnerId` of `Orders` may not be written: it names the row's owner"},
      {"a traversal keyed on a hidden field",
       [](Fixture& t) {
         ir::plan::TraverseSpec spec;
         spec.key = "Cost";
         spec.parent = "Id";
         spec.start_key = "Id";
         spec.output = "Depth";
         // Cost is named in the spec as a string and not in an expression, so a check that looked
         // only at expressions would not see it.
         return add(t.plan, node::Traverse{t.scan(t.w.orders), t.scan(t.w.orders), std::nullopt, spec});
       },
       hidden + "a hierarchy key"},
      {"a Values row never carries taint",
       [](Fixture& t) {
         // The column has the name of a hidden field but comes from no set. Taint follows the read
         // a value comes from, so the filter on it is allowed.
         const PlanId v =
             add(t.plan, node::Values{{ColumnDecl::make("Cost", testing::Type::of(testing::ScalarType::Kind::Int64))},
                                      {{t.parse_expr("1")}}});
         return t.filter(v, "(gt $Cost 0)");
       },
       ""},
  };
  for (const Case& c : cases) {
    Fixture t;
    const PlanId root = c.build(t);
    const auto s = t.w.secure(t.plan, root);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().text();
    } else {
      // This must stop the test when the plan was secured after all, since error() is read on the
      // next line.
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().text(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::refs
