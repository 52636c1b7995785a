#include "velid-webdata/planner/analyze.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/text/text.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/validate/types.h"

namespace velid_webdata_planner::analyze {

namespace {

namespace cap = ir::capabilities;
namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::SourceRef;
using NK = ir::plan::PlanNode::Kind;
using Check = caps::Check;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "planner: broken invariant: %s\n", what);
  std::abort();
}

std::unexpected<Reason> missing(std::string path, const SourceRef& s) {
  return std::unexpected(Reason::missing(std::move(path), s));
}

// Every source of the need must pass the test; the first that does not is named.
template <class Test>
Check require(const caps::Need& need, std::string_view path, Test test) {
  for (const auto& [s, c] : need.pairs()) {
    if (!test(*c)) return missing(std::string(path), *s);
  }
  return {};
}

bool has_query(const cap::Capabilities& c) { return c.query.has_value(); }

struct Gather {
  std::optional<ir::source::BackendId> backend;
  std::set<SourceRef> sources;
  bool saw_anywhere = false;
  bool saw_residual = false;
  bool mixed = false;

  void add(const ir::source::BackendId& b, const std::set<SourceRef>& s) {
    if (!backend || *backend == b) {
      backend = b;
    } else {
      mixed = true;
    }
    sources.insert(s.begin(), s.end());
  }
};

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
  for (PlanId id : ir::plan::reachable(plan, root)) {
    for (ExprId top : plan.node(id).exprs()) {
      std::vector<ExprId> stack{top};
      while (!stack.empty()) {
        const ex::Expr& x = plan.arena().get(stack.back());
        stack.pop_back();
        if (const auto* a = x.get<ex::Arith>(); a != nullptr && a->op != ex::ArithOp::DivBy) return true;
        if (const auto* c = x.get<ex::Call>(); c != nullptr && c->func == ex::Func::Substring) return true;
        if (x.get<ex::Neg>() != nullptr) return true;
        for (ExprId c : x.children()) stack.push_back(c);
      }
    }
  }
  return false;
}

bool plain_column(const ex::Expr& x) {
  const auto* f = x.get<ex::Field>();
  return f != nullptr && !f->var && f->path.size() == 1;
}

bool literal_or_param(const ex::Expr& x) { return x.get<ex::Literal>() != nullptr || x.get<ex::Param>() != nullptr; }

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
    case NK::Count: return n.children().front();
    default: return std::nullopt;
  }
}

std::string_view write_kind(NK k) {
  switch (k) {
    case NK::Insert: return "Insert";
    case NK::Update: return "Update";
    case NK::Delete: return "Delete";
    default: return "Upsert";
  }
}

std::string text_of(const ir::arena::ExprArena& arena, ExprId e) {
  std::string out;
  velid_webdata_text::text::write_expr(out, arena, e);
  return out;
}

// A test on one capability group's flag, for `require`.
auto query_flag(bool cap::QueryCapabilities::*flag) {
  return [flag](const cap::Capabilities& c) { return c.query && c.query.value().*flag; };
}
auto aggregate_flag(bool cap::AggregateCapabilities::*flag) {
  return
      [flag](const cap::Capabilities& c) { return c.query && c.query->aggregate && c.query->aggregate.value().*flag; };
}
auto mutation_flag(bool cap::MutationCapabilities::*flag) {
  return [flag](const cap::Capabilities& c) { return c.mutation && c.mutation.value().*flag; };
}
bool has_aggregate(const cap::Capabilities& c) { return c.query && c.query->aggregate; }

struct ExprSources {
  std::optional<ir::source::BackendId> backend;
  std::set<SourceRef> sources;
};

class Analyzer {
 public:
  Analyzer(const ir::plan::Plan& plan, const velid_webdata_validate::validate::Validated& validated,
           const ir::source::SchemaCatalog& schema, const caps::CapsCache& cache, const Options& options)
      : plan_(plan), validated_(validated), schema_(schema), cache_(cache), options_(options) {}

  std::expected<void, PlanError> visit(PlanId id, bool nested);
  Analysis take() { return std::move(analysis_); }

 private:
  std::expected<Status, PlanError> decide(PlanId id, bool nested);
  std::expected<Status, PlanError> filter(PlanId id, const node::Filter& f);
  std::expected<Status, PlanError> common(PlanId id, const ir::plan::PlanNode& n, bool nested);
  std::expected<Status, PlanError> write(PlanId id, const ir::plan::PlanNode& n);
  std::expected<Status, PlanError> check_node(const node::Check& c);
  Check kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row, bool nested);
  Check aggregate(const node::Aggregate& a, const caps::Need& need, const ir::source::RowType& row);
  Check window(const node::Window& w, const caps::Need& need, const ir::source::RowType& row);
  Check expand(const node::Expand& e, const caps::Need& need);
  Check traverse(const node::Traverse& t, const caps::Need& need, const ir::source::RowType& row);
  Check write_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row);
  Check selector(const caps::Need& need, const ir::source::RowType& row, const ir::plan::Selector& s);
  Check precondition(const caps::Need& need, const ir::source::RowType& row,
                     const std::optional<ir::plan::Precondition>& p);
  Check group_key(const caps::Need& need, const ir::source::RowType& row, ExprId e,
                  const std::optional<ir::collation::Collation>& collation);
  Check agg_func(const caps::Need& need, const ir::source::RowType& row, const ir::plan::AggFunc& f,
                 std::optional<ExprId> arg, const std::optional<ir::collation::Collation>& collation);
  Check sort_keys(const caps::Need& need, const ir::source::RowType& row, const std::vector<ir::plan::SortKey>& keys);
  velid_webdata_typing::typing::Typing typing(const ir::source::RowType& row, ExprId e, bool predicate) const;
  Check expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate = false) const;
  Gather gather(const std::vector<PlanId>& ids) const;
  std::expected<ExprSources, Reason> expr_sources(ExprId e) const;
  std::optional<Reason> add_expr_sources(Gather& g, const std::vector<ExprId>& exprs) const;
  std::expected<ir::source::RowType, PlanError> context_row(PlanId id, const ir::plan::PlanNode& n) const;
  void prepare_decorrelations(PlanId id, const ir::plan::PlanNode& n);
  void record_decorrelations(const std::vector<ExprId>& exprs, const std::set<SourceRef>& sources);

  const ir::plan::Plan& plan_;
  const velid_webdata_validate::validate::Validated& validated_;
  const ir::source::SchemaCatalog& schema_;
  const caps::CapsCache& cache_;
  const Options& options_;
  Analysis analysis_;
  std::map<ExprId, caps::Decorrelation> decorrelations_;
};

