/*
 * Turns a failed backend call into the error that the client is answered with. A switch over the
 * failure's kind settles the plain cases and passes database, handler and check payloads on to
 * functions of their own. Around it, `backend_error` decides on logging, `noted` shows the failure
 * to the timeout guard first, and `rule_error` looks for a declared rule before it falls back to
 * `backend_error`. `start` and `finish` send their failures through `noted`, so a guard sees one
 * raised while the stream is read as well as one raised when it is opened.
 */
#include "velid-webdata/odata/exec.h"

#include <string>
#include <variant>

#include "velid-webdata/observe/errors.h"
#include "velid-webdata/odata/write/rules.h"

namespace velid_webdata_odata::exec {

namespace ir = velid_webdata_ir;
using error::ODataError;
using K = ir::fragment::BackendError::Kind;

namespace {

// Uses the payload as it is when it is plain text and `to_string` for every other alternative.
// Callers place the result in messages that the client reads.
std::string text_of(const ir::fragment::BackendError& e) {
  if (const auto* t = std::get_if<ir::shared_str::SharedStr>(&e.payload())) return t->str();
  return e.to_string();
}

// Holds none of the failure's own text. The 500 makes `backend_error` log the kinds Other and
// Internal, which is where this message sends the reader.
ODataError internal() { return ODataError::internal("the request failed; the server log has the details"); }

// Chooses by `kind` alone and never reads the database's message, which may name indexes or
// constraints. Keep it so when adding a case.
ODataError database(const ir::failure::DbFailure& db) {
  using DK = ir::failure::DbFailure::Kind;
  switch (db.kind) {
    case DK::UniqueViolation:
      return ODataError::make(409, "Conflict", "a record with this key or unique value already exists");
    case DK::ForeignKey:
      return ODataError::make(
          409, "Conflict", "the request refers to a record that does not exist, or removes one that others refer to");
    case DK::NotNull: return ODataError::make(409, "Conflict", "a required value is missing");
    case DK::Check: return ODataError::make(409, "Conflict", "a value does not satisfy a check of the database");
    case DK::Integrity:
      return ODataError::make(409, "Conflict", "the request conflicts with a constraint of the database");
    // Constraint conflicts are 409 as well, so the separate code is what tells a client that
    // repeating the same request can succeed.
    case DK::SerializationFailure:
    case DK::Deadlock:
      return ODataError::make(409, "TransactionConflict",
                              "the transaction conflicted with another one; try the request again");
    case DK::DataException:
      return ODataError::make(
          400, "EvaluationFailed",
          "evaluation error: a value in the request is out of range, not valid for its type, or divides by zero");
    case DK::Cardinality:
      return ODataError::make(400, "EvaluationFailed", "evaluation error: a sub-query returned more than one row");
    case DK::PermissionDenied:
      return ODataError::make(403, "Forbidden", "the database denied permission for this operation");
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind. Until it has a case, it gets the generic 500.
    case DK::Other: break;
  }
  return internal();
}

// Only maps; logging is left to `backend_error`. A payload that does not fit its kind leaves the
// switch and becomes the generic 500.
ODataError mapped(const ir::fragment::BackendError& e) {
  switch (e.kind()) {
    case K::Unsupported: return ODataError::not_implemented(text_of(e));
    case K::PreconditionFailed: {
      const auto* r = std::get_if<ir::source::NativeRef>(&e.payload());
      return ODataError::precondition_failed(
          "the stored entity of `" + (r != nullptr ? r->name.str() : std::string()) + "` changed", std::nullopt);
    }
    case K::Conflict: return ODataError::make(409, "Conflict", text_of(e));
    case K::QueryTooExpensive: return ODataError::make(400, "QueryTooExpensive", text_of(e));
    case K::Timeout: return ODataError::make(503, "Timeout", "the request timed out");
    case K::ConnectionLost:
      return ODataError::connection_lost(
          "the service lost its connection to the database; the request may not have been applied, try it again");
    case K::PoolExhausted: return ODataError::pool_exhausted("the database is busy; retry shortly");
    case K::Evaluation: return ODataError::make(400, "EvaluationFailed", "evaluation error: " + text_of(e));
    case K::NoRow: return ODataError::not_found("no entity has the requested key");
    // `get_if` rather than `get`, here and in the next two cases: a payload of another type gives
    // a null pointer and the 500 below, not a thrown `std::bad_variant_access`.
    case K::CheckFailed:
      if (const auto* c = std::get_if<ir::fragment::CheckFailure>(&e.payload()))
        return write::rules::check_error(*c, "");
      break;
    case K::Db:
      if (const auto* db = std::get_if<ir::failure::DbFailure>(&e.payload())) return database(*db);
      break;
    case K::Handler:
      if (const auto* h = std::get_if<ir::failure::HandlerFailure>(&e.payload())) return handler_failure(*h);
      break;
    case K::Other:
    case K::Internal: break;
  }
  return internal();
}

}  // namespace

ODataError handler_failure(const ir::failure::HandlerFailure& f) {
  // The lambda is called on the spot so that each case can return its error directly and the
  // target and code can still be applied afterwards. An unknown kind, such as 9, is a 500 that
  // keeps the handler's message, unlike `internal()`.
  ODataError out = [&] {
    switch (f.kind) {
      case 0: return ODataError::make(400, "ValidationFailed", f.message);
      case 1: return ODataError::make(403, "Forbidden", f.message);
      case 2: return ODataError::not_found(f.message);
      case 3: return ODataError::make(409, "Conflict", f.message);
      case 4: return ODataError::precondition_failed(f.message, std::nullopt);
      default: return ODataError::internal(f.message);
    }
  }();
  if (f.target) out = std::move(out).with_target(*f.target);
  // Only the code changes, not the status: kind 3 with the code "SeatTaken" is still a 409.
  if (!f.code.empty()) out = std::move(out).with_code(f.code);
  return out;
}

ODataError backend_error(const ir::fragment::BackendError& e) {
  ODataError out = mapped(e);
  // A database failure is logged at any status because its answer leaves out what the database
  // said. A unique violation (409) is therefore logged, while a `K::Conflict`, also 409, is not.
  const bool db = e.kind() == K::Db;
  if (db || (e.kind() != K::Handler && out.status() >= 500)) {
    auto event = velid_webdata_observe::errors::ErrorEvent::from_backend(e);
    // The status comes from the mapped error, so the mapping has to run before the event is
    // written.
    event.status = out.status();
    event.emit();
  }
  return out;
}

ODataError noted(const ir::fragment::BackendError& e, const timeout_block::TimeoutGuard* guard) {
  // Every failure is passed on, not just timeouts; the guard picks out what concerns it. A null
  // guard means there is none to tell.
  if (guard != nullptr) guard->note(e);
  return backend_error(e);
}

namespace {

// The rule a constraint failure of a write names: exactly one rule over the
// constraint of the source that was written.
const velid_webdata_rules::model::Rule* rule_of(const ir::failure::DbFailure& db,
                                                const std::vector<velid_webdata_rules::model::Rule>& rules) {
  using DK = ir::failure::DbFailure::Kind;
  using St = ir::failure::DbFailure::Statement;
  const bool constraint = db.kind == DK::UniqueViolation || db.kind == DK::ForeignKey || db.kind == DK::NotNull ||
                          db.kind == DK::Check || db.kind == DK::Integrity;
  // `statement` may be empty. An empty optional equals no value, so a failure of an unknown
  // statement does not count as a write.
  const bool write = db.statement == St::Insert || db.statement == St::Update || db.statement == St::Delete ||
                     db.statement == St::Upsert;
  // The emptiness checks must stay ahead of the comparison, which dereferences both optionals. A
  // write to Orders that fails on a constraint of Lines stops here.
  if (!constraint || !write || !db.constraint || !db.entity_set || !db.constraint_source ||
      *db.entity_set != *db.constraint_source) {
    return nullptr;
  }
  const auto found = velid_webdata_rules::model::matching(rules, db.entity_set->view(), db.constraint->view());
  return found.size() == 1 ? found.front() : nullptr;
}

}  // namespace

ODataError rule_error(const ir::fragment::BackendError& e, const std::vector<velid_webdata_rules::model::Rule>& rules,
                      std::string_view prefix) {
  const auto* db = std::get_if<ir::failure::DbFailure>(&e.payload());
  const velid_webdata_rules::model::Rule* rule = e.kind() == K::Db && db != nullptr ? rule_of(*db, rules) : nullptr;
  if (rule == nullptr) return backend_error(e);
  const std::string message = rule->message.value_or("the record does not meet the rule `" + rule->name + "`");
  error::ErrorDetail detail;
  detail.code = rule->name;
  detail.message = message;
  // With the prefix "Lines[0]" and the target "Code" this gives "Lines[0]/Code". An empty prefix
  // gives "Code" without a leading slash.
  if (rule->target) detail.target = prefix.empty() ? *rule->target : std::string(prefix) + "/" + *rule->target;
  // This path does not go through `backend_error`, so it writes the event itself. The fallback
  // above has already returned by then, which keeps it to one event per failure.
  auto event = velid_webdata_observe::errors::ErrorEvent::from_backend(e);
  event.status = 400;
  event.emit();
  return ODataError::validation_failed(message, {std::move(detail)});
}

std::expected<std::unique_ptr<velid_webdata_exec::stream::GraphStream>, ODataError> start(
    const ir::fragment::FragmentGraph& graph, const velid_webdata_exec::Backends& backends,
    const ir::exec::ExecContext& ctx, const timeout_block::TimeoutGuard* guard) {
  auto stream = velid_webdata_exec::run_graph_stream(graph, backends, ctx);
  if (!stream) return std::unexpected(noted(stream.error(), guard));
  return std::move(*stream);
}

std::expected<ir::group::GraphOutput, ODataError> finish(ir::fragment::RowStream& stream,
                                                         const timeout_block::TimeoutGuard* guard) {
  auto out = velid_webdata_exec::collect(stream);
  // A failure after some rows gives the error alone; the rows read before it are not returned.
  if (!out) return std::unexpected(noted(out.error(), guard));
  return std::move(*out);
}

}  // namespace velid_webdata_odata::exec
