/*
 * Turns backend and planner failures into ErrorEvent values and writes them to the structured log.
 * The factories start from make and fill in what the error itself knows; status stays 0 until the
 * caller sets it. Then emit picks the level from the status and the target from handler_failure.
 * It reads the scope ids from the calling thread at that moment, so it has to run on the thread
 * whose scope the event belongs to.
 */
#include "velid-webdata/observe/errors.h"

#include "velid-webdata/observe/diagnostic.h"

#include <variant>

#include "platform/log/log.h"

namespace velid_webdata_observe::errors {

namespace fragment = velid_webdata_ir::fragment;
namespace failure = velid_webdata_ir::failure;

namespace {

std::string_view db_kind(failure::DbFailure::Kind kind) {
  using K = failure::DbFailure::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added kind. Until it gets a case, such a kind is logged as db_other.
  switch (kind) {
    case K::UniqueViolation: return "db_unique_violation";
    case K::ForeignKey: return "db_foreign_key";
    case K::NotNull: return "db_not_null";
    case K::Check: return "db_check";
    case K::Integrity: return "db_integrity";
    case K::SerializationFailure: return "db_serialization_failure";
    case K::Deadlock: return "db_deadlock";
    case K::DataException: return "db_data_exception";
    case K::Cardinality: return "db_cardinality";
    case K::PermissionDenied: return "db_permission_denied";
    case K::Other: break;
  }
  return "db_other";
}

// Upserts and other statements have no name of their own in the event.
std::string_view statement_name(failure::DbFailure::Statement s) {
  using S = failure::DbFailure::Statement;
  switch (s) {
    case S::Connect: return "connect";
    case S::Begin: return "begin";
    case S::Commit: return "commit";
    case S::Rollback: return "rollback";
    case S::Select: return "select";
    case S::Insert: return "insert";
    case S::Update: return "update";
    case S::Delete: return "delete";
    case S::Upsert:
    case S::Other: break;
  }
  // The empty text makes an upsert's event look the same as one whose failure names no statement.
  return {};
}

}  // namespace

ErrorEvent ErrorEvent::from_plan(const velid_webdata_planner::error::PlanError& error) {
  using Kind = velid_webdata_planner::error::PlanError::Kind;
  ErrorEvent e = make(error.kind == Kind::MultipleBackends ? "plan_multiple_backends" : "plan_refused");
  e.message = "the planner refused the plan";
  e.detail = error.to_string();
  if (error.kind == Kind::MultipleBackends) {
    e.backends = error.backend_a.name.str() + "," + error.backend_b.name.str();
    // Both lists are flattened into one, first backend first: {Orders, Lines} and {Users} give
    // "Orders,Lines,Users". The field alone does not tell which backend a set belongs to.
    for (const auto* list : {&error.sources_a, &error.sources_b}) {
      for (const std::string& set : *list) {
        if (!e.entity_sets.empty()) e.entity_sets += ",";
        e.entity_sets += set;
      }
    }
  }
  return e;
}

// Status 0, the default, misses the first range and so counts as an error. Of the statuses from
// 500 up, only 501 and 504 are warnings.
bool is_warning(std::uint16_t status) { return (status >= 1 && status <= 499) || status == 501 || status == 504; }

std::string_view backend_kind(const fragment::BackendError& error) {
  using K = fragment::BackendError::Kind;
  switch (error.kind()) {
    case K::Unsupported: return "unsupported";
    case K::PreconditionFailed: return "precondition_failed";
    case K::Conflict: return "conflict";
    case K::QueryTooExpensive: return "query_too_expensive";
    case K::Timeout: return "timeout";
    case K::ConnectionLost: return "connection_lost";
    case K::PoolExhausted: return "pool_exhausted";
    case K::Evaluation: return "evaluation";
    case K::Other: return "other";
    case K::Internal: return "internal";
    case K::CheckFailed: return "check_failed";
    case K::NoRow: return "no_row";
    case K::Handler: return "handler";
    case K::Db: {
      // get_if gives null when the payload is of another type; the name then falls back to
      // db_other instead of reading through null.
      const auto* db = std::get_if<failure::DbFailure>(&error.payload());
      return db_kind(db != nullptr ? db->kind : failure::DbFailure::Kind::Other);
    }
  }
  return "other";
}

ErrorEvent ErrorEvent::make(std::string error_kind) {
  ErrorEvent e;
  e.error_kind = std::move(error_kind);
  return e;
}

ErrorEvent ErrorEvent::from_backend(const fragment::BackendError& error) {
  ErrorEvent e = make(std::string(backend_kind(error)));
  e.message = "a backend statement failed";
  e.detail = error.to_string();
  // Each context item is optional in the failure. An absent one leaves its field empty, and emit
  // still logs the field.
  if (const auto* db = std::get_if<failure::DbFailure>(&error.payload())) {
    if (db->backend) e.backend = db->backend->name.str();
    if (db->entity_set) e.entity_set = db->entity_set->str();
    if (db->statement) e.statement = std::string(statement_name(*db->statement));
    if (db->constraint) e.constraint = db->constraint->str();
  }
  return e;
}

void ErrorEvent::emit() const {
  // Without an own request id, the thread's request scope's; the operation and
  // cause ids are the diagnostic scope's operation and request ids.
  const std::optional<velid_webdata_ir::shared_str::SharedStr> scope_rid = request::current();
  // An own id wins whenever it is set, even to an empty text.
  const std::string_view rid = request_id  ? std::string_view(*request_id)
                               : scope_rid ? scope_rid->view()
                                           : std::string_view();
  const diagnostic::Ids scope = diagnostic::ids();
  const std::string_view msg = message.empty() ? std::string_view("a request failed") : std::string_view(message);
  // The row field is present in every event, so -1 marks that no row was given.
  const std::int64_t row_field = row ? static_cast<std::int64_t>(*row) : -1;
  const std::uint64_t status_field = status;
  const bool warn = is_warning(status);
// A braced list has no type of its own to keep in a variable, so a macro repeats it in the four
// calls below. The order must match kFieldNames, and the locals it names must exist where it is
// expanded.
#define VELID_ERROR_EVENT_FIELDS                                                                              \
  {"message", msg}, {"request_id", rid}, {"operation_id", scope.operation}, {"cause_id", scope.request},      \
      {"error_kind", error_kind}, {"status", status_field}, {"backend", backend}, {"entity_set", entity_set}, \
      {"statement", statement}, {"sqlstate", sqlstate}, {"constraint", constraint}, {"handler", handler},     \
      {"operation", operation}, {"field", field}, {"row", row_field}, {"expected", expected}, {"got", got},   \
      {"fault", fault}, {"backends", backends}, {"entity_sets", entity_sets}, {"outcome", outcome}, {         \
    "detail", detail                                                                                          \
  }
  // Target and level are independent choices: the flag picks the target, the status picks warn or
  // error.
  if (handler_failure) {
    if (warn) {
      TAVRIC_WARN("velid_webdata::handler", msg, VELID_ERROR_EVENT_FIELDS);
    } else {
      TAVRIC_ERROR("velid_webdata::handler", msg, VELID_ERROR_EVENT_FIELDS);
    }
  } else if (warn) {
    TAVRIC_WARN("velid_webdata::error", msg, VELID_ERROR_EVENT_FIELDS);
  } else {
    TAVRIC_ERROR("velid_webdata::error", msg, VELID_ERROR_EVENT_FIELDS);
  }
#undef VELID_ERROR_EVENT_FIELDS
}

}  // namespace velid_webdata_observe::errors
