/*
 * Pins the exact codes and texts of planning reasons and errors by comparing them with literal
 * strings, so a change of wording has to be made here as well. The two larger tests loop over
 * tables that pair a value with its expected text; the others check wrapped errors, the collation
 * wording and the list separator directly. The tests share only the orders() helper, which keeps
 * no state, so they can run in any order.
 */
#include "velid-webdata/planner/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_planner::error {
namespace {

using ir::id::PlanId;
using ir::source::BackendId;
using ir::source::SourceRef;

// Prints as Orders@sql, the form expected both in the missing reason and in the group-writes
// error.
SourceRef orders() { return SourceRef{"Orders", BackendId{"sql"}}; }

// The table has a row for each Reason kind in enum order, so an entry swapped or edited in the
// implementation's lookup table fails here. The loop cannot notice a newly added kind; its row has
// to be added by hand.
TEST(ReasonTest, CodesAndTextsOfEveryReason) {
  struct Case {
    Reason reason;
    const char* code;
    const char* text;
  };
  using K = Reason::Kind;
  // The Missing row is built with a path and a source because both appear in its text; the other
  // kinds need only their enum value.
  const std::vector<Case> cases = {
      {Reason::missing("query.filter.like", orders()), "missing:query.filter.like",
       "missing query.filter.like (Orders@sql)"},
      {Reason::of(K::InputResidual), "input_residual", "an input runs residually"},
      {Reason::of(K::SubplanResidual), "subplan_residual", "a sub-plan runs residually"},
      {Reason::of(K::MixedBackends), "mixed_backends", "inputs on different backends"},
      {Reason::of(K::NoBackend), "no_backend", "no backend below"},
      {Reason::of(K::ResidualSource), "residual_source", "residual-owned source"},
      {Reason::of(K::ServerOperation), "server_operation", "server operation"},
      {Reason::of(K::NestedOutput), "nested_output", "output has nested rows; cut below"},
      {Reason::of(K::CorrelatedPath), "correlated_path", "on a residual correlation path; cut below"},
      {Reason::of(K::KeysetOrder), "keyset_order", "sorted input of a residual keyset page"},
      {Reason::of(K::ExpandCounts), "expand_counts", "carries expand counts a node above would lose; cut below"},
      {Reason::of(K::Unresolved), "unresolved", "unresolved collation or enum literal"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the test, so one run reports every row that differs.
    EXPECT_EQ(c.reason.code(), c.code);
    EXPECT_EQ(c.reason.to_string(), c.text);
  }
}

// Checks complete messages, including whether a plan#N prefix is there: errors about a node have
// it, errors about backends or atomic groups do not.
TEST(PlanErrorTest, Displays) {
  // Three is an arbitrary id; what matters is that it appears as plan#3 in the texts.
  const PlanId n3{3};
  struct Case {
    PlanError error;
    const char* text;
  };
  // The what and message arguments are string literals because PlanError stores them as views; a
  // temporary std::string there would leave the table with dangling text. The two
  // multiple_backends rows differ only in having one or two sets on the first side, which brings
  // the joined list into the message.
  const std::vector<Case> cases = {
      {PlanError::of_node(PlanError::Kind::IsBatch, PlanId{0}), "plan#0 is a Batch; use Planner::plan_batch"},
      {PlanError::of_node(PlanError::Kind::NotBatch, n3), "plan#3 is not a Batch"},
      {PlanError::of_node(PlanError::Kind::NoRowType, n3), "plan#3 has no row type; plan the tree that was validated"},
      {PlanError::refused("a key row exceeds the backend's bound-parameter budget", n3),
       "plan#3: a key row exceeds the backend's bound-parameter budget"},
      {PlanError::must_run_on_backend(Reason::of(Reason::Kind::NoBackend), "a search", n3),
       "plan#3: a search must run on its backend, but no backend below"},
      {PlanError::database_semantics(Reason::of(Reason::Kind::InputResidual), "filter", n3, DbFunction::ToText),
       "plan#3: db.totext has database semantics and must run in the database that holds the rows, but this "
       "filter would run in the residual executor (an input runs residually)"},
      {PlanError::unbounded_residual({"Lines", "Orders"}, "$skip", n3),
       "plan#3: $skip over Lines, Orders would run in the residual executor over every row the backend returns"},
      {PlanError::multiple_backends({"Orders"}, {"Stock"}, BackendId{"a"}, BackendId{"b"}),
       "the plan uses backends a (sets Orders) and b (sets Stock); v0 plans a single backend"},
      {PlanError::multiple_backends({"Lines", "Orders"}, {"Stock"}, BackendId{"a"}, BackendId{"b"}),
       "the plan uses backends a (sets Lines, Orders) and b (sets Stock); v0 plans a single backend"},
      {PlanError::group_backends(BackendId{"a"}, BackendId{"b"}, 2), "atomic group 2 writes to backends a and b"},
      {PlanError::group_writes(orders(), 1),
       "atomic group 1 makes more than one write to Orders@sql, whose backend declares no transactions and does "
       "not run whole groups"},
      {PlanError::engine_collation("de", "sort", std::string("Name"), n3),
       "plan#3: `Name` uses the database collation `de`; `sort` under it cannot run in the database for this "
       "request"},
  };
  // A failure shows both strings but not the row, so the text itself has to identify the case.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The expected text is taken from the wrapped object, so rewording it in its own library does not
// break this test; only text added or lost by PlanError would.
TEST(PlanErrorTest, WrappedErrorsKeepTheirOwnText) {
  const auto build = ir::plan::PlanBuildError::unknown_plan(PlanId{9});
  EXPECT_EQ(PlanError::of_build(build).to_string(), build.message());
  // Only the kind is set and the remaining fields keep their defaults, which is enough because
  // both sides print the same object.
  ir::fragment::FragmentGraphError g;
  g.kind = ir::fragment::FragmentGraphError::Kind::Cycle;
  EXPECT_EQ(PlanError::of_graph(g).to_string(), g.to_string());
}

// Covers both branches of each choice: a named member against none, and a single word in backticks
// against a phrase with spaces left bare.
TEST(EngineCollationTest, MemberAndOperationWording) {
  EXPECT_EQ(engine_collation(std::string("Title"), "de_CI", "contains"),
            "`Title` uses the database collation `de_CI`; `contains` under it cannot run in the database for this "
            "request");
  EXPECT_EQ(engine_collation(std::nullopt, "de_CI", "ordering by it"),
            "the text compared uses the database collation `de_CI`; ordering by it under it cannot run in the "
            "database for this request");
}

// Zero, one and three names show that no separator leads, trails or appears alone.
TEST(JoinTest, SeparatesByCommaAndSpace) {
  EXPECT_EQ(join({}), "");
  EXPECT_EQ(join({"a"}), "a");
  EXPECT_EQ(join({"a", "b", "c"}), "a, b, c");
}

}  // namespace
}  // namespace velid_webdata_planner::error
