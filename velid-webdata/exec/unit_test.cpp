/*
 * Checks how a unit treats its transaction: which failures end it, what later statements then get,
 * how it is taken out and put back, and which threads and graph runs use it. The fixture provides
 * one unit and a scripted backend, and `statement` sends a fragment through the unit and reduces
 * the outcome to text. Tests set `refuse` on the shared script to make the backend fail, then read
 * the script's recorded calls to see whether a statement reached it and whether it carried a
 * transaction.
 */
#include "velid-webdata/exec/unit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/exec/testing/script.h"

namespace velid_webdata_exec::unit {
namespace {

using namespace velid_webdata_exec::testing;  // NOLINT(google-build-using-namespace): the test vocabulary
using ir::failure::DbFailure;
using ir::source::BackendId;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Commit and rollback succeed and do nothing; the id lets a test tell which transaction a unit
// holds.
class Tx final : public ir::fragment::Transaction {
 public:
  explicit Tx(int id) : id(id) {}
  std::expected<void, BackendError> commit() && override { return {}; }
  std::expected<void, BackendError> rollback() && override { return {}; }
  int id;
};

// Inserts into the table it scans, so the plan counts as writing; the backend is set first because
// the target is built from it.
ir::fragment::Fragment writing_fragment() {
  ir::fragment::Fragment f;
  f.backend = BackendId{"db"};
  const ir::source::SourceRef target{"orders", f.backend};
  f.root = add(f.plan, node::Insert{target, add(f.plan, node::Scan{target}), {}, {}});
  return f;
}

// `backend` is built from `script`, so the order of these two members matters.
struct UnitTest : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptBackend backend{script};
  ir::exec::ExecContext ctx;
  std::shared_ptr<Unit> unit = std::make_shared<Unit>(BackendId{"db"}, std::make_unique<Tx>(1));

