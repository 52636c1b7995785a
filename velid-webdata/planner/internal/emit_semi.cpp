// Semi-joins. A cut expanded side would return the children of every parent;
// instead its fragment reads a keyed input the executor fills with batches of
// the parents' keys, so its backend returns only the children of the parents
// read, and where it can, pages or counts them per parent too. An EXISTS whose
// bounded sub-plan runs on another backend restricts the fragment of the rows
// it filters the same way, the keys flowing the other way; the EXISTS itself
// is still evaluated over the restricted rows.
#include <algorithm>
#include <string>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/internal/emitter.h"

namespace velid_webdata_planner::emit::internal {

namespace {

using ir::source::ColumnDecl;
using CK = ir::capabilities::ComparisonKind;

}  // namespace

// Decides whether the Sort under a nested read can be done per parent in the fragment. An empty
// Extra means no, and the caller then restricts by keys alone. Otherwise it records the sort keys,
// the child columns and the Sort node to rewrite later.
Extra Emitter::per_parent_order(const Builder& b, PlanId sort, FragmentId cut, std::optional<PageBounds> page,
                                std::int64_t limit) const {
  const auto* s = b.plan.node(sort).get<node::Sort>();
  if (s == nullptr) return {};
  // The Sort must read the cut fragment's Input directly. With a Filter in between, the rows would
  // be cut before the filter dropped some, and a page could come out short.
  const auto leaf = bound(b, s->input);
  if (!leaf || *leaf != cut) return {};
  // The Sort here is a copy, so its status is looked up through the node it came from; one not
  // decided as Pushed stays in memory.
  const auto origin = origins_.find(b.id.value, sort);
  if (!origin || analysis_.status(*origin).kind != analyze::Status::Kind::Pushed) return {};
  Extra out;
  for (const auto& key : s->keys) {
    const SharedStr* name = plain_name(b.plan, key.expr);
    // A computed sort key has no column to order by in the fragment.
    if (name == nullptr) return {};
    out.keys.emplace_back(*name, key);
    // One key whose collation memory would order differently is enough: the backend's row number
    // then has to carry the order.
    if (!exact_on(cut, key.collation, CK::Sort)) out.inexact_sort = true;
  }
  // With no page to cut and an order memory can reproduce, a window in the backend would gain
  // nothing.
  if (!page && !out.inexact_sort) return {};
  // bound gave a fragment above, so this node is an Input and the pointer is not null.
  for (const auto& c : b.plan.node(s->input).get<node::Input>()->columns) out.columns.push_back(c.name);
  out.kind = page ? Extra::Kind::Paged : Extra::Kind::Sorted;
  out.page = page;
  out.limit = limit;
  out.sort_node = sort;
  return out;
}

// Walks down from the child through nodes that keep its rows until it meets something to do per
// parent: a Sort, an offset Page over a Sort, or a bare row count. Any other node ends the walk
// with a plain Extra.
Extra Emitter::per_parent(const Builder& b, PlanId child, FragmentId cut, std::optional<PlanId>& count_input) const {
  bool passed_expand = false;
  Extra out;
  for (PlanId at = child;;) {
    const ir::plan::PlanNode& n = b.plan.node(at);
    if (const auto* p = n.get<node::Project>()) {
      at = p->input;
      continue;
    }
    if (const auto* c = n.get<node::Count>()) {
      // An exact count needs all the rows, so nothing below it may be cut.
      if (c->mode == ir::plan::CountMode::Exact) return {};
      at = c->input;
      continue;
    }
    if (const auto* e = n.get<node::Expand>()) {
      // The walk goes on along the outer side and remembers the Expand for the last test.
      passed_expand = true;
      at = e->outer;
      continue;
    }
    if (n.get<node::Sort>() != nullptr) {
      // No page is given, so the result is Sorted or plain; trim reads the limit only for Paged,
      // and the 1 has no effect.
      out = per_parent_order(b, at, cut, std::nullopt, 1);
    } else if (const auto* p = n.get<node::Page>()) {
      // A keyset page or one without a take has no fixed number of leading rows to cut at.
      if (p->window.kind != ir::plan::PageWindow::Kind::Offset || !p->window.take) return {};
      const auto skip = nonnegative_literal(b.plan, p->window.skip);
      const auto take = nonnegative_literal(b.plan, *p->window.take);
      // A skip or take that comes from a parameter has no value yet while planning.
      if (!skip || !take) return {};
      // Skip 20 and take 10 give 30, the rows the Page above may still need. The floor of 1
      // matters for skip 0 and take 0, where each parent with children still keeps its first row
      // in the fragment.
      const std::int64_t limit = std::max<std::int64_t>(saturating_add(*skip, *take), 1);
      out = per_parent_order(b, p->input, cut, PageBounds{*skip, *take, at}, limit);
    } else if (const auto* a = n.get<node::Aggregate>()) {
      // Only an ungrouped aggregate at the very top of the child, with a single measure, can be
      // replaced by counts made elsewhere.
      if (at != child || !a->keys.empty() || a->measures.size() != 1) return {};
      const auto& m = a->measures.front();
      // An argument, a filter or distinct would make the count differ from the number of matched
      // rows.
      if (m.func.kind != ir::plan::AggFunc::Kind::Count || m.arg || m.filter || m.distinct) return {};
      const auto leaf = bound(b, a->input);
      if (!leaf || *leaf != cut) return {};
      // Filled on this path only; callers pair it with the Counted kind.
      count_input = a->input;
      out.kind = Extra::Kind::Counted;
      out.name = m.name;
      return out;
    }
    break;
  }
  // For an inexact order semi_residual may put a projection of the leaf's columns on top, which
  // would lose the column an Expand adds, so that case falls back to keys alone.
  if (out.kind != Extra::Kind::Plain && passed_expand && out.inexact_sort) return {};
  return out;
}

namespace {

// Down from the parent side to the Input bound to the parent fragment,
// renaming the key names through projections; none when a key is computed
// or the walk meets a node that is not a pass-through.
std::optional<PlanId> parent_input(const ir::plan::Plan& plan, PlanId parent, std::vector<SharedStr>& names) {
  // The names change in place on the way down, so when an Input is returned they are that Input's
  // column names. After a failure they may be half renamed and must not be used.
  for (PlanId at = parent;;) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* p = n.get<node::Project>()) {
      for (auto& name : names) {
        // If the projection has an item pid read from column id, the key pid becomes id below it.
        // A key the projection does not pass on ends the walk.
        const auto item = std::find_if(p->items.begin(), p->items.end(), [&](const auto& i) { return i.name == name; });
        if (item == p->items.end()) return std::nullopt;
        const SharedStr* inner = plain_name(plan, item->expr);
        if (inner == nullptr) return std::nullopt;
        name = *inner;
      }
      at = p->input;
    } else if (n.kind_of() == NK::Input) {
      return at;
    } else if (const auto* e = n.get<node::Expand>()) {
      at = e->outer;
    } else if (n.kind_of() == NK::Filter || n.kind_of() == NK::Count || n.kind_of() == NK::Sort ||
               n.kind_of() == NK::Page || n.kind_of() == NK::Search || n.kind_of() == NK::Window) {
      // These leave the key columns as they are. A name that such a node adds itself is not among
      // the Input's columns, and semi_sides gives up when it looks it up.
      at = n.children().front();
    } else {
      return std::nullopt;
    }
  }
}