velid_webdata_typing::typing::Typing Analyzer::typing(const ir::source::RowType& row, ExprId e, bool predicate) const {
  const velid_webdata_validate::types::RowCatalog catalog(row, schema_, validated_.row_types());
  return predicate ? velid_webdata_typing::typing::check_predicate(plan_.arena(), e, catalog)
                   : velid_webdata_typing::typing::check(plan_.arena(), e, catalog);
}

Check Analyzer::expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate) const {
  const auto t = typing(row, e, predicate);
  return caps::ExprCheck(plan_.arena(), t.types, need, &decorrelations_).check(e);
}

Gather Analyzer::gather(const std::vector<PlanId>& ids) const {
  Gather g;
  for (PlanId id : ids) {
    const Status& s = analysis_.status(id);
    switch (s.kind) {
      case Status::Kind::Pushed: g.add(s.backend, s.sources); break;
      case Status::Kind::Anywhere: g.saw_anywhere = true; break;
      case Status::Kind::Residual: g.saw_residual = true; break;
    }
  }
  return g;
}

std::expected<ExprSources, Reason> Analyzer::expr_sources(ExprId e) const {
  Gather g;
  for (const SubEntry& sp : subplans(plan_, e)) {
    const Status& s = analysis_.status(sp.plan);
    if (s.kind != Status::Kind::Pushed) return std::unexpected(Reason::of(Reason::Kind::SubplanResidual));
    if (s.sources.empty()) fatal("a pushed sub-plan that reads no source");
    if (can_raise(plan_, sp.plan)) {
      return std::unexpected(
          Reason::missing("query.filter.subquery (over a sub-plan that can fail)", *s.sources.begin()));
    }
    g.add(s.backend, s.sources);
  }
  if (g.mixed) return std::unexpected(Reason::of(Reason::Kind::MixedBackends));
  return ExprSources{g.backend, std::move(g.sources)};
}

std::optional<Reason> Analyzer::add_expr_sources(Gather& g, const std::vector<ExprId>& exprs) const {
  for (ExprId e : exprs) {
    auto s = expr_sources(e);
    if (!s) return std::move(s.error());
    if (s->backend) g.add(*s->backend, s->sources);
  }
  if (g.mixed) return Reason::of(Reason::Kind::MixedBackends);
  return std::nullopt;
}

std::expected<ir::source::RowType, PlanError> Analyzer::context_row(PlanId id, const ir::plan::PlanNode& n) const {
  using ir::source::Column;
  using ir::source::ColumnType;
  if (const auto* j = n.get<node::Join>()) {
    auto left = validated_.row_type(j->left);
    if (!left) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, j->left));
    auto right = validated_.row_type(j->right);
    if (!right) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, j->right));
    const bool full = j->kind == ir::plan::JoinKind::Full;
    return ir::source::RowType::make(
        {Column{ColumnType::nested_row(*left), j->left_name, full},
         Column{ColumnType::nested_row(*right), j->right_name, full || j->kind == ir::plan::JoinKind::Left}});
  }
  std::optional<SourceRef> target;
  if (const auto* u = n.get<node::Update>()) target = u->target;
  if (const auto* d = n.get<node::Delete>()) target = d->target;
  if (target) {
    auto info = schema_.source(*target);
    if (!info) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, id));
    return ir::source::RowType::from_decls(info->columns);
  }
  const auto kids = n.children();
  if (kids.empty()) return ir::source::RowType{};
  auto row = validated_.row_type(kids.front());
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, kids.front()));
  return *row;
}

// Exists correlated on one key over a Scan (through Filters) may reach a
// backend without correlated sub-queries as an In over the inner key.
void Analyzer::prepare_decorrelations(PlanId id, const ir::plan::PlanNode& n) {
  const auto exprs = n.exprs();
  if (std::none_of(exprs.begin(), exprs.end(), [&](ExprId e) { return has_correlated_exists(plan_, e); })) return;
  const auto row = context_row(id, n);
  if (!row) return;
  using SK = ir::types::ScalarType::Kind;
  for (ExprId top : exprs) {
    std::vector<ExprId> stack{top};
    while (!stack.empty()) {
      const ExprId e = stack.back();
      stack.pop_back();
      const ex::Expr& x = plan_.arena().get(e);
      for (ExprId c : x.children()) stack.push_back(c);
      const auto* exists = x.get<ex::Exists>();
      if (exists == nullptr || exists->sub.correlation.size() != 1) continue;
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
        case SK::Json: continue;
        default: break;
      }
      if (!(t == outer->type.type.scalar)) continue;
      caps::Decorrelation d{inner->type.type, std::nullopt};
      if (t.kind == SK::String) d.collation = key.collation.value_or(ir::collation::Collation::codepoint());
      decorrelations_.insert_or_assign(e, std::move(d));
    }
  }
}

