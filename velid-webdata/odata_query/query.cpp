/*
 * Turns received OData text into expression nodes in an arena, for filters, orderings and `$apply`
 * steps. The three `_into` functions share one pipeline, `run`, which decodes percent escapes,
 * splits the text into tokens, lets the grammar build nodes and then checks for constructs that
 * have no IR form. The mode passed to `run` decides which alternative of `Output` comes back, and
 * each entry point unwraps its own. The ids in a result belong to the arena that was passed in and
 * mean nothing without it.
 */
#include "velid-webdata/odata_query/query.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "velid-webdata/odata_query/apply.h"
#include "velid-webdata/odata_query/grammar.h"
#include "velid-webdata/odata_query/lexer.h"
#include "velid-webdata/odata_query/parser.h"
#include "velid-webdata/odata_query/percent.h"

namespace velid_webdata_odata_query {

namespace parser {
// The `/`-separated transformations of a $apply text (apply.cpp).
std::expected<std::vector<apply::ApplyStep>, ParseError> read_apply(Grammar& g, const Options& options);
}  // namespace parser

namespace {

namespace ir = velid_webdata_ir;
using ir::id::ExprId;

enum class ParseMode : std::uint8_t { Filter, OrderBy, Apply };

using Output = std::variant<ExprId, std::vector<OrderItem>, std::vector<apply::ApplyStep>>;

// The expression reader stops at a token it cannot use, so leftover tokens must be turned into an
// error here: in `Name eq 1 2` the expression ends before `2`.
std::expected<Output, ParseError> read_filter(parser::Grammar& g) {
  parser::Parser& p = g.parser();
  auto root = g.expr(0);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!p.at_end()) return std::unexpected(p.expected("an operator or the end of the input"));
  return Output(*root);
}

// Compares without regard to ASCII case, but folds just the token's text, so `word` must be given
// in lower case. A null token, meaning end of input, does not match.
bool is_word(const parser::Parser& p, const lexer::Token* t, std::string_view word) {
  if (t == nullptr || t->kind != lexer::Tok::Ident) return false;
  const std::string_view text = p.text_of(*t);
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Reads one expression per item, then an optional direction, then a comma or the end. Because the
// expression is read first, a lone `desc` is a property of that name. After a comma the loop
// demands another expression, so `Name,` fails.
std::expected<Output, ParseError> read_orderby(parser::Grammar& g) {
  parser::Parser& p = g.parser();
  std::vector<OrderItem> items;
  while (true) {
    auto e = g.expr(0);
    if (!e) return std::unexpected(std::move(e.error()));
    bool descending = false;
    const lexer::Token* t = p.current();
    const bool desc = is_word(p, t, "desc");
    if (desc || is_word(p, t, "asc")) {
      // Touching offsets mean that no whitespace stood between the tokens: in `(Name)desc` the
      // parenthesis ends at 6, where `desc` starts. Looking one token back is valid because a
      // successful expression has consumed at least one.
      if (p.tokens()[p.pos() - 1].end == t->start) {
        return std::unexpected(p.message_at(p.point(t->start), "expected whitespace before `asc`/`desc`"));
      }
      p.advance();
      descending = desc;
    }
    items.push_back(OrderItem{*e, descending});
    const lexer::Token* next = p.current();
    if (next == nullptr) break;
    if (next->kind != lexer::Tok::Comma) return std::unexpected(p.expected("an operator or the end of the input"));
    p.advance();
  }
  return Output(std::move(items));
}

std::expected<Output, ParseError> run(ir::arena::ExprArena& arena, std::string_view text, const Options& options,
                                      ParseMode mode) {
  // Decoding has to come before lexing, since an encoded quote such as `%27` must already be a
  // quote when string literals are recognised.
  auto source = percent::Source::decode(text);
  if (!source) return std::unexpected(std::move(source.error()));
  std::vector<lexer::Token> tokens = lexer::lex(source->text);
  // A parse builds about a node for every two tokens (a list item and its
  // comma, an operand and its operator); reserving that, never past the node
  // limit, spares the arena most moves of its nodes as it grows.
  arena.reserve(arena.size() +
                static_cast<std::size_t>(std::min<std::uint64_t>(tokens.size() / 2 + 8, options.max_nodes)));
  // Source and tokens are moved into the parser here, so lexing and the token count for the
  // reservation must come before this.
  parser::Parser p(std::move(*source), std::move(tokens), arena.max_depth());
  parser::Grammar g(p, arena, options);
  std::expected<Output, ParseError> out;
  if (mode == ParseMode::Apply) {
    auto steps = parser::read_apply(g, options);
    if (steps) {
      out = Output(std::move(*steps));
    } else {
      out = std::unexpected(std::move(steps.error()));
    }
  } else {
    out = mode == ParseMode::Filter ? read_filter(g) : read_orderby(g);
  }
  // A grammar error wins over a construct without an IR form.
  if (!out) return out;
  // Reached after a successful read. `Ns.Color'Red,4' eq 1 and (` has both a construct without an
  // IR form and a missing operand, and reports the missing operand.
  if (auto unsupported = p.unsupported_error()) return std::unexpected(std::move(*unsupported));
  return out;
}

}  // namespace

std::expected<ExprId, ParseError> parse_filter_into(ir::arena::ExprArena& arena, std::string_view text,
                                                    const Options& options) {
  auto out = run(arena, text, options, ParseMode::Filter);
  if (!out) return std::unexpected(std::move(out.error()));
  // `std::get` cannot throw here: in filter mode a successful `run` holds an `ExprId`. The other
  // two entry points rely on the same match between mode and alternative.
  return std::get<ExprId>(*out);
}

std::expected<std::vector<OrderItem>, ParseError> parse_orderby_into(ir::arena::ExprArena& arena, std::string_view text,
                                                                     const Options& options) {
  auto out = run(arena, text, options, ParseMode::OrderBy);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::get<std::vector<OrderItem>>(std::move(*out));
}

std::expected<std::vector<apply::ApplyStep>, ParseError> parse_apply_into(ir::arena::ExprArena& arena,
                                                                          std::string_view text,
                                                                          const Options& options) {
  auto out = run(arena, text, options, ParseMode::Apply);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::get<std::vector<apply::ApplyStep>>(std::move(*out));
}

std::expected<Filter, ParseError> parse_filter(std::string_view text, const Options& options) {
  // The root is a placeholder until the parse succeeds; a failed parse returns before the filter
  // can leave this function.
  Filter f{ir::arena::ExprArena::with_max_depth(options.max_depth), {}};
  auto root = parse_filter_into(f.arena, text, options);
  if (!root) return std::unexpected(std::move(root.error()));
  f.root = *root;
  return f;
}

}  // namespace velid_webdata_odata_query
