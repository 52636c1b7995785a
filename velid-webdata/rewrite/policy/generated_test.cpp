// The fuzz target's generator over a fixed range of seeds, so every build
// runs the rewrite over a thousand plans and policies.
#include <gtest/gtest.h>

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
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
  // On a thread with a small stack (256 KiB): the walk keeps its own work
  // list, so the plan's depth does not reach the call stack.
  struct Job {
    ir::plan::Plan* plan;
    ir::id::PlanId top;
    const testing::FakeSchema* schema;
    const testing::FakeCatalog* catalog;
    Context context;
    std::optional<Result<refs::Secured>> result;
  } job{&plan, top, &schema, &catalog, Context::make(who), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->result = refs::secure_with(*j->plan, j->top, *j->schema, *j->catalog, j->context, false);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.result && *job.result) << (*job.result).error().text();
  EXPECT_EQ((*job.result)->restricted, 1U);
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::generated
