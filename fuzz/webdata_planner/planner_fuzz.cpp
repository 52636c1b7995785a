// Validated plans planned against capability records, both made from bytes,
// then run. Refusals are values: nothing may crash, and every plan the
// planner returns has a fragment graph that passes its check and residual
// fragments that validate on their own (they keep the validator's proof, so
// the run does not validate them again; the others it does). The planned graph (expansions,
// groupings, semi joins and split filters among them) and the whole query as
// one in-memory fragment (a copy that keeps the query's proof) both run over
// stored rows made from the bytes; each run ends in rows or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz/support/default_flags.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/generate.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/validate/proof.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace pt = velid_webdata_planner::testing;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

// Up to eight rows a set, with repeated keys' partners, nulls and shared names.
std::shared_ptr<store::MemStore> stored_rows(pt::Bytes& in) {
  const char* names[] = {"ab", "b", "a", "bab"};
  store::Snapshot snap;
  for (const auto& s : pt::generated_sources()) {
    store::Rows rows;
    for (std::int64_t id = 1, n = in.next() % 9; id <= n; ++id) {
      const auto age = in.next() % 9;
      const auto name = in.next() % 5;
      rows.push_back({Value::int64(id), age == 8 ? Value::null() : Value::int64(static_cast<std::int64_t>(age)),
                      name == 4 ? Value::null() : Value::string(names[name])});
    }
    snap = std::move(snap).with_table(s, store::Table::make(pt::GenSchema::info()).with_rows(std::move(rows)));
  }
  return std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
}

// The query as one fragment the residual evaluator runs, reading every set itself.
std::optional<ir::fragment::FragmentGraph> whole_in_memory(const ir::plan::Plan& plan, ir::id::PlanId root) {
  ir::fragment::Fragment f{ir::plan::Plan{}, ir::source::BackendId::residual(), {}, {}, std::nullopt};
  ir::plan::VarMap vars;
  const auto copied = ir::plan::copy_plan(f.plan, &plan, root, vars);
  if (!copied) return std::nullopt;
  f.root = *copied;
  ir::fragment::FragmentGraph g;
  g.fragments.push_back(std::move(f));
  g.output = ir::fragment::FragmentId{0};
  return g;
}

void run(const ir::fragment::FragmentGraph& graph, const std::shared_ptr<store::MemStore>& mem) {
  velid_webdata_exec::BackendMap backends;
  for (const char* id : {"A", "B"}) backends.map.insert_or_assign(ir::source::BackendId{id}, mem);
  backends.map.insert_or_assign(ir::source::BackendId::residual(), mem);
  ir::exec::ExecContext ctx;
  ctx.limits.residual_rows = 4096;
  // One runtime for every input: making one per input costs more than most runs.
  static platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    (void)velid_webdata_exec::run_graph(graph, backends, ctx);
    co_return;
  }());
}

}  // namespace

// Each input covers too many edges for entropic scheduling to pay here
// (fuzz/support/README.md).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tavric_fuzz::default_flags(argc, argv, {"-entropic=0"});
  return 0;
}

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
  // Proven, so the whole query's in-memory copy keeps the proof and runs without a second validation.
  const auto validated = v::validate_and_prove(plan, *root, schema, limits);
  if (!validated) return 0;
  const velid_webdata_planner::Planner planner{caps, schema, {}, 64, mode, false, {}};
  auto planned = planner.plan(plan, *root, *validated);
  if (!planned) return 0;
  if (planned->graph.check()) std::abort();
  if (mode == 0 && !planned->unbounded.empty()) std::abort();
  // The proof each residual fragment keeps spares the evaluator validating it again.
  for (auto& f : planned->graph.fragments) {
    if (!(f.backend == ir::source::BackendId::residual())) continue;
    if (!v::validate_and_prove(f.plan, f.root, schema, limits)) std::abort();
  }
  const auto mem = stored_rows(in);
  run(planned->graph, mem);
  if (const auto whole = whole_in_memory(plan, *root)) run(*whole, mem);
  return 0;
}
