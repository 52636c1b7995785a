// Validated plans planned against capability records, both made from bytes.
// Refusals are values: nothing may crash, and every plan the planner returns
// has a fragment graph that passes its check and residual fragments that
// validate on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/generate.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace pt = velid_webdata_planner::testing;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pt::Bytes in{data, size};
  pt::ScriptedSource caps;
  for (const auto& s : pt::generated_sources()) {
    if (!(s.backend == ir::source::BackendId::residual())) caps.set(s, pt::generated_capabilities(in));
  }
  const std::uint8_t mode = in.next() % 3;
  ir::plan::Plan plan;
  pt::PlanGen gen(plan, in, true);
  const auto root = gen.plan_root();
  if (!root) return 0;
  const pt::GenSchema schema;
  const ir::exec::CostLimits limits;
  namespace v = velid_webdata_validate::validate;
  const auto validated = v::validate(plan, *root, schema, limits);
  if (!validated) return 0;
  const velid_webdata_planner::Planner planner{caps, schema, {}, 64, mode, false, {}};
  const auto planned = planner.plan(plan, *root, *validated);
  if (!planned) return 0;
  if (planned->graph.check()) std::abort();
  if (mode == 0 && !planned->unbounded.empty()) std::abort();
  for (const auto& f : planned->graph.fragments) {
    if (!(f.backend == ir::source::BackendId::residual())) continue;
    if (!v::validate(f.plan, f.root, schema, limits)) std::abort();
  }
  return 0;
}
