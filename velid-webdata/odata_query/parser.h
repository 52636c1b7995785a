// The state of one parse and the operations every grammar rule shares: token
// access, spans in received bytes, the "expected X, found Y" family, the
// nesting guard, the list-size guard and the record of constructs that are
// valid OData but have no IR form yet.
//
// Tokens and the parser's offsets refer to the decoded text; every span that
// leaves the parser is mapped back through the source map, so it counts the
// bytes the client sent. While an alias value is being read, every span is
// the alias reference's instead, so errors point where the client wrote `@p`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velid-webdata/odata_query/ir_build.h"
#include "velid-webdata/odata_query/lexer.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/odata_query/percent.h"

namespace velid_webdata_odata_query::parser {

// A span in received bytes.
using Span = ir_build::Span;

// The first construct recorded as valid OData without an IR form.
struct Unsupported {
  Span span;
  std::string message;
};

// What a member path being read keeps for the record of constructs without an
// IR form: where it began and whether it still has one.
struct PathSupport {
  std::uint64_t first_token = 0;
  bool supported = true;
};

class Parser {
 public:
  // `max_depth` is the nesting limit (the arena's depth limit, 1..256).
  Parser(percent::Source source, std::vector<lexer::Token> tokens, std::uint16_t max_depth);

  const percent::Source& source() const { return source_; }
  const std::vector<lexer::Token>& tokens() const { return tokens_; }
  std::uint64_t pos() const { return pos_; }
  void set_pos(std::uint64_t pos) { pos_ = pos; }
  std::uint16_t depth() const { return depth_; }
  std::uint16_t max_depth() const { return max_depth_; }

  // The next unread token, or null at the end of the input.
  const lexer::Token* current() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const lexer::Token* peek(std::size_t ahead) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool at_end() const { return pos_ >= tokens_.size(); }
  const lexer::Token& advance() { return tokens_[pos_++]; }
  std::string_view text_of(const lexer::Token& t) const;

  // Exchanges the text being read (source, tokens, position) with the
  // caller's, so an alias value is read in place and the outer text restored.
  void swap_input(percent::Source& source, std::vector<lexer::Token>& tokens, std::uint64_t& pos) {
    std::swap(source_, source);
    std::swap(tokens_, tokens);
    std::swap(pos_, pos);
  }

  // While set, every span the parser computes is this one (alias values).
  void set_alias_reference(std::optional<Span> span) { alias_reference_ = span; }
  std::optional<Span> alias_reference() const { return alias_reference_; }

  // Spans, all in received bytes.
  Span span_of_token(const lexer::Token& t) const;
  Span span_of_end() const;
  Span span_of(std::uint64_t decoded_start, std::uint64_t decoded_end) const;
  Span span_from(std::uint64_t first_token) const;
  Span point(std::uint64_t decoded_offset) const;
  Span span_at(const lexer::Token* t) const { return t != nullptr ? span_of_token(*t) : span_of_end(); }
  // Received offset of a decoded one, ignoring any alias reference: literal
  // refusals always point into the text being read.
  std::uint64_t received(std::uint64_t decoded) const { return source_.received(decoded); }

  // "`text`" cut to 24 characters plus "...", or "end of input".
  std::string describe(const lexer::Token* t) const;

  ParseError fail_at(const lexer::Token* t, std::string_view expectation) const;
  ParseError expected(std::string_view expectation) const { return fail_at(current(), expectation); }
  std::expected<lexer::Token, ParseError> expect(lexer::Tok kind, std::string_view expectation);
  // A `(` that starts exactly at `decoded_offset`, not consumed.
  std::expected<void, ParseError> expect_adjacent_lparen(std::uint64_t decoded_offset) const;
  ParseError message_at(Span span, std::string message) const;

  // Opens one nesting level, or refuses at the current token when `max_depth`
  // levels are already open. Every successful enter is paired with a leave.
  std::expected<void, ParseError> enter();
  void leave() { --depth_; }

  // Runs `reader` one level deeper; the level is closed whether it succeeded.
  template <class Reader>
  auto nest(Reader&& reader) -> std::invoke_result_t<Reader&> {
    if (auto opened = enter(); !opened) return std::unexpected(std::move(opened.error()));
    auto result = reader();
    leave();
    return result;
  }

  // Before reading item `held` + 1 of a list whose limit is `max_items`.
  std::expected<void, ParseError> check_list_size(std::uint64_t held, std::uint64_t max_items) const;

  // Records "`what` is valid OData but has no IR form yet" unless a record
  // exists; the parse goes on and fails with it only if it otherwise succeeds.
  void mark_unsupported(Span span, std::string_view what);
  void mark_unsupported_message(Span span, std::string message);
  // Records `what` for the path (from its first token to the last one read),
  // once: a path records at most one construct.
  void drop_support(PathSupport& path, std::string_view what);
  const std::optional<Unsupported>& unsupported() const { return unsupported_; }
  // The record as the error of a parse that read the whole text.
  std::optional<ParseError> unsupported_error() const;

 private:
  Span resolve(Span s) const { return alias_reference_ ? *alias_reference_ : s; }

  percent::Source source_;
  std::vector<lexer::Token> tokens_;
  std::uint64_t pos_ = 0;
  std::uint16_t depth_ = 0;
  std::uint16_t max_depth_ = 64;
  std::optional<Span> alias_reference_;
  std::optional<Unsupported> unsupported_;
};

}  // namespace velid_webdata_odata_query::parser
