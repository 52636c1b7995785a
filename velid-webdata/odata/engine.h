// The one entry into the query engine. The host builds one `Engine` from its
// configuration, its catalog and its backends when the service starts, then
// hands it requests; every call answers a complete response (status, headers,
// body) and never fails outward: each refusal or failure becomes the OData
// error body of that request.
//
//   auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog, backends);
//   if (!engine) log(engine.error().to_string());   // the catalog did not resolve
//   Response r = (*engine)->get("/CaptureSources?$filter=kind%20eq%20'display'&$top=5");
//   // r.status == 200, r.body == {"@odata.context":"tavric/$metadata#CaptureSources","value":[...]}
//
// A GET is prepared (query options, resource path, read restrictions,
// negotiation), lowered to an IR plan, secured for the caller by the
// row-level security rewrite, validated, planned over the backends'
// capabilities and run; a collection's rows stream into the body, other
// reads are answered whole, and a failure mid-stream answers the error, not
// half a body. Reads must run inside a runtime (the
// executor reads its deadline from the runtime's clock). Requests may arrive
// on any number of threads: the engine is immutable after construction.
//
// POST, PATCH, PUT and DELETE go to the write pipeline (write/plan.h).
//
// A GET of "/$all" reads every set the caller may read as one collection
// (engine/all.cpp); a path that calls a function is answered by ops/function.h.
// Not served yet, each answered 501 "NotImplemented": the read forms the
// lowering does not take (see lower.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/catalog/config.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/exec/stream.h"
#include "velid-webdata/ir/group.h"
#include "velid-webdata/observe/metrics.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/engine/streaming.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/json.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/ops.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/prefer.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/odata/shape_stats.h"
#include "velid-webdata/odata/timeout_block.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/summary.h"
#include "velid-webdata/rewrite/view.h"
#include "velid-webdata/rules/model.h"

namespace velid_webdata_odata::write {
class WriteHooks;  // write/hooks.h
}  // namespace velid_webdata_odata::write

