/*
 * Drops columns that a backend fragment returns but no reader uses. `narrow` walks each residual
 * fragment from its root down to its Inputs, carrying the set of names needed, and merges the
 * results per producing fragment; a semi-join binding asks for its keys, and other bindings of
 * backend readers ask for everything. A backend fragment able to project is then cut by `project`,
 * and `narrow_one` cuts the Inputs that read it to the same names. The two cuts must go together,
 * or an Input would declare columns its fragment no longer returns.
 */
#include "velid-webdata/planner/narrow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_planner::emit::narrow {

namespace {

namespace ir = velid_webdata_ir;
namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::shared_str::SharedStr;
using NK = ir::plan::PlanNode::Kind;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "planner: broken invariant: %s\n", what);
  std::abort();
}

// What is needed of a row stream: every column, or the named ones.
struct Need {
  bool all = false;
  std::set<SharedStr> fields;
  static Need everything() { return Need{true, {}}; }
  void merge(const Need& o) {
    if (all || o.all) {
      all = true;
      fields.clear();
      return;
    }
    fields.insert(o.fields.begin(), o.fields.end());
  }
  void add(const SharedStr& name) {
    if (!all) fields.insert(name);
  }
};

using Names = std::vector<SharedStr>;

// One Walk serves one plan. `node` recurses downwards and returns nothing; what it learns collects
// in `inputs_`, where an InputId reached along several paths holds the union of their needs.
class Walk {
 public:
  explicit Walk(const ir::plan::Plan& plan) : plan_(plan) {}
  // `extra` holds key or correlation columns that must reach the Input. It travels apart from
  // `need` because a Project or Aggregate starts a fresh need and would lose them.
  void node(PlanId id, Need need, const Names& extra);
  const std::unordered_map<ir::plan::InputId, Need>& inputs() const { return inputs_; }

 private:
  Need exprs(const ir::plan::PlanNode& n, Need need);
  void fields(ExprId e, Need& need) const;
  void subplans(ExprId e, Need& need);

  const ir::plan::Plan& plan_;
  std::unordered_map<ir::plan::InputId, Need> inputs_;
};

// The first path step is the column, so address.city needs address; an empty path means the whole
// row. Fields bound to a variable are passed over here.
void Walk::fields(ExprId root, Need& need) const {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ex::Expr& x = plan_.arena().get(stack.back());
    stack.pop_back();
    if (const auto* f = x.get<ex::Field>(); f != nullptr && !f->var) {
      if (f->path.empty()) {
        need = Need::everything();
      } else {
        need.add(f->path.front());
      }
    }
    for (ExprId c : x.children()) stack.push_back(c);
  }
}

// A correlation has two ends: the outer name joins the need of the current row, the inner one goes
// down as `extra`. An Exists body starts from an empty need, as only the presence of a row
// matters; over a Filter on x correlated by id, its Input ends up with {x, id}.
void Walk::subplans(ExprId root, Need& need) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ex::Expr& x = plan_.arena().get(stack.back());
    stack.pop_back();
    const ex::SubPlan* sub = nullptr;
    bool presence_only = false;
    if (const auto* in = x.get<ex::In>(); in != nullptr && in->set.kind == ex::InSet::Kind::SubPlan) sub = &in->set.sub;
    if (const auto* sq = x.get<ex::Subquery>()) sub = &sq->sub;
    if (const auto* e = x.get<ex::Exists>()) {
      sub = &e->sub;
      presence_only = true;
    }
    if (sub != nullptr) {
      Names inner;
      for (const auto& k : sub->correlation) {
        need.add(k.outer);
        inner.push_back(k.inner);
      }
      node(sub->plan, presence_only ? Need{} : Need::everything(), inner);
    }
    for (ExprId c : x.children()) stack.push_back(c);
  }
}

Need Walk::exprs(const ir::plan::PlanNode& n, Need need) {
  for (ExprId e : n.exprs()) {
    fields(e, need);
    subplans(e, need);
  }
  return need;
}

