// Preparation of plans that carry the validator's proof: a proof that holds
// spares the second validation and changes nothing about the run; a plan
// without one, changed after it, or proven against another schema is
// validated and refused exactly as before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/validate/proof.h"

namespace velid_webdata_residual::program {
namespace {

namespace node = ir::plan::node;
namespace validate = velid_webdata_validate::validate;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;

ir::source::SourceRef people_ref() { return {"people", ir::source::BackendId{"mem"}}; }

// Id is both the required column and the key. The extra columns go after Id and Age, so those two
// keep positions 0 and 1 in every schema built here, and the three stored rows fit the one built
// with no extras.
ir::source::SourceInfo people_with(std::vector<ColumnDecl> extra) {
  ir::source::SourceInfo info{{ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64)),
                               ColumnDecl::make("Age", Type::of(ScalarType::Kind::Int64))},
                              {"Id"}};
  for (auto& c : extra) info.columns.push_back(std::move(c));
  return info;
}

// People aged over 5, read from a store of three people.
class ProvenProgramTest : public ::testing::Test {
 public:
  // Initialisation follows the order of the member declarations: the snapshot is taken from the
  // store and the catalog is built on that snapshot, so `store`, `tables` and `catalog` must stay
  // declared in that order.
  ProvenProgramTest()
      : store(store::MemStore::from_snapshot(
            store::Snapshot().with_table(people_ref(), store::Table::make(people_with({}))
                                                           .with_rows({{Value::int64(1), Value::int64(10)},
                                                                       {Value::int64(2), Value::null()},
                                                                       {Value::int64(3), Value::int64(3)}})))),
        tables(store.snapshot()),
        catalog(*tables) {
    // Of the three rows the filter keeps only Id 1: 10 is over 5, 3 is not, and comparing the null
    // Age of Id 2 does not give true.
    scan = add(node::Scan{people_ref()});
    root = add(node::Filter{scan, expr("(gt $Age 5)")});
  }
  // A parse error is recorded as a test failure without stopping the test; the default id returned
  // then only lets the caller carry on.
  ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  // What preparation answered before plans carried proofs: validation's
  // findings as an invalid plan.
  std::string validation_refusal() const {
    // The expected text comes from running validation directly and wrapping its findings in the
    // same error that preparation reports, so no case has to spell out a message.
    const auto v = validate::validate(plan, root, catalog, limits);
    return v ? std::string("valid") : error::ExecError::invalid_plan(v.error()).to_string();
  }
  std::string prepared() const {
    // The plan is passed by value, so preparation works on a copy and the fixture's plan can still
    // be edited or prepared again afterwards.
    const auto p = prepare(plan, root, catalog, limits);
    return p ? std::string("prepared") : p.error().to_string();
  }

  store::MemStore store;
  // Holding the snapshot here keeps the tables that the catalog was built on alive for the whole
  // test.
  std::shared_ptr<const store::Snapshot> tables;
  store::CatalogOf catalog;
  ir::exec::CostLimits limits;
  ir::plan::Plan plan;
  PlanId scan;
  PlanId root;
};

TEST_F(ProvenProgramTest, AProvenPlanRunsWithTheSameRows) {
  // The baseline rows and the baseline program must both be made before the call to
  // `validate_and_prove`; made later, they would compare a proven plan with itself.
  const auto before = testing::run_plan(store, plan, root);
  ASSERT_TRUE(before) << before.error();
  const auto unproven = prepare(plan, root, catalog, limits);
  ASSERT_TRUE(unproven);

  ASSERT_TRUE(validate::validate_and_prove(plan, root, catalog, limits));
  // Without this check the rest could pass on a plan that has no valid proof, and would then say
  // nothing about the path that skips validation.
  ASSERT_NE(validate::proven(plan, root, catalog, limits), nullptr);
  const auto after = testing::run_plan(store, plan, root);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before);
  // Comparing with `before` alone would accept two runs that are wrong in the same way, so the one
  // expected row is also written out.
  EXPECT_EQ(*after, (std::vector<std::vector<Value>>{{Value::int64(1), Value::int64(10)}}));
  const auto proven = prepare(plan, root, catalog, limits);
  ASSERT_TRUE(proven);
  // Row types and paths are what later steps read columns by, so a proof must leave both identical
  // to those of the full preparation.
  EXPECT_EQ(proven->row_types, unproven->row_types);
  EXPECT_EQ(proven->paths, unproven->paths);
}