namespace velid_webdata_odata::engine {

using request::Request;
using request::Response;
using streaming::StreamingResponse;
using velid_webdata_catalog::catalog_error::CatalogError;
using velid_webdata_catalog::config::ServiceConfig;
using velid_webdata_catalog::service_catalog::ServiceCatalog;

// What the client negotiated for the answer.
struct Negotiated {
  std::optional<std::uint64_t> max_page_size;  // Prefer odata.maxpagesize, never 0
  std::string_view version = "4.01";
  bool ieee754_compatible = false;
  bool streaming = false;
  json::Metadata metadata = json::Metadata::Minimal;
  prefer::Preferences prefs;  // the service's own preferences of Prefer
};

// A read request made ready for lowering.
struct Prepared {
  path::Target target;
  query::ParsedQuery query;  // $expand resolved against the catalog
  Negotiated negotiated;
  std::string path;  // the resource path text, before "?"
};

// A read lowered, secured and planned, with the timeout guard it runs under.
struct ReadPlan {
  lower::Lowered read;
  std::shared_ptr<const velid_webdata_planner::Planned> graph;
  std::shared_ptr<const timeout_block::TimeoutGuard> guard;  // none without a timeout block
  // The read's slot in the shape statistics: looked up, and its index
  // (shape_stats::kNoSlot when it got none); when the read started and was planned.
  bool shape_looked_up = false;
  std::uint32_t shape_slot = shape_stats::kNoSlot;
  std::optional<platform::runtime::Instant> started;
  std::optional<platform::runtime::Instant> planned_at;
};

// Called with the placement of every planned read.
using PushdownObserver = std::function<void(const velid_webdata_planner::summary::PushdownSummary&)>;

// The optional parts a host may install; the engine works without each.
struct Installed {
  // Blocks a request shape for its caller after a statement timeout.
  std::shared_ptr<timeout_block::TimeoutBlock> timeout_block;
  // The service's declared rules over database constraints.
  std::vector<velid_webdata_rules::model::Rule> rules;
  // Runs the operations the engine cannot run itself.
  std::shared_ptr<const ops::OperationHandler> handler;
  // An embedder's checks and locks of writes (write/hooks.h).
  std::shared_ptr<const write::WriteHooks> write_hooks;
  // Applies the SQL clauses of operation bindings; none: they are refused.
  std::shared_ptr<const velid_webdata_rewrite::view::SourceViews> views;
  // Counts each read shape's reads, rows and phase times.
  std::shared_ptr<shape_stats::ShapeStats> shape_stats;
  // Shown where every planned read runs, once it is planned.
  std::shared_ptr<const PushdownObserver> pushdown_observer;
};

// Where the caller's user record is looked up: the user-source set, the
// scalar type of each of its properties, and the caller's subject in the
// subject property's type.
struct UserSubject {
  const velid_webdata_catalog::entity_set::EntitySet* set = nullptr;
  std::map<velid_webdata_ir::shared_str::SharedStr, velid_webdata_ir::types::ScalarType> types;
  std::optional<velid_webdata_ir::value::Value> subject;
};

// The caller's user record (empty without one) and the user set's field types.
struct UserRecord {
  std::map<velid_webdata_ir::shared_str::SharedStr, velid_webdata_ir::value::Value> record;
  std::map<velid_webdata_ir::shared_str::SharedStr, velid_webdata_ir::types::ScalarType> types;
};

// The answer of an atomicity group: one response per request when the
// group committed; else the one failure, and which request it belongs to.
struct AtomicAnswer {
  bool committed = false;
  std::vector<Response> responses;
  std::optional<std::size_t> failed;
};

class Engine final : public velid_webdata_planner::caps::CapabilitySource {
 public:
  static std::expected<std::shared_ptr<const Engine>, CatalogError> try_new(ServiceConfig config,
                                                                            ServiceCatalog catalog,
                                                                            velid_webdata_exec::BackendMap backends,
                                                                            Installed installed = {});

  Response get(std::string_view target) const;
  Response handle(const Request& request) const;
  // The writes of one atomicity group, run as one: all land or none does.
  // A request whose target starts with `$n` addresses the entity the n-th
  // request of the group creates. No HTTP route leads here.
  AtomicAnswer handle_atomic(const std::vector<Request>& requests) const;
  // A read served as a stream; never fails (a failure is its error response).
  // A 200 body is held back until 262,144 bytes are ready, so a failure
  // within them is answered as that error rather than a broken stream.
  StreamingResponse handle_stream(const Request& request) const;
  // A GET with the caller's context resolved (`resolve_context`) and its
  // authorising rules checked; served at once when neither the service nor
  // the request carries context and no user source is named.
  std::expected<StreamingResponse, error::ODataError> serve_in_context(const Request& request) const;
  // The answer of a read, or the error that ends it before any body. A
  // collection streams its rows; a count, one entity, a keyset-paged set or
  // a count asked before the rows (odata.streaming=true) is answered whole.
  std::expected<StreamingResponse, error::ODataError> serve(const Request& request) const;
  // GET /$all: the entities of every set that is not hidden, in catalog
  // order, read by nested reads as the caller; only $top, $skip and $count
  // apply ($filter and the other options answer 501). Answered whole.
  std::expected<StreamingResponse, error::ODataError> all_page(const Request& request, std::string_view query) const;

  // The prepared read lowered, secured for the caller, validated and planned;
  // then the timeout guard taken (a blocked shape answers 429) and an
  // unbounded in-memory read reported, once per shape.
  std::expected<ReadPlan, error::ODataError> plan_read(const Request& request, const Prepared& prepared) const;

