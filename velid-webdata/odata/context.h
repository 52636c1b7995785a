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
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/rewrite/policy/gate.h"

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

// A rule's filter text with its placeholders bound: `context.{name}` and
// `user.{field}` by the value's literal, `$user` by the caller's subject as
// a string. Quoted strings, and names right after a "/", stay as written.
// A rule that names a value the request lacks binds as the literal `false`,
// so that it admits nothing rather than matching null.
std::string bind_text(std::string_view filter, const velid_webdata_rewrite::policy::gate::RequestFacts& facts,
                      const std::optional<std::string_view>& subject);
// The OData literal of a value: 7, 1.50, 'it''s', 2024-01-31, null; a `%` in
// a string is written "%25", since the parser reads percent escapes.
std::string literal(const Value& v);

// A rule over the number of rows a node yields.
struct CountRule {
  velid_webdata_ir::shared_str::SharedStr name;
  velid_webdata_ir::shared_str::SharedStr code;
  std::optional<velid_webdata_ir::shared_str::SharedStr> message;
  velid_webdata_ir::plan::CheckKind kind = velid_webdata_ir::plan::CheckKind::Forbidden;
};
// The plan with a check that the count "n" of `input`'s rows compares with
// `threshold` by `op` (count on the left), and that check node's id.
std::expected<std::pair<velid_webdata_ir::plan::Plan, velid_webdata_ir::id::PlanId>, error::ODataError> count_check(
    velid_webdata_ir::plan::Plan plan, velid_webdata_ir::id::PlanId input, velid_webdata_ir::expr::CompareOp op,
    std::int64_t threshold, const CountRule& rule);

}  // namespace velid_webdata_odata::context