void Analyzer::record_decorrelations(const std::vector<ExprId>& exprs, const std::set<SourceRef>& sources) {
  if (decorrelations_.empty()) return;
  const caps::Need need = cache_.need(sources);
  const bool correlated = std::all_of(need.pairs().begin(), need.pairs().end(), [](const caps::Need::Pair& p) {
    return p.second->query && p.second->query->filter && p.second->query->filter->correlated_subquery;
  });
  if (correlated) return;
  for (ExprId top : exprs) {
    std::vector<ExprId> stack{top};
    while (!stack.empty()) {
      const ExprId e = stack.back();
      stack.pop_back();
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
  const auto kids = n.children();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    bool child_nested = false;
    if (const auto* e = n.get<node::Expand>(); e != nullptr && kids[i] == e->inner) {
      child_nested = true;
    } else if (main && kids[i] == *main) {
      child_nested = nested;
    }
    if (auto r = visit(kids[i], child_nested); !r) return r;
  }
  for (ExprId e : n.exprs()) {
    for (const SubEntry& sp : subplans(plan_, e)) {
      if (auto r = visit(sp.plan, false); !r) return r;
    }
  }
  prepare_decorrelations(id, n);
  auto status = decide(id, nested);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->kind == Status::Kind::Pushed) record_decorrelations(n.exprs(), status->sources);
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

std::expected<Status, PlanError> Analyzer::common(PlanId id, const ir::plan::PlanNode& n, bool nested) {
  Gather g = gather(n.children());
  if (g.mixed) return Status::residual(Reason::of(Reason::Kind::MixedBackends));
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  if (auto r = add_expr_sources(g, n.exprs())) return Status::residual(std::move(*r));
  auto row = context_row(id, n);
  if (!row) return std::unexpected(std::move(row.error()));
  const caps::Need need = cache_.need(g.sources);
  if (auto r = kind_checks(n, need, *row, nested); !r) return Status::residual(std::move(r.error()));
  if (g.saw_anywhere) {
    if (auto r = require(need, "query.values", query_flag(&cap::QueryCapabilities::values)); !r) {
      return Status::residual(std::move(r.error()));
    }
  }
  if (!g.backend) fatal("a pushed node without a gathered backend");
  return Status::pushed(*g.backend, g.sources);
}

Check Analyzer::sort_keys(const caps::Need& need, const ir::source::RowType& row,
                          const std::vector<ir::plan::SortKey>& keys) {
  for (const auto& key : keys) {
    const auto t = typing(row, key.expr, false);
    if (auto r = need.sort_key(plan_.arena(), t.types, key); !r) return r;
  }
  return {};
}

Check Analyzer::kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row,
                            bool nested) {
  switch (n.kind_of()) {
    case NK::Project: {
      if (auto r = require(need, "query", has_query); !r) return r;
      for (const auto& item : n.get<node::Project>()->items) {
        if (plain_column(plan_.arena().get(item.expr))) continue;
        if (auto r = require(need, "query.computed_fields", query_flag(&cap::QueryCapabilities::computed_fields)); !r) {
          return r;
        }
        if (auto r = expr(need, row, item.expr); !r) return r;
      }
      return {};
    }
    case NK::Join: {
      const auto* j = n.get<node::Join>();
      using JK = ir::plan::JoinKind;
      static constexpr std::string_view paths[] = {"relationships.join.inner", "relationships.join.left",
                                                   "relationships.join.full", "relationships.join.semi",
                                                   "relationships.join.anti"};
      const JK kind = j->kind;
      if (auto r = require(need, paths[static_cast<int>(kind)],
                           [kind](const cap::Capabilities& c) {
                             if (!c.relationships) return false;
                             const auto& rel = *c.relationships;
                             switch (kind) {
                               case JK::Inner: return rel.join_inner;
                               case JK::Left: return rel.join_left;
                               case JK::Full: return rel.join_full;
                               case JK::Semi: return rel.join_semi;
                               case JK::Anti: return rel.join_anti;
                             }
                             return false;
                           });
          !r) {
        return r;
      }
      return expr(need, row, j->on, true);
    }
    case NK::Expand: return expand(*n.get<node::Expand>(), need);
    case NK::Aggregate: return aggregate(*n.get<node::Aggregate>(), need, row);
    case NK::Window: return window(*n.get<node::Window>(), need, row);
    case NK::Traverse: return traverse(*n.get<node::Traverse>(), need, row);
    case NK::Union: return require(need, "query.union", query_flag(&cap::QueryCapabilities::union_));
    case NK::Search: {
      const bool text = n.get<node::Search>()->query->kind == ir::plan::SearchQuery::Kind::Text;
      return require(need, text ? "query.search.text" : "query.search.vector", [text](const cap::Capabilities& c) {
        return c.query && c.query->search && (text ? c.query->search->text : c.query->search->vector);
      });
    }
    case NK::Sort: {
      if (auto r = require(need, "query.sort", [](const cap::Capabilities& c) { return c.query && c.query->sort; });
          !r) {
        return r;
      }
      return sort_keys(need, row, n.get<node::Sort>()->keys);
    }
    case NK::Page: {
      const bool offset = n.get<node::Page>()->window.kind == ir::plan::PageWindow::Kind::Offset;
      if (auto r = require(need, offset ? "query.page.offset" : "query.page.keyset",
                           [offset](const cap::Capabilities& c) {
                             return c.query && c.query->page &&
                                    (offset ? c.query->page->offset : c.query->page->keyset);
                           });
          !r) {
        return r;
      }
      if (!nested) return {};
      return require(need, "query.page.nested",
                     [](const cap::Capabilities& c) { return c.query && c.query->page && c.query->page->nested; });
    }
    case NK::Count:
      if (n.get<node::Count>()->mode == ir::plan::CountMode::Exact) {
        return require(need, "query.count.exact", query_flag(&cap::QueryCapabilities::count_exact));
      }
      return require(need, "query", has_query);
    default: fatal("a row operator outside the analysis table");
  }
}