  // The target resolved, the options parsed and held against the set's read
  // restrictions and against what the target takes, the format negotiated.
  // `$entity?$id=...` is prepared as the target the id names.
  std::expected<Prepared, error::ODataError> prepare(const Request& request) const;
  // The set's read restrictions against the options, and recursively each
  // $expand item's against the navigation's target set.
  std::expected<void, error::ODataError> check_options_of(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                          const query::Query& q) const;

  // A POST to a path ending in /$query (or /%24query) with a text/plain body
  // of query options: the GET of the path with the URL's query and the body
  // joined. None when the path does not end so; refused for another method,
  // media type, a body with white space or a piece that does not decode.
  std::expected<std::optional<Request>, error::ODataError> query_request(const Request& request) const;

  // The caller as the security rewrite sees it: the request's context
  // values typed, and the caller's user record read from the user source.
  //
  // None without a user source, or for a caller the source cannot identify
  // (no principal, no subject, no issuer where one is matched, a subject
  // that does not fit the subject property).
  std::expected<std::optional<UserSubject>, error::ODataError> user_subject(
      const std::optional<velid_webdata_ir::exec::Principal>& principal) const;
  // "Subject eq 'alice'", with " and Issuer eq '...'" when an issuer is matched.
  std::expected<std::string, error::ODataError> user_identity_filter(
      const std::optional<velid_webdata_ir::exec::Principal>& principal,
      const velid_webdata_ir::value::Value& subject) const;
  // The caller's record: subject and issuer matched exactly, code point by
  // code point, whatever the catalog's collation; a required source refuses
  // a caller without one (403).
  std::expected<UserRecord, error::ODataError> read_user(
      const std::optional<velid_webdata_ir::exec::Principal>& principal) const;
  // A copy of the request whose facts carry the context values and the user record.
  std::expected<Request, error::ODataError> resolve_context(const Request& request) const;
  // Each context value the caller sent that an authorising rule guards must
  // find at least one row the caller may read under that rule: one count
  // check ("authorise_{name}") per such value, each a read of the rule's set
  // held to the caller's read rights. They run as the first members of a
  // group, so that the checks and what the request then does see the same
  // rows; `authorising_error` answers one that fails.
  std::expected<std::vector<velid_webdata_ir::group::BatchOp>, error::ODataError> authorising_checks(
      const Request& request) const;

  // Operations the engine hands to its installed handler, and the inner
  // requests through which an operation reads rows of a set.
  //
  // A binding without declaration: 501 without a handler that takes it;
  // 204 for no result, 200 with the untyped value, 500 for a typed one.
  std::expected<Response, error::ODataError> run_handler(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                         const ops::OperationBinding& binding,
                                                         std::optional<std::string_view> key,
                                                         std::optional<std::string_view> param_text,
                                                         const ops::Json* body, std::string_view query,
                                                         const Request& request) const;
  // One request to this engine as the caller (principal, facts, deadline);
  // an answer of 400 or more comes back as its error.
  std::expected<Response, error::ODataError> call_request(const Request& request, request::Method method,
                                                          std::string_view target, std::optional<std::string> body,
                                                          std::optional<std::string> if_match,
                                                          std::optional<std::string> prefer) const;
  // The rows of a set by inner reads, following next links unless `top` is
  // given; more than `limits.residual_rows` rows in all is refused.
  std::expected<std::vector<ops::UnitRow>, error::ODataError> fetch_raw(const Request& request,
                                                                        std::string_view set_name,
                                                                        std::optional<std::string_view> filter,
                                                                        std::optional<std::uint64_t> top) const;
  // One object of an inner response as a row of the set's properties.
  std::expected<ops::UnitRow, error::ODataError> unit_row(
      const std::vector<velid_webdata_catalog::entity_set::Property>& properties, const ops::Json& object) const;
  const ops::OperationHandler* handler() const { return handler_.get(); }
  std::shared_ptr<const ops::OperationHandler> shared_handler() const { return handler_; }
  // The engine as `try_new` shared it, for work queued to run after the
  // call that planned it (a declared action run inside a write group);
  // none for an engine built any other way.
  std::shared_ptr<const Engine> shared() const { return self_.lock(); }
  // Whether server definitions (views and binding clauses) are installed.
  bool has_views() const { return views_ != nullptr; }

