/*
 * Runs write groups against an in-memory store wrapped in a backend that can be told to conflict,
 * fail or declare other capabilities. Members builds one-fragment plans, the fixture runs them
 * inside a Runtime with a sleeper that records delays, and a test then compares the outcome kinds,
 * the errors and the rows left in the store. The store and the counters live as long as one test,
 * so within a test a later expectation builds on the rows earlier groups committed. Planned groups
 * go through a planner with fixed stages that logs its restarts. The last test leaves the wrapper
 * out and moves amounts from several threads at once.
 */
#include "velid-webdata/exec/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/thread.h"
#include "velid-webdata/exec/deferred.h"
#include "velid-webdata/exec/testing/script.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_exec::batch {
namespace {

namespace node = ir::plan::node;
using ir::capabilities::IsolationLevel;
using ir::fragment::BackendError;
using ir::group::GroupOptions;
using ir::group::GroupPlan;
using ir::group::GroupResult;
using ir::group::OpOutcome;
using ir::id::PlanId;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_residual::store::MemStore;
using velid_webdata_residual::store::Snapshot;
using velid_webdata_residual::store::Table;
using namespace std::chrono_literals;

// The backend map, the table references, the fragments and the group all name their backend with
// this id; a fragment that names another one, apart from "residual", makes the group unfit to run.
ir::source::BackendId mem_id() { return ir::source::BackendId{"mem"}; }
ir::source::SourceRef ref(const char* name) { return {name, mem_id()}; }

// Either kind counts as a conflict and is retried. Executes fail with the serialization failure
// and commits with the deadlock, so the text of an error shows which step it came from.
BackendError conflict(bool deadlock = false) {
  return BackendError::db(ir::failure::DbFailure::make(
      deadlock ? ir::failure::DbFailure::Kind::Deadlock : ir::failure::DbFailure::Kind::SerializationFailure,
      "could not serialize access"));
}

ir::types::Type int64() { return ir::types::Type::of(ir::types::ScalarType::Kind::Int64); }

// t(Id! key, N): (1, 10) (2, 20).
MemStore accounts(std::int64_t count = 2) {
  // Id is the key, so inserting an Id that is already there is refused. Several tests use that as
  // a failure that is not retried.
  Table t = Table::make(
      {{ir::source::ColumnDecl::required("Id", int64()), ir::source::ColumnDecl::make("N", int64())}, {"Id"}});
  velid_webdata_residual::store::Rows rows;
  // Row k holds 10 * k, so n accounts add up to 10 * n * (n + 1) / 2.
  for (std::int64_t k = 1; k <= count; ++k) rows.push_back({Value::int64(k), Value::int64(10 * k)});
  return MemStore::from_snapshot(Snapshot().with_table(ref("t"), std::move(t).with_rows(std::move(rows))));
}

// A transaction of the stand-in: the store's own, with a commit that may
// conflict.
class FlakyTx final : public ir::fragment::Transaction {
 public:
  // Whether the commit conflicts is fixed here, when the transaction begins, and not looked up
  // again at commit time.
  FlakyTx(std::unique_ptr<ir::fragment::Transaction> inner, bool conflicts)
      : inner(std::move(inner)), conflicts_(conflicts) {}
  // When it conflicts, the store's own commit is never called, so what the members wrote does not
  // reach the table although each of them succeeded.
  std::expected<void, BackendError> commit() && override {
    if (conflicts_) return std::unexpected(conflict(true));
    return std::move(*inner).commit();
  }
  std::expected<void, BackendError> rollback() && override { return std::move(*inner).rollback(); }
  // Public because Flaky::execute has to unwrap it: the store is handed its own transaction, not
  // this wrapper.
  std::unique_ptr<ir::fragment::Transaction> inner;

 private:
  bool conflicts_;
};

// A memory store that fails on cue: executes and commits conflict, the
// one-statement run fails, transactions are missing.
class Flaky final : public ir::fragment::Backend {
 public:
  explicit Flaky(MemStore store) : store_(std::move(store)) {}
  MemStore store_;
  mutable int failing_executes = 0;  // the next n executes conflict; -1: all
  // Counts transactions as they begin, not commits as they are made: the next n transactions begun
  // will conflict on commit, and -1 makes all of them do so.
  mutable int failing_commits = 0;
  // When false, the backend declares no capabilities at all. `declared` takes precedence over this
  // flag.
  bool transactions = true;
  bool prefix_fails = false;
  // One entry per begin call, including attempts that are later rolled back, so its size is the
  // number of transactions tried. It is mutable, like the counters, because the backend's methods
  // are const.
  mutable std::vector<IsolationLevel> begun;
  mutable int executes = 0;
  mutable int prefixes = 0;

  std::shared_ptr<const ir::capabilities::Capabilities> declared;  // in place of the store's own
  mutable std::vector<ir::exec::ExecMode> locks;                   // the lock request of each execute

