/*
 * Pins down the exact texts and edge cases of fragment graph checks, semijoin batching and failure
 * messages. The graph tests build small plans with fragment() and bind(), then compare the check's
 * answer as a string, so a change of wording breaks them just as a change of logic does. The
 * batching test feeds one row set through two key choices. The failure test wraps the same failure
 * objects in BackendError to show which texts pass through unchanged.
 */
#include "velid-webdata/ir/fragment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "velid-webdata/ir/failure.h"
#include "velid-webdata/ir/fragment_backend.h"

namespace velid_webdata_ir::fragment {
namespace {

const source::BackendId kMem{"mem"};

// A fragment whose plan is a union of Input nodes (reachable) plus, optionally,
// one Input node that nothing reaches.
Fragment fragment(std::vector<std::uint32_t> inputs, std::vector<InputBinding> bindings,
                  std::optional<std::uint32_t> unreachable_input = std::nullopt) {
  // Nodes are added inputs first, then the unreachable input, then the fallback scan, and the
  // union last. With no inputs the scan is plan node 0 and the union, which is the root, is node
  // 1.
  Fragment f;
  f.backend = kMem;
  std::vector<id::PlanId> ins;
  for (auto i : inputs) ins.push_back(*f.plan.add(plan::node::Input{plan::InputId{i}, {}}));
  // The node's id is dropped on purpose: it stays out of `ins`, so the union never reaches it
  // although the plan contains it.
  if (unreachable_input) (void)f.plan.add(plan::node::Input{plan::InputId{*unreachable_input}, {}});
  // Gives the union a child when the fragment reads no inputs, which makes such a fragment a leaf
  // of the graph.
  if (ins.empty()) ins.push_back(*f.plan.add(plan::node::Scan{source::SourceRef{"t", kMem}}));
  f.root = *f.plan.add(plan::node::Union{ins});
  f.inputs = std::move(bindings);
  return f;
}

// Binds input number `input` of the reading fragment to the output of fragment `from`.
InputBinding bind(std::uint32_t input, std::uint32_t from) {
  return InputBinding{std::nullopt, plan::InputId{input}, FragmentId{from}};
}

// Folds the optional failure into one string, so that a passing graph compares as "ok" and a
// mismatch prints the real message.
std::string check(const FragmentGraph& g) {
  const auto e = g.check();
  return e ? e->to_string() : "ok";
}

TEST(FragmentGraph, Checks) {
  FragmentGraph one;
  one.fragments.push_back(fragment({}, {}));
  EXPECT_EQ(check(one), "ok");
  // Ids count from 0, so 1 is already past the end of a graph with one fragment.
  one.output = FragmentId{1};
  EXPECT_EQ(check(one), "fragment#1 is not a fragment of this graph");

  FragmentGraph unbound;
  unbound.fragments.push_back(fragment({}, {}));
  unbound.fragments.push_back(fragment({0}, {}));
  // Another fragment binding the same input id does not help fragment 1.
  unbound.fragments.push_back(fragment({0}, {bind(0, 0)}));
  EXPECT_EQ(check(unbound), "fragment#1: input#0 has no binding");

  FragmentGraph unused;
  unused.fragments.push_back(fragment({}, {}));
  // The plan does hold a node for input 1, but the root does not reach it. Being used therefore
  // means being reachable, not merely being present in the plan.
  unused.fragments.push_back(fragment({0}, {bind(0, 0), bind(1, 0)}, 1));
  EXPECT_EQ(check(unused), "fragment#1: input#1 is bound but not used by the plan");

  FragmentGraph bad_source;
  // Input 0 is bound and used, so the missing source fragment 5 is the one thing left to report.
  bad_source.fragments.push_back(fragment({0}, {bind(0, 5)}));
  EXPECT_EQ(check(bad_source), "fragment#5 is not a fragment of this graph");

  FragmentGraph bad_root;
  bad_root.fragments.push_back(fragment({}, {}));
  // This plan has just two nodes, 0 and 1, so root 9 points outside it.
  bad_root.fragments[0].root = id::PlanId{9};
  EXPECT_EQ(check(bad_root), "fragment#0: plan#9 is not a node of its plan");

  FragmentGraph cycle;
  // Fragment 0 reads from 1 and 1 reads from 0. The message names the fragment with the lowest
  // number here.
  cycle.fragments.push_back(fragment({0}, {bind(0, 1)}));
  cycle.fragments.push_back(fragment({0}, {bind(0, 0)}));
  EXPECT_EQ(check(cycle), "the fragment graph has a cycle through fragment#0");

  // Fragment 0 reads 1, which reads 2. Sources may have higher numbers than their readers, so the
  // order of the list need not be the order of execution.
  FragmentGraph chain;
  chain.fragments.push_back(fragment({0}, {bind(0, 1)}));
  chain.fragments.push_back(fragment({0}, {bind(0, 2)}));
  chain.fragments.push_back(fragment({}, {}));
  EXPECT_EQ(check(chain), "ok");
}

TEST(FragmentGraph, SemijoinBatches) {
  const std::vector<Row> rows = {
      {value::Value::int64(1), value::Value::int64(10)},         {value::Value::int64(2), value::Value::null()},
      {value::Value::int64(1), value::Value::int64(10)},         {value::Value::int64(3), value::Value::int64(30)},
      {value::Value::int64(4), value::Value::dbl(std::nan(""))},
  };
  // A batch size of 0 acts as 1. Of the five key pairs, (2, null) and (4, NaN) are dropped and the
  // second (1, 10) is a duplicate, which leaves (1, 10) and (3, 30) in a batch each.
  const auto one_at_a_time = semijoin_batches(Semijoin{{"a", "b"}, 0}, {0, 1}, rows);
  ASSERT_EQ(one_at_a_time.size(), 2u);
  EXPECT_EQ(one_at_a_time[0], (std::vector<Row>{{value::Value::int64(1), value::Value::int64(10)}}));
  EXPECT_EQ(one_at_a_time[1], (std::vector<Row>{{value::Value::int64(3), value::Value::int64(30)}}));
  // With column 0 as the sole key, the null and the NaN in column 1 no longer matter. The distinct
  // keys are 1, 2, 3 and 4, split by size 3 into {1, 2, 3} and {4}.
  const auto batched = semijoin_batches(Semijoin{{"a"}, 3}, {0}, rows);
  ASSERT_EQ(batched.size(), 2u);
  EXPECT_EQ(batched[0].size(), 3u);
  EXPECT_EQ(batched[1], (std::vector<Row>{{value::Value::int64(4)}}));
}

TEST(Failures, Texts) {
  CheckFailure f;
  f.details.push_back(
      CheckDetail{3, {}, "r1", "c1", shared_str::SharedStr("t"), std::nullopt, plan::CheckKind::Invalid});
  f.details.push_back(CheckDetail{std::nullopt, {}, "r2", "c2", std::nullopt, std::nullopt, plan::CheckKind::Invalid});
  // The table and the row number appear just for the detail that has them; "r1" and "r2" are not
  // part of the text.
  EXPECT_EQ(f.to_string(), "check failed: c1 on t (row 3), c2");
  EXPECT_FALSE(f.forbidden());
  // One forbidden detail among several is enough to make the whole failure forbidden, while a
  // failure without details is not.
  f.details[1].kind = plan::CheckKind::Forbidden;
  EXPECT_TRUE(f.forbidden());
  EXPECT_FALSE(CheckFailure{}.forbidden());

  failure::DbFailure d = failure::DbFailure::make(failure::DbFailure::Kind::UniqueViolation, "duplicate key");
  EXPECT_EQ(d.detail(), "duplicate key");
  // The constraint name is added in parentheses once it is set, and to_string() builds on that
  // longer detail.
  d.constraint = shared_str::SharedStr("orders_pk");
  EXPECT_EQ(d.detail(), "duplicate key (orders_pk)");
  EXPECT_EQ(d.to_string(), "conflict: duplicate key (orders_pk)");
  EXPECT_EQ(failure::DbFailure::make(failure::DbFailure::Kind::Deadlock, "x").to_string(), "serialization failure: x");
  EXPECT_EQ(failure::DbFailure::make(failure::DbFailure::Kind::Cardinality, "x").to_string(), "evaluation error: x");
  EXPECT_EQ(failure::DbFailure::make(failure::DbFailure::Kind::PermissionDenied, "x").to_string(),
            "permission denied: x");
  EXPECT_EQ(failure::DbFailure::make(failure::DbFailure::Kind::Other, "x").to_string(), "backend error: x");

  EXPECT_EQ(BackendError::pool_exhausted(8).to_string(),
            "the database is busy: all 8 connections of its pool are in use");
  EXPECT_EQ(BackendError::precondition_failed(source::NativeRef{"n", kMem}).to_string(),
            "precondition failed on n@mem");
  EXPECT_EQ(BackendError::timeout().to_string(), "statement timed out");
  EXPECT_EQ(BackendError::no_row().to_string(), "no row: the operation addresses an entity that does not exist");
  // Database, check and handler failures keep their own text; BackendError puts no prefix of its
  // own before it.
  EXPECT_EQ(BackendError::db(d).to_string(), "conflict: duplicate key (orders_pk)");
  EXPECT_EQ(BackendError::check_failed(f).to_string(), f.to_string());
  EXPECT_EQ(BackendError::handler(failure::HandlerFailure{"c", "no such order", {}, 2}).to_string(), "no such order");
  EXPECT_EQ(BackendError::text(BackendError::Kind::QueryTooExpensive, "scan").to_string(), "query too expensive: scan");
  const BackendError copy = BackendError::db(d);  // deep copies share texts
  EXPECT_TRUE(std::get<failure::DbFailure>(copy.payload()).message.same(d.message));
}

}  // namespace
}  // namespace velid_webdata_ir::fragment
