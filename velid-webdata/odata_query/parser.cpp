/*
 * Implements the shared parser state: reading tokens, turning decoded offsets into received spans,
 * and building errors. Span helpers map through `received` and then `resolve`, so an active alias
 * reference replaces their result. Syntax, depth and size failures return at once, while an
 * unsupported construct is only recorded and becomes an error when `unsupported_error` is asked
 * for.
 */
#include "velid-webdata/odata_query/parser.h"

#include <algorithm>

namespace velid_webdata_odata_query::parser {

// A limit of 0 is raised to 1, since `enter` would otherwise refuse the very first level.
Parser::Parser(percent::Source source, std::vector<lexer::Token> tokens, std::uint16_t max_depth)
    : source_(std::move(source)), tokens_(std::move(tokens)), max_depth_(std::max<std::uint16_t>(max_depth, 1)) {}

// The view points into `source_`, so it must not be kept across `swap_input`.
std::string_view Parser::text_of(const lexer::Token& t) const {
  return std::string_view(source_.text).substr(t.start, t.end - t.start);
}

Span Parser::span_of_token(const lexer::Token& t) const {
  const std::uint64_t start = received(t.start);
  return resolve({start, std::max(start, received(t.end))});
}

Span Parser::span_of_end() const {
  const std::uint64_t end = received(source_.text.size());
  return resolve({end, end});
}

Span Parser::span_of(std::uint64_t decoded_start, std::uint64_t decoded_end) const {
  return resolve({received(decoded_start), received(decoded_end)});
}

Span Parser::span_from(std::uint64_t first_token) const {
  const std::uint64_t start =
      first_token < tokens_.size() ? received(tokens_[first_token].start) : received(source_.text.size());
  // The last token read is `pos_ - 1`, with a guard against wrapping at 0. From token 3 with
  // `pos_` 6 the span covers tokens 3 to 5; with `pos_` still 3 it covers token 3 alone.
  const std::uint64_t last = std::max(first_token, pos_ == 0 ? std::uint64_t{0} : pos_ - 1);
  const std::uint64_t end = last < tokens_.size() ? std::max(start, received(tokens_[last].end)) : start;
  return resolve({start, end});
}

Span Parser::point(std::uint64_t decoded_offset) const {
  const std::uint64_t at = received(decoded_offset);
  return resolve({at, at});
}

std::string Parser::describe(const lexer::Token* t) const {
  if (t == nullptr) return "end of input";
  constexpr std::size_t kShown = 24;
  const std::string_view text = text_of(*t);
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips UTF-8 continuation bytes, so characters are counted and the cut falls on the first
    // byte of the 25th, never inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kShown) {
      cut = i;
      break;
    }
    ++chars;
  }
  std::string out = "`";
  out += text.substr(0, cut);
  if (cut < text.size()) out += "...";
  out += '`';
  return out;
}

ParseError Parser::fail_at(const lexer::Token* t, std::string_view expectation) const {
  const Span s = span_at(t);
  std::string message = "expected ";
  message += expectation;
  message += ", found ";
  message += describe(t);
  return ParseError::syntax(std::move(message), s.start, s.end);
}

// On a mismatch the token stays unread and the position is unchanged.
std::expected<lexer::Token, ParseError> Parser::expect(lexer::Tok kind, std::string_view expectation) {
  const lexer::Token* t = current();
  if (t == nullptr || t->kind != kind) return std::unexpected(fail_at(t, expectation));
  return advance();
}

std::expected<void, ParseError> Parser::expect_adjacent_lparen(std::uint64_t decoded_offset) const {
  const lexer::Token* t = current();
  // Comparing the start offset refuses a parenthesis separated from the preceding text, even
  // though it is the next token.
  if (t == nullptr || t->kind != lexer::Tok::LParen || t->start != decoded_offset) {
    return std::unexpected(fail_at(t, "`(`"));
  }
  return {};
}

ParseError Parser::message_at(Span span, std::string message) const {
  const Span s = resolve(span);
  return ParseError::syntax(std::move(message), s.start, s.end);
}

std::expected<void, ParseError> Parser::enter() {
  // Tested before counting, so a refused `enter` leaves the depth unchanged and must not be
  // followed by `leave`.
  if (depth_ >= max_depth_) {
    const Span s = span_at(current());
    return std::unexpected(ParseError::too_deep(
        max_depth_, "expression nesting is deeper than the limit of " + std::to_string(max_depth_), s.start, s.end));
  }
  ++depth_;
  return {};
}

std::expected<void, ParseError> Parser::check_list_size(std::uint64_t held, std::uint64_t max_items) const {
  // `held` counts items already read: with a limit of 100, 99 lets one more in and 100 refuses.
  if (held < max_items) return {};
  const Span s = span_at(current());
  return std::unexpected(ParseError::too_large(
      max_items, kCountedListItems, "list has more than " + std::to_string(max_items) + " items", s.start, s.end));
}

void Parser::mark_unsupported(Span span, std::string_view what) {
  // The first record wins; later constructs do not overwrite its span or message.
  if (unsupported_) return;
  std::string message(what);
  message += " is valid OData but has no IR form yet";
  unsupported_ = Unsupported{span, std::move(message)};
}

void Parser::mark_unsupported_message(Span span, std::string message) {
  if (unsupported_) return;
  unsupported_ = Unsupported{span, std::move(message)};
}

void Parser::drop_support(PathSupport& path, std::string_view what) {
  if (!path.supported) return;
  // Cleared even if another path already holds the record, so the flag describes this path alone.
  path.supported = false;
  mark_unsupported(span_from(path.first_token), what);
}

std::optional<ParseError> Parser::unsupported_error() const {
  if (!unsupported_) return std::nullopt;
  return ParseError::of_kind(ParseErrorKind::Unsupported, unsupported_->message, unsupported_->span.start,
                             unsupported_->span.end);
}

}  // namespace velid_webdata_odata_query::parser