  // Changes only what is declared. begin and execute work the same whatever this returns, so a
  // refusal seen by a test comes from the declaration and not from a failing call.
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override {
    if (declared) return declared;
    if (transactions) return store_.capabilities();
    return ir::capabilities::Capabilities::none_shared();
  }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    // Counted and logged before the cue is looked at, so an execute made to conflict appears in
    // `executes` and `locks` too.
    ++executes;
    locks.push_back(context.mode);
    // A positive count runs down to 0 and then lets calls through: with 1, the first execute
    // conflicts and the second reaches the store. -1 is never decremented, so the conflicts go on
    // until a test resets it.
    if (failing_executes != 0) {
      if (failing_executes > 0) --failing_executes;
      return std::unexpected(conflict());
    }
    // The cast gives null for a null transaction or one of another type, and then the pointer is
    // passed on as it came.
    auto* mine = dynamic_cast<FlakyTx*>(transaction);
    return store_.execute(fragment, std::move(inputs), context, mine ? mine->inner.get() : transaction);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, BackendError> begin(IsolationLevel level) const override {
    begun.push_back(level);
    auto tx = store_.begin(level);
    if (!tx) return tx;
    // Read before the count goes down: with failing_commits at 1, this transaction conflicts and
    // the next one does not.
    const bool fails = failing_commits != 0;
    if (failing_commits > 0) --failing_commits;
    return std::make_unique<FlakyTx>(std::move(*tx), fails);
  }
  std::expected<std::optional<std::vector<ir::fragment::MemberRun>>, BackendError> execute_group_prefix(
      const std::vector<ir::fragment::GroupMemberRef>& members, const ir::exec::ExecContext& context,
      ir::fragment::Transaction& transaction) const override {
    // Counts requests for a combined run, whether or not it then fails or gives outcomes.
    ++prefixes;
    if (prefix_fails) return std::unexpected(BackendError::other("the combined statement failed"));
    // Goes to the base class's version and not to the store's, with the wrapper still around the
    // transaction.
    return Backend::execute_group_prefix(members, context, transaction);
  }
};

// Builds members over t.
struct Members {
  // `root` must be an id already added to `plan`. The graph has this single fragment, so fragment
  // 0 is its output.
  ir::group::GroupMember make(ir::plan::Plan plan, PlanId root, const char* backend = "mem") {
    ir::group::GroupMember m;
    m.op.graph.fragments.push_back({std::move(plan), ir::source::BackendId{backend}, {}, root, std::nullopt});
    m.op.graph.output = ir::fragment::FragmentId{0};
    return m;
  }
  ir::group::GroupMember insert(std::int64_t id, std::int64_t n) {
    ir::plan::Plan p;
    node::Values v;
    v.columns = {ir::source::ColumnDecl::make("Id", int64()), ir::source::ColumnDecl::make("N", int64())};
    v.rows = {{testing::expr(p, std::to_string(id)), testing::expr(p, std::to_string(n))}};
    // The Values node is added first because the Insert refers to it by id. Full returning gives
    // the written row back, which lets a later member bind from it.
    const PlanId values = testing::add(p, std::move(v));
    const PlanId root = testing::add(p, node::Insert{ref("t"), values, {}, ir::plan::Returning::Full});
    return make(std::move(p), root);
  }
  // N of row `id` moves by `by`.
  ir::group::GroupMember add(std::int64_t id, std::int64_t by) {
    ir::plan::Plan p;
    // Selects the row by key, and the {"N", by} pair is an amount to add, not a new value: add(1,
    // 5) takes row 1 from 10 to 15.
    const auto key = ir::plan::Selector::of_keys({{"Id", testing::expr(p, std::to_string(id)), std::nullopt}});
    const PlanId root =
        testing::add(p, node::Update{ref("t"), key, {}, {{"N", by}}, std::nullopt, ir::plan::Returning::Full});
    return make(std::move(p), root);
  }
  ir::group::GroupMember check_positive() {
    ir::plan::Plan p;
    node::Check c;
    c.input = testing::add(p, node::Scan{ref("t")});
    ir::plan::CheckRule rule;
    rule.name = "positive";
    rule.code = "positive";
    // The expression states what must hold for the rows scanned, so N = 0 passes in spite of the
    // rule's name and N = -90 fails the check.
    rule.when = testing::expr(p, "(ge $N 0)");
    c.rules.push_back(std::move(rule));
    const PlanId root = testing::add(p, std::move(c));
    return make(std::move(p), root);
  }
};

// Defaults to one attempt and no back-off, so a test that sees more has them from the group's own
// rules. The second number of the back-off is in nanoseconds: {0, 10000000} is 10 ms.
GroupPlan group(std::vector<ir::group::GroupMember> members, std::uint32_t attempts = 1,
                ir::exec::TimeSpan backoff = {}) {
  GroupPlan g;
  g.members = std::move(members);
  g.backend = mem_id();
  g.options.attempts = attempts;
  g.options.backoff = backoff;
  return g;
}

std::string kinds(const GroupResult& r) {
  std::string out;
  for (const auto& o : r.outcomes) {
    // Indexed by the numeric value of the outcome's kind, so the names must stay in the order of
    // that enum.
    static const char* const kNames[] = {"Done", "Failed", "RolledBack", "NotRun"};
    out += std::string(out.empty() ? "" : " ") + kNames[static_cast<int>(o.kind)];
  }
  return out;
}

// Gives each row as its values followed by a semicolon, for example "1 10;2 20;" for the starting
// table.
std::string table(const MemStore& s) {
  std::string out;
  for (const auto& r : s.rows(ref("t"))) out += testing::row_text(r) + ";";
  return out;
}

// googletest builds a new fixture for each test, so the store starts at (1, 10) (2, 20) and the
// cues and counters at zero.
class GroupTest : public ::testing::Test {
 protected:
  // Groups read their deadlines from the runtime's clock, so they have to run inside block_on.
  Runtime rt;
  std::shared_ptr<Flaky> flaky = std::make_shared<Flaky>(accounts());
  BackendMap backends;
  std::vector<std::chrono::nanoseconds> slept;
  Members m;

