/*
 * Runs Check plans over a small in-memory table and compares the outcome as text. The fixture's
 * check method builds a Scan feeding a Check, prepares the plan, calls run_check inside the
 * runtime and flattens the details or the error into one string. The last test goes through the
 * store's own execution instead, to see the rows produced and the reads a transaction records.
 */
#include "velid-webdata/residual/check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::check {
namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;
using store::MemStore;
using store::Snapshot;
using store::Table;
using testing::info;
using testing::PlanMaker;
using testing::ref;

Value i(std::int64_t v) { return Value::int64(v); }

// c(Id!, Row, V): (1, 7, 5) (2, null, 5) (3, 3, 1).
MemStore rows() {
  // The data is shaped for the cases below: the null Row gives a detail without a number, V tells
  // the third row from the other two, and the null S shows how a null is reported.
  return MemStore::from_snapshot(
      Snapshot().with_table(ref("c"), Table::make(info({"Id!", "Row", "V", "S:s"}, {"Id"}))
                                          .with_rows({{i(1), i(7), i(5), Value::string("x")},
                                                      {i(2), Value(), i(5), Value::string("y")},
                                                      {i(3), i(3), i(1), Value()}})));
}

// Test-side form of a plan rule; when and the second half of each param are expression text that
// check parses into the plan.
struct Rule {
  const char* name;
  const char* when;
  std::vector<std::pair<const char*, const char*>> params = {};
};

class CheckTest : public ::testing::Test {
 protected:
  Runtime rt;
  MemStore store = rows();

  // "" when the check passes; else each detail as "rule@row{p=v}" joined by
  // spaces, or the error text.
  std::string check(const std::vector<Rule>& rules, const char* row, ir::exec::CostLimits limits = {},
                    std::map<ir::id::ParamId, Value> params = {}) {
    PlanMaker p;
    node::Check n;
    // The Scan goes in before the Check, which is why errors about the Check name plan#1.
    n.input = p.add(node::Scan{ref("c")});
    for (const Rule& r : rules) {
      ir::plan::CheckRule rule;
      rule.name = r.name;
      // Derived from the name so that the loop over the details can confirm that code and rule
      // stayed together.
      rule.code = std::string("code_") + r.name;
      rule.when = p.expr(r.when);
      for (const auto& [name, text] : r.params) rule.params.push_back({name, p.expr(text)});
      n.rules.push_back(std::move(rule));
    }
    if (row != nullptr) n.row = p.expr(row);
    const PlanId root = p.add(std::move(n));
    std::string out;
    // The closure is a temporary that lives until block_on returns, so the coroutine's captured
    // references stay valid while it runs.
    rt.block_on([&]() -> Task<void> {
      auto snap = store.snapshot();
      auto prepared = program::prepare(p.plan, root, store::CatalogOf(*snap), limits);
      if (!prepared) {
        out = prepared.error().to_string();
        co_return;
      }
      const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*prepared));
      ir::exec::ExecContext context;
      context.limits = limits;
      context.parameters = params;
      auto c = run::run_ctx(snap, {context, {}});
      EXPECT_TRUE(c);
      auto r = run_check(program, root, *c);
      if (r) co_return;
      // Only a CheckFailed error carries details; other kinds are returned as their text.
      if (r.error().kind() != error::ExecError::Kind::CheckFailed) {
        out = r.error().to_string();
        co_return;
      }
      for (const auto& d : r.error().check_failure().details) {
        out += out.empty() ? "" : " ";
        out += d.rule.str() + "@" + (d.row ? std::to_string(*d.row) : "-");
        EXPECT_EQ(d.code.str(), "code_" + d.rule.str());
        if (!d.params.empty()) {
          out += "{";
          // A comma follows the last pair too, hence the trailing one in expected strings such as
          // "v@3{id=3,s=null,}".
          for (const auto& [k, v] : d.params) out += k.str() + "=" + testing::show(v) + ",";
          out += "}";
        }
      }
      co_return;
    }());
    return out;
  }
};

