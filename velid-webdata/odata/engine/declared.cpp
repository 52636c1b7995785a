// Declared operations of a set: the caller checked against the operation's
// access rules, the client's parameters bound to the declaration, the bound
// entity fetched by its key, the installed handler called, and its result
// shaped by what the operation declares. Also the bindings whose SQL clauses
// or criteria only the server's own configuration can apply.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::engine {

namespace cat = velid_webdata_catalog;
using cat::binding::DeclaredReturn;
using cat::entity_set::EntitySet;
using error::ODataError;
using velid_webdata_ir::operation::OperationType;
using velid_webdata_ir::value::Value;

namespace {

std::string tick(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Drops spaces and lowers ASCII letters before searching, so "application/json;
// IEEE754Compatible=true" matches. The parameter is found anywhere in the header, whichever media
// type it stands with.
bool ieee754_asked(const Request& request) {
  if (!request.accept) return false;
  std::string a;
  for (char c : *request.accept) {
    if (c == ' ') continue;
    a += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return a.find("ieee754compatible=true") != std::string::npos;
}

Response json_response(const Request& request, std::string body) {
  Response r;
  r.headers.emplace_back("Content-Type", "application/json;odata.metadata=minimal");
  r.headers.emplace_back("OData-Version", std::string(version_for(request)));
  r.body = std::move(body);
  return r;
}

// An internal error, because here the handler contradicts its own declaration and the client
// cannot mend that.
ODataError mismatch(std::string_view got, const DeclaredReturn& declared) {
  return ODataError::internal("the handler returned " + std::string(got) + " where the operation declares " +
                              declared.debug_string());
}

}  // namespace

// Works in two passes: the first refuses names that the operation does not declare, the second
// binds each declared parameter. An unknown name is therefore reported before any bad value.
std::expected<ops::Fields, ODataError> Engine::declared_params(
    std::string_view operation, const std::vector<cat::binding::DeclaredParam>& params,
    const std::vector<std::pair<std::string, ops::Json>>& supplied) const {
  for (const auto& [name, value] : supplied) {
    // Names with an "@" are annotations and not parameters, so they are passed over and do not
    // count as unknown.
    if (name.find('@') != std::string::npos) continue;
    bool declared = false;
    for (const auto& p : params) declared = declared || p.name.view() == name;
    if (declared) continue;
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const auto& p : params) names.push_back(p.name.str());
    return std::unexpected(ODataError::invalid_request(tick(name) + " is not a parameter of " + tick(operation) +
                                                       "; it takes " + (names.empty() ? "none" : joined(names)))
                               .with_target(name));
  }
  ops::Fields bound;
  bound.reserve(params.size());
  // The result follows the order of the declaration and not the client's order, with one entry for
  // each declared parameter.
  for (const auto& p : params) {
    const ops::Json* given = nullptr;
    for (const auto& [name, value] : supplied) {
      // There is no break, so the last value wins when a name is supplied twice. A parameter that
      // was not supplied stays a null pointer and is still passed on, so that the declaration
      // settles what its absence means.
      if (name == p.name.view()) given = &value;
    }
    auto v = cat::binding::parameter(p, given, p.name.view());
    if (!v) {
      return std::unexpected(
          ODataError::invalid_request("parameter of " + tick(operation) + ": " + v.error().to_string())
              .with_target(v.error().path));
    }
    bound.emplace_back(p.name, std::move(*v));
  }
  return bound;
}

// The caller must pass three gates: the operation has at least one rule, every rule allows the
// caller, and the caller may read the set. A failure to evaluate the read policy is returned as
// its own error and not as a refusal.
std::expected<void, ODataError> Engine::check_requires(const EntitySet& set, const ops::OperationBinding& binding,
                                                       const std::vector<velid_webdata_rewrite::policy::Access>& rules,
                                                       const Request& request) const {
  // The gates share one 403, so the answer does not tell which of them refused.
  const auto refuse = [&] {
    return std::unexpected(ODataError::make(403, "Forbidden", "the caller may not call " + tick(binding.name.view()))
                               .with_target(binding.name.str()));
  };
  // An empty list refuses everyone. Without this test the loop below would find nothing to object
  // to and let any caller through. The log line tells the operator what the answer leaves out.
  if (rules.empty()) {
    TAVRIC_DEBUG("velid_webdata_odata::unit", "refused: no rule declares who may call this operation",
                 {"set", set.name.view()}, {"operation", binding.name.view()});
    return refuse();
  }
  // A request without a principal is checked as a default one, so the rules have a caller to judge
  // in both cases.
  const velid_webdata_ir::exec::Principal anonymous;
  const auto& caller = request.principal ? *request.principal : anonymous;
  // The rules are joined by "and": a single one that does not allow the caller is enough to
  // refuse.
  for (const auto& rule : rules) {
    if (!rule.allows(caller)) return refuse();
  }
  auto denied = velid_webdata_rewrite::policy::read_denied(catalog_, catalog_, set.source_ref(), context_of(request));
  if (!denied) return std::unexpected(policy_error(denied.error()));
  if (*denied) return refuse();
  return {};
}

// Checks the set, the binding and the caller, in that order, then fetches the entity if the
// operation is bound to one, calls the handler and shapes its result. Nothing is fetched and the
// handler is not called before check_requires has passed.
std::expected<Response, ODataError> Engine::run_declared(const ops::OperationHandler& handler,
                                                         std::string_view set_name, std::size_t binding_index,
                                                         std::optional<std::string_view> key, const ops::Fields& params,
                                                         const Request& request, std::uint32_t attempt,
                                                         bool in_group) const {
  const EntitySet* set = catalog_.set(set_name);
  // A hidden set gets the same answer as an unknown one, so its existence does not show.
  if (set == nullptr || set->hidden) {
    return std::unexpected(ODataError::not_found(tick(set_name) + " is not an entity set of this service")
                               .with_target(std::string(set_name)));
  }
  // The index and the declaration are supplied by the engine's own callers, so a mismatch is
  // reported as a bug and not as a bad request.
  if (binding_index >= set->bindings.size()) return std::unexpected(ODataError::bug("a binding index out of range"));
  const ops::OperationBinding& binding = set->bindings[binding_index];
  if (!binding.declaration) return std::unexpected(ODataError::bug("a binding that is not declared was run as one"));
  const cat::binding::DeclaredOp& declared = *binding.declaration;
  // Comes before the key is looked at, so a refused caller cannot learn from the error whether an
  // entity exists.
  if (auto ok = check_requires(*set, binding, declared.requires_, request); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::optional<ops::OperationEntity> entity;
  if (declared.entity) {
    if (!key) return std::unexpected(ODataError::bug("an entity-bound operation was called without a key"));
    // The parsed key is dropped; the call is made for its error, so that a malformed key is
    // reported before any read.
    if (auto checked = lower::key_values(*set, *key); !checked) return std::unexpected(std::move(checked.error()));
    // Two rows are enough to tell the three cases apart: none is a 404, one is the entity, and two
    // mean that the key is not unique.
    auto rows = fetch_raw(request, set_name, *key, 2);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty())
      return std::unexpected(ODataError::not_found("no entity of " + tick(set_name) + " has the requested key"));
    if (rows->size() > 1) return std::unexpected(ODataError::internal("a key addressed more than one entity"));
    entity.emplace();
    // Builds the key in the order the set declares it, from the values of the fetched row and not
    // from the text in the request. A key column missing from the row leaves a default Value in
    // its place.
    for (const auto& k : set->key) {
      Value v;
      for (const auto& [name, value] : rows->front().values) {
        if (name.view() == k) v = value;
      }
      entity->key.emplace_back(k, std::move(v));
    }
    // The row is moved last, because the loop above still copies the key values out of it.
    entity->row = std::move(rows->front());
  }
  // An action run inside a group is named in the request its handler sees.
  std::optional<Request> named;
  // named is declared outside this block because the call refers to it until the handler returns.
  // A function, or an action outside a group, sees the caller's request unchanged.
  if (!declared.function && in_group) {
    named.emplace(request);
    named->facts.request_text = binding.name;
  }
  // The values are given by position, so their order must follow the fields of OperationCall. It
  // points at locals of this method such as entity and named, so a handler must not keep the call
  // after it returns.
  const ops::OperationCall call{*set,
                                binding,
                                "",
                                *this,
                                named ? *named : request,
                                key,
                                nullptr,
                                std::nullopt,
                                request.principal ? &*request.principal : nullptr,
                                &params,
                                entity ? &*entity : nullptr,
                                attempt,
                                in_group};
  auto result = handler.call(call);
  if (!result) return std::unexpected(std::move(result.error()));

  return shape_declared(request, *set, binding, *result);
}

// Compares the kind of result the handler gave with the kind the operation declares, and writes
// the response only when they fit. It reads the declaration without a test, so the binding must
// have one; run_declared has checked that.
std::expected<Response, ODataError> Engine::shape_declared(const Request& request, const EntitySet& set,
                                                           const ops::OperationBinding& binding,
                                                           const ops::OperationResult& result) const {
  const json::Writer writer{config_.root, json::Metadata::Minimal, ieee754_asked(request)};
  const DeclaredReturn& d = binding.declaration->returns;
  using RK = DeclaredReturn::Kind;
  switch (result.kind) {
    case ops::OperationResult::Kind::Nothing: {
      // A supplied result shape promises a value, so an empty result breaks it. Under any other
      // declaration an empty result becomes a 204 without a body or content type.
      if (d.kind == RK::Typed) {
        return std::unexpected(ODataError::internal("the operation returned no value for a supplied result shape"));
      }
      Response r;
      r.status = 204;
      r.headers.emplace_back("OData-Version", std::string(version_for(request)));
      return r;
    }
    case ops::OperationResult::Kind::Json:
      // Raw JSON cannot be checked against a supplied shape and is refused for it. Otherwise
      // untyped_allowed must agree before the JSON is answered.
      if (d.kind == RK::Typed) {
        return std::unexpected(ODataError::internal("an untyped result cannot satisfy a supplied result declaration"));
      }
      if (auto ok = untyped_allowed(set, binding.name.view()); !ok) return std::unexpected(std::move(ok.error()));
      return untyped_response(request, result.json);
    case ops::OperationResult::Kind::Entity:
    case ops::OperationResult::Kind::Entities: {
      const bool one = result.kind == ops::OperationResult::Kind::Entity;
      // The match is exact: one entity does not stand in for a collection, nor a collection of one
      // row for an entity.
      if (d.kind != (one ? RK::Entity : RK::Entities))
        return std::unexpected(mismatch(one ? "an entity" : "entities", d));
      // The handler's rows are answered as the caller's read of the set would show them.
      auto secured = secure_result(set, binding.name.view(), result.rows, request);
      if (!secured) return std::unexpected(std::move(secured.error()));
      const auto& [shape, rows] = *secured;
      if (one) {
        // An empty row list would make rows.front() undefined, so it is tested first.
        if (rows.empty()) return std::unexpected(ODataError::bug("a secured entity result has no row"));
        std::string body;
        // The entity is written to a local string, so a failure part way returns an error and no
        // half-written body.
        if (auto ok = writer.entity(body, shape, rows.front(), true); !ok)
          return std::unexpected(std::move(ok.error()));
        return json_response(request, std::move(body));
      }
      auto body = writer.collection(shape, rows, std::nullopt, std::nullopt);
      if (!body) return std::unexpected(std::move(body.error()));
      return json_response(request, std::move(*body));
    }
    case ops::OperationResult::Kind::Value: {
      // Each branch below adds its own context to this opening and closes the object itself.
      std::string body = "{\"@odata.context\":";
      if (d.kind == RK::Scalar) {
        error::push_json_string(body, config_.root + "/$metadata#" + std::string(d.scalar.name()));
        body += ",\"value\":";
        if (auto ok = writer.value(body, result.value, d.scalar); !ok) return std::unexpected(std::move(ok.error()));
        body += '}';
        return json_response(request, std::move(body));
      }
      // A plain value fits a scalar or a supplied shape. A handler that gives one where entities
      // are declared ends here.
      if (d.kind != RK::Typed) return std::unexpected(mismatch("a value", d));
      if (result.value.is_null())
        return std::unexpected(ODataError::internal("a supplied operation result cannot be null"));
      error::push_json_string(body, config_.root + "/$metadata#" + d.name.str());
      // Written apart from body, because an object is spliced into the outer object below while
      // other values go under "value".
      std::string value;
      if (auto ok = writer.write_operation(value, result.value, d.ty); !ok)
        return std::unexpected(std::move(ok.error()));
      if (d.ty.kind == OperationType::Kind::Object) {
        // The object itself, with the context as its first member.
        body += value.size() > 2 ? "," + value.substr(1) : std::string("}");
        return json_response(request, std::move(body));
      }
      body += ",\"value\":" + value + "}";
      return json_response(request, std::move(body));
    }
  }
  // All the cases above return, so this line is reached only by a kind that the switch does not
  // list.
  return std::unexpected(ODataError::bug("an unknown operation result"));
}

// Succeeds when the binding has no clauses or when the installed views report them as applied.
// Otherwise it fails, so that a request is not run with its clauses left out.
std::expected<void, ODataError> Engine::binding_clauses(std::string_view set_name, const ops::OperationBinding& binding,
                                                        cat::binding::BindingKind kind,
                                                        std::optional<std::string_view> operation) const {
  if (binding.clauses.empty()) return {};
  if (views_) {
    const EntitySet* set = catalog_.set(set_name);
    if (set == nullptr) return std::unexpected(ODataError::bug("a binding of an unknown set"));
    using CK = velid_webdata_rewrite::view::SourceViews::ClauseKind;
    using BK = cat::binding::BindingKind::Kind;
    // Kinds other than add, update and remove are asked for as a fetch.
    const CK asked = kind.kind == BK::Add      ? CK::Add
                     : kind.kind == BK::Update ? CK::Update
                     : kind.kind == BK::Remove ? CK::Remove
                                               : CK::Fetch;
    // The operation name is passed for a binding called by name, as in fetch_binding_target.
    // default_binding passes none, as its binding has no operation id.
    auto answer = views_->apply_clauses(set->source_ref(), asked,
                                        operation ? std::optional<velid_webdata_ir::shared_str::SharedStr>(
                                                        velid_webdata_ir::shared_str::SharedStr(*operation))
                                                  : std::nullopt);
    using AK = velid_webdata_rewrite::view::ClauseAnswer::Kind;
    if (answer.kind == AK::Applied) return {};
    // A refusal is the views' own decision and becomes a 501 with their message. Whatever is
    // neither applied nor refused counts as a bug.
    if (answer.kind == AK::Refused) return std::unexpected(ODataError::not_implemented(std::move(answer.message)));
    return std::unexpected(ODataError::bug(answer.message));
  }
  return std::unexpected(
      ODataError::not_implemented("the " + std::string(kind.text()) + " binding " + tick(binding.name.view()) + " of " +
                                  tick(set_name) + " has SQL clauses (" + joined(binding.clauses) +
                                  ") that only the server's definitions can apply, and none are installed"));
}

std::expected<std::string, ODataError> Engine::call_key(const EntitySet& set, const ops::Fields& key) const {
  return write::entity_id(config_.root, set, key);
}

// Turns a call of a named fetch binding into a read of the set's own collection. The binding's
// filter, grouping and columns are put into q, and the returned target sends the request through
// the ordinary read. All checks come before the first change, so a refused call leaves q as it
// was.
std::expected<path::Target, ODataError> Engine::fetch_binding_target(const EntitySet& set,
                                                                     const ops::OperationBinding& binding,
                                                                     const std::optional<std::string>& params,
                                                                     query::Query& q) const {
  using BK = cat::binding::BindingKind;
  if (binding.kind.kind != BK::Kind::Fetch || !binding.portable || binding.declaration) {
    return std::unexpected(ODataError::bug("an operation other than a fetch binding reached the read pipeline"));
  }
  const std::string name = binding.name.str();
  // Spaces and tabs between the parentheses still count as no parameters.
  if (params && params->find_first_not_of(" \t") != std::string::npos) {
    return std::unexpected(ODataError::invalid_request(tick(name) + " takes no parameters").with_target(name));
  }
  if (auto ok = binding_clauses(set.name.view(), binding, binding.kind, binding.name.view()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The binding's grouping takes the place of $apply below, so a client's own would be lost
  // without a word. The error names the option that was sent, and $apply when both were.
  if (binding.grouping && (q.apply || !q.expand.empty())) {
    const bool apply = q.apply.has_value();
    return std::unexpected(ODataError::invalid_query(tick(name) + " of " + tick(set.name.view()) +
                                                     " returns rows grouped by the binding itself, so a request "
                                                     "cannot send " +
                                                     (apply ? "its own `$apply`" : "`$expand`") + "; send the " +
                                                     (apply ? "$apply" : "$expand") +
                                                     " to the set's own collection instead")
                               .with_target(apply ? "$apply" : "$expand"));
  }
  // Kept beside the client's own filter and not written over it, so q carries both.
  q.binding_filter = binding.filter;
  q.exempt = binding.columns;
  // Set before the test below, which looks at q.apply: a grouped binding therefore gets no default
  // $select.
  if (binding.grouping) q.apply = binding.grouping;
  // The binding's columns are a default only, and a $select from the client takes precedence. Id
  // and Name become "Id,Name".
  if (!q.select && !q.apply && !binding.select.empty()) {
    std::string select;
    for (const auto& c : binding.select) select += (select.empty() ? "" : ",") + c;
    q.select = std::move(select);
  }
  return path::Target{path::Collection{set.name.str()}};
}

// Finds the binding that applies to a plain request on the set. A null pointer means that there is
// nothing for the caller to add, an error means that the request must not run, and a binding means
// that its filter or fixed values are still to be applied.
std::expected<const ops::OperationBinding*, ODataError> Engine::default_binding(std::string_view set_name,
                                                                                cat::binding::BindingKind kind) const {
  const EntitySet* set = catalog_.set(set_name);
  const ops::OperationBinding* b = set != nullptr ? set->default_binding(kind) : nullptr;
  if (b == nullptr) return nullptr;
  // Clauses are settled first. They can be applied by the views even though the binding has
  // neither filter nor fixed values, and the method then still answers null.
  if (!b->clauses.empty()) {
    if (auto ok = binding_clauses(set_name, *b, kind, std::nullopt); !ok) return std::unexpected(std::move(ok.error()));
    const std::string clauses = joined(b->clauses);
    TAVRIC_WARN("velid_webdata_odata::ops",
                "an operation binding without an operationId is applied to a plain OData request",
                {"entity_set", set_name}, {"operation", kind.text()}, {"clauses", std::string_view(clauses)});
  }
  if (!b->portable) {
    const std::string reason =
        b->server_code ? "sets " + tick(*b->server_code) + ", which names server code the OData server does not run"
                       : std::string("has criteria or values only the server's own configuration can apply");
    return std::unexpected(ODataError::not_implemented(
        "the " + std::string(kind.text()) + " operation binding (no operationId) of DataSource " + tick(set_name) +
        " " + reason + "; the request is refused rather than run without it"));
  }
  // Tested before the warning, so a binding that changes nothing is not logged.
  if (!b->filter && b->fixed_values.empty()) return nullptr;
  std::string values;
  // The log gets the names of the fixed values and not the values themselves.
  for (const auto& [name, value] : b->fixed_values) values += (values.empty() ? "" : ", ") + name;
  TAVRIC_WARN("velid_webdata_odata::ops",
              "an operation binding without an operationId is applied to a plain OData request",
              {"entity_set", set_name}, {"operation", kind.text()},
              {"criteria", b->filter ? std::string_view(*b->filter) : std::string_view()},
              {"values", std::string_view(values)});
  return b;
}

// Restricts each scan reachable from root by the default binding of the set it reads. A set that
// the plan scans twice is therefore restricted in both places. The first error ends the walk, and
// scans already restricted stay so, which makes the plan unfit for use after a failure.
std::expected<void, ODataError> Engine::default_fetch_criteria(const Request& request,
                                                               velid_webdata_ir::plan::Plan& plan,
                                                               velid_webdata_ir::id::PlanId root) const {
  // A view into the request's principal, so it is valid only while the request lives. Without a
  // principal or a subject there is none.
  const std::optional<std::string_view> subject =
      request.principal && request.principal->subject
          ? std::optional<std::string_view>(request.principal->subject->view())
          : std::nullopt;
  for (const velid_webdata_ir::id::PlanId at : velid_webdata_ir::plan::reachable(plan, root)) {
    const auto* scan = plan.node(at).get<velid_webdata_ir::plan::node::Scan>();
    const EntitySet* set = scan != nullptr ? catalog_.by_source(scan->source) : nullptr;
    // Nodes that are not scans, and scans of sources with no visible set, are left alone.
    if (set == nullptr || set->hidden) continue;
    auto binding = default_binding(set->name.view(), cat::binding::BindingKind{});
    if (!binding) return std::unexpected(std::move(binding.error()));
    // A binding with fixed values but no filter has nothing to restrict here.
    if (*binding == nullptr || !(*binding)->filter) continue;
    // The filter is bound to this request's facts and subject before it is lowered. The result is
    // a new string, so the text in the catalog stays as it was for the next request.
    const std::string bound = context::bind_text(*(*binding)->filter, request.facts, subject);
    if (auto ok = lower::restrict_scan(config_, catalog_, plan, at, *set, bound); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return {};
}

}  // namespace velid_webdata_odata::engine
