/*
 * Checks the parser's error texts and spans, its limits and its notes of unsupported constructs by
 * driving its helpers directly. make() decodes a received text, lexes it and builds a Parser, and
 * a test then steps through the tokens with advance() or expect() before it asks for an error or a
 * span. Expected positions count received bytes, so a blank sent as `%20` is three wide.
 * read_nested() is a tiny recursive grammar that gives the nesting limit something to guard.
 */
#include "velid-webdata/odata_query/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_odata_query::parser {
namespace {

using lexer::Tok;

// The text must decode, because src is dereferenced whatever the check finds. Lexing comes before
// the moves, as src->text can't be relied on once the source has been moved into the parser.
Parser make(std::string_view received, std::uint16_t max_depth = 64) {
  auto src = percent::Source::decode(received);
  EXPECT_TRUE(src.has_value()) << received;
  auto tokens = lexer::lex(src->text);
  return Parser(std::move(*src), std::move(tokens), max_depth);
}

TEST(ParserErrors, DescribeCutsAt24Characters) {
  struct Case {
    std::string text;
    std::string described;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string e24;
  for (int i = 0; i < 24; ++i) e24 += e_acute;
  // The limit counts characters, not bytes: e24 is 48 bytes but 24 characters and is shown whole,
  // and one more `z` brings the cut. A text of exactly 24 gets no dots. A string token is quoted
  // as written, with its doubled quote.
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrstuvwxyz0123", "`abcdefghijklmnopqrstuvwx...`"},
      {"abcdefghijklmnopqrstuvwx", "`abcdefghijklmnopqrstuvwx`"},
      {"abcdefghijklmnopqrstuvwxy", "`abcdefghijklmnopqrstuvwx...`"},
      {e24, "`" + e24 + "`"},
      {e24 + "z", "`" + e24 + "...`"},
      {"'it''s'", "`'it''s'`"},
  };
  for (const Case& c : cases) {
    Parser p = make(c.text);
    ASSERT_FALSE(p.at_end()) << c.text;
    EXPECT_EQ(p.describe(p.current()), c.described) << c.text;
  }
  // A null token stands for the end of input.
  EXPECT_EQ(make("").describe(nullptr), "end of input");
}

TEST(ParserErrors, FailAtSpansReceivedBytes) {
  struct Case {
    std::string received;
    std::size_t token;  // index of the failing token; past the end for the end of input
    std::string message;
    std::uint64_t start;
    std::uint64_t end;
  };
  // In the first row `x` is at decoded offset 12, but the two `%27` before it add two bytes each,
  // which gives 16. A span ends where the next decoded byte starts, so `%27a%27` is covered to 7,
  // closing triple included. The end of input is an empty span at the received length: 4 for
  // `a%20`, not 2.
  const std::vector<Case> cases = {
      {"Name eq %27a%27 x", 3, "expected an operator, found `x`", 16, 17},
      {"a%20%20b", 1, "expected an operator, found `b`", 7, 8},
      {"a  b", 1, "expected an operator, found `b`", 3, 4},
      {"%27a%27", 0, "expected an operator, found `'a'`", 0, 7},
      {"a%20", 1, "expected an operator, found end of input", 4, 4},
      {"", 0, "expected an operator, found end of input", 0, 0},
  };
  for (const Case& c : cases) {
    Parser p = make(c.received);
    const lexer::Token* t = c.token < p.tokens().size() ? &p.tokens()[c.token] : nullptr;
    const ParseError e = p.fail_at(t, "an operator");
    EXPECT_EQ(e.kind, ParseErrorKind::Syntax) << c.received;
    EXPECT_EQ(e.message, c.message) << c.received;
    EXPECT_EQ(e.start, c.start) << c.received;
    EXPECT_EQ(e.end, c.end) << c.received;
  }
}

// A failed expect leaves the position alone, both on a wrong token and at the end, so the caller
// still stands on the token that the error names.
TEST(ParserErrors, ExpectConsumesOnlyTheRightKind) {
  Parser p = make("( a");
  const auto lp = p.expect(Tok::LParen, "`(`");
  ASSERT_TRUE(lp.has_value());
  EXPECT_EQ(p.pos(), 1U);
  const auto rp = p.expect(Tok::RParen, "`)`");
  ASSERT_FALSE(rp.has_value());
  EXPECT_EQ(rp.error().message, "expected `)`, found `a`");
  EXPECT_EQ(p.pos(), 1U);
  // Steps over `a`, so the next expect meets the end of input at offset 3.
  p.advance();
  const auto at_end = p.expect(Tok::RParen, "`)`");
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error().message, "expected `)`, found end of input");
  EXPECT_EQ(at_end.error().start, 3U);
}

