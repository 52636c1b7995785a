/*
 * Parses OData expressions by recursive descent, reading tokens from the Parser and adding nodes
 * to the caller's arena. `expr` climbs operator precedence over operands from `unary`, which
 * handles prefixes and passes on to `primary` and then `postfix`. Valid constructs that cannot be
 * carried out are recorded through `mark_unsupported` and mostly stand as a null literal, so that
 * parsing goes on and can still find a syntax error further along. The methods share the parser's
 * position, the lambda and implicit variables and the stack of open aliases; an alias value is
 * parsed by swapping the parser's input for a while, so token positions count only for the input
 * in place.
 */
#include "velid-webdata/odata_query/grammar.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/utf8.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata_query/ext.h"
#include "velid-webdata/odata_query/internal/grammar_text.h"
#include "velid-webdata/odata_query/lexer_names.h"
#include "velid-webdata/odata_query/lit.h"
#include "velid-webdata/odata_query/percent.h"

namespace velid_webdata_odata_query::parser {
namespace {

namespace expr = ir::expr;
namespace value = ir::value;
using grammar_text::iequals;
using grammar_text::lower_copy;
using ir::id::ExprId;
using ir_build::BinaryOp;
using ir_build::Span;
using lexer::Tok;
using lexer::Token;

struct OperatorWord {
  std::string_view word;
  BinaryOp op;
  int precedence;
};

// A higher number binds tighter. Equality sits below the comparisons, so `a gt 1 eq true` reads as
// `(a gt 1) eq true`. `has` and `in` are absent because `postfix` takes them before `expr` looks
// for an operator.
constexpr std::array<OperatorWord, 14> kOperators = {{
    {"or", BinaryOp::Or, 1},
    {"and", BinaryOp::And, 2},
    {"eq", BinaryOp::Eq, 3},
    {"ne", BinaryOp::Ne, 3},
    {"gt", BinaryOp::Gt, 4},
    {"ge", BinaryOp::Ge, 4},
    {"lt", BinaryOp::Lt, 4},
    {"le", BinaryOp::Le, 4},
    {"add", BinaryOp::Add, 5},
    {"sub", BinaryOp::Sub, 5},
    {"mul", BinaryOp::Mul, 6},
    {"div", BinaryOp::Div, 6},
    {"divby", BinaryOp::DivBy, 6},
    {"mod", BinaryOp::Mod, 6},
}};

const OperatorWord* operator_of(std::string_view text) {
  // A quick way out for most property names: the shortest word is `or`, the longest `divby`. A
  // longer operator in the table would need a wider bound here.
  if (text.size() < 2 || text.size() > 5) return nullptr;
  for (const OperatorWord& o : kOperators) {
    if (iequals(text, o.word)) return &o;
  }
  return nullptr;
}

// Kinds listed here are sent to `literal`, whose default branch takes the token for a prefixed
// literal; a new kind therefore needs its own case there. true, false, null, INF and NaN are
// identifiers to the lexer and are handled by `ident`.
bool is_literal_kind(Tok k) {
  switch (k) {
    case Tok::Number:
    case Tok::NegInf:
    case Tok::Date:
    case Tok::DateTimeOffset:
    case Tok::TimeOfDay:
    case Tok::Guid:
    case Tok::String:
    case Tok::PrefixedLiteral: return true;
    default: return false;
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An enumeration member name: "_" or a letter first, then "_", digits and
// letters (Unicode identifier classes beyond ASCII).
bool is_member_name(std::string_view s) {
  // An empty piece is no name, which is how `'Red,'` and `'Red,,Blue'` come to be refused in
  // `enum_literal`.
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  if (s[0] == '_' || is_ascii_letter(s[0])) {
    i = 1;
  } else {
    // The matcher gives the number of bytes it took, zero for no match, so a character of several
    // bytes is stepped over whole.
    i = lexer::match_name_start(p, s.size());
    if (i == 0) return false;
  }
  while (i < s.size()) {
    if (s[i] == '_' || is_ascii_letter(s[i]) || is_digit(s[i])) {
      ++i;
      continue;
    }
    const std::size_t n = lexer::match_name_continue(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Only the text before the first quote counts: `Ns.Color'Red'` qualifies, while `duration'PT1.5S'`
// does not, as its dot lies in the body.
bool is_enum_prefix(std::string_view text) {
  const std::size_t quote = text.find('\'');
  if (quote == std::string_view::npos || quote == 0) return false;
  const std::string_view prefix = text.substr(0, quote);
  return prefix.find('.') != std::string_view::npos && !iequals(prefix, "geometry") && !iequals(prefix, "geography");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Grammar::Grammar(Parser& parser, ir::arena::ExprArena& arena, const Options& options)
    : p_(parser), b_(arena, options.max_nodes), options_(options) {}

// Accepts null, so callers can pass `p_.current()` at the end of the input without a check of
// their own.
bool Grammar::word_is(const Token* t, std::string_view word) const {
  return t != nullptr && t->kind == Tok::Ident && iequals(p_.text_of(*t), word);
}

// Whether the current token starts where the one before it ends.
bool Grammar::adjacent_to_previous() const {
  // False for the first token and at the end of the input, where there is no pair to compare.
  const std::uint64_t at = p_.pos();
  return at > 0 && at < p_.tokens().size() && p_.tokens()[at - 1].end == p_.tokens()[at].start;
}

// The operator token is current. Checks both sides and consumes it.
std::expected<void, ParseError> Grammar::operator_spacing(const Token& op) {
  // Blanks leave no token, so spacing is judged from the byte offsets of neighbouring tokens. `a
  // eq(1)` is refused because the parenthesis starts where `eq` ends.
  if (adjacent_to_previous()) {
    return std::unexpected(p_.message_at(p_.point(op.start), "expected whitespace before the operator"));
  }
  p_.advance();
  // Having no next token is no spacing error; the caller's operand parse reports the missing
  // expression.
  if (const Token* next = p_.current(); next != nullptr && next->start == op.end) {
    return std::unexpected(p_.message_at(p_.point(op.end), "expected whitespace after the operator"));
  }
  return {};
}

// Callers need a valid node id to go on with. The refusal itself rests on the `mark_unsupported`
// call made beside this one, not on the null.
Grammar::Result Grammar::null_placeholder(Span span) { return b_.add(expr::Literal{value::Value::null()}, span); }

// Takes operators of at least `min_precedence` and leaves weaker ones to the calling level. For `1
// add 2 mul 3` the right side of `add` is read with minimum 6, so it takes in `2 mul 3`. For `8
// sub 3 sub 2` that same minimum stops before the second `sub`, and the loop here joins it on the
// left: `(8 sub 3) sub 2`.
Grammar::Result Grammar::expr(int min_precedence) {
  const std::uint64_t start = p_.pos();
  auto left = unary();
  if (!left) return left;
  ExprId current = *left;
  // A run of the same logical word is gathered and built as one n-ary node: `a and b and c` gives
  // one node with three operands, not two nested ones. While the chain is open its operands are in
  // `chain`, and `current` does not yet stand for them.
  bool chain_open = false;
  bool chain_is_and = false;
  std::vector<ExprId> chain;
  // Moves the operands out, so a caller that goes on must assign a fresh vector to `chain` before
  // adding to it.
  auto close_chain = [&]() -> Result {
    chain_open = false;
    return b_.nary(chain_is_and, std::move(chain), p_.span_from(start));
  };
  while (const Token* t = p_.current()) {
    if (t->kind != Tok::Ident) break;
    const OperatorWord* op = operator_of(p_.text_of(*t));
    if (op == nullptr || op->precedence < min_precedence) break;
    // The token is copied before `operator_spacing` moves the parser past it.
    const Token op_token = *t;
    if (auto spaced = operator_spacing(op_token); !spaced) return std::unexpected(std::move(spaced.error()));
    // The added 1 makes operators of equal precedence group to the left; passing the plain
    // precedence would group them to the right.
    auto right = expr(op->precedence + 1);
    if (!right) return right;
    if (op->op == BinaryOp::Or || op->op == BinaryOp::And) {
      const bool is_and = op->op == BinaryOp::And;
      if (chain_open && chain_is_and == is_and) {
        chain.push_back(*right);
        continue;
      }
      // The word has changed, as in `a and b or c`: the `and` chain is closed into one node, which
      // becomes the first operand of the new `or` chain.
      if (chain_open) {
        auto closed = close_chain();
        if (!closed) return closed;
        current = *closed;
        chain = {};
      }
      chain_open = true;
      chain_is_and = is_and;
      chain.push_back(current);
      chain.push_back(*right);
      continue;
    }
    if (chain_open) {
      auto closed = close_chain();
      if (!closed) return closed;
      current = *closed;
      chain = {};
    }
    auto built = b_.binary(op->op, current, *right, p_.span_from(start));
    if (!built) return built;
    current = *built;
  }
  if (chain_open) return close_chain();
  return current;
}

// Prefixes bind tighter than the operators in the table but looser than `has` and `in`: `not a eq
// b` gives `(not a) eq b`, while `not a in (1,2)` negates the whole membership test, because the
// operand is read by `unary` and so passes through `postfix`.
Grammar::Result Grammar::unary() {
  const std::uint64_t start = p_.pos();
  const Token* t = p_.current();
  if (t != nullptr && t->kind == Tok::Minus) {
    return p_.nest([&]() -> Result {
      p_.advance();
      auto operand = unary();
      if (!operand) return operand;
      return b_.add(expr::Neg{*operand}, p_.span_from(start));
    });
  }
  if (word_is(t, "not")) {
    const Token* next = p_.peek(1);
    // `not(` without a blank falls through to `primary`, where `ident` reads it as a call named
    // `not`. With a blank, `not (a)` is handled here as the prefix.
    if (next == nullptr || next->kind != Tok::LParen || next->start != t->end) {
      const Token not_token = *t;
      return p_.nest([&]() -> Result {
        p_.advance();
        const Token* after = p_.current();
        if (after == nullptr) return std::unexpected(p_.fail_at(nullptr, "an expression after `not`"));
        // Checked by hand since `operator_spacing` would also ask for a blank before the word,
        // which a prefix does not need: `(not a)` is fine.
        if (after->start == not_token.end) {
          return std::unexpected(p_.message_at(p_.point(not_token.end), "expected whitespace after `not`"));
        }
        auto operand = unary();
        if (!operand) return operand;
        return b_.add(expr::Not{*operand}, p_.span_from(start));
      });
    }
  }
  auto left = primary();
  if (!left) return left;
  return postfix(start, *left);
}

// `start` is the token where the left operand began, so that each node's span covers it. The loop
// lets tests follow one another, each result becoming the left side of the next.
Grammar::Result Grammar::postfix(std::uint64_t start, ExprId left) {
  while (true) {
    const Token* t = p_.current();
    const bool is_has = word_is(t, "has");
    if (!is_has && !word_is(t, "in")) return left;
    if (auto spaced = operator_spacing(*t); !spaced) return std::unexpected(std::move(spaced.error()));
    const Token* right = p_.current();
    if (is_has) {
      // Only a filler, as there is no node yet; the branches below either assign `rhs` or return.
      Result rhs = std::unexpected(ParseError{});
      if (right != nullptr && right->kind == Tok::String) {
        // A bare string such as `Color has 'Red'` is well formed but names no type, so it is
        // recorded and replaced rather than refused on the spot.
        const Span s = p_.span_of_token(p_.advance());
        p_.mark_unsupported(s, "an enumeration literal without a type name");
        rhs = null_placeholder(s);
      } else if (right != nullptr && right->kind == Tok::PrefixedLiteral && is_enum_prefix(p_.text_of(*right))) {
        rhs = primary();
      } else {
        return std::unexpected(p_.expected("an enumeration literal"));
      }
      if (!rhs) return rhs;
      auto built = b_.call(expr::Func::Has, {left, *rhs}, p_.span_from(start));
      if (!built) return built;
      left = *built;
      continue;
    }
    Result built = std::unexpected(ParseError{});
    if (right != nullptr && right->kind == Tok::LBracket) {
      auto items = array();
      if (!items) return std::unexpected(std::move(items.error()));
      // Also true for an empty array, so `x in []` becomes a list test with no items. A single
      // item that is no literal, as in `[1, Price]`, makes the whole test a recorded placeholder.
      const bool literals =
          std::all_of(items->begin(), items->end(), [&](ExprId id) { return b_.literal_value(id) != nullptr; });
      if (literals) {
        built = b_.in_list(left, std::move(*items), p_.span_from(start));
      } else {
        p_.mark_unsupported(p_.span_from(start), "an array of expressions");
        built = null_placeholder(p_.span_from(start));
      }
    } else if (right != nullptr && right->kind == Tok::LParen && in_list_ahead()) {
      auto items = in_literal_list();
      if (!items) return std::unexpected(std::move(items.error()));
      built = b_.in_list(left, std::move(*items), p_.span_from(start));
    } else {
      // Anything else is one expression giving a collection, such as `x in Tags`; `x in (Tags)`
      // lands here too, because `Tags` is no literal.
      auto collection = primary();
      if (!collection) return collection;
      built = b_.in_collection(left, *collection, p_.span_from(start));
    }
    if (!built) return built;
    left = *built;
  }
}

// At the `(` after `in`: whether it holds nothing, or only single literal
// tokens separated by commas, so it is a literal list rather than one
// parenthesised expression.
bool Grammar::in_list_ahead() const {
  // Looks ahead without moving the parser. `(1,2)` is a list; `(1 add 2)` is not, because a word
  // follows the first literal; `(1,)` is not either, because no literal follows the comma.
  const auto& tokens = p_.tokens();
  std::uint64_t i = p_.pos() + 1;
  if (i < tokens.size() && tokens[i].kind == Tok::RParen) return true;
  while (i < tokens.size()) {
    const Token& item = tokens[i];
    bool single = is_literal_kind(item.kind);
    if (!single && item.kind == Tok::Ident) {
      const std::string_view text = p_.text_of(item);
      // The words and their case rules must match those in `ident`: true and false in any case,
      // the others exactly as written. Otherwise a word could pass as a literal here and then be
      // parsed as a property path.
      single = iequals(text, "true") || iequals(text, "false") || text == "null" || text == "INF" || text == "NaN";
    }
    if (!single || i + 1 >= tokens.size()) return false;
    if (tokens[i + 1].kind == Tok::RParen) return true;
    if (tokens[i + 1].kind != Tok::Comma) return false;
    // Steps over the literal and its comma.
    i += 2;
  }
  return false;
}

// Must be entered at the `(`, which is skipped without a test. `in_list_ahead` has already shown
// that each item is a single literal token, which is why `primary` is enough to read it.
std::expected<std::vector<ExprId>, ParseError> Grammar::in_literal_list() {
  return p_.nest([&]() -> std::expected<std::vector<ExprId>, ParseError> {
    p_.advance();
    std::vector<ExprId> items;
    if (const Token* t = p_.current(); t != nullptr && t->kind == Tok::RParen) {
      p_.advance();
      return items;
    }
    while (true) {
      // Tested before the next item is parsed, so the item that goes over the limit adds no node
      // to the arena.
      if (auto room = p_.check_list_size(items.size(), options_.max_list_items); !room) {
        return std::unexpected(std::move(room.error()));
      }
      auto item = primary();
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(*item);
      const Token* t = p_.current();
      if (t == nullptr || t->kind != Tok::Comma) break;
      p_.advance();
    }
    if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
    return items;
  });
}

// Serves both the right side of `in` and a free-standing array in `primary`. After a comma a value
// must follow, so `[1,]` is an error although `[]` is allowed.
std::expected<std::vector<ExprId>, ParseError> Grammar::array() {
  return p_.nest([&]() -> std::expected<std::vector<ExprId>, ParseError> {
    if (auto open = p_.expect(Tok::LBracket, "`[`"); !open) return std::unexpected(std::move(open.error()));
    std::vector<ExprId> items;
    if (const Token* t = p_.current(); t != nullptr && t->kind == Tok::RBracket) {
      p_.advance();
      return items;
    }
    while (true) {
      if (auto room = p_.check_list_size(items.size(), options_.max_list_items); !room) {
        return std::unexpected(std::move(room.error()));
      }
      auto item = json_value();
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(*item);
      const Token* t = p_.current();
      if (t == nullptr || t->kind != Tok::Comma) break;
      p_.advance();
    }
    if (auto close = p_.expect(Tok::RBracket, "`,` or `]`"); !close) return std::unexpected(std::move(close.error()));
    return items;
  });
}

// Reads the object for its syntax only: the member values are parsed and add their nodes, but
// nothing keeps their ids.
Grammar::Result Grammar::object() {
  const std::uint64_t start = p_.pos();
  auto read = p_.nest([&]() -> std::expected<void, ParseError> {
    if (auto open = p_.expect(Tok::LBrace, "`{`"); !open) return std::unexpected(std::move(open.error()));
    if (const Token* t = p_.current(); t != nullptr && t->kind == Tok::RBrace) {
      p_.advance();
      return {};
    }
    while (true) {
      auto name = p_.expect(Tok::JsonString, "a quoted member name");
      if (!name) return std::unexpected(std::move(name.error()));
      // The decoded name is thrown away; decoding serves to report a bad escape in it.
      if (auto decoded = json_string(*name); !decoded) return std::unexpected(std::move(decoded.error()));
      if (auto colon = p_.expect(Tok::Colon, "`:`"); !colon) return std::unexpected(std::move(colon.error()));
      if (auto member = json_value(); !member) return std::unexpected(std::move(member.error()));
      const Token* t = p_.current();
      if (t == nullptr || t->kind != Tok::Comma) break;
      p_.advance();
    }
    if (auto close = p_.expect(Tok::RBrace, "`,` or `}`"); !close) return std::unexpected(std::move(close.error()));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Recorded only after the closing brace, so an error inside the object is returned first.
  p_.mark_unsupported(p_.span_from(start), "an object literal");
  return null_placeholder(p_.span_from(start));
}

// Double-quoted strings are accepted here alone, as array items and object members. `primary` does
// not know the kind, so `Name eq "x"` is refused.
Grammar::Result Grammar::json_value() {
  const Token* t = p_.current();
  if (t == nullptr || t->kind != Tok::JsonString) return expr(0);
  const Token token = *t;
  auto text = json_string(token);
  if (!text) return std::unexpected(std::move(text.error()));
  p_.advance();
  return b_.add(expr::Literal{value::Value::string(ir::shared_str::SharedStr(std::move(*text)))},
                p_.span_of_token(token));
}

// Undoes the JSON escapes of a token without moving the parser; the caller does that.
std::expected<std::string, ParseError> Grammar::json_string(const Token& t) {
  const std::string_view text = p_.text_of(t);
  // The scanner only makes a JsonString of a closed, double-quoted text.
  const std::string_view body = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view{};
  // Offset of the first byte inside the quotes. Added to an index in `body`, it gives the place in
  // the decoded text that `span_of` expects.
  const std::uint64_t base = t.start + 1;
  auto fail = [&](std::size_t at, std::size_t len, std::string_view message) {
    return std::unexpected(p_.message_at(p_.span_of(base + at, base + at + len), std::string(message)));
  };
  auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    // Escapes cut short by the closing quote give nullopt, just as a character that is no hex
    // digit does.
    if (at + 4 > body.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(body[at + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= body.size()) return fail(i, 1, "invalid escape sequence");
    const char e = body[i + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\': out += e; break;
      case 'b': out += '\x08'; break;
      case 'f': out += '\x0C'; break;
      case 'n': out += '\x0A'; break;
      case 'r': out += '\x0D'; break;
      case 't': out += '\x09'; break;
      case 'u': {
        const auto unit = hex4(i + 2);
        if (!unit) return fail(i, 2, "expected four hex digits after `\\u`");
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::optional<std::uint32_t> low;
          if (i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') low = hex4(i + 8);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail(i, 6, "unpaired surrogate escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate with no high one before it stands for no character.
          return fail(i, 6, "invalid \\u escape");
        }
        ir::utf8::append(out, cp);
        i += 4;
        break;
      }
      default: {
        // The escaped character may be longer than one byte.
        std::size_t len = 1;
        while (i + 1 + len < body.size() && (static_cast<unsigned char>(body[i + 1 + len]) & 0xC0) == 0x80) ++len;
        return fail(i, 1 + len, "invalid escape sequence");
      }
    }
    ++i;
  }
  return out;
}

Grammar::Result Grammar::primary() {
  const Token* t = p_.current();
  if (t == nullptr) return std::unexpected(p_.expected("an expression"));
  // A copy, since the branches move the parser on and still need the token.
  const Token token = *t;
  switch (token.kind) {
    case Tok::LParen:
      // Parentheses add no node of their own; the id of the inner expression is passed on as it
      // is.
      return p_.nest([&]() -> Result {
        p_.advance();
        auto inner = expr(0);
        if (!inner) return inner;
        if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
        return inner;
      });
    case Tok::LBracket: {
      const std::uint64_t start = p_.pos();
      auto items = array();
      if (!items) return std::unexpected(std::move(items.error()));
      const Span s = p_.span_from(start);
      auto collection = b_.collection_literal(*items, s);
      if (!collection) return std::unexpected(std::move(collection.error()));
      // Two layers: the outer one carries an error, the inner one is empty when the items do not
      // form a list of same-typed literals. Only the second case becomes a placeholder.
      if (*collection) return **collection;
      p_.mark_unsupported(s, "an array that is not a list of same-typed literals");
      return null_placeholder(s);
    }
    case Tok::LBrace: return object();
    case Tok::Ident: return ident(token);
    case Tok::QualifiedName: return qualified(token);
    case Tok::DollarName: return dollar(token);
    case Tok::AliasName: return alias(token);
    default:
      if (is_literal_kind(token.kind)) return literal(token);
      return std::unexpected(p_.expected("an expression"));
  }
}

// The order of the tests decides the meaning of a name: literal word first, then call, then lambda
// variable, then property. `NULL` is not the literal, since null, INF and NaN are matched exactly,
// and goes on to be read as a call or a path.
Grammar::Result Grammar::ident(const Token& t) {
  const std::string_view text = p_.text_of(t);
  std::optional<value::Value> v;
  if (iequals(text, "true")) {
    v = value::Value::boolean(true);
  } else if (iequals(text, "false")) {
    v = value::Value::boolean(false);
  } else if (text == "null") {
    v = value::Value::null();
  } else if (text == "INF") {
    v = value::Value::dbl(std::numeric_limits<double>::infinity());
  } else if (text == "NaN") {
    v = value::Value::dbl(std::numeric_limits<double>::quiet_NaN());
  }
  if (v) {
    p_.advance();
    return b_.add(expr::Literal{std::move(*v)}, p_.span_of_token(t));
  }
  const std::uint64_t start = p_.pos();
  // Only a parenthesis that touches the name makes a call. In `length (Name)` the word becomes a
  // property path and the parenthesis is left for the caller.
  if (const Token* next = p_.peek(1); next != nullptr && next->kind == Tok::LParen && next->start == t.end) {
    p_.advance();
    return call(lower_copy(text), start);
  }
  p_.advance();
  PathAcc path;
  path.support.first_token = start;
  // Searched from the innermost scope outwards, so an inner lambda variable hides an outer one of
  // the same name.
  for (auto it = lambda_scopes_.rbegin(); it != lambda_scopes_.rend(); ++it) {
    if (it->first == text) {
      path.variable = it->second;
      return path_rest(std::move(path));
    }
  }
  // A name that is no lambda variable is a property, read from the innermost implicit variable if
  // there is one.
  path.variable = implicit_vars_.empty() ? std::nullopt : implicit_vars_.back();
  path.segments.emplace_back(text);
  return path_rest(std::move(path));
}

Grammar::Result Grammar::qualified(const Token& t) {
  const Token* next = p_.peek(1);
  // A call needs its parenthesis to touch the name, while the slash of a type cast may stand apart
  // from it.
  if (next != nullptr && next->kind == Tok::LParen && next->start == t.end) return qualified_call(t);
  if (next != nullptr && next->kind == Tok::Slash) {
    PathAcc path;
    path.support.first_token = p_.pos();
    p_.advance();
    // The path is still read to its end, so that its own syntax errors are found; the lost support
    // is noted in the accumulator.
    p_.drop_support(path.support, "a type-cast path segment");
    return path_rest(std::move(path));
  }
  return std::unexpected(p_.message_at(p_.point(t.end), "expected `(` or `/` after a qualified name"));
}

// These names are matched in exact case. `$this` takes the innermost implicit variable, while
// `$it` leaves `variable` as it starts out; names other than these three are refused as the start
// of an expression.
Grammar::Result Grammar::dollar(const Token& t) {
  const std::string_view text = p_.text_of(t);
  PathAcc path;
  path.support.first_token = p_.pos();
  if (text == "$it") {
    p_.advance();
    return path_rest(std::move(path));
  }
  if (text == "$this") {
    p_.advance();
    path.variable = implicit_vars_.empty() ? std::nullopt : implicit_vars_.back();
    return path_rest(std::move(path));
  }
  if (text == "$root") {
    const Token* next = p_.peek(1);
    // Tested before the parser moves, because `$root` alone is no expression.
    if (next == nullptr || next->kind != Tok::Slash) return std::unexpected(p_.fail_at(next, "`/` after `$root`"));
    p_.advance();
    p_.drop_support(path.support, "`$root`");
    return path_rest(std::move(path));
  }
  return std::unexpected(p_.expected("an expression"));
}

Grammar::Result Grammar::alias(const Token& t) {
  const std::string_view text = p_.text_of(t);
  const std::string_view name = text.substr(1);
  const Token* next = p_.peek(1);
  // A "#" qualifier stays inside the alias token, so it marks an annotation
  // path as a "." does.
  const bool annotation = name.find_first_of(".#") != std::string_view::npos;
  if (!annotation) {
    // The key is the name without its `@`. A defined alias is looked up before the slash is
    // considered, so an undefined one followed by `/` is taken for an annotation path.
    if (auto it = options_.aliases.find(std::string(name)); it != options_.aliases.end()) {
      p_.advance();
      return alias_value(name, it->second, t);
    }
  }
  if (annotation || (next != nullptr && next->kind == Tok::Slash)) {
    PathAcc path;
    path.support.first_token = p_.pos();
    p_.advance();
    p_.drop_support(path.support, "an annotation path");
    return path_rest(std::move(path));
  }
  const Span s = p_.span_of_token(t);
  return std::unexpected(ParseError::of_kind(
      ParseErrorKind::AliasWithoutValue, "parameter alias `" + std::string(text) + "` has no value", s.start, s.end));
}

// Parses the alias value afresh at each reference, as if it were an input of its own, and returns
// the node in the same arena.
Grammar::Result Grammar::alias_value(std::string_view name, std::string_view raw, const Token& reference) {
  const Span ref = p_.span_of_token(reference);
  const std::string alias_name(name);
  // Offsets inside the value mean nothing in the outer text, so they go into the message, and the
  // error's span is set to the place where the alias is used.
  auto wrapped = [&](const ParseError& e, std::uint64_t at) {
    ParseError out = e;
    out.message = "in the value of `@" + alias_name + "` (at byte " + std::to_string(at) + "): " + e.message;
    out.start = ref.start;
    out.end = ref.end;
    return out;
  };
  // The stack holds the aliases now being expanded. With `@a` = `@b` and `@b` = `@a`, the second
  // arrival at `a` finds it there and stops the recursion. Using `@a` twice side by side is
  // allowed, as the first use has been popped by then.
  if (std::find(alias_stack_.begin(), alias_stack_.end(), alias_name) != alias_stack_.end()) {
    return std::unexpected(p_.message_at(ref, "parameter alias `@" + alias_name + "` refers to itself"));
  }
  auto decoded = percent::Source::decode(raw);
  if (!decoded) return std::unexpected(wrapped(decoded.error(), decoded.error().start));
  std::vector<Token> tokens = lexer::lex(decoded->text);
  std::uint64_t pos = 0;
  // From here the locals hold the outer input and the parser holds the value's. The same call
  // further down swaps them back, so nothing may return in between.
  p_.swap_input(*decoded, tokens, pos);
  // An alias value sees none of the variables around its reference: a name in it that matches an
  // outer lambda variable is read as a property.
  auto scopes = std::exchange(lambda_scopes_, {});
  auto implicit = std::exchange(implicit_vars_, {});
  const std::optional<Span> outer_reference = p_.alias_reference();
  p_.set_alias_reference(ref);
  alias_stack_.push_back(alias_name);

  Result result = p_.nest([&]() -> Result {
    auto e = expr(0);
    if (!e) return e;
    // The value has to be one whole expression; without this test, text left after it would be
    // dropped when the input is swapped back.
    if (!p_.at_end()) return std::unexpected(p_.expected("an operator or the end of the input"));
    return e;
  });

  alias_stack_.pop_back();
  p_.set_alias_reference(outer_reference);
  implicit_vars_ = std::move(implicit);
  lambda_scopes_ = std::move(scopes);
  p_.swap_input(*decoded, tokens, pos);

  // An error from a nested alias has been wrapped already and keeps naming the inner alias. The
  // test relies on the wording used in `wrapped`, so the two must change together.
  if (!result && !result.error().message.starts_with("in the value of")) {
    return std::unexpected(wrapped(result.error(), result.error().start));
  }
  return result;
}

Grammar::Result Grammar::literal(const Token& t) {
  p_.advance();
  const std::string_view text = p_.text_of(t);
  const Span span = p_.span_of_token(t);
  // The reader's offset counts within the decoded literal; `received` turns it into a place in the
  // text as it came in. The max keeps the end from falling before the start.
  auto refused = [&](const lit::LitError& e, std::uint64_t prefix) {
    const std::uint64_t at = p_.received(t.start + prefix + e.offset);
    return std::unexpected(
        ParseError::of_kind(ParseErrorKind::Literal, e.message, at, std::max(at, p_.received(t.end))));
  };
  auto literal_node = [&](value::Value v) { return b_.add(expr::Literal{std::move(v)}, span); };
  switch (t.kind) {
    case Tok::Number: {
      auto v = lit::number(text);
      if (!v) return refused(v.error(), 0);
      return literal_node(std::move(*v));
    }
    case Tok::NegInf: return literal_node(value::Value::dbl(-std::numeric_limits<double>::infinity()));
    case Tok::Date: {
      auto v = lit::date_parts(text);
      if (!v) return refused(v.error(), 0);
      return literal_node(value::Value::date(*v));
    }
    case Tok::TimeOfDay: {
      auto v = lit::time_parts(text);
      if (!v) return refused(v.error(), 0);
      return literal_node(value::Value::time_of_day(value::TimeOfDay{v->secs, v->nanos}));
    }
    case Tok::DateTimeOffset: {
      auto v = lit::date_time_offset(text);
      if (!v) return refused(v.error(), 0);
      return literal_node(std::move(*v));
    }
    case Tok::Guid: {
      auto v = lit::guid(text);
      if (!v) return refused(v.error(), 0);
      return literal_node(std::move(*v));
    }
    case Tok::String: return literal_node(lit::string(text));
    // The kind left over is the prefixed literal, as `primary` lets in only what `is_literal_kind`
    // accepts.
    default: return prefixed_literal(t);
  }
}

Grammar::Result Grammar::prefixed_literal(const Token& t) {
  const std::string_view text = p_.text_of(t);
  const Span span = p_.span_of_token(t);
  const std::size_t quote = text.find('\'');
  const std::string_view prefix = text.substr(0, quote);
  // Relies on the token ending in a quote. For `duration'PT1S'`, 14 bytes, the quote is at 8, the
  // body starts at 9 and is 14 - 9 - 1 = 4 bytes long.
  const std::uint64_t body_at = quote + 1;
  const std::string_view body = text.substr(body_at, text.size() - body_at - 1);
  auto refused = [&](const lit::LitError& e) {
    const std::uint64_t at = p_.received(t.start + body_at + e.offset);
    return std::unexpected(
        ParseError::of_kind(ParseErrorKind::Literal, e.message, at, std::max(at, p_.received(t.end))));
  };
  if (iequals(prefix, "duration")) {
    auto v = lit::duration(body);
    if (!v) return refused(v.error());
    return b_.add(expr::Literal{std::move(*v)}, span);
  }
  if (iequals(prefix, "binary")) {
    auto v = lit::binary(body);
    if (!v) return refused(v.error());
    return b_.add(expr::Literal{std::move(*v)}, span);
  }
  if (iequals(prefix, "geography") || iequals(prefix, "geometry")) {
    // The syntax is checked before the literal is recorded, so a malformed one is a literal error
    // and only a well-formed one counts as unsupported.
    if (auto ok = lit::geo_syntax(body, p_.max_depth()); !ok) return refused(ok.error());
    p_.mark_unsupported(span, "a geo literal");
    return null_placeholder(span);
  }
  // A dot marks the prefix as a qualified type name; what has no dot and matched none of the words
  // above is unknown.
  if (prefix.find('.') != std::string_view::npos) return enum_literal(t, prefix, body, body_at);
  const Span at = p_.point(t.start);
  return std::unexpected(p_.message_at(at, "unknown literal prefix `" + std::string(prefix) + "`"));
}

// Reads the comma-separated pieces as names or integers. Numbers are combined bit by bit, so
// `Ns.Color'1,4'` gives 5; names are kept as a list.
Grammar::Result Grammar::enum_literal(const Token& t, std::string_view prefix, std::string_view body,
                                      std::uint64_t body_at) {
  const Span span = p_.span_of_token(t);
  std::vector<ir::shared_str::SharedStr> names;
  bool any_number = false;
  std::uint64_t bits = 0;
  std::size_t piece_at = 0;
  while (true) {
    const std::size_t comma = body.find(',', piece_at);
    const std::size_t piece_end = comma == std::string_view::npos ? body.size() : comma;
    const std::string_view piece = body.substr(piece_at, piece_end - piece_at);
    auto refuse = [&](std::string_view message) {
      const std::uint64_t at = p_.received(t.start + body_at + piece_at);
      return std::unexpected(
          ParseError::of_kind(ParseErrorKind::Literal, std::string(message), at, std::max(at, p_.received(t.end))));
    };
    if (is_member_name(piece)) {
      names.emplace_back(piece);
    } else {
      // Counts the leading signs. A piece of signs alone has no digits and is refused as no
      // integer, whereas `+-5` has digits and is refused as out of range.
      const std::size_t signs = piece.find_first_not_of("+-");
      const std::string_view digits = signs == std::string_view::npos ? std::string_view{} : piece.substr(signs);
      // With at most 19 digits the sum below stays under 2^64 and cannot wrap before it is
      // compared with the limit.
      const bool all_digits =
          !digits.empty() && digits.size() <= 19 && std::all_of(digits.begin(), digits.end(), is_digit);
      if (!all_digits) return refuse("expected an enum member name or integer");
      if (signs > 1) return refuse("enum value is out of range");
      const bool negative = signs == 1 && piece[0] == '-';
      std::uint64_t magnitude = 0;
      for (const char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      // The negative side reaches one further, so -9223372036854775808 is accepted while the same
      // number without its sign is not.
      const std::uint64_t max_magnitude =
          negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (magnitude > max_magnitude) return refuse("enum value is out of range");
      // Negation in two's complement on unsigned bits: for -1 the magnitude 1 becomes all ones,
      // which the cast below turns back into -1. It also holds for 2^63, whose positive value has
      // no signed form.
      bits |= negative ? (~magnitude + 1) : magnitude;
      any_number = true;
    }
    if (comma == std::string_view::npos) break;
    piece_at = comma + 1;
  }
  // Decided after the loop, so a bad piece anywhere in the literal is reported first.
  if (!names.empty() && any_number) {
    p_.mark_unsupported(span, "an enum literal mixing member names and numbers");
    return null_placeholder(span);
  }
  if (any_number) {
    return b_.add(expr::Literal{ir_build::enum_value(prefix, static_cast<std::int64_t>(bits))}, span);
  }
  // The list cannot be empty here: each piece either added a name or set `any_number`.
  return b_.enum_members(prefix, std::move(names), span);
}

}  // namespace velid_webdata_odata_query::parser
