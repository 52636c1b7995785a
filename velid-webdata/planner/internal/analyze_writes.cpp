// The write and Check rules of the analysis: a write runs inside the backend
// that owns its target or the plan fails; a Check runs there when it can,
// else in memory.
#include <string_view>

#include "velid-webdata/planner/internal/analyzer.h"

namespace velid_webdata_planner::analyze::internal {

namespace {

// Settles whether a write or a Check can run inside one backend. write gathers the sources of the
// target, the input, nested inserts and expressions, then has write_checks, selector and
// precondition test them against capabilities; a failure there becomes a plan error. check_node
// gathers in a similar way but turns a missing capability into a residual status. Literals and
// parameters are told apart because selectors and assignments accept them without an expression
// check.
bool literal_or_param(const ex::Expr& x) { return x.get<ex::Literal>() != nullptr || x.get<ex::Param>() != nullptr; }

// Supplies the label for the plan error. Any kind other than the first three is called Upsert, so
// a new write kind needs its own case.
std::string_view write_kind(NK k) {
  switch (k) {
    case NK::Insert: return "Insert";
    case NK::Update: return "Update";
    case NK::Delete: return "Delete";
    default: return "Upsert";
  }
}

}  // namespace

// Selecting by keys needs no extra capability: the key 5 is skipped, while a computed key has its
// expression checked. Any other selector needs by_criteria and a condition the backend can run.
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

// No precondition passes. For a kind other than If, either of the two etag capabilities is enough;
// If needs expected_values and a condition the backend can evaluate.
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
  // Reached when the node is none of the three kinds above, and used without a null check, so
  // callers must pass one of the four write kinds.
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
  // The target goes in first, so an input, nested insert or expression that belongs to another
  // backend shows up as mixed and fails the write.
  Gather g;
  g.add(target.backend, {target});
  enum class In : std::uint8_t { None, Literal, Query, Residual } in = In::None;
  std::optional<PlanId> input;
  if (const auto* i = n.get<node::Insert>()) input = i->input;
  if (const auto* u = n.get<node::Upsert>()) input = u->input;
  if (input) {
    // The input and the nested plans must have their status before this write is analysed, so
    // children have to be visited first.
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
      // A nested plan has to be a pushed write itself. A residual one fails the outer write with
      // its own reason, since the parent cannot run in the backend without it.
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
  // A pushed input normally feeds the write directly. Without insert_from_query it is marked in
  // cut_inputs, provided the backend accepts values. If it does not, the reason is held until
  // write_checks has run, so a missing insert or upsert capability is reported first.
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
  // Rows from a residual input are produced outside the backend and have to be handed to it as
  // values.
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
  // Tested before the residual input, so when both hold the reason given is the mixed backends.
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
  // Wrapped in a lambda so that each early return yields one Check, which the caller turns into a
  // residual status. The error this method itself returns is for an input without a row type.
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
    // An input that can run anywhere has no place in the backend yet, so its rows must go in as
    // values.
    if (g.saw_anywhere) return require(need, "query.values", query_flag(&cap::QueryCapabilities::values));
    return {};
  };
  if (auto r = checks(); !r) return Status::residual(std::move(r.error()));
  return Status::pushed(*g.backend, g.sources);
}

}  // namespace velid_webdata_planner::analyze::internal