// In both texts `f` ends at offset 1. The parenthesis starts at 1 in the first and at 2 in the
// second, and a blank between them is enough for a refusal. The message then names `(` on both
// sides, so the start offset is what shows the reader where the blank matters.
TEST(ParserErrors, AdjacentParenthesis) {
  Parser glued = make("f(1)");
  EXPECT_FALSE(glued.expect_adjacent_lparen(1).has_value());  // `f` is no `(`
  glued.advance();
  EXPECT_TRUE(glued.expect_adjacent_lparen(1).has_value());
  EXPECT_EQ(glued.pos(), 1U);  // nothing consumed

  Parser spaced = make("f (1)");
  spaced.advance();
  const auto r = spaced.expect_adjacent_lparen(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "expected `(`, found `(`");
  EXPECT_EQ(r.error().start, 2U);
}

// The received offsets are `a` 0, `/` 4, `b` 8, `/` 9 and `c` 10, with a length of 11. After three
// steps the last token read is `b`, so a span from token 0 ends at 9 and leaves out the second
// `/`.
TEST(ParserErrors, SpanFromCoversTheTokensRead) {
  Parser p = make("a%20/%20b/c");
  EXPECT_EQ(p.span_from(0), (Span{0, 1}));  // nothing read yet: the first token alone
  p.advance();
  p.advance();
  p.advance();
  EXPECT_EQ(p.span_from(0), (Span{0, 9}));
  EXPECT_EQ(p.span_from(2), (Span{8, 9}));
  EXPECT_EQ(p.span_from(9), (Span{11, 11}));  // past the last token: the end
  EXPECT_EQ(p.span_of(1, 3), (Span{1, 5}));   // the blanks came from two `%20`
  EXPECT_EQ(p.point(100), (Span{11, 11}));
}

// While a reference is set, errors and spans all report 40..42, wherever in the parser's own text
// they arose, the end of input included.
TEST(ParserErrors, AliasReferenceReplacesEverySpanButLiteralOffsets) {
  Parser p = make("a%20b");
  p.set_alias_reference(Span{40, 42});
  EXPECT_EQ(p.span_of_token(p.tokens()[1]), (Span{40, 42}));
  EXPECT_EQ(p.span_of_end(), (Span{40, 42}));
  EXPECT_EQ(p.span_from(0), (Span{40, 42}));
  EXPECT_EQ(p.point(0), (Span{40, 42}));
  const ParseError m = p.message_at(Span{1, 2}, "expected `(` or `/` after a qualified name");
  EXPECT_EQ(m.start, 40U);
  EXPECT_EQ(m.end, 42U);
  const ParseError f = p.fail_at(p.current(), "x");
  EXPECT_EQ(f.start, 40U);
  // received() ignores the reference and still maps the parser's own text: decoded offset 2 is
  // `b`, which was sent at 4.
  EXPECT_EQ(p.received(2), 4U);
  p.set_alias_reference(std::nullopt);
  EXPECT_EQ(p.span_of_token(p.tokens()[1]), (Span{4, 5}));
}

// Reads `(`* then one token then `)`*, one nesting level per parenthesis.
std::expected<int, ParseError> read_nested(Parser& p) {
  // The recursion happens inside the callback given to nest(), so outer levels still count while
  // inner ones are read. The result is 0 at the identifier and grows by one on the way out:
  // `((a))` gives 2.
  if (p.current() != nullptr && p.current()->kind == Tok::LParen) {
    // The level is checked before the `(` is taken, so a refusal points at it.
    return p.nest([&]() -> std::expected<int, ParseError> {
      p.advance();
      auto inner = read_nested(p);
      if (!inner) return inner;
      if (auto close = p.expect(Tok::RParen, "`)`"); !close) return std::unexpected(close.error());
      return *inner + 1;
    });
  }
  if (auto name = p.expect(Tok::Ident, "an expression"); !name) return std::unexpected(name.error());
  return 0;
}