Check Analyzer::group_key(const caps::Need& need, const ir::source::RowType& row, ExprId e,
                          const std::optional<ir::collation::Collation>& collation) {
  const auto t = typing(row, e, false);
  if (auto r = caps::ExprCheck(plan_.arena(), t.types, need, &decorrelations_).check(e); !r) return r;
  const auto ty = t.types.get(e);
  if (auto r = need.ty(ty, cap::TypeUse::Equality); !r) return r;
  if (collation) return need.collation(*collation, cap::ComparisonKind::Equality);
  if (ty && ty->kind == ir::types::Type::Kind::Scalar && ty->scalar.kind == ir::types::ScalarType::Kind::String) {
    return need.collation(ir::collation::Collation::codepoint(), cap::ComparisonKind::Equality);
  }
  return {};
}

Check Analyzer::agg_func(const caps::Need& need, const ir::source::RowType& row, const ir::plan::AggFunc& f,
                         std::optional<ExprId> arg, const std::optional<ir::collation::Collation>& collation) {
  if (!arg) return {};
  using AK = ir::plan::AggFunc::Kind;
  const auto ty = typing(row, *arg, false).types.get(*arg);
  switch (f.kind) {
    case AK::Sum: return need.ty(ty, cap::TypeUse::Sum);
    case AK::Avg: return need.ty(ty, cap::TypeUse::Average);
    case AK::Min:
    case AK::Max:
      if (auto r = need.ty(ty, cap::TypeUse::Ordering); !r) return r;
      if (collation) return need.collation(*collation, cap::ComparisonKind::Ordering);
      return {};
    default: return {};
  }
}

Check Analyzer::aggregate(const node::Aggregate& a, const caps::Need& need, const ir::source::RowType& row) {
  using AK = ir::plan::AggFunc::Kind;
  if (auto r = require(need, "query.aggregate", has_aggregate); !r) return r;
  if (!a.keys.empty()) {
    if (auto r = require(need, "query.aggregate.group_by", aggregate_flag(&cap::AggregateCapabilities::group_by)); !r) {
      return r;
    }
    for (const auto& k : a.keys) {
      if (auto r = group_key(need, row, k.expr, k.collation); !r) return r;
    }
  }
  for (const auto& m : a.measures) {
    if (m.distinct) {
      if (auto r = require(need, "query.aggregate.distinct", aggregate_flag(&cap::AggregateCapabilities::distinct));
          !r) {
        return r;
      }
      if (m.arg) {
        if (auto r = need.ty(typing(row, *m.arg, false).types.get(*m.arg), cap::TypeUse::Equality); !r) return r;
      }
      if (m.collation) {
        if (auto r = need.collation(*m.collation, cap::ComparisonKind::Equality); !r) return r;
      }
    }
    if (m.filter) {
      if (auto r = require(need, "query.aggregate.filter", aggregate_flag(&cap::AggregateCapabilities::filter)); !r) {
        return r;
      }
      if (auto r = expr(need, row, *m.filter, true); !r) return r;
    }
    if (m.func.kind == AK::Concat) {
      if (auto r = require(need, "query.aggregate.ordered_concat",
                           aggregate_flag(&cap::AggregateCapabilities::ordered_concat));
          !r) {
        return r;
      }
      if (m.distinct && !m.order.empty()) {
        const std::string arg = m.arg ? text_of(plan_.arena(), *m.arg) : std::string();
        for (const auto& k : m.order) {
          if (!m.arg || text_of(plan_.arena(), k.expr) != arg || !(k.collation == m.collation)) {
            if (need.empty()) return {};
            return missing("query.aggregate.ordered_concat (distinct, ordered beyond its argument)",
                           *need.pairs().front().first);
          }
        }
      }
      if (auto r = sort_keys(need, row, m.order); !r) return r;
    } else if (m.func.kind == AK::First) {
      if (auto r = require(need, "query.aggregate.ordered_first",
                           aggregate_flag(&cap::AggregateCapabilities::ordered_first));
          !r) {
        return r;
      }
      if (auto r = sort_keys(need, row, m.order); !r) return r;
    }
    if (auto r = agg_func(need, row, m.func, m.arg, m.collation); !r) return r;
    if (m.arg) {
      if (auto r = expr(need, row, *m.arg); !r) return r;
    }
  }
  return {};
}