  // The map shares the backend that `flaky` points to, so a cue set in the middle of a test takes
  // effect on the next run.
  GroupTest() { backends.map.emplace(mem_id(), flaky); }
  // Notes the delay and returns at once, so the tests check the back-off without waiting for it.
  Sleeper recorder() {
    return [this](std::chrono::nanoseconds d) { slept.push_back(d); };
  }
  GroupResult run(const GroupPlan& g) {
    GroupResult r;
    // The lambda is a temporary that lives until block_on returns, which keeps the references the
    // coroutine uses through it valid.
    rt.block_on([&]() -> Task<void> {
      r = execute_group(g, backends, {}, recorder());
      co_return;
    }());
    return r;
  }
};

TEST_F(GroupTest, CommitsWholeOrNotAtAll) {
  // Row 1 goes from 10 to 15 and row 3 is new, so both kinds of write have to show up after the
  // commit.
  GroupResult r = run(group({m.insert(3, 30), m.add(1, 5)}));
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(kinds(r), "Done Done");
  EXPECT_EQ(r.attempts, 1U);
  EXPECT_EQ(table(flaky->store_), "1 15;2 20;3 30;");
  // Member 2 of 3 fails: nothing of members 0 and 1 stays.
  r = run(group({m.insert(4, 40), m.add(2, 1), m.insert(1, 0)}));
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(kinds(r), "RolledBack RolledBack Failed");
  EXPECT_EQ(r.outcomes[2].error->to_string(), "conflict: t@mem already has a row with key (1)");
  EXPECT_EQ(table(flaky->store_), "1 15;2 20;3 30;");
  // A group that must roll back runs and leaves nothing.
  GroupPlan g = group({m.insert(5, 50)});
  // No member fails here, yet the outcome is RolledBack and not Done, because the kind tells what
  // became of the write and not just whether the member ran.
  g.options.rollback = true;
  r = run(g);
  EXPECT_EQ(kinds(r), "RolledBack");
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(table(flaky->store_), "1 15;2 20;3 30;");
}

TEST_F(GroupTest, ConflictsRetryWithALinearBackOff) {
  struct Case {
    const char* name;
    std::uint32_t attempts;
    int failing;  // executes that conflict; -1: all
    std::uint32_t made;
    std::vector<std::chrono::nanoseconds> sleeps;
    bool committed;
    std::string error;  // the group error
  };
  const std::string first = "serialization failure: could not serialize access";
  // There is one delay fewer than attempts, since nothing is slept after the last: three attempts
  // with a 10 ms back-off sleep 10 ms and 20 ms. With retries allowed the group error is rewritten
  // with the count; with one attempt or none the group error stays empty and the conflict is found
  // in the member's outcome.
  const std::vector<Case> cases = {
      {"three conflicting attempts",
       3,
       -1,
       3,
       {10ms, 20ms},
       false,
       "serialization failure: the atomic group still conflicted after 3 attempt(s): " + first},
      {"one attempt keeps the member's error", 1, -1, 1, {}, false, ""},
      {"zero attempts run once", 0, -1, 1, {}, false, ""},
      {"a conflict then success", 3, 1, 2, {10ms}, true, ""},
  };
  for (const Case& c : cases) {
    flaky->failing_executes = c.failing;
    // The fixture's list grows across runs, so without this a case would also see the delays of
    // the cases before it.
    slept.clear();
    const GroupResult r = run(group({m.add(1, 1), m.add(2, -1)}, c.attempts, {0, 10000000}));
    EXPECT_EQ(r.attempts, c.made) << c.name;
    EXPECT_EQ(slept, c.sleeps) << c.name;
    EXPECT_EQ(r.committed, c.committed) << c.name;
    EXPECT_EQ(r.error ? r.error->to_string() : "", c.error) << c.name;
    // The outcomes are those of the last attempt: its first member met the conflict and the second
    // was not started.
    if (!c.committed) {
      EXPECT_EQ(kinds(r), "Failed NotRun") << c.name;
      EXPECT_EQ(r.outcomes[0].error->to_string(), first) << c.name;
    }
  }
  flaky->failing_executes = 0;
  // Of the four cases only the last commits, so each row has moved once: 10 + 1 and 20 - 1.
  EXPECT_EQ(table(flaky->store_), "1 11;2 19;");
}

TEST_F(GroupTest, CommitConflictsRetryToo) {
  // The member itself succeeds on both attempts and only the commit conflicts, so its outcome is
  // RolledBack and not Failed, and the error can be read only from the group.
  flaky->failing_commits = -1;
  const GroupResult r = run(group({m.add(1, 1)}, 2, {0, 5000000}));
  EXPECT_EQ(r.attempts, 2U);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{5ms}));
  EXPECT_EQ(kinds(r), "RolledBack");
  // The last attempt's commit conflict comes back rewritten.
  EXPECT_EQ(r.error->to_string(), "serialization failure: the atomic group still conflicted after 2 attempt(s): " +
                                      conflict(true).to_string());
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;");
}

