// The caller's rights over a planned write, the values the server stamps
// into the rows it writes, and the planning of every member a write group
// runs. A write's decision on its own set ignores the policy's read gates;
// every other set it reads is held to the caller's read decision, gates first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/residual/regex_tr.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/policy/refs.h"
#include "velid-webdata/rewrite/view.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::facts::Stamp;

// An insert takes every stamp, an update only the two Modified ones, so creation stamps and the
// version are not rewritten by it. Other operations get none.
bool stamped_on(Stamp kind, policy::Operation op) {
  if (op == policy::Operation::Add) return true;
  return op == policy::Operation::Update && (kind == Stamp::ModifiedBy || kind == Stamp::ModifiedAt);
}

// The scans reachable from the root, each with the set it reads (a source no
// set declares is no set of the caller's), and the operation the member
// writes on `source`: its first write node there; a member that writes
// nothing reads.
struct Reads {
  std::vector<std::pair<ir::id::PlanId, const EntitySet*>> scans;
  // Staying at Fetch tells `restrict_listed` to use the read decision even for the set named as
  // written.
  policy::Operation op = policy::Operation::Fetch;
};

// Without a `source` the search for a write node is skipped and only scans are gathered;
// `restrict_scans` relies on that and sets the operation itself.
Reads reads_of(const Engine& engine, const ir::plan::Plan& plan, ir::id::PlanId root,
               const std::optional<ir::source::SourceRef>& source) {
  Reads out;
  bool written = false;
  for (const ir::id::PlanId id : ir::plan::reachable(plan, root)) {
    const auto& n = plan.node(id);
    if (const auto* scan = n.get<node::Scan>()) {
      if (const EntitySet* set = engine.catalog().by_source(scan->source)) out.scans.emplace_back(id, set);
      continue;
    }
    if (written || !source) continue;
    // Set ahead of the tests and taken back in the last branch, so a write on another source does
    // not end the search but the first match does.
    written = true;
    const auto* i = n.get<node::Insert>();
    const auto* u = n.get<node::Upsert>();
    // An upsert is decided as an Add, whether or not its row already exists.
    if ((i != nullptr && i->target == *source) || (u != nullptr && u->target == *source)) {
      out.op = policy::Operation::Add;
    } else if (const auto* up = n.get<node::Update>(); up != nullptr && up->target == *source) {
      out.op = policy::Operation::Update;
    } else if (const auto* d = n.get<node::Delete>(); d != nullptr && d->target == *source) {
      out.op = policy::Operation::Remove;
    } else {
      written = false;
    }
  }
  return out;
}

// Applies the caller's decision to each listed scan. The scans were gathered before the first
// change, so editing the plan here does not disturb a walk over it. A failure can leave earlier
// scans already restricted, so the plan must not be run after an error.
std::expected<void, ODataError> restrict_listed(const Engine& engine, ir::plan::Plan& plan, const Reads& reads,
                                                std::string_view written, const policy::Context& context) {
  for (const auto& [id, set] : reads.scans) {
    auto decision = set->name.view() == written && reads.op != policy::Operation::Fetch
                        ? write_decision(engine, *set, reads.op, context)
                        : read_decision(engine, *set, context);
    if (!decision) return std::unexpected(std::move(decision.error()));
    // No decision means the set declares no policy, and its scan stays as it is.
    if (!*decision) continue;
    if (auto ok = policy::restrict_read_site(plan, id, **decision); !ok) {
      return std::unexpected(ODataError::bug("restricting the read failed: " + ok.error().message()));
    }
  }
  return {};
}

// Write members are planned with this emission bound whatever the read
// configuration says.
constexpr std::uint32_t kEmitBound = 8192;

// The empty result for other nodes lets `plan_write_member` walk past them. The node kinds here
// need to match those `reads_of` looks for, or a write would be found but its operation left at
// Fetch.
std::optional<ir::source::SourceRef> write_target(const ir::plan::PlanNode& n) {
  if (const auto* i = n.get<node::Insert>()) return i->target;
  if (const auto* u = n.get<node::Update>()) return u->target;
  if (const auto* d = n.get<node::Delete>()) return d->target;
  if (const auto* u = n.get<node::Upsert>()) return u->target;
  return std::nullopt;
}

