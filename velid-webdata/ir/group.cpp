#include "velid-webdata/ir/group.h"

#include <cstdio>
#include <cstdlib>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_ir {

BatchOp BatchOp::make_call(std::shared_ptr<const MemberCall> call) {
  BatchOp op;
  op.graph.output = FragmentId{0};
  op.call = std::move(call);
  return op;
}

bool GroupPlan::has_checks() const {
  for (const auto& m : members) {
    for (const auto& f : m.op.graph.fragments) {
      for (PlanId p : reachable(f.plan, f.root)) {
        if (f.plan.node(p).kind_of() == PlanNode::Kind::Check) return true;
      }
    }
  }
  return false;
}

GroupOptions GroupPlan::effective_options() const {
  GroupOptions o = options;
  if (has_checks()) {
    o.isolation = IsolationLevel::Serializable;
    if (o.attempts <= 3) {
      o.attempts = 4;
      o.backoff = TimeSpan{0, 10000000};
    }
  }
  return o;
}

std::optional<SourceRef> write_target(const PlanNode& node) {
  if (const auto* n = node.get<node::Insert>()) return n->target;
  if (const auto* n = node.get<node::Update>()) return n->target;
  if (const auto* n = node.get<node::Delete>()) return n->target;
  if (const auto* n = node.get<node::Upsert>()) return n->target;
  return std::nullopt;
}

std::optional<SourceRef> GroupPlan::write_target() const {
  for (const auto& m : members) {
    for (const auto& f : m.op.graph.fragments) {
      if (f.backend != backend) continue;
      for (PlanId p : reachable(f.plan, f.root)) {
        if (auto t = velid_webdata_ir::write_target(f.plan.node(p))) return t;
      }
    }
  }
  return std::nullopt;
}

const BackendError* GroupResult::first_error() const {
  for (const auto& o : outcomes) {
    if (o.kind == OpOutcome::Kind::Failed && o.error) return &*o.error;
  }
  return error ? &*error : nullptr;
}

GroupResult GroupResult::refused(std::size_t count, BackendError error) {
  GroupResult r;
  if (count > r.outcomes.max_size()) {
    std::fprintf(stderr, "a refused group of %zu members does not fit in memory\n", count);
    std::abort();
  }
  r.outcomes.assign(count, OpOutcome::not_run());
  r.error = std::move(error);
  return r;
}

std::string atomic_group_refusal(const BackendId& backend, std::uint64_t count) {
  return "`" + backend.name.str() + "` has no transactions, so a group of " + std::to_string(count) +
         " writes to it cannot be atomic; send the writes outside the group";
}

}  // namespace velid_webdata_ir