Check Analyzer::window(const node::Window& w, const caps::Need& need, const ir::source::RowType& row) {
  if (auto r = require(need, "query.window", query_flag(&cap::QueryCapabilities::window)); !r) return r;
  for (const auto& k : w.partition) {
    if (auto r = group_key(need, row, k.expr, k.collation); !r) return r;
  }
  if (auto r = sort_keys(need, row, w.order); !r) return r;
  for (const auto& f : w.functions) {
    if (f.func.kind == ir::plan::WindowFunc::Kind::Aggregate) {
      if (auto r = require(need, "query.aggregate", has_aggregate); !r) return r;
      if (auto r = agg_func(need, row, f.func.aggregate, f.arg, std::nullopt); !r) return r;
    }
    if (f.arg) {
      if (auto r = expr(need, row, *f.arg); !r) return r;
    }
  }
  return {};
}

// The expanded side read in one statement with its parents: from the top an
// optional count-only Aggregate or Page, then Sort, then Count, then any
// Filters, Projects and Expands down to a Scan.
bool correlated_shape_ok(const ir::plan::Plan& plan, PlanId child, bool nested_pages) {
  int stage = 0;
  bool passed_expand = false;
  PlanId id = child;
  for (;;) {
    const ir::plan::PlanNode& n = plan.node(id);
    switch (n.kind_of()) {
      case NK::Filter: stage = 4; break;
      case NK::Project: break;
      case NK::Expand: passed_expand = true; break;
      case NK::Page:
        if (n.get<node::Page>()->window.kind != ir::plan::PageWindow::Kind::Offset || stage != 0 ||
            (passed_expand && !nested_pages)) {
          return false;
        }
        stage = 2;
        break;
      case NK::Sort:
        if (stage >= 3) return false;
        stage = 3;
        break;
      case NK::Count:
        if (stage >= 4) return false;
        stage = 4;
        break;
      case NK::Aggregate: {
        const auto* a = n.get<node::Aggregate>();
        if (id != child || !a->keys.empty()) return false;
        for (const auto& m : a->measures) {
          if (m.func.kind != ir::plan::AggFunc::Kind::Count || m.arg || m.filter || m.distinct) return false;
        }
        stage = 4;
        break;
      }
      case NK::Scan: return true;
      default: return false;
    }
    id = n.children().front();
  }
}

Check Analyzer::expand(const node::Expand& e, const caps::Need& need) {
  if (auto r = require(need, "relationships.expand",
                       [](const cap::Capabilities& c) { return c.relationships && c.relationships->expand; });
      !r) {
    return r;
  }
  const bool one_statement = std::all_of(need.pairs().begin(), need.pairs().end(), [](const caps::Need::Pair& p) {
    return p.second->statement && p.second->statement->nested_read_in_one_statement;
  });
  // The capability record declares neither lateral reads nor nested pages, so
  // the correlated shape applies and pages below a passed Expand are refused.
  if (one_statement && !correlated_shape_ok(plan_, e.inner, false) && !need.empty()) {
    return missing("statement.nested_read_in_one_statement (sub-plan shape)", *need.pairs().front().first);
  }
  const auto* target = need.of(e.nav->target);
  if (target != nullptr && target->statement && target->statement->nested_lookup &&
      !target->statement->nested_lookup->serves(e.nav->keys)) {
    return missing("statement.nested_lookup (the navigation's keys are not indexed)", e.nav->target);
  }
  return {};
}

Check Analyzer::traverse(const node::Traverse& t, const caps::Need& need, const ir::source::RowType& row) {
  if (auto r = require(need, "query.traverse", query_flag(&cap::QueryCapabilities::traverse)); !r) return r;
  const ir::source::Column* key = row.get(t.spec->key.view());
  std::optional<ir::types::Type> key_type;
  if (key != nullptr && key->type.is_type() && key->type.kind != ir::source::ColumnType::Kind::Null) {
    key_type = key->type.type;
  }
  const bool string_key = key_type && key_type->kind == ir::types::Type::Kind::Scalar &&
                          key_type->scalar.kind == ir::types::ScalarType::Kind::String;
  const auto collation = t.spec->collation.value_or(ir::collation::Collation::codepoint());
  if (auto r = need.ty(key_type, cap::TypeUse::Equality); !r) return r;
  if (string_key) {
    if (auto r = need.collation(collation, cap::ComparisonKind::Equality); !r) return r;
  }
  if (t.root) {
    if (auto r = expr(need, row, *t.root, true); !r) return r;
  }
  if (t.spec->rank) {
    if (auto r = require(need, "query.traverse_order", query_flag(&cap::QueryCapabilities::traverse_order)); !r) {
      return r;
    }
    if (auto r = require(need, "query.sort", [](const cap::Capabilities& c) { return c.query && c.query->sort; }); !r) {
      return r;
    }
    if (auto r = sort_keys(need, row, t.spec->rank->siblings); !r) return r;
    if (auto r = need.ty(key_type, cap::TypeUse::Ordering); !r) return r;
    if (string_key) return need.collation(collation, cap::ComparisonKind::Sort);
  }
  return {};
}

