/*
 * Stores expression nodes in parallel arrays indexed by id and keeps them a forest, in which a
 * node has at most one parent and an And or Or directly under its own kind is merged into it.
 * Adding and replacing first check children, merge operands, check the node's own rules and
 * measure depth, and only then change links, so a refused call leaves the arena as it was. A
 * merged node keeps its slot, marked consumed, because ids are positions. Copying rebuilds a
 * subtree bottom up through the same add path, with fresh lambda variables.
 */
#include "velid-webdata/ir/arena.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace velid_webdata_ir::arena {

namespace {
// A count, so the highest id is 4294967295. Nodes and variables are checked against it before
// their size is cast to 32 bits, where one more would wrap to 0.
constexpr std::uint64_t kMaxIds = 4294967296ULL;  // ids are 32-bit
}  // namespace

// Which fields are meaningful depends on `kind`: AlreadyHasParent reads `child` and `parent`,
// while Cycle reads `child` and `id`, the node being replaced.
std::string BuildError::message() const {
  switch (kind) {
    case Kind::DepthExceeded: return "expression nesting depth exceeds the limit of " + std::to_string(limit);
    case Kind::UnknownExpr: return to_string(id) + " is not a node of this arena";
    case Kind::AlreadyHasParent:
      return to_string(child) + " already has parent " + to_string(parent) + "; copy it to use it twice";
    case Kind::Consumed: return to_string(id) + " was spliced into another node and cannot be used";
    case Kind::Cycle:
      return to_string(child) + " is an ancestor of " + to_string(id) + "; using it as a child would make a cycle";
    case Kind::UnknownVar: return to_string(var) + " is not a variable of this arena";
    case Kind::VarAlreadyBound: return to_string(var) + " is already bound by another lambda";
    case Kind::EmptyCase: return "`case` needs at least one arm";
    case Kind::AllWithoutPredicate: return "`all` needs a predicate";
    case Kind::Full: return "the arena is full";
  }
  return {};
}

// Gives the kind and its raw fields where `message` gives a sentence: a limit of 6 reads
// "DepthExceeded { limit: 6 }".
std::string BuildError::debug_string() const {
  switch (kind) {
    case Kind::DepthExceeded: return "DepthExceeded { limit: " + std::to_string(limit) + " }";
    case Kind::UnknownExpr: return "UnknownExpr(" + id::debug_string(id) + ")";
    case Kind::AlreadyHasParent:
      return "AlreadyHasParent { child: " + id::debug_string(child) + ", parent: " + id::debug_string(parent) + " }";
    case Kind::Consumed: return "Consumed(" + id::debug_string(id) + ")";
    case Kind::Cycle: return "Cycle { id: " + id::debug_string(id) + ", child: " + id::debug_string(child) + " }";
    case Kind::UnknownVar: return "UnknownVar(" + id::debug_string(var) + ")";
    case Kind::VarAlreadyBound: return "VarAlreadyBound(" + id::debug_string(var) + ")";
    case Kind::EmptyCase: return "EmptyCase";
    case Kind::AllWithoutPredicate: return "AllWithoutPredicate";
    case Kind::Full: return "Full";
  }
  return {};
}

// A limit of 0 is raised to 1, the depth of a lone leaf, so an arena can always hold leaves;
// limits above the maximum are lowered to it.
ExprArena ExprArena::with_max_depth(std::uint16_t limit) {
  ExprArena a;
  a.max_depth_ = std::clamp<std::uint16_t>(limit, 1, kMaxMaxDepth);
  return a;
}

