/*
 * Runs write plans on small in-memory stores and compares error text, returned rows, effects and
 * table contents with literal strings. Builder functions collect Case records, and WriteTest runs
 * each record twice, first on its own and then inside a transaction. WriteEdges takes what does
 * not fit a record: row limits, key order, nested inserts, case-insensitive keys and roots that
 * are no statement. Plan ids appear in the messages, so the order in which a plan's nodes are
 * added matters. Tables are printed in stored order, so the expected strings also fix where rows
 * end up.
 */
#include "velid-webdata/residual/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::write {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::Returning;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;
using store::MemStore;
using store::Snapshot;
using store::Table;
using testing::info;
using testing::PlanMaker;
using testing::Ran;
using testing::ref;

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* v) { return Value::string(v); }

// t(Id!, Name:s, N): rows (1,'a',10) (2,'b',20) (3,'c',null).
MemStore people() {
  // In the column specs `!` marks a column that refuses null and `:s` a string column. Row 3's
  // null N is relied on by the cases that increment a null or move a null into the key.
  return MemStore::from_snapshot(Snapshot().with_table(
      ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))
                    .with_rows({{i(1), s("a"), i(10)}, {i(2), s("b"), i(20)}, {i(3), s("c"), Value()}})));
}

// Rows are not sorted first, so an expected string also fails when a row changes its place.
std::string rows_of(const MemStore& store, const char* name) { return testing::show_rows(store.rows(ref(name))); }

// One statement: how it is built, the store it runs on, and what it must give.
struct Case {
  const char* name;
  // A factory and not a store, because the two runs of a case must each start from untouched data.
  // `build` is called anew for each run too.
  std::function<MemStore()> store;
  std::function<PlanId(PlanMaker&)> build;
  // The whole message is compared, plan ids included.
  std::string error;    // empty: must succeed
  // This and the next two fields are compared only on success, so failing cases leave them empty.
  std::string rows;     // returned rows
  std::string effects;  // the trailer's effects
  std::string table;    // t afterwards; on failure it must be as before
};

class WriteTest : public ::testing::TestWithParam<Case> {
 protected:
  Runtime rt;
  Ran run(const MemStore& store, const PlanMaker& p, PlanId root, const ir::exec::ExecContext& context = {},
          ir::fragment::Transaction* tx = nullptr) {
    Ran out;
    // block_on waits for the task to end, which keeps the by-reference captures and the temporary
    // lambda alive for as long as the coroutine uses them.
    rt.block_on([&]() -> Task<void> {
      out = testing::execute(store, p.plan, root, context, tx);
      co_return;
    }());
    return out;
  }
};

TEST_P(WriteTest, Statement) {
  const Case& c = GetParam();
  // Autocommit: a failure publishes nothing, a success installs the outcome.
  {
    const MemStore store = c.store();
    // Taken before the statement, as the mark a failed run is measured against.
    const auto before = store.snapshot();
    PlanMaker p;
    const PlanId root = c.build(p);
    const Ran r = run(store, p, root);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.rows, c.rows);
      EXPECT_EQ(r.effects, c.effects);
      EXPECT_EQ(rows_of(store, "t"), c.table);
    } else {
      // The whole snapshot is compared, not only t, so a stray change to another table would show
      // as well.
      EXPECT_EQ(store.snapshot(), before) << "a failed statement installed something";
    }
  }
  // Inside a transaction: the working snapshot changes only on success.
  {
    const MemStore store = c.store();
    PlanMaker p;
    const PlanId root = c.build(p);
    auto tx = store.begin_tx(ir::capabilities::IsolationLevel::Serializable);
    // Copied by value: the working tables may change under the statement, and a reference would
    // then compare equal to itself.
    const Snapshot::Map before = tx.working().tables();
    const Ran r = run(store, p, root, {}, &tx);
    EXPECT_EQ(r.error, c.error);
    // A failure may leave neither changed tables nor recorded writes in the transaction. On
    // success only t is compared, as the run above already covered the returned rows and effects.
    if (!c.error.empty()) {
      EXPECT_EQ(tx.working().tables(), before);
      EXPECT_TRUE(tx.writes().empty());
    } else {
      EXPECT_EQ(testing::show_rows(tx.working().table(ref("t"))->rows().to_rows()), c.table);
    }
  }
}