  // The returned stream is dropped unread, so "ran" says only that `execute` accepted the
  // fragment.
  std::string statement(const ir::fragment::Fragment& f) {
    auto out = unit->run_fragment(backend, f, {}, ctx);
    return out ? std::string("ran") : out.error().to_string();
  }
};

TEST_F(UnitTest, FailuresThatEndTheTransactionRefuseWhatFollows) {
  struct Case {
    const char* what;
    BackendError error;
    std::string next;  // the following statement's outcome
    // The count after the first statement alone.
    std::uint64_t writes;
  };
  const std::string ended = "backend error: the transaction was ended by an earlier failed statement (";
  const std::string rest = "); nothing more can run in it";
  const std::vector<Case> cases = {
      {"conflict", BackendError::text(BackendError::Kind::Conflict, "orders already has a row with key (1)"),
       ended + "conflict: orders already has a row with key (1)" + rest, 1},
      {"connection lost", BackendError::text(BackendError::Kind::ConnectionLost, "gone"),
       ended + "connection lost: gone" + rest, 1},
      {"unique violation", BackendError::db(DbFailure::make(DbFailure::Kind::UniqueViolation, "dup")),
       ended + "conflict: dup" + rest, 1},
      // A serialization failure or deadlock repeats unchanged, so a retry still recognises it.
      {"serialization failure", BackendError::db(DbFailure::make(DbFailure::Kind::SerializationFailure, "moved")),
       "serialization failure: moved", 1},
      {"deadlock", BackendError::db(DbFailure::make(DbFailure::Kind::Deadlock, "cycle")),
       "serialization failure: cycle", 1},
      // These refuse one statement and leave the transaction usable.
      {"precondition", BackendError::precondition_failed({}), "ran", 0},
      {"unsupported", BackendError::unsupported("no"), "ran", 0},
      {"too expensive", BackendError::text(BackendError::Kind::QueryTooExpensive, "big"), "ran", 0},
      {"check failed", BackendError::check_failed({}), "ran", 0},
  };
  for (const Case& c : cases) {
    script = std::make_shared<Script>();
    // The old backend still points at the previous script, so it has to be replaced for `refuse`
    // to reach it.
    backend = ScriptBackend{script};
    unit = std::make_shared<Unit>(BackendId{"db"}, std::make_unique<Tx>(1));
    script->refuse = c.error;
    EXPECT_EQ(statement(writing_fragment()), c.error.to_string()) << c.what;
    // Cleared so that a second failure can come only from the unit.
    script->refuse.reset();
    EXPECT_EQ(statement(writing_fragment()), c.next) << c.what;
    // A refused statement never reaches the backend.
    EXPECT_EQ(script->calls.size(), c.next == "ran" ? 2U : 1U) << c.what;
    // Both groups end at 1: a conflict gives 1 + 0 from the failed insert, while a precondition
    // failure gives 0 + 1 from the insert that followed.
    EXPECT_EQ(unit->writes(), c.writes + (c.next == "ran" ? 1 : 0)) << c.what;
    if (c.next != "ran") {
      EXPECT_EQ(unit->failure()->to_string(), c.error.to_string()) << c.what;
      // `with_tx` makes the same check as `run_fragment`, so the work is not called and the same
      // text comes back.
      const auto kept = unit->with_tx([](ir::fragment::Transaction&) -> std::expected<int, BackendError> { return 1; });
      EXPECT_EQ(kept.error().to_string(), c.next) << c.what;
    }
  }
}

TEST_F(UnitTest, TheFirstFailureIsKeptAndReadsAreNoWrites) {
  script->rows = int_rows({1});
  EXPECT_EQ(statement(scan_fragment("db")), "ran");
  EXPECT_EQ(unit->writes(), 0U);
  script->refuse = BackendError::text(BackendError::Kind::ConnectionLost, "first");
  EXPECT_NE(statement(scan_fragment("db")), "ran");
  EXPECT_EQ(unit->writes(), 0U);  // a read that ended the transaction wrote nothing
  // A failure is already recorded, so this one is dropped.
  unit->poison(BackendError::text(BackendError::Kind::ConnectionLost, "second"));
  EXPECT_EQ(unit->failure()->to_string(), "connection lost: first");
  ASSERT_TRUE(script->calls.at(0).in_tx);
}

TEST_F(UnitTest, TakeAndRestore) {
  const auto id = [](ir::fragment::Transaction& tx) -> std::expected<int, BackendError> {
    return dynamic_cast<Tx&>(tx).id;
  };
  EXPECT_EQ(unit->with_tx(id), 1);
  const auto taken = unit->take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(unit->take());
  EXPECT_EQ(unit->with_tx(id).error().to_string(), "internal error: the unit's transaction is finished");
  EXPECT_EQ(statement(scan_fragment("db")), "internal error: the unit's transaction is finished");
  // A finished transaction is not recorded as a failure, so a new one makes the unit usable again.
  unit->restore(std::make_unique<Tx>(2));
  EXPECT_EQ(unit->with_tx(id), 2);
  EXPECT_EQ(statement(scan_fragment("db")), "ran");
}

TEST_F(UnitTest, OnlyTheTopAmbientUnitIsUsed) {
  Runtime rt = Runtime::virtual_time();
  auto other = std::make_shared<Script>();
  BackendMap backends;
  backends.map.emplace(BackendId{"db"}, std::make_shared<ScriptBackend>(script));
  backends.map.emplace(BackendId{"other"}, std::make_shared<ScriptBackend>(other));
  const auto run_on = [&](const char* id, std::optional<InTransaction> tx = std::nullopt) {
    ir::fragment::FragmentGraph g;
    g.fragments.push_back(scan_fragment(id));
    std::optional<Output> out;
    // The task's captures live in the lambda object, which lasts until `block_on` returns because
    // it is a temporary of the same full expression.
    rt.block_on([&]() -> Task<void> {
      out.emplace(run_graph_in(g, backends, ctx, tx));
      co_return;
    }());
    EXPECT_TRUE(*out) << out->error().to_string();
  };
  auto inner = std::make_shared<Unit>(BackendId{"other"}, std::make_unique<Tx>(3));
  {
    const Scope outer_scope = Unit::enter(unit);
    {
      const Scope inner_scope = Unit::enter(inner);
      run_on("db");     // the outer unit is not the top: outside any transaction
      run_on("other");  // inside the inner one
    }
    run_on("db");  // the outer unit is the top again
    // A transaction given to the run is preferred over the ambient unit.
    Tx given(9);
    run_on("db", InTransaction{BackendId{"db"}, &given});
  }
  run_on("db");
  // In order: under the inner unit, under the outer one, with the given transaction, and after
  // both scopes ended.
  ASSERT_EQ(script->calls.size(), 4U);
  EXPECT_FALSE(script->calls[0].in_tx);
  EXPECT_TRUE(script->calls[1].in_tx);
  EXPECT_TRUE(script->calls[2].in_tx);
  EXPECT_FALSE(script->calls[3].in_tx);
  ASSERT_EQ(other->calls.size(), 1U);
  EXPECT_TRUE(other->calls[0].in_tx);

  // A conflict inside the unit ends it for the next run on the same thread.
  const Scope scope = Unit::enter(unit);
  script->refuse = BackendError::text(BackendError::Kind::Conflict, "taken");
  ir::fragment::FragmentGraph g;
  g.fragments.push_back(scan_fragment("db"));
  std::vector<std::string> errors;
  rt.block_on([&]() -> Task<void> {
    // The first run gets the backend's own error and ends the unit; the second is turned away
    // before the backend, though `refuse` is still set.
    for (int i = 0; i < 2; ++i) errors.push_back(run_graph(g, backends, ctx).error().to_string());
    co_return;
  }());
  EXPECT_EQ(errors, (std::vector<std::string>{"conflict: taken",
                                              "backend error: the transaction was ended by an earlier failed "
                                              "statement (conflict: taken); nothing more can run in it"}));
}

TEST_F(UnitTest, AUnitIsAmbientOnlyOnTheThreadThatEnteredIt) {
  const Scope scope = Unit::enter(unit);
  EXPECT_EQ(ambient_top(), unit);
  // Starts as the unit rather than null, so the check below fails if the thread never stored its
  // own answer.
  std::shared_ptr<Unit> seen_elsewhere = unit;
  std::vector<std::string> outcomes(2);
  // The script records calls without a lock of its own; the unit's transaction lock keeps the two
  // pushes apart.
  std::thread a([&] {
    seen_elsewhere = ambient_top();
    outcomes[0] = statement(writing_fragment());
  });
  // Statements from two threads take the transaction one at a time.
  outcomes[1] = statement(writing_fragment());
  // Joining first makes the thread's writes visible to the checks.
  a.join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ran", "ran"}));
  EXPECT_EQ(unit->writes(), 2U);
  EXPECT_EQ(script->calls.size(), 2U);
}

}  // namespace
}  // namespace velid_webdata_exec::unit