Check Analyzer::selector(const caps::Need& need, const ir::source::RowType& row, const ir::plan::Selector& s) {
  if (s.kind == ir::plan::Selector::Kind::Keys) {
    for (const auto& k : s.keys) {
      if (literal_or_param(plan_.arena().get(k.expr))) continue;
      if (auto r = expr(need, row, k.expr); !r) return r;
    }
    return {};
  }
  if (auto r = require(need, "mutation.by_criteria", mutation_flag(&cap::MutationCapabilities::by_criteria)); !r) {
    return r;
  }
  return expr(need, row, s.expr, true);
}

Check Analyzer::precondition(const caps::Need& need, const ir::source::RowType& row,
                             const std::optional<ir::plan::Precondition>& p) {
  if (!p) return {};
  if (p->kind != ir::plan::Precondition::Kind::If) {
    return require(need, "mutation.preconditions.etag_version_column or etag_derived", [](const cap::Capabilities& c) {
      return c.mutation && (c.mutation->etag_version_column || c.mutation->etag_derived);
    });
  }
  if (auto r = require(need, "mutation.preconditions.expected_values",
                       mutation_flag(&cap::MutationCapabilities::preconditions_expected_values));
      !r) {
    return r;
  }
  return expr(need, row, p->expr, true);
}

Check Analyzer::write_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row) {
  auto returning = [&](ir::plan::Returning r) -> Check {
    if (r == ir::plan::Returning::Nothing) return {};
    return require(need, "mutation.returning", mutation_flag(&cap::MutationCapabilities::returning));
  };
  if (const auto* i = n.get<node::Insert>()) {
    if (auto r = require(need, "mutation.insert", mutation_flag(&cap::MutationCapabilities::insert)); !r) return r;
    return returning(i->returning);
  }
  if (const auto* u = n.get<node::Upsert>()) {
    if (auto r = require(need, "mutation.upsert", mutation_flag(&cap::MutationCapabilities::upsert)); !r) return r;
    return returning(u->returning);
  }
  if (const auto* u = n.get<node::Update>()) {
    if (auto r = require(need, "mutation.update", mutation_flag(&cap::MutationCapabilities::update)); !r) return r;
    if (!u->increments.empty()) {
      if (auto r =
              require(need, "mutation.atomic_increment", mutation_flag(&cap::MutationCapabilities::atomic_increment));
          !r) {
        return r;
      }
    }
    if (auto r = selector(need, row, u->selector); !r) return r;
    for (const auto& a : u->set) {
      if (literal_or_param(plan_.arena().get(a.expr))) continue;
      if (auto r = expr(need, row, a.expr); !r) return r;
    }
    if (auto r = precondition(need, row, u->precondition); !r) return r;
    return returning(u->returning);
  }
  const auto* d = n.get<node::Delete>();
  if (auto r = require(need, "mutation.delete", mutation_flag(&cap::MutationCapabilities::delete_)); !r) return r;
  if (auto r = selector(need, row, d->selector); !r) return r;
  return precondition(need, row, d->precondition);
}

// Writes run inside the backend that owns the target, or not at all.
std::expected<Status, PlanError> Analyzer::write(PlanId id, const ir::plan::PlanNode& n) {
  const std::string_view what = write_kind(n.kind_of());
  auto fail = [&](Reason r) { return std::unexpected(PlanError::must_run_on_backend(std::move(r), what, id)); };
  const SourceRef target = *caps::source_of(n);
  if (target.backend == ir::source::BackendId::residual()) {
    return std::unexpected(PlanError::refused("a write to an entity set the residual executor owns", id));
  }
  Gather g;
  g.add(target.backend, {target});
  enum class In : std::uint8_t { None, Literal, Query, Residual } in = In::None;
  std::optional<PlanId> input;
  if (const auto* i = n.get<node::Insert>()) input = i->input;
  if (const auto* u = n.get<node::Upsert>()) input = u->input;
  if (input) {
    const Status& s = analysis_.status(*input);
    switch (s.kind) {
      case Status::Kind::Pushed:
        g.add(s.backend, s.sources);
        in = In::Query;
        break;
      case Status::Kind::Anywhere: in = In::Literal; break;
      case Status::Kind::Residual: in = In::Residual; break;
    }
  }
  if (const auto* i = n.get<node::Insert>()) {
    for (const auto& nested : i->nested) {
      const Status& s = analysis_.status(nested.plan);
      if (s.kind == Status::Kind::Anywhere) fatal("a nested insert that is not a write");
      if (s.kind == Status::Kind::Residual) return fail(s.reason);
      g.add(s.backend, s.sources);
    }
  }
  if (auto r = add_expr_sources(g, n.exprs())) return fail(std::move(*r));
  if (g.mixed) return fail(Reason::of(Reason::Kind::MixedBackends));
  const caps::Need need = cache_.need(g.sources);
  auto row = context_row(id, n);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<Reason> held;
  if (in == In::Query &&
      !require(need, "mutation.insert_from_query", mutation_flag(&cap::MutationCapabilities::insert_from_query))) {
    if (require(need, "query.values", query_flag(&cap::QueryCapabilities::values))) {
      analysis_.cut_inputs.insert(*input);
    } else {
      held = require(need, "mutation.insert_from_query", mutation_flag(&cap::MutationCapabilities::insert_from_query))
                 .error();
    }
  }
  if (auto r = write_checks(n, need, *row); !r) return fail(std::move(r.error()));
  if (in == In::Residual) {
    if (auto r = require(need, "query.values", query_flag(&cap::QueryCapabilities::values)); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (held) return fail(std::move(*held));
  return Status::pushed(*g.backend, g.sources);
}

// Record rules run in the backend when it can, else in memory.
std::expected<Status, PlanError> Analyzer::check_node(const node::Check& c) {
  Gather g = gather({c.input});
  if (g.mixed) return Status::residual(Reason::of(Reason::Kind::MixedBackends));
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  std::vector<ExprId> exprs;
  for (const auto& rule : c.rules) {
    exprs.push_back(rule.when);
    for (const auto& p : rule.params) exprs.push_back(p.expr);
  }
  if (c.row) exprs.push_back(*c.row);
  if (auto r = add_expr_sources(g, exprs)) return Status::residual(std::move(*r));
  const auto row = validated_.row_type(c.input);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, c.input));
  const caps::Need need = cache_.need(g.sources);
  auto checks = [&]() -> Check {
    if (auto r = require(need, "mutation.check", mutation_flag(&cap::MutationCapabilities::check)); !r) return r;
    if (auto r = require(need, "query.computed_fields", query_flag(&cap::QueryCapabilities::computed_fields)); !r) {
      return r;
    }
    for (const auto& rule : c.rules) {
      if (auto r = expr(need, *row, rule.when, true); !r) return r;
      for (const auto& p : rule.params) {
        if (auto r = expr(need, *row, p.expr); !r) return r;
      }
    }
    if (c.row) {
      if (auto r = expr(need, *row, *c.row); !r) return r;
    }
    if (g.saw_anywhere) return require(need, "query.values", query_flag(&cap::QueryCapabilities::values));
    return {};
  };
  if (auto r = checks(); !r) return Status::residual(std::move(r.error()));
  return Status::pushed(*g.backend, g.sources);
}