// In each case the first two rows are acceptable and the third is not, so a statement that kept
// its partial work would leave a trace for WriteTest to find.
void all_or_nothing(std::vector<Case>& cases) {
  const auto t = [] { return people(); };
  // All or nothing: a failure at the last of three rows.
  cases.push_back(
      {"InsertFailsAtLastRow", t,
       [](PlanMaker& p) {
         // Keys 7 and 8 are free and go into the working table; only then does 1 meet the stored
         // row.
         return p.add(node::Insert{
             ref("t"), p.values({"Id", "Name:s"}, {{"7", "'x'"}, {"8", "'y'"}, {"1", "'z'"}}), {}, Returning::Full});
       },
       "conflict: t@mem already has a row with key (1)", "", "", ""});
  cases.push_back({"UpdateFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     // 6 / (Id - 3) gives -3 for Id 1 and -6 for Id 2, and divides by zero for Id
                     // 3.
                     return p.add(node::Update{
                         ref("t"), p.where("true"), {{"N", p.expr("(div 6 (sub $Id 3))")}}, {}, {}, Returning::Full});
                   },
                   "evaluation error: division by zero", "", "", ""});
  cases.push_back({"UpsertFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     // The third source row repeats the first one's key. The message says plan#1
                     // because the values node was added first and took plan#0.
                     return p.add(node::Upsert{ref("t"),
                                               p.values({"Id", "Name:s"}, {{"2", "'B'"}, {"9", "'n'"}, {"2", "'C'"}}),
                                               {{"Id", std::nullopt}},
                                               Returning::Full});
                   },
                   "conflict: the source of Upsert plan#1 has more than one row with key (2) for t@mem", "", "", ""});
  cases.push_back(
      {"DeleteAfterIfFailsAtLastRow", t,
       [](PlanMaker& p) {
         // The condition holds for Ids 1 and 2 and fails for 3. One failing row refuses the whole
         // delete; it does not narrow it to the rows that pass.
         return p.add(node::Delete{ref("t"), p.where("true"),
                                   ir::plan::Precondition{ir::plan::Precondition::Kind::If, p.expr("(lt $Id 3)"), {}}});
       },
       "precondition failed on t@mem", "", "", ""});
}

void insert_cases(std::vector<Case>& cases) {
  const auto t = [] { return people(); };
  // Insert.
  cases.push_back(
      {"InsertReturnsAndRecords", t,
       [](PlanMaker& p) {
         // Name is absent from the source and comes back null. The effects carry key values only.
         return p.add(node::Insert{ref("t"), p.values({"Id", "N"}, {{"4", "40"}, {"5", "null"}}), {}, Returning::Full});
       },
       "", "(4,null,40)(5,null,null)", "t: +(4) +(5)", "(1,'a',10)(2,'b',20)(3,'c',null)(4,null,40)(5,null,null)"});
  cases.push_back({"InsertEmptySourceNeedsNoTarget", t,
                   [](PlanMaker& p) {
                     // An empty source does not excuse an unknown target: the plan is refused,
                     // although `insert` itself returns before its table lookup when there are no
                     // rows.
                     return p.add(node::Insert{ref("nowhere"), p.values({"Id"}, {}), {}, Returning::Full});
                   },
                   "backend error: invalid plan: plan#1: unknown entity set nowhere@mem", "", "", ""});
  cases.push_back({"InsertNullKey", t,
                   [](PlanMaker& p) {
                     // Id is missing from the source, so it is null, and the required-column check
                     // answers before the null key check can.
                     return p.add(node::Insert{ref("t"), p.values({"N"}, {{"1"}}), {}, Returning::Full});
                   },
                   "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back({"InsertTwoSourceRowsOneKey", t,
                   [](PlanMaker& p) {
                     // No row 8 is stored beforehand, so the clash can only be with the first
                     // source row.
                     return p.add(node::Insert{ref("t"), p.values({"Id"}, {{"8"}, {"8"}}), {}, Returning::Nothing});
                   },
                   "conflict: t@mem already has a row with key (8)", "", "", ""});
  cases.push_back({"InsertColumnNameIsExact", t,
                   [](PlanMaker& p) {
                     // `id` does not match the column `Id`. The error is one of the plan, not of a
                     // row.
                     return p.add(node::Insert{ref("t"), p.values({"id"}, {{"8"}}), {}, Returning::Full});
                   },
                   "backend error: invalid plan: plan#1: unknown column `id`", "", "", ""});
}

