/*
 * Splits a source plan into a graph of fragments, each meant for one backend or for the residual
 * evaluator. Emitter walks the plan from the root: child asks site_of where a node runs, then
 * either emit copies it into the current fragment or cut builds a new fragment and leaves an Input
 * leaf in its place. Flags travel downward and limit where a cut may fall, while fragments_,
 * origins_, summary_ and last_cut_ are shared by the whole walk. Once the walk is done, run checks
 * the residual work, moves the fragments out and hands them to narrow. A separate function,
 * batch_size, computes how many key rows fit in one batch.
 */
#include "velid-webdata/planner/emit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/engine_rule.h"
#include "velid-webdata/planner/internal/emitter.h"
#include "velid-webdata/planner/narrow.h"

namespace velid_webdata_planner::emit {

namespace internal {

// Ends the process instead of returning a PlanError, so it is for states the planner itself must
// rule out, not for plans it refuses.
void fatal(const char* what) {
  std::fprintf(stderr, "planner: broken invariant: %s\n", what);
  std::abort();
}

namespace {

// Nested rows cannot cross a fragment boundary: an Input leaf declares plain columns.
bool nested_columns(const ir::source::RowType& row) {
  return std::any_of(row.columns().begin(), row.columns().end(),
                     [](const ir::source::Column& c) { return !c.type.is_type(); });
}

}  // namespace

// Looking through Filters, the node is a Scan or an Input.
bool Emitter::plain_leaf(PlanId id) const {
  for (;;) {
    const ir::plan::PlanNode& n = plan_.node(id);
    if (const auto* f = n.get<node::Filter>()) {
      id = f->input;
      continue;
    }
    return n.kind_of() == NK::Scan || n.kind_of() == NK::Input;
  }
}

namespace {

// Searches the whole subtree with an explicit stack, so a deep plan does not deepen the call
// stack. Counts in another mode do not match.
bool counts_in(const ir::plan::Plan& plan, PlanId root) {
  std::vector<PlanId> stack{root};
  while (!stack.empty()) {
    const PlanId id = stack.back();
    stack.pop_back();
    const ir::plan::PlanNode& n = plan.node(id);
    if (const auto* c = n.get<node::Count>(); c != nullptr && c->mode == ir::plan::CountMode::Exact) return true;
    for (PlanId k : n.children()) stack.push_back(k);
  }
  return false;
}

}  // namespace

// True only when an Exact Count sits within the inner side of an Expand at or below root. An Exact
// Count elsewhere, such as directly under a Page, does not qualify.
bool Emitter::carries_counts(PlanId root) const {
  std::vector<PlanId> stack{root};
  while (!stack.empty()) {
    const PlanId id = stack.back();
    stack.pop_back();
    const ir::plan::PlanNode& n = plan_.node(id);
    if (const auto* e = n.get<node::Expand>(); e != nullptr && counts_in(plan_, e->inner)) return true;
    for (PlanId k : n.children()) stack.push_back(k);
  }
  return false;
}

// Works out the flags that site_of will apply to the child, not to the parent. The child is
// recognised by its id in the source plan, so it must be called with ids that have not yet been
// rewritten to a fragment's.
Flags Emitter::child_flags(const ir::plan::PlanNode& parent, PlanId child, Flags f) {
  Flags out = f;
  switch (parent.kind_of()) {
    case NK::Expand:
      // The inner side starts from fixed flags whatever the parent carried, with plain_only and
      // remember_cut set. emit_expand passes the same values by hand, so the two must change
      // together.
      if (parent.get<node::Expand>()->inner == child) return Flags{true, true, false, true};
      out.keyset_pinned = false;
      return out;
    case NK::Filter:
    case NK::Sort:
    case NK::Window:
    case NK::Search: out.keyset_pinned = false; return out;
    // Count and Project pass keyset_pinned on, while Filter, Sort, Window and Search clear it for
    // what lies below them. For a keyset Page over Project over Sort, both the Project and the
    // Sort are pinned, and the Sort's input is the first node free to be cut to another backend.
    case NK::Count:
    case NK::Project: return out;
    case NK::Page:
      out.keyset_pinned = parent.get<node::Page>()->window.kind != ir::plan::PageWindow::Kind::Offset;
      return out;
    // The left side keeps the parent's plain_only and remember_cut, and the right side loses both.
    case NK::Join:
      if (parent.get<node::Join>()->left == child) return Flags{f.plain_only, f.remember_cut, false, true};
      return Flags{false, false, false, true};
    case NK::Aggregate: return Flags{f.plain_only, f.remember_cut, false, true};
    case NK::Union:
    case NK::Traverse: return Flags{false, false, false, true};
    default: return Flags{};
  }
}

// Decides the site of a node given its parent's, where an empty Site means residual. An Anywhere
// node follows its parent, so it does not cause a boundary by its own status. A Pushed node keeps
// its backend only if a boundary above it is allowed. Otherwise it falls back to residual, even
// though a backend could run it.
Site Emitter::site_of(PlanId id, const Site& parent, Flags flags) const {
  const analyze::Status& s = analysis_.status(id);
  switch (s.kind) {
    case analyze::Status::Kind::Anywhere: return parent;
    case analyze::Status::Kind::Residual: return std::nullopt;
    case analyze::Status::Kind::Pushed: break;
  }
  // With the parent on the same backend there is no boundary to cross, so none of the tests below
  // apply. Nested rows, for instance, are fine inside one backend's fragment.
  if (parent && *parent == s.backend) return s.backend;
  const auto row = validated_.row_type(id);
  // A missing row type counts as a refusal, since input_leaf could not declare the leaf's columns
  // without one.
  if (!row || nested_columns(*row) || flags.keyset_pinned) return std::nullopt;
  if (flags.plain_only && !plain_leaf(id)) return std::nullopt;
  if (flags.guard_counts && carries_counts(id)) return std::nullopt;
  return s.backend;
}

// Records where a node went and, for residual work, why. It must get the same flags that site_of
// saw, because the reason is worked out again from them.
void Emitter::place(PlanId id, FragmentId f, const Site& site, Flags flags) {
  Placement p;
  p.fragment = f;
  if (site) {
    p.kind = Placement::Kind::Push;
    p.backend = *site;
  } else {
    p.kind = Placement::Kind::Residual;
    const analyze::Status& s = analysis_.status(id);
    switch (s.kind) {
      case analyze::Status::Kind::Residual: p.reason = s.reason; break;
      case analyze::Status::Kind::Anywhere: p.reason = Reason::of(Reason::Kind::NoBackend); break;
      // The analysis would have pushed this node, so one of site_of's tests turned it down.
      // CorrelatedPath is what remains when the others do not hold, which leaves plain_only. When
      // plain_only and the count guard both apply, ExpandCounts is the one reported. A new test in
      // site_of needs a matching branch here.
      case analyze::Status::Kind::Pushed: {
        const auto row = validated_.row_type(id);
        if (!row || nested_columns(*row)) {
          p.reason = Reason::of(Reason::Kind::NestedOutput);
        } else if (flags.keyset_pinned) {
          p.reason = Reason::of(Reason::Kind::KeysetOrder);
        } else if (flags.guard_counts && carries_counts(id)) {
          p.reason = Reason::of(Reason::Kind::ExpandCounts);
        } else {
          p.reason = Reason::of(Reason::Kind::CorrelatedPath);
        }
        break;
      }
    }
  }
  summary_.placements.push_back({id, std::string(plan_.node(id).kind()), std::move(p)});
}

// Builds one fragment rooted at id. If extra is given, those conjuncts become a Filter on top of
// the root, which is how emit_split pushes its share of a predicate.
std::expected<FragmentId, PlanError> Emitter::fragment(const Site& site, PlanId id, Flags flags,
                                                       const std::vector<ExprId>* extra) {
  // The slot is taken before anything is emitted, so a fragment's id is lower than those of the
  // fragments cut while building it, and the first call gets id 0. It stays empty until the end.
  // Nested cuts can grow fragments_ meanwhile, so the slot is reached again by index, not through
  // a held reference.
  fragments_.emplace_back();
  const FragmentId fid{static_cast<std::uint32_t>(fragments_.size() - 1)};
  Builder b{ir::plan::Plan::with_limits(plan_.arena().max_depth(), plan_.max_depth()), {}, fid};
  // The root's fragment copies most of the source plan, often all of it
  // with one Input leaf: room for that spares the lists' regrowth. Fragments
  // cut below it are mostly small, and left to grow.
  if (fid.value == 0) {
    b.plan.reserve(plan_.size() + 1, plan_.arena().size());
    origins_.reserve(fid.value, plan_.size() + 1);
  }
  auto root = emit(b, site, id, flags);
  if (!root) return std::unexpected(std::move(root.error()));
  PlanId top = *root;
  if (extra != nullptr) {
    auto pred = conjunction(b, site, *extra);
    if (!pred) return std::unexpected(std::move(pred.error()));
    auto f = b.plan.add(node::Filter{top, *pred});
    if (!f) return std::unexpected(PlanError::of_build(f.error()));
    top = *f;
  }
  fragments_.at(fid.value) = ir::fragment::Fragment{std::move(b.plan), site.value_or(BackendId::residual()),
                                                    std::move(b.inputs), top, std::nullopt};
  return fid;
}

// Adds a node and records which source node it came from. engine_rules needs that link to name a
// source node in its errors, so copies of source nodes should go through here and not straight to
// b.plan.add.
std::expected<PlanId, PlanError> Emitter::add(Builder& b, PlanId source, ir::plan::PlanNode n) {
  auto out = b.plan.add(std::move(n));
  if (!out) return std::unexpected(PlanError::of_build(out.error()));
  origins_.set(b.id.value, *out, source);
  return *out;
}

// Db functions have the database's own semantics; the residual evaluator
// cannot stand in for them.
std::expected<void, PlanError> Emitter::refuse_database(PlanId id, const std::vector<ExprId>& exprs,
                                                        Reason reason) const {
  std::vector<ExprId> stack(exprs.begin(), exprs.end());
  while (!stack.empty()) {
    const ex::Expr& x = plan_.arena().get(stack.back());
    stack.pop_back();
    if (const auto* db = x.get<ex::Db>()) {
      PlanId at = id;
      // InputResidual only says that something below is residual, so the loop follows the first
      // residual child down until it finds another reason. If a Filter and the Sort below it are
      // both InputResidual and the Sort's input is residual for its own reason, that last reason
      // is reported. The error still names the node holding the function.
      while (reason.kind == Reason::Kind::InputResidual) {
        std::optional<PlanId> next;
        for (PlanId c : plan_.node(at).children()) {
          if (analysis_.status(c).kind == analyze::Status::Kind::Residual) {
            next = c;
            break;
          }
        }
        if (!next) break;
        at = *next;
        reason = analysis_.status(at).reason;
      }
      return std::unexpected(PlanError::database_semantics(std::move(reason), plan_.node(id).kind(), id,
                                                           static_cast<error::DbFunction>(db->op)));
    }
    for (ExprId c : x.children()) stack.push_back(c);
  }
  return {};
}

// Reads the placements, so it can only run after the whole plan has been emitted.
std::expected<void, PlanError> Emitter::residual_placements() const {
  // Without a Db function anywhere in the plan there is nothing to refuse.
  const auto& arena = plan_.arena();
  bool any_db = false;
  for (std::uint32_t i = 0; i < arena.size() && !any_db; ++i) any_db = arena.get(ExprId{i}).get<ex::Db>() != nullptr;
  if (!any_db) return {};
  for (const auto& p : summary_.placements) {
    if (p.placement.kind == Placement::Kind::Residual) {
      if (auto r = refuse_database(p.node, plan_.node(p.node).exprs(), p.placement.reason); !r) return r;
    } else if (p.placement.kind == Placement::Kind::Split) {
      // Only the residual conjuncts are checked, since the pushed ones run on the backend, where a
      // Db function is allowed.
      if (auto r = refuse_database(p.node, analysis_.split(p.node)->residual, p.placement.reason); !r) return r;
    }
  }
  return {};
}

// Collects each source scanned and each backend used at or below a node, following Input leaves
// into the fragments that feed them. Those fragments must already be filled. A source whose
// backend is residual is added to the sources but not to the backends.
void Emitter::reads_below(FragmentId f, PlanId id, engine_rule::Reads& reads) const {
  if (!fragments_.at(f.value)) fatal("fragments are built before they are read");
  const ir::fragment::Fragment& frag = *fragments_[f.value];
  for (PlanId n : ir::plan::reachable(frag.plan, id)) {
    const ir::plan::PlanNode& node = frag.plan.node(n);
    if (const auto* scan = node.get<node::Scan>()) {
      reads.sources.insert(scan->source);
      if (!(scan->source.backend == BackendId::residual())) reads.backends.insert(scan->source.backend);
    } else if (const auto* input = node.get<node::Input>()) {
      for (const auto& b : frag.inputs) {
        if (b.input != input->id) continue;
        if (!fragments_.at(b.from.value)) fatal("fragments are built before they are read");
        const auto& from = *fragments_[b.from.value];
        if (!(from.backend == BackendId::residual())) reads.backends.insert(from.backend);
        reads_below(b.from, from.root, reads);
      }
    }
  }
}

// Residual work under a named collation must compare as the backends it reads do.
std::expected<void, PlanError> Emitter::engine_rules() const {
  if (!cache_.any_named_collations()) return {};
  for (std::uint32_t i = 0; i < fragments_.size(); ++i) {
    const auto& frag = *fragments_[i];
    if (!(frag.backend == BackendId::residual())) continue;
    for (PlanId id : ir::plan::reachable(frag.plan, frag.root)) {
      std::vector<engine_rule::Use> uses;
      engine_rule::node_uses(frag.plan, id, uses);
      // Only a named collation can compare unlike code points: the reads
      // below matter to nothing else.
      if (std::none_of(uses.begin(), uses.end(), [](const engine_rule::Use& u) {
            // A node with no named collation is skipped before the walk through the fragments
            // below, which is the costly part.
            return u.collation.kind == ir::collation::Collation::Kind::Named;
          })) {
        continue;
      }
      engine_rule::Reads reads;
      reads_below(FragmentId{i}, id, reads);
      for (const auto& use : uses) {
        if (use.collation.kind != ir::collation::Collation::Kind::Named) continue;
        // Some uses are let through once their input comes from two or more backends. With a
        // single backend the same use is still checked.
        if (use.cross_backend_ok && reads.backends.size() > 1) continue;
        const std::string_view name = use.collation.name.view();
        bool violated = false;
        for (const auto& src : reads.sources) {
          const auto& c = *cache_.get(src);
          if (!c.collations || c.collations->names_as_codepoint) continue;
          const bool declared = std::any_of(c.collations->supports_list.begin(), c.collations->supports_list.end(),
                                            [&](const auto& s) { return s.name && s.name->view() == name; });
          // A source objects only if it declares the collation and its comparison under that name
          // differs from code point comparison. A source that does not declare the name has no
          // say, and one objecting source is enough to refuse the plan.
          if (declared && !c.collations->equals_codepoint(name, use.comparison)) {
            violated = true;
            break;
          }
        }
        if (!violated) continue;
        // The message prefers a source's native name for the collation, taken from the first
        // source that has one, and falls back to the plan's own name.
        std::string shown(name);
        for (const auto& src : reads.sources) {
          const auto& c = *cache_.get(src);
          if (!c.collations) continue;
          if (auto native = c.collations->native(name)) {
            shown = *native;
            break;
          }
        }
        const PlanId at = origins_.find(i, id).value_or(id);
        return std::unexpected(PlanError::engine_collation(std::move(shown), use.operation, use.member, at));
      }
    }
  }
  return {};
}

std::expected<PlanId, PlanError> Emitter::emit(Builder& b, const Site& site, PlanId id, Flags flags) {
  const ir::plan::PlanNode& n = plan_.node(id);
  // Only residual nodes take the special paths. On a backend, a Filter or an Expand is copied
  // whole like other nodes.
  if (!site) {
    if (n.kind_of() == NK::Filter && analysis_.split(id) != nullptr) {
      auto s = emit_split(b, site, id, flags);
      if (!s) return std::unexpected(std::move(s.error()));
      // An empty result means the split does not apply here. emit_split gives up before it records
      // or builds anything, so the ordinary path below can place the node without a duplicate
      // entry.
      if (*s) return **s;
    }
    if (n.kind_of() == NK::Expand) return emit_expand(b, site, id, flags);
  }
  place(id, b.id, site, flags);
  // The node's references are rewritten in the copy in visiting order: its
  // expressions copied into the fragment, its children emitted or cut.
  ir::plan::PlanNode copy = n;
  ir::plan::VarMap vars;
  // The visitor cannot return an error or stop early, so the first failure is kept and the
  // remaining references are skipped.
  std::optional<PlanError> failed;
  copy.for_each_ref_mut([&](ir::plan::NodeRefMut r) {
    if (failed) return;
    if (r.kind == ir::plan::NodeRef::Kind::Expr) {
      auto e = copy_expr(b, site, *r.expr, vars);
      if (!e) {
        failed = std::move(e.error());
        return;
      }
      *r.expr = *e;
    } else {
      // n still holds the source ids while copy is being rewritten, which is what lets child_flags
      // tell one child from another.
      auto c = child(b, site, *r.plan, child_flags(n, *r.plan, flags));
      if (!c) {
        failed = std::move(c.error());
        return;
      }
      *r.plan = *c;
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  auto out = add(b, id, std::move(copy));
  if (!out) return out;
  if (!site && n.kind_of() == NK::Filter) {
    if (auto r = semi_exists(b, id, *out); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// A node stays in the current fragment only if its site matches and the analysis does not list it
// in cut_inputs. A listed node gets its own fragment even on the same backend.
std::expected<PlanId, PlanError> Emitter::child(Builder& b, const Site& site, PlanId id, Flags flags) {
  const Site s = site_of(id, site, flags);
  if (s == site && analysis_.cut_inputs.count(id) == 0) return emit(b, site, id, flags);
  return cut(b, s, id, flags);
}

std::expected<PlanId, PlanError> Emitter::cut(Builder& b, const Site& site, PlanId id, Flags flags) {
  const bool remember = flags.plain_only && flags.remember_cut && site && plain_leaf(id);
  auto f = fragment(site, id, flags, nullptr);
  if (!f) return std::unexpected(std::move(f.error()));
  // Set only after fragment returns, so it names this cut and not one made inside it. emit_expand
  // reads it to learn which fragment feeds its inner side.
  if (remember) last_cut_ = *f;
  return input_leaf(b, *f, id);
}

// The leaf declares its columns from the source node's row type, so the fragment above sees the
// same names, types and nullability. It is added without an entry in origins_.
std::expected<PlanId, PlanError> Emitter::input_leaf(Builder& b, FragmentId from, PlanId id) {
  const auto row = validated_.row_type(id);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, id));
  std::vector<ir::source::ColumnDecl> columns;
  columns.reserve(row->columns().size());
  for (const auto& c : row->columns()) {
    if (!c.type.is_type()) return std::unexpected(PlanError::refused("a fragment boundary over nested rows", id));
    columns.push_back(ir::source::ColumnDecl{c.type.type, std::nullopt, c.name, c.nullable});
  }
  // The input id is the position in b.inputs: the first leaf of a fragment gets 0, the next 1. The
  // binding must be appended right after the id is taken.
  const ir::plan::InputId input{static_cast<std::uint32_t>(b.inputs.size())};
  b.inputs.push_back(ir::fragment::InputBinding{std::nullopt, input, from});
  auto leaf = b.plan.add(node::Input{input, std::move(columns)});
  if (!leaf) return std::unexpected(PlanError::of_build(leaf.error()));
  return *leaf;
}

// One expression into the fragment's plan; sub-plans pass through `child`, so
// a sub-plan another backend can run is cut into a fragment of its own.
std::expected<ExprId, PlanError> Emitter::copy_expr(Builder& b, const Site& site, ExprId e, ir::plan::VarMap& vars) {
  ex::Expr copy = plan_.arena().get(e);
  ex::Origin origin = plan_.arena().origin(e);
  // The rewrite is for backends only. In a residual fragment the Exists is copied as it stands.
  if (site && !analysis_.decorrelated.empty()) {
    if (auto it = analysis_.decorrelated.find(e); it != analysis_.decorrelated.end()) {
      return decorrelate(b, site, *copy.get<ex::Exists>(), it->second, std::move(origin));
    }
  }
  // A bound variable gets a new id in the target plan, entered in vars before the children are
  // copied so that fields in the lambda's body find it. A field whose variable is not in vars
  // keeps its old id.
  if (auto* l = copy.get<ex::Lambda>(); l != nullptr && l->binding) {
    auto v = b.plan.new_var(plan_.arena().var(l->binding->var).name);
    if (!v) return std::unexpected(PlanError::of_arena(v.error()));
    vars[l->binding->var] = *v;
    l->binding->var = *v;
  } else if (auto* f = copy.get<ex::Field>(); f != nullptr && f->var) {
    if (auto it = vars.find(*f->var); it != vars.end()) f->var = it->second;
  }
  // Children are copied first, in their order, and rewritten in place.
  std::optional<PlanError> failed;
  copy.map_children([&](ExprId& k) {
    if (failed) return;
    auto c = copy_expr(b, site, k, vars);
    if (!c) {
      failed = std::move(c.error());
      return;
    }
    k = *c;
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (ex::SubPlan* sub = copy.sub_plan()) {
    Flags flags;
    // A correlated sub-plan may be cut to another backend only if it is a plain leaf, that is,
    // Filters over a Scan or an Input. An uncorrelated one has no such limit.
    flags.plain_only = !sub->correlation.empty();
    auto p = child(b, site, sub->plan, flags);
    if (!p) return std::unexpected(std::move(p.error()));
    sub->plan = *p;
  }
  auto id = b.plan.expr_at(std::move(copy), std::move(origin));
  if (!id) return std::unexpected(PlanError::of_arena(id.error()));
  return *id;
}

// A correlated Exists as `outer in (inner of the sub-plan)`, for a backend
// that runs uncorrelated sub-queries only.
std::expected<ExprId, PlanError> Emitter::decorrelate(Builder& b, const Site& site, const ex::Exists& exists,
                                                      const std::optional<ir::collation::Collation>& collation,
                                                      ex::Origin origin) {
  if (exists.sub.correlation.empty()) fatal("analysis admits a sub-plan only with one key pair");
  const ex::KeyPair& key = exists.sub.correlation.front();
  // The sub-plan is no longer correlated in its new form, so it gets default flags and not
  // plain_only.
  auto sub = child(b, site, exists.sub.plan, Flags{});
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto inner = b.plan.expr(ex::Field{std::nullopt, {key.inner}});
  if (!inner) return std::unexpected(PlanError::of_arena(inner.error()));
  auto project = b.plan.add(node::Project{*sub, {ir::plan::NamedExpr{key.inner, *inner}}});
  if (!project) return std::unexpected(PlanError::of_build(project.error()));
  auto outer = b.plan.expr(ex::Field{std::nullopt, {key.outer}});
  if (!outer) return std::unexpected(PlanError::of_arena(outer.error()));
  auto in = b.plan.expr(ex::In{collation, *outer, ex::InSet::of_sub_plan(ex::SubPlan::make(*project))});
  if (!in) return std::unexpected(PlanError::of_arena(in.error()));
  // Exists is either true or false, but In can be unknown when a key is null. IsTrue turns unknown
  // into false, so a negation around the expression still gives the right answer. The original
  // origin goes on this outermost node, which stands for the Exists.
  auto out = b.plan.expr_at(ex::IsTrue{*in}, std::move(origin));
  if (!out) return std::unexpected(PlanError::of_arena(out.error()));
  return *out;
}

// Each conjunct gets its own variable map, so lambda variables do not leak between them. A single
// conjunct is returned bare, without an And around it.
std::expected<ExprId, PlanError> Emitter::conjunction(Builder& b, const Site& site,
                                                      const std::vector<ExprId>& conjuncts) {
  std::vector<ExprId> copies;
  for (ExprId c : conjuncts) {
    ir::plan::VarMap vars;
    auto e = copy_expr(b, site, c, vars);
    if (!e) return e;
    copies.push_back(*e);
  }
  if (copies.size() == 1) return copies.front();
  auto e = b.plan.expr(ex::And{std::move(copies)});
  if (!e) return std::unexpected(PlanError::of_arena(e.error()));
  return *e;
}

std::expected<std::optional<PlanId>, PlanError> Emitter::emit_split(Builder& b, const Site& site, PlanId id,
                                                                    Flags flags) {
  const analyze::Split* split = analysis_.split(id);
  if (split == nullptr) return std::optional<PlanId>{};
  const auto& filter = *plan_.node(id).get<node::Filter>();
  const Flags input_flags = child_flags(plan_.node(id), filter.input, flags);
  // Splitting pays only if the input really lands on the split's backend. The flags may have
  // forced it to residual, and then the pushed conjuncts would have nowhere to go.
  if (site_of(filter.input, site, input_flags) != Site{split->backend}) return std::optional<PlanId>{};
  Placement p;
  p.kind = Placement::Kind::Split;
  p.reason = split->reason;
  p.backend = split->backend;
  p.pushed_conjuncts = split->pushed.size();
  p.residual_conjuncts = split->residual.size();
  // This predicts the id that the fragment call below will take: with two fragments so far, it is
  // 2. Nothing that reserves a fragment may come between the two.
  p.fragment = FragmentId{static_cast<std::uint32_t>(fragments_.size())};
  p.residual_fragment = b.id;
  summary_.placements.push_back({id, "Filter", std::move(p)});
  auto f = fragment(split->backend, filter.input, input_flags, &split->pushed);
  if (!f) return std::unexpected(std::move(f.error()));
  // A Filter does not change columns, so the row type of its input also describes the fragment
  // with the pushed conjuncts on top.
  auto leaf = input_leaf(b, *f, filter.input);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  auto pred = conjunction(b, site, split->residual);
  if (!pred) return std::unexpected(std::move(pred.error()));
  auto out = add(b, id, node::Filter{*leaf, *pred});
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto r = semi_exists(b, id, *out); !r) return std::unexpected(std::move(r.error()));
  return std::optional<PlanId>{*out};
}

std::expected<PlanId, PlanError> Emitter::emit_expand(Builder& b, const Site& site, PlanId id, Flags flags) {
  const ir::plan::PlanNode& n = plan_.node(id);
  const auto* e = n.get<node::Expand>();
  if (e == nullptr) fatal("an Expand reaching emit_expand");
  place(id, b.id, site, flags);
  auto outer = child(b, site, e->outer, child_flags(n, e->outer, flags));
  if (!outer) return outer;
  // last_cut_ is cleared so that a value seen afterwards can only come from the inner side. The
  // outer value is put back even when the inner side fails, because an enclosing Expand may still
  // be relying on it.
  const auto saved = last_cut_;
  last_cut_.reset();
  auto inner = child(b, site, e->inner, Flags{true, true, false, true});
  const auto cut = last_cut_;
  last_cut_ = saved;
  if (!inner) return inner;
  auto semi = semi_expand(b, id, *outer, *inner, cut.has_value(), cut);
  if (!semi) return std::unexpected(std::move(semi.error()));
  node::Expand copy = *e;
  copy.outer = *outer;
  // The inner plan comes from semi_expand's result, and nav is replaced only when that result
  // carries one.
  copy.inner = semi->inner;
  if (semi->nav) copy.nav = std::move(*semi->nav);
  return add(b, id, std::move(copy));
}

// Moves the member state into the result, so an Emitter serves a single run.
std::expected<Emitted, PlanError> Emitter::run(PlanId root) {
  summary_.placements.reserve(plan_.size());
  constexpr std::size_t kFewFragments = 4;
  fragments_.reserve(kFewFragments);
  const analyze::Status& status = analysis_.status(root);
  Site site;
  // The root has no parent and no boundary above it, so its status alone decides: Pushed goes to
  // its backend, while Anywhere and Residual both start as residual.
  if (status.kind == analyze::Status::Kind::Pushed) site = status.backend;
  auto f = fragment(site, root, Flags{}, nullptr);
  if (!f) return std::unexpected(std::move(f.error()));
  // Both checks read summary_ and fragments_, so they must come before those are moved out below.
  if (auto r = residual_placements(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = engine_rules(); !r) return std::unexpected(std::move(r.error()));
  Emitted out;
  out.graph.fragments.reserve(fragments_.size());
  for (auto& slot : fragments_) {
    if (!slot) fatal("every reserved fragment is filled");
    out.graph.fragments.push_back(std::move(*slot));
  }
  // The root's fragment was the first to reserve a slot, hence 0.
  out.graph.output = FragmentId{0};
  narrow::narrow(out.graph.fragments, out.graph.output, cache_);
  out.summary = std::move(summary_);
  out.semi_joined = std::move(semi_joined_);
  return out;
}

}  // namespace internal

using internal::Emitter;
namespace node = ir::plan::node;
using error::PlanError;
using ir::id::PlanId;

// Returns how many key rows to bind per statement: the budget divided by the parameters per row,
// capped by the request and rounded down to a power of two. With a limit of 2100, 3 parameters per
// row and 1000 rows requested, 700 rows fit and the result is 512.
std::expected<std::uint32_t, PlanError> batch_size(const caps::CapsCache& cache, std::uint32_t requested,
                                                   const ir::plan::Plan& plan, PlanId node, std::uint32_t per_row) {
  constexpr std::uint32_t kDefaultBudget = 60000;
  std::uint32_t budget = kDefaultBudget;
  for (PlanId id : ir::plan::reachable(plan, node)) {
    const auto* scan = plan.node(id).get<node::Scan>();
    if (scan == nullptr) continue;
    const auto& c = *cache.get(scan->source);
    std::uint32_t own = kDefaultBudget;
    if (c.statement && c.statement->bound_parameter_limit) own = *c.statement->bound_parameter_limit;
    // The tightest limit among the scanned sources wins. A source with a higher limit than the
    // default does not raise the budget above 60000.
    budget = std::min(budget, own);
  }
  const std::uint32_t width = std::max<std::uint32_t>(per_row, 1);
  // Past this check at least one row fits, so rows is never 0 and the result is at least 1. A
  // limit of 10 with 12 parameters per row is refused.
  if (budget < width)
    return std::unexpected(PlanError::refused("a key row exceeds the backend's bound-parameter budget", node));
  const std::uint32_t rows = std::min(budget / width, std::max<std::uint32_t>(requested, 1));
  std::uint32_t pow = 1;
  while (pow <= rows / 2) pow *= 2;
  return pow;
}

std::expected<Emitted, PlanError> run(const ir::plan::Plan& plan, PlanId root,
                                      const velid_webdata_validate::validate::Validated& validated,
                                      const analyze::Analysis& analysis, const caps::CapsCache& cache,
                                      const ir::source::SchemaCatalog& schema, std::uint32_t batch_rows) {
  return Emitter(plan, validated, analysis, cache, schema, batch_rows).run(root);
}

}  // namespace velid_webdata_planner::emit
