// Plans for the tests of fingerprints and canonical encodings, built from
// the IR text form of their expressions.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/text/testing/parse_into.h"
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
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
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