void update_cases(std::vector<Case>& cases) {
  const auto t = [] { return people(); };
  // Update.
  cases.push_back(
      {"SetSwapsColumns", t,
       [](PlanMaker& p) {
         // Both right-hand sides read the old row (1,'a',10), giving Id 10 and N 1. Applied one
         // after the other they would give (1,'a',1). The effects list the new key and then the
         // move from old to new.
         return p.add(node::Update{
             ref("t"), p.keys({{"Id", "1"}}), {{"N", p.expr("$Id")}, {"Id", p.expr("$N")}}, {}, {}, Returning::Full});
       },
       "", "(10,'a',1)", "t: ~(10) (1)>(10)", "(10,'a',1)(2,'b',20)(3,'c',null)"});
  cases.push_back({"TwoRowsSwapKeys", t,
                   [](PlanMaker& p) {
                     // 3 - Id turns 1 into 2 and 2 into 1. Uniqueness has to be judged on the
                     // finished table, since moving the first row alone would clash. The rows keep
                     // their places, so 2 is printed before 1.
                     return p.add(node::Update{
                         ref("t"), p.where("(le $Id 2)"), {{"Id", p.expr("(sub 3 $Id)")}}, {}, {}, Returning::Keys});
                   },
                   "", "(2)(1)", "t: ~(2) ~(1) (1)>(2) (2)>(1)", "(2,'a',10)(1,'b',20)(3,'c',null)"});
  cases.push_back(
      {"TakingAnUnselectedRowsKey", t,
       [](PlanMaker& p) {
         // Row 3 is not selected, so comparing only the updated rows with each other would miss
         // this clash.
         return p.add(node::Update{ref("t"), p.keys({{"Id", "1"}}), {{"Id", p.expr("3")}}, {}, {}, Returning::Full});
       },
       "conflict: an update would give two rows of t@mem the same key", "", "", ""});
  cases.push_back(
      {"UpdateToNullKey", t,
       [](PlanMaker& p) {
         // Row 3 has a null N, which the assignment carries into the key.
         return p.add(node::Update{ref("t"), p.keys({{"Id", "3"}}), {{"Id", p.expr("$N")}}, {}, {}, Returning::Full});
       },
       "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back({"IncrementOverflows",
                   [] {
                     // N starts at 0, 1 and the largest int64: adding 1 works for the first two
                     // rows and overflows at the third.
                     return MemStore::from_snapshot(Snapshot().with_table(
                         ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))
                                       .with_rows({{i(1), s("a"), i(0)},
                                                   {i(2), s("b"), i(1)},
                                                   {i(3), s("c"), i(std::numeric_limits<std::int64_t>::max())}})));
                   },
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("true"), {}, {{"N", 1}}, {}, Returning::Full});
                   },
                   "evaluation error: int64 overflow incrementing `N`", "", "", ""});
  cases.push_back({"IncrementOfNullStaysNull", t,
                   [](PlanMaker& p) {
                     // 20 + 5 is 25, while null + 5 stays null and is no error. Row 3 still counts
                     // as updated, and an assignment and an increment work in one statement.
                     return p.add(node::Update{
                         ref("t"), p.where("(ge $Id 2)"), {{"Name", p.expr("'z'")}}, {{"N", 5}}, {}, Returning::Full});
                   },
                   "", "(2,'z',25)(3,'z',null)", "t: ~(2) ~(3)", "(1,'a',10)(2,'z',25)(3,'z',null)"});
  cases.push_back({"IncrementOfAString", t,
                   [](PlanMaker& p) {
                     // Refused for the column's type as a plan error, whatever the rows hold.
                     return p.add(node::Update{ref("t"), p.where("true"), {}, {{"Name", 1}}, {}, Returning::Full});
                   },
                   "backend error: invalid plan: plan#0: column `Name` is int64, found string", "", "", ""});
  cases.push_back({"IfMatchEvenSelectingNothing", t,
                   [](PlanMaker& p) {
                     // The filter selects no row, so the precondition must be refused for its kind
                     // and not while rows are tested.
                     return p.add(node::Update{ref("t"),
                                               p.where("false"),
                                               {{"N", p.expr("1")}},
                                               {},
                                               ir::plan::Precondition{ir::plan::Precondition::Kind::IfMatch, {}, {}},
                                               Returning::Full});
                   },
                   "unsupported: ETag preconditions: the in-memory tables have no entity tags", "", "", ""});
  cases.push_back(
      {"KeySelectorWithANullKeySelectsNothing", t,
       [](PlanMaker& p) {
         // A null key equals no stored key: the statement succeeds, changes nothing and still
         // lists its target in the effects.
         return p.add(node::Update{ref("t"), p.keys({{"Id", "null"}}), {{"N", p.expr("1")}}, {}, {}, Returning::Full});
       },
       "", "", "t:", "(1,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back(
      {"KeySelectorNamesNoKey", t,
       [](PlanMaker& p) {
         // N is a real column but not the key. Letting it through would turn a lookup of one row
         // into a filter.
         return p.add(node::Update{ref("t"), p.keys({{"N", "1"}}), {{"N", p.expr("1")}}, {}, {}, Returning::Full});
       },
       "backend error: invalid plan: plan#0: a key selector must name exactly the key fields of t@mem", "", "", ""});
}

