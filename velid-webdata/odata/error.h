// The one error value of the OData front: an HTTP status, a machine-readable
// code, a message and, rarely, a target, details and extra response headers.
// The rare parts live in a `Cold` block created by the first builder that
// needs one, so the common error stays three words and a pointer.
//
//   auto e = ODataError::invalid_query("$top must be a non-negative integer, found `x`").with_target("$top");
//   e.to_json();
//   // {"error":{"code":"InvalidQuery","message":"$top must be ...","target":"$top"}}
//
// Client errors carry their own message; broken engine invariants go through
// `bug`, which logs the detail and shows the client only a generic message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/refusal.h"
#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/plan_builder.h"

namespace velid_webdata_odata::error {

using velid_webdata_catalog::refusal::Method;

struct ErrorDetail {
  std::string code;
  std::string message;
  std::optional<std::string> target;
  std::vector<std::pair<std::string, std::string>> params;  // values are JSON texts, written unchanged
  std::optional<std::string> suggested_value;               // a JSON text
  bool stop_on_error = false;

  static ErrorDetail make(std::string code, std::string message, std::optional<std::string> target = std::nullopt);
  ErrorDetail param(std::string name, std::string json) &&;
  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

struct Cold {
  std::optional<std::string> code;  // written in the body instead of the static code
  std::optional<std::string> target;
  std::vector<ErrorDetail> details;
  std::vector<std::pair<std::string_view, std::string>> headers;  // in insertion order
  friend bool operator==(const Cold&, const Cold&) = default;
};

class ODataError {
 public:
  ODataError(std::uint16_t status, std::string_view code, std::string message)
      : status_(status), code_(code), message_(std::move(message)) {}
  ODataError(const ODataError& other);
  ODataError& operator=(const ODataError& other);
  ODataError(ODataError&&) noexcept = default;
  ODataError& operator=(ODataError&&) noexcept = default;
  ~ODataError() = default;

  static ODataError make(std::uint16_t status, std::string_view code, std::string message) {
    return {status, code, std::move(message)};
  }
  static ODataError with_status(std::uint16_t status, std::string_view code, std::string message) {
    return {status, code, std::move(message)};
  }
  static ODataError invalid_query(std::string message) { return {400, "InvalidQuery", std::move(message)}; }
  static ODataError invalid_request(std::string message) { return {400, "InvalidRequest", std::move(message)}; }
  static ODataError validation_failed(std::string message, std::vector<ErrorDetail> details);
  static ODataError update_without_key(std::string message) { return {400, "UpdateWithoutKey", std::move(message)}; }
  static ODataError not_found(std::string message) { return {404, "NotFound", std::move(message)}; }
  static ODataError method_not_allowed(std::span<const Method> allowed, std::string message);
  static ODataError precondition_failed(std::string message, std::optional<std::string> current_etag);
  static ODataError unsupported_media_type(std::string message) {
    return {415, "UnsupportedMediaType", std::move(message)};
  }
  static ODataError query_blocked(std::uint64_t retry_after_seconds);
  static ODataError internal(std::string message) { return {500, "InternalError", std::move(message)}; }
  // Logs an error event with `detail` and where it was reported; the client
  // sees only the generic internal error.
  static ODataError bug(std::string_view detail, std::source_location at = std::source_location::current());
  static ODataError not_implemented(std::string message) { return {501, "NotImplemented", std::move(message)}; }
  static ODataError pool_exhausted(std::string message);
  static ODataError connection_lost(std::string message);

  ODataError with_header(std::string_view name, std::string value) &&;
  ODataError without_header(std::string_view name) &&;
  ODataError with_target(std::string target) &&;
  ODataError with_code(std::string code) &&;
  ODataError with_detail(ErrorDetail detail) &&;
  ODataError with_details(std::vector<ErrorDetail> details) &&;
  ODataError with_message_suffix(std::string_view suffix) &&;

  std::uint16_t status() const { return status_; }
  // The code written in the body: the override when set, else the static code.
  std::string_view code() const;
  const std::string& message() const { return message_; }
  const Cold* cold() const { return cold_.get(); }
  std::optional<std::string_view> target() const;
  std::span<const ErrorDetail> details() const;
  std::span<const std::pair<std::string_view, std::string>> headers() const;
  // The first header of that name, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The OData 4.01 error body, without whitespace.
  std::string to_json() const;

  friend bool operator==(const ODataError& a, const ODataError& b);

 private:
  Cold& cold_block();

  std::uint16_t status_;
  std::string_view code_;
  std::string message_;
  std::unique_ptr<Cold> cold_;
};

// A JSON string literal: quote, backslash and the control bytes escaped,
// everything else (the slash, 0x7F and UTF-8) as it is.
std::string json_string(std::string_view text);
void push_json_string(std::string& out, std::string_view text);

// "GET, OPTIONS" for GET alone; "OPTIONS" for no methods.
std::string allow_header(std::span<const Method> methods);

// Conversions from the refusals and build errors of neighbouring layers.
ODataError from_refusal(const velid_webdata_catalog::refusal::Refusal& refusal);
ODataError from_build_error(const velid_webdata_ir::arena::BuildError& error,
                            std::source_location at = std::source_location::current());
ODataError from_plan_build_error(const velid_webdata_ir::plan::PlanBuildError& error,
                                 std::source_location at = std::source_location::current());

namespace codes {
// The annotation terms whose custom message applies to a failed validation
// rule; none for an unknown rule.
std::optional<std::vector<std::string_view>> validator_terms(std::string_view rule);
}  // namespace codes

}  // namespace velid_webdata_odata::error
