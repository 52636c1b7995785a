/*
 * Turns the errors of virtual sources into readable text and into an event for operators. make
 * fills in only class, code and message; target, detail and outcome stay unset until a caller adds
 * them. log_event then reads them all, taking its message from to_string and its labels from the
 * name functions.
 */
#include "velid-webdata/backend_virtual/error.h"

#include <fmt/format.h>

#include "velid-webdata/backend_virtual/record.h"

namespace velid_webdata_user::error {

std::string_view name(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Error: return "error";
    case Outcome::Timeout: return "timeout";
    case Outcome::Memory: return "memory";
    case Outcome::Refused: return "refused";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default case, a compiler can warn when a new enumerator is left out above.
  return "error";
}

std::string_view name(Kind k) {
  switch (k) {
    case Kind::Validation: return "validation";
    case Kind::NotFound: return "notFound";
    case Kind::Conflict: return "conflict";
    case Kind::Forbidden: return "forbidden";
    case Kind::PreconditionFailed: return "preconditionFailed";
    case Kind::Internal: return "internal";
    case Kind::Unsupported: return "unsupported";
  }
  return "internal";
}

SourceError SourceError::make(Kind kind, std::string code, std::string message) {
  SourceError e;
  e.kind = kind;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

SourceError SourceError::unsupported(std::string_view operation) {
  return make(Kind::Unsupported, "Unsupported", fmt::format("{} is not supported", operation));
}

std::string to_string(const SourceError& e) { return fmt::format("{} ({}): {}", e.code, name(e.kind), e.message); }

velid_webdata_observe::errors::ErrorEvent SourceError::log_event(std::string_view handler,
                                                                 std::string_view leading) const {
  // detail may be null, so it is tested before the optional inside it. A BadValue conversion gives
  // the event kind "result_bad_value"; an error without a conversion gives "handler_internal".
  const bool converted = detail && detail->conversion;
  auto ev = velid_webdata_observe::errors::ErrorEvent::make(
      converted ? fmt::format("result_{}", record::name(*detail->conversion)) : std::string("handler_internal"));
  ev.status = 500;
  ev.handler_failure = true;
  ev.handler = std::string(handler);
  ev.outcome = std::string(name(outcome.value_or(Outcome::Error)));
  ev.message = fmt::format("{}: {}", leading, to_string(*this));
  if (target) ev.field = *target;
  if (detail) {
    if (detail->entity_set) ev.entity_set = *detail->entity_set;
    if (detail->operation) ev.operation = *detail->operation;
    // Comes after target has been copied, so the more exact name wins: target "rows" with detail
    // field "width" leaves "width" in the event.
    if (detail->field) ev.field = *detail->field;
    if (detail->row) ev.row = *detail->row;
    if (detail->expected) ev.expected = *detail->expected;
    if (detail->got) ev.got = *detail->got;
    if (detail->conversion) ev.fault = std::string(record::name(*detail->conversion));
  }
  return ev;
}

}  // namespace velid_webdata_user::error