TEST_F(GroupTest, RuleChecksRunSerializableWithFourAttempts) {
  flaky->failing_executes = -1;
  // The plan asks for one attempt and no back-off, but a group with a rule check gets four
  // attempts and a 10 ms back-off, hence the delays of 10, 20 and 30 ms.
  const GroupResult r = run(group({m.add(1, -100), m.check_positive()}));
  EXPECT_EQ(r.attempts, 4U);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{10ms, 20ms, 30ms}));
  EXPECT_EQ(flaky->begun, std::vector<IsolationLevel>(4, IsolationLevel::Serializable));
  // The check itself refuses the group.
  flaky->failing_executes = 0;
  // The check runs in the same transaction after the update, so it sees 10 - 100 = -90 before
  // anything is committed. Its failure is not a conflict, so it is reported as it stands.
  const GroupResult checked = run(group({m.add(1, -100), m.check_positive()}));
  EXPECT_EQ(kinds(checked), "RolledBack Failed");
  EXPECT_EQ(checked.outcomes[1].error->to_string(), "check failed: positive");
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;");
}

// A failed one-statement run is repeated member by member under the same
// attempt number.
TEST_F(GroupTest, FallBackRepeatsTheAttempt) {
  flaky->prefix_fails = true;
  const GroupResult r = run(group({m.add(1, 1), m.add(2, 1)}, 3, {0, 10000000}));
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.attempts, 1U);
  // The repeat goes straight to single members: asking for the combined statement again would
  // raise this to 2.
  EXPECT_EQ(flaky->prefixes, 1);
  // The failed statement's transaction is given up and the repeat begins a new one. That is two
  // begins for one attempt, with no back-off between them.
  EXPECT_EQ(flaky->begun.size(), 2U);
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(table(flaky->store_), "1 11;2 21;");
}

// Continuing after a failed member runs the rest of the stage, but a conflict
// stops it at once: the attempt is lost either way.
TEST_F(GroupTest, ContinueOnErrorStopsOnlyAtAConflict) {
  struct Case {
    const char* name;
    bool keep_going;
    int failing;  // executes that conflict
    std::string kinds;
  };
  const std::vector<Case> cases = {
      {"a duplicate key stops the stage", false, 0, "Failed NotRun"},
      {"a duplicate key, continuing", true, 0, "Failed RolledBack"},
      {"a conflict, continuing", true, 1, "Failed NotRun"},
  };
  for (const Case& c : cases) {
    flaky->failing_executes = c.failing;
    // The insert hits the existing key 1. When the group continues, the second member still runs
    // and succeeds, but its write is undone with the rest, hence "Failed RolledBack".
    GroupPlan g = group({m.insert(1, 0), m.add(2, 1)});
    // Continuing changes how many members get an outcome, not whether the group commits: one
    // failure is enough to stop the commit.
    if (c.keep_going) g.options.on_error = ir::plan::OnError::Continue;
    const GroupResult r = run(g);
    EXPECT_EQ(kinds(r), c.kinds) << c.name;
    EXPECT_FALSE(r.committed) << c.name;
  }
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;");
}

TEST_F(GroupTest, Refusals) {
  ir::group::GroupMember elsewhere = m.add(1, 1);
  // The group's own backend stays "mem", so the second member's fragment no longer matches it.
  elsewhere.op.graph.fragments.front().backend = ir::source::BackendId{"pg"};
  ir::group::GroupMember self_bound = m.add(1, 1);
  // The fields are the column, the parameter and the source member. Member 0 is this member
  // itself, and a source has to come earlier in the group.
  self_bound.bindings.push_back({"Id", 1, 0});
  ir::group::GroupMember residual = m.add(1, 1);
  residual.op.graph.fragments.front().backend = ir::source::BackendId{"residual"};
  struct Case {
    const char* name;
    GroupPlan plan;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stored apart", group({m.add(1, 1), elsewhere}),
       "unsupported: an atomic group cannot span writes that are stored apart"},
      {"bound from itself", group({self_bound}),
       "internal error: group member 0 binds from member 0, which does not run before it"},
  };
  for (const Case& c : cases) {
    const GroupResult r = run(c.plan);
    EXPECT_EQ(r.error ? r.error->to_string() : "", c.error) << c.name;
    EXPECT_EQ(kinds(r), std::string(c.plan.members.size() == 1 ? "NotRun" : "NotRun NotRun")) << c.name;
    // Both plans are refused before a transaction begins, so no attempt is counted and no member
    // runs.
    EXPECT_EQ(r.attempts, 0U) << c.name;
  }
  // None means the group may run: a fragment on "residual" does not count as stored apart.
  EXPECT_FALSE(check_group(group({m.add(1, 1), residual})));
  flaky->transactions = false;
  const GroupResult two = run(group({m.add(1, 1), m.add(2, 1)}));
  EXPECT_EQ(two.error->to_string(),
            "unsupported: `t@mem` has no transactions, so a group of 2 writes to it cannot be atomic; send the writes "
            "outside the group");
  // A single write has nothing to be made atomic with, so the same backend without transactions
  // accepts it.
  EXPECT_TRUE(run(group({m.add(1, 1)})).committed);
}

