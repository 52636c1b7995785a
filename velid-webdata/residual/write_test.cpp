#include "velid-webdata/residual/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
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
  return MemStore::from_snapshot(Snapshot().with_table(
      ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))
                    .with_rows({{i(1), s("a"), i(10)}, {i(2), s("b"), i(20)}, {i(3), s("c"), Value()}})));
}

std::string rows_of(const MemStore& store, const char* name) { return testing::show_rows(store.rows(ref(name))); }

// One statement: how it is built, the store it runs on, and what it must give.
struct Case {
  const char* name;
  std::function<MemStore()> store;
  std::function<PlanId(PlanMaker&)> build;
  std::string error;    // empty: must succeed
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
      EXPECT_EQ(store.snapshot(), before) << "a failed statement installed something";
    }
  }
  // Inside a transaction: the working snapshot changes only on success.
  {
    const MemStore store = c.store();
    PlanMaker p;
    const PlanId root = c.build(p);
    auto tx = store.begin_tx(ir::capabilities::IsolationLevel::Serializable);
    const Snapshot::Map before = tx.working().tables();
    const Ran r = run(store, p, root, {}, &tx);
    EXPECT_EQ(r.error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(tx.working().tables(), before);
      EXPECT_TRUE(tx.writes().empty());
    } else {
      EXPECT_EQ(testing::show_rows(*tx.working().table(ref("t"))->rows()), c.table);
    }
  }
}

const std::string kT = "t@mem";

