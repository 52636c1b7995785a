/*
 * Makes, copies, prints and converts the evaluator's error value. A factory picks the kind and
 * fills the fields that belong to it, and the switches in `message`, `to_string` and
 * `into_backend` choose by that kind which fields to read. A new kind therefore needs a factory
 * and a case in both `to_string` and `into_backend`. The conversion consumes the error, so any
 * text still wanted has to be taken first.
 */
#include "velid-webdata/residual/error.h"

#include <utility>

#include "velid-webdata/ir/failure.h"

namespace velid_webdata_residual::error {

namespace {

using ir::fragment::BackendError;
using ir::shared_str::SharedStr;

// Shared by `to_string` and `into_backend`, so a serialization failure reads the same before and
// after conversion. The leading space separates it from the source name in front of it.
constexpr std::string_view kChanged = " was changed by another transaction since this one began";

}  // namespace

ExecError ExecError::invalid_plan(std::vector<velid_webdata_validate::validate::ValidationError> findings) {
  ExecError e(Kind::InvalidPlan);
  e.findings_ = std::move(findings);
  return e;
}

// A string literal reaches this overload through the header's `const char*` one. Without that, a
// literal would convert equally well to `std::string_view` and `std::string`, and the call would
// be ambiguous.
ExecError ExecError::eval(std::string_view message) { return with_text(Kind::Eval, SharedStr(message)); }
ExecError ExecError::eval(std::string message) { return with_text(Kind::Eval, SharedStr(std::move(message))); }
ExecError ExecError::unsupported(std::string_view message) { return with_text(Kind::Unsupported, SharedStr(message)); }
ExecError ExecError::unsupported(std::string message) {
  return with_text(Kind::Unsupported, SharedStr(std::move(message)));
}
ExecError ExecError::conflict(std::string_view message) { return with_text(Kind::Conflict, SharedStr(message)); }
ExecError ExecError::conflict(std::string message) { return with_text(Kind::Conflict, SharedStr(std::move(message))); }

// For kinds whose whole payload is one text. `internal` fills its fields itself because it also
// records a plan node.
ExecError ExecError::with_text(Kind k, SharedStr message) {
  ExecError e(k);
  e.message_ = std::move(message);
  return e;
}

ExecError ExecError::too_expensive(std::string_view message) {
  return with_text(Kind::TooExpensive, SharedStr(message));
}

ExecError ExecError::deadline() { return ExecError(Kind::Deadline); }

ExecError ExecError::precondition(ir::source::SourceRef source) {
  ExecError e(Kind::Precondition);
  e.source_ = std::move(source);
  return e;
}

ExecError ExecError::serialization(ir::source::SourceRef source) {
  ExecError e(Kind::Serialization);
  e.source_ = std::move(source);
  return e;
}

ExecError ExecError::unbound(ir::id::ParamId param) {
  ExecError e(Kind::Unbound);
  e.param_ = param;
  return e;
}

ExecError ExecError::check_failed(ir::fragment::CheckFailure failure) {
  ExecError e(Kind::CheckFailed);
  // `check_failure`, `to_string` and `into_backend` dereference this pointer without a test, so a
  // CheckFailed error must have it set. The same holds for `backend_` and FromBackend.
  e.check_ = std::make_unique<ir::fragment::CheckFailure>(std::move(failure));
  return e;
}

ExecError ExecError::from_backend(BackendError failure) {
  ExecError e(Kind::FromBackend);
  e.backend_ = std::make_unique<BackendError>(std::move(failure));
  return e;
}

ExecError ExecError::internal(ir::id::PlanId node, std::string_view message) {
  ExecError e(Kind::Internal);
  e.node_ = node;
  e.message_ = SharedStr(message);
  return e;
}

ExecError ExecError::internal(ir::id::PlanId node, std::string message) {
  ExecError e(Kind::Internal);
  e.node_ = node;
  e.message_ = SharedStr(std::move(message));
  return e;
}

// Written out because `std::unique_ptr` cannot be copied: the two held failures are cloned, and a
// null pointer stays null. A new field must be added to this list, or copies silently lose it. A
// move keeps the kind but empties the source's pointers, so a moved-from error must not be
// printed.
ExecError::ExecError(const ExecError& other)
    : kind_(other.kind_),
      message_(other.message_),
      findings_(other.findings_),
      source_(other.source_),
      param_(other.param_),
      node_(other.node_),
      check_(other.check_ ? std::make_unique<ir::fragment::CheckFailure>(*other.check_) : nullptr),
      backend_(other.backend_ ? std::make_unique<BackendError>(*other.backend_) : nullptr) {}

ExecError& ExecError::operator=(const ExecError& other) {
  // The copy is finished before anything is assigned, so if copying throws, the target keeps its
  // old value. The temporary then goes through the defaulted move assignment.
  if (this != &other) *this = ExecError(other);
  return *this;
}

std::string_view ExecError::message() const {
  switch (kind_) {
    case Kind::Eval:
    case Kind::Unsupported:
    case Kind::TooExpensive:
    case Kind::Conflict:
    // The view borrows from `message_`, so it must not be kept longer than the error.
    case Kind::Internal: return message_.view();
    default: return {};
  }
}

std::string ExecError::to_string() const {
  switch (kind_) {
    case Kind::InvalidPlan: {
      std::string out = "invalid plan: ";
      // Two findings give "invalid plan: a; b"; an empty list gives just the prefix.
      for (std::size_t i = 0; i < findings_.size(); ++i) {
        if (i > 0) out += "; ";
        out += velid_webdata_validate::validate::to_string(findings_[i]);
      }
      return out;
    }
    case Kind::Eval: return "evaluation error: " + message_.str();
    case Kind::Unsupported: return "unsupported: " + message_.str();
    case Kind::TooExpensive: return "query too expensive: " + message_.str();
    case Kind::Deadline: return "request deadline exceeded";
    case Kind::Precondition: return "precondition failed on " + ir::source::to_string(source_);
    case Kind::Conflict: return "conflict: " + message_.str();
    case Kind::Serialization: return "serialization failure: " + ir::source::to_string(source_) + std::string(kChanged);
    case Kind::Unbound: return ir::id::to_string(param_) + " has no value bound";
    case Kind::CheckFailed: return check_->to_string();
    case Kind::FromBackend: return backend_->to_string();
    case Kind::Internal: return "internal error at " + ir::id::to_string(node_) + ": " + message_.str();
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, compilers
  // can warn about a kind that has no case.
  return {};
}

BackendError ExecError::into_backend() && {
  using BK = BackendError::Kind;
  switch (kind_) {
    // The bare message is handed over, without the prefix `to_string` adds, because BackendError
    // prints its own: "x" comes out as "unsupported: x", not with the prefix twice.
    case Kind::Unsupported: return BackendError::unsupported(std::move(message_));
    case Kind::Precondition:
      return BackendError::precondition_failed(
          ir::source::NativeRef{std::move(source_.name), std::move(source_.backend)});
    case Kind::Conflict: return BackendError::text(BK::Conflict, std::move(message_));
    case Kind::TooExpensive: return BackendError::text(BK::QueryTooExpensive, std::move(message_));
    case Kind::Deadline: return BackendError::timeout();
    case Kind::Eval: return BackendError::text(BK::Evaluation, std::move(message_));
    // Unbound keeps a parameter id and no message, so its full display text becomes the evaluation
    // message.
    case Kind::Unbound: return BackendError::text(BK::Evaluation, SharedStr(to_string()));
    case Kind::InvalidPlan:
    // The full text is passed so that the plan node or the findings survive in a kind that carries
    // text alone.
    case Kind::Internal: return BackendError::other(SharedStr(to_string()));
    case Kind::CheckFailed: return BackendError::check_failed(std::move(*check_));
    case Kind::FromBackend: return std::move(*backend_);
    case Kind::Serialization: {
      ir::failure::DbFailure f = ir::failure::DbFailure::make(ir::failure::DbFailure::Kind::SerializationFailure,
                                                              ir::source::to_string(source_) + std::string(kChanged));
      // The source is copied into the failure's own fields as well, so a caller can read the
      // backend and entity set without parsing the text.
      f.backend = source_.backend;
      f.entity_set = source_.name;
      return BackendError::db(std::move(f));
    }
  }
  return BackendError::internal(SharedStr(to_string()));
}

}  // namespace velid_webdata_residual::error