// The whole query copied into a plan of its own, as a residual fragment
// holding every set is: the copy keeps the proof and runs as the original.
TEST_F(ProvenProgramTest, ACopyOfAProvenPlanRunsWithoutASecondValidation) {
  const auto before = testing::run_plan(store, plan, root);
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(validate::validate_and_prove(plan, root, catalog, limits));
  ir::plan::Plan copy;
  ir::plan::VarMap vars;
  // The copy has ids of its own: from here on the root is `*copied`, and the original `root` is
  // meaningful only in `plan`.
  const auto copied = ir::plan::copy_plan(copy, &plan, root, vars);
  ASSERT_TRUE(copied);
  // Nothing has validated the copy at this point, so a proof found here can only have come across
  // with the copying.
  ASSERT_NE(validate::proven(copy, *copied, catalog, limits), nullptr);
  const auto after = testing::run_plan(store, copy, *copied);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before);
  // Validating the copy afresh gives row types keyed by the copy's own ids, which the program
  // prepared from the proof must match.
  const auto revalidated = validate::validate(copy, *copied, catalog, limits);
  ASSERT_TRUE(revalidated);
  const auto program = prepare(copy, *copied, catalog, limits);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->row_types, revalidated->row_types());
}

TEST_F(ProvenProgramTest, PlansWithoutAProofThatHoldsAreRefusedAsBefore) {
  // Each case edits the fixture in place. An ASSERT inside a lambda leaves only that lambda, so
  // the loop still runs its comparison and the remaining cases.
  const std::vector<std::pair<const char*, std::function<void(ProvenProgramTest&)>>> cases = {
      {"built by hand, never validated",
       [](ProvenProgramTest& t) {
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("(gt $Nope 5)")}));
       }},
      {"changed after its proof",
       [](ProvenProgramTest& t) {
         ASSERT_TRUE(validate::validate_and_prove(t.plan, t.root, t.catalog, t.limits));
         // The order is the point: the proof is made while the filter is still valid, and the
         // replacement then puts an unknown column under the same root id.
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("(gt $Nope 5)")}));
       }},
      {"a proven plan's copy, changed after the copy",
       [](ProvenProgramTest& t) {
         ASSERT_TRUE(validate::validate_and_prove(t.plan, t.root, t.catalog, t.limits));
         ir::plan::Plan copy;
         ir::plan::VarMap vars;
         const auto copied = ir::plan::copy_plan(copy, &t.plan, t.root, vars);
         ASSERT_TRUE(copied);
         t.plan = std::move(copy);
         t.root = *copied;
         // Plan, root and scan have to move over to the copy together, because the old ids belong
         // to the plan just overwritten; the scan is found again as the input of the copied
         // filter.
         t.scan = std::get<node::Filter>(t.plan.node(t.root).node).input;
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("(gt $Nope 5)")}));
       }},
      {"proven against another schema",
       [](ProvenProgramTest& t) {
         // This filter is valid only where a `Nope` column exists. It is proven against the wider
         // table and then prepared against the fixture's catalog, which lacks that column.
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("(gt $Nope 5)")}));
         const store::Snapshot wider = store::Snapshot().with_table(
             people_ref(),
             store::Table::make(people_with({ColumnDecl::make("Nope", Type::of(ScalarType::Kind::Int64))})));
         ASSERT_TRUE(validate::validate_and_prove(t.plan, t.root, store::CatalogOf(wider), t.limits));
       }},
      {"proven under a smaller set bound",
       [](ProvenProgramTest& t) {
         ASSERT_TRUE(t.plan.replace(t.root, node::Filter{t.scan, t.expr("(in $Age (list 1 2 3))")}));
         // The list has three members. The proof is made with a bound of 3, which admits it, while
         // preparation runs with a bound of 2, which does not, so a proof must not carry over to
         // tighter limits.
         ir::exec::CostLimits wide = t.limits;
         wide.max_in_set = 3;
         t.limits.max_in_set = 2;
         ASSERT_TRUE(validate::validate_and_prove(t.plan, t.root, t.catalog, wide));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    ProvenProgramTest& t = *this;
    // Plan and limits are both reset so that nothing leaks between cases; the starting filter
    // `true` is valid, which the cases that prove first rely on.
    t.plan = ir::plan::Plan();
    t.limits = ir::exec::CostLimits();
    t.scan = t.add(node::Scan{people_ref()});
    t.root = t.add(node::Filter{t.scan, t.expr("true")});
    make(t);
    const std::string refusal = validation_refusal();
    // Makes sure the case really is invalid, so that the next line compares two refusals.
    EXPECT_NE(refusal, "valid");
    EXPECT_EQ(prepared(), refusal);
  }
}

}  // namespace
}  // namespace velid_webdata_residual::program
