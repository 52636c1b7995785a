/*
 * Builds and edits a plan while keeping its ownership and depth tables in step with its nodes. A
 * candidate node is first walked by check_into, which gathers the plans and expressions it would
 * own and its depth, and rejects it without touching the plan. Only then does add append it, or
 * replace swap it in, with apply recording the new owners. Replace also recomputes the depths of
 * the nodes above through propagate. The tables are only consistent between calls, so the order of
 * steps inside add, replace and release matters.
 */
#include "velid-webdata/ir/plan_builder.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace velid_webdata_ir::plan {

namespace {
constexpr std::uint32_t kSaturate = 65535;
constexpr std::uint64_t kMaxIds = 4294967296ULL;

// Depths are narrowed to 16 bits later. Stopping at 65535 keeps that cast from wrapping a huge
// depth round to a small one that would pass the limit: 65534 gives 65535, and 65535 stays 65535.
std::uint32_t sat_inc(std::uint32_t d) { return d >= kSaturate ? kSaturate : d + 1; }
}  // namespace

// Reads only the fields that the factory for this kind sets; the others hold defaults. For Cycle,
// plan is the node being changed and child the plan it tried to use.
std::string PlanBuildError::message() const {
  switch (kind) {
    case Kind::DepthExceeded: return "plan nesting depth exceeds the limit of " + std::to_string(limit);
    case Kind::UnknownPlan: return to_string(plan) + " is not a node of this plan";
    case Kind::UnknownExpr: return to_string(expr) + " is not a node of this plan's expression arena";
    case Kind::UnknownNode: return to_string(plan) + " does not exist";
    case Kind::Cycle:
      return to_string(child) + " is " + to_string(plan) + " or above it; using it as a child would make a cycle";
    case Kind::SharedPlan: return to_string(plan) + " already belongs to " + to_string(owner);
    case Kind::NotARoot: return to_string(expr) + " is a child of " + to_string(parent) + ", not an expression root";
    case Kind::ConsumedExpr: return to_string(expr) + " was spliced into another expression and cannot be used";
    case Kind::SharedExpr: return to_string(expr) + " already belongs to " + to_string(expr_owner);
    case Kind::Expr: return "expression: " + build.message();
    case Kind::Full: return "the plan is full";
  }
  return {};
}

// Inside this member its own name hides the free debug_string functions, so those calls need a
// namespace in front. Before the double colon only namespaces and types are looked up, so the
// field named plan does not get in the way.
std::string PlanBuildError::debug_string() const {
  switch (kind) {
    case Kind::DepthExceeded: return "DepthExceeded { limit: " + std::to_string(limit) + " }";
    case Kind::UnknownPlan: return "UnknownPlan(" + id::debug_string(plan) + ")";
    case Kind::UnknownExpr: return "UnknownExpr(" + id::debug_string(expr) + ")";
    case Kind::UnknownNode: return "UnknownNode(" + id::debug_string(plan) + ")";
    case Kind::Cycle: return "Cycle { node: " + id::debug_string(plan) + ", child: " + id::debug_string(child) + " }";
    case Kind::SharedPlan:
      return "SharedPlan { node: " + id::debug_string(plan) + ", owner: " + plan::debug_string(owner) + " }";
    case Kind::NotARoot:
      return "NotARoot { expr: " + id::debug_string(expr) + ", parent: " + id::debug_string(parent) + " }";
    case Kind::ConsumedExpr: return "ConsumedExpr(" + id::debug_string(expr) + ")";
    case Kind::SharedExpr:
      return "SharedExpr { expr: " + id::debug_string(expr) + ", owner: " + id::debug_string(expr_owner) + " }";
    case Kind::Expr: return "Expr(" + build.debug_string() + ")";
    case Kind::Full: return "Full";
  }
  return {};
}

// Collects claims and roots while a candidate node is walked.
struct Plan::Walk {
  Checked* out = nullptr;
};

Plan Plan::with_limits(std::uint16_t expr_limit, std::uint16_t plan_limit) {
  Plan p;
  p.arena_ = arena::ExprArena::with_max_depth(expr_limit);
  // A limit of 0 becomes 1, so a node without references always fits; 1000 becomes 512.
  p.max_depth_ = std::clamp<std::uint16_t>(plan_limit, 1, kMaxMaxDepth);
  return p;
}