  // Declared operations: the caller checked, the parameters bound, the
  // bound entity fetched, the handler called and its result shaped by the
  // declaration.
  std::expected<Response, error::ODataError> run_declared(const ops::OperationHandler& handler,
                                                          std::string_view set_name, std::size_t binding,
                                                          std::optional<std::string_view> key,
                                                          const ops::Fields& params, const Request& request,
                                                          std::uint32_t attempt, bool in_group) const;
  // The supplied (name, JSON) pairs bound to the declared parameters, in declaration order.
  std::expected<ops::Fields, error::ODataError> declared_params(
      std::string_view operation, const std::vector<velid_webdata_catalog::binding::DeclaredParam>& params,
      const std::vector<std::pair<std::string, ops::Json>>& supplied) const;
  // Every rule allows the caller and reads of the set are not denied to it; no rule: nobody may.
  std::expected<void, error::ODataError> check_requires(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                        const ops::OperationBinding& binding,
                                                        const std::vector<velid_webdata_rewrite::policy::Access>& rules,
                                                        const Request& request) const;
  // SQL clauses of a binding, which only the server's own definitions apply:
  // through the installed view source, else 501.
  std::expected<void, error::ODataError> binding_clauses(std::string_view set_name,
                                                         const ops::OperationBinding& binding,
                                                         velid_webdata_catalog::binding::BindingKind kind,
                                                         std::optional<std::string_view> operation) const;
  // A portable fetch binding of `set` called as a function (`params` the
  // text in its parentheses), read as the set's collection: its criteria
  // restrict the read, its column list may be filtered on, its grouping
  // becomes the $apply (a request's own $apply or $expand is then refused),
  // and its select columns the $select of a read that names none.
  std::expected<path::Target, error::ODataError> fetch_binding_target(
      const velid_webdata_catalog::entity_set::EntitySet& set, const ops::OperationBinding& binding,
      const std::optional<std::string>& params, query::Query& q) const;
  // The entity id of the set's entity with that key, each key value written
  // by its property's type: "{root}/Orders(7)", "{root}/Lines(Order=7,No=2)".
  std::expected<std::string, error::ODataError> call_key(
      const velid_webdata_catalog::entity_set::EntitySet& set,
      const std::vector<std::pair<velid_webdata_ir::shared_str::SharedStr, velid_webdata_ir::value::Value>>& key) const;
  // The set's default binding of that kind to apply to a plain request, or none.
  std::expected<const ops::OperationBinding*, error::ODataError> default_binding(
      std::string_view set_name, velid_webdata_catalog::binding::BindingKind kind) const;
  // Narrows every scan the read reaches of a set whose default fetch binding
  // has criteria to those criteria, their context values, user fields and
  // `$user` bound for the caller; a binding that cannot apply refuses the read.
  std::expected<void, error::ODataError> default_fetch_criteria(const Request& request,
                                                                velid_webdata_ir::plan::Plan& plan,
                                                                velid_webdata_ir::id::PlanId root) const;