// Checks that each child exists, appears once and is free to take. `replaced` is the node whose
// content `e` will become, or empty for a new node; children of the replaced node may be used
// again. Must run before `flatten` and the depth computation, which index the arrays by child id
// without a check.
std::expected<void, BuildError> ExprArena::check_children(const expr::Expr& e,
                                                          std::optional<id::ExprId> replaced) const {
  const std::size_t count = e.child_count();
  if (count == 0) return {};  // a leaf: nothing to check
  // Most nodes have one or two children: gather them without allocating.
  constexpr std::size_t kInline = 16;
  std::array<id::ExprId, kInline> inline_kids{};
  std::vector<id::ExprId> heap_kids;
  std::span<const id::ExprId> kids;
  if (count <= kInline) {
    std::size_t n = 0;
    e.for_each_child([&](id::ExprId c) { inline_kids[n++] = c; });
    kids = std::span<const id::ExprId>(inline_kids.data(), n);
  } else {
    heap_kids = e.children();
    kids = heap_kids;
  }
  // The replaced node and its ancestors: none of them may become its child.
  std::vector<id::ExprId> ancestors;
  // Follows the parent links up to the root. A new node has no id yet, so nothing can already lie
  // below it and the list stays empty.
  if (replaced) {
    id::ExprId cur = *replaced;
    ancestors.push_back(cur);
    while (parents_[cur.value].kind == ParentLink::Kind::Parent) {
      cur = parents_[cur.value].parent;
      ancestors.push_back(cur);
    }
  }
  // Duplicates among many children: a bit per arena node when that is small
  // beside the list (one allocation, no hashing), else a hash set.
  const bool many = kids.size() > kInline;
  // With 100 children, bits are used up to 800 words, which is an arena of 51263 nodes; beyond
  // that, clearing the bits would cost more than hashing the children.
  const bool use_bits = many && (exprs_.size() >> 6) <= 8 * kids.size();
  std::vector<std::uint64_t> seen_bits;
  std::unordered_set<std::uint32_t> seen;
  if (use_bits) seen_bits.assign((exprs_.size() >> 6) + 1, 0);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const id::ExprId c = kids[i];
    // Comes before the bit lookup, whose array covers only ids of this arena.
    if (c.value >= exprs_.size()) return std::unexpected(BuildError::unknown_expr(c));
    bool dup = false;
    if (use_bits) {
      std::uint64_t& word = seen_bits[c.value >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (c.value & 63);
      dup = (word & bit) != 0;
      word |= bit;
    } else if (many) {
      dup = !seen.insert(c.value).second;
    } else {
      dup = std::find(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(i), c) !=
            kids.begin() + static_cast<std::ptrdiff_t>(i);
    }
    // A new node has no id to report, so the error then names the child itself as its parent.
    if (dup) return std::unexpected(BuildError::already_has_parent(c, replaced ? *replaced : c));
    const ParentLink& link = parents_[c.value];
    if (link.kind == ParentLink::Kind::Consumed) return std::unexpected(BuildError::consumed(c));
    // Stops at ancestors too, unless they are the root, since their parent is not the replaced
    // node. With a over b over c, putting b under c reports that b already has parent a; only
    // putting a under c reaches the cycle check below.
    if (link.kind == ParentLink::Kind::Parent && (!replaced || link.parent != *replaced)) {
      return std::unexpected(BuildError::already_has_parent(c, link.parent));
    }
    if (replaced && std::find(ancestors.begin(), ancestors.end(), c) != ancestors.end()) {
      return std::unexpected(BuildError::cycle(*replaced, c));
    }
  }
  return {};
}

// Replaces operands of the node's own kind by their operands, in place: And[a, And[b, c]] becomes
// And[a, b, c] and the inner And is returned. One level is enough, since stored nodes were
// flattened when they were added or replaced. The arena itself is not touched; the caller marks
// the returned nodes consumed once nothing can fail any more.
std::vector<id::ExprId> ExprArena::flatten(expr::Expr& e) const {
  std::vector<id::ExprId> spliced;
  auto run = [&](std::vector<id::ExprId>& operands, expr::Expr::Kind kind) {
    // Mostly nothing to splice: then the operands stay as they are.
    if (std::none_of(operands.begin(), operands.end(),
                     [&](id::ExprId op) { return exprs_[op.value].kind() == kind; })) {
      return;
    }
    std::vector<id::ExprId> out;
    out.reserve(operands.size());
    for (id::ExprId op : operands) {
      const expr::Expr& child = exprs_[op.value];
      const std::vector<id::ExprId>* inner = nullptr;
      if (kind == expr::Expr::Kind::And) {
        if (const auto* a = child.get<expr::And>()) inner = &a->operands;
      } else if (const auto* o = child.get<expr::Or>()) {
        inner = &o->operands;
      }
      if (inner != nullptr) {
        out.insert(out.end(), inner->begin(), inner->end());
        spliced.push_back(op);
      } else {
        out.push_back(op);
      }
    }
    operands = std::move(out);
  };
  if (auto* a = e.get<expr::And>()) run(a->operands, expr::Expr::Kind::And);
  if (auto* o = e.get<expr::Or>()) run(o->operands, expr::Expr::Kind::Or);
  return spliced;
}

