#include "velid-webdata/planner/analyze.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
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

// The sub-plans the expression tree refers to, in child order.
std::vector<PlanId> subplans(const ir::plan::Plan& plan, ExprId root) {
  std::vector<PlanId> out;
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId e = stack.back();
    stack.pop_back();
    const ex::Expr& x = plan.arena().get(e);
    if (const auto* sp = x.sub_plan()) out.push_back(sp->plan);
    const auto kids = x.children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

bool plain_column(const ex::Expr& x) {
  const auto* f = x.get<ex::Field>();
  return f != nullptr && !f->var && f->path.size() == 1;
}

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
  std::expected<Status, PlanError> common(const ir::plan::PlanNode& n, bool nested);
  Check kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType* row, bool nested);
  velid_webdata_typing::typing::Typing typing(const ir::source::RowType& row, ExprId e, bool predicate) const;
  Check expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate) const;
  Gather gather(const std::vector<PlanId>& ids) const;

  const ir::plan::Plan& plan_;
  const velid_webdata_validate::validate::Validated& validated_;
  const ir::source::SchemaCatalog& schema_;
  const caps::CapsCache& cache_;
  const Options& options_;
  Analysis analysis_;
};

velid_webdata_typing::typing::Typing Analyzer::typing(const ir::source::RowType& row, ExprId e, bool predicate) const {
  const velid_webdata_validate::types::RowCatalog catalog(row, schema_, validated_.row_types());
  return predicate ? velid_webdata_typing::typing::check_predicate(plan_.arena(), e, catalog)
                   : velid_webdata_typing::typing::check(plan_.arena(), e, catalog);
}

Check Analyzer::expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate) const {
  const auto t = typing(row, e, predicate);
  return caps::ExprCheck(plan_.arena(), t.types, need).check(e);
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

std::expected<void, PlanError> Analyzer::visit(PlanId id, bool nested) {
  if (!plan_.contains(id)) fatal("a node outside its plan");
  const ir::plan::PlanNode& n = plan_.node(id);
  const auto main = main_input(n);
  const auto kids = n.children();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    bool child_nested = false;
    if (n.kind_of() == NK::Expand && i == 1) {
      child_nested = true;
    } else if (main && i == 0) {
      child_nested = nested;
    }
    if (auto r = visit(kids[i], child_nested); !r) return r;
  }
  for (ExprId e : n.exprs()) {
    for (PlanId sp : subplans(plan_, e)) {
      if (auto r = visit(sp, false); !r) return r;
    }
  }
  auto status = decide(id, nested);
  if (!status) return std::unexpected(std::move(status.error()));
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
    case NK::Upsert:
    case NK::Check: return std::unexpected(PlanError::refused("writes and checks are not planned yet", id));
    case NK::Expand:
    case NK::Aggregate:
    case NK::Window:
    case NK::Traverse:
      return std::unexpected(
          PlanError::refused("expansions, aggregates, windows and traversals are not planned yet", id));
    default: return common(n, nested);
  }
}

std::expected<Status, PlanError> Analyzer::common(const ir::plan::PlanNode& n, bool nested) {
  const Gather g = gather(n.children());
  if (g.mixed) return Status::residual(Reason::of(Reason::Kind::MixedBackends));
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  // Sub-plans inside a row operator's expressions stay in memory for now.
  for (ExprId e : n.exprs()) {
    if (!subplans(plan_, e).empty()) return Status::residual(Reason::of(Reason::Kind::SubplanResidual));
  }
  std::optional<ir::source::RowType> row;
  if (const auto main = main_input(n); main && !n.exprs().empty()) {
    row = validated_.row_type(*main);
    if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, *main));
    if (const auto* j = n.get<node::Join>()) {
      auto right = validated_.row_type(j->right);
      if (!right) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, j->right));
      row =
          ir::source::RowType::make({ir::source::Column{ir::source::ColumnType::nested_row(*row), j->left_name, false},
                                     ir::source::Column{ir::source::ColumnType::nested_row(*right), j->right_name,
                                                        j->kind != ir::plan::JoinKind::Inner}});
    }
  }
  const caps::Need need = cache_.need(g.sources);
  if (auto r = kind_checks(n, need, row ? &*row : nullptr, nested); !r) return Status::residual(std::move(r.error()));
  if (g.saw_anywhere) {
    if (auto r = require(need, "query.values", [](const cap::Capabilities& c) { return c.query && c.query->values; });
        !r) {
      return Status::residual(std::move(r.error()));
    }
  }
  return Status::pushed(*g.backend, g.sources);
}

