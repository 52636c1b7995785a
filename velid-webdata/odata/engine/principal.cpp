// The caller as the security rewrite sees it: the request's context values
// typed against the service's declarations, the caller's user record read
// from the configured user source, and the authorising rules that decide
// whether the caller may claim the context it sent.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/residual/regex_tr.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::engine {

namespace ir = velid_webdata_ir;
using error::ODataError;
using ir::shared_str::SharedStr;
using ir::value::Value;
using velid_webdata_catalog::entity_set::EntitySet;

namespace {

// Property names mapped to scalar types, used to cast the subject and to type the user's fields in
// the request facts.
std::map<SharedStr, ir::types::ScalarType> types_of(const EntitySet& set) {
  std::map<SharedStr, ir::types::ScalarType> types;
  for (const auto& p : set.properties) types[p.name] = p.ty.column_type().scalar;
  return types;
}

const char* const kNoRecord = "the caller has no user record";
const char* const kNotAllowed = "the request context is not allowed for this caller";

// `field eq value`, a text compared exactly, code point by code point.
std::expected<ir::id::ExprId, ODataError> exact_eq(ir::plan::Plan& plan, std::string_view field, const Value& v) {
  auto f = plan.expr(ir::expr::Field{std::nullopt, {SharedStr(std::string(field))}});
  if (!f) return std::unexpected(error::from_build_error(f.error()));
  auto lit = plan.expr(ir::expr::Literal{v});
  if (!lit) return std::unexpected(error::from_build_error(lit.error()));
  // Text gets an explicit code point collation in place of the catalog's default; other kinds are
  // compared without one.
  std::optional<ir::collation::Collation> exact;
  if (v.kind() == Value::Kind::String) exact = ir::collation::Collation::codepoint();
  auto eq = plan.expr(ir::expr::Compare{ir::expr::CompareOp::Eq, std::move(exact), *f, *lit});
  if (!eq) return std::unexpected(error::from_build_error(eq.error()));
  return *eq;
}

}  // namespace

// Has three outcomes. An error means the configuration does not fit the catalog; nullopt means
// there is no source or the caller has no usable subject; a value carries the set, its types and
// the subject cast to the property's type.
std::expected<std::optional<UserSubject>, ODataError> Engine::user_subject(
    const std::optional<ir::exec::Principal>& principal) const {
  const auto& source = config_.user_source;
  if (!source) return std::nullopt;
  const EntitySet* set = catalog_.set(source->set);
  if (set == nullptr)
    return std::unexpected(ODataError::bug("the user source `" + source->set + "` is not an entity set"));
  UserSubject out{set, types_of(*set), std::nullopt};
  const auto type = out.types.find(SharedStr(source->subject));
  // Tested before the principal is looked at, so a wrong property name shows up on anonymous
  // requests too.
  if (type == out.types.end()) {
    return std::unexpected(ODataError::bug("the user source has no property `" + source->subject + "`"));
  }
  // When the source names an issuer property, a caller without an issuer counts as having no
  // subject. read_user relies on this when it dereferences principal->issuer.
  if (!principal || (source->issuer && !principal->issuer) || !principal->subject) return std::nullopt;
  // Against an Int64 property "7" becomes the number 7, while "seven" does not cast and leaves the
  // caller without a subject.
  auto cast = ir::value::cast_scalar(Value::string(*principal->subject), type->second);
  if (!cast) return std::nullopt;
  out.subject = std::move(*cast);
  return out;
}

// The identity as filter text, where read_user builds plan nodes. For "alice" from issuer "iss" it
// gives "(Subject eq 'alice') and Issuer eq 'iss'".
std::expected<std::string, ODataError> Engine::user_identity_filter(const std::optional<ir::exec::Principal>& principal,
                                                                    const Value& subject) const {
  const auto& source = config_.user_source;
  if (!source) return std::unexpected(ODataError::bug("no user source"));
  std::string filter = source->subject + " eq " + context::literal(subject);
  if (source->issuer) {
    if (!principal || !principal->issuer) {
      return std::unexpected(ODataError::bug("issuer-qualified lookup without an issuer"));
    }
    filter = "(" + filter + ") and " + *source->issuer + " eq " + context::literal(Value::string(*principal->issuer));
  }
  return filter;
}