std::vector<Case> statement_cases() {
  const auto t = [] { return people(); };
  std::vector<Case> cases;
  // All or nothing: a failure at the last of three rows.
  cases.push_back({"InsertFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     return p.add(node::Insert{ref("t"), p.values({"Id", "Name:s"}, {{"7", "'x'"}, {"8", "'y'"}, {"1", "'z'"}}), {},
                                               Returning::Full});
                   },
                   "conflict: t@mem already has a row with key (1)", "", "", ""});
  cases.push_back({"UpdateFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("true"), {{"N", p.expr("(div 6 (sub $Id 3))")}}, {},
                                               {}, Returning::Full});
                   },
                   "evaluation error: division by zero", "", "", ""});
  cases.push_back({"UpsertFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Id", "Name:s"}, {{"2", "'B'"}, {"9", "'n'"}, {"2", "'C'"}}),
                                               {{"Id", std::nullopt}}, Returning::Full});
                   },
                   "conflict: the source of Upsert plan#1 has more than one row with key (2) for t@mem", "", "", ""});
  cases.push_back({"DeleteAfterIfFailsAtLastRow", t,
                   [](PlanMaker& p) {
                     return p.add(node::Delete{ref("t"), p.where("true"),
                                               ir::plan::Precondition{ir::plan::Precondition::Kind::If,
                                                                      p.expr("(lt $Id 3)"), {}}});
                   },
                   "precondition failed on t@mem", "", "", ""});
  // Insert.
  cases.push_back({"InsertReturnsAndRecords", t,
                   [](PlanMaker& p) {
                     return p.add(node::Insert{ref("t"), p.values({"Id", "N"}, {{"4", "40"}, {"5", "null"}}), {},
                                               Returning::Full});
                   },
                   "", "(4,null,40)(5,null,null)", "t: +(4) +(5)",
                   "(1,'a',10)(2,'b',20)(3,'c',null)(4,null,40)(5,null,null)"});
  cases.push_back({"InsertEmptySourceNeedsNoTarget", t,
                   [](PlanMaker& p) {
                     return p.add(node::Insert{ref("nowhere"), p.values({"Id"}, {}), {}, Returning::Full});
                   },
                   "backend error: invalid plan: plan#1: unknown entity set nowhere@mem", "", "", ""});
  cases.push_back({"InsertNullKey", t,
                   [](PlanMaker& p) { return p.add(node::Insert{ref("t"), p.values({"N"}, {{"1"}}), {}, Returning::Full}); },
                   "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back({"InsertTwoSourceRowsOneKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Insert{ref("t"), p.values({"Id"}, {{"8"}, {"8"}}), {}, Returning::Nothing});
                   },
                   "conflict: t@mem already has a row with key (8)", "", "", ""});
  cases.push_back({"InsertColumnNameIsExact", t,
                   [](PlanMaker& p) { return p.add(node::Insert{ref("t"), p.values({"id"}, {{"8"}}), {}, Returning::Full}); },
                   "backend error: invalid plan: plan#1: unknown column `id`", "", "", ""});
  // Update.
  cases.push_back({"SetSwapsColumns", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.keys({{"Id", "1"}}),
                                               {{"N", p.expr("$Id")}, {"Id", p.expr("$N")}}, {}, {}, Returning::Full});
                   },
                   "", "(10,'a',1)", "t: ~(10) (1)>(10)", "(10,'a',1)(2,'b',20)(3,'c',null)"});
  cases.push_back({"TwoRowsSwapKeys", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("(le $Id 2)"), {{"Id", p.expr("(sub 3 $Id)")}}, {}, {},
                                               Returning::Keys});
                   },
                   "", "(2)(1)", "t: ~(2) ~(1) (1)>(2) (2)>(1)", "(2,'a',10)(1,'b',20)(3,'c',null)"});
  cases.push_back({"TakingAnUnselectedRowsKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.keys({{"Id", "1"}}), {{"Id", p.expr("3")}}, {}, {},
                                               Returning::Full});
                   },
                   "conflict: an update would give two rows of t@mem the same key", "", "", ""});
  cases.push_back({"UpdateToNullKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.keys({{"Id", "3"}}), {{"Id", p.expr("$N")}}, {}, {},
                                               Returning::Full});
                   },
                   "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back({"IncrementOverflows", [] {
                     return MemStore::from_snapshot(Snapshot().with_table(
                         ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))
                                       .with_rows({{i(1), s("a"), i(0)}, {i(2), s("b"), i(1)},
                                                   {i(3), s("c"), i(std::numeric_limits<std::int64_t>::max())}})));
                   },
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("true"), {}, {{"N", 1}}, {}, Returning::Full});
                   },
                   "evaluation error: int64 overflow incrementing `N`", "", "", ""});
  cases.push_back({"IncrementOfNullStaysNull", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("(ge $Id 2)"), {{"Name", p.expr("'z'")}}, {{"N", 5}}, {},
                                               Returning::Full});
                   },
                   "", "(2,'z',25)(3,'z',null)", "t: ~(2) ~(3)", "(1,'a',10)(2,'z',25)(3,'z',null)"});
  cases.push_back({"IncrementOfAString", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("true"), {}, {{"Name", 1}}, {}, Returning::Full});
                   },
                   "backend error: invalid plan: plan#0: column `Name` is int64, found string", "", "", ""});
  cases.push_back({"IfMatchEvenSelectingNothing", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.where("false"), {{"N", p.expr("1")}}, {},
                                               ir::plan::Precondition{ir::plan::Precondition::Kind::IfMatch, {}, {}},
                                               Returning::Full});
                   },
                   "unsupported: ETag preconditions: the in-memory tables have no entity tags", "", "", ""});
  cases.push_back({"KeySelectorWithANullKeySelectsNothing", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.keys({{"Id", "null"}}), {{"N", p.expr("1")}}, {}, {},
                                               Returning::Full});
                   },
                   "", "", "t:", "(1,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back({"KeySelectorNamesNoKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Update{ref("t"), p.keys({{"N", "1"}}), {{"N", p.expr("1")}}, {}, {},
                                               Returning::Full});
                   },
                   "backend error: invalid plan: plan#0: a key selector must name exactly the key fields of t@mem", "", "", ""});
  // Delete.
  cases.push_back({"DeleteByFilterKeepsOrder", t,
                   [](PlanMaker& p) { return p.add(node::Delete{ref("t"), p.where("(ne $Id 2)"), {}}); }, "", "",
                   "t: -(1) -(3)", "(2,'b',20)"});
  cases.push_back({"DeleteOfNothingStillListsTheTarget", t,
                   [](PlanMaker& p) { return p.add(node::Delete{ref("t"), p.where("(isnull $Name)"), {}}); }, "", "",
                   "t:", "(1,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back({"DeleteUnknownTarget", t,
                   [](PlanMaker& p) { return p.add(node::Delete{ref("u"), p.where("true"), {}}); },
                   "backend error: invalid plan: plan#0: unknown entity set u@mem", "", "", ""});
  // Upsert.
  cases.push_back({"UpsertUpdatesAndInserts", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Id", "Name:s"}, {{"2", "'B'"}, {"9", "'n'"}}),
                                               {{"Id", std::nullopt}}, Returning::Full});
                   },
                   "", "(2,'B',20)(9,'n',null)", "t: +(9) ~(2)", "(1,'a',10)(2,'B',20)(3,'c',null)(9,'n',null)"});
  cases.push_back({"UpsertDuplicateSourceKeysOnAnEmptyTarget",
                   [] {
                     return MemStore::from_snapshot(
                         Snapshot().with_table(ref("t"), Table::make(info({"Id!", "Name:s", "N"}, {"Id"}))));
                   },
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Id", "Name:s"}, {{"4", "'x'"}, {"4", "'y'"}}),
                                               {{"Id", std::nullopt}}, Returning::Full});
                   },
                   "conflict: the source of Upsert plan#1 has more than one row with key (4) for t@mem", "", "", ""});
  cases.push_back({"UpsertEmptySourceNeedsNoTarget", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("nowhere"), p.values({"Id"}, {}), {{"Id", std::nullopt}},
                                               Returning::Full});
                   },
                   "backend error: invalid plan: plan#1: unknown entity set nowhere@mem", "", "", ""});
  // By the alternate key Name: moving row 'a' to a free key records the
  // pair, to a held one fails, and to a null one is refused too.
  cases.push_back({"UpsertAlternateKeyRekeys", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Name:s", "Id"}, {{"'a'", "7"}}),
                                               {{"Name", std::nullopt}}, Returning::Keys});
                   },
                   "", "(7)", "t: ~(7) (1)>(7)", "(7,'a',10)(2,'b',20)(3,'c',null)"});
  cases.push_back({"UpsertAlternateKeyTakesAHeldKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Name:s", "Id"}, {{"'x'", "8"}, {"'a'", "2"}}),
                                               {{"Name", std::nullopt}}, Returning::Keys});
                   },
                   "conflict: an upsert would give two rows of t@mem the same key", "", "", ""});
  cases.push_back({"UpsertAlternateKeyInsertsAHeldPrimaryKey", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Name:s", "Id"}, {{"'x'", "8"}, {"'y'", "8"}}),
                                               {{"Name", std::nullopt}}, Returning::Keys});
                   },
                   "conflict: t@mem already has a row with this primary key", "", "", ""});
  cases.push_back({"UpsertNullUpsertKeyInserts", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Id", "Name:s"}, {{"null", "'q'"}}),
                                               {{"Id", std::nullopt}}, Returning::Keys});
                   },
                   "conflict: column `Id` of t@mem cannot be null", "", "", ""});
  cases.push_back({"UpsertKeepsUnnamedCells", t,
                   [](PlanMaker& p) {
                     return p.add(node::Upsert{ref("t"), p.values({"Id", "Name:s"}, {{"1", "'A'"}}),
                                               {{"Id", std::nullopt}}, Returning::Full});
                   },
                   "", "(1,'A',10)", "t: ~(1)", "(1,'A',10)(2,'b',20)(3,'c',null)"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTest, ::testing::ValuesIn(statement_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velid_webdata_residual::write
