/*
 * Walks a logical plan bottom-up and decides for each node whether it is pushed to one backend,
 * can run anywhere, or stays residual with a reason. visit handles a node's children, then the
 * sub-plans inside its expressions, and calls decide, whose result goes into analysis_. That order
 * matters because decide reads the statuses of inputs and sub-plans back, and a missing one aborts
 * the process. Residual is a normal outcome that parents see, while a PlanError stops the whole
 * walk. Exists expressions that could be rewritten are collected in decorrelations_ before a node
 * is decided and copied into the result once it is pushed.
 */
#include "velid-webdata/planner/analyze.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/internal/analyzer.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/validate/types.h"

namespace velid_webdata_planner::analyze::internal {

// Ends the process, so code after a failed check may rely on the condition, as Analysis::status
// does when it dereferences its iterator.
void fatal(const char* what) {
  std::fprintf(stderr, "planner: broken invariant: %s\n", what);
  std::abort();
}

namespace {

struct SubEntry {
  PlanId plan;
  bool correlated = false;
};

// The sub-plans an expression tree refers to: each expression is examined
// before its children, and the last child first.
std::vector<SubEntry> subplans(const ir::plan::Plan& plan, ExprId root) {
  std::vector<SubEntry> out;
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId e = stack.back();
    stack.pop_back();
    const ex::Expr& x = plan.arena().get(e);
    // Only the reference is recorded; the nodes of the sub-plan are not entered here. The order
    // matters to expr_sources, which reports the first sub-plan that fails: for a node with
    // children a and b, b is looked at before a.
    if (const auto* sp = x.sub_plan()) out.push_back({sp->plan, !sp->correlation.empty()});
    for (ExprId c : x.children()) stack.push_back(c);
  }
  return out;
}

// Whether an expression tree holds an Exists correlated on at least one key.
bool has_correlated_exists(const ir::plan::Plan& plan, ExprId root) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ex::Expr& x = plan.arena().get(stack.back());
    stack.pop_back();
    if (const auto* e = x.get<ex::Exists>(); e != nullptr && !e->sub.correlation.empty()) return true;
    for (ExprId c : x.children()) stack.push_back(c);
  }
  return false;
}

// A sub-plan whose expressions can raise inside the backend that runs it.
bool can_raise(const ir::plan::Plan& plan, PlanId root) {
  // Covers every node reachable from the sub-plan's root, so a risky expression deep below a
  // harmless Project still counts.
  for (PlanId id : ir::plan::reachable(plan, root)) {
    for (ExprId top : plan.node(id).exprs()) {
      std::vector<ExprId> stack{top};
      while (!stack.empty()) {
        const ex::Expr& x = plan.arena().get(stack.back());
        stack.pop_back();
        // Arithmetic other than DivBy counts as able to raise, whatever its operands: a sub-plan
        // filtering on price + 1 returns true even if the values are small.
        if (const auto* a = x.get<ex::Arith>(); a != nullptr && a->op != ex::ArithOp::DivBy) return true;
        if (const auto* c = x.get<ex::Call>(); c != nullptr && c->func == ex::Func::Substring) return true;
        if (x.get<ex::Neg>() != nullptr) return true;
        for (ExprId c : x.children()) stack.push_back(c);
      }
    }
  }
  return false;
}

// The input that inherits the nested flag in visit. Inputs of kinds not listed, and inputs other
// than the first, start again with nested false.
std::optional<PlanId> main_input(const ir::plan::PlanNode& n) {
  switch (n.kind_of()) {
    case NK::Filter:
    case NK::Project:
    case NK::Join:
    case NK::Expand:
    case NK::Aggregate:
    case NK::Window:
    case NK::Search:
    case NK::Sort:
    case NK::Page:
    case NK::Count: return n.first_child();
    default: return std::nullopt;
  }
}

}  // namespace

