#include "velid-webdata/ir/failure.h"

namespace velid_webdata_ir {

DbFailure DbFailure::make(Kind kind, std::string message) {
  DbFailure f;
  f.kind = kind;
  f.message = SharedStr(std::move(message));
  return f;
}

std::string DbFailure::detail() const {
  if (constraint) return message.str() + " (" + constraint->str() + ")";
  return message.str();
}

std::string DbFailure::to_string() const {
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

bool CheckFailure::forbidden() const {
  for (const auto& d : details) {
    if (d.kind == CheckKind::Forbidden) return true;
  }
  return false;
}

std::string CheckFailure::to_string() const {
  std::string out = "check failed:";
  for (std::size_t i = 0; i < details.size(); ++i) {
    const CheckDetail& d = details[i];
    out += i == 0 ? " " : ", ";
    out += d.code.str();
    if (d.target) out += " on " + d.target->str();
    if (d.row) out += " (row " + std::to_string(*d.row) + ")";
  }
  return out;
}

std::string BackendError::to_string() const {
  auto text = [&] { return std::get<SharedStr>(payload_).str(); };
  switch (kind_) {
    case Kind::Unsupported: return "unsupported: " + text();
    case Kind::PreconditionFailed:
      return "precondition failed on " + velid_webdata_ir::to_string(std::get<NativeRef>(payload_));
    case Kind::Conflict: return "conflict: " + text();
    case Kind::QueryTooExpensive: return "query too expensive: " + text();
    case Kind::Timeout: return "statement timed out";
    case Kind::ConnectionLost: return "connection lost: " + text();
    case Kind::PoolExhausted:
      return "the database is busy: all " + std::to_string(std::get<std::uint32_t>(payload_)) +
             " connections of its pool are in use";
    case Kind::Evaluation: return "evaluation error: " + text();
    case Kind::Other: return "backend error: " + text();
    case Kind::Internal: return "internal error: " + text();
    case Kind::CheckFailed: return std::get<CheckFailure>(payload_).to_string();
    case Kind::Db: return std::get<DbFailure>(payload_).to_string();
    case Kind::NoRow: return "no row: the operation addresses an entity that does not exist";
    case Kind::Handler: return std::get<HandlerFailure>(payload_).message;
  }
  return {};
}

}  // namespace velid_webdata_ir
