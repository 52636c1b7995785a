#include "velid-webdata/rewrite/policy/refs_shape.h"

#include <optional>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_rewrite::policy::refs {

namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::PlanNode;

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

class Shaper {
 public:
  Shaper(const ir::plan::Plan& plan, const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
         const Decisions& decisions, bool with_flags)
      : plan_(plan), schema_(schema), catalog_(catalog), decisions_(decisions), with_flags_(with_flags) {}

  std::map<PlanId, ReadShape> run(PlanId root) {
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
        if (x->kind != ir::plan::JoinKind::Semi && x->kind != ir::plan::JoinKind::Anti) reaching.push_back(x->right);
      }
    }
    // The unions whose rows go elsewhere (into an insert, an aggregate, a
    // sub-query) still need arms that agree; they carry no flags. Pre-order
    // meets a union before the unions inside it, which its region covers.
    for (const PlanId id : ir::plan::reachable(plan_, root)) {
      if (plan_.node(id).get<node::Union>() != nullptr && !covered_.contains(id)) union_of(id, nullptr);
    }
    return std::move(out_);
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

  // The union's rows come from the reads its region (arms, and what they
  // pass their columns on from) ends in; those must agree on their columns.
  // `reaching` is the caller's work list when the union's rows reach the
  // caller, else null: then the reads get no flags.
  void union_of(PlanId u, std::vector<PlanId>* reaching) {
    const bool flags = with_flags_ && reaching != nullptr;
    std::vector<std::pair<PlanId, SourceRef>> reads;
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
      } else if (const auto* s = n.get<node::Scan>()) {
        reads.emplace_back(id, s->source);
      } else {
        plain = false;
        // A projection makes a row of its own; what it names of its input's
        // flags still reaches the caller.
        if (const auto* p = n.get<node::Project>(); p != nullptr && reaching != nullptr) reaching->push_back(p->input);
      }
    }
    if (!plain || reads.empty()) return;
    ReadShape shared;
    std::set<SharedStr> listed;
    std::vector<std::set<SharedStr>> own;
    for (const auto& [id, set] : reads) {
      if (flags) {
        for (SharedStr& f : hideable(catalog_, set)) {
          if (listed.insert(f).second) shared.flags.push_back(std::move(f));
        }
      }
      own.push_back(masked(set));
      shared.nullable.insert(own.back().begin(), own.back().end());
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
  std::set<PlanId> covered_;  // unions already shaped, alone or in an outer union's region
};

}  // namespace

std::map<PlanId, ReadShape> read_shapes(const ir::plan::Plan& plan, PlanId root,
                                        const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
                                        const Decisions& decisions, bool with_flags) {
  return Shaper(plan, schema, catalog, decisions, with_flags).run(root);
}

}  // namespace velid_webdata_rewrite::policy::refs
