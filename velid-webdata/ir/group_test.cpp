#include "velid-webdata/ir/group.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/operation.h"

namespace velid_webdata_ir::group {
namespace {

const source::BackendId kMem{"mem"};
const source::BackendId kSql{"sql"};

// Builds Input 0 feeding an Insert, with an optional Check on top of the Insert.
fragment::Fragment insert_fragment(const source::BackendId& backend, const char* target, bool with_check) {
  fragment::Fragment f;
  f.backend = backend;
  const id::PlanId in = *f.plan.add(plan::node::Input{plan::InputId{0}, {}});
  id::PlanId top = *f.plan.add(plan::node::Insert{source::SourceRef{target, backend}, in, {}, plan::Returning::Keys});
  // The Check becomes the root. has_checks() walks down from the root, so a Check left outside
  // that path would not be found.
  if (with_check) top = *f.plan.add(plan::node::Check{top, {}, std::nullopt});
  f.root = top;
  f.inputs.push_back(fragment::InputBinding{std::nullopt, plan::InputId{0}, fragment::FragmentId{0}});
  return f;
}

// Puts all fragments into a single member, so even an empty list gives a group of one member. The
// backoff of 2 seconds is unlike the 10 ms that checks bring in, which lets a test tell whether it
// was kept.
GroupPlan group(std::vector<fragment::Fragment> fragments, std::uint32_t attempts) {
  GroupPlan g;
  g.backend = kMem;
  g.options.attempts = attempts;
  g.options.backoff = exec::TimeSpan::seconds(2);
  GroupMember m;
  for (auto& f : fragments) m.op.graph.fragments.push_back(std::move(f));
  g.members.push_back(std::move(m));
  return g;
}

TEST(ExecContext, Limits) {
  exec::CostLimits l;
  EXPECT_EQ(l.timeout_for(kMem), exec::TimeSpan::seconds(30));
  // An explicit zero is a real setting and is returned as such; it does not fall back to the
  // default of 30 seconds. The other backend still gets the default.
  l.backend_timeouts[kMem] = exec::TimeSpan::seconds(0);
  EXPECT_EQ(l.timeout_for(kMem), exec::TimeSpan::seconds(0));
  EXPECT_EQ(l.timeout_for(kSql), exec::TimeSpan::seconds(30));
  EXPECT_EQ(l.residual_rows, 50000u);
  EXPECT_EQ(l.expand_nesting, 8);
  exec::ExecContext c;
  c.parameters[id::ParamId{1}] = value::Value::int64(5);
  const exec::ExecContext copy = c;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.parameters.at(id::ParamId{1}), value::Value::int64(5));
  // Compares pointers, not contents: copying a context must hand on the same shared list.
  EXPECT_EQ(copy.shared_list.get(), c.shared_list.get());
}

TEST(WriteEffects, SortedMergeAndLookup) {
  exec::WriteEffects a;
  const source::SourceRef orders{"orders", kMem};
  const source::SourceRef order{"order", kMem};
  const source::SourceRef orders_sql{"orders", kSql};
  a.set_mut(orders).inserted.push_back({value::Value::int64(1)});
  // A second request for the same source returns the existing entry, so the insert and the update
  // end up together and the count stays at 1.
  exec::SetEffects& again = a.set_mut(orders);
  again.updated.push_back({value::Value::int64(2)});
  EXPECT_EQ(a.entries().size(), 1u);
  EXPECT_EQ(a.get(orders)->updated.size(), 1u);
  // Lookup needs the whole source to match; "order" is not found through "orders".
  EXPECT_EQ(a.get(order), nullptr);

  exec::WriteEffects b;
  b.set_mut(order).deleted.push_back({value::Value::int64(9)});
  b.set_mut(orders).unlisted = true;
  // Merely asking for an entry creates it, and the empty entry still survives the merge below.
  b.set_mut(orders_sql);
  // One entry in `a` and three in `b` give three, because both hold orders on mem and those two
  // are joined.
  a.merge(std::move(b));
  ASSERT_EQ(a.entries().size(), 3u);
  EXPECT_EQ(a.entries()[0].source, order);  // a prefix sorts first
  EXPECT_EQ(a.entries()[1].source, orders);
  // Equal names are ordered by backend, so mem comes before sql.
  EXPECT_EQ(a.entries()[2].source, orders_sql);
  EXPECT_TRUE(a.get(orders)->unlisted);
  EXPECT_EQ(a.get(orders)->inserted.size(), 1u);

  // The flag is unset in `c`, and merging it must not clear the one already set in `a`.
  exec::WriteEffects c;
  c.set_mut(orders);
  a.merge(std::move(c));
  EXPECT_TRUE(a.get(orders)->unlisted);  // an unlisted entry stays unlisted
}

TEST(GroupPlan, EffectiveOptions) {
  // One attempt is below the minimum for a group with checks, so attempts, backoff and isolation
  // are all replaced.
  const GroupPlan checked = group({insert_fragment(kMem, "t", true)}, 1);
  EXPECT_TRUE(checked.has_checks());
  const GroupOptions o = checked.effective_options();
  EXPECT_EQ(o.isolation, capabilities::IsolationLevel::Serializable);
  EXPECT_EQ(o.attempts, 4u);
  EXPECT_EQ(o.backoff, (exec::TimeSpan{0, 10000000}));
  // Six attempts already exceed the minimum, so just the isolation changes and the 2 second
  // backoff stays.
  const GroupOptions six = group({insert_fragment(kMem, "t", true)}, 6).effective_options();
  EXPECT_EQ(six.isolation, capabilities::IsolationLevel::Serializable);
  EXPECT_EQ(six.attempts, 6u);
  EXPECT_EQ(six.backoff, exec::TimeSpan::seconds(2));
  const GroupOptions plain = group({insert_fragment(kMem, "t", false)}, 1).effective_options();
  EXPECT_FALSE(plain.isolation);
  EXPECT_EQ(plain.attempts, 1u);
}

TEST(GroupPlan, WriteTargetIgnoresOtherBackends) {
  // The sql insert comes first in run order but is skipped, since the group's backend is mem.
  const GroupPlan g = group({insert_fragment(kSql, "elsewhere", false), insert_fragment(kMem, "here", false)}, 1);
  EXPECT_EQ(g.write_target(), (source::SourceRef{"here", kMem}));
  EXPECT_FALSE(group({insert_fragment(kSql, "x", false)}, 1).write_target());
  EXPECT_FALSE(write_target(plan::PlanNode(plan::node::Scan{source::SourceRef{"t", kMem}})));
}

TEST(GroupResult, FirstErrorAndRefusal) {
  GroupResult r;
  // Two members fail, so the order of the outcomes decides: e1 is reported, not e2.
  r.outcomes = {OpOutcome::done({}), OpOutcome::failed(fragment::BackendError::other("e1")),
                OpOutcome::failed(fragment::BackendError::other("e2"))};
  EXPECT_EQ(r.first_error()->to_string(), "backend error: e1");
  GroupResult g;
  g.outcomes = {OpOutcome::done({}), OpOutcome::not_run()};
  EXPECT_EQ(g.first_error(), nullptr);
  // With no failed member the group's own error is used; before it was set the answer was null.
  g.error = fragment::BackendError::timeout();
  EXPECT_EQ(g.first_error()->to_string(), "statement timed out");
  const GroupResult refused = GroupResult::refused(3, fragment::BackendError::unsupported("no"));
  EXPECT_EQ(refused.outcomes.size(), 3u);
  EXPECT_EQ(refused.outcomes[2].kind, OpOutcome::Kind::NotRun);
  EXPECT_EQ(refused.attempts, 0u);
  EXPECT_FALSE(refused.committed);
  EXPECT_EQ(
      atomic_group_refusal(source::BackendId{"ledger"}, 3),
      "`ledger` has no transactions, so a group of 3 writes to it cannot be atomic; send the writes outside the group");
}

// Overrides just capabilities, execute and begin, which leaves the group hooks of the base class
// to be tested as they are.
class NullBackend : public fragment::Backend {
 public:
  std::shared_ptr<const capabilities::Capabilities> capabilities() const override {
    return capabilities::Capabilities::none_shared();
  }
  std::expected<std::unique_ptr<fragment::RowStream>, fragment::BackendError> execute(
      const fragment::Fragment&, std::vector<fragment::InputBatch>, const exec::ExecContext&,
      fragment::Transaction*) const override {
    return std::unexpected(fragment::BackendError::unsupported("nothing"));
  }
  std::expected<std::unique_ptr<fragment::Transaction>, fragment::BackendError> begin(
      capabilities::IsolationLevel) const override {
    return std::unexpected(fragment::BackendError::unsupported("transactions"));
  }
};

class Tx : public fragment::Transaction {
 public:
  // The && means that ending a transaction uses it up: callers have to invoke commit or rollback
  // on an rvalue.
  std::expected<void, fragment::BackendError> commit() && override { return {}; }
  std::expected<void, fragment::BackendError> rollback() && override { return {}; }
};

class CountingRunner : public GroupRunner {
 public:
  GroupResult run_group(const GroupPlan& g, const exec::ExecContext&) override {
    ++calls;
    GroupResult r;
    // Default outcomes are NotRun, so the result has one such outcome for each member.
    r.outcomes.resize(g.members.size());
    return r;
  }
  int calls = 0;
};

TEST(Backend, DefaultGroupHooks) {
  const NullBackend b;
  Tx tx;
  const exec::ExecContext ctx;
  const auto prefix = b.execute_group_prefix({}, ctx, tx);
  // Success with an empty optional: the hook did not fail, it merely had no prefix to run.
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->has_value());
  auto owned = std::make_unique<Tx>();
  // Kept to compare identity later, since `owned` is empty after the move.
  fragment::Transaction* raw = owned.get();
  fragment::FinishGroup f = b.finish_group({}, ctx, std::move(owned));
  EXPECT_EQ(f.kind, fragment::FinishGroup::Kind::NotHandled);
  // A hook that does not handle the finish must give the very same transaction back, so the caller
  // can still end it.
  EXPECT_EQ(f.transaction.get(), raw);
  CountingRunner runner;
  // By default the backend hands the group to the runner, exactly once, and returns the runner's
  // result.
  const GroupResult r = b.execute_group(group({}, 1), runner, ctx);
  EXPECT_EQ(runner.calls, 1);
  EXPECT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(b.capabilities().get(), capabilities::Capabilities::none_shared().get());
}

TEST(Operation, DebugForm) {
  operation::OperationType s{operation::OperationType::Kind::Scalar,
                             types::ScalarType::of(types::ScalarType::Kind::Int64), nullptr, nullptr};
  auto fields = std::make_shared<const std::vector<operation::OperationField>>(
      std::vector<operation::OperationField>{operation::OperationField{"n", s, true, value::Value::int64(1)}});
  operation::OperationType obj{operation::OperationType::Kind::Object, {}, fields, nullptr};
  EXPECT_EQ(obj.debug_string(),
            "Object([OperationField { name: \"n\", ty: Scalar(Int64), optional: true, default: Some(Int64(1)) }])");
  // Even with a null call the graph has no fragments and the other fields keep their defaults.
  const BatchOp op = BatchOp::make_call(nullptr);
  EXPECT_TRUE(op.graph.fragments.empty());
  EXPECT_FALSE(op.flag);
}

}  // namespace
}  // namespace velid_webdata_ir::group
