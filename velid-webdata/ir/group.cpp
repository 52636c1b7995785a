/*
 * Works out how a write group must run and sums up its result. The plan side walks member,
 * fragment and then the nodes reachable from the fragment's root, looking for checks or for the
 * first write. effective_options() relies on has_checks() to tighten isolation and retries. The
 * result side picks the error to report, or builds the result of a group that never started.
 */
#include "velid-webdata/ir/group.h"

#include <cstdio>
#include <cstdlib>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_ir::group {

// The graph keeps no fragments, so the walks over fragments in GroupPlan find nothing in such a
// member.
BatchOp BatchOp::make_call(std::shared_ptr<const MemberCall> call) {
  BatchOp op;
  op.graph.output = fragment::FragmentId{0};
  op.call = std::move(call);
  return op;
}

bool GroupPlan::has_checks() const {
  for (const auto& m : members) {
    for (const auto& f : m.op.graph.fragments) {
      for (id::PlanId p : plan::reachable(f.plan, f.root)) {
        if (f.plan.node(p).kind_of() == plan::PlanNode::Kind::Check) return true;
      }
    }
  }
  return false;
}

// Works on a copy, so `options` keeps the caller's values. With checks, any isolation the caller
// chose is replaced.
GroupOptions GroupPlan::effective_options() const {
  GroupOptions o = options;
  if (has_checks()) {
    o.isolation = capabilities::IsolationLevel::Serializable;
    // 1 to 3 attempts become 4 and take the new backoff; a group asking for 6 keeps both its 6 and
    // its own backoff.
    if (o.attempts <= 3) {
      o.attempts = 4;
      o.backoff = exec::TimeSpan{0, 10000000};
    }
  }
  return o;
}

std::optional<source::SourceRef> write_target(const plan::PlanNode& node) {
  if (const auto* n = node.get<plan::node::Insert>()) return n->target;
  if (const auto* n = node.get<plan::node::Update>()) return n->target;
  if (const auto* n = node.get<plan::node::Delete>()) return n->target;
  if (const auto* n = node.get<plan::node::Upsert>()) return n->target;
  return std::nullopt;
}

std::optional<source::SourceRef> GroupPlan::write_target() const {
  for (const auto& m : members) {
    for (const auto& f : m.op.graph.fragments) {
      if (f.backend != backend) continue;
      for (id::PlanId p : plan::reachable(f.plan, f.root)) {
        // The qualified name is needed: inside this method a plain write_target would find the
        // member function, which takes no node.
        if (auto t = velid_webdata_ir::group::write_target(f.plan.node(p))) return t;
      }
    }
  }
  return std::nullopt;
}

// The pointer leads into this result, so it must not outlive it. A Failed outcome without an error
// is passed over.
const fragment::BackendError* GroupResult::first_error() const {
  for (const auto& o : outcomes) {
    if (o.kind == OpOutcome::Kind::Failed && o.error) return &*o.error;
  }
  return error ? &*error : nullptr;
}

GroupResult GroupResult::refused(std::size_t count, fragment::BackendError error) {
  GroupResult r;
  // Stops with a message before assign() could throw on an impossible length.
  if (count > r.outcomes.max_size()) {
    std::fprintf(stderr, "a refused group of %zu members does not fit in memory\n", count);
    std::abort();
  }
  r.outcomes.assign(count, OpOutcome::not_run());
  r.error = std::move(error);
  return r;
}

std::string atomic_group_refusal(const source::BackendId& backend, std::uint64_t count) {
  return "`" + backend.name.str() + "` has no transactions, so a group of " + std::to_string(count) +
         " writes to it cannot be atomic; send the writes outside the group";
}

}  // namespace velid_webdata_ir::group