void Walk::node(PlanId id, Need need, const Names& extra) {
  const ir::plan::PlanNode& n = plan_.node(id);
  switch (n.kind_of()) {
    case NK::Page:
      if (n.get<node::Page>()->window.kind != ir::plan::PageWindow::Kind::Offset) break;
      [[fallthrough]];
    case NK::Filter:
    case NK::Sort:
    case NK::Count: node(n.children().front(), exprs(n, std::move(need)), extra); return;
    // These build their own rows, so the need from above is replaced: a Project of a = x + y needs
    // {x, y} even when nothing above reads a.
    case NK::Project:
    case NK::Aggregate: node(n.children().front(), exprs(n, Need{}), extra); return;
    case NK::Window: {
      const auto* w = n.get<node::Window>();
      // Function results are made here, not read from the input. They are erased before the
      // window's own expressions are added, so an input column of the same name that those
      // expressions read stays needed.
      if (!need.all) {
        for (const auto& f : w->functions) need.fields.erase(f.name);
      }
      node(w->input, exprs(n, std::move(need)), extra);
      return;
    }
    case NK::Expand: {
      const auto* e = n.get<node::Expand>();
      Names inner;
      if (!need.all) need.fields.erase(e->name);
      for (const auto& k : e->nav->keys) {
        need.add(k.outer);
        inner.push_back(k.inner);
      }
      node(e->outer, std::move(need), extra);
      node(e->inner, Need::everything(), inner);
      return;
    }
    case NK::Input: {
      for (const auto& name : extra) need.add(name);
      // This creates an entry even for an empty need, which `narrow` tells apart from an Input the
      // walk did not reach; the latter counts as needing everything.
      inputs_[n.get<node::Input>()->id].merge(need);
      return;
    }
    default: break;
  }
  // Kinds not handled above, and pages that are not by offset, ask everything of their children.
  // Outer correlation names are covered by that, so `all` is thrown away.
  for (PlanId c : n.children()) node(c, Need::everything(), {});
  for (ExprId e : n.exprs()) {
    Need all = Need::everything();
    subplans(e, all);
  }
}

const node::Input* input_of(const ir::fragment::Fragment& f, ir::plan::InputId input, PlanId* at) {
  for (PlanId id : ir::plan::reachable(f.plan, f.root)) {
    if (const auto* in = f.plan.node(id).get<node::Input>(); in != nullptr && in->id == input) {
      if (at != nullptr) *at = id;
      return in;
    }
  }
  return nullptr;
}

// One Expand, or one Scan or Native whose backend has no cached capabilities or no query support,
// rules the fragment out.
bool projects(const ir::fragment::Fragment& f, const caps::CapsCache& cache) {
  for (PlanId id : ir::plan::reachable(f.plan, f.root)) {
    const ir::plan::PlanNode& n = f.plan.node(id);
    if (n.kind_of() == NK::Expand) return false;
    if (n.kind_of() == NK::Scan || n.kind_of() == NK::Native) {
      const auto* c = cache.find(*caps::source_of(n));
      if (c == nullptr || !(*c)->query) return false;
    }
  }
  return true;
}

bool plain_field(const ir::plan::Plan& plan, ExprId e) {
  const auto* f = plan.arena().get(e).get<ex::Field>();
  return f != nullptr && !f->var && f->path.size() == 1;
}

// The fragment's output cut to the retained names; false when the plan refuses.
bool project(ir::fragment::Fragment& p, const std::set<SharedStr>& retained,
             const std::vector<ir::source::ColumnDecl>& declared) {
  // A Project at the root is trimmed in place and keeps its id; otherwise a new one goes on top
  // and becomes the root, with its columns in declared order.
  if (const auto* top = p.plan.node(p.root).get<node::Project>()) {
    node::Project cut{top->input, {}};
    for (const auto& item : top->items) {
      if (retained.count(item.name) != 0) cut.items.push_back(item);
    }
    return p.plan.replace(p.root, std::move(cut)).has_value();
  }
  node::Project over{p.root, {}};
  for (const auto& c : declared) {
    if (retained.count(c.name) == 0) continue;
    auto e = p.plan.expr(ex::Field{std::nullopt, {c.name}});
    if (!e) return false;
    over.items.push_back({c.name, *e});
  }
  auto added = p.plan.add(std::move(over));
  if (!added) return false;
  p.root = *added;
  return true;
}