velid_webdata_typing::typing::Typing Analyzer::typing(const ir::source::RowType& row, ExprId e, bool predicate) const {
  const velid_webdata_validate::types::RowCatalog catalog(row, schema_, validated_.row_types());
  return predicate ? velid_webdata_typing::typing::check_predicate(plan_.arena(), e, catalog)
                   : velid_webdata_typing::typing::check(plan_.arena(), e, catalog);
}

// Types the expression against the row first, since the capability check needs those types.
// decorrelations_ is passed along as well, so prepare_decorrelations must have run for the node
// before this is called.
Check Analyzer::expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate) const {
  const auto t = typing(row, e, predicate);
  return caps::ExprCheck(plan_.arena(), t.types, need, &decorrelations_).check(e);
}

void Analyzer::gather_one(Gather& g, PlanId id) const {
  const Status& s = analysis_.status(id);
  switch (s.kind) {
    // Only a pushed input contributes a backend and sources. The other two kinds just leave a
    // flag, so a Gather made from them alone has no backend.
    case Status::Kind::Pushed: g.add(s.backend, s.sources); break;
    case Status::Kind::Anywhere: g.saw_anywhere = true; break;
    case Status::Kind::Residual: g.saw_residual = true; break;
  }
}

Gather Analyzer::gather(const std::vector<PlanId>& ids) const {
  Gather g;
  for (PlanId id : ids) gather_one(g, id);
  return g;
}

Gather Analyzer::gather_children(const ir::plan::PlanNode& n) const {
  Gather g;
  n.for_each_child([&](PlanId id) { gather_one(g, id); });
  return g;
}

// Collects the backend and sources that the sub-plans of one expression read. An expression
// without sub-plans succeeds with no backend, which callers must test before use.
std::expected<ExprSources, Reason> Analyzer::expr_sources(ExprId e) const {
  if (!has_subplans_) return ExprSources{};
  Gather g;
  for (const SubEntry& sp : subplans(plan_, e)) {
    const Status& s = analysis_.status(sp.plan);
    // Anything but Pushed is rejected, including Anywhere: a sub-plan that is just a Values node
    // gives SubplanResidual.
    if (s.kind != Status::Kind::Pushed) return std::unexpected(Reason::of(Reason::Kind::SubplanResidual));
    // The reason built below dereferences the first source, so an empty set must be stopped here.
    if (s.sources.empty()) fatal("a pushed sub-plan that reads no source");
    if (can_raise(plan_, sp.plan)) {
      return std::unexpected(
          Reason::missing("query.filter.subquery (over a sub-plan that can fail)", *s.sources.begin()));
    }
    g.add(s.backend, s.sources);
  }
  // Tested after the loop, so a residual or raising sub-plan is reported in preference to mixed
  // backends.
  if (g.mixed) return std::unexpected(Reason::of(Reason::Kind::MixedBackends));
  return ExprSources{g.backend, std::move(g.sources)};
}

// Adds to a Gather that may already hold the node's inputs, so a conflict between the two shows
// up: an input on backend A and a sub-plan on backend B give MixedBackends. When a reason is
// returned, g may be partly extended and should be dropped.
std::optional<Reason> Analyzer::add_expr_sources(Gather& g, const std::vector<ExprId>& exprs) const {
  for (ExprId e : exprs) {
    auto s = expr_sources(e);
    if (!s) return std::move(s.error());
    if (s->backend) g.add(*s->backend, s->sources);
  }
  if (g.mixed) return Reason::of(Reason::Kind::MixedBackends);
  return std::nullopt;
}

