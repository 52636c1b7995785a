// The failures backends carry inside their errors: database failures of
// SQL-style backends and script handler failures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_ir::failure {

struct DbFailure {
  enum class Kind : std::uint8_t {
    UniqueViolation,
    ForeignKey,
    NotNull,
    Check,
    Integrity,
    SerializationFailure,
    Deadlock,
    DataException,
    Cardinality,
    PermissionDenied,
    Other,
  };
  enum class Statement : std::uint8_t {
    Connect,
    Begin,
    Commit,
    Rollback,
    Select,
    Insert,
    Update,
    Delete,
    Upsert,
    Other
  };

  std::optional<source::BackendId> backend;
  std::optional<shared_str::SharedStr> entity_set;  // the source the statement wrote
  std::optional<shared_str::SharedStr> constraint;
  std::optional<shared_str::SharedStr> constraint_source;           // the source the constraint belongs to
  std::array<std::optional<shared_str::SharedStr>, 4> diagnostics;  // further texts carried for diagnostics
  shared_str::SharedStr message;
  Kind kind = Kind::Other;
  std::optional<Statement> statement;

  static DbFailure make(Kind kind, std::string message);
  // "message (constraint)" when a constraint is known, else the message.
  std::string detail() const;
  // "conflict: ...", "serialization failure: ...", "evaluation error: ...", ...
  std::string to_string() const;
};

struct HandlerFailure {
  std::string code;
  std::string message;
  std::optional<std::string> target;
  // 0 validation, 1 forbidden, 2 not found, 3 conflict, 4 precondition failed, else internal.
  std::uint8_t kind = 0;
};

}  // namespace velid_webdata_ir::failure