// What the store declares, changed by `change`.
std::shared_ptr<const ir::capabilities::Capabilities> declaring(
    const MemStore& store, const std::function<void(ir::capabilities::Capabilities&)>& change) {
  // Works on a copy, so the store's own declaration stays as it is and each call starts from it
  // again.
  auto c = std::make_shared<ir::capabilities::Capabilities>(*store.capabilities());
  change(*c);
  return c;
}

// Atomic statements stand in for transactions; without either, two writes are refused.
TEST_F(GroupTest, AtomicStatementsStandInForTransactions) {
  flaky->declared = declaring(flaky->store_, [](auto& c) {
    c.transactions.reset();
    c.statement.emplace().atomic_writes = true;
  });
  const GroupResult r = run(group({m.add(1, 1), m.add(2, 1)}));
  // The message is streamed only when the expectation fails, which is when there is an error to
  // read.
  EXPECT_FALSE(r.error) << r.error->to_string();
  EXPECT_TRUE(r.committed);
  // Built afresh from the store's declaration, so the atomic statements granted above are gone
  // again.
  flaky->declared = declaring(flaky->store_, [](auto& c) { c.transactions.reset(); });
  EXPECT_EQ(run(group({m.add(1, 1), m.add(2, 1)})).error->to_string(),
            "unsupported: `t@mem` has no transactions, so a group of 2 writes to it cannot be atomic; send the writes "
            "outside the group");
}

// A group that names no level begins at the level its backend declares, else ReadCommitted.
TEST_F(GroupTest, TheBackendsDeclaredLevelIsTheDefault) {
  struct Case {
    std::optional<IsolationLevel> declared;
    std::optional<IsolationLevel> asked;
    IsolationLevel begun;
  };
  // A level the group asks for wins over the declared one, even a different one, and the declared
  // one wins over ReadCommitted.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, IsolationLevel::ReadCommitted},
      {IsolationLevel::Snapshot, std::nullopt, IsolationLevel::Snapshot},
      {IsolationLevel::Snapshot, IsolationLevel::RepeatableRead, IsolationLevel::RepeatableRead},
  };
  for (const Case& c : cases) {
    flaky->declared = declaring(flaky->store_, [&](auto& caps) { caps.transactions->isolation = c.declared; });
    // Leaves just this case's begin in the list, so the comparison with a single level also shows
    // that one transaction was enough.
    flaky->begun.clear();
    GroupPlan g = group({m.add(1, 1)});
    g.options.isolation = c.asked;
    EXPECT_TRUE(run(g).committed);
    EXPECT_EQ(flaky->begun, std::vector<IsolationLevel>{c.begun});
  }
}

// A member's lock request reaches its backend with the member's read; a
// backend that declares no locking refuses it.
TEST_F(GroupTest, MembersCarryTheirLockRequest) {
  const auto read = [&](ir::group::OpMarker marker) {
    ir::plan::Plan p;
    const PlanId root = testing::add(p, node::Scan{ref("t")});
    auto member = m.make(std::move(p), root);
    member.op.marker = std::move(marker);
    return member;
  };
  using MK = ir::group::OpMarker::Kind;
  const ir::group::OpMarker whole{MK::Second, nullptr};
  const ir::group::OpMarker columns{MK::List, std::make_shared<const std::vector<ir::shared_str::SharedStr>>(
                                                  std::vector<ir::shared_str::SharedStr>{"Id", "N"})};

  flaky->declared = declaring(flaky->store_, [](auto& c) { c.transactions->lock = IsolationLevel::None; });
  const GroupResult refused = run(group({read(whole)}));
  EXPECT_EQ(kinds(refused), "Failed");
  // The refusal belongs to the member, so it is looked up through first_error, which covers the
  // outcomes.
  EXPECT_EQ(refused.first_error()->to_string(), "unsupported: `t@mem` cannot lock the rows it reads");

  flaky->declared.reset();  // the store's own: its commits hold what it read
  // Cleared so that positions 0 to 2 below belong to the three reads of the next run.
  flaky->locks.clear();
  const GroupResult r = run(group({read(whole), read(columns), read({})}));
  EXPECT_EQ(kinds(r), "Done Done Done");
  EXPECT_EQ(r.outcomes[1].output.rows.size(), 2U);
  using LK = ir::exec::ExecMode::Kind;
  // Stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(flaky->locks.size(), 3U);
  EXPECT_EQ(flaky->locks[0].kind, LK::Second);
  EXPECT_EQ(flaky->locks[1].kind, LK::Third);
  // The requested columns arrive joined by a comma, in the order they were listed.
  EXPECT_EQ(flaky->locks[1].text.view(), "Id,N");
  EXPECT_EQ(flaky->locks[2].kind, LK::First);
}