// The row that a node's expressions are resolved against, which is the row going in, not the one
// the node produces.
std::expected<ir::source::RowType, PlanError> Analyzer::context_row(PlanId id, const ir::plan::PlanNode& n) const {
  using ir::source::Column;
  using ir::source::ColumnType;
  if (const auto* j = n.get<node::Join>()) {
    auto left = validated_.row_type(j->left);
    if (!left) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, j->left));
    auto right = validated_.row_type(j->right);
    if (!right) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, j->right));
    // Join expressions see two nested rows, one per side. The last field marks a side that can
    // lack a match: for Left it is false on the left and true on the right, for Full it is true on
    // both.
    const bool full = j->kind == ir::plan::JoinKind::Full;
    return ir::source::RowType::make(
        {Column{ColumnType::nested_row(*left), j->left_name, full},
         Column{ColumnType::nested_row(*right), j->right_name, full || j->kind == ir::plan::JoinKind::Left}});
  }
  std::optional<SourceRef> target;
  // Update and Delete expressions refer to the declared columns of the target, so the row comes
  // from the schema and not from an input.
  if (const auto* u = n.get<node::Update>()) target = u->target;
  if (const auto* d = n.get<node::Delete>()) target = d->target;
  if (target) {
    auto info = schema_.source(*target);
    if (!info) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, id));
    return ir::source::RowType::from_decls(info->columns);
  }
  const auto first = n.first_child();
  // A leaf has no input, so its expressions see an empty row, which is not an error.
  if (!first) return ir::source::RowType{};
  auto row = validated_.row_type(*first);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, *first));
  return *row;
}

// Exists correlated on one key over a Scan (through Filters) may reach a
// backend without correlated sub-queries as an In over the inner key.
void Analyzer::prepare_decorrelations(PlanId id, const ir::plan::PlanNode& n) {
  if (!has_subplans_) return;
  const auto exprs = n.exprs();
  if (std::none_of(exprs.begin(), exprs.end(), [&](ExprId e) { return has_correlated_exists(plan_, e); })) return;
  const auto row = context_row(id, n);
  // Not reported here: a node that goes on to common asks for the same row again and returns the
  // error there.
  if (!row) return;
  using SK = ir::types::ScalarType::Kind;
  for (ExprId top : exprs) {
    std::vector<ExprId> stack{top};
    while (!stack.empty()) {
      const ExprId e = stack.back();
      stack.pop_back();
      const ex::Expr& x = plan_.arena().get(e);
      // Children are pushed before the tests below, so an Exists nested under one that is turned
      // down is still examined.
      for (ExprId c : x.children()) stack.push_back(c);
      const auto* exists = x.get<ex::Exists>();
      if (exists == nullptr || exists->sub.correlation.size() != 1) continue;
      // Filters are stepped over until another kind of node is found; p then names the Scan, and
      // the inner key is looked up in that Scan's row.
      PlanId p = exists->sub.plan;
      while (const auto* f = plan_.node(p).get<node::Filter>()) p = f->input;
      if (plan_.node(p).get<node::Scan>() == nullptr) continue;
      const auto inner_row = validated_.row_type(p);
      if (!inner_row) continue;
      const ex::KeyPair& key = exists->sub.correlation.front();
      const auto* inner = inner_row->get(key.inner.view());
      const auto* outer = row->get(key.outer.view());
      if (inner == nullptr || outer == nullptr) continue;
      if (inner->type.kind != ir::source::ColumnType::Kind::Scalar ||
          outer->type.kind != ir::source::ColumnType::Kind::Scalar) {
        continue;
      }
      const ir::types::ScalarType& t = inner->type.type.scalar;
      switch (t.kind) {
        case SK::Decimal:
        case SK::Double:
        case SK::TimeOfDay:
        case SK::DateTimeOffset:
        case SK::Duration:
        case SK::Binary:
        // Inside the switch, continue moves on to the next expression of the enclosing while loop,
        // so keys of these types get no entry.
        case SK::Json: continue;
        default: break;
      }
      // Both key types must be equal; a String inner key against an outer key of another type is
      // skipped.
      if (!(t == outer->type.type.scalar)) continue;
      caps::Decorrelation d{inner->type.type, std::nullopt};
      // String keys carry the collation to compare with, falling back to codepoint when the key
      // names none. Other types leave it empty.
      if (t.kind == SK::String) d.collation = key.collation.value_or(ir::collation::Collation::codepoint());
      decorrelations_.insert_or_assign(e, std::move(d));
    }
  }
}