void delete_cases(std::vector<Case>& cases) {
  const auto t = [] { return people(); };
  // Delete.
  cases.push_back({"DeleteByFilterKeepsOrder", t,
                   [](PlanMaker& p) {
                     // The keys are listed in stored order, and the remaining row is untouched. A
                     // delete returns no rows, so the second string is empty.
                     return p.add(node::Delete{ref("t"), p.where("(ne $Id 2)"), {}});
                   },
                   "", "", "t: -(1) -(3)", "(2,'b',20)"});
  cases.push_back({"DeleteOfNothingStillListsTheTarget", t,
                   [](PlanMaker& p) {
                     // Every Name is set, so nothing matches; `t:` without keys tells this apart
                     // from a statement that never named t.
                     return p.add(node::Delete{ref("t"), p.where("(isnull $Name)"), {}});
                   },
                   "", "", "t:", "(1,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back({"DeleteUnknownTarget", t,
                   [](PlanMaker& p) {
                     return p.add(node::Delete{ref("u"), p.where("true"), {}});
                   },
                   "backend error: invalid plan: plan#0: unknown entity set u@mem", "", "", ""});
}

void upsert_cases(std::vector<Case>& cases) {
  const auto t = [] { return people(); };
  // Upsert.
  cases.push_back({"UpsertUpdatesAndInserts", t,
                   [](PlanMaker& p) {
                     // Row 2 keeps its N of 20 because the source does not name it, while new row
                     // 9 gets null. The effects put inserts before updates although the source has
                     // them the other way round.
                     return p.add(node::Upsert{ref("t"),
                                               p.values({"Id", "Name:s"}, {{"2", "'B'"}, {"9", "'n'"}}),
                                               {{"Id", std::nullopt}},
                                               Returning::Full});
                   },
                   "", "(2,'B',20)(9,'n',null)", "t: +(9) ~(2)", "(1,'a',10)(2,'B',20)(3,'c',null)(9,'n',null)"});
  cases.push_back({"UpsertDuplicateSourceKeysOnAnEmptyTarget",
                   [] {
                     // With no stored rows nothing can match, so the repeated key must be found
                     // among the source rows themselves.
                     return MemStore::from_snapshot(
                         Snapshot().with_table(ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))));
                   },
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"),
                                               p.values({"Id", "Name:s"}, {{"4", "'x'"}, {"4", "'y'"}}),
                                               {{"Id", std::nullopt}},
                                               Returning::Full});
                   },
                   "conflict: the source of Upsert plan#1 has more than one row with key (4) for t@mem", "", "", ""});
  cases.push_back(
      {"UpsertEmptySourceNeedsNoTarget", t,
       [](PlanMaker& p) {
         // As with insert, the unknown target is refused even though there is nothing to write.
         return p.add(node::Upsert{ref("nowhere"), p.values({"Id"}, {}), {{"Id", std::nullopt}}, Returning::Full});
       },
       "backend error: invalid plan: plan#1: unknown entity set nowhere@mem", "", "", ""});
  // By the alternate key Name: moving row 'a' to a free key records the
  // pair, to a held one fails, and to a null one is refused too.
  cases.push_back(
      {"UpsertAlternateKeyRekeys", t,
       [](PlanMaker& p) {
         // 'a' finds row 1, and the source's Id then moves it to 7. The returned key is the new
         // one.
         return p.add(node::Upsert{
             ref("t"), p.values({"Name:s", "Id"}, {{"'a'", "7"}}), {{"Name", std::nullopt}}, Returning::Keys});
       },
       "", "(7)", "t: ~(7) (1)>(7)", "(7,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back({"UpsertAlternateKeyTakesAHeldKey", t,
                   [](PlanMaker& p) {
                     // 'x' is new and takes the free key 8. 'a' then finds row 1 and asks for key
                     // 2, which row 'b' holds.
                     return p.add(node::Upsert{ref("t"),
                                               p.values({"Name:s", "Id"}, {{"'x'", "8"}, {"'a'", "2"}}),
                                               {{"Name", std::nullopt}},
                                               Returning::Keys});
                   },
                   "conflict: an upsert would give two rows of t@mem the same key", "", "", ""});
  cases.push_back({"UpsertAlternateKeyInsertsAHeldPrimaryKey", t,
                   [](PlanMaker& p) {
                     // 'x' and 'y' differ as upsert keys, so the check for repeated source keys
                     // lets them pass. Both are inserted with Id 8, and only the primary key check
                     // can catch that.
                     return p.add(node::Upsert{ref("t"),
                                               p.values({"Name:s", "Id"}, {{"'x'", "8"}, {"'y'", "8"}}),
                                               {{"Name", std::nullopt}},
                                               Returning::Keys});
                   },
                   "conflict: t@mem already has a row with this primary key", "", "", ""});
  cases.push_back(
      {"UpsertNullUpsertKeyInserts", t,
       [](PlanMaker& p) {
         // A null upsert key matches no row, so the row goes to the insert side, where the
         // required Id refuses null.
         return p.add(node::Upsert{
             ref("t"), p.values({"Id", "Name:s"}, {{"null", "'q'"}}), {{"Id", std::nullopt}}, Returning::Keys});
       },
       "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back(
      {"UpsertKeepsUnnamedCells", t,
       [](PlanMaker& p) {
         // N is not in the source and stays 10. An upsert that updates leaves unnamed columns
         // alone, while an insert makes them null.
         return p.add(node::Upsert{
             ref("t"), p.values({"Id", "Name:s"}, {{"1", "'A'"}}), {{"Id", std::nullopt}}, Returning::Full});
       },
       "", "(1,'A',10)", "t: ~(1)", "(1,'A',10)(2,'b',20)(3,'c',null)"});
}