TEST_F(GroupTest, BindingsCarryTheFirstRow) {
  ir::exec::ExecContext ctx;
  // A stale value stands in the parameter first, so the test can tell a value that was overwritten
  // or removed from one left alone.
  ctx.parameters[ir::id::ParamId{7}] = Value::int64(99);
  const std::vector<ir::shared_str::SharedStr> cols = {"Id", "N"};
  ir::group::GraphOutput out;
  out.rows = {{Value::int64(1), Value::int64(15)}};
  bind(ctx, {"N", 7, 0}, cols, OpOutcome::done(out));
  EXPECT_EQ(ctx.parameters.at(ir::id::ParamId{7}), Value::int64(15));
  // A source that failed, did not run or gave no rows removes the parameter. A rolled-back source
  // that still carries its rows binds like a finished one, so N = 15 is used.
  for (const OpOutcome& source :
       {OpOutcome::failed(conflict()), OpOutcome::not_run(), OpOutcome::done({}), OpOutcome::rolled_back(out)}) {
    ctx.parameters[ir::id::ParamId{7}] = Value::int64(99);
    bind(ctx, {"N", 7, 0}, cols, source);
    if (source.kind == OpOutcome::Kind::RolledBack) {
      EXPECT_EQ(ctx.parameters.at(ir::id::ParamId{7}), Value::int64(15));
    } else {
      EXPECT_FALSE(ctx.parameters.contains(ir::id::ParamId{7}));
    }
  }
  // The last round left 15 in the parameter, so this shows that a column missing from the list
  // removes it even though the source has a row.
  bind(ctx, {"Missing", 7, 0}, cols, OpOutcome::done(out));
  EXPECT_FALSE(ctx.parameters.contains(ir::id::ParamId{7}));
}

// Inside a script's transaction the members write through it; a failure
// after a write poisons it, so the script cannot commit half the group.
TEST_F(GroupTest, AFailureInsideAScriptPoisonsIt) {
  rt.block_on([&]() -> Task<void> {
    auto tx = flaky->begin(IsolationLevel::Serializable);
    EXPECT_TRUE(tx);
    auto script = std::make_shared<unit::Unit>(mem_id(), std::move(*tx));
    {
      // The script's unit is the ambient one while this scope lives. The block ends before the
      // unit's failure is read below.
      const unit::Scope in = unit::Unit::enter(script);
      // Three attempts are allowed but one is made, because the transaction belongs to the script
      // and a group inside it does not retry.
      const GroupResult r = execute_group(group({m.add(1, 1), m.insert(2, 0)}, 3), backends, {}, recorder());
      EXPECT_EQ(kinds(r), "RolledBack Failed");
      EXPECT_FALSE(r.committed);
      EXPECT_EQ(r.attempts, 1U);
      GroupPlan must_roll_back = group({m.add(1, 1)});
      // The group has no transaction of its own in here, so a request to roll back is refused
      // rather than applied to the script's.
      must_roll_back.options.rollback = true;
      EXPECT_EQ(execute_group(must_roll_back, backends, {}, recorder()).error->to_string(),
                "unsupported: a group that must roll back cannot run inside a script's transaction");
    }
    // The unit keeps the error of the member that failed after the first write. The later refusal
    // does not replace it.
    EXPECT_TRUE(script->failure());
    if (script->failure()) {
      EXPECT_EQ(script->failure()->to_string(), "conflict: t@mem already has a row with key (2)");
    }
    co_return;
  }());
  // The script's transaction is dropped without a commit, so the first member's write to row 1
  // never shows.
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;");
}

