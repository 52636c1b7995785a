// ExecError: the one failure of the in-memory evaluator and its store. Inside
// the evaluator errors travel unchanged; where a result leaves it (the store's
// backend operations, its commits, streamed rows) `into_backend` turns the
// error into the IR's BackendError, keeping the text the user sees.
//
//   return std::unexpected(ExecError::eval("division by zero"));
//   ...
//   fragment::BackendError e = std::move(err).into_backend();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/validate/validate_error.h"

namespace velid_webdata_residual::error {

namespace ir = velid_webdata_ir;

class ExecError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPlan,
    Eval,
    Unsupported,
    TooExpensive,
    Deadline,
    Precondition,
    Conflict,
    Serialization,
    Unbound,
    CheckFailed,
    FromBackend,
    Internal,
  };

  // The plan's validation findings; shown each in its own text
  // ("plan#3: keyset paging needs sorted input"), joined with "; ".
  static ExecError invalid_plan(std::vector<velid_webdata_validate::validate::ValidationError> findings);
  static ExecError eval(std::string_view message);
  static ExecError eval(std::string message);
  static ExecError eval(const char* message) { return eval(std::string_view(message)); }
  static ExecError unsupported(std::string_view message);
  static ExecError unsupported(std::string message);
  static ExecError unsupported(const char* message) { return unsupported(std::string_view(message)); }
  static ExecError conflict(std::string_view message);
  static ExecError conflict(std::string message);
  static ExecError conflict(const char* message) { return conflict(std::string_view(message)); }
  static ExecError too_expensive(std::string_view message);
  static ExecError deadline();
  static ExecError precondition(ir::source::SourceRef source);
  static ExecError serialization(ir::source::SourceRef source);
  static ExecError unbound(ir::id::ParamId param);
  static ExecError check_failed(ir::fragment::CheckFailure failure);
  static ExecError from_backend(ir::fragment::BackendError failure);
  static ExecError internal(ir::id::PlanId node, std::string_view message);
  static ExecError internal(ir::id::PlanId node, std::string message);
  static ExecError internal(ir::id::PlanId node, const char* message) {
    return internal(node, std::string_view(message));
  }

  ExecError(const ExecError& other);
  ExecError& operator=(const ExecError& other);
  ExecError(ExecError&&) noexcept = default;
  ExecError& operator=(ExecError&&) noexcept = default;
  ~ExecError() = default;

  Kind kind() const { return kind_; }
  // The message of Eval, Unsupported, TooExpensive, Conflict and Internal;
  // empty for the others.
  std::string_view message() const;
  const std::vector<velid_webdata_validate::validate::ValidationError>& findings() const { return findings_; }
  const ir::source::SourceRef& source() const { return source_; }
  ir::id::ParamId param() const { return param_; }
  ir::id::PlanId node() const { return node_; }
  // Only for CheckFailed / FromBackend.
  const ir::fragment::CheckFailure& check_failure() const { return *check_; }
  const ir::fragment::BackendError& backend_error() const { return *backend_; }

  std::string to_string() const;
  ir::fragment::BackendError into_backend() &&;

 private:
  explicit ExecError(Kind k) : kind_(k) {}
  static ExecError with_text(Kind k, ir::shared_str::SharedStr message);

  Kind kind_;
  ir::shared_str::SharedStr message_;
  std::vector<velid_webdata_validate::validate::ValidationError> findings_;
  ir::source::SourceRef source_;
  ir::id::ParamId param_{};
  ir::id::PlanId node_{};
  std::unique_ptr<ir::fragment::CheckFailure> check_;
  std::unique_ptr<ir::fragment::BackendError> backend_;
};

}  // namespace velid_webdata_residual::error