std::vector<Case> statement_cases() {
  std::vector<Case> cases;
  all_or_nothing(cases);
  insert_cases(cases);
  update_cases(cases);
  delete_cases(cases);
  upsert_cases(cases);
  return cases;
}

// The case name becomes part of the test's name, so googletest needs it to be unique over all
// builder functions and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, WriteTest, ::testing::ValuesIn(statement_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class WriteEdges : public ::testing::Test {
 protected:
  Runtime rt;
  // No transaction is passed here, so each call is a statement of its own and its outcome is read
  // back from the store.
  Ran run(const MemStore& store, const PlanMaker& p, PlanId root, const ir::exec::ExecContext& context = {}) {
    Ran out;
    rt.block_on([&]() -> Task<void> {
      out = testing::execute(store, p.plan, root, context);
      co_return;
    }());
    return out;
  }
  // numbered(100, 3) gives {"100"}, {"101"}, {"102"}: one-column rows of literals, in the form
  // PlanMaker::values takes.
  static std::vector<std::vector<std::string>> numbered(std::int64_t from, std::int64_t count) {
    std::vector<std::vector<std::string>> rows;
    for (std::int64_t k = 0; k < count; ++k) rows.push_back({std::to_string(from + k)});
    return rows;
  }
};

// The source is a scan, so only the run can count its rows.
TEST_F(WriteEdges, InsertRowLimitIsCheckedBeforeAnyLookup) {
  // For 10000 rows the Ids are 1 and then 101 to 10099. The first one clashes with t, so the error
  // that comes back tells whether the row limit or the key lookup came first.
  const auto with_source = [](std::int64_t rows) {
    store::Rows src;
    src.push_back({i(1)});  // a duplicate of t's first key
    for (std::int64_t k = 1; k < rows; ++k) src.push_back({i(100 + k)});
    // Starts from a copy of the people snapshot, so that t stands beside src in one store.
    Snapshot snap = *people().snapshot();
    return MemStore::from_snapshot(
        std::move(snap).with_table(ref("src"), Table::make(info({"Id!"}, {"Id"})).with_rows(std::move(src))));
  };
  ir::exec::ExecContext context;
  // Must be above 10001. Otherwise the budget for rows held in memory could refuse the source
  // before the insert limit is tested.
  context.limits.residual_rows = 20000;
  {
    const MemStore store = with_source(10000);
    PlanMaker p;
    const PlanId root = p.add(node::Insert{ref("t"), p.add(node::Scan{ref("src")}), {}, Returning::Nothing});
    // At exactly the limit the insert goes on to the key lookup and finds the duplicate.
    EXPECT_EQ(run(store, p, root, context).error, "conflict: t@mem already has a row with key (1)");
  }
  {
    const MemStore store = with_source(10001);
    PlanMaker p;
    const PlanId root = p.add(node::Insert{ref("t"), p.add(node::Scan{ref("src")}), {}, Returning::Nothing});
    // The same duplicate is in the first row, yet the limit answers: the count is tested before
    // any key is looked up.
    EXPECT_EQ(run(store, p, root, context).error,
              "query too expensive: an insert has 10001 source rows, more than 10000; split the insert or raise "
              "`limits.max_insert_rows`");
    EXPECT_EQ(store.rows(ref("t")).size(), 3U);
  }
  {
    // Exactly the limit passes.
    const MemStore store = people();
    PlanMaker p;
    // Keys 100 to 10099 are all free, so 3 stored rows and 10000 new ones make 10003.
    const PlanId root = p.add(node::Insert{ref("t"), p.values({"Id"}, numbered(100, 10000)), {}, Returning::Nothing});
    EXPECT_EQ(run(store, p, root, context).error, "");
    EXPECT_EQ(store.rows(ref("t")).size(), 10003U);
  }
}

