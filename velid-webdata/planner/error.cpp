/*
 * Builds planning errors as plain values and turns them into text. Each factory fills just the
 * fields its kind needs and leaves the rest at their defaults; PlanError::to_string then switches
 * on the kind and reads those same fields, so a factory and its case have to agree. Reason texts
 * and function names come from tables indexed by the numeric value of an enum, which ties the
 * order of each table to the order of its enum. The free functions engine_collation and join
 * supply wording that to_string puts into longer messages.
 */
#include "velid-webdata/planner/error.h"

#include <array>
#include <utility>

namespace velid_webdata_planner::error {

namespace {

// Both views point at string literals, so they stay valid for the whole run; code() and
// to_string() return owned copies.
struct ReasonText {
  std::string_view code;
  std::string_view text;
};

// In the order of Reason::Kind; Missing builds its own.
constexpr std::array<ReasonText, 12> kReasons{{
    {"missing:", "missing"},
    {"input_residual", "an input runs residually"},
    {"subplan_residual", "a sub-plan runs residually"},
    {"mixed_backends", "inputs on different backends"},
    {"no_backend", "no backend below"},
    {"residual_source", "residual-owned source"},
    {"server_operation", "server operation"},
    {"nested_output", "output has nested rows; cut below"},
    {"correlated_path", "on a residual correlation path; cut below"},
    {"keyset_order", "sorted input of a residual keyset page"},
    {"expand_counts", "carries expand counts a node above would lose; cut below"},
    {"unresolved", "unresolved collation or enum literal"},
}};

// Indexed by DbFunction: ToText has value 5 and picks db.totext. Reordering either side alone
// would still compile but name the wrong function.
constexpr std::array<std::string_view, 11> kDbFunctions{
    "db.add",       "db.sub",      "db.mul",    "db.div",        "db.round",  "db.totext",
    "db.tointeger", "db.todouble", "db.todate", "db.todatetime", "db.totime",
};

std::string node_text(ir::id::PlanId node) { return ir::id::to_string(node); }

}  // namespace

std::string Reason::code() const {
  // A kind without a row makes at() throw std::out_of_range instead of reading past the table.
  const auto& r = kReasons.at(static_cast<std::size_t>(kind));
  // The table entry already ends in a colon, so the path follows directly, as in
  // missing:query.filter.like.
  if (kind == Kind::Missing) return std::string(r.code) + path;
  return std::string(r.code);
}

std::string Reason::to_string() const {
  // Missing is the one kind whose text depends on path and source, so it returns before the table
  // lookup.
  if (kind == Kind::Missing) return "missing " + path + " (" + ir::source::to_string(source) + ")";
  return std::string(kReasons.at(static_cast<std::size_t>(kind)).text);
}

std::string_view name(DbFunction f) { return kDbFunctions.at(static_cast<std::size_t>(f)); }

// The error keeps what as a string_view and does not own it, so the text passed must outlive the
// error; a string literal does.
PlanError PlanError::must_run_on_backend(Reason r, std::string_view what, ir::id::PlanId node) {
  PlanError e;
  e.kind = Kind::MustRunOnBackend;
  e.reason = std::move(r);
  e.what = what;
  e.node = node;
  return e;
}

// Reuses the fields of must_run_on_backend; kind is assigned afterwards because that call sets its
// own.
PlanError PlanError::database_semantics(Reason r, std::string_view what, ir::id::PlanId node, DbFunction f) {
  PlanError e = must_run_on_backend(std::move(r), what, node);
  e.kind = Kind::DatabaseSemantics;
  e.db_function = f;
  return e;
}

// Collation, operation and member are owned strings here, so they may come from temporaries.
PlanError PlanError::engine_collation(std::string collation, std::string operation, std::optional<std::string> member,
                                      ir::id::PlanId node) {
  PlanError e;
  e.kind = Kind::EngineCollation;
  e.collation = std::move(collation);
  e.operation = std::move(operation);
  e.member = std::move(member);
  e.node = node;
  return e;
}

// The source names are owned, but what is again a view on the caller's text.
PlanError PlanError::unbounded_residual(std::vector<std::string> sources, std::string_view what, ir::id::PlanId node) {
  PlanError e;
  e.kind = Kind::UnboundedResidual;
  e.sources = std::move(sources);
  e.what = what;
  e.node = node;
  return e;
}

// The message is kept as a view too, so text assembled at run time would have to be stored
// elsewhere for as long as the error lives.
PlanError PlanError::refused(std::string_view message, ir::id::PlanId node) {
  PlanError e;
  e.kind = Kind::Refused;
  e.message = message;
  e.node = node;
  return e;
}

// No node is set, and the text for this kind prints none. Each source list belongs to the backend
// with the same letter, so the two pairs must be passed in matching order.
PlanError PlanError::multiple_backends(std::vector<std::string> a, std::vector<std::string> b,
                                       ir::source::BackendId backend_a, ir::source::BackendId backend_b) {
  PlanError e;
  e.kind = Kind::MultipleBackends;
  e.sources_a = std::move(a);
  e.sources_b = std::move(b);
  e.backend_a = std::move(backend_a);
  e.backend_b = std::move(backend_b);
  return e;
}

// Suits only kinds whose text needs nothing but the node. With Build, for example, the wrapped
// error would stay empty and so would the text.
PlanError PlanError::of_node(Kind k, ir::id::PlanId node) {
  PlanError e;
  e.kind = k;
  e.node = node;
  return e;
}

// The group number, not a plan node, tells the reader where the conflict is.
PlanError PlanError::group_backends(ir::source::BackendId a, ir::source::BackendId b, std::size_t group) {
  PlanError e;
  e.kind = Kind::GroupBackends;
  e.backend_a = std::move(a);
  e.backend_b = std::move(b);
  e.group = group;
  return e;
}

PlanError PlanError::group_writes(ir::source::SourceRef source, std::size_t group) {
  PlanError e;
  e.kind = Kind::GroupWrites;
  e.source = std::move(source);
  e.group = group;
  return e;
}

// The wrapped error supplies the whole text later; no node prefix is added to it.
PlanError PlanError::of_build(ir::plan::PlanBuildError b) {
  PlanError e;
  e.kind = Kind::Build;
  e.build = b;
  return e;
}

PlanError PlanError::of_arena(ir::arena::BuildError b) {
  PlanError e;
  e.kind = Kind::Arena;
  e.arena = b;
  return e;
}

PlanError PlanError::of_graph(ir::fragment::FragmentGraphError g) {
  PlanError e;
  e.kind = Kind::Graph;
  e.graph = g;
  return e;
}

std::string PlanError::to_string() const {
  // Computed before the switch for every kind, although the backend, group and wrapped-error texts
  // do not use it.
  const std::string n = node_text(node);
  switch (kind) {
    case Kind::MustRunOnBackend:
      return n + ": " + std::string(what) + " must run on its backend, but " + reason.to_string();
    case Kind::DatabaseSemantics:
      return n + ": " + std::string(name(db_function)) +
             " has database semantics and must run in the database that holds the rows, but this " + std::string(what) +
             " would run in the residual executor (" + reason.to_string() + ")";
    // The error:: qualifier is needed: inside the class the plain name finds the static factory of
    // the same name, which returns a PlanError and not text.
    case Kind::EngineCollation: return n + ": " + error::engine_collation(member, collation, operation);
    case Kind::UnboundedResidual:
      return n + ": " + std::string(what) + " over " + join(sources) +
             " would run in the residual executor over every row the backend returns";
    case Kind::Refused: return n + ": " + std::string(message);
    case Kind::MultipleBackends:
      return "the plan uses backends " + ir::source::to_string(backend_a) + " (sets " + join(sources_a) + ") and " +
             ir::source::to_string(backend_b) + " (sets " + join(sources_b) + "); v0 plans a single backend";
    case Kind::NoRowType: return n + " has no row type; plan the tree that was validated";
    case Kind::NotBatch: return n + " is not a Batch";
    case Kind::IsBatch: return n + " is a Batch; use Planner::plan_batch";
    case Kind::GroupBackends:
      return "atomic group " + std::to_string(group) + " writes to backends " + ir::source::to_string(backend_a) +
             " and " + ir::source::to_string(backend_b);
    case Kind::GroupWrites:
      return "atomic group " + std::to_string(group) + " makes more than one write to " +
             ir::source::to_string(source) + ", whose backend declares no transactions and does not run whole groups";
    // An empty optional gives an empty string rather than being dereferenced; the next two cases
    // do the same.
    case Kind::Build: return build ? build->message() : std::string();
    case Kind::Arena: return arena ? arena->message() : std::string();
    case Kind::Graph: return graph ? graph->to_string() : std::string();
  }
  // Reached only by a value outside the enum, since every enumerator has a case that returns.
  return {};
}

std::string engine_collation(const std::optional<std::string>& member, std::string_view collation,
                             std::string_view operation) {
  std::string subject = member ? "`" + *member + "` uses" : std::string("the text compared uses");
  // A space marks a phrase, which is left bare, while a single word is quoted like an identifier:
  // "groupby" gets backticks, "a window order" does not.
  std::string wording =
      operation.find(' ') != std::string_view::npos ? std::string(operation) : "`" + std::string(operation) + "`";
  return subject + " the database collation `" + std::string(collation) + "`; " + wording +
         " under it cannot run in the database for this request";
}

// The separator goes before every name but the first, so an empty list gives an empty string and
// one name stands alone.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace velid_webdata_planner::error
