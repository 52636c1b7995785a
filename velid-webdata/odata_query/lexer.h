// The OData expression scanner: turns the decoded text of a $filter, $orderby
// or $apply value (or of a parameter alias's value) into a flat list of tokens,
// each a byte span of the text and a kind. The parser slices token texts out of
// the text by the spans and judges adjacency and required whitespace from them,
// since whitespace yields no token.
//
// Rules:
// - Scanning never fails. Text that forms no token becomes `Tok::Error` tokens;
//   the parser reports the first one it meets.
// - Whitespace is exactly space and tab. Every other byte of the text belongs to
//   exactly one token; spans are non-empty, strictly increasing, never overlap
//   and fall on UTF-8 character boundaries.
// - A token never depends on the token before it: "a-1" is `Ident`, `Number`
//   "-1"; the parser deals with such pairs. There are no keyword tokens.
// - Name characters are fixed to Unicode 16.0.0: a name begins with "_" or a
//   letter (L) and goes on with letters, numbers (N) and "_" (lexer_names.h).
// - No allocation per token beyond the list's amortised growth; no byte at or
//   past the end of the text is read.
//
//   const auto tokens = lexer::lex("Price gt 5.5 and @a.b#q eq Ns.Color'Red'");
//   // Ident, Ident, Number, Ident, AtIdent, Ident, TypedLiteral
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velid_webdata_odata_query::lexer {

// The 26 token kinds, stored in one byte. The parser uses 255 as its own
// end-of-input marker, so no stored token ever has that value.
enum class Tok : std::uint8_t {
  LParen = 0,
  RParen = 1,
  Comma = 2,
  Colon = 3,
  Slash = 4,
  LBracket = 5,
  RBracket = 6,
  LBrace = 7,
  RBrace = 8,
  Equals = 9,
  Semicolon = 10,
  Minus = 11,           // a "-" that begins no number, date or "-INF"
  Ident = 12,           // a simple name
  QualifiedIdent = 13,  // dotted name, two or more segments, at most one trailing "."
  DollarIdent = 14,     // "$" and ASCII letters
  AtIdent = 15,         // "@" name, "." segments, optional "#" qualifier
  Number = 16,
  NegInf = 17,  // exactly "-INF"
  Date = 18,
  DateTimeOffset = 19,
  TimeOfDay = 20,
  Guid = 21,
  String = 22,        // single-quoted, "''" stands for one quote
  TypedLiteral = 23,  // prefix directly followed by a single-quoted body
  JsonString = 24,    // double-quoted with backslash escapes
  Error = 25,

  // The names the expression parser knows these kinds by.
  QualifiedName = QualifiedIdent,
  DollarName = DollarIdent,
  AliasName = AtIdent,
  PrefixedLiteral = TypedLiteral,
};

// A stable name of the kind ("Ident", "Error", ...), for messages and tests.
std::string_view name(Tok kind);

// One scanned token: [start, end) in bytes of the scanned text.
struct Token {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Tok kind = Tok::Error;

  friend bool operator==(const Token&, const Token&) = default;
};

// Scanning step outcomes that never reach a `Token`.
inline constexpr std::uint8_t kEndOfInput = 0xFE;
inline constexpr std::uint8_t kErrorOutcome = 0xFF;

// The working record of one scan: the text, where the current token begins,
// how far it reaches, and the outcome of the last step.
struct ScanState {
  const unsigned char* text = nullptr;
  std::size_t len = 0;
  std::size_t start = 0;
  std::size_t cursor = 0;
  std::uint8_t outcome = kEndOfInput;
};

// One scanning step. Precondition: cursor == start, on a character boundary.
// Skips spaces and tabs (moving start and cursor together), then reads one
// token: on return [start, cursor) is its span and outcome its kind, 254 at
// the end of the text, or 255 for text that is no token.
void lex_token(ScanState& state);

// Scans the whole text into `out` (cleared first, capacity kept), so a caller
// that scans many texts can reuse one list.
void lex_into(std::string_view text, std::vector<Token>& out);

// Scans the whole text and returns its tokens in text order.
std::vector<Token> lex(std::string_view text);

}  // namespace velid_webdata_odata_query::lexer