// Reads the caller's row through the service's own plan, validate, plan and execute steps. No row
// gives an empty record unless the source is marked required, which makes it a 403.
std::expected<UserRecord, ODataError> Engine::read_user(const std::optional<ir::exec::Principal>& principal) const {
  const auto& source = config_.user_source;
  if (!source) return UserRecord{};
  auto subject = user_subject(principal);
  if (!subject) return std::unexpected(std::move(subject.error()));
  if (!*subject) {
    const EntitySet* set = catalog_.set(source->set);
    if (set == nullptr) {
      return std::unexpected(ODataError::bug("the user source `" + source->set + "` is not an entity set"));
    }
    if (source->required) return std::unexpected(ODataError::make(403, "Forbidden", kNoRecord));
    // The types are filled in even without a record, so the facts still say which user fields
    // exist.
    return UserRecord{{}, types_of(*set)};
  }
  const EntitySet& users = *(*subject)->set;
  // The identity is compared exactly, whatever the catalog's collation: a
  // caller "alice" never reads the record of "Alice".
  ir::plan::Plan plan;
  std::vector<ir::id::ExprId> clauses;
  auto by_subject = exact_eq(plan, source->subject, *(*subject)->subject);
  if (!by_subject) return std::unexpected(std::move(by_subject.error()));
  clauses.push_back(*by_subject);
  if (source->issuer) {
    // principal and its issuer are present here: user_subject returned a subject, which it does
    // for an issuer-bound source only when both are there.
    auto by_issuer = exact_eq(plan, *source->issuer, Value::string(*principal->issuer));
    if (!by_issuer) return std::unexpected(std::move(by_issuer.error()));
    clauses.push_back(*by_issuer);
  }
  std::expected<ir::id::ExprId, ir::arena::BuildError> predicate = clauses.front();
  // One clause stands as the predicate by itself; an And node is built just for subject plus
  // issuer.
  if (clauses.size() > 1) predicate = plan.expr(ir::expr::And{clauses});
  if (!predicate) return std::unexpected(error::from_build_error(predicate.error()));
  auto scan = plan.add(ir::plan::node::Scan{users.source_ref()});
  if (!scan) return std::unexpected(error::from_plan_build_error(scan.error()));
  auto root = plan.add(ir::plan::node::Filter{*scan, *predicate});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));

  auto validated = velid_webdata_validate::validate::validate(plan, *root, catalog_, config_.limits);
  // The plan is built here and not from caller text, so a failure to validate or plan is reported
  // as an internal error.
  if (!validated) return std::unexpected(ODataError::bug("the user-source read does not validate"));
  const velid_webdata_planner::Planner planner{*this,
                                               catalog_,
                                               {},
                                               std::max<std::uint32_t>(config_.emit_limit, 1),
                                               1,
                                               false,
                                               velid_webdata_residual::regex_compiles};
  auto planned = planner.plan(plan, *root, *validated);
  if (!planned) return std::unexpected(ODataError::bug("the user-source read does not plan"));
  ir::exec::ExecContext ctx;  // no principal: the lookup itself is not policed
  ctx.limits = config_.limits;
  auto stream = exec::start(planned->graph, backends_, ctx, nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto rows = exec::finish(**stream, nullptr);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Two matching rows are an error rather than a choice between them, because either could be the
  // wrong person's record.
  if (rows->rows.size() > 1) {
    return std::unexpected(
        ODataError::bug("the user source `" + source->set + "` has more than one row for the caller"));
  }
  UserRecord out{{}, std::move((*subject)->types)};
  if (rows->rows.size() == 1) {
    const auto columns = catalog_.columns(users);
    const auto& row = rows->rows.front();
    // Values are paired with column names by position; the loop ends at the shorter of the two.
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) out.record[columns[i].name] = row[i];
  }
  if (source->required && out.record.empty()) return std::unexpected(ODataError::make(403, "Forbidden", kNoRecord));
  return out;
}