std::expected<Status, PlanError> Analyzer::filter(PlanId id, const node::Filter& f) {
  const Gather g = gather({f.input});
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  const auto row = validated_.row_type(f.input);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, f.input));
  const auto t = typing(*row, f.predicate, true);

  std::vector<ExprId> conjuncts;
  if (const auto* a = plan_.arena().get(f.predicate).get<ex::And>()) {
    conjuncts = a->operands;
  } else {
    conjuncts = {f.predicate};
  }
  std::vector<std::pair<ExprId, std::set<SourceRef>>> pushable;
  std::vector<std::pair<ExprId, Reason>> residual;
  for (ExprId c : conjuncts) {
    auto s = expr_sources(c);
    if (!s) {
      residual.emplace_back(c, std::move(s.error()));
    } else if (!s->backend || *s->backend == *g.backend) {
      pushable.emplace_back(c, std::move(s->sources));
    } else {
      residual.emplace_back(c, Reason::of(Reason::Kind::MixedBackends));
    }
  }
  std::set<SourceRef> sources;
  for (;;) {
    sources = g.sources;
    for (const auto& [c, s] : pushable) sources.insert(s.begin(), s.end());
    const caps::Need need = cache_.need(sources);
    const SourceRef* no_filter = nullptr;
    for (const auto& [s, c] : need.pairs()) {
      if (!c->query || !c->query->filter) {
        no_filter = s;
        break;
      }
    }
    if (no_filter != nullptr) {
      for (const auto& [c, _] : pushable) residual.emplace_back(c, Reason::missing("query.filter", *no_filter));
      pushable.clear();
      break;
    }
    std::vector<std::pair<ExprId, std::set<SourceRef>>> kept;
    for (auto& [c, s] : pushable) {
      if (auto r = caps::ExprCheck(plan_.arena(), t.types, need, &decorrelations_).check(c); !r) {
        residual.emplace_back(c, std::move(r.error()));
      } else {
        kept.emplace_back(c, std::move(s));
      }
    }
    const bool moved = kept.size() != pushable.size();
    pushable = std::move(kept);
    if (!moved) break;
  }
  if (residual.empty()) return Status::pushed(*g.backend, sources);

  auto position = [&](ExprId e) { return std::find(conjuncts.begin(), conjuncts.end(), e) - conjuncts.begin(); };
  std::stable_sort(residual.begin(), residual.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  std::vector<ExprId> pushed;
  pushed.reserve(pushable.size());
  for (const auto& [c, _] : pushable) pushed.push_back(c);
  std::stable_sort(pushed.begin(), pushed.end(), [&](ExprId a, ExprId b) { return position(a) < position(b); });
  const Reason first = residual.front().second;

  bool allowed = !pushed.empty();
  for (ExprId c : pushed) allowed = allowed && !may_fail(plan_, c, false, options_);
  if (allowed) {
    const bool some_nullable = std::any_of(pushed.begin(), pushed.end(), [&](ExprId c) { return t.nullable.get(c); });
    if (some_nullable) {
      for (const auto& [c, _] : residual) allowed = allowed && !may_fail(plan_, c, true, options_);
    }
  }
  if (allowed) {
    record_decorrelations(pushed, sources);
    Split s;
    s.pushed = pushed;
    for (const auto& [c, _] : residual) s.residual.push_back(c);
    s.reason = first;
    s.backend = *g.backend;
    analysis_.splits.insert_or_assign(id, std::move(s));
  }
  return Status::residual(first);
}

bool column_operand(const ir::plan::Plan& plan, ExprId e) { return plain_column(plan.arena().get(e)); }

}  // namespace

const Status& Analysis::status(PlanId node) const {
  auto it = statuses.find(node);
  if (it == statuses.end()) fatal("a node the analysis never reached");
  return it->second;
}

