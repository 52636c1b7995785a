// A small world of sets for the rewrite's tests: orders owned by callers with
// a hidden cost, their lines, and customers, as a schema, a policy catalog and
// in-memory tables, with a runner that evaluates a plan in the residual
// evaluator so tests can check which rows and values a caller receives.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/policy/refs.h"
#include "velid-webdata/rewrite/testing/fakes.h"
#include "velid-webdata/rewrite/testing/plans.h"

namespace velid_webdata_rewrite::testing {

using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;

// Tests adjust the public members, build a plan, call `secure` and pass the same plan and root to
// `run`. `secure` uses the schema, catalog and context; `run` uses the schema and rows and applies
// no policy itself, so a plan that was not secured shows the raw data.
struct World {
  FakeSchema schema;
  FakeCatalog catalog;
  std::map<SourceRef, std::vector<std::vector<Value>>> rows;
  SourceRef orders = set_ref("Orders");
  SourceRef lines = set_ref("Lines");
  SourceRef customers = set_ref("Customers");
  // The default caller has a subject and no roles, so it matches the owner of order 1 and lacks
  // the role that Cost asks for.
  policy::Context context = policy::Context::make(caller("u1"));

  static ir::exec::Principal caller(const char* subject) {
    ir::exec::Principal p;
    p.subject = velid_webdata_ir::shared_str::SharedStr(subject);
    return p;
  }

  World() {
    const Type i64 = Type::of(ScalarType::Kind::Int64);
    const Type str = Type::of(ScalarType::Kind::String);
    const auto s = [](const char* t) { return Value::string(t); };
    const auto n = [](std::int64_t v) { return Value::int64(v); };
    schema.sets[orders] = {
        {ColumnDecl::required("Id", i64), ColumnDecl::make("OwnerId", str), ColumnDecl::make("CustomerId", i64),
         ColumnDecl::make("Cost", i64), ColumnDecl::make("Note", str)},
        {"Id"}};
    // Cells follow the column order declared above. The owners cover three cases: the default
    // caller, someone else and null.
    rows[orders] = {{n(1), s("u1"), n(10), n(100), s("mine")},
                    {n(2), s("u2"), n(10), n(200), s("theirs")},
                    {n(3), Value::null(), n(20), n(300), s("nobody's")}};
    schema.sets[lines] = {
        {ColumnDecl::required("LineId", i64), ColumnDecl::make("OrderId", i64), ColumnDecl::make("Amount", i64)},
        {"LineId"}};
    // Order 2 has two lines and the others one each, so joining orders to lines on the order id
    // gives four rows, one of them for order 1.
    rows[lines] = {{n(1), n(1), n(5)}, {n(2), n(2), n(6)}, {n(3), n(2), n(7)}, {n(4), n(3), n(8)}};
    schema.sets[customers] = {{ColumnDecl::required("Id", i64), ColumnDecl::make("Name", str)}, {"Id"}};
    rows[customers] = {{n(10), s("Acme")}, {n(20), s("Globex")}};

    policy::EntityPolicy p;
    p.owners.push_back({"OwnerId", std::nullopt, {}, false, false});
    policy::FieldPolicy boss_only;
    boss_only.read.roles = {"boss"};
    p.fields["Cost"] = boss_only;
    catalog.policies[orders] = p;
  }

  policy::Result<policy::refs::Secured> secure(ir::plan::Plan& plan, ir::id::PlanId root, bool flags = false) {
    return policy::refs::secure_with(plan, root, schema, catalog, context, flags);
  }

  // Every row the plan returns, each as its values' texts joined by blanks,
  // or the one error of the run.
  std::vector<std::string> run(const ir::plan::Plan& plan, ir::id::PlanId root) {
    namespace store = velid_webdata_residual::store;
    store::Snapshot snap;
    for (const auto& [set, rs] : rows) {
      // Each set in rows needs an entry in schema.sets, as its table is made from that entry.
      snap = std::move(snap).with_table(set, store::Table::make(*schema.source(set)).with_rows(rs));
    }
    const auto tables = std::make_shared<const store::Snapshot>(std::move(snap));
    std::vector<std::string> out;
    platform::runtime::Runtime rt;
    // The lambda captures locals by reference and its closure is a temporary. Both outlive the
    // coroutine because block_on finishes it within this one statement.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      auto it = velid_webdata_residual::run::execute_streamed(tables, plan, root, {}, {});
      if (!it) {
        out.push_back("error: " + it.error().to_string());
        co_return;
      }
      while (auto item = it->next()) {
        // Rows read before a failure stay in out, with the error as the last entry.
        if (!*item) {
          out.push_back("error: " + item->error().to_string());
          break;
        }
        const auto* row = std::get_if<ir::fragment::Row>(&**item);
        // An item that is not a row ends the run.
        if (row == nullptr) break;
        std::string text;
        for (const Value& v : *row) text += (text.empty() ? "" : " ") + ir::value::to_string(v);
        out.push_back(text);
      }
    }());
    return out;
  }
};

}  // namespace velid_webdata_rewrite::testing