TEST_F(WriteEdges, SourceRowsCountAgainstTheRowBudget) {
  const MemStore store = people();
  PlanMaker p;
  const PlanId root = p.add(node::Insert{ref("t"), p.values({"Id"}, numbered(100, 4)), {}, Returning::Nothing});
  ir::exec::ExecContext context;
  // Four source rows against a budget of three. The message names the holder of the rows with the
  // text that `insert` hands to read_all.
  context.limits.residual_rows = 3;
  EXPECT_EQ(run(store, p, root, context).error,
            "query too expensive: the request would hold more than 3 rows in memory (source rows of "
            "Insert plan#1). Filter, sort or page it so the database does the work, narrow the request, or raise "
            "`limits.residual_rows`");
  // A budget equal to the row count is enough. Running the same plan on the same store also shows
  // that the refused run left keys 100 to 103 free.
  context.limits.residual_rows = 4;
  EXPECT_EQ(run(store, p, root, context).error, "");
}

TEST_F(WriteEdges, KeysComeBackInColumnOrder) {
  // The key is declared as (c3, c1), against the order of the columns, so the two orders can be
  // told apart below.
  const MemStore store =
      MemStore::from_snapshot(Snapshot().with_table(ref("t"), Table::make(info({"c1!", "c2", "c3!"}, {"c3", "c1"}))));
  PlanMaker p;
  const PlanId root =
      p.add(node::Insert{ref("t"), p.values({"c1", "c2", "c3"}, {{"1", "2", "3"}}), {}, Returning::Keys});
  const Ran r = run(store, p, root);
  EXPECT_EQ(r.rows, "(1,3)");
  EXPECT_EQ(r.effects, "t: +(3,1)");  // effects keep the declared key order
}

