/*
 * Checks when a stored proof is handed back and when it is withheld. The fixture builds a small
 * plan with its own schema and limits; each test proves it, then varies one thing (the plan, the
 * schema, the limits, the root or the way a copy is made) and asks again. Row types from a proof
 * are compared with those of a direct validation, so the tests hold the shortcut to the result it
 * replaces.
 */
#include "velid-webdata/validate/proof.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/text/testing/parse_into.h"

namespace velid_webdata_validate::validate {
namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;

// A schema whose sources a test can edit freely. Copying it gives an independent schema, which the
// cases below rely on.
class ProvenSchema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    // Looks up by name only; the backend in the reference plays no part.
    const auto it = sources.find(s.name.str());
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ir::source::SourceInfo> sources;
};

// Id is required and the key; Age is nullable and sits at index 1, the position the schema cases
// below modify.
ir::source::SourceInfo proven_people() {
  return {{ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64)),
           ColumnDecl::make("Age", Type::of(ScalarType::Kind::Int64))},
          {"Id"}};
}

// A filter over a scan of `people`, proven valid at the filter.
class ProofTest : public ::testing::Test {
 public:
  ProofTest() {
    schema.sources["people"] = proven_people();
    // The scan goes in first because the filter refers to it by the id returned here.
    scan = add(node::Scan{{"people", ir::source::BackendId{"mem"}}});
    root = add(node::Filter{scan, expr("(gt $Age 1)")});
  }
  ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    // A parse failure is reported without stopping; the default id returned then only lets the
    // helper finish.
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  // A fatal assertion leaves this helper but not the test that called it, so a failure here does
  // not by itself stop the caller.
  void prove() { ASSERT_TRUE(validate_and_prove(plan, root, schema, limits)); }

  ProvenSchema schema;
  ir::exec::CostLimits limits;
  ir::plan::Plan plan;
  PlanId scan;
  PlanId root;
};

TEST_F(ProofTest, AProofHandsBackTheRowTypesOfValidation) {
  const auto validated = validate(plan, root, schema, limits);
  ASSERT_TRUE(validated);
  // The plain validation above succeeded, yet it leaves nothing on the plan.
  EXPECT_EQ(proven(plan, root, schema, limits), nullptr);  // never validated
  prove();
  const RowTypes* rows = proven(plan, root, schema, limits);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(*rows, validated->row_types());
  // A copy is the same plan, and keeps the proof.
  const ir::plan::Plan copy = plan;
  ASSERT_NE(proven(copy, root, schema, limits), nullptr);
  EXPECT_EQ(*proven(copy, root, schema, limits), validated->row_types());
}

TEST_F(ProofTest, EveryChangeToThePlanDropsTheProof) {
  const std::vector<std::pair<const char*, std::function<void(ProofTest&)>>> changes = {
      {"expr", [](ProofTest& t) { t.expr("1"); }},
      {"expr_at", [](ProofTest& t) { (void)t.plan.expr_at(ir::expr::Literal{ir::value::Value::int64(1)}, {}); }},
      {"new_var", [](ProofTest& t) { (void)t.plan.new_var("x"); }},
      {"add",
       [](ProofTest& t) {
         t.add(node::Scan{{"people", ir::source::BackendId{"mem"}}});
       }},
      {"replace",
       [](ProofTest& t) {
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("true")}));
       }},
      {"a failed add",
       [](ProofTest& t) {
         // Node 99 does not exist, so the add is refused; even the refused attempt costs the plan
         // its proof.
         ASSERT_FALSE(t.plan.add(node::Filter{PlanId{99}, ExprId{0}}));
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Proves anew for each case, because the previous change dropped the proof. The changes pile
    // up on one plan, so each of them has to leave the tree at the root valid.
    prove();
    // Confirms that there is a proof to lose; otherwise the check after the change would pass for
    // nothing.
    ASSERT_NE(proven(plan, root, schema, limits), nullptr);
    change(*this);
    EXPECT_EQ(proven(plan, root, schema, limits), nullptr);
  }
}

TEST_F(ProofTest, AProofHoldsOnlyForWhatValidationReliedOn) {
  prove();
  struct Case {
    const char* name;
    std::function<void(ProvenSchema&, ir::exec::CostLimits&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ProvenSchema&, ir::exec::CostLimits&) {}, true},
      {"executor limits",
       [](ProvenSchema&, ir::exec::CostLimits& l) {
         // None of these three limits is among those the proof stores, so changing them must not
         // matter.
         l.residual_rows = 3;
         l.budget = ir::exec::TimeSpan::seconds(1);
         l.max_traverse_rows = 1;
       },
       true},
      {"a source nobody scans", [](ProvenSchema& s, ir::exec::CostLimits&) { s.sources["other"] = proven_people(); },
       true},
      {"max_in_set", [](ProvenSchema&, ir::exec::CostLimits& l) { l.max_in_set = 1; }, false},
      {"batch_operations", [](ProvenSchema&, ir::exec::CostLimits& l) { l.batch_operations = 1; }, false},
      {"max_insert_rows", [](ProvenSchema&, ir::exec::CostLimits& l) { l.max_insert_rows = 1; }, false},
      {"expand_nesting", [](ProvenSchema&, ir::exec::CostLimits& l) { l.expand_nesting = 1; }, false},
      {"dependency_chain", [](ProvenSchema&, ir::exec::CostLimits& l) { l.dependency_chain = 1; }, false},
      {"the source is gone", [](ProvenSchema& s, ir::exec::CostLimits&) { s.sources.clear(); }, false},
      {"a column changed type",
       [](ProvenSchema& s, ir::exec::CostLimits&) {
         // Index 1 is Age, the column the filter compares.
         s.sources["people"].columns[1].type = Type::of(ScalarType::Kind::String);
       },
       false},
      {"a column became required",
       [](ProvenSchema& s, ir::exec::CostLimits&) { s.sources["people"].columns[1].nullable = false; }, false},
      {"a column was added",
       [](ProvenSchema& s, ir::exec::CostLimits&) {
         // The filter never reads Name, but the recorded answer is the whole column list, so a
         // longer list already breaks the match.
         s.sources["people"].columns.push_back(ColumnDecl::make("Name", Type::of(ScalarType::Kind::String)));
       },
       false},
      {"the keys changed", [](ProvenSchema& s, ir::exec::CostLimits&) { s.sources["people"].keys = {"Age"}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copies, so the plan, its proof and the fixture's schema stay as
    // they were proven and the cases do not depend on their order.
    ProvenSchema other = schema;
    ir::exec::CostLimits other_limits = limits;
    c.change(other, other_limits);
    EXPECT_EQ(proven(plan, root, other, other_limits) != nullptr, c.holds);
  }
  // The scan is part of the proven tree and has a row type there, but a proof answers for the root
  // it was made for and not for a subtree.
  EXPECT_EQ(proven(plan, scan, schema, limits), nullptr);  // another root
}

TEST_F(ProofTest, AnInvalidPlanGetsValidationsErrorsAndNoProof) {
  prove();
  // An empty schema does not know the source "people", which makes the same plan invalid.
  ProvenSchema without;
  const auto expected = validate(plan, root, without, limits);
  ASSERT_FALSE(expected);
  const auto got = validate_and_prove(plan, root, without, limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), expected.error());
  // The earlier proof does not survive a failed validation either.
  EXPECT_EQ(proven(plan, root, schema, limits), nullptr);
}

