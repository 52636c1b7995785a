// The error vocabulary of backends: database failures of SQL-style backends,
// violated check rules, script handler failures, and BackendError itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir {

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

  std::optional<BackendId> backend;
  std::optional<SharedStr> entity_set;
  std::optional<SharedStr> constraint;
  std::array<std::optional<SharedStr>, 4> diagnostics;  // further texts carried for diagnostics
  SharedStr message;
  Kind kind = Kind::Other;
  std::optional<Statement> statement;

  static DbFailure make(Kind kind, std::string message);
  // "message (constraint)" when a constraint is known, else the message.
  std::string detail() const;
  // "conflict: ...", "serialization failure: ...", "evaluation error: ...", ...
  std::string to_string() const;
};

struct CheckDetail {
  std::optional<std::int64_t> row;
  std::vector<std::pair<SharedStr, Value>> params;
  SharedStr rule;
  SharedStr code;
  std::optional<SharedStr> target;
  std::optional<SharedStr> message;
  CheckKind kind = CheckKind::Invalid;
};

struct CheckFailure {
  std::vector<CheckDetail> details;  // one per violated rule, never empty in practice
  bool forbidden() const;
  // "check failed: c1 on t (row 3), c2"
  std::string to_string() const;
};

struct HandlerFailure {
  std::string code;
  std::string message;
  std::optional<std::string> target;
  // 0 validation, 1 forbidden, 2 not found, 3 conflict, 4 precondition failed, else internal.
  std::uint8_t kind = 0;
};

class BackendError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,
    PreconditionFailed,
    Conflict,
    QueryTooExpensive,
    Timeout,
    ConnectionLost,
    PoolExhausted,
    Evaluation,
    Other,
    Internal,
    CheckFailed,
    Db,
    NoRow,
    Handler,
  };
  using Payload =
      std::variant<std::monostate, SharedStr, NativeRef, std::uint32_t, CheckFailure, DbFailure, HandlerFailure>;

  // For the kinds whose payload is a text.
  static BackendError text(Kind kind, SharedStr text) { return BackendError(kind, std::move(text)); }
  static BackendError precondition_failed(NativeRef r) { return BackendError(Kind::PreconditionFailed, std::move(r)); }
  static BackendError timeout() { return BackendError(Kind::Timeout, std::monostate{}); }
  static BackendError pool_exhausted(std::uint32_t size) { return BackendError(Kind::PoolExhausted, size); }
  static BackendError check_failed(CheckFailure f) { return BackendError(Kind::CheckFailed, std::move(f)); }
  static BackendError db(DbFailure f) { return BackendError(Kind::Db, std::move(f)); }
  static BackendError no_row() { return BackendError(Kind::NoRow, std::monostate{}); }
  static BackendError handler(HandlerFailure f) { return BackendError(Kind::Handler, std::move(f)); }
  static BackendError unsupported(SharedStr t) { return text(Kind::Unsupported, std::move(t)); }
  static BackendError internal(SharedStr t) { return text(Kind::Internal, std::move(t)); }
  static BackendError other(SharedStr t) { return text(Kind::Other, std::move(t)); }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  std::string to_string() const;

 private:
  BackendError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace velid_webdata_ir