// The parameters the plan reads: slots the group binds when it runs.
std::set<ir::id::ParamId> parameters_of(const ir::plan::Plan& plan) {
  // Goes through the whole expression arena by index instead of walking from the root, so a
  // parameter in an expression the root does not reach is included too. The set folds repeated
  // uses into one.
  std::set<ir::id::ParamId> out;
  const auto& arena = plan.arena();
  for (std::uint32_t i = 0; i < arena.size(); ++i) {
    if (const auto* p = arena.get(ir::id::ExprId{i}).get<ir::expr::Param>()) out.insert(p->id);
  }
  return out;
}

}  // namespace

// A time set on the request wins over the clock. Anything finer than a millisecond is dropped by
// rounding down, also for times before 1970.
Value request_instant(const Request& request) {
  using std::chrono::milliseconds;
  const auto at = request.now.value_or(std::chrono::system_clock::now());
  const auto ms = std::chrono::floor<milliseconds>(at.time_since_epoch()).count();
  // Integer division rounds toward zero, so negative values are shifted first to round down. For
  // -1 ms this gives -1 s and a rest of 999 ms; plain division would give 0 s and a rest of -1,
  // which wraps in the unsigned cast below. The rest is thus 0 to 999, and its nanoseconds fit 32
  // bits.
  const auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto rest = ms - (secs * 1000);
  return Value::date_time_offset({secs, static_cast<std::uint32_t>(rest) * 1'000'000U, 0});
}

// Rewrites `row` in place. An insert is stamped even when its row is empty.
void stamp(const std::vector<std::pair<std::string, Stamp>>& stamps, policy::Operation op, ValueList& row,
           const std::optional<SharedStr>& caller, const Value& instant) {
  // An update that writes no property leaves its stamps as they are.
  if (stamps.empty() || (op == policy::Operation::Update && row.empty())) return;
  for (const auto& [property, kind] : stamps) {
    if (!stamped_on(kind, op)) continue;
    // A value the row already holds for this property is removed first, so the server's value
    // replaces it and the property appears once.
    std::erase_if(row, [&](const auto& cell) { return cell.first.view() == property; });
    Value v;
    switch (kind) {
      case Stamp::CreatedBy:
      case Stamp::ModifiedBy: v = caller ? Value::string(*caller) : Value::null(); break;
      case Stamp::CreatedAt:
      case Stamp::ModifiedAt: v = instant; break;
      // Reached only for an insert, since `stamped_on` turns the version down for updates; a new
      // row starts at 1.
      case Stamp::Version: v = Value::int64(1); break;
    }
    row.emplace_back(SharedStr(property), std::move(v));
  }
}

// Rows stamped under the same `planning` share its instant and so carry equal times. Without a
// principal, the stamps that name the caller are written as null.
void stamp_row(const EntitySet& set, const Planning& planning, policy::Operation op, ValueList& row) {
  const auto& principal = planning.request.principal;
  stamp(set.writes.stamps, op, row, principal ? principal->subject : std::nullopt, planning.instant);
}

