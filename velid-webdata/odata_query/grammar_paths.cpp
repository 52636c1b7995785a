// The grammar's paths: members, key predicates, casts, $count and the
// any/all lambdas.
#include "velid-webdata/odata_query/grammar.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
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
using ir::id::ExprId;
using lexer::Tok;
using lexer::Token;

}  // namespace

// Reads one path step per pass until a token that cannot continue the path, and leaves that token
// for the caller. Steps that go through `drop_support` do not stop the loop: the rest of the path
// is still consumed, so its syntax errors are still reported. `$count`, `any` and `all` hand the
// path to another method and return its result, so a `/` behind them is not read here.
Grammar::Result Grammar::path_rest(PathAcc path) {
  while (true) {
    const Token* t = p_.current();
    if (t == nullptr) return end_path(path);
    // A `(` belongs to the path only when it touches the token before it: the arguments of
    // `Items(1)` are skipped, while in `Items (1)` the path ends before the bracket. The position
    // test comes first because the next line looks one token back.
    if (t->kind == Tok::LParen && p_.pos() > 0) {
      const Token& prev = p_.tokens()[p_.pos() - 1];
      if (prev.end == t->start &&
          (prev.kind == Tok::RParen || prev.kind == Tok::Ident || prev.kind == Tok::QualifiedName)) {
        if (auto skipped = skip_args(); !skipped) return std::unexpected(std::move(skipped.error()));
        p_.drop_support(path.support, "a key predicate or function call");
        continue;
      }
    }
    if (t->kind != Tok::Slash) return end_path(path);
    p_.advance();
    const Token* seg = p_.current();
    if (seg == nullptr) return std::unexpected(p_.fail_at(nullptr, "a path segment after `/`"));
    const Token segment = *seg;
    switch (segment.kind) {
      case Tok::Ident: {
        const bool is_any = word_is(&segment, "any");
        const bool is_all = word_is(&segment, "all");
        const Token* next = p_.peek(1);
        // The two words are operators only with a `(` directly behind them. `Tags/any(` starts a
        // lambda, but in `Tags/any eq 1` the word is an ordinary property name.
        if ((is_any || is_all) && next != nullptr && next->kind == Tok::LParen && next->start == segment.end) {
          p_.advance();
          return lambda_call(path, is_all);
        }
        p_.advance();
        // Once support is dropped the names are no longer gathered, since the path then ends in a
        // placeholder that does not use them.
        if (path.support.supported) path.segments.emplace_back(p_.text_of(segment));
        break;
      }
      case Tok::QualifiedName:
        p_.advance();
        p_.drop_support(path.support, "a type-cast or bound function segment");
        break;
      case Tok::DollarName: {
        const std::string_view text = p_.text_of(segment);
        if (text == "$count") {
          p_.advance();
          return count_path(path, segment);
        }
        if (text != "$filter") return std::unexpected(p_.expected("a property, `$count` or `$filter`"));
        p_.advance();
        if (auto open = p_.expect_adjacent_lparen(segment.end); !open) return std::unexpected(std::move(open.error()));
        // The predicate is parsed for its extent and its errors only; the node it yields is not
        // kept. The loop then goes on, so `Items/$filter(...)/Name` is read to its end.
        auto read = p_.nest([&]() -> std::expected<void, ParseError> {
          p_.advance();
          if (auto e = expr(0); !e) return std::unexpected(std::move(e.error()));
          if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        p_.drop_support(path.support, "a `$filter` path segment");
        break;
      }
      case Tok::AliasName:
        p_.advance();
        p_.drop_support(path.support, "an annotation segment");
        break;
      default: return std::unexpected(p_.expected("a path segment"));
    }
  }
}

// Moves the segments out of `path`, so the path is used up afterwards. An unsupported path still
// yields a node, a placeholder, which lets the expression around it be completed.
Grammar::Result Grammar::end_path(PathAcc& path) {
  const Span s = p_.span_from(path.support.first_token);
  if (!path.support.supported) return null_placeholder(s);
  return b_.field(path.variable, std::move(path.segments), s);
}

// Expects `$count` to be consumed already. Options are read only when a `(` touches it, separated
// by `;`; without a filter the binding stays empty and the node counts the whole collection.
Grammar::Result Grammar::count_path(PathAcc& path, const Token& count) {
  std::optional<expr::LambdaBinding> binding;
  const Token* next = p_.current();
  if (next != nullptr && next->kind == Tok::LParen && next->start == count.end) {
    bool flagged = false;
    auto read = p_.nest([&]() -> std::expected<void, ParseError> {
      p_.advance();
      while (true) {
        const Token* opt = p_.current();
        std::string_view name;
        if (opt != nullptr && (opt->kind == Tok::Ident || opt->kind == Tok::DollarName)) {
          // The dollar sign is optional and case is ignored, so `$filter`, `filter` and `FILTER`
          // are the same option. With any other kind of token the name stays empty and is refused
          // below.
          name = p_.text_of(*opt);
          if (name.starts_with('$')) name.remove_prefix(1);
        }
        const bool is_filter = grammar_text::iequals(name, "filter");
        if (!is_filter && !grammar_text::iequals(name, "search"))
          return std::unexpected(p_.expected("`$filter` or `$search`"));
        const Token option = p_.advance();
        if (auto eq = p_.expect(Tok::Equals, "`=`"); !eq) return std::unexpected(std::move(eq.error()));
        if (is_filter) {
          auto var = b_.new_var("$e", p_.span_of_token(option));
          if (!var) return std::unexpected(std::move(var.error()));
          // While the predicate is parsed, the element variable is the innermost implicit one. It
          // is popped before the result is checked, so a failed predicate leaves the stack as it
          // was.
          implicit_vars_.push_back(*var);
          auto predicate = expr(0);
          implicit_vars_.pop_back();
          if (!predicate) return std::unexpected(std::move(predicate.error()));
          if (binding) flagged = true;
          binding = expr::LambdaBinding{*var, *predicate};
        } else {
          flagged = true;
          std::uint64_t open = 0;
          while (const Token* s = p_.current()) {
            // The search text is skipped, not parsed. Only a `;` or `)` at depth zero ends it: in
            // `$search=(a OR b);$filter=...` the first `)` brings the depth from one back to zero
            // and the `;` stops the loop. Testing this before the decrement also keeps the
            // unsigned counter from going below zero.
            if (open == 0 && (s->kind == Tok::Semicolon || s->kind == Tok::RParen)) break;
            if (s->kind == Tok::LParen) ++open;
            if (s->kind == Tok::RParen) --open;
            p_.advance();
          }
        }
        const Token* sep = p_.current();
        if (sep == nullptr || sep->kind != Tok::Semicolon) break;
        p_.advance();
      }
      if (auto close = p_.expect(Tok::RParen, "`;` or `)`"); !close) return std::unexpected(std::move(close.error()));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (flagged)
      p_.mark_unsupported(p_.span_from(path.support.first_token), "`$count` with `$search` or repeated options");
  }
  const Span s = p_.span_from(path.support.first_token);
  if (!path.support.supported) return null_placeholder(s);
  auto collection = b_.field(path.variable, std::move(path.segments), s);
  if (!collection) return collection;
  return b_.add(expr::Lambda{expr::LambdaKind::Count, *collection, binding}, s);
}

// Starts at the `(` behind the word. `any()` is accepted and gives a lambda without a binding,
// while `all()` is an error placed just after its `)`.
Grammar::Result Grammar::lambda_call(PathAcc& path, bool is_all) {
  return p_.nest([&]() -> Result {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    const Token* t = p_.current();
    std::optional<expr::LambdaBinding> binding;
    if (t != nullptr && t->kind == Tok::RParen) {
      const Token close = p_.advance();
      if (is_all) {
        return std::unexpected(p_.message_at(p_.point(close.end), "`all` needs a lambda variable and a predicate"));
      }
    } else if (t != nullptr && t->kind == Tok::Ident) {
      const Token name = p_.advance();
      if (auto colon = p_.expect(Tok::Colon, "`:`"); !colon) return std::unexpected(std::move(colon.error()));
      auto var = b_.new_var(p_.text_of(name), p_.span_of_token(name));
      if (!var) return std::unexpected(std::move(var.error()));
      lambda_scopes_.emplace_back(std::string(p_.text_of(name)), *var);
      // The empty entry hides the variable of an enclosing `$count($filter=...)` from the top of
      // the stack. Nothing returns between the pushes and the pops, so both stacks stay balanced
      // when the predicate fails.
      implicit_vars_.push_back(std::nullopt);
      auto predicate = expr(0);
      implicit_vars_.pop_back();
      lambda_scopes_.pop_back();
      if (!predicate) return predicate;
      if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
      binding = expr::LambdaBinding{*var, *predicate};
    } else {
      return std::unexpected(p_.expected("a lambda variable name"));
    }
    const Span s = p_.span_from(path.support.first_token);
    // Checked only now, so that the lambda's body is parsed, and its errors found, even on an
    // unsupported path.
    if (!path.support.supported) return null_placeholder(s);
    auto collection = b_.field(path.variable, std::move(path.segments), s);
    if (!collection) return collection;
    return b_.add(expr::Lambda{is_all ? expr::LambdaKind::All : expr::LambdaKind::Any, *collection, binding}, s);
  });
}

}  // namespace velid_webdata_odata_query::parser