// A second tree above the fixture's, so that a copy of it alone numbers its
// nodes differently: the copy's proof must follow the new numbers.
TEST_F(ProofTest, AWholeCopyOfAProvenTreeKeepsTheProofUnderItsNewNumbers) {
  // These nodes are added after the fixture's scan and filter, which a copy starting at the new
  // filter leaves behind.
  const PlanId inner = add(node::Scan{{"people", ir::source::BackendId{"mem"}}});
  // The predicate binds a variable, so the copy has variables to map as well as nodes.
  const PlanId top = add(node::Filter{inner, expr("(any $Tags t (eq %t 1))")});
  // Tags is declared after the filter that reads it is built; it has to be there by the time of
  // validation, which looks the column up.
  schema.sources["people"].columns.push_back(
      ColumnDecl::make("Tags", Type::collection(ir::types::ElementType::of(ScalarType::of(ScalarType::Kind::Int64)))));
  ASSERT_TRUE(validate_and_prove(plan, top, schema, limits));

  ir::plan::Plan copy;
  ir::plan::VarMap vars;
  const auto copied = ir::plan::copy_plan(copy, &plan, top, vars);
  ASSERT_TRUE(copied);
  // If both numbers were equal, the test could not tell a renumbered proof from one carried over
  // as it was.
  ASSERT_NE(*copied, top);
  // Validating the copy afresh gives row types keyed by the new ids, the reference for what the
  // carried proof must contain.
  const auto revalidated = validate(copy, *copied, schema, limits);
  ASSERT_TRUE(revalidated);
  const RowTypes* rows = proven(copy, *copied, schema, limits);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(*rows, revalidated->row_types());
  EXPECT_EQ(proven(copy, *copied, ProvenSchema(), limits), nullptr);  // still bound to the schema's answers

  // Anything but a whole copy into an empty plan of the same limits keeps none.
  const std::vector<std::pair<const char*, std::function<std::expected<PlanId, ir::plan::PlanBuildError>(ir::plan::Plan&)>>> cases = {
      {"a part of the proven tree",
       [&](ir::plan::Plan& into) {
         // The inner scan alone is not the proven root.
         ir::plan::VarMap fresh;
         return ir::plan::copy_plan(into, &plan, inner, fresh);
       }},
      {"into a plan that holds nodes already",
       [&](ir::plan::Plan& into) {
         (void)into.add(node::Scan{{"people", ir::source::BackendId{"mem"}}});
         ir::plan::VarMap fresh;
         return ir::plan::copy_plan(into, &plan, top, fresh);
       }},
      {"into a plan of other limits",
       [&](ir::plan::Plan& into) {
         // The target is still empty here; it differs from the source plan only in its limits.
         into = ir::plan::Plan::with_limits(64, 64);
         ir::plan::VarMap fresh;
         return ir::plan::copy_plan(into, &plan, top, fresh);
       }},
      {"with variables mapped by the caller",
       [&](ir::plan::Plan& into) {
         // The map already has an entry before the copy begins, unlike the fresh maps of the other
         // cases.
         ir::plan::VarMap given{{ir::id::VarId{7}, ir::id::VarId{7}}};
         return ir::plan::copy_plan(into, &plan, top, given);
       }},
      {"changed after the copy",
       [&](ir::plan::Plan& into) {
         ir::plan::VarMap fresh;
         const auto root = ir::plan::copy_plan(into, &plan, top, fresh);
         // The copy itself may carry the proof; the node added afterwards must drop it, although
         // the returned root stays the same.
         if (root) (void)into.add(node::Scan{{"people", ir::source::BackendId{"mem"}}});
         return root;
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    ir::plan::Plan into;
    const auto root = make(into);
    // Each copy must succeed; what is missing is the proof, not the plan.
    ASSERT_TRUE(root);
    // Looks at the stored proof directly, since asking through a root and schema could also give
    // null for a mismatch.
    EXPECT_EQ(into.proof(), nullptr);
  }
}

}  // namespace
}  // namespace velid_webdata_validate::validate