  // Takes the query's $skiptoken out and restores the state it carries: $skip
  // and $top of an offset token, the resume values of a cursor token, or a
  // keyset set's position as a clause joined to $filter. A token of another
  // request, or one beside $skip or $top, is refused.
  std::expected<void, error::ODataError> resume_page(std::string_view path,
                                                     const velid_webdata_catalog::entity_set::EntitySet& set,
                                                     query::ParsedQuery& query) const;
  // The service root, the path, the non-paging parts each followed by "&", "$skiptoken=" and the token.
  std::string page_link(std::string_view path, std::span<const std::string> parts, std::string_view token) const;
  // The offset link of the given state.
  std::string next_link(std::string_view path, std::span<const std::string> parts, paging::TopSkip state) const;
  // The next link's plan after `rows` rows of this page; `keyset_column`
  // places a keyset-paged set's ordering column in the rows.
  paging::NextPage next_page(std::string_view path, std::span<const std::string> parts, const lower::Collection& page,
                             std::uint64_t rows, std::optional<std::size_t> keyset_column) const;
  // The next link of a page answered whole: its plan given the page's last row.
  std::expected<std::string, error::ODataError> whole_page_link(std::string_view path,
                                                                std::span<const std::string> parts,
                                                                const lower::Collection& page,
                                                                const std::vector<json::Row>& rows,
                                                                std::optional<std::size_t> keyset_column) const;

  // A $select naming a field the caller's read policy hides is refused with
  // the policy's refusal ("... so it cannot be used in $select"); so is one
  // in any $expand item, against the navigation's target set.
  std::expected<void, error::ODataError> check_selected(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                        const query::Query& q,
                                                        const velid_webdata_rewrite::policy::Context& ctx) const;
  // The security rewrite of a lowered read for the caller: every scan of a
  // policed set keeps only the caller's rows and masks hidden fields, and a
  // plan that filters, sorts or otherwise uses a hidden field is refused.
  std::expected<void, error::ODataError> secure(velid_webdata_ir::plan::Plan& plan, velid_webdata_ir::id::PlanId root,
                                                const velid_webdata_rewrite::policy::Context& ctx) const;
  // The rows an operation returned for its set, read as the caller's
  // secured read of the set reads stored rows: hidden fields masked, and a
  // row outside the caller's row restriction refuses the whole result.
  std::expected<std::pair<lower::Shape, std::vector<json::Row>>, error::ODataError> secure_result(
      const velid_webdata_catalog::entity_set::EntitySet& set, std::string_view operation,
      const std::vector<ops::Fields>& rows, const Request& request) const;

  // The configured limits for one request: the whole-request budget is the
  // smaller of the configured one and the time left before `deadline`
  // (none left: zero).
  velid_webdata_ir::exec::CostLimits limits_until(std::optional<platform::runtime::Instant> deadline) const;

  // $format, else Accept, the page size asked for in Prefer and the
  // service's own preferences (a malformed one refused with 400).
  std::expected<Negotiated, error::ODataError> negotiate(const Request& request,
                                                         const std::optional<std::string>& format) const;

  // A write's failure as the client sees it: a constraint failure that one
  // declared rule names is answered in that rule's words (`exec::rule_error`),
  // everything else by `exec::backend_error`.
  error::ODataError database_error(const velid_webdata_ir::fragment::BackendError& e,
                                   std::string_view prefix = {}) const;
  const std::vector<velid_webdata_rules::model::Rule>& rules() const { return rules_; }
  // None unless the host installed write hooks.
  const write::WriteHooks* write_hooks() const { return write_hooks_.get(); }

  const ServiceConfig& config() const { return config_; }
  const ServiceCatalog& catalog() const { return catalog_; }
  const velid_webdata_exec::BackendMap& backends() const { return backends_; }

  // The planner's view of what each source's backend can run.
  velid_webdata_planner::caps::CapsPtr capabilities(const velid_webdata_ir::source::SourceRef& source) const override;
  // The views of a plan expanded through the installed view source (none:
  // nothing to do), and, with a policy context, the reads they bring in
  // secured. Reads and the members of a write group both pass through it.
  std::expected<void, error::ODataError> expand_secured(velid_webdata_ir::plan::Plan& plan,
                                                        velid_webdata_ir::id::PlanId root,
                                                        const velid_webdata_rewrite::view::ViewContext& context,
                                                        const velid_webdata_rewrite::policy::Context* policy) const;