TEST(ParserLimits, NestingGuardAcceptsTheLimitAndRefusesOneMore) {
  struct Case {
    std::uint16_t max_depth;
    int levels;
    bool ok;
  };
  // Each limit is tried at its last accepted depth and one past it. A limit of 0 behaves as 1, so
  // a single pair of parentheses is still accepted.
  const std::vector<Case> cases = {{64, 64, true},   {64, 65, false},   {1, 1, true}, {1, 2, false},
                                   {256, 256, true}, {256, 257, false}, {0, 1, true}, {0, 2, false}};
  for (const Case& c : cases) {
    const std::string text = std::string(static_cast<std::size_t>(c.levels), '(') + "a" +
                             std::string(static_cast<std::size_t>(c.levels), ')');
    Parser p = make(text, c.max_depth);
    const auto r = read_nested(p);
    EXPECT_EQ(p.depth(), 0) << c.levels;  // restored on success and on failure
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.levels << ": " << r.error().message;
      EXPECT_EQ(*r, c.levels);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.levels;
    const std::uint16_t limit = c.max_depth == 0 ? 1 : c.max_depth;
    EXPECT_EQ(r.error().kind, ParseErrorKind::TooDeep);
    EXPECT_EQ(r.error().limit, limit);
    EXPECT_EQ(r.error().message, "expression nesting is deeper than the limit of " + std::to_string(limit));
    // At the refused `(`, the one after the accepted levels.
    EXPECT_EQ(r.error().start, static_cast<std::uint64_t>(c.levels - 1));
    // With 65 levels under a limit of 64, the refused parenthesis spans 64..65.
    EXPECT_EQ(r.error().end, static_cast<std::uint64_t>(c.levels));
  }
}

// The first argument is the number of items already read. With a limit of 2, one item leaves room
// for another and two do not. The error points at the current token, here the `2` at offset 2.
TEST(ParserLimits, ListSizeIsCheckedBeforeTheNextItem) {
  Parser p = make("1,2,3");
  p.advance();
  p.advance();
  EXPECT_TRUE(p.check_list_size(1, 2).has_value());
  const auto r = p.check_list_size(2, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ParseErrorKind::TooLarge);
  EXPECT_EQ(r.error().limit, 2U);
  EXPECT_EQ(r.error().counted, kCountedListItems);
  EXPECT_EQ(r.error().message, "list has more than 2 items");
  EXPECT_EQ(r.error().start, 2U);
}

// Later marks, with a construct name or with a full message, don't replace the first, so the error
// describes the earliest one recorded.
TEST(ParserUnsupported, FirstRecordWins) {
  Parser p = make("a b");
  EXPECT_FALSE(p.unsupported_error().has_value());
  p.mark_unsupported(Span{0, 1}, "`$root`");
  p.mark_unsupported(Span{2, 3}, "a geo literal");
  p.mark_unsupported_message(Span{2, 3}, "the transformation `nest` is not supported");
  const auto e = p.unsupported_error();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, ParseErrorKind::Unsupported);
  EXPECT_EQ(e->message, "`$root` is valid OData but has no IR form yet");
  EXPECT_EQ(e->start, 0U);
  EXPECT_EQ(e->end, 1U);
}

TEST(ParserUnsupported, APathRecordsOnceFromItsFirstToken) {
  Parser p = make("x eq A/B(1)/C");
  p.advance();
  p.advance();
  // Remembers token 2, the `A` that starts the path, so that a later record can reach back to it.
  PathSupport path{p.pos(), true};
  p.advance();  // A
  p.advance();  // /
  p.advance();  // B
  // Three tokens of the path are read by now, so the record covers `A/B` at 5..8 and not the
  // parenthesis that caused it.
  p.drop_support(path, "a key predicate or function call");
  EXPECT_FALSE(path.supported);
  p.advance();
  // Support is already dropped, so this second reason changes neither the message nor the span.
  p.drop_support(path, "an annotation segment");
  const auto e = p.unsupported_error();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "a key predicate or function call is valid OData but has no IR form yet");
  EXPECT_EQ(e->start, 5U);
  EXPECT_EQ(e->end, 8U);
}

}  // namespace
}  // namespace velid_webdata_odata_query::parser
