/*
 * Finds offset and exact-count work that a residual fragment would do over the full output of a
 * pushed query. check walks each residual fragment's chain from its root and hands a Page with a
 * skip, or an exact Count, to examine. That follows the chain to its Input, crosses the binding to
 * the producing fragment and collects the scans there. descend serves both walks, and a bounding
 * Page in either one ends the search with no record.
 */
#include "velid-webdata/planner/bound.h"

#include <optional>
#include <set>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_planner::bound {

namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::source::BackendId;
using NK = ir::plan::PlanNode::Kind;

// Both walks step from these kinds to *first_child() without a test, so a kind may be listed here
// only if it has a child.
bool pass_through(const ir::plan::PlanNode& n) {
  switch (n.kind_of()) {
    case NK::Filter:
    case NK::Project:
    case NK::Expand:
    case NK::Window:
    case NK::Search:
    case NK::Sort:
    case NK::Page:
    case NK::Count: return true;
    default: return false;
  }
}

// A Page that bounds what it reads: one with a take, or a keyset page.
bool bounding_page(const ir::plan::PlanNode& n) {
  const auto* p = n.get<node::Page>();
  return p != nullptr && (p->window.kind != ir::plan::PageWindow::Kind::Offset || p->window.take.has_value());
}

// Only a literal Int64 0 counts as no skip; a parameter, or a literal of another kind, is still
// examined.
bool zero_skip(const ir::plan::Plan& plan, ir::id::ExprId e) {
  const auto* lit = plan.arena().get(e).get<ir::expr::Literal>();
  return lit != nullptr && lit->value.kind() == ir::value::Value::Kind::Int64 && lit->value.as_int64() == 0;
}

// Follows pass-through nodes from `start`; the node reached, or none when a
// bounding Page stops the walk.
std::optional<PlanId> descend(const ir::plan::Plan& plan, PlanId start) {
  PlanId id = start;
  for (;;) {
    const ir::plan::PlanNode& n = plan.node(id);
    if (bounding_page(n)) return std::nullopt;
    if (!pass_through(n)) return id;
    id = *n.first_child();
  }
}

std::optional<Unbounded> examine(const ir::fragment::FragmentGraph& graph, const ir::fragment::Fragment& f,
                                 PlanId chain_node, PlanId start, std::string_view what,
                                 const caps::CapabilitySource& source) {
  // The walk starts below the Page or Count, so a Page's own take does not bound the rows its skip
  // must read.
  const auto stop = descend(f.plan, start);
  if (!stop) return std::nullopt;
  const auto* input = f.plan.node(*stop).get<node::Input>();
  if (input == nullptr) return std::nullopt;
  const ir::fragment::InputBinding* binding = nullptr;
  for (const auto& b : f.inputs) {
    if (b.input == input->id) binding = &b;
  }
  if (binding == nullptr || binding->from.value >= graph.fragments.size()) return std::nullopt;
  const ir::fragment::Fragment& producer = graph.fragments[binding->from.value];
  for (const auto& b : producer.inputs) {
    if (b.semijoin) return std::nullopt;  // bounded by the keys it is given
  }
  const auto below = descend(producer.plan, producer.root);
  if (!below) return std::nullopt;
  std::vector<ir::source::SourceRef> scans;
  for (PlanId id : ir::plan::reachable(producer.plan, *below)) {
    if (const auto* s = producer.plan.node(id).get<node::Scan>()) scans.push_back(s->source);
  }
  // One queryable scan outside the residual backend is enough for a record, which then names all
  // the scans, residual ones included.
  for (const auto& s : scans) {
    if (s.backend == BackendId::residual()) continue;
    if (!source.capabilities(s)->query) continue;
    std::set<std::string> names;
    std::set<BackendId> backends;
    for (const auto& t : scans) {
      names.insert(t.name.str());
      backends.insert(t.backend);
    }
    // what is a view, so the text passed in must outlive the record; check passes string literals.
    return Unbounded{{names.begin(), names.end()}, {backends.begin(), backends.end()}, chain_node, what};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Unbounded>, error::PlanError> check(const ir::fragment::FragmentGraph& graph,
                                                              const caps::CapabilitySource& source, std::uint8_t mode) {
  std::vector<Unbounded> out;
  if (mode == 0) return out;
  for (const auto& f : graph.fragments) {
    if (!(f.backend == BackendId::residual())) continue;
    PlanId id = f.root;
    for (;;) {
      const ir::plan::PlanNode& n = f.plan.node(id);
      std::optional<Unbounded> record;
      if (const auto* p = n.get<node::Page>();
          p != nullptr && p->window.kind == ir::plan::PageWindow::Kind::Offset && !zero_skip(f.plan, p->window.skip)) {
        record = examine(graph, f, id, p->input, "$skip", source);
      } else if (const auto* c = n.get<node::Count>(); c != nullptr && c->mode == ir::plan::CountMode::Exact) {
        record = examine(graph, f, id, c->input, "$count", source);
      }
      if (record) out.push_back(std::move(*record));
      // Page and Count are themselves passed through, so one chain can give several records,
      // topmost first. An exact Count over a Page with skip 10 and no take gives "$count", then
      // "$skip", and mode 2 refuses with "$count".
      if (!pass_through(n)) break;
      id = *n.first_child();
    }
  }
  if (!out.empty() && mode == 2) {
    const Unbounded& first = out.front();
    return std::unexpected(error::PlanError::unbounded_residual(first.sources, first.what, first.node));
  }
  return out;
}

}  // namespace velid_webdata_planner::bound