TEST_F(CheckTest, Rules) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    const char* row;
    std::string want;
  };
  // In the null condition case, Row is 7, null and 3, so "(gt $Row 5)" is true, unknown and false;
  // numbering by Id then gives "r@2 r@3". In the last case V is positive throughout, yet the
  // reported value divides 1 by Id - 2, which is zero on the second row, and that error replaces
  // the outcome.
  const std::vector<Case> cases = {
      {"every rule met", {{"pos", "(gt $V 0)"}}, "$Row", ""},
      {"rows 7, none, 3 sort none, 3, 7", {{"big", "(gt $V 10)"}}, "$Row", "big@- big@3 big@7"},
      {"no row expression", {{"big", "(gt $V 10)"}}, nullptr, "big@- big@- big@-"},
      {"a null condition is not met", {{"r", "(gt $Row 5)"}}, "$Id", "r@2 r@3"},
      {"one row, two rules, in rule order", {{"b", "(ne $Id 3)"}, {"a", "(ne $V 1)"}}, "$Row", "b@3 a@3"},
      {"reported values of the row", {{"v", "(eq $V 5)", {{"id", "$Id"}, {"s", "$S"}}}}, "$Row", "v@3{id=3,s=null,}"},
      {"a failing reported value on a row that meets the rule",
       {{"pos", "(gt $V 0)", {{"q", "(div 1 (sub $Id 2))"}}}},
       "$Row",
       "evaluation error: division by zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.rules, c.row), c.want) << c.name;
  }
}

// Values the plan's types cannot rule out, bound as parameters at run time.
TEST_F(CheckTest, ValuesOfTheWrongKind) {
  const std::map<ir::id::ParamId, Value> params = {{ir::id::ParamId{1}, Value::string("x")},
                                                   {ir::id::ParamId{2}, i(4)}};
  // A string row number fails the check though every rule holds.
  EXPECT_EQ(check({{"pos", "(gt $V 0)"}}, "(param 1 int64)", {}, params),
            "internal error at plan#1: a check row is String(\"x\"), not an int64");
  // Parameter 2 is declared boolean but bound to the int64 4. Only the first 18 characters, the
  // length of the prefix, are compared, so the rest of the message may change freely.
  EXPECT_EQ(check({{"odd", "(param 2 boolean)"}}, "$Row", {}, params).substr(0, 18), "evaluation error: ");
}

// The three rows all meet the rule and still count, because run_check holds a row before
// evaluating anything on it. A limit of 3 therefore passes and a limit of 2 fails.
TEST_F(CheckTest, EveryInputRowCountsAgainstTheBudget) {
  ir::exec::CostLimits limits;
  limits.residual_rows = 3;
  EXPECT_EQ(check({{"pos", "(gt $V 0)"}}, "$Row", limits), "");
  limits.residual_rows = 2;
  EXPECT_EQ(check({{"pos", "(gt $V 0)"}}, "$Row", limits),
            "query too expensive: the request would hold more than 2 rows in memory (check input). Filter, sort or "
            "page it so the database does the work, narrow the request, or raise `limits.residual_rows`");
}

TEST_F(CheckTest, NotACheck) {
  PlanMaker p;
  const PlanId scan = p.add(node::Scan{ref("c")});
  rt.block_on([&]() -> Task<void> {
    auto snap = store.snapshot();
    auto prepared = program::prepare(p.plan, scan, store::CatalogOf(*snap), {});
    EXPECT_TRUE(prepared);
    const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*prepared));
    auto c = run::run_ctx(snap, {});
    // The Scan itself is passed as the node, so run_check refuses it before opening any input.
    auto r = run_check(program, scan, *c);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().to_string(), "internal error at plan#0: not a Check");
    co_return;
  }());
}

// Through the store: a passing check yields only the trailer, a failing one
// the check failure, and inside a transaction its input counts as read.
TEST_F(CheckTest, TheStoreRunsChecks) {
  const auto plan_with = [](PlanMaker& p, const char* when) {
    node::Check n;
    n.input = p.add(node::Scan{ref("c")});
    ir::plan::CheckRule rule;
    rule.name = "small";
    rule.code = "c1";
    rule.when = p.expr(when);
    n.rules.push_back(std::move(rule));
    n.row = p.expr("$Id");
    return p.add(std::move(n));
  };
  rt.block_on([&]() -> Task<void> {
    PlanMaker ok;
    const PlanId pass = plan_with(ok, "(lt $V 10)");
    auto tx = store.begin_tx(ir::capabilities::IsolationLevel::Serializable);
    const testing::Ran r = testing::execute(store, ok.plan, pass, {}, &tx);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, "");
    // The scanned table must appear among the transaction's reads even though the check produced
    // no rows.
    EXPECT_EQ(tx.reads(), (store::SourceSet{ref("c")}));
    PlanMaker bad;
    const PlanId fail = plan_with(bad, "(lt $V 3)");
    // V is 5, 5 and 1, so the first two rows break "(lt $V 3)". The message names the rule's code,
    // not its name.
    EXPECT_EQ(testing::execute(store, bad.plan, fail).error, "check failed: c1 (row 1), c1 (row 2)");
    co_return;
  }());
}

}  // namespace
}  // namespace velid_webdata_residual::check