// Checks the rules that depend on the kind of node. A lambda without a binding passes unless it is
// `All`.
std::expected<void, BuildError> ExprArena::check_kind(const expr::Expr& e, std::optional<id::ExprId> replaced) const {
  if (const auto* f = e.get<expr::Field>(); f && f->var && f->var->value >= vars_.size()) {
    return std::unexpected(BuildError::unknown_var(*f->var));
  }
  if (const auto* c = e.get<expr::Case>(); c && c->arms.empty()) {
    return std::unexpected(BuildError::of(BuildError::Kind::EmptyCase));
  }
  if (const auto* l = e.get<expr::Lambda>()) {
    if (l->binding) {
      const id::VarId v = l->binding->var;
      if (v.value >= vars_.size()) return std::unexpected(BuildError::unknown_var(v));
      const auto& binder = vars_[v.value].binder;
      // A variable belongs to one lambda. The replaced node may keep its own, so a lambda can be
      // rewritten without a new variable.
      if (binder && (!replaced || *binder != *replaced)) return std::unexpected(BuildError::var_already_bound(v));
    } else if (l->kind == expr::LambdaKind::All) {
      return std::unexpected(BuildError::of(BuildError::Kind::AllWithoutPredicate));
    }
  }
  return {};
}

// A leaf has depth 1, a parent one more than its deepest child. Taken after flattening, so a
// merged level does not count: And[a, And[b, c]] over leaves has depth 2, not 3.
std::uint32_t ExprArena::depth_of_children(const expr::Expr& e) const {
  std::uint32_t d = 0;
  e.for_each_child([&](id::ExprId c) { d = std::max<std::uint32_t>(d, depths_[c.value]); });
  return d + 1;
}

// Runs the checks for `replace` without changing the arena. The narrowing of the depth loses
// nothing, as it was just compared with a 16-bit limit.
std::expected<ExprArena::Prepared, BuildError> ExprArena::prepare(expr::Expr e,
                                                                  std::optional<id::ExprId> replaced) const {
  if (auto r = check_children(e, replaced); !r) return std::unexpected(r.error());
  std::vector<id::ExprId> spliced = flatten(e);
  if (auto r = check_kind(e, replaced); !r) return std::unexpected(r.error());
  const std::uint32_t d = depth_of_children(e);
  if (d > max_depth_) return std::unexpected(BuildError::depth_exceeded(max_depth_));
  return Prepared{std::move(e), std::move(spliced), static_cast<std::uint16_t>(d)};
}

// Everything that can be refused is refused before the first link changes.
std::expected<id::ExprId, BuildError> ExprArena::add_at(expr::Expr e, expr::Origin origin) {
  // The checks of `prepare`, run on the node in place so that it moves once,
  // into the arena.
  if (auto r = check_children(e, std::nullopt); !r) return std::unexpected(r.error());
  const std::vector<id::ExprId> spliced = flatten(e);
  if (auto r = check_kind(e, std::nullopt); !r) return std::unexpected(r.error());
  const std::uint32_t depth = depth_of_children(e);
  if (depth > max_depth_) return std::unexpected(BuildError::depth_exceeded(max_depth_));
  if (exprs_.size() >= kMaxIds) return std::unexpected(BuildError::of(BuildError::Kind::Full));
  const id::ExprId id{static_cast<std::uint32_t>(exprs_.size())};
  // The operands of a consumed node now belong to `e`, and the next line moves their parent links
  // from it to the new id.
  for (id::ExprId s : spliced) parents_[s.value] = ParentLink::consumed();
  e.for_each_child([&](id::ExprId c) { parents_[c.value] = ParentLink::of(id); });
  if (const auto* l = e.get<expr::Lambda>(); l && l->binding) vars_[l->binding->var.value].binder = id;
  // Only ever set here and in `replace`, so it says that a sub-plan may be present, not that one
  // still is.
  if (e.sub_plan() != nullptr) may_hold_sub_plans_ = true;
  // The four arrays must grow together: an id indexes all of them.
  exprs_.push_back(std::move(e));
  depths_.push_back(static_cast<std::uint16_t>(depth));
  parents_.push_back(ParentLink::free());
  origins_.push_back(std::move(origin));
  return id;
}