// Down from the child side to its leaf Input.
std::optional<PlanId> child_leaf(const ir::plan::Plan& plan, PlanId child) {
  // Unlike the walk on the parent side it follows no names, so aggregates may be passed as well,
  // and a Join is followed on its left.
  for (PlanId at = child;;) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (n.kind_of() == NK::Input) return at;
    if (const auto* j = n.get<node::Join>()) {
      at = j->left;
    } else if (const auto* e = n.get<node::Expand>()) {
      at = e->outer;
    } else if (n.kind_of() == NK::Filter || n.kind_of() == NK::Count || n.kind_of() == NK::Project ||
               n.kind_of() == NK::Sort || n.kind_of() == NK::Aggregate || n.kind_of() == NK::Search ||
               n.kind_of() == NK::Page || n.kind_of() == NK::Window) {
      at = n.children().front();
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

// Gathers what a restriction needs from both sides of an Expand: the parent's fragment, the
// child's leaf and columns, and the key pairs. None means the shape does not fit, and the plan is
// then left as it was.
std::optional<SemiSides> Emitter::semi_sides(const Builder& b, const node::Expand& expand, PlanId parent, PlanId child,
                                             FragmentId cut) const {
  const std::vector<ex::KeyPair>& nav_keys = expand.nav->keys;
  std::vector<SharedStr> names;
  names.reserve(nav_keys.size());
  // Starts with the parent-side names as the Expand sees them; parent_input turns them into those
  // of the parent's Input.
  for (const auto& k : nav_keys) names.push_back(k.outer);
  const auto parent_leaf = parent_input(b.plan, parent, names);
  if (!parent_leaf) return std::nullopt;
  SemiSides out;
  const auto parent_fragment = bound(b, *parent_leaf);
  if (!parent_fragment) return std::nullopt;
  out.parent = *parent_fragment;
  std::vector<ColumnDecl> parent_decls;
  for (const auto& name : names) {
    const ColumnDecl* d = column(b.plan.node(*parent_leaf).get<node::Input>()->columns, name);
    if (d == nullptr) return std::nullopt;
    parent_decls.push_back(*d);
  }

  out.child = cut;
  out.backend = built(cut, "the cut fragment is built before the semi-join is planned").backend;
  // A fragment that runs in memory has no backend to send keys to.
  if (out.backend == BackendId::residual()) return std::nullopt;
  const auto leaf = child_leaf(b.plan, child);
  // The leaf found must read the very fragment about to be changed; otherwise a rewrite of the
  // leaf would touch another input.
  if (!leaf || bound(b, *leaf) != cut) return std::nullopt;
  out.leaf = *leaf;
  out.columns = b.plan.node(*leaf).get<node::Input>()->columns;
  for (const auto& c : out.columns) out.names.push_back(c.name);

  for (std::size_t i = 0; i < std::min(nav_keys.size(), parent_decls.size()); ++i) {
    // Each pair holds the parent's key declaration, the collation to compare with and the child's
    // column.
    out.pairs.push_back({parent_decls[i], pair_collation(nav_keys[i].collation, parent_decls[i]), nav_keys[i].inner});
  }
  // Keys compare exactly when both sides run on one backend that compares them in code-point order.
  if (fragments_.at(out.parent.value) && fragments_[out.parent.value]->backend == out.backend) {
    out.exact = std::all_of(out.pairs.begin(), out.pairs.end(),
                            [&](const Pair& p) { return exact_on(cut, p.collation, CK::Equality); });
    // Set only when the two sides share a backend; across backends neither flag is assigned here.
    out.inexact = !out.exact;
  }
  return out;
}

// Tries the strongest form first and steps down: share an existing trim, page or count per parent
// in the fragment, restrict by keys alone, or change nothing. The restriction rewrites the child
// fragment; semi_residual then fits the in-memory side to it.
std::expected<SemiExpand, PlanError> Emitter::semi_expand(Builder& b, PlanId source, PlanId parent, PlanId child,
                                                          bool cut, std::optional<FragmentId> cut_id) {
  // Returned where the in-memory side stays as it is, with the child's id and no replaced key
  // pairs.
  const SemiExpand unchanged{child, std::nullopt};
  const auto* expand = plan_.node(source).get<node::Expand>();
  if (!cut || !cut_id || expand == nullptr) return unchanged;
  const auto found = semi_sides(b, *expand, parent, child, *cut_id);
  if (!found) return unchanged;
  const SemiSides& sides = *found;

  std::optional<PlanId> count_input;
  Extra extra = per_parent(b, child, sides.child, count_input);
  // The whole page moves to the backend only when keys and order both compare exactly and its
  // sources page nested reads. Failing one of these, the Page stays in memory over the trimmed
  // rows.
  if (extra.kind == Extra::Kind::Paged && !(sides.exact && !extra.inexact_sort && pages_per_parent(sides.child))) {
    extra.page.reset();  // the child fragment only trims each parent's rows to the limit
  }
  if (extra.kind == Extra::Kind::Counted && !sides.inexact && count_input) {
    // Asked before restricting, because a plan that comes back here already answers the count and
    // the fragment needs no further change.
    auto shared = share_trim(b, source, sides.child, sides.parent, sides.pairs, child, *count_input, extra.name);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) return SemiExpand{**shared, std::nullopt};
  }

  const bool paging = extra.kind == Extra::Kind::Sorted || extra.kind == Extra::Kind::Paged;
  const bool counting = extra.kind == Extra::Kind::Counted;
  if (!can_restrict(sides.backend, sides.child, paging, counting)) {
    // A plain restriction has just been refused, so asking again helps only if paging or counting
    // was part of the first question.
    if (!(paging || counting) || !can_restrict(sides.backend, sides.child, false, false)) return unchanged;
    if (counting && !sides.inexact) {
      // The count stays in memory and counts the restricted rows.
      auto r = restrict(sides.child, sides.parent, sides.pairs, sides.names, Extra{}, false);
      // The fragment has changed although the child returned is the same: its Input now simply
      // delivers fewer rows.
      if (!r) return std::unexpected(std::move(r.error()));
      semi_joined_.insert(source);
      return unchanged;
    }
    // What is left is a trim, or a count with inexact keys. Both drop the extra work and go on
    // with a restriction by keys alone.
    extra = Extra{};
  }

  auto restricted = restrict(sides.child, sides.parent, sides.pairs, sides.names, extra, sides.inexact);
  if (!restricted) return std::unexpected(std::move(restricted.error()));
  semi_joined_.insert(source);
  // Recorded only for exact keys and order, and for a window that keeps each parent's first row. A
  // pushed page with skip 5 would drop that row, and one with take 0 would drop them all.
  if (restricted->trimmed && !sides.inexact && !extra.inexact_sort &&
      (!extra.page || (extra.page->skip == 0 && extra.page->take > 0))) {
    TrimRec rec;
    for (const auto& p : sides.pairs) rec.keys.push_back({p.child, p.decl.name, p.collation});
    rec.columns = sides.columns;
    rec.fragment = b.id;
    rec.child_fragment = sides.child;
    // base_root is the fragment's root from before the keys were joined; window and projection
    // mark the bottom and the top of what trim added.
    rec.base_root = restricted->base_root;
    rec.window = restricted->window;
    rec.projection = restricted->root;
    rec.parent_fragment = sides.parent;
    rec.input = sides.leaf;
    trims_.push_back(std::move(rec));
  }
  return semi_residual(b, *expand, child, sides, extra, count_input);
}

// The residual side after a restriction: what the child fragment now does is
// not done twice, and inexact keys or order are matched by what it carries.
std::expected<SemiExpand, PlanError> Emitter::semi_residual(Builder& b, const node::Expand& expand, PlanId child,
                                                            const SemiSides& sides, const Extra& extra,
                                                            std::optional<PlanId> count_input) {
  if (extra.kind == Extra::Kind::Paged && extra.page) {
    const auto* page = b.plan.node(extra.page->node).get<node::Page>();
    if (page == nullptr) fatal("per_parent found a Page");
    // Inputs are copied out before each replacement because the node pointer does not outlive it.
    const PlanId page_input = page->input;
    const auto* sort = b.plan.node(extra.sort_node).get<node::Sort>();
    if (sort == nullptr) fatal("per_parent found a Sort under the Page");
    const PlanId sort_input = sort->input;
    // The backend has already cut and ordered the page. Applying a skip again would drop rows
    // twice, so Page and Sort become uncounted Count nodes that let rows through under the same
    // ids.
    if (auto r = replace_node(b.plan, extra.page->node, node::Count{page_input, ir::plan::CountMode::None}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = replace_node(b.plan, extra.sort_node, node::Count{sort_input, ir::plan::CountMode::None}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  const bool counted = extra.kind == Extra::Kind::Counted;
  const std::vector<ex::KeyPair>& nav_keys = expand.nav->keys;
  std::optional<ir::source::NavRef> nav;
  if (sides.inexact) {
    // The key pairs are copied and rebuilt so that memory matches on the parent's key carried by
    // each row, with no collation. A child row 'A' fetched for parent 'a' carries 'a' and is found
    // again. In a count that key already sits under the child's column name, so the inner name
    // stays.
    nav = *expand.nav;
    nav->keys.clear();
    for (std::size_t i = 0; i < std::min(nav_keys.size(), sides.pairs.size()); ++i) {
      nav->keys.push_back({nav_keys[i].outer, counted ? nav_keys[i].inner : key_name(i), std::nullopt});
    }
  }
  if (counted) {
    if (!count_input) fatal("checked by per_parent");
    auto out = count_from_groups(b, child, *count_input, sides.pairs, extra.name);
    if (!out) return std::unexpected(std::move(out.error()));
    return SemiExpand{*out, std::move(nav)};
  }
  // With exact keys and order the fragment still returns the columns it did before, so the child
  // needs no rewrite.
  if (!sides.inexact && !extra.inexact_sort) return SemiExpand{child, std::nullopt};

  const auto* old_leaf = b.plan.node(sides.leaf).get<node::Input>();
  if (old_leaf == nullptr) fatal("the child leaf is an Input");
  // The same columns in the same order as trim or restrict project them; a mismatch would make the
  // Input disagree with its fragment.
  node::Input widened{old_leaf->id, sides.columns};
  if (sides.inexact) {
    for (std::size_t i = 0; i < sides.pairs.size(); ++i) {
      widened.columns.push_back(ColumnDecl::make(key_name(i), sides.pairs[i].decl.type));
    }
  }
  if (extra.inexact_sort) {
    widened.columns.push_back(ColumnDecl::required(aux("rn"), ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
  }
  // Lists only the original child columns, which hides the added keys and row number from what
  // reads above.
  auto plain_projection = [&](PlanId over) -> std::expected<node::Project, PlanError> {
    node::Project p{over, {}};
    for (const auto& n : sides.names) {
      auto f = field(b.plan, {n});
      if (!f) return std::unexpected(std::move(f.error()));
      p.items.push_back({n, *f});
    }
    return p;
  };
  if (extra.inexact_sort) {
    if (auto r = replace_node(b.plan, sides.leaf, std::move(widened)); !r) return std::unexpected(std::move(r.error()));
    auto rn = field(b.plan, {aux("rn")});
    if (!rn) return std::unexpected(std::move(rn.error()));
    // The backend's per-parent row number stands in for an order memory cannot reproduce.
    node::Sort by_rn{sides.leaf, {{*rn, ir::plan::Direction::Asc, ir::plan::NullsOrder::Last, std::nullopt}}};
    // Replaces the Sort under its own id, so a Page kept above it now takes its rows in row-number
    // order.
    if (auto r = replace_node(b.plan, extra.sort_node, std::move(by_rn)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // A Project on top already decides which columns leave the child; otherwise one is added so
    // the row number does not show in the result.
    if (b.plan.node(child).kind_of() == NK::Project) return SemiExpand{child, std::move(nav)};
    auto top = plain_projection(child);
    if (!top) return std::unexpected(std::move(top.error()));
    auto added = add_node(b.plan, std::move(*top));
    if (!added) return std::unexpected(std::move(added.error()));
    return SemiExpand{*added, std::move(nav)};
  }
  // The new Input has the old input id and so stays bound to the same fragment. The old leaf's id
  // becomes a projection over it, and the nodes above see the columns they saw before.
  auto fresh = add_node(b.plan, std::move(widened));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto over = plain_projection(*fresh);
  if (!over) return std::unexpected(std::move(over.error()));
  if (auto r = replace_node(b.plan, sides.leaf, std::move(*over)); !r) return std::unexpected(std::move(r.error()));
  return SemiExpand{child, std::move(nav)};
}

namespace {

// The sub-plan returns a bounded set of rows: it pins its source's whole key
// with equalities to parameters or literals, or pages with a bound.
bool bounded(const ir::fragment::Fragment& f, const ir::source::SchemaCatalog& schema) {
  // A fragment already restricted by a key stream counts as bounded, whatever its own nodes are.
  if (std::any_of(f.inputs.begin(), f.inputs.end(), [](const auto& b) { return b.semijoin.has_value(); })) return true;
  std::vector<SharedStr> pinned;
  for (PlanId at = f.root;;) {
    const ir::plan::PlanNode& n = f.plan.node(at);
    if (const auto* filter = n.get<node::Filter>()) {
      // A predicate that is not an And is its own single conjunct. An equality inside an Or is not
      // collected, as it does not hold for all rows.
      std::vector<ExprId> conjuncts{filter->predicate};
      if (const auto* a = f.plan.arena().get(filter->predicate).get<ex::And>()) conjuncts = a->operands;
      for (ExprId c : conjuncts) {
        const auto* cmp = f.plan.arena().get(c).get<ex::Compare>();
        if (cmp == nullptr || (cmp->op != ex::CompareOp::Eq && cmp->op != ex::CompareOp::NotDistinct)) continue;
        auto constant = [&](ExprId e) {
          const ex::Expr& x = f.plan.arena().get(e);
          return x.get<ex::Param>() != nullptr || x.get<ex::Literal>() != nullptr;
        };
        // The constant may stand on either side: id = $1 and $1 = id pin the same column.
        if (const SharedStr* name = plain_name(f.plan, cmp->lhs); name != nullptr && constant(cmp->rhs)) {
          pinned.push_back(*name);
        } else if (const SharedStr* rname = plain_name(f.plan, cmp->rhs); rname != nullptr && constant(cmp->lhs)) {
          pinned.push_back(*rname);
        }
      }
      at = filter->input;
    } else if (n.kind_of() == NK::Project || n.kind_of() == NK::Sort || n.kind_of() == NK::Count) {
      at = n.children().front();
    } else if (const auto* page = n.get<node::Page>()) {
      // A Page settles the question without looking at what lies below it.
      return page->window.kind == ir::plan::PageWindow::Kind::Keyset || page->window.take.has_value();
    } else if (const auto* scan = n.get<node::Scan>()) {
      const auto info = schema.source(scan->source);
      // Without known key columns a pinned key cannot be shown.
      if (!info || info->keys.empty()) return false;
      // Each key column must be pinned. With keys tenant and id, tenant = $1 and id = 5 passes,
      // while id = 5 alone does not.
      return std::all_of(info->keys.begin(), info->keys.end(), [&](const SharedStr& k) {
        return std::find(pinned.begin(), pinned.end(), k) != pinned.end();
      });
    } else {
      return false;
    }
  }
}

}  // namespace

// Restricts the fragment under a Filter by the keys its EXISTS sub-plan returns. Plan b is left as
// it is; where no conjunct fits, nothing happens and the call still succeeds.
std::expected<void, PlanError> Emitter::semi_exists(Builder& b, PlanId source, PlanId copy) {
  const auto* filter = b.plan.node(copy).get<node::Filter>();
  if (filter == nullptr) return {};
  // The Filter must read a fragment's Input directly, since that fragment is the one to restrict.
  const auto outer = bound(b, filter->input);
  if (!outer) return {};
  std::vector<ExprId> conjuncts{filter->predicate};
  // Only a top-level conjunct may narrow the rows: under an Or, a row that fails the EXISTS could
  // still pass the filter.
  if (const auto* a = b.plan.arena().get(filter->predicate).get<ex::And>()) conjuncts = a->operands;
  for (ExprId c : conjuncts) {
    const auto* exists = b.plan.arena().get(c).get<ex::Exists>();
    // Without correlation there is no key pair to match on.
    if (exists == nullptr || exists->sub.correlation.empty()) continue;
    const auto sub = bound(b, exists->sub.plan);
    if (!sub || !fragments_.at(outer->value) || !fragments_.at(sub->value)) continue;
    const ir::fragment::Fragment& outer_frag = *fragments_[outer->value];
    const ir::fragment::Fragment& sub_frag = *fragments_[sub->value];
    // Both sides must be real backends, and different ones.
    if (outer_frag.backend == BackendId::residual() || sub_frag.backend == BackendId::residual() ||
        outer_frag.backend == sub_frag.backend) {
      continue;
    }
    if (!bounded(sub_frag, schema_)) continue;
    const auto& sub_columns = b.plan.node(exists->sub.plan).get<node::Input>()->columns;
    std::vector<Pair> pairs;
    for (const auto& key : exists->sub.correlation) {
      const ColumnDecl* d = column(sub_columns, key.inner);
      if (d == nullptr) return {};
      // The roles are swapped against an Expand: the declaration comes from the sub-plan's column
      // and the child column is the outer one. For orders whose customer exists elsewhere, the
      // customer ids are the keys and the order's customer column is matched against them.
      pairs.push_back({*d, pair_collation(key.collation, *d), key.outer});
    }
    const BackendId outer_backend = outer_frag.backend;
    if (!can_restrict(outer_backend, *outer, false, false)) continue;
    // The empty names and Extra add just the Semi join, so the fragment's columns stay the same.
    auto r = restrict(*outer, *sub, pairs, {}, Extra{}, false);
    if (!r) return std::unexpected(std::move(r.error()));
    semi_joined_.insert(source);
    // Stops at the first EXISTS that worked, as can_restrict would refuse a second key stream on
    // the same fragment.
    return {};
  }
  return {};
}

}  // namespace velid_webdata_planner::emit::internal
