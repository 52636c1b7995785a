// The set-up planner tests share: a schema catalog of declared sets, a
// scripted capability source, a plan under construction with helpers for the
// expressions tests build, and its validation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/testing/scripted.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner::testing {

namespace tir = velid_webdata_ir;

class Schema : public tir::source::SchemaCatalog {
 public:
  std::map<tir::source::SourceRef, tir::source::SourceInfo> sets;
  std::optional<tir::source::SourceInfo> source(const tir::source::SourceRef& s) const override {
    auto it = sets.find(s);
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
};

struct PlanWorld {
  Schema schema;
  ScriptedSource caps;
  tir::plan::Plan plan;
  std::optional<velid_webdata_validate::validate::Validated> validated;

  tir::id::ExprId add(tir::expr::Expr e) { return *plan.expr(std::move(e)); }
  tir::id::ExprId f(const char* n) { return add(tir::expr::Field{std::nullopt, {n}}); }
  tir::id::ExprId i(std::int64_t v) { return add(tir::expr::Literal{tir::value::Value::int64(v)}); }
  tir::id::ExprId str(const char* v) { return add(tir::expr::Literal{tir::value::Value::string(v)}); }
  tir::id::ExprId eq(tir::id::ExprId l, tir::id::ExprId r) {
    return add(tir::expr::Compare{tir::expr::CompareOp::Eq, std::nullopt, l, r});
  }
  tir::id::PlanId scan(const tir::source::SourceRef& s) { return *plan.add(tir::plan::node::Scan{s}); }

  // Validates the plan from the root; a failure is reported and gives false.
  bool validate(tir::id::PlanId root) {
    auto v = velid_webdata_validate::validate::validate(plan, root, schema, tir::exec::CostLimits{});
    if (!v) {
      for (const auto& e : v.error()) ADD_FAILURE() << velid_webdata_validate::validate::to_string(e);
      return false;
    }
    validated.emplace(std::move(*v));
    return true;
  }
};

}  // namespace velid_webdata_planner::testing
