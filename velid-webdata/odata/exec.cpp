#include "velid-webdata/odata/exec.h"

#include <string>
#include <variant>

#include "velid-webdata/observe/errors.h"

namespace velid_webdata_odata::exec {

namespace ir = velid_webdata_ir;
using error::ODataError;
using K = ir::fragment::BackendError::Kind;

namespace {

std::string text_of(const ir::fragment::BackendError& e) {
  if (const auto* t = std::get_if<ir::shared_str::SharedStr>(&e.payload())) return t->str();
  return e.to_string();
}

// Logged with the backend's own account; the client gets the generic message.
ODataError logged(const ir::fragment::BackendError& e) {
  auto event = velid_webdata_observe::errors::ErrorEvent::from_backend(e);
  event.status = 500;
  event.emit();
  return ODataError::internal("the request failed; the server log has the details");
}

}  // namespace

ODataError backend_error(const ir::fragment::BackendError& e) {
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
    // Rule checks, database failures and handler failures have mappings of
    // their own on the write side; a read meets none of them in normal work.
    case K::Other:
    case K::Internal:
    case K::CheckFailed:
    case K::Db:
    case K::Handler: break;
  }
  return logged(e);
}

}  // namespace velid_webdata_odata::exec
