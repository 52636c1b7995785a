// Request context values: the `Velid-Context` header (or the "velid-context"
// query parameter) read as a Structured Fields dictionary (RFC 8941) and each
// member typed against the service's declarations.
//
//   auto text = context::raw_context(request);           // "tenant=\"acme\", strict"
//   auto values = context::parse_context(config.context, *text);
//   // values->at("tenant") == Value::string("acme"), values->at("strict") == true
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/catalog/config.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::context {

using velid_webdata_ir::value::Value;

inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxParameter = 3072;
inline constexpr std::size_t kMaxMembers = 16;

// One member's value as written. `Unsupported` names a kind this service does
// not take: "an inner list", "a display string", "a byte sequence" or "a date".
struct Decimal {
  std::string text;
};
struct Token {
  std::string text;
};
struct Unsupported {
  std::string_view kind;
};
using Item = std::variant<std::int64_t, Decimal, std::string, Token, bool, Unsupported>;
using Members = std::vector<std::pair<std::string, Item>>;

// The context text of the header, else of the one "velid-context" query
// parameter (percent-decoded); none when the request has neither.
std::expected<std::optional<std::string>, error::ODataError> raw_context(const engine::request::Request& request);
// The dictionary's members in order, a repeated key keeping its last value.
std::expected<Members, error::ODataError> parse_members(std::string_view text);
// The typed values by key; with no text, none (and a required value is missing).
std::expected<std::map<std::string, Value>, error::ODataError> parse_context(
    const velid_webdata_catalog::config::RequestContext& declared, const std::optional<std::string>& text);

}  // namespace velid_webdata_odata::context
