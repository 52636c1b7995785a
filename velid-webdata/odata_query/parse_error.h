// The one error value of the expression parser. Every failure of a parse is a
// `ParseError`: a message for the client, a kind that lets callers answer
// without reading messages (the lowering reports the two limit kinds as a
// query that is too expensive and `Unsupported` as a feature not yet built),
// and a span in bytes of the option text as received, still percent-encoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velid_webdata_odata_query {

enum class ParseErrorKind : std::uint8_t {
  Syntax,             // grammar errors, unknown literal prefixes, removed functions, IR build refusals
  TooDeep,            // nesting limit, IR node depth, $apply transformation count; `limit` is set
  TooLarge,           // list items and expression nodes; `limit` and `counted` are set
  Unsupported,        // valid OData that has no IR form
  AliasWithoutValue,  // a parameter alias used without a value
  Encoding,           // broken percent-encoding, or a text over 4 GiB
  Literal,            // a literal whose value its scanner refuses
};

std::string_view name(ParseErrorKind kind);

// What a `TooLarge` limit counted.
inline constexpr std::string_view kCountedListItems = "items in a list";
inline constexpr std::string_view kCountedNodes = "expression nodes";

struct ParseError {
  std::string message;
  ParseErrorKind kind = ParseErrorKind::Syntax;
  std::uint64_t limit = 0;   // TooDeep (fits 16 bits) and TooLarge only
  std::string_view counted;  // TooLarge only: one of the kCounted texts
  std::uint64_t start = 0;   // received bytes
  std::uint64_t end = 0;     // received bytes, never below start

  static ParseError syntax(std::string message, std::uint64_t start, std::uint64_t end);
  static ParseError too_deep(std::uint16_t limit, std::string message, std::uint64_t start, std::uint64_t end);
  static ParseError too_large(std::uint64_t limit, std::string_view counted, std::string message, std::uint64_t start,
                              std::uint64_t end);
  static ParseError of_kind(ParseErrorKind kind, std::string message, std::uint64_t start, std::uint64_t end);

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace velid_webdata_odata_query