// Recursion is bounded by the arena's depth limit (at most 256 levels).
std::expected<std::uint32_t, PlanBuildError> Plan::walk_expr(id::ExprId e, const DepthOverride* ov, Walk* w) const {
  if (!arena_.contains(e)) return std::unexpected(PlanBuildError::unknown_expr(e));
  // Without sub-plans an expression's depth is the one its arena keeps, and
  // there is nothing below it to claim.
  if (!arena_.may_hold_sub_plans()) return arena_.depth(e);
  const expr::Expr& x = arena_.get(e);
  std::uint32_t best = 0;
  if (const expr::SubPlan* sub = x.sub_plan()) {
    const id::PlanId s = sub->plan;
    if (s.value >= nodes_.size()) return std::unexpected(PlanBuildError::unknown_plan(s));
    // The owner is the sub-plan expression itself, however deep it sits, not the root or the node
    // using it. owner_node later climbs from it to that node.
    if (w) w->out->claims.emplace_back(s, PlanOwner::of_expr(e));
    std::uint32_t d = depths_[s.value];
    // An override stands in for a depth that is not stored yet, while replace is still working out
    // its effects.
    if (ov) {
      if (auto it = ov->find(s); it != ov->end()) d = it->second;
    }
    best = std::max(best, d);
  }
  std::expected<std::uint32_t, PlanBuildError> failure = 0;
  x.for_each_child([&](id::ExprId c) {
    // The child walk has no early exit, so after the first error the remaining children are passed
    // over and that error is the one returned.
    if (!failure) return;
    auto d = walk_expr(c, ov, w);
    if (!d) {
      failure = std::unexpected(d.error());
      return;
    }
    best = std::max(best, *d);
  });
  if (!failure) return failure;
  // A leaf gives 1. An expression holding a sub-plan of depth 4 gets at least 5, and the node
  // using it at least 6, so nesting through expressions counts towards the plan limit too.
  return sat_inc(best);
}

std::expected<std::uint16_t, PlanBuildError> Plan::walk_node(const PlanNode& n, id::PlanId candidate,
                                                             const DepthOverride* ov, Walk* w) const {
  std::uint32_t best = 0;
  std::optional<PlanBuildError> err;
  n.for_each_ref([&](NodeRef r) {
    if (err) return;
    if (r.kind == NodeRef::Kind::Plan) {
      if (r.plan.value >= nodes_.size()) {
        err = PlanBuildError::unknown_plan(r.plan);
        return;
      }
      // A claim is recorded for each mention, so a plan named twice appears twice; check_into
      // relies on this to find repeats.
      if (w) w->out->claims.emplace_back(r.plan, PlanOwner::of_node(candidate));
      std::uint32_t d = depths_[r.plan.value];
      if (ov) {
        if (auto it = ov->find(r.plan); it != ov->end()) d = it->second;
      }
      best = std::max(best, d);
      return;
    }
    const id::ExprId e = r.expr;
    // Only a check of a candidate passes a Walk. Plain depth queries, such as those propagate
    // makes for nodes already in the plan, skip the root tests and collect nothing.
    if (w) {
      w->out->roots.push_back(e);
      if (!arena_.contains(e)) {
        err = PlanBuildError::unknown_expr(e);
        return;
      }
      // A node may use only whole expressions. One that is part of a larger expression, or was
      // spliced into one, is refused here, since its owner would be ambiguous.
      const arena::ParentLink& link = arena_.parent(e);
      if (link.kind == arena::ParentLink::Kind::Parent) {
        err = PlanBuildError::not_a_root(e, link.parent);
        return;
      }
      if (link.kind == arena::ParentLink::Kind::Consumed) {
        err = PlanBuildError::consumed_expr(e);
        return;
      }
    }
    auto d = walk_expr(e, ov, w);
    if (!d) {
      err = d.error();
      return;
    }
    best = std::max(best, *d);
  });
  if (err) return std::unexpected(*err);
  // One more than the deepest reference: a Filter over a plan of depth 1 with a predicate of depth
  // 3 has depth 4, and a Scan has depth 1.
  return static_cast<std::uint16_t>(sat_inc(best));
}

std::expected<std::uint16_t, PlanBuildError> Plan::node_depth(const PlanNode& n, const DepthOverride* ov) const {
  return walk_node(n, id::PlanId{}, ov, nullptr);
}

std::expected<std::uint16_t, PlanBuildError> Plan::expr_depth(id::ExprId e, const DepthOverride* ov) const {
  auto d = walk_expr(e, ov, nullptr);
  if (!d) return std::unexpected(d.error());
  return static_cast<std::uint16_t>(*d);
}

// Finds the plan node directly above p, also when p hangs in an expression. p must exist, as the
// table is indexed without a check.
std::optional<id::PlanId> Plan::owner_node(id::PlanId p) const {
  const auto& o = owners_[p.value];
  if (!o) return std::nullopt;
  if (o->kind == PlanOwner::Kind::Node) return o->node;
  return expr_root_owner(o->expr);
}