// A later member reads a value an earlier member wrote: the marker in its
// plan becomes a parameter bound from the earlier member's first row.
TEST_F(GroupTest, DeferredValuesFlowBetweenMembers) {
  // A key no row has, so an update that still carried the marker could not find row 3 by accident.
  const Value marker = Value::int64(-424242);
  ir::group::GroupMember first = m.insert(3, 30);
  // Bindings find their column by name, so the member has to name its output columns.
  first.op.names = {"Id", "N"};
  ir::group::GroupMember later = m.add(-424242, 5);
  // Each entry holds a type, the marker to look for, the source column, the parameter to use and
  // the source member.
  const std::vector<deferred::Deferred> entries = {{int64(), marker, "Id", ir::id::ParamId{4}, 0},
                                                   {int64(), Value::int64(-1), "N", ir::id::ParamId{5}, 0}};
  const auto counts = deferred::substitute(later, entries);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 0}));
  // Entries with a count of 0 are dropped: {1, 0} gives one binding, for parameter 4, and none for
  // "N".
  const auto bound = deferred::bindings(entries, counts);
  ASSERT_EQ(bound.size(), 1U);
  EXPECT_EQ(bound[0].name.str(), "Id");
  EXPECT_EQ(bound[0].value, 4U);
  EXPECT_EQ(bound[0].member, 0U);
  later.bindings = bound;
  const GroupResult r = run(group({first, later}));
  EXPECT_TRUE(r.committed) << kinds(r);
  // The first member inserts (3, 30), its Id 3 goes into parameter 4, and the update keyed by that
  // parameter adds 5, giving 35.
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;3 35;");
  // A marker used twice counts twice and still gives one binding.
  ir::plan::Plan p;
  const PlanId values = testing::add(
      p, node::Values{{ir::source::ColumnDecl::make("Id", int64()), ir::source::ColumnDecl::make("N", int64())},
                      {{testing::expr(p, "-424242"), testing::expr(p, "-424242")}}});
  // The root first: the plan is copied into the member.
  const PlanId insert = testing::add(p, node::Insert{ref("t"), values, {}, ir::plan::Returning::Full});
  ir::group::GroupMember twice = m.make(p, insert);
  const auto two = deferred::substitute(twice, entries);
  EXPECT_EQ(two, (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(deferred::bindings(entries, two).size(), 1U);
}

// A planner that hands out fixed stages and records its restarts.
class Stages final : public GroupPlanner {
 public:
  std::vector<std::vector<ir::group::GroupMember>> stages;
  GroupOptions opts;
  std::vector<std::uint32_t> starts;

  // Going back to the first stage is what lets a repeated attempt plan the whole group again.
  void start(std::uint32_t attempt) override {
    starts.push_back(attempt);
    next_ = 0;
  }
  std::expected<std::optional<std::vector<ir::group::GroupMember>>, BackendError> next(
      const ir::exec::ExecContext& context, const std::vector<OpOutcome>& outcomes) override {
    (void)context;
    (void)outcomes;
    // An empty optional inside a successful result means the group is complete; an error would end
    // planning as a failure.
    if (next_ >= stages.size()) return std::optional<std::vector<ir::group::GroupMember>>();
    // Hands out a copy, so the stage is still there when the attempt is repeated.
    return std::optional(stages[next_++]);
  }
  GroupOptions options() const override { return opts; }
  // `next` has already moved the position on, so this is true as soon as the final stage has been
  // given out.
  bool last() const override { return next_ == stages.size(); }

 private:
  std::size_t next_ = 0;
};

class PlannedTest : public GroupTest {
 protected:
  Stages planner;
  std::pair<std::vector<ir::group::GroupMember>, GroupResult> planned() {
    std::pair<std::vector<ir::group::GroupMember>, GroupResult> out;
    rt.block_on([&]() -> Task<void> {
      out = execute_planned(ref("t"), backends, {}, planner, recorder());
      co_return;
    }());
    return out;
  }
};

// A stage that needs stronger isolation than the transaction was begun at
// runs nothing and repeats the attempt at the stronger level.
TEST_F(PlannedTest, EscalationRepeatsTheAttempt) {
  planner.opts.isolation = IsolationLevel::ReadCommitted;
  planner.stages = {{m.add(1, 1)}, {m.check_positive()}};
  const auto [members, r] = planned();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.attempts, 1U);
  EXPECT_EQ(members.size(), 2U);
  EXPECT_EQ(flaky->begun, (std::vector<IsolationLevel>{IsolationLevel::ReadCommitted, IsolationLevel::Serializable}));
  // The planner restarts under attempt number 1 both times, as escalating does not use up an
  // attempt. The executes below add up as one from the first pass and two from the second.
  EXPECT_EQ(planner.starts, (std::vector<std::uint32_t>{1, 1}));
  // Attempt one ran the first stage only; the escalated stage ran nothing.
  EXPECT_EQ(flaky->executes, 3);
  EXPECT_EQ(table(flaky->store_), "1 11;2 20;");
}

TEST_F(PlannedTest, TheBackendsDeclaredLevelIsTheDefault) {
  flaky->declared = declaring(flaky->store_, [](auto& c) { c.transactions->isolation = IsolationLevel::Snapshot; });
  // The planner's options name no level, so the declared Snapshot is used for planned groups as
  // well.
  planner.stages = {{m.add(1, 1)}};
  const auto [members, r] = planned();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(flaky->begun, std::vector<IsolationLevel>{IsolationLevel::Snapshot});
}

TEST_F(PlannedTest, FallBackRepeatsTheAttempt) {
  flaky->prefix_fails = true;
  planner.stages = {{m.add(1, 1), m.add(2, 1)}};
  const auto [members, r] = planned();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.attempts, 1U);
  EXPECT_EQ(flaky->prefixes, 1);
  // The fall-back has to plan again too, and it restarts the planner with the same attempt number.
  EXPECT_EQ(planner.starts, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(table(flaky->store_), "1 11;2 21;");
}

// Options that ask for roll-back are honoured for planned groups too.
TEST_F(PlannedTest, RollBackOptionRollsBack) {
  planner.opts.rollback = true;
  // With two stages, both members have to run before the roll-back for the outcomes to read
  // RolledBack twice.
  planner.stages = {{m.insert(3, 30)}, {m.add(1, 1)}};
  const auto [members, r] = planned();
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(kinds(r), "RolledBack RolledBack");
  EXPECT_EQ(table(flaky->store_), "1 10;2 20;");
}

TEST_F(PlannedTest, ConflictsReplanFromScratch) {
  flaky->failing_executes = 1;
  planner.opts.attempts = 2;
  planner.opts.backoff = {0, 10000000};
  planner.stages = {{m.add(1, 1)}};
  const auto [members, r] = planned();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.attempts, 2U);
  // A conflict, unlike a fall-back or an escalation, does use up an attempt, so the second start
  // is given number 2.
  EXPECT_EQ(planner.starts, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{10ms}));
  // The members returned are those of the attempt that gave the result: one, not the two planned
  // over both attempts.
  EXPECT_EQ(members.size(), 1U);
}

