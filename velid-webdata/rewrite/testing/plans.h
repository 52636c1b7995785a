// Small plan helpers for the rewrite's tests: expressions from the IR text
// form, their display, and the validation of a secured plan.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/text/text.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_rewrite::testing {

namespace ir = velid_webdata_ir;

inline ir::id::ExprId parse(ir::plan::Plan& plan, std::string_view text) {
  auto added = velid_webdata_text::testing::parse_into(plan, text);
  EXPECT_TRUE(added) << (added ? "" : added.error());
  return added.value_or(ir::id::ExprId{});
}

inline ir::id::PlanId add(ir::plan::Plan& plan, ir::plan::PlanNode n) {
  auto id = plan.add(std::move(n));
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return id.value_or(ir::id::PlanId{});
}

inline std::string show(const ir::plan::Plan& plan, ir::id::ExprId e) {
  return velid_webdata_text::text::to_string(velid_webdata_text::text::ExprDisplay{plan.arena(), e});
}

// Empty when the plan validates, else its findings joined.
inline std::string findings(const ir::plan::Plan& plan, ir::id::PlanId root, const ir::source::SchemaCatalog& schema) {
  const auto v = velid_webdata_validate::validate::validate(plan, root, schema, ir::exec::CostLimits{});
  if (v) return {};
  std::string out;
  for (const auto& e : v.error()) out += to_string(e) + "; ";
  return out;
}

}  // namespace velid_webdata_rewrite::testing