void ExprArena::reserve(std::size_t nodes) {
  if (nodes <= exprs_.capacity()) return;
  // Never below doubling, so that callers reserving a little more each time
  // keep the amortised cost of growth.
  nodes = std::max(nodes, 2 * exprs_.capacity());
  // With room for 100 nodes, asking for 101 reserves 200.
  exprs_.reserve(nodes);
  depths_.reserve(nodes);
  parents_.reserve(nodes);
  origins_.reserve(nodes);
}

// Puts new content under an existing id, so the parent need not change, and updates the depths
// above it. The node's origin stays as it was. If an And or Or lands under its own kind, its
// operands move into the parent and `id` is consumed: the caller can neither use nor replace it
// afterwards.
std::expected<void, BuildError> ExprArena::replace(id::ExprId id, expr::Expr e) {
  if (id.value >= exprs_.size()) return std::unexpected(BuildError::unknown_expr(id));
  if (parents_[id.value].kind == ParentLink::Kind::Consumed) return std::unexpected(BuildError::consumed(id));
  auto p = prepare(std::move(e), id);
  if (!p) return std::unexpected(p.error());

  // Splicing: the new And/Or is absorbed into a parent of the same kind.
  const ParentLink link = parents_[id.value];
  const bool splice = link.kind == ParentLink::Kind::Parent &&
                      (p->expr.kind() == expr::Expr::Kind::And || p->expr.kind() == expr::Expr::Kind::Or) &&
                      exprs_[link.parent.value].kind() == p->expr.kind();
  id::ExprId node = id;
  std::uint32_t d = p->depth;
  if (splice) {
    node = link.parent;
    // The new node's own level disappears, so its operands count as the parent's children.
    // Replacing p in Or[p, x] by Or[y, z], all leaves, gives p->depth 2 and m 1, and the parent
    // Or[y, z, x] gets depth 2.
    std::uint32_t m = p->depth - 1u;
    exprs_[node.value].for_each_child([&](id::ExprId c) {
      if (c != id) m = std::max<std::uint32_t>(m, depths_[c.value]);
    });
    d = m + 1;
  }
  // Propagate the new depth to the root; nothing changes until it all fits.
  std::vector<std::pair<id::ExprId, std::uint16_t>> path;
  for (;;) {
    if (d > max_depth_) return std::unexpected(BuildError::depth_exceeded(max_depth_));
    path.emplace_back(node, static_cast<std::uint16_t>(d));
    const ParentLink& up = parents_[node.value];
    if (up.kind != ParentLink::Kind::Parent) break;
    std::uint32_t m = 0;
    // The stored depths are still the old ones, so for the child just handled `d` is used instead.
    // If that child now has depth 3 and its siblings less, the parent gets 4.
    exprs_[up.parent.value].for_each_child(
        [&](id::ExprId c) { m = std::max<std::uint32_t>(m, c == node ? d : depths_[c.value]); });
    node = up.parent;
    d = m + 1;
  }

  // Commit.
  expr::Expr& old = exprs_[id.value];
  // Old links are released before new ones are set. A child or variable that the new content keeps
  // is freed here and claimed again below; in the other order it would end up free while in use.
  old.for_each_child([&](id::ExprId c) { parents_[c.value] = ParentLink::free(); });
  if (const auto* l = old.get<expr::Lambda>(); l && l->binding) vars_[l->binding->var.value].binder.reset();
  for (id::ExprId s : p->spliced) parents_[s.value] = ParentLink::consumed();
  if (splice) {
    const id::ExprId parent = link.parent;
    std::vector<id::ExprId> operands = p->expr.children();
    // Covers all operands, including those taken over from nodes that `flatten` merged, so each
    // links to the node whose list will hold it.
    for (id::ExprId c : operands) parents_[c.value] = ParentLink::of(parent);
    auto rebuild = [&](std::vector<id::ExprId>& list) {
      std::vector<id::ExprId> out;
      // The operands take the position of `id` and the others keep theirs, so the order of the
      // list is preserved.
      for (id::ExprId x : list) {
        if (x == id)
          out.insert(out.end(), operands.begin(), operands.end());
        else
          out.push_back(x);
      }
      list = std::move(out);
    };
    expr::Expr& pe = exprs_[parent.value];
    if (auto* a = pe.get<expr::And>()) rebuild(a->operands);
    if (auto* o = pe.get<expr::Or>()) rebuild(o->operands);
    if (p->expr.sub_plan() != nullptr) may_hold_sub_plans_ = true;
    exprs_[id.value] = std::move(p->expr);
    depths_[id.value] = p->depth;
    parents_[id.value] = ParentLink::consumed();
  } else {
    p->expr.for_each_child([&](id::ExprId c) { parents_[c.value] = ParentLink::of(id); });
    // Only this branch needs to bind a variable, since the spliced case holds an And or Or.
    if (const auto* l = p->expr.get<expr::Lambda>(); l && l->binding) vars_[l->binding->var.value].binder = id;
    if (p->expr.sub_plan() != nullptr) may_hold_sub_plans_ = true;
    exprs_[id.value] = std::move(p->expr);
  }
  // Every node from the changed one to the root gets the depth computed above; depths can shrink
  // as well as grow.
  for (const auto& [n, depth] : path) depths_[n.value] = depth;
  return {};
}