const Split* Analysis::split(PlanId node) const {
  auto it = splits.find(node);
  return it == splits.end() ? nullptr : &it->second;
}

bool may_fail(const ir::plan::Plan& plan, ExprId root, bool residual_mode, const Options& options) {
  const bool strict = residual_mode && options.strict_errors;
  std::vector<ExprId> exprs{root};
  std::vector<PlanId> subs;
  std::set<PlanId> visited;
  auto descend = [&](const ex::Expr& x) {
    for (ExprId c : x.children()) exprs.push_back(c);
  };
  auto literal_count = [&](ExprId e) {
    const auto* lit = plan.arena().get(e).get<ex::Literal>();
    return lit != nullptr && lit->value.kind() == ir::value::Value::Kind::Int64 && lit->value.as_int64() >= 0;
  };
  while (!exprs.empty() || !subs.empty()) {
    if (exprs.empty()) {
      const PlanId sp = subs.back();
      subs.pop_back();
      for (PlanId id : ir::plan::reachable(plan, sp)) {
        if (!visited.insert(id).second) continue;
        const auto& n = plan.node(id);
        if (const auto* e = n.get<node::Expand>();
            e != nullptr && e->nav->cardinality == ir::source::Cardinality::One) {
          return true;
        }
        if (const auto* a = n.get<node::Aggregate>()) {
          for (const auto& m : a->measures) {
            if (m.func.kind == ir::plan::AggFunc::Kind::Sum || m.func.kind == ir::plan::AggFunc::Kind::Avg) return true;
          }
        }
        if (const auto* p = n.get<node::Page>()) {
          if (p->window.kind == ir::plan::PageWindow::Kind::Offset) {
            if (!literal_count(p->window.skip)) return true;
            if (p->window.take && !literal_count(*p->window.take)) return true;
          } else if (!literal_count(p->window.keyset_take)) {
            return true;
          }
          continue;
        }
        for (ExprId e : n.exprs()) exprs.push_back(e);
      }
      continue;
    }
    const ExprId e = exprs.back();
    exprs.pop_back();
    const ex::Expr& x = plan.arena().get(e);
    using K = ex::Expr::Kind;
    switch (x.kind()) {
      case K::Compare: {
        const auto* c = x.get<ex::Compare>();
        if (strict && (column_operand(plan, c->lhs) || column_operand(plan, c->rhs))) return true;
        break;
      }
      case K::Like: {
        const auto* l = x.get<ex::Like>();
        if (strict && (column_operand(plan, l->input) || column_operand(plan, l->pattern))) return true;
        break;
      }
      case K::Neg: return true;
      case K::Arith:
        if (x.get<ex::Arith>()->op != ex::ArithOp::DivBy) return true;
        break;
      case K::In: {
        const auto* in = x.get<ex::In>();
        if (strict) {
          if (column_operand(plan, in->subject)) return true;
          if (in->set.kind == ex::InSet::Kind::List) {
            for (ExprId i : in->set.list) {
              if (column_operand(plan, i)) return true;
            }
          }
        }
        if (in->set.kind == ex::InSet::Kind::SubPlan) subs.push_back(in->set.sub.plan);
        break;
      }
      case K::Regex: {
        const auto* rx = x.get<ex::Regex>();
        if (strict && (column_operand(plan, rx->subject) || column_operand(plan, rx->pattern))) return true;
        const auto* lit = plan.arena().get(rx->pattern).get<ex::Literal>();
        if (lit == nullptr) return true;
        if (lit->value.is_null()) break;
        if (lit->value.kind() != ir::value::Value::Kind::String) return true;
        if (!options.regex_compiles ||
            !options.regex_compiles(lit->value.as_string().view(), rx->syntax, rx->case_mode)) {
          return true;
        }
        break;
      }
      case K::Call: {
        const auto* c = x.get<ex::Call>();
        using F = ex::Func;
        if (c->func == F::Substring || c->func == F::Ceiling || c->func == F::Floor || c->func == F::Round) return true;
        const bool collated_text = c->func == F::Contains || c->func == F::StartsWith || c->func == F::EndsWith ||
                                   c->func == F::IndexOf || c->func == F::HasSubset || c->func == F::HasSubsequence;
        if (strict && collated_text && c->collation &&
            std::any_of(c->args.begin(), c->args.end(), [&](ExprId a) { return column_operand(plan, a); })) {
          return true;
        }
        break;
      }
      case K::Exists: subs.push_back(x.get<ex::Exists>()->sub.plan); break;
      case K::Subquery: return true;
      case K::Db: {
        const auto op = x.get<ex::Db>()->op;
        if (op != ex::DbOp::ToDate && op != ex::DbOp::ToDateTime && op != ex::DbOp::ToTime) return true;
        break;
      }
      case K::Param:
        if (options.parameters.count(x.get<ex::Param>()->id) == 0) return true;
        break;
      default: break;
    }
    descend(x);
  }
  return false;
}

std::expected<Analysis, PlanError> run(const ir::plan::Plan& plan, PlanId root,
                                       const velid_webdata_validate::validate::Validated& validated,
                                       const ir::source::SchemaCatalog& schema, const caps::CapsCache& cache,
                                       const Options& options) {
  Analyzer a(plan, validated, schema, cache, options);
  if (auto r = a.visit(root, false); !r) return std::unexpected(std::move(r.error()));
  return a.take();
}

}  // namespace velid_webdata_planner::analyze
