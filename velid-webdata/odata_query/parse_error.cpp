/*
 * Builds the parser's error values. The factories for single kinds go through `of_kind`, which
 * orders the span, and then add the limit fields that their kind carries.
 */
#include "velid-webdata/odata_query/parse_error.h"

#include <algorithm>
#include <utility>

namespace velid_webdata_odata_query {

std::string_view name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::Syntax: return "Syntax";
    case ParseErrorKind::TooDeep: return "TooDeep";
    case ParseErrorKind::TooLarge: return "TooLarge";
    case ParseErrorKind::Unsupported: return "Unsupported";
    case ParseErrorKind::AliasWithoutValue: return "AliasWithoutValue";
    case ParseErrorKind::Encoding: return "Encoding";
    case ParseErrorKind::Literal: return "Literal";
  }
  // Reached only for a value outside the enumerators. Without a `default`, compilers can warn when
  // a new kind is not handled above.
  return "?";
}

ParseError ParseError::of_kind(ParseErrorKind kind, std::string message, std::uint64_t start, std::uint64_t end) {
  ParseError e;
  e.message = std::move(message);
  e.kind = kind;
  e.start = start;
  // A reversed span collapses to an empty one at its start: 9 and 4 become 9 and 9.
  e.end = std::max(start, end);
  return e;
}

ParseError ParseError::syntax(std::string message, std::uint64_t start, std::uint64_t end) {
  return of_kind(ParseErrorKind::Syntax, std::move(message), start, end);
}

ParseError ParseError::too_deep(std::uint16_t limit, std::string message, std::uint64_t start, std::uint64_t end) {
  ParseError e = of_kind(ParseErrorKind::TooDeep, std::move(message), start, end);
  e.limit = limit;
  return e;
}

ParseError ParseError::too_large(std::uint64_t limit, std::string_view counted, std::string message,
                                 std::uint64_t start, std::uint64_t end) {
  ParseError e = of_kind(ParseErrorKind::TooLarge, std::move(message), start, end);
  e.limit = limit;
  // Stores a view, not a copy, so the text must outlive the error, as the kCounted constants do.
  e.counted = counted;
  return e;
}

}  // namespace velid_webdata_odata_query
