/*
 * Turns the text of an operation call into a declared operation and its arguments. `resolve` lets
 * `split_call` cut a path segment into namespace, name and raw argument text, then looks for the
 * declared operation that matches; `split_args` breaks such argument text into names and values.
 * An empty result from the first two means the segment is no such call, while malformed arguments
 * give an error meant for the client. The other functions shape answers: the refusal of a wrong
 * HTTP method and the wrapping of a finished response for streaming.
 */
#include "velid-webdata/odata/ops/call.h"

#include <array>
#include <cstddef>

#include "velid-webdata/catalog/refusal.h"

namespace velid_webdata_odata::ops {

namespace cat = velid_webdata_catalog;
using error::ODataError;

namespace {

// A namespace part or a name: letters, digits (Unicode included) or "_".
bool word(std::string_view part) {
  if (part.empty()) return false;
  // An identifier may not start with a digit; a namespace part may.
  std::string probe = "_";
  probe += part;
  return cat::ops::is_identifier(probe);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the argument text splits: commas at depth 0 outside quotes; none
// when a bracket or a quote is left open or closes without its opening.
std::optional<std::vector<std::size_t>> top_commas(std::string_view text) {
  std::vector<std::size_t> at;
  // Holds the closing bracket that each open one needs, innermost last. In `([)]` the `)` meets an
  // expected `]` and the text is refused, which a plain depth counter would miss.
  std::vector<char> open;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        // A doubled quote is a literal quote inside the string, so `'it''s, ok'` is one string and
        // its comma does not split.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (quote == '"') {
      if (c == '\\') {
        // Skips the escaped character, so `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      open.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return std::nullopt;
      open.pop_back();
    } else if (c == ',' && open.empty()) {
      at.push_back(i);
    }
  }
  if (quote != 0 || !open.empty()) return std::nullopt;
  return at;
}

}  // namespace

std::optional<SplitCall> split_call(std::string_view segment) {
  std::string_view callee = segment;
  std::optional<std::string> args;
  if (const std::size_t open = segment.find('('); open != std::string_view::npos) {
    if (!segment.ends_with(')')) return std::nullopt;
    callee = segment.substr(0, open);
    // Dropping both parentheses takes 2 off the length: `N.F(a=1)` has 8 characters with `(` at 3,
    // leaving 8 - 3 - 2 = 3 for `a=1`. Empty parentheses give an empty string, no parentheses give
    // no value.
    args = std::string(segment.substr(open + 1, segment.size() - open - 2));
  }
  // Only the part before `(` is searched, so a dot in an argument such as `1.5` does no harm. The
  // last dot ends the namespace.
  const std::size_t dot = callee.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ns = callee.substr(0, dot);
  const std::string_view name = callee.substr(dot + 1);
  if (!word(name)) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = ns.find('.', start);
    if (!word(ns.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start))) {
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return SplitCall{std::string(ns), std::string(name), std::move(args)};
}

bool service_namespace(std::string_view ns) { return ns == "VelidData" || ns == "Velid.Data.V1"; }

std::optional<Resolved> resolve(const cat::service_catalog::ServiceCatalog& catalog,
                                const cat::entity_set::EntitySet& set, std::string_view segment, bool entity) {
  auto call = split_call(segment);
  if (!call) return std::nullopt;
  const bool qualified = service_namespace(call->ns);
  for (cat::ops::Op& op : cat::ops::declared(catalog, set)) {
    // The binding to an entity and the kind of namespace must agree as well as the name, so the
    // same name can stand for different operations.
    if (op.name == call->name && op.entity == entity && op.qualified == qualified) {
      return Resolved{std::move(op), std::move(call->args)};
    }
  }
  return std::nullopt;
}

ODataError wrong_method(const cat::ops::Op& op) {
  using cat::refusal::Method;
  // Static, because the span passed on below only points at the array and does not own it.
  static constexpr std::array<Method, 1> kGet = {Method::Get};
  static constexpr std::array<Method, 1> kPost = {Method::Post};
  const bool function = op.function;
  return ODataError::method_not_allowed(function ? std::span<const Method>(kGet) : std::span<const Method>(kPost),
                                        "`" + op.name + "` is " + (function ? "a function" : "an action") +
                                            ": call it with " + (function ? "GET" : "POST"))
      .with_target(op.name);
}

engine::streaming::StreamingResponse into_streaming(engine::request::Response response) {
  engine::streaming::StreamingResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.body = engine::streaming::StreamingResponse::whole(std::move(response.body));
  out.note = "an operation result";
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, ODataError> split_args(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (trim(text).empty()) return out;
  const auto commas = top_commas(text);
  if (!commas) {
    return std::unexpected(
        ODataError::invalid_request("the arguments `" + std::string(text) + "` have an unclosed quote or bracket"));
  }
  std::size_t start = 0;
  // Runs once more than there are commas, for the piece after the last one. `a=1,` therefore ends
  // in an empty piece and is refused.
  for (std::size_t i = 0; i <= commas->size(); ++i) {
    const std::size_t end = i < commas->size() ? (*commas)[i] : text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Only the first `=` separates, so `f='x=y'` keeps the second in its value. An empty value is
    // accepted, and repeated names are all kept in order.
    const std::size_t eq = piece.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view() : trim(piece.substr(0, eq));
    if (name.empty()) {
      return std::unexpected(
          ODataError::invalid_request("the argument `" + std::string(trim(piece)) + "` is not of the form name=value"));
    }
    out.emplace_back(std::string(name), std::string(trim(piece.substr(eq + 1))));
  }
  return out;
}

}  // namespace velid_webdata_odata::ops