// A nested insert through a navigation back into its own set: it sees the
// parent row, and its fixed value comes from the parent.
TEST_F(WriteEdges, NestedInsertIntoItsOwnTableSeesItsParent) {
  // The table starts empty, so each clash below comes from a row the same statement wrote.
  const auto tree = [] {
    return MemStore::from_snapshot(Snapshot().with_table(ref("t"), Table::make(info({"Id!", "Parent"}, {"Id"}))));
  };
  // The child hangs on source row 0, the one with Id 5. The navigation pairs the parent's Id with
  // the child's Parent, so the child gets 5 there although its own source names only Id.
  const auto build = [](PlanMaker& p, const char* child_id) {
    const PlanId child = p.add(node::Insert{ref("t"), p.values({"Id"}, {{child_id}}), {}, Returning::Full});
    ir::source::NavRef nav{"Children", ref("t"), {ir::expr::KeyPair{"Id", "Parent", std::nullopt}}, {}};
    return p.add(node::Insert{ref("t"), p.values({"Id"}, {{"5"}, {"7"}}), {{nav, 0, child}}, Returning::Full});
  };
  {
    const MemStore store = tree();
    PlanMaker p;
    const Ran r = run(store, p, build(p, "6"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, "(5,null)(7,null)");  // the child's rows are not returned
    EXPECT_EQ(r.effects, "t: +(5) +(6) +(7)");
    // Row 6 lies between 5 and 7 because the nested insert runs as soon as its parent is stored.
    EXPECT_EQ(rows_of(store, "t"), "(5,null)(6,5)(7,null)");
  }
  {
    const MemStore store = tree();
    PlanMaker p;
    // The parent is already in the table when its child asks for the same key. The failure of the
    // child fails the whole statement, and the parent goes too.
    EXPECT_EQ(run(store, p, build(p, "5")).error, "conflict: t@mem already has a row with key (5)");
    EXPECT_EQ(rows_of(store, "t"), "");
  }
  {
    // The second parent row collides with the child the first one wrote: the
    // cached keys were rebuilt after the nested insert.
    const MemStore store = tree();
    PlanMaker p;
    EXPECT_EQ(run(store, p, build(p, "7")).error, "conflict: t@mem already has a row with key (7)");
  }
}

// Keys under a case-insensitive collation: equal keys are duplicates, so a
// lookup by either spelling finds one row.
TEST_F(WriteEdges, CaseInsensitiveKeysAreOneKey) {
  const auto tags = [] {
    return MemStore::from_snapshot(
        Snapshot().with_table(ref("t"), Table::make(info({"Tag:s!~ci", "N"}, {"Tag"})).with_rows({{s("abc"), i(1)}})));
  };
  // Upsert keys and key selectors carry a collation of their own, which is why some cases pass
  // `ci` while the plain inserts rely on the column's.
  const auto ci = ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive);
  // Unlike Case, `table` is compared after a failure as well, so failing entries must give the
  // untouched rows.
  struct Row {
    const char* name;
    std::function<PlanId(PlanMaker&)> build;
    std::string error;
    std::string table;
  };
  const std::vector<Row> rows = {
      {"insert one",
       [](PlanMaker& p) {
         // The message shows the key as the new row spells it, not the stored 'abc'.
         return p.add(node::Insert{ref("t"), p.values({"Tag:s"}, {{"'ABC'"}}), {}, Returning::Nothing});
       },
       "conflict: t@mem already has a row with key ('ABC')", "('abc',1)"},
      {"insert two",
       [](PlanMaker& p) {
         // 'x' is free and is written first; the clash at 'Abc' must take it back out.
         return p.add(node::Insert{ref("t"), p.values({"Tag:s"}, {{"'x'"}, {"'Abc'"}}), {}, Returning::Nothing});
       },
       "conflict: t@mem already has a row with key ('Abc')", "('abc',1)"},
      {"update to a case variant of itself",
       [ci](PlanMaker& p) {
         // 'ABC' selects the row stored as 'abc'. Its new key equals only its own old one, which
         // is no clash, and the stored spelling changes.
         return p.add(node::Update{ref("t"),
                                   ir::plan::Selector::of_keys({{"Tag", p.expr("'ABC'"), ci}}),
                                   {{"Tag", p.expr("'ABC'")}},
                                   {},
                                   {},
                                   Returning::Nothing});
       },
       "", "('ABC',1)"},
      {"insert a different key",
       [](PlanMaker& p) {
         // The counterpart to the refusals: a key that differs by more than case is accepted, and
         // the unnamed N becomes null.
         return p.add(node::Insert{ref("t"), p.values({"Tag:s"}, {{"'q'"}}), {}, Returning::Nothing});
       },
       "", "('abc',1)('q',null)"},
      {"upsert by a case variant updates",
       [ci](PlanMaker& p) {
         // 'ABC' finds the stored 'abc' and rewrites both its spelling and its N; 'z' finds
         // nothing and is inserted.
         return p.add(node::Upsert{
             ref("t"), p.values({"Tag:s", "N"}, {{"'ABC'", "2"}, {"'z'", "3"}}), {{"Tag", ci}}, Returning::Nothing});
       },
       "", "('ABC',2)('z',3)"},
      {"upsert source rows equal under the key's collation",
       [ci](PlanMaker& p) {
         // 'Q' and 'q' are one key under `ci`. The message quotes the later of the two.
         return p.add(
             node::Upsert{ref("t"), p.values({"Tag:s"}, {{"'Q'"}, {"'q'"}}), {{"Tag", ci}}, Returning::Nothing});
       },
       "conflict: the source of Upsert plan#1 has more than one row with key ('q') for t@mem", "('abc',1)"},
      {"upsert inserting a case variant of a stored key",
       [](PlanMaker& p) {
         // The upsert key here is N, and no row has N 5, so the row is to be inserted. Only then
         // does its Tag meet the stored 'abc' under the column's collation.
         return p.add(node::Upsert{
             ref("t"), p.values({"Tag:s", "N"}, {{"'ABC'", "5"}}), {{"N", std::nullopt}}, Returning::Nothing});
       },
       "conflict: t@mem already has a row with this primary key", "('abc',1)"},
  };
  for (const Row& c : rows) {
    const MemStore store = tags();
    PlanMaker p;
    const Ran r = run(store, p, c.build(p));
    // All entries share one test, so the name is what tells which of them failed.
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(rows_of(store, "t"), c.table) << c.name;
  }
  {
    // An update whose new key equals another row's under the collation.
    const MemStore store = MemStore::from_snapshot(Snapshot().with_table(
        ref("t"), Table::make(info({"Tag:s!~ci", "N"}, {"Tag"})).with_rows({{s("abc"), i(1)}, {s("x"), i(2)}})));
    PlanMaker p;
    // The filter picks only 'x'. Its new key 'ABC' differs from the other row's 'abc' in bytes but
    // not under the collation.
    const PlanId root =
        p.add(node::Update{ref("t"), p.where("(eq $N 2)"), {{"Tag", p.expr("'ABC'")}}, {}, {}, Returning::Nothing});
    EXPECT_EQ(run(store, p, root).error, "conflict: an update would give two rows of t@mem the same key");
  }
}

