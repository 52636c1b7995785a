// The error a virtual source returns from one of its operations: a code of the
// source's choosing, a human message, what it is about, and the class that
// decides how the engine answers the caller.
//
//   SourceError e = SourceError::unsupported("remove");
//   to_string(e);  // "Unsupported (unsupported): remove is not supported"
//   e.log_event("CaptureSources", "virtual source failed").emit();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/observe/errors.h"

namespace velid_webdata_user::record {
enum class CoerceKind : std::uint8_t;
}

namespace velid_webdata_user::error {

// A handler run's outcome, as metrics, spans and events name it.
enum class Outcome : std::uint8_t { Ok = 0, Error = 1, Timeout = 2, Memory = 3, Refused = 4 };
std::string_view name(Outcome o);

enum class Kind : std::uint8_t { Validation, NotFound, Conflict, Forbidden, PreconditionFailed, Internal, Unsupported };
std::string_view name(Kind k);

// Where and what exactly went wrong.
struct Detail {
  std::optional<std::uint64_t> row;
  std::optional<std::string> entity_set;
  std::optional<std::string> operation;
  std::optional<std::string> field;
  std::optional<std::string> expected;
  std::optional<std::string> got;
  std::optional<record::CoerceKind> conversion;
};

struct SourceError {
  std::string code;
  std::string message;
  std::optional<std::string> target;
  std::shared_ptr<const Detail> detail;
  std::optional<Outcome> outcome;  // absent: "error"
  Kind kind = Kind::Internal;

  // Code "Unsupported", message "{operation} is not supported".
  static SourceError unsupported(std::string_view operation);
  static SourceError make(Kind kind, std::string code, std::string message);

  // The event an operator traces the failure by; the caller emits it.
  velid_webdata_observe::errors::ErrorEvent log_event(std::string_view handler, std::string_view leading) const;
};

// "{code} ({kind}): {message}".
std::string to_string(const SourceError& e);

}  // namespace velid_webdata_user::error