void Analyzer::record_decorrelations(const std::vector<ExprId>& exprs, const std::set<SourceRef>& sources) {
  if (decorrelations_.empty()) return;
  const caps::Need need = cache_.need(sources);
  // One source without the capability is enough to record the rewrite. With two sources of which
  // one supports correlated sub-queries, all_of is false and the entries are kept; a source with
  // no query or filter section counts as lacking it.
  const bool correlated = std::all_of(need.pairs().begin(), need.pairs().end(), [](const caps::Need::Pair& p) {
    return p.second->query && p.second->query->filter && p.second->query->filter->correlated_subquery;
  });
  if (correlated) return;
  for (ExprId top : exprs) {
    std::vector<ExprId> stack{top};
    while (!stack.empty()) {
      const ExprId e = stack.back();
      stack.pop_back();
      // decorrelations_ holds entries from all nodes visited so far, so the walk picks out just
      // those in this node's expressions.
      if (auto it = decorrelations_.find(e); it != decorrelations_.end()) {
        analysis_.decorrelated.insert_or_assign(e, it->second.collation);
      }
      for (ExprId c : plan_.arena().get(e).children()) stack.push_back(c);
    }
  }
}

std::expected<void, PlanError> Analyzer::visit(PlanId id, bool nested) {
  if (!plan_.contains(id)) fatal("a node outside its plan");
  const ir::plan::PlanNode& n = plan_.node(id);
  const auto main = main_input(n);
  std::expected<void, PlanError> visited;
  n.for_each_child([&](PlanId kid) {
    // The callback cannot stop the iteration, so after the first error the remaining children are
    // skipped one by one.
    if (!visited) return;
    bool child_nested = false;
    // The inner side of an Expand turns nested on, and main inputs below it carry it down. For a
    // Filter over a Sort as the inner side, both are visited with nested true; a Join there passes
    // it to its first input alone.
    if (const auto* e = n.get<node::Expand>(); e != nullptr && kid == e->inner) {
      child_nested = true;
    } else if (main && kid == *main) {
      child_nested = nested;
    }
    visited = visit(kid, child_nested);
  });
  if (!visited) return visited;
  if (has_subplans_) {
    for (ExprId e : n.exprs()) {
      // Sub-plans start with nested false even inside a nested node. They must be visited before
      // decide, because expr_sources looks up their statuses.
      for (const SubEntry& sp : subplans(plan_, e)) {
        if (auto r = visit(sp.plan, false); !r) return r;
      }
    }
  }
  // Must precede decide, which may check expressions against the entries made here.
  prepare_decorrelations(id, n);
  auto status = decide(id, nested);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->kind == Status::Kind::Pushed && !decorrelations_.empty()) {
    record_decorrelations(n.exprs(), status->sources);
  }
  // Stored last, after record_decorrelations has read the sources that are moved away here. A node
  // reached by two paths is decided twice, and the later status stays.
  analysis_.statuses.insert_or_assign(id, std::move(*status));
  return {};
}

