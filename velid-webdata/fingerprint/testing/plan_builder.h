// Plans for the tests of fingerprints and canonical encodings, built from
// the IR text form of their expressions.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_fingerprint::testing {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;

// A plan built from expression texts; each text's nodes are added in the
// order the reader made them, its lambda variables declared afresh.
struct Builder {
  ir::plan::Plan plan;

  ExprId expr(std::string_view text) {
    ir::arena::ExprArena scratch;
    const auto root = velid_webdata_text::text::parse(scratch, text);
    EXPECT_TRUE(root) << text;
    if (!root) return ExprId{};
    std::vector<ir::id::VarId> vars;
    for (std::uint32_t v = 0; v < scratch.var_count(); ++v) {
      vars.push_back(*plan.new_var(scratch.var(ir::id::VarId{v}).name));
    }
    std::vector<ExprId> moved;
    for (std::uint32_t i = 0; i < scratch.size(); ++i) {
      ir::expr::Expr e = scratch.get(ExprId{i});
      if (auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->binding)
        l->binding->var = vars.at(l->binding->var.value);
      if (auto* f = e.get<ir::expr::Field>(); f != nullptr && f->var) f->var = vars.at(f->var->value);
      std::vector<ExprId> kids = e.children();
      for (ExprId& k : kids) k = moved.at(k.value);
      const auto added = plan.expr(*e.with_children(kids));
      EXPECT_TRUE(added) << text;
      moved.push_back(added.value_or(ExprId{}));
    }
    return moved.at(root->value);
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  PlanId scan(const char* name = "people", const char* backend = "mem") {
    return add(node::Scan{{name, ir::source::BackendId{backend}}});
  }
  PlanId filter(const char* predicate) { return add(node::Filter{scan(), expr(predicate)}); }
};

}  // namespace velid_webdata_fingerprint::testing
