// The caller's rights over a planned write, and the values the server
// stamps into the rows it writes. A write's decision on its own set ignores
// the policy's read gates; every other set it reads is held to the caller's
// read decision, gates first.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::facts::Stamp;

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
  policy::Operation op = policy::Operation::Fetch;
};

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
    written = true;
    const auto* i = n.get<node::Insert>();
    const auto* u = n.get<node::Upsert>();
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

std::expected<void, ODataError> restrict_listed(const Engine& engine, ir::plan::Plan& plan, const Reads& reads,
                                                std::string_view written, const policy::Context& context) {
  for (const auto& [id, set] : reads.scans) {
    auto decision = set->name.view() == written && reads.op != policy::Operation::Fetch
                        ? write_decision(engine, *set, reads.op, context)
                        : read_decision(engine, *set, context);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (!*decision) continue;
    if (auto ok = policy::restrict_read_site(plan, id, **decision); !ok) {
      return std::unexpected(ODataError::bug("restricting the read failed: " + ok.error().message()));
    }
  }
  return {};
}

}  // namespace

Value request_instant(const Request& request) {
  using std::chrono::milliseconds;
  const auto at = request.now.value_or(std::chrono::system_clock::now());
  const auto ms = std::chrono::floor<milliseconds>(at.time_since_epoch()).count();
  const auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto rest = ms - (secs * 1000);
  return Value::date_time_offset({secs, static_cast<std::uint32_t>(rest) * 1'000'000U, 0});
}

void stamp(const std::vector<std::pair<std::string, Stamp>>& stamps, policy::Operation op, ValueList& row,
           const std::optional<SharedStr>& caller, const Value& instant) {
  // An update that writes no property leaves its stamps as they are.
  if (stamps.empty() || (op == policy::Operation::Update && row.empty())) return;
  for (const auto& [property, kind] : stamps) {
    if (!stamped_on(kind, op)) continue;
    std::erase_if(row, [&](const auto& cell) { return cell.first.view() == property; });
    Value v;
    switch (kind) {
      case Stamp::CreatedBy:
      case Stamp::ModifiedBy: v = caller ? Value::string(*caller) : Value::null(); break;
      case Stamp::CreatedAt:
      case Stamp::ModifiedAt: v = instant; break;
      case Stamp::Version: v = Value::int64(1); break;
    }
    row.emplace_back(SharedStr(property), std::move(v));
  }
}

void stamp_row(const EntitySet& set, const Planning& planning, policy::Operation op, ValueList& row) {
  const auto& principal = planning.request.principal;
  stamp(set.writes.stamps, op, row, principal ? principal->subject : std::nullopt, planning.instant);
}

std::expected<std::optional<policy::Decision>, ODataError> write_decision(const Engine& engine, const EntitySet& set,
                                                                          policy::Operation op,
                                                                          const policy::Context& context) {
  const policy::EntityPolicy* declared = engine.catalog().policy_of(set.name.view());
  if (declared == nullptr) return std::nullopt;
  // Read gates decide reads; a write is decided without them.
  policy::EntityPolicy ungated = *declared;
  ungated.gates.clear();
  for (auto& b : ungated.bindings) b.gate.reset();
  auto decided = policy::decide(ungated, set.source_ref(), op, context, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  return std::move(*decided);
}

std::expected<std::optional<policy::Decision>, ODataError> read_decision(const Engine& engine, const EntitySet& set,
                                                                         const policy::Context& context) {
  if (auto gated = policy::check_read_gates(engine.catalog(), set.source_ref(), context); !gated) {
    return std::unexpected(engine::policy_error(gated.error()));
  }
  const policy::EntityPolicy* declared = engine.catalog().policy_of(set.name.view());
  if (declared == nullptr) return std::nullopt;
  auto decided = policy::decide(*declared, set.source_ref(), policy::Operation::Fetch, context, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  return std::move(*decided);
}

std::expected<void, ODataError> restrict_scans(const Engine& engine, ir::plan::Plan& plan, ir::id::PlanId root,
                                               std::string_view written, policy::Operation op,
                                               const policy::Context& context) {
  Reads reads = reads_of(engine, plan, root, std::nullopt);
  reads.op = op;
  return restrict_listed(engine, plan, reads, written, context);
}

std::expected<void, ODataError> secure_members(const Engine& engine, Planning& planning, std::uint32_t first) {
  WriteGroup& group = planning.group;
  for (std::uint32_t i = first; i < group.members.size(); ++i) {
    const auto& source = group.sources[i];
    if (!source || group.self_secured(i)) continue;
    const EntitySet* set = engine.catalog().by_source(*source);
    if (set == nullptr) continue;
    for (auto& fragment : group.members[i].op.graph.fragments) {
      const Reads reads = reads_of(engine, fragment.plan, fragment.root, source);
      if (reads.scans.empty()) continue;
      if (auto ok = restrict_listed(engine, fragment.plan, reads, set->name.view(), planning.context); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }
  return {};
}

}  // namespace velid_webdata_odata::write
