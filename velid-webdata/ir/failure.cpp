/*
 * Builds database failures and renders them as text: to_string chooses a prefix by kind, and
 * detail supplies the rest, with the constraint name if known.
 */
#include "velid-webdata/ir/failure.h"

namespace velid_webdata_ir::failure {

// Sets only kind and message; the caller fills in backend, constraint and the other optional
// fields afterwards.
DbFailure DbFailure::make(Kind kind, std::string message) {
  DbFailure f;
  f.kind = kind;
  f.message = shared_str::SharedStr(std::move(message));
  return f;
}

std::string DbFailure::detail() const {
  if (constraint) return message.str() + " (" + constraint->str() + ")";
  return message.str();
}

std::string DbFailure::to_string() const {
  // This prefix stays in place for Kind::Other.
  const char* prefix = "backend error: ";
  switch (kind) {
    case Kind::UniqueViolation:
    case Kind::ForeignKey:
    case Kind::NotNull:
    case Kind::Check:
    case Kind::Integrity: prefix = "conflict: "; break;
    case Kind::SerializationFailure:
    case Kind::Deadlock: prefix = "serialization failure: "; break;
    case Kind::DataException:
    case Kind::Cardinality: prefix = "evaluation error: "; break;
    case Kind::PermissionDenied: prefix = "permission denied: "; break;
    case Kind::Other: break;
  }
  return prefix + detail();
}

}  // namespace velid_webdata_ir::failure
