/*
 * Builds the error values the OData front answers with and renders them as JSON bodies and
 * response headers. The factories fix status, code and message, and the rvalue-qualified builders
 * then add the rarer parts through `cold_block`, each handing the error on by move so that calls
 * chain on a temporary. The accessors read that optional block and treat its absence as nothing
 * set, and `to_json` goes through them. The conversions at the end sort failures from neighbouring
 * layers into client errors, whose text is sent, and engine bugs, whose text is only logged.
 */
#include "velid-webdata/odata/error.h"

#include <algorithm>
#include <variant>

#include "velid-webdata/observe/errors.h"

namespace velid_webdata_odata::error {

namespace refusal = velid_webdata_catalog::refusal;
namespace ir = velid_webdata_ir;

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test must come first: this form of `std::equal` reads as many characters from `b` as
  // `a` has, so a shorter `b` would be read past its end.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view http_method(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators. Without a `default` above, a compiler can
  // warn when a new method has no case.
  return "GET";
}

// Appends one entry of the `details` array. Optional members are left out when unset, never
// written as null.
void push_detail(std::string& out, const ErrorDetail& d) {
  out += "{\"code\":";
  push_json_string(out, d.code);
  out += ",\"message\":";
  push_json_string(out, d.message);
  if (d.target) {
    out += ",\"target\":";
    push_json_string(out, *d.target);
  }
  if (!d.params.empty()) {
    out += ",\"params\":{";
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      if (i > 0) out += ',';
      push_json_string(out, d.params[i].first);
      out += ':';
      // The value goes in raw, so it must already be valid JSON: a string needs its own quotes,
      // for which `json_string` serves. The same holds for the suggested value below.
      out += d.params[i].second;
    }
    out += '}';
  }
  if (d.suggested_value) {
    out += ',';
    push_json_string(out, "@VelidData.SuggestedValue");
    out += ':';
    out += *d.suggested_value;
  }
  if (d.stop_on_error) {
    out += ',';
    push_json_string(out, "@VelidData.StopOnError");
    out += ":true";
  }
  out += '}';
}

}  // namespace

ErrorDetail ErrorDetail::make(std::string code, std::string message, std::optional<std::string> target) {
  ErrorDetail d;
  d.code = std::move(code);
  d.message = std::move(message);
  d.target = std::move(target);
  return d;
}

ErrorDetail ErrorDetail::param(std::string name, std::string json) && {
  params.emplace_back(std::move(name), std::move(json));
  return std::move(*this);
}

// `unique_ptr` cannot be copied, so the block is cloned. Two errors never share one, and a builder
// on the copy leaves the source unchanged.
ODataError::ODataError(const ODataError& other)
    : status_(other.status_),
      code_(other.code_),
      message_(other.message_),
      cold_(other.cold_ ? std::make_unique<Cold>(*other.cold_) : nullptr) {}

ODataError& ODataError::operator=(const ODataError& other) {
  // Copies into a temporary first and then move-assigns it, so if an allocation throws, this error
  // keeps its old value.
  if (this != &other) *this = ODataError(other);
  return *this;
}

Cold& ODataError::cold_block() {
  if (!cold_) cold_ = std::make_unique<Cold>();
  return *cold_;
}

ODataError ODataError::validation_failed(std::string message, std::vector<ErrorDetail> details) {
  return ODataError(400, "ValidationFailed", std::move(message)).with_details(std::move(details));
}

ODataError ODataError::method_not_allowed(std::span<const Method> allowed, std::string message) {
  ODataError e(405, "MethodNotAllowed", std::move(message));
  // An empty list yields a response with no Allow header at all, although `allow_header` would
  // return "OPTIONS" for it.
  if (allowed.empty()) return e;
  return std::move(e).with_header("Allow", allow_header(allowed));
}

ODataError ODataError::precondition_failed(std::string message, std::optional<std::string> current_etag) {
  ODataError e(412, "PreconditionFailed", std::move(message));
  if (!current_etag) return e;
  return std::move(e).with_header("ETag", std::move(*current_etag));
}

ODataError ODataError::query_blocked(std::uint64_t retry_after_seconds) {
  return ODataError(429, "QueryBlocked",
                    "a request of this shape timed out recently and is blocked for a while; retry after the time given")
      .with_header("Retry-After", std::to_string(retry_after_seconds));
}

// The default for `at` in the declaration is evaluated at the call site, so the log names the
// caller's line. Functions that forward to this one must pass their own `at` along, or the log
// would point at them instead.
ODataError ODataError::bug(std::string_view detail, std::source_location at) {
  auto event = velid_webdata_observe::errors::ErrorEvent::make("bug");
  event.status = 500;
  event.message = "an invariant of the engine did not hold";
  event.detail = std::string(detail) + " (at " + at.file_name() + ":" + std::to_string(at.line()) + ":" +
                 std::to_string(at.column()) + ")";
  event.emit();
  return {500, "InternalError", "the request failed; the server log has the details"};
}

ODataError ODataError::pool_exhausted(std::string message) {
  return ODataError(503, "PoolExhausted", std::move(message)).with_header("Retry-After", "1");
}

ODataError ODataError::connection_lost(std::string message) {
  return ODataError(503, "ConnectionLost", std::move(message)).with_header("Retry-After", "1");
}

ODataError ODataError::with_header(std::string_view name, std::string value) && {
  // Only the value is owned. The name is kept as a view, so its characters must outlive the error
  // and its copies; a literal does. Adding a name twice keeps both entries.
  cold_block().headers.emplace_back(name, std::move(value));
  return std::move(*this);
}

