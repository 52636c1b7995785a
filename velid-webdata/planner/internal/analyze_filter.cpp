// The filter split: the conjuncts a Filter's backend can run are pushed and
// the rest stay residual, when splitting cannot change which errors a query
// raises (may_fail).
#include <algorithm>
#include <set>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/internal/analyzer.h"

namespace velid_webdata_planner::analyze::internal {

// Decides how much of a Filter the backend of its input can run. Conjuncts are sorted by the
// backend their sources need, then checked against capabilities until no more of them drop out. If
// some stay residual, may_fail decides whether a split is recorded in analysis_.splits; the
// returned status is residual either way, so the split has to be read from there. may_fail walks
// expressions and their sub-plans with two stacks and answers true when in doubt.
std::expected<Status, PlanError> Analyzer::filter(PlanId id, const node::Filter& f) {
  const Gather g = gather({f.input});
  if (g.saw_residual) return Status::residual(Reason::of(Reason::Kind::InputResidual));
  if (!g.backend) return Status::residual(Reason::of(Reason::Kind::NoBackend));
  const auto row = validated_.row_type(f.input);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, f.input));
  const auto t = typing(*row, f.predicate, true);

  std::vector<ExprId> conjuncts;
  // Only the top level is split: an operand that is itself an And stays one conjunct, and a
  // predicate that is no And becomes a list of one.
  if (const auto* a = plan_.arena().get(f.predicate).get<ex::And>()) {
    conjuncts = a->operands;
  } else {
    conjuncts = {f.predicate};
  }
  std::vector<std::pair<ExprId, std::set<SourceRef>>> pushable;
  std::vector<std::pair<ExprId, Reason>> residual;
  for (ExprId c : conjuncts) {
    // A conjunct that names no backend of its own can run wherever the input runs, so it counts as
    // pushable.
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
  // What a conjunct must satisfy depends on the sources of those pushed beside it, so they are
  // rebuilt each round. If b brings in a second source and fails its check, round two tests a
  // against the input's sources without it. Each round that goes on has moved at least one
  // conjunct, so the loop ends.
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

  // Conjuncts become residual in different passes, so the written order is restored here. With a,
  // b, c, where c needs another backend and a fails its check later, residual holds c, a and
  // becomes a, c; the reason reported is then a's.
  auto position = [&](ExprId e) { return std::find(conjuncts.begin(), conjuncts.end(), e) - conjuncts.begin(); };
  std::stable_sort(residual.begin(), residual.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  std::vector<ExprId> pushed;
  pushed.reserve(pushable.size());
  for (const auto& [c, _] : pushable) pushed.push_back(c);
  std::stable_sort(pushed.begin(), pushed.end(), [&](ExprId a, ExprId b) { return position(a) < position(b); });
  const Reason first = residual.front().second;

  // Pushed conjuncts run before the residual ones can reject a row, so one that may fail could
  // raise an error that the whole filter would have avoided.
  bool allowed = !pushed.empty();
  for (ExprId c : pushed) allowed = allowed && !may_fail(plan_, c, false, options_);
  if (allowed) {
    // Null does not settle an And the way false does, yet the backend drops the row for it. A
    // residual conjunct would then miss that row and its error would vanish, so with a nullable
    // pushed conjunct the residual ones must be unable to fail.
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

namespace {

bool column_operand(const ir::plan::Plan& plan, ExprId e) { return plain_column(plan.arena().get(e)); }

}  // namespace

}  // namespace velid_webdata_planner::analyze::internal

namespace velid_webdata_planner::analyze {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using internal::column_operand;
using ir::id::ExprId;
using ir::id::PlanId;

// Returns true at the first thing found under root that could raise an error. The strict tests
// need both residual_mode and options.strict_errors, so pushed conjuncts, asked with false, skip
// them.
bool may_fail(const ir::plan::Plan& plan, ExprId root, bool residual_mode, const Options& options) {
  const bool strict = residual_mode && options.strict_errors;
  std::vector<ExprId> exprs{root};
  std::vector<PlanId> subs;
  std::set<PlanId> visited;
  auto descend = [&](const ex::Expr& x) {
    for (ExprId c : x.children()) exprs.push_back(c);
  };
  // A count must be known to be valid beforehand: the literal 10 passes, while -1 or a parameter
  // does not.
  auto literal_count = [&](ExprId e) {
    const auto* lit = plan.arena().get(e).get<ex::Literal>();
    return lit != nullptr && lit->value.kind() == ir::value::Value::Kind::Int64 && lit->value.as_int64() >= 0;
  };
  while (!exprs.empty() || !subs.empty()) {
    // A sub-plan is opened when no expression is waiting. visited spans all sub-plans, so a node
    // shared by two of them is examined once.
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
        // A pattern that is not a literal cannot be tried in advance and counts as failing. A null
        // literal passes; a string passes if the regex_compiles callback is set and accepts it.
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
    // A kind that passed the switch can still hold a failing child: in a + 1 = 2 the Compare
    // passes when not strict, then the Arith below it returns true.
    descend(x);
  }
  return false;
}

}  // namespace velid_webdata_planner::analyze