void narrow_one(std::vector<ir::fragment::Fragment>& fragments, std::uint32_t producer,
                const std::set<SharedStr>& retained) {
  for (auto& f : fragments) {
    for (const auto& b : f.inputs) {
      if (b.semijoin || b.from.value != producer) continue;
      PlanId at;
      const node::Input* in = input_of(f, b.input, &at);
      if (in == nullptr) continue;
      node::Input cut{in->id, {}};
      for (const auto& c : in->columns) {
        if (retained.count(c.name) != 0) cut.columns.push_back(c);
      }
      if (!f.plan.replace(at, std::move(cut))) fatal("the leaf was found in this fragment by `leaf` just above");
    }
  }
}

}  // namespace

void narrow(std::vector<ir::fragment::Fragment>& fragments, ir::fragment::FragmentId root,
            const caps::CapsCache& cache) {
  if (root.value >= fragments.size()) fatal("the root fragment is outside the graph");
  // Only a backend fragment that can project is ever narrowed; without one
  // there is nothing to learn from walking its readers.
  if (std::none_of(fragments.begin(), fragments.end(), [&](const ir::fragment::Fragment& f) {
        return !(f.backend == ir::source::BackendId::residual()) && projects(f, cache);
      })) {
    return;
  }
  std::vector<Need> needs(fragments.size());
  needs[root.value] = Need::everything();
  for (const auto& f : fragments) {
    std::optional<Walk> walk;
    if (f.backend == ir::source::BackendId::residual()) {
      walk.emplace(f.plan);
      walk->node(f.root, Need::everything(), {});
    }
    for (const auto& b : f.inputs) {
      if (b.from.value >= fragments.size()) fatal("an input bound to a fragment outside the graph");
      Need need = Need::everything();
      if (b.semijoin) {
        need = Need{};
        for (const auto& k : b.semijoin->keys) need.add(k);
      } else if (walk) {
        auto it = walk->inputs().find(b.input);
        if (it != walk->inputs().end()) need = it->second;
      }
      needs[b.from.value].merge(need);
    }
  }
  for (std::uint32_t i = 0; i < fragments.size(); ++i) {
    ir::fragment::Fragment& p = fragments[i];
    const Need& need = needs[i];
    if (need.all || p.backend == ir::source::BackendId::residual() || !projects(p, cache)) continue;
    const node::Input* reader = nullptr;
    for (const auto& f : fragments) {
      for (const auto& b : f.inputs) {
        if (b.semijoin || b.from.value != i) continue;
        reader = input_of(f, b.input, nullptr);
        break;
      }
      if (reader != nullptr) break;
    }
    // A fragment read through semi-joins alone has no reader Input to list its columns, so it is
    // left as it is.
    if (reader == nullptr) continue;
    std::set<SharedStr> retained;
    if (const auto* top = p.plan.node(p.root).get<node::Project>()) {
      for (const auto& item : top->items) {
        // Computed items stay even when unread: with items id, name and lower(name) and a need of
        // {id}, both id and the computed item are retained.
        if (need.fields.count(item.name) != 0 || !plain_field(p.plan, item.expr)) retained.insert(item.name);
      }
    } else {
      for (const auto& c : reader->columns) {
        if (need.fields.count(c.name) != 0) retained.insert(c.name);
      }
    }
    if (retained.size() == reader->columns.size()) continue;
    // A reader that merely counts rows may need no column at all; the first is kept so that the
    // fragment still has an output column.
    if (retained.empty() && !reader->columns.empty()) retained.insert(reader->columns.front().name);
    const auto declared = reader->columns;
    // The producer goes first: if its plan refuses, the readers still declare the old columns and
    // the two sides agree.
    if (!project(p, retained, declared)) continue;
    narrow_one(fragments, i, retained);
  }
}

}  // namespace velid_webdata_planner::emit::narrow
