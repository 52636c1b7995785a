// The fuzz target's generator over a fixed range of seeds, so every build
// runs the rewrite over a thousand plans and policies.
#include <gtest/gtest.h>

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// Runs f on a thread with a small stack (256 KiB): the walks keep their own
// work lists, so a plan's depth must not reach the call stack.
void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} * 1024);
  pthread_t thread;
  auto job = f;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

struct Deep {
  testing::FakeSchema schema;
  testing::FakeCatalog catalog;
  SourceRef a = testing::set_ref("A");
  SourceRef b = testing::set_ref("B");
  Context context = Context::make({});

  Deep() {
    for (const SourceRef& s : {a, b}) {
      schema.sets[s] = {
          {ir::source::ColumnDecl::required("Id", ir::types::Type::of(ir::types::ScalarType::Kind::Int64)),
           ir::source::ColumnDecl::make("Owner", ir::types::Type::of(ir::types::ScalarType::Kind::String))},
          {"Id"}};
    }
    EntityPolicy p;
    p.owners.push_back({"Owner", std::nullopt, {}, false, false});
    catalog.policies[a] = p;
    ir::exec::Principal who;
    who.subject = SharedStr("u1");
    context = Context::make(who);
  }
  std::optional<Result<refs::Secured>> secure(ir::plan::Plan& plan, ir::id::PlanId root) {
    std::optional<Result<refs::Secured>> out;
    on_small_stack([&] { out = refs::secure_with(plan, root, schema, catalog, context, true); });
    return out;
  }
};

TEST(GeneratedPlans, DeepPlansDoNotExhaustTheStack) {
  Deep d;
  ir::plan::Plan plan = ir::plan::Plan::with_limits(256, 512);
  ir::id::PlanId top = *plan.add(ir::plan::node::Scan{d.a});
  for (int i = 0; i < 500; ++i) {
    const auto pred = plan.expr(ir::expr::Literal{Value::boolean(true)});
    const auto next = plan.add(ir::plan::node::Filter{top, *pred});
    if (!next) break;
    top = *next;
  }
  const auto result = d.secure(plan, top);
  ASSERT_TRUE(result && *result) << (*result).error().text();
  EXPECT_EQ((*result)->restricted, 1U);
}

// Sub-queries inside sub-queries: each level's filter reads the level below
// through an exists test, and every level's scan is secured.
TEST(GeneratedPlans, DeepSubQueriesDoNotExhaustTheStack) {
  Deep d;
  ir::plan::Plan plan = ir::plan::Plan::with_limits(256, 512);
  ir::id::PlanId top = *plan.add(ir::plan::node::Scan{d.a});
  int levels = 0;
  for (; levels < 250; ++levels) {
    const auto exists = plan.expr(ir::expr::Exists{ir::expr::SubPlan{top, {}}});
    if (!exists) break;
    const auto scan = plan.add(ir::plan::node::Scan{levels % 2 == 0 ? d.b : d.a});
    const auto next = scan ? plan.add(ir::plan::node::Filter{*scan, *exists}) : scan;
    if (!next) break;
    top = *next;
  }
  ASSERT_GT(levels, 200);
  const auto result = d.secure(plan, top);
  ASSERT_TRUE(result && *result) << (*result).error().text();
  EXPECT_EQ((*result)->restricted, static_cast<std::uint32_t>(1 + levels / 2));
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::generated