// A member's own parameters reach its run, whether it runs alone, in one
// statement with others, or in a group its planner hands out stage by stage.
TEST_F(PlannedTest, MembersRunWithTheirOwnParameters) {
  // N of the row whose Id the member's parameter holds moves by `by`.
  const auto add_to = [&](std::uint32_t param, std::int64_t id, std::int64_t by) {
    ir::plan::Plan p;
    const auto key = p.expr(ir::expr::Param{int64(), ir::id::ParamId{param}});
    EXPECT_TRUE(key);
    const PlanId root = testing::add(p, node::Update{ref("t"),
                                                     ir::plan::Selector::of_keys({{"Id", *key, std::nullopt}}),
                                                     {},
                                                     {{"N", by}},
                                                     std::nullopt,
                                                     ir::plan::Returning::Full});
    ir::group::GroupMember member = m.make(std::move(p), root);
    // The context the groups run with is empty, so the key's value can only come from here.
    member.parameters = {{ir::id::ParamId{param}, Value::int64(id)}};
    return member;
  };
  struct Case {
    const char* name;
    bool planned;
    bool two;
    const char* table;
  };
  // Each case moves the rows further.
  for (const Case c :
       {Case{"alone", false, false, "1 10;2 21;"}, Case{"together", false, true, "1 12;2 22;"},
        Case{"planned alone", true, false, "1 12;2 23;"}, Case{"planned together", true, true, "1 14;2 24;"}}) {
    SCOPED_TRACE(c.name);
    // The two members use different parameters, 7 for row 2 and 8 for row 1, and add different
    // amounts, so mixing up their values would change the table.
    std::vector<ir::group::GroupMember> members = {add_to(7, 2, 1)};
    if (c.two) members.push_back(add_to(8, 1, 2));
    GroupResult r;
    if (c.planned) {
      // Replaces the stages of the case before; the planner's start takes care of the position.
      planner.stages = {members};
      r = planned().second;
    } else {
      r = run(group(members));
    }
    EXPECT_TRUE(r.committed) << kinds(r);
    EXPECT_EQ(table(flaky->store_), c.table);
  }
}

// Eight threads move amounts between accounts through Local::run_group
// beside readers of snapshots: the total never changes, and every group
// either commits or still conflicted after its attempts.
TEST(GroupConcurrency, TransfersKeepTheTotal) {
  constexpr int kThreads = 8;
  constexpr int kTransfers = 10000 / kThreads;
  constexpr std::int64_t kAccounts = 16;
  const MemStore store = accounts(kAccounts);
  auto backend = std::make_shared<MemStore>(store);
  BackendMap backends;
  backends.map.emplace(mem_id(), backend);
  // 10 * 16 * 17 / 2 = 1360. Each transfer takes 3 from one row and adds 3 to another, so a whole
  // group leaves the sum as it was and half a group would shift it by 3.
  const std::int64_t total = 10 * kAccounts * (kAccounts + 1) / 2;
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::atomic<int> bad{0};
  std::vector<platform::runtime::Thread<int>> readers;
  readers.reserve(2);
  for (int k = 0; k < 2; ++k) {
    readers.push_back(platform::runtime::spawn_thread("group-reader", [&] {
      int looks = 0;
      while (!stop.load()) {
        std::int64_t sum = 0;
        // The sum is taken over one snapshot, so a reader does not mix rows from before and after
        // a commit made while it adds them up.
        const auto snap = store.snapshot();
        for (const auto& r : snap->table(ref("t"))->rows()) sum += r[1].as_int64();
        if (sum != total) bad.fetch_add(1);
        ++looks;
      }
      return looks;
    }));
  }
  std::vector<platform::runtime::Thread<int>> writers;
  writers.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    // `w` is captured by value because the loop goes on changing it while the thread runs.
    writers.push_back(platform::runtime::spawn_thread("group-writer", [&, w] {
      // Each writer has a runtime of its own, as a group runs on the thread that calls it and
      // needs that runtime's clock.
      Runtime rt;
      Members m;
      // Retries at once, which keeps the threads competing for the same rows.
      Local local(backends, [](std::chrono::nanoseconds) {});
      int odd = 0;
      rt.block_on([&]() -> Task<void> {
        for (int k = 0; k < kTransfers; ++k) {
          // Both accounts come from the thread and step numbers, so a run repeats the same
          // transfers: thread 1 at step 0 moves from account 2 to account 9.
          const std::int64_t from = 1 + (w + k) % kAccounts;
          const std::int64_t to = 1 + (w * 7 + k * 3 + 1) % kAccounts;
          if (from == to) continue;
          const GroupResult r = local.run_group(group({m.add(from, -3), m.add(to, 3)}, 8), {});
          if (r.committed) {
            committed.fetch_add(1);
          } else if (!r.error ||
                     r.error->to_string().find("still conflicted after 8 attempt(s)") == std::string::npos) {
            ++odd;
          }
        }
        co_return;
      }());
      return odd;
    }));
  }
  int odd = 0;
  // A thread that gives no value counts as one odd result, so a lost writer fails the test and
  // does not pass unnoticed.
  for (auto& t : writers) odd += t.join().value_or(1);
  // Set after all writers are joined, so the readers keep checking for as long as transfers are
  // being made.
  stop.store(true);
  for (auto& t : readers) EXPECT_GT(t.join().value_or(0), 0);
  EXPECT_EQ(odd, 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(committed.load(), 0);
  std::int64_t sum = 0;
  for (const auto& r : store.rows(ref("t"))) sum += r[1].as_int64();
  EXPECT_EQ(sum, total);
}

}  // namespace
}  // namespace velid_webdata_exec::batch