// The variable starts without a binder; adding or replacing a lambda that binds it sets one.
std::expected<id::VarId, BuildError> ExprArena::new_var(shared_str::SharedStr name) {
  if (vars_.size() >= kMaxIds) return std::unexpected(BuildError::of(BuildError::Kind::Full));
  vars_.push_back(VarInfo{std::nullopt, std::move(name)});
  return id::VarId{static_cast<std::uint32_t>(vars_.size() - 1)};
}

// Variables bound inside the subtree get fresh copies, while those bound outside keep their ids,
// which remain valid in the same arena.
std::expected<id::ExprId, BuildError> ExprArena::copy_subtree(id::ExprId id) {
  std::vector<std::pair<id::VarId, id::VarId>> mapping;
  return copy_rec(*this, id, false, mapping);
}

// A variable bound outside the subtree is an error here, because its id belongs to the other
// arena.
std::expected<id::ExprId, BuildError> ExprArena::import(const ExprArena& other, id::ExprId id) {
  std::vector<std::pair<id::VarId, id::VarId>> mapping;
  return copy_rec(other, id, true, mapping);
}

// Recursion is bounded by the source arena's depth limit (at most 256).
std::expected<id::ExprId, BuildError> ExprArena::copy_rec(const ExprArena& source, id::ExprId id, bool importing,
                                                          std::vector<std::pair<id::VarId, id::VarId>>& mapping) {
  if (id.value >= source.exprs_.size()) return std::unexpected(BuildError::unknown_expr(id));
  // Copies, not references: appending to this arena may move the source's nodes.
  expr::Expr node = source.exprs_[id.value];
  expr::Origin origin = source.origins_[id.value];
  std::optional<id::VarId> fresh;
  // Declared before the children are copied, so that fields in the body find the pair in
  // `mapping`. It is removed again once the body is done, on failure too, so it does not reach
  // siblings of the lambda.
  if (auto* l = node.get<expr::Lambda>(); l && l->binding) {
    auto v = new_var(source.vars_[l->binding->var.value].name);
    if (!v) return std::unexpected(v.error());
    fresh = *v;
    mapping.emplace_back(l->binding->var, *v);
  }
  std::vector<id::ExprId> kids = node.children();
  for (id::ExprId& k : kids) {
    auto c = copy_rec(source, k, importing, mapping);
    if (!c) {
      if (fresh) mapping.pop_back();
      return c;
    }
    k = *c;
  }
  if (fresh) mapping.pop_back();
  expr::Expr rebuilt = *node.with_children(kids);
  if (auto* f = rebuilt.get<expr::Field>(); f && f->var) {
    // Searched from the end, so the innermost enclosing lambda is found first.
    auto it = std::find_if(mapping.rbegin(), mapping.rend(), [&](const auto& m) { return m.first == *f->var; });
    if (it != mapping.rend()) {
      f->var = it->second;
    } else if (importing) {
      return std::unexpected(BuildError::unknown_var(*f->var));
    }
  }
  // Without the fresh variable, `add_at` would refuse a copy within one arena, since the original
  // lambda still binds the old one.
  if (auto* l = rebuilt.get<expr::Lambda>(); l && l->binding) l->binding->var = *fresh;
  // The children were added before their parent and have none yet, as the check of children
  // requires.
  return add_at(std::move(rebuilt), std::move(origin));
}

}  // namespace velid_webdata_ir::arena