 private:
  Engine(ServiceConfig config, ServiceCatalog catalog, velid_webdata_exec::BackendMap backends, Installed installed)
      : config_(std::move(config)),
        catalog_(std::move(catalog)),
        backends_(std::move(backends)),
        timeout_block_(std::move(installed.timeout_block)),
        shape_stats_(std::move(installed.shape_stats)),
        rules_(std::move(installed.rules)),
        handler_(std::move(installed.handler)),
        write_hooks_(std::move(installed.write_hooks)),
        views_(std::move(installed.views)),
        pushdown_observer_(std::move(installed.pushdown_observer)) {}

  // An untyped result is refused for a set whose reads the policy restricts.
  std::expected<void, error::ODataError> untyped_allowed(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                         std::string_view operation) const;
  // A declared operation's result as its declaration shapes it.
  std::expected<Response, error::ODataError> shape_declared(const Request& request,
                                                            const velid_webdata_catalog::entity_set::EntitySet& set,
                                                            const ops::OperationBinding& binding,
                                                            const ops::OperationResult& result) const;
  // 200 with {"@odata.context":".../$metadata#Edm.Untyped","value":...}.
  Response untyped_response(const Request& request, const ops::Json& value) const;
  std::expected<void, error::ODataError> after_planning(const Request& request, const Prepared& prepared,
                                                        ReadPlan& read) const;
  std::expected<StreamingResponse, error::ODataError> stream_collection(
      const Prepared& prepared, const ReadPlan& planned,
      std::unique_ptr<velid_webdata_exec::stream::GraphStream> stream, std::vector<std::string> applied) const;
  std::expected<StreamingResponse, error::ODataError> answer_whole(const Request& request, const Prepared& prepared,
                                                                   const ReadPlan& planned,
                                                                   velid_webdata_exec::stream::GraphStream& stream,
                                                                   std::vector<std::string> applied) const;

  ServiceConfig config_;
  ServiceCatalog catalog_;
  velid_webdata_exec::BackendMap backends_;
  std::shared_ptr<timeout_block::TimeoutBlock> timeout_block_;
  std::shared_ptr<shape_stats::ShapeStats> shape_stats_;
  std::vector<velid_webdata_rules::model::Rule> rules_;
  std::shared_ptr<const ops::OperationHandler> handler_;
  std::shared_ptr<const write::WriteHooks> write_hooks_;
  std::shared_ptr<const velid_webdata_rewrite::view::SourceViews> views_;
  std::shared_ptr<const PushdownObserver> pushdown_observer_;
  std::weak_ptr<const Engine> self_;
  // The read shapes that have already warned of an unbounded in-memory read.
  std::shared_ptr<velid_webdata_observe::metrics::UnboundedNotes> unbounded_ =
      std::make_shared<velid_webdata_observe::metrics::UnboundedNotes>();
};

// The caller's policy context: the request's principal (none: anonymous) and facts.
velid_webdata_rewrite::policy::Context context_of(const Request& request);
// "4.0" when OData-MaxVersion asks for 4.0 (or 4.00...), else "4.01".
std::string_view version_for(const Request& request);
// "application/json;odata.metadata=minimal", with ";IEEE754Compatible=true" when asked.
std::string json_type(bool ieee754_compatible, json::Metadata metadata);
// The first of $select, $expand (and with `all` $apply, $filter, $orderby,
// $top, $skip, $count, $skiptoken) that `q` gives: "$top does not apply to
// a property".
std::expected<void, error::ODataError> no_options(const query::Query& q, std::string_view label, bool all);
// The error body with its status and headers; never fails.
Response error_response(const Request& request, const error::ODataError& error);
// The answer of a group whose authorising check failed: 403 "Forbidden",
// "the request context is not allowed for this caller"; any other failure
// as `exec::backend_error` maps it.
error::ODataError authorising_error(const velid_webdata_ir::fragment::BackendError& error);

}  // namespace velid_webdata_odata::engine
