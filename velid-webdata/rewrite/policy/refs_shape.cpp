#include "velid-webdata/rewrite/policy/refs_shape.h"

#include <optional>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_rewrite::policy::refs {

namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::PlanNode;

bool is_filtering(ir::plan::JoinKind k) { return k == ir::plan::JoinKind::Semi || k == ir::plan::JoinKind::Anti; }

// The input whose columns a node passes on as its own (with columns of its
// own added at most), or none.
std::optional<PlanId> row_input(const PlanNode& n) {
  if (const auto* x = n.get<node::Filter>()) return x->input;
  if (const auto* x = n.get<node::Sort>()) return x->input;
  if (const auto* x = n.get<node::Page>()) return x->input;
  if (const auto* x = n.get<node::Count>()) return x->input;
  if (const auto* x = n.get<node::Search>()) return x->input;
  if (const auto* x = n.get<node::Window>()) return x->input;
  if (const auto* x = n.get<node::Traverse>()) return x->hierarchy;
  if (const auto* x = n.get<node::Expand>()) return x->outer;
  return std::nullopt;
}

// The left input of a semi or anti join: it keeps rows of that input, with
// their columns.
std::optional<PlanId> kept_input(const PlanNode& n) {
  if (const auto* x = n.get<node::Join>(); x != nullptr && is_filtering(x->kind)) return x->left;
  return std::nullopt;
}

// The inputs whose columns reach a node's own: a row input, a projection's
// input, the kept side of a join, a union's arms.
std::vector<PlanId> column_inputs(const PlanNode& n) {
  if (const auto in = row_input(n)) return {*in};
  if (const auto in = kept_input(n)) return {*in};
  if (const auto* x = n.get<node::Project>()) return {x->input};
  if (const auto* x = n.get<node::Union>()) return x->inputs;
  return {};
}

// Whether an expression reads one of the named columns of its input row.
bool reads_any(const ir::plan::Plan& plan, ir::id::ExprId root, const std::set<SharedStr>& names) {
  std::vector<ir::id::ExprId> todo{root};
  while (!todo.empty()) {
    const ir::expr::Expr& e = plan.arena().get(todo.back());
    todo.pop_back();
    if (const auto* f = e.get<ir::expr::Field>(); f != nullptr && !f->var && !f->path.empty()) {
      if (names.contains(f->path.front())) return true;
    }
    e.for_each_child([&](ir::id::ExprId c) { todo.push_back(c); });
  }
  return false;
}

class Shaper {
 public:
  Shaper(const ir::plan::Plan& plan, const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
         const Decisions& decisions, bool with_flags)
      : plan_(plan), schema_(schema), catalog_(catalog), decisions_(decisions), with_flags_(with_flags) {}

  Shapes run(PlanId root) {
    std::vector<PlanId> reaching{root};  // nodes whose rows reach the caller
    while (!reaching.empty()) {
      const PlanId id = reaching.back();
      reaching.pop_back();
      const PlanNode& n = plan_.node(id);
      if (const auto* s = n.get<node::Scan>()) {
        if (with_flags_) out_.try_emplace(id, ReadShape{hideable(catalog_, s->source), {}, false});
      } else if (n.get<node::Union>() != nullptr) {
        union_of(id, &reaching);
      } else if (const auto in = row_input(n)) {
        reaching.push_back(*in);
        if (const auto* x = n.get<node::Expand>()) reaching.push_back(x->inner);
      } else if (const auto* x = n.get<node::Project>()) {
        reaching.push_back(x->input);
      } else if (const auto* x = n.get<node::Join>()) {
        reaching.push_back(x->left);
        if (!is_filtering(x->kind)) reaching.push_back(x->right);
      }
    }
    // The unions whose rows go elsewhere (into an insert, an aggregate, a
    // sub-query) still need arms that agree; they carry no flags. Pre-order
    // meets a union before the unions inside it, which its region covers.
    for (const PlanId id : ir::plan::reachable(plan_, root)) {
      if (plan_.node(id).get<node::Union>() != nullptr && !covered_.contains(id)) union_of(id, nullptr);
    }
    return {std::move(out_), std::move(widened_)};
  }

 private:
  // The fields a set's read masks: hidden, or shown only where a condition holds.
  std::set<SharedStr> masked(const SourceRef& set) const {
    std::set<SharedStr> out;
    if (const auto it = decisions_.find({set, Operation::Fetch}); it != decisions_.end()) out = it->second.hidden;
    for (const Viewable& v : catalog_.viewable(set)) {
      if (v.condition) out.insert(v.field);
    }
    return out;
  }