std::expected<Status, PlanError> Analyzer::decide(PlanId id, bool nested) {
  const ir::plan::PlanNode& n = plan_.node(id);
  switch (n.kind_of()) {
    case NK::Scan: {
      const auto& src = n.get<node::Scan>()->source;
      if (src.backend == ir::source::BackendId::residual()) {
        return Status::residual(Reason::of(Reason::Kind::ResidualSource));
      }
      return Status::pushed(src.backend, {src});
    }
    case NK::Native: {
      const auto ref = *caps::source_of(n);
      if (ref.backend == ir::source::BackendId::residual()) {
        // Trouble with a Native node is an error rather than a residual status, so it ends the
        // analysis instead of moving the node off its backend.
        return std::unexpected(PlanError::refused("a native source on the residual backend", id));
      }
      const auto& c = *cache_.get(ref);
      if (!c.query || !c.query->native) {
        return std::unexpected(PlanError::must_run_on_backend(Reason::missing("query.native", ref), "Native", id));
      }
      return Status::pushed(ref.backend, {ref});
    }
    case NK::Values: return Status::anywhere();
    case NK::Input:
      return std::unexpected(PlanError::refused("an Input leaf in a logical plan (only the planner creates them)", id));
    case NK::Invoke:
      if (n.get<node::Invoke>()->input) {
        return std::unexpected(PlanError::refused(
            "an Invoke with a default plan (no lazily-run fragment binding in the IR; see README)", id));
      }
      return Status::residual(Reason::of(Reason::Kind::ServerOperation));
    // visit sends the root through here too, so a Batch given to run as its root is refused after
    // its children have been visited.
    case NK::Batch: return std::unexpected(PlanError::refused("a Batch below the root", id));
    case NK::Filter: return filter(id, *n.get<node::Filter>());
    case NK::Insert:
    case NK::Update:
    case NK::Delete:
    case NK::Upsert: return write(id, n);
    case NK::Check: return check_node(*n.get<node::Check>());
    default: return common(id, n, nested);
  }
}

// The path for kinds without a rule of their own. The node is pushed only if its inputs and
// sub-plans agree on one backend and that backend's capabilities cover it.
std::expected<Status, PlanError> Analyzer::common(PlanId id, const ir::plan::PlanNode& n, bool nested) {
  Gather g = gather_children(n);
  if (g.mixed) return Status::residual(Reason::of(Reason::Kind::MixedBackends));
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  // Reached when no input is pushed, as for a Project over Values. Sub-plans are added later, so a
  // backend found only in one of them does not help.
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  if (has_subplans_) {
    if (auto r = add_expr_sources(g, n.exprs())) return Status::residual(std::move(*r));
  }
  auto row = context_row(id, n);
  if (!row) return std::unexpected(std::move(row.error()));
  // Computed after the sub-plans' sources have joined g, so the capability checks cover those
  // sources as well as the inputs'.
  const caps::Need need = cache_.need(g.sources);
  if (auto r = kind_checks(n, need, *row, nested); !r) return Status::residual(std::move(r.error()));
  // An input that runs anywhere must be sent along to the backend: a Join of a pushed Scan with
  // Values is pushed only if query.values is supported.
  if (g.saw_anywhere) {
    if (auto r = require(need, "query.values", query_flag(&cap::QueryCapabilities::values)); !r) {
      return Status::residual(std::move(r.error()));
    }
  }
  if (!g.backend) fatal("a pushed node without a gathered backend");
  return Status::pushed(*g.backend, std::move(g.sources));
}

}  // namespace velid_webdata_planner::analyze::internal

namespace velid_webdata_planner::analyze {

using internal::Analyzer;
using internal::fatal;
using ir::id::PlanId;

// Valid only for nodes that visit has finished; asking for any other aborts.
const Status& Analysis::status(PlanId node) const {
  auto it = statuses.find(node);
  if (it == statuses.end()) fatal("a node the analysis never reached");
  return it->second;
}

// Unlike status, a missing entry is an ordinary answer here and gives null. The pointer refers
// into splits and lasts as long as that entry.
const Split* Analysis::split(PlanId node) const {
  auto it = splits.find(node);
  return it == splits.end() ? nullptr : &it->second;
}

std::expected<Analysis, PlanError> run(const ir::plan::Plan& plan, PlanId root,
                                       const velid_webdata_validate::validate::Validated& validated,
                                       const ir::source::SchemaCatalog& schema, const caps::CapsCache& cache,
                                       const Options& options) {
  Analyzer a(plan, validated, schema, cache, options);
  // On an error the partly filled analysis is discarded, so a caller gets either a complete result
  // or none.
  if (auto r = a.visit(root, false); !r) return std::unexpected(std::move(r.error()));
  return a.take();
}

}  // namespace velid_webdata_planner::analyze
