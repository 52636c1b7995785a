// Prints the planning result of generated plans (the differential tests'
// flat and semi-join shapes and the fuzz target's nested ones, each seed over
// generated capability records, in the three bound modes), one after another: a change
// meant to leave the planner's output as it is can be checked by diffing the
// text before and after.
//
//   build/release/bench/webdata_planner_render [seeds] > plans.txt
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/generate.h"
#include "velid-webdata/planner/testing/render.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace pt = velid_webdata_planner::testing;

enum class Shape : std::uint8_t { Flat, Nested, Semi };

void render_seed(std::uint32_t seed, Shape shape) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(96);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  pt::Bytes in{bytes.data(), bytes.size()};
  pt::ScriptedSource declared;
  for (const auto& s : pt::generated_sources()) {
    if (s.backend == ir::source::BackendId::residual()) continue;
    declared.set(s, shape == Shape::Semi ? pt::restrictable_capabilities(in) : pt::generated_capabilities(in));
  }
  ir::plan::Plan plan;
  pt::PlanGen gen(plan, in, shape == Shape::Nested);
  const auto root = shape == Shape::Semi ? gen.semi_root() : gen.plan_root();
  std::printf("seed %u shape %d\n", seed, static_cast<int>(shape));
  if (!root) return;
  const pt::GenSchema schema;
  const auto validated = velid_webdata_validate::validate::validate(plan, *root, schema, ir::exec::CostLimits{});
  if (!validated) return;
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    const velid_webdata_planner::Planner planner{declared, schema, {}, 64, mode, false, {}};
    std::fputs(pt::render(planner.plan(plan, *root, *validated)).c_str(), stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t seeds = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1500;
  for (std::uint32_t seed = 0; seed < seeds; ++seed) {
    render_seed(seed, Shape::Flat);
    render_seed(seed, Shape::Nested);
    render_seed(seed, Shape::Semi);
  }
  return 0;
}
