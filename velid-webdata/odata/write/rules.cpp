/*
 * Turns the broken rules of a failed check into a single OData error. `check_error` tries the
 * special outcomes in a fixed order and returns at the first that fits; what is left has each rule
 * converted by `detail_of`, repeats dropped and a summary message chosen. Parameter values reach
 * those details as JSON text through `param_json`, which leaves quoting to `json_text`.
 */
#include "velid-webdata/odata/write/rules.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_odata::write::rules {

namespace {

using error::ErrorDetail;
using error::ODataError;
using velid_webdata_ir::fragment::CheckDetail;
using Kind = velid_webdata_ir::value::Value::Kind;

bool any_code(const std::vector<CheckDetail>& rules, std::string_view code) {
  return std::any_of(rules.begin(), rules.end(), [&](const CheckDetail& d) { return d.code == code; });
}

std::string json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of a multibyte character is negative and would pass the `u <
    // 32` test without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 32) {
      out += "\\u00";
      out += kHex[u >> 4U];
      out += kHex[u & 15U];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

ErrorDetail detail_of(const CheckDetail& rule, std::string_view prefix) {
  ErrorDetail d =
      ErrorDetail::make(rule.code.str(), rule.message ? rule.message->str()
                                                      : "the record does not meet the rule `" + rule.rule.str() + "`");
  // Prefix "Lines[0]" and target "Qty" give "Lines[0]/Qty"; an empty prefix adds no slash, and a
  // rule without a target gets none from the prefix alone.
  if (rule.target) d.target = prefix.empty() ? rule.target->str() : std::string(prefix) + "/" + rule.target->str();
  for (const auto& [name, value] : rule.params) {
    // The name alone sets the flag; its value is not read. This and the suggested value become
    // fields of the detail instead of entries in `params`.
    if (name.view() == "@VelidData.StopOnError") {
      d.stop_on_error = true;
    } else if (name.view() == "@VelidData.SuggestedValue") {
      d.suggested_value = param_json(value);
    } else {
      d.params.emplace_back(name.str(), param_json(value));
    }
  }
  return d;
}

}  // namespace

ODataError check_error(const velid_webdata_ir::fragment::CheckFailure& failure, std::string_view prefix) {
  const auto& rules = failure.details;
  if (failure.forbidden()) {
    return ODataError::make(403, "Forbidden", "the operation is not allowed for this caller and record");
  }
  // `all_of` holds for an empty list, hence the guard. One broken rule of another kind is enough
  // to fall through to the tests below.
  if (!rules.empty() && std::all_of(rules.begin(), rules.end(), [](const CheckDetail& d) {
        return d.rule.view() == "parentExists" && d.code.view() == "NotFound";
      })) {
    return ODataError::not_found("the entity this write nests under no longer exists");
  }
  // Only the first rule counts here and in the next two tests, and it must carry a message,
  // because that text becomes the error; without one the search goes on.
  if (!rules.empty() && rules.front().rule.view() == "entityExists" && rules.front().message) {
    return ODataError::not_found(rules.front().message->str());
  }
  if (!rules.empty() && rules.front().code.view() == "KeyReferenced" && rules.front().message) {
    return ODataError::make(409, "ModelIntegrity", rules.front().message->str());
  }
  if (!rules.empty() && rules.front().code.view() == "FileChanged" && rules.front().message) {
    return ODataError::make(409, "Conflict", rules.front().message->str());
  }
  // Unlike the tests on the first rule, this one finds the code at any position.
  if (any_code(rules, "ETagChanged")) {
    return ODataError::make(412, "PreconditionFailed", "If-Match: the entity has changed since its ETag was read");
  }
  if (any_code(rules, "UserRowChanged")) {
    return ODataError::make(409, "TransactionConflict",
                            "the caller's user record changed while the request was being planned; send the "
                            "request again");
  }
  std::vector<ErrorDetail> details;
  for (const auto& rule : rules) {
    ErrorDetail d = detail_of(rule, prefix);
    // Equal details are kept once, in order of first appearance.
    if (std::find(details.begin(), details.end(), d) == details.end()) details.push_back(std::move(d));
  }
  const bool unchanged =
      std::all_of(rules.begin(), rules.end(), [](const CheckDetail& d) { return d.rule.view() == "valueUnchanged"; });
  // The count is taken after repeats are dropped: three broken rules, two with equal details, read
  // "2 rules were not met". A single detail lends its own message, even for `valueUnchanged`.
  std::string message = details.size() == 1 ? details.front().message
                        : unchanged         ? std::to_string(details.size()) + " values were refused"
                                            : std::to_string(details.size()) + " rules were not met";
  if (any_code(rules, "PreviewStale")) {
    return ODataError::make(409, "PreviewStale", std::move(message)).with_details(std::move(details));
  }
  if (any_code(rules, "HierarchyHasChildren")) {
    return ODataError::make(409, "ModelIntegrity", std::move(message)).with_details(std::move(details));
  }
  return ODataError::validation_failed(std::move(message), std::move(details));
}

std::string param_json(const velid_webdata_ir::value::Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return v.as<bool>() ? "true" : "false";
    case Kind::Int64: return std::to_string(v.as_int64());
    case Kind::Decimal: return v.as_decimal().to_string();
    case Kind::Double:
      // JSON has no number for NaN or infinity, so those fall to the quoted text below.
      if (std::isfinite(v.as<double>())) return velid_webdata_ir::value::format_double(v.as<double>());
      return json_text(velid_webdata_ir::value::to_string(v));
    case Kind::String: return json_text(v.as_string().view());
    default: return json_text(velid_webdata_ir::value::to_string(v));
  }
}

}  // namespace velid_webdata_odata::write::rules