// Removes every header of that name, and does not create a block when there is none.
ODataError ODataError::without_header(std::string_view name) && {
  if (cold_) {
    std::erase_if(cold_->headers, [&](const auto& h) { return equal_ignoring_case(h.first, name); });
  }
  return std::move(*this);
}

ODataError ODataError::with_target(std::string target) && {
  cold_block().target = std::move(target);
  return std::move(*this);
}

ODataError ODataError::with_code(std::string code) && {
  cold_block().code = std::move(code);
  return std::move(*this);
}

ODataError ODataError::with_detail(ErrorDetail detail) && {
  cold_block().details.push_back(std::move(detail));
  return std::move(*this);
}

ODataError ODataError::with_details(std::vector<ErrorDetail> details) && {
  // An empty list must not create a block, because `operator==` tells an error with an empty block
  // from one with none.
  if (details.empty()) return std::move(*this);
  auto& list = cold_block().details;
  for (ErrorDetail& d : details) list.push_back(std::move(d));
  return std::move(*this);
}

ODataError ODataError::with_message_suffix(std::string_view suffix) && {
  message_ += suffix;
  return std::move(*this);
}

std::string_view ODataError::code() const {
  if (cold_ && cold_->code) return *cold_->code;
  return code_;
}

std::optional<std::string_view> ODataError::target() const {
  if (cold_ && cold_->target) return std::string_view(*cold_->target);
  return std::nullopt;
}

// The span points into the block, so it is valid only until the details change or the error is
// destroyed.
std::span<const ErrorDetail> ODataError::details() const {
  if (!cold_) return {};
  return cold_->details;
}

std::span<const std::pair<std::string_view, std::string>> ODataError::headers() const {
  if (!cold_) return {};
  return cold_->headers;
}

std::optional<std::string_view> ODataError::header(std::string_view name) const {
  for (const auto& [n, v] : headers()) {
    if (equal_ignoring_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string ODataError::to_json() const {
  std::string out = "{\"error\":{\"code\":";
  push_json_string(out, code());
  out += ",\"message\":";
  push_json_string(out, message_);
  if (const auto t = target()) {
    out += ",\"target\":";
    push_json_string(out, *t);
  }
  const auto ds = details();
  if (!ds.empty()) {
    out += ",\"details\":[";
    for (std::size_t i = 0; i < ds.size(); ++i) {
      if (i > 0) out += ',';
      push_detail(out, ds[i]);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

bool operator==(const ODataError& a, const ODataError& b) {
  if (a.status_ != b.status_ || a.code_ != b.code_ || a.message_ != b.message_) return false;
  // With at least one block missing, the errors are equal only if both are missing.
  if (!a.cold_ || !b.cold_) return !a.cold_ && !b.cold_;
  return *a.cold_ == *b.cold_;
}

void push_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where `char` is signed, UTF-8 bytes from 0x80 up are negative and would pass the `< 0x20`
    // test below; the cast keeps them out of the escapes.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  push_json_string(out, text);
  return out;
}

std::string allow_header(std::span<const Method> methods) {
  std::string out;
  for (const Method m : methods) {
    out += http_method(m);
    // Each method brings its own separator, since OPTIONS always follows: Get and Post give "GET,
    // POST, OPTIONS".
    out += ", ";
  }
  out += "OPTIONS";
  return out;
}

ODataError from_refusal(const refusal::Refusal& r) {
  if (const auto* invalid = std::get_if<refusal::Invalid>(&r)) return ODataError::invalid_request(invalid->message);
  if (const auto* option = std::get_if<refusal::Option>(&r)) {
    return ODataError::invalid_query(option->message).with_target(std::string(refusal::option_name(option->option)));
  }
  // `std::get` throws if the variant holds anything else, so a new kind of refusal needs its own
  // branch before this line.
  const auto& not_allowed = std::get<refusal::NotAllowed>(r);
  return ODataError::method_not_allowed(not_allowed.allowed, not_allowed.reason);
}

ODataError from_build_error(const ir::arena::BuildError& e, std::source_location at) {
  // Too deep a query is answered as the client's error, with the message shown. Any other kind
  // counts as a broken invariant, and its message reaches only the log.
  if (e.kind == ir::arena::BuildError::Kind::DepthExceeded) {
    return ODataError::make(400, "QueryTooExpensive", e.message());
  }
  return ODataError::bug(e.message(), at);
}

ODataError from_plan_build_error(const ir::plan::PlanBuildError& e, std::source_location at) {
  using K = ir::plan::PlanBuildError::Kind;
  if (e.kind == K::DepthExceeded) return ODataError::make(400, "QueryTooExpensive", e.message());
  // Unwraps the inner expression error, so a depth excess found there still becomes a 400 instead
  // of a logged 500.
  if (e.kind == K::Expr) return from_build_error(e.build, at);
  return ODataError::bug(e.message(), at);
}

namespace codes {

std::optional<std::vector<std::string_view>> validator_terms(std::string_view rule) {
  using Terms = std::vector<std::string_view>;
  // An empty list means a known rule without terms, which callers can tell from the `nullopt` of
  // an unknown rule. Names match exactly, including case.
  if (rule == "Required" || rule == "Type") return Terms{};
  if (rule == "Range") return Terms{"Validation.Minimum", "Validation.Maximum"};
  if (rule == "Pattern") return Terms{"Validation.Pattern"};
  if (rule == "TooLong") return Terms{"VelidData.MaxLength"};
  if (rule == "TooShort") return Terms{"VelidData.MinLength"};
  if (rule == "NotAllowed") return Terms{"Validation.AllowedValues"};
  return std::nullopt;
}

}  // namespace codes

}  // namespace velid_webdata_odata::error
