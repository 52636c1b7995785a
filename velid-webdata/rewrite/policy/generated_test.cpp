// The fuzz target's generator over a fixed range of seeds, so every build
// runs the rewrite over a thousand plans and policies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "velid-webdata/rewrite/testing/generate.h"

namespace velid_webdata_rewrite::policy::generated {
namespace {

TEST(GeneratedPlans, SecuringKeepsItsPromises) {
  int secured_valid = 0;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    testing::Bytes in(bytes.data(), bytes.size());
    testing::Generated g(in);
    const std::string broken = testing::check(g);
    ASSERT_EQ(broken, "") << "seed " << seed;
    if (velid_webdata_validate::validate::validate(g.plan, g.root, g.schema, ir::exec::CostLimits{})) ++secured_valid;
  }
  // The generator must reach plans that secure and validate, or it tests nothing.
  EXPECT_GT(secured_valid, 100);
  std::printf("%d of 1000 generated plans secured and validated\n", secured_valid);
}

TEST(GeneratedPlans, DeepPlansDoNotExhaustTheStack) {
  testing::FakeSchema schema;
  testing::FakeCatalog catalog;
  const auto a = testing::set_ref("A");
  schema.sets[a] = {{ir::source::ColumnDecl::required("Id", ir::types::Type::of(ir::types::ScalarType::Kind::Int64)),
                     ir::source::ColumnDecl::make("Owner", ir::types::Type::of(ir::types::ScalarType::Kind::String))},
                    {"Id"}};
  EntityPolicy p;
  p.owners.push_back({"Owner", std::nullopt, {}, false, false});
  catalog.policies[a] = p;
  ir::plan::Plan plan = ir::plan::Plan::with_limits(256, 512);
  ir::id::PlanId top = *plan.add(ir::plan::node::Scan{a});
  for (int i = 0; i < 500; ++i) {
    const auto pred = plan.expr(ir::expr::Literal{Value::boolean(true)});
    const auto next = plan.add(ir::plan::node::Filter{top, *pred});
    if (!next) break;
    top = *next;
  }
  ir::exec::Principal who;
  who.subject = SharedStr("u1");
  const auto s = refs::secure_with(plan, top, schema, catalog, Context::make(who), false);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->restricted, 1U);
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::generated