  // The required columns of a node's rows that the rewrite makes nullable:
  // what a read masks, and what a projection passes on of it or computes
  // from it, under any name; a union's are every arm's. Nodes of other kinds
  // (joins, aggregates, Values lists) make none. With a work list, memoized.
  const std::set<SharedStr>& masked_out(PlanId top) {
    std::vector<std::pair<PlanId, bool>> todo{{top, false}};
    while (!todo.empty()) {
      const auto [id, inputs_done] = todo.back();
      todo.pop_back();
      if (masked_out_.contains(id)) continue;
      const PlanNode& n = plan_.node(id);
      const std::vector<PlanId> inputs = column_inputs(n);
      if (!inputs_done) {
        todo.emplace_back(id, true);
        for (const PlanId in : inputs) {
          if (!masked_out_.contains(in)) todo.emplace_back(in, false);
        }
        continue;
      }
      std::set<SharedStr> out;
      if (const auto* s = n.get<node::Scan>()) {
        const std::set<SharedStr> m = masked(s->source);
        if (const auto info = schema_.source(s->source)) {
          for (const auto& c : info->columns) {
            if (!c.nullable && m.contains(c.name)) out.insert(c.name);
          }
        }
      } else if (const auto* p = n.get<node::Project>()) {
        const std::set<SharedStr>& below = masked_out_.at(p->input);
        for (const auto& item : p->items) {
          if (!below.empty() && reads_any(plan_, item.expr, below)) out.insert(item.name);
        }
      } else {
        for (const PlanId in : inputs) {
          const std::set<SharedStr>& below = masked_out_.at(in);
          out.insert(below.begin(), below.end());
        }
      }
      masked_out_.emplace(id, std::move(out));
    }
    return masked_out_.at(top);
  }

  // The union's rows come from the reads its region (arms, and what they
  // pass their columns on from) ends in; those must agree on their columns.
  // `reaching` is the caller's work list when the union's rows reach the
  // caller, else null: then the reads get no flags.
  void union_of(PlanId u, std::vector<PlanId>* reaching) {
    const bool flags = with_flags_ && reaching != nullptr;
    std::vector<std::pair<PlanId, SourceRef>> reads;
    std::vector<PlanId> projected;  // the region's projections
    bool plain = true;
    std::vector<PlanId> region{u};
    while (!region.empty()) {
      const PlanId id = region.back();
      region.pop_back();
      const PlanNode& n = plan_.node(id);
      if (const auto* x = n.get<node::Union>()) {
        covered_.insert(id);
        // Reversed, so the first arm is met first.
        region.insert(region.end(), x->inputs.rbegin(), x->inputs.rend());
      } else if (const auto in = row_input(n)) {
        region.push_back(*in);
      } else if (const auto kept = kept_input(n)) {
        // Its reads must agree with the other arms' too; it gives no flags.
        plain = false;
        region.push_back(*kept);
      } else if (const auto* s = n.get<node::Scan>()) {
        reads.emplace_back(id, s->source);
      } else {
        plain = false;
        // A projection makes a row of its own; what it names of its input's
        // flags still reaches the caller.
        if (const auto* p = n.get<node::Project>()) {
          projected.push_back(id);
          if (reaching != nullptr) reaching->push_back(p->input);
        }
      }
    }
    // The required columns some arm masks: every arm gives them nullable. A
    // projection's are made so by the rewrite, whatever it computes them from.
    const std::set<SharedStr>& wide = masked_out(u);
    for (const PlanId p : projected) {
      for (const auto& item : plan_.node(p).get<node::Project>()->items) {
        if (wide.contains(item.name)) widened_[p].insert(item.name);
      }
    }
    if (reads.empty()) return;
    ReadShape shared;
    shared.nullable = wide;
    std::set<SharedStr> listed;
    std::vector<std::set<SharedStr>> own;
    for (const auto& [id, set] : reads) {
      if (flags && plain) {
        for (SharedStr& f : hideable(catalog_, set)) {
          if (listed.insert(f).second) shared.flags.push_back(std::move(f));
        }
      }
      own.push_back(masked(set));
    }
    // A required column one arm masks and another shows plainly would make
    // the arms' columns differ in nullability.
    bool widen = false;
    for (std::size_t i = 0; i < reads.size() && !widen; ++i) {
      const auto info = schema_.source(reads[i].second);
      if (!info) continue;
      for (const auto& c : info->columns) {
        if (!c.nullable && shared.nullable.contains(c.name) && !own[i].contains(c.name)) widen = true;
      }
    }
    shared.rewrite = !shared.flags.empty() || widen;
    if (!shared.rewrite) return;
    for (const auto& [id, set] : reads) out_.insert_or_assign(id, shared);
  }

  const ir::plan::Plan& plan_;
  const ir::source::SchemaCatalog& schema_;
  const PolicyCatalog& catalog_;
  const Decisions& decisions_;
  bool with_flags_;
  std::map<PlanId, ReadShape> out_;
  std::map<PlanId, std::set<SharedStr>> widened_;
  std::map<PlanId, std::set<SharedStr>> masked_out_;
  std::set<PlanId> covered_;  // unions already shaped, alone or in an outer union's region
};

}  // namespace

Shapes read_shapes(const ir::plan::Plan& plan, PlanId root, const ir::source::SchemaCatalog& schema,
                   const PolicyCatalog& catalog, const Decisions& decisions, bool with_flags) {
  return Shaper(plan, schema, catalog, decisions, with_flags).run(root);
}

}  // namespace velid_webdata_rewrite::policy::refs