// An upsert's update branch refuses a key it would make null, as an update
// does: the row could no longer be addressed.
TEST_F(WriteEdges, UpsertCannotNullAKey) {
  // Id is the key but is not marked `!`, so the required-column check has nothing to say and the
  // key check itself must refuse the null.
  const MemStore store = MemStore::from_snapshot(Snapshot().with_table(
      ref("t"), Table::make(info({"Id", "Name:s"}, {"Id"})).with_rows({{i(1), s("a")}, {i(2), s("b")}})));
  // Runs once with the null key as the only source row, and once with a good row for 'b' ahead of
  // it. In both the table must stay as it was, so 'b' does not keep the new Id 3.
  for (const std::size_t rows : {1U, 2U}) {
    PlanMaker p;
    std::vector<std::vector<std::string>> source = {{"'a'", "null"}};
    if (rows == 2) source.insert(source.begin(), {"'b'", "3"});
    const PlanId root =
        p.add(node::Upsert{ref("t"), p.values({"Name:s", "Id"}, source), {{"Name", std::nullopt}}, Returning::Nothing});
    EXPECT_EQ(run(store, p, root).error, "conflict: an upsert would make a key of t@mem null") << rows;
    EXPECT_EQ(rows_of(store, "t"), "(1,'a')(2,'b')");
  }
}

TEST_F(WriteEdges, RootsThatAreNoStatement) {
  const MemStore store = people();
  {
    PlanMaker p;
    const PlanId a = p.add(node::Delete{ref("t"), p.where("true"), {}});
    // The batch holds a single delete and is refused all the same: its kind decides, not the
    // number of operations.
    const PlanId root = p.add(node::Batch{{a}, {}, {}, ir::plan::OnError::Stop});
    EXPECT_EQ(run(store, p, root).error,
              "unsupported: a Batch has per-operation results that one row stream cannot carry; run "
              "it with batch::execute_group");
  }
  // run_write itself refuses a read.
  PlanMaker p;
  const PlanId scan = p.add(node::Scan{ref("t")});
  // Prepares the program and its context by hand to reach run_write with a Scan as the root. The
  // checks are EXPECT and not ASSERT because a failing ASSERT uses a plain `return`, which a
  // coroutine may not contain.
  rt.block_on([&]() -> Task<void> {
    auto snap = store.snapshot();
    auto prepared = program::prepare(p.plan, scan, store::CatalogOf(*snap), {});
    EXPECT_TRUE(prepared);
    const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*prepared));
    auto c = run::run_ctx(snap, {});
    EXPECT_TRUE(c);
    auto out = run_write(program, scan, *snap, *c);
    EXPECT_FALSE(out);
    // The guard matters because EXPECT_FALSE goes on after a failure, and `out` has no error to
    // read when the call succeeded.
    if (!out) EXPECT_EQ(out.error().to_string(), "internal error at plan#0: Scan is not a write");
    co_return;
  }());
}

}  // namespace
}  // namespace velid_webdata_residual::write