// Returns a copy of the request with its facts filled in: the typed context values and their
// types, the user's record and types, and a new UserReads object. authorising_checks and the
// binding filters in prepare read these facts, so it has to run before them.
std::expected<Request, ODataError> Engine::resolve_context(const Request& request) const {
  Request out = request;
  auto raw = context::raw_context(request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // With no context sent, no user source and no declarations there is nothing to resolve, and the
  // request goes back unchanged.
  if (!*raw && !config_.user_source && config_.context.empty()) return out;
  auto values = context::parse_context(config_.context, *raw);
  if (!values) return std::unexpected(std::move(values.error()));
  // Facts already on the request are dropped, so that what remains comes from the parsed context
  // alone.
  out.facts.context_values.clear();
  for (auto& [key, value] : *values) out.facts.context_values[SharedStr(key)] = std::move(value);
  out.facts.context_types.clear();
  // Types are recorded for the declared values whether or not the caller sent them.
  for (const auto& declared : config_.context.values) out.facts.context_types[declared.name] = declared.type;
  auto user = read_user(request.principal);
  if (!user) return std::unexpected(std::move(user.error()));
  out.facts.user_values = std::move(user->record);
  out.facts.user_types = std::move(user->types);
  out.facts.user_reads = std::make_shared<velid_webdata_rewrite::policy::gate::UserReads>();
  return out;
}

// Builds one count check for each guarded value the caller sent, in declaration order. It expects
// a request that has been through resolve_context, since it reads the facts and not the raw
// header.
std::expected<std::vector<ir::group::BatchOp>, ODataError> Engine::authorising_checks(const Request& request) const {
  std::vector<ir::group::BatchOp> checks;
  const velid_webdata_rewrite::policy::Context caller = context_of(request);
  for (const auto& declared : config_.context.values) {
    // Values without a rule, and values that were not sent, add no check.
    if (!declared.authorise || !request.facts.context_values.contains(declared.name)) continue;
    const auto& rule = *declared.authorise;
    const EntitySet* set = catalog_.set(rule.set);
    if (set == nullptr) {
      return std::unexpected(ODataError::bug("the authorising set `" + rule.set + "` is not an entity set"));
    }
    const std::optional<std::string_view> subject =
        request.principal && request.principal->subject
            ? std::optional<std::string_view>(request.principal->subject->view())
            : std::nullopt;
    // The bound rule is filter text as the parser reads it, escapes and all.
    query::Query q;
    // Puts the caller's context values, user fields and subject into the rule, so that "Name eq
    // context.tenant" is lowered as a comparison with the tenant sent.
    q.filter = context::bind_text(rule.filter, request.facts, subject);
    const path::Target target{path::Collection{set->name.str()}};
    auto read = lower::lower_with(config_, catalog_, lower::Request{target, q, lower::no_aliases(), false, false});
    if (!read) {
      return std::unexpected(ODataError::bug("the authorising rule of `" + declared.name.str() +
                                             "` does not apply: " + read.error().message()));
    }
    // A read of the set as the caller: its read policy applies.
    if (auto ok = write::restrict_scans(*this, read->plan, read->root, "",
                                        velid_webdata_rewrite::policy::Operation::Fetch, caller);
        !ok) {
      // A read policy that shuts the caller out gives the same 403 text as a rule that finds no
      // row; other errors keep their own.
      if (ok.error().status() == 403) return std::unexpected(ODataError::make(403, "Forbidden", kNotAllowed));
      return std::unexpected(std::move(ok.error()));
    }
    // One row the caller may see under the rule admits the value.
    const context::CountRule admits{SharedStr("authorise_" + declared.name.str()), SharedStr("Forbidden"),
                                    SharedStr(kNotAllowed), ir::plan::CheckKind::Forbidden};
    // Passes when the read yields at least one row: zero rows fail the check, while one or five
    // admit the value.
    auto checked = context::count_check(std::move(read->plan), read->root, ir::expr::CompareOp::Ge, 1, admits);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Held to the caller's read rights above; planned as every member is.
    auto op = write::plan_member_with(*this, std::move(checked->first), checked->second, nullptr, false);
    if (!op) return std::unexpected(std::move(op.error()));
    checks.push_back(std::move(*op));
  }
  return checks;
}

ODataError authorising_error(const ir::fragment::BackendError& error) {
  if (const auto* failed = std::get_if<ir::fragment::CheckFailure>(&error.payload())) {
    for (const auto& d : failed->details) {
      // The prefix is the one authorising_checks puts on its rule names, so the two must change
      // together. A failure of some other rule, or another kind of backend error, goes to the
      // general mapping.
      if (d.rule.view().starts_with("authorise_")) return ODataError::make(403, "Forbidden", kNotAllowed);
    }
  }
  return exec::backend_error(error);
}

}  // namespace velid_webdata_odata::engine