std::expected<Checked, PlanBuildError> Plan::check(const PlanNode& n, id::PlanId c) const {
  Checked out;
  if (auto r = check_into(n, c, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, PlanBuildError> Plan::check_into(const PlanNode& n, id::PlanId c, Checked& out) const {
  // Clearing keeps the capacity, which is what lets add reuse one record for many nodes.
  out.claims.clear();
  out.roots.clear();
  out.depth = 0;
  Walk w{&out};
  auto depth = walk_node(n, c, nullptr, &w);
  if (!depth) return std::unexpected(depth.error());

  const bool replacing = c.value < nodes_.size();
  if (replacing) {
    // Collects c and everything above it. c itself is included, so a node naming itself is caught
    // as well. When adding, no such walk is needed: the new id is not in the plan yet, so naming
    // it fails as an unknown plan, and nothing refers to it.
    std::unordered_set<id::PlanId> above;
    std::optional<id::PlanId> cur = c;
    while (cur && above.insert(*cur).second) cur = owner_node(*cur);
    for (const auto& [p, owner] : out.claims) {
      if (above.count(p)) return std::unexpected(PlanBuildError::cycle(c, p));
    }
  }
  std::vector<std::pair<id::PlanId, PlanOwner>> owned;
  if (replacing) owned = owned_by(c);
  // Nodes hold a few references each: a pairwise scan finds repeats without
  // allocating; long lists use a set.
  constexpr std::size_t kScan = 32;
  std::unordered_set<id::PlanId> claimed;
  // With at most 32 claims the pairwise scan costs 496 comparisons or fewer. For claims 4, 7, 4
  // the third entry matches the first and is refused as already belonging to c.
  for (std::size_t i = 0; i < out.claims.size(); ++i) {
    const id::PlanId p = out.claims[i].first;
    bool repeat = false;
    if (out.claims.size() <= kScan) {
      for (std::size_t j = 0; j < i && !repeat; ++j) repeat = out.claims[j].first == p;
    } else {
      repeat = !claimed.insert(p).second;
    }
    if (repeat) return std::unexpected(PlanBuildError::shared_plan(p, PlanOwner::of_node(c)));
    const auto& existing = owners_[p.value];
    if (!existing) continue;
    // A replacement may keep what the old node owned, whether directly or through its expressions.
    // Any other owned plan is refused, which keeps one owner per node.
    const bool ours = replacing && std::any_of(owned.begin(), owned.end(), [&](const auto& o) { return o.first == p; });
    if (!ours) return std::unexpected(PlanBuildError::shared_plan(p, *existing));
  }
  std::unordered_set<id::ExprId> seen;
  for (std::size_t i = 0; i < out.roots.size(); ++i) {
    const id::ExprId e = out.roots[i];
    bool repeat = false;
    if (out.roots.size() <= kScan) {
      for (std::size_t j = 0; j < i && !repeat; ++j) repeat = out.roots[j] == e;
    } else {
      repeat = !seen.insert(e).second;
    }
    if (repeat) return std::unexpected(PlanBuildError::shared_expr(e, c));
    // An expression already used by c itself is accepted, so a replacement can reuse the old
    // node's expressions.
    if (auto owner = root_owner(e); owner && *owner != c)
      return std::unexpected(PlanBuildError::shared_expr(e, *owner));
  }
  if (*depth > max_depth_) return std::unexpected(PlanBuildError::depth_exceeded(max_depth_));
  out.depth = *depth;
  return {};
}

void Plan::apply(id::PlanId id, const Checked& c) {
  for (const auto& [p, owner] : c.claims) owners_[p.value] = owner;
  for (id::ExprId e : c.roots) {
    // Grows to the arena's size at once, so later roots rarely force another resize. For
    // expression 5 in an arena of 12 the table gets 12 entries, the new ones marked as unowned.
    if (e.value >= roots_.size()) roots_.resize(std::max<std::size_t>(e.value + 1, arena_.size()), kNoOwner);
    roots_[e.value] = id.value;
  }
}

void Plan::reserve(std::size_t nodes, std::size_t exprs) {
  nodes_.reserve(nodes);
  depths_.reserve(nodes);
  owners_.reserve(nodes);
  arena_.reserve(exprs);
  roots_.reserve(exprs);
  // A node refers to a few children and expressions: room for the common case.
  constexpr std::size_t kRefs = 8;
  scratch_.record.claims.reserve(kRefs);
  scratch_.record.roots.reserve(kRefs);
}

std::expected<id::PlanId, PlanBuildError> Plan::add(PlanNode n) {
  // Happens before any check, so even a refused node drops the proof.
  proof_.reset();
  if (nodes_.size() >= kMaxIds) return std::unexpected(PlanBuildError::full());
  const id::PlanId id{static_cast<std::uint32_t>(nodes_.size())};
  // The scratch record keeps its lists' room from one node to the next.
  Checked& c = scratch_.record;
  if (auto r = check_into(n, id, c); !r) return std::unexpected(r.error());
  // The three tables are indexed by the same id and must grow together. The new node starts
  // without an owner and gets one when a later add or replace refers to it.
  nodes_.push_back(std::move(n));
  depths_.push_back(c.depth);
  owners_.emplace_back();
  apply(id, c);
  return id;
}

std::expected<std::vector<std::pair<id::PlanId, std::uint16_t>>, PlanBuildError> Plan::propagate(
    id::PlanId c, std::uint16_t d) const {
  std::vector<std::pair<id::PlanId, std::uint16_t>> updates{{c, d}};
  DepthOverride ov{{c, d}};
  id::PlanId cur = c;
  // The forest invariant bounds the walk; the size guard only protects against a broken one.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    // Climbs one owner at a time. The owner is measured with the overrides in place of stored
    // depths, as nothing has been written yet. If a Scan of depth 1 under a Filter of 2 under a
    // Sort of 3 is replaced by a node of depth 4, the updates are 4, 5 and 6.
    const auto up = owner_node(cur);
    if (!up) break;
    auto nd = node_depth(nodes_[up->value], &ov);
    if (!nd) return std::unexpected(nd.error());
    if (*nd > max_depth_) return std::unexpected(PlanBuildError::depth_exceeded(max_depth_));
    // When another branch already sets the owner's depth, nothing higher can change. A Join with
    // children of depths 5 and 2 stays at 6 when the 2 becomes 3.
    if (*nd == depths_[up->value]) break;
    ov[*up] = *nd;
    updates.emplace_back(*up, *nd);
    cur = *up;
  }
  return updates;
}

void Plan::release(id::PlanId c) {
  // Must run before the root table is cleared: owned_by finds sub-plans held in c's expressions
  // through that table, and would miss them afterwards.
  for (const auto& [p, owner] : owned_by(c)) owners_[p.value].reset();
  for (auto& owner : roots_) {
    if (owner == c.value) owner = kNoOwner;
  }
}

std::expected<void, PlanBuildError> Plan::replace(id::PlanId id, PlanNode n) {
  proof_.reset();
  if (id.value >= nodes_.size()) return std::unexpected(PlanBuildError::unknown_node(id));
  // Both steps that can refuse the node come before the first write to the tables, so an error
  // leaves nodes, owners and depths as they were.
  auto c = check(n, id);
  if (!c) return std::unexpected(c.error());
  auto updates = propagate(id, c->depth);
  if (!updates) return std::unexpected(updates.error());
  // The old claims go before the new ones are applied; the other way round, release would also
  // wipe the owners just recorded for the new node.
  release(id);
  nodes_[id.value] = std::move(n);
  apply(id, *c);
  for (const auto& [p, d] : *updates) depths_[p.value] = d;
  return {};
}

std::optional<id::PlanId> Plan::expr_owner(id::ExprId e) const { return root_owner(e); }

// Accepts any expression, not just a root: it climbs the parent links to the top and asks for that
// root's owner. Unknown and consumed expressions, and roots no node uses, give nothing.
std::optional<id::PlanId> Plan::expr_root_owner(id::ExprId e) const {
  if (!arena_.contains(e)) return std::nullopt;
  if (arena_.parent(e).kind == arena::ParentLink::Kind::Consumed) return std::nullopt;
  id::ExprId cur = e;
  while (arena_.parent(cur).kind == arena::ParentLink::Kind::Parent) cur = arena_.parent(cur).parent;
  return expr_owner(cur);
}

std::vector<std::pair<id::PlanId, PlanOwner>> Plan::owned_by(id::PlanId p) const {
  std::vector<std::pair<id::PlanId, PlanOwner>> out;
  // Scans every node, so the cost grows with the plan. A plan held by an expression counts as
  // owned by the node that uses that expression's root.
  for (std::size_t i = 0; i < owners_.size(); ++i) {
    const auto& o = owners_[i];
    if (!o) continue;
    const bool mine = o->kind == PlanOwner::Kind::Node ? o->node == p : expr_root_owner(o->expr) == p;
    if (mine) out.emplace_back(id::PlanId{static_cast<std::uint32_t>(i)}, *o);
  }
  return out;
}

ExpandId Plan::fresh_expand_id() const {
  std::optional<std::uint32_t> best;
  for (const auto& n : nodes_) {
    // One above the highest id in use, so gaps are not refilled: ids 0 and 3 give 4, and a plan
    // without Expand nodes gives 0.
    if (const auto* e = n.get<node::Expand>()) best = std::max(best.value_or(0), e->id.value);
  }
  return ExpandId{best ? *best + 1 : 0};
}

// Lists the expressions that nodes refer to directly, in node order, without the subexpressions
// below them.
std::vector<id::ExprId> Plan::ids() const {
  std::vector<id::ExprId> out;
  for (const auto& n : nodes_) {
    const auto e = n.exprs();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

}  // namespace velid_webdata_ir::plan