// An empty optional means the set has no policy, which is different from an error: callers then
// leave the scan unrestricted.
std::expected<std::optional<policy::Decision>, ODataError> write_decision(const Engine& engine, const EntitySet& set,
                                                                          policy::Operation op,
                                                                          const policy::Context& context) {
  const policy::EntityPolicy* declared = engine.catalog().policy_of(set.name.view());
  if (declared == nullptr) return std::nullopt;
  // Read gates decide reads; a write is decided without them.
  policy::EntityPolicy ungated = *declared;
  // Gates sit both on the policy and on its single bindings, so both are cleared. This works on a
  // copy; the catalog's policy keeps its gates for `read_decision`.
  ungated.gates.clear();
  for (auto& b : ungated.bindings) b.gate.reset();
  auto decided = policy::decide(ungated, set.source_ref(), op, context, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  return std::move(*decided);
}

std::expected<std::optional<policy::Decision>, ODataError> read_decision(const Engine& engine, const EntitySet& set,
                                                                         const policy::Context& context) {
  // Checked before the policy lookup, so a refused gate ends the read even where the set itself
  // declares no policy, and its error comes ahead of one from `decide`.
  if (auto gated = policy::check_read_gates(engine.catalog(), set.source_ref(), context); !gated) {
    return std::unexpected(engine::policy_error(gated.error()));
  }
  const policy::EntityPolicy* declared = engine.catalog().policy_of(set.name.view());
  if (declared == nullptr) return std::nullopt;
  auto decided = policy::decide(*declared, set.source_ref(), policy::Operation::Fetch, context, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  return std::move(*decided);
}

// For a caller that already knows which set is written and how: `written` and `op` are taken as
// given, not looked up in the plan. With `op` as Fetch, every scan gets the read decision.
std::expected<void, ODataError> restrict_scans(const Engine& engine, ir::plan::Plan& plan, ir::id::PlanId root,
                                               std::string_view written, policy::Operation op,
                                               const policy::Context& context) {
  Reads reads = reads_of(engine, plan, root, std::nullopt);
  reads.op = op;
  return restrict_listed(engine, plan, reads, written, context);
}

// Takes the plan by value and changes its own copy. The order matters: policy and view expansion
// alter the plan, validation then checks the result, and the planner needs the validated types. A
// null `context` skips the securing step, so the caller must have restricted the scans already;
// `mask` has no effect then.
std::expected<ir::group::BatchOp, ODataError> plan_member_with(const Engine& engine, ir::plan::Plan plan,
                                                               ir::id::PlanId root, const policy::Context* context,
                                                               bool mask) {
  if (context != nullptr) {
    auto secured = policy::refs::secure_with(plan, root, engine.catalog(), engine.catalog(), *context, mask);
    if (!secured) return std::unexpected(engine::policy_error(secured.error()));
  }
  if (auto ok = engine.expand_secured(plan, root, velid_webdata_rewrite::view::ViewContext{}, context); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto validated = velid_webdata_validate::validate::validate(plan, root, engine.catalog(), engine.config().limits);
  if (!validated) {
    // The validator can report several errors; they are joined with "; " so one message shows them
    // all.
    std::string errors;
    for (const auto& e : validated.error()) {
      if (!errors.empty()) errors += "; ";
      errors += velid_webdata_validate::validate::to_string(e);
    }
    return std::unexpected(ODataError::bug("the write lowered to an invalid plan: " + errors));
  }
  ir::group::BatchOp op;
  // The column names come from the validated root; without a row type there the list stays empty.
  if (const auto row = validated->row_type(root)) {
    for (const auto& c : row->columns()) op.names.push_back(c.name);
  }
  // The engine answers for each source's backend; one it does not know has none.
  const velid_webdata_planner::Planner planner{
      engine, engine.catalog(), parameters_of(plan), kEmitBound, 0, false, velid_webdata_residual::regex_compiles};
  auto planned = planner.plan(plan, root, *validated);
  if (!planned) {
    return std::unexpected(
        ODataError::not_implemented("the backend cannot run this write: " + planned.error().to_string()));
  }
  op.graph = std::move(planned->graph);
  return op;
}

std::expected<ir::group::BatchOp, ODataError> plan_write_member(const Engine& engine, const Planning& planning,
                                                                ir::plan::Plan plan, ir::id::PlanId root) {
  // The write is the first write node the root reaches; its set's scans are
  // held to the caller's decision for that write, every other set's to the
  // read decision.
  std::optional<ir::source::SourceRef> written;
  for (const ir::id::PlanId id : ir::plan::reachable(plan, root)) {
    if (auto target = write_target(plan.node(id))) {
      written = std::move(*target);
      break;
    }
  }
  // Null when nothing is written or no set declares the source. The name passed on is then empty.
  const EntitySet* set = written ? engine.catalog().by_source(*written) : nullptr;
  // `written` came from the first write node, so the operation found here belongs to that same
  // node.
  const Reads reads = reads_of(engine, plan, root, written);
  if (!reads.scans.empty()) {
    const std::string_view name = set != nullptr ? set->name.view() : std::string_view();
    // Has to come before the plan is moved into `plan_member_with`, which plans whatever scans it
    // is given.
    if (auto ok = restrict_listed(engine, plan, reads, name, planning.context); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // No context is passed, because the scans above already carry the caller's decisions.
  return plan_member_with(engine, std::move(plan), root, nullptr, false);
}

}  // namespace velid_webdata_odata::write