Check Analyzer::kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType* row,
                            bool nested) {
  switch (n.kind_of()) {
    case NK::Project: {
      if (auto r = require(need, "query", has_query); !r) return r;
      for (const auto& item : n.get<node::Project>()->items) {
        if (plain_column(plan_.arena().get(item.expr))) continue;
        if (auto r = require(need, "query.computed_fields",
                             [](const cap::Capabilities& c) { return c.query && c.query->computed_fields; });
            !r) {
          return r;
        }
        if (auto r = expr(need, *row, item.expr, false); !r) return r;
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
      return expr(need, *row, j->on, true);
    }
    case NK::Union:
      return require(need, "query.union", [](const cap::Capabilities& c) { return c.query && c.query->union_; });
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
      for (const auto& key : n.get<node::Sort>()->keys) {
        const auto t = typing(*row, key.expr, false);
        if (auto r = need.sort_key(plan_.arena(), t.types, key); !r) return r;
      }
      return {};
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
        return require(need, "query.count.exact",
                       [](const cap::Capabilities& c) { return c.query && c.query->count_exact; });
      }
      return require(need, "query", has_query);
    default: fatal("a row operator outside the analysis table");
  }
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
  std::vector<ExprId> pushable;
  std::vector<std::pair<ExprId, Reason>> residual;
  for (ExprId c : conjuncts) {
    // Conjuncts with sub-plans stay in memory for now.
    if (!subplans(plan_, c).empty()) {
      residual.emplace_back(c, Reason::of(Reason::Kind::SubplanResidual));
    } else {
      pushable.push_back(c);
    }
  }
  const caps::Need need = cache_.need(g.sources);
  const SourceRef* no_filter = nullptr;
  for (const auto& [s, c] : need.pairs()) {
    if (!c->query || !c->query->filter) {
      no_filter = s;
      break;
    }
  }
  if (no_filter != nullptr) {
    for (ExprId c : pushable) residual.emplace_back(c, Reason::missing("query.filter", *no_filter));
    pushable.clear();
  } else {
    // Without sub-plans the sources do not change between passes, so one pass settles the list.
    std::vector<ExprId> kept;
    for (ExprId c : pushable) {
      if (auto r = caps::ExprCheck(plan_.arena(), t.types, need).check(c); !r) {
        residual.emplace_back(c, std::move(r.error()));
      } else {
        kept.push_back(c);
      }
    }
    pushable = std::move(kept);
  }
  if (residual.empty()) return Status::pushed(*g.backend, g.sources);

  auto position = [&](ExprId e) { return std::find(conjuncts.begin(), conjuncts.end(), e) - conjuncts.begin(); };
  std::stable_sort(residual.begin(), residual.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  std::stable_sort(pushable.begin(), pushable.end(), [&](ExprId a, ExprId b) { return position(a) < position(b); });
  const Reason first = residual.front().second;

  bool allowed = !pushable.empty();
  for (ExprId c : pushable) allowed = allowed && !may_fail(plan_, c, false, options_);
  if (allowed) {
    const bool some_nullable =
        std::any_of(pushable.begin(), pushable.end(), [&](ExprId c) { return t.nullable.get(c); });
    if (some_nullable) {
      for (const auto& [c, _] : residual) allowed = allowed && !may_fail(plan_, c, true, options_);
    }
  }
  if (allowed) {
    Split s;
    s.pushed = pushable;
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
