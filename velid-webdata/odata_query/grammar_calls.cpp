// The grammar's calls: argument lists, the standard functions, cast and isof,
// case, type names and the extension functions.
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

// Reads the argument list exactly as `call_args_free` does and drops the resulting ids. Callers
// use it when the call itself gets no IR node, so a syntax error inside the parentheses is still
// reported.
std::expected<void, ParseError> Grammar::skip_args() {
  auto args = call_args_free(true);
  if (!args) return std::unexpected(std::move(args.error()));
  return {};
}

// Reads `(`, between `minimum` and `maximum` comma-separated expressions, then `)`, under the
// nesting guard. Count errors are raised at the token that breaks the count, so a caller may index
// the result up to `minimum` without checking its size.
std::expected<std::vector<ExprId>, ParseError> Grammar::fixed_args(std::size_t maximum, std::size_t minimum) {
  return p_.nest([&]() -> std::expected<std::vector<ExprId>, ParseError> {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    std::vector<ExprId> args;
    // The loop below begins by reading an expression, so a function without arguments, such as
    // `now()`, must take its `)` here.
    if (maximum == 0) {
      if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
      return args;
    }
    while (true) {
      auto arg = expr(0);
      if (!arg) return std::unexpected(std::move(arg.error()));
      args.push_back(*arg);
      const Token* t = p_.current();
      if (t != nullptr && t->kind == Tok::Comma) {
        // Tested before the comma is consumed, so the error points at the comma. With a maximum of
        // 3, as for `substring`, the comma after the second argument passes and one after the
        // third fails.
        if (args.size() >= maximum) return std::unexpected(p_.expected("`)`"));
        p_.advance();
        continue;
      }
      if (t != nullptr && t->kind == Tok::RParen) {
        // A list closed too early asks for a comma: `concat(A)` arrives here with one argument
        // against a minimum of 2.
        if (args.size() < minimum) return std::unexpected(p_.expected("`,`"));
        p_.advance();
        return args;
      }
      return std::unexpected(p_.expected(args.size() >= minimum ? "`,` or `)`" : "`,`"));
    }
  });
}

// Reads an argument list of any length, the empty one included, for calls whose signature is not
// checked here. With `names_allowed`, each argument may also be written `Name=value`; the name is
// consumed and not kept, so the returned ids are purely positional.
std::expected<std::vector<ExprId>, ParseError> Grammar::call_args_free(bool names_allowed) {
  return p_.nest([&]() -> std::expected<std::vector<ExprId>, ParseError> {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    std::vector<ExprId> args;
    if (const Token* t = p_.current(); t != nullptr && t->kind == Tok::RParen) {
      p_.advance();
      return args;
    }
    while (true) {
      const Token* t = p_.current();
      const Token* after = p_.peek(1);
      // Every branch below overwrites this empty error, so it never reaches the caller.
      Result arg = std::unexpected(ParseError{});
      if (names_allowed && t != nullptr && t->kind == Tok::Ident && after != nullptr && after->kind == Tok::Equals) {
        p_.advance();
        p_.advance();
        const Token* value = p_.current();
        const Token* follow = p_.peek(1);
        // Only an alias that makes up the whole value is taken here. In `f(x=@p,y=1)` the token
        // after `@p` is a comma, so it matches; in `f(x=@p add 1)` it is not, and the value goes
        // through `expr` like any other.
        if (value != nullptr && value->kind == Tok::AliasName &&
            (follow == nullptr || follow->kind == Tok::Comma || follow->kind == Tok::RParen)) {
          // A named alias argument is not looked up: the call has no IR form.
          const Span s = p_.span_of_token(p_.advance());
          arg = null_placeholder(s);
        } else {
          arg = expr(0);
        }
      } else {
        arg = expr(0);
      }
      if (!arg) return std::unexpected(std::move(arg.error()));
      args.push_back(*arg);
      const Token* sep = p_.current();
      if (sep == nullptr || sep->kind != Tok::Comma) break;
      p_.advance();
    }
    if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
    return args;
  });
}

// `name` must already be lowercased, as it is compared with lowercase literals, and the current
// token must be the opening parenthesis. `start` is where the name begins, so the node's span
// covers the name as well as the arguments.
Grammar::Result Grammar::call(std::string_view name, std::uint64_t start) {
  if (name == "matchespattern") {
    auto args = fixed_args(2, 2);
    if (!args) return std::unexpected(std::move(args.error()));
    return b_.add(
        expr::Regex{(*args)[0], (*args)[1], expr::RegexSyntax::EcmaScript, ir::collation::CaseMode::Sensitive},
        p_.span_from(start));
  }
  if (name == "cast" || name == "isof") return cast_or_isof(name == "cast", start);
  if (name == "case") return case_call(start);
  const std::optional<expr::Func> func = expr::func_from_name(name);
  // `Has` is excluded because `has` is a postfix operator in this grammar; written as a call it is
  // treated like an unknown function.
  if (func && *func != expr::Func::Has) {
    std::size_t maximum = 1;
    std::size_t minimum = 1;
    // Functions not listed take exactly one argument through the default. A new `Func` with
    // another arity needs a case here, or its calls will be held to one argument.
    switch (*func) {
      case expr::Func::Concat:
      case expr::Func::Contains:
      case expr::Func::StartsWith:
      case expr::Func::EndsWith:
      case expr::Func::IndexOf:
      case expr::Func::HasSubset:
      case expr::Func::HasSubsequence: maximum = minimum = 2; break;
      case expr::Func::Substring:
        maximum = 3;
        minimum = 2;
        break;
      case expr::Func::Now:
      case expr::Func::MinDateTime:
      case expr::Func::MaxDateTime: maximum = minimum = 0; break;
      default: break;
    }
    auto args = fixed_args(maximum, minimum);
    if (!args) return std::unexpected(std::move(args.error()));
    return b_.call(*func, std::move(*args), p_.span_from(start));
  }
  if (name == "any" || name == "all") {
    return std::unexpected(
        p_.message_at(p_.span_at(p_.current()), "`" + std::string(name) + "` needs a collection path before it"));
  }
  // An unknown name is not an error at this point. Its arguments are parsed for syntax, and the
  // call becomes the head of a path without an IR form, so that a continuation such as `f(1)/Name`
  // can still be read.
  if (auto skipped = skip_args(); !skipped) return std::unexpected(std::move(skipped.error()));
  PathAcc path;
  path.support.first_token = start;
  p_.drop_support(path.support, "a function call");
  return path_rest(std::move(path));
}

// Handles a dotted name, which must be the current token. The lookup order matters: an extension
// function wins first, then the list of removed ones, then the `geo.` prefix, and whatever remains
// is read as an unknown function.
Grammar::Result Grammar::qualified_call(const Token& name) {
  const std::string_view text = p_.text_of(name);
  const std::uint64_t start = p_.pos();
  p_.advance();
  if (const ext::FilterFunction* f = ext::filter_function(text)) return ext_call(*f, start);
  if (ext::strip_namespace(text)) {
    const std::string_view last = text.substr(text.rfind('.') + 1);
    // The arguments are consumed before the removal is reported, so the error span covers the
    // whole call, and a syntax error within the arguments takes precedence over the removal
    // message.
    for (const grammar_text::Removed& r : grammar_text::kRemovedFunctions) {
      if (r.name != last) continue;
      if (auto skipped = skip_args(); !skipped) return std::unexpected(std::move(skipped.error()));
      return std::unexpected(p_.message_at(
          p_.span_from(start), "VelidData." + std::string(r.name) + " has been removed: " + std::string(r.reason)));
    }
  }
  // The prefix is matched without regard to case. The result is a null placeholder and no path may
  // follow, unlike the unknown functions below, which continue into `path_rest`.
  if (grammar_text::lower_copy(text).starts_with("geo.")) {
    auto args = call_args_free(false);
    if (!args) return std::unexpected(std::move(args.error()));
    p_.mark_unsupported(p_.span_from(start), "a geo function");
    return null_placeholder(p_.span_from(start));
  }
  if (auto skipped = skip_args(); !skipped) return std::unexpected(std::move(skipped.error()));
  PathAcc path;
  path.support.first_token = start;
  p_.drop_support(path.support, "a function call");
  return path_rest(std::move(path));
}

// Reads `(type)` or `(expression, type)`. Whether an operand is present has to be settled by
// lookahead, since a type name and a property name can be the same kind of token.
Grammar::Result Grammar::cast_or_isof(bool is_cast, std::uint64_t start) {
  return p_.nest([&]() -> Result {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    const Token* t = p_.current();
    const Token* after = p_.peek(1);
    // A lone name directly before `)` is the type: `isof(Edm.String)` matches, while `cast(Price,
    // Edm.String)` has a comma after `Price` and reads an operand. `Collection` counts as a type
    // only when its parenthesis touches it, the same test `type_name` applies.
    const bool type_only =
        t != nullptr &&
        (((t->kind == Tok::Ident || t->kind == Tok::QualifiedName) && after != nullptr && after->kind == Tok::RParen) ||
         (t->kind == Tok::Ident && p_.text_of(*t) == "Collection" && after != nullptr && after->kind == Tok::LParen &&
          after->start == t->end));
    Result operand = std::unexpected(ParseError{});
    if (type_only) {
      // A field with no variable and no segments stands for the current entity, the implied
      // operand of the one-argument form.
      operand = b_.field(std::nullopt, {}, p_.span_at(t));
    } else {
      operand = expr(0);
      if (operand) {
        if (auto comma = p_.expect(Tok::Comma, "`,`"); !comma) return std::unexpected(std::move(comma.error()));
      }
    }
    if (!operand) return operand;
    auto type = type_name();
    if (!type) return std::unexpected(std::move(type.error()));
    if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
    const Span s = p_.span_from(start);
    // An empty type is valid syntax without an IR form, so the call is marked unsupported and
    // parsing continues with a placeholder.
    if (!*type) {
      p_.mark_unsupported(s, "a spatial or stream type");
      return null_placeholder(s);
    }
    if (is_cast) return b_.add(expr::Cast{(*type)->type, (*type)->width, *operand}, s);
    return b_.add(expr::IsOf{(*type)->type, *operand}, s);
  });
}

// Reads one or more `condition:result` pairs and keeps them in source order. `case()` fails,
// because the first condition is read before any `)` is looked for.
Grammar::Result Grammar::case_call(std::uint64_t start) {
  return p_.nest([&]() -> Result {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    std::vector<expr::CaseArm> arms;
    while (true) {
      auto when = expr(0);
      if (!when) return when;
      if (auto colon = p_.expect(Tok::Colon, "`:`"); !colon) return std::unexpected(std::move(colon.error()));
      auto then = expr(0);
      if (!then) return then;
      arms.push_back(expr::CaseArm{*when, *then});
      const Token* t = p_.current();
      if (t == nullptr || t->kind != Tok::Comma) break;
      p_.advance();
    }
    if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
    return b_.case_of(std::move(arms), p_.span_from(start));
  });
}

// Has three outcomes: a type, an empty optional for a type the IR cannot hold, and an error for
// text that is no type name. Callers must test both layers before using the value.
std::expected<std::optional<ir_build::NamedType>, ParseError> Grammar::type_name() {
  using Out = std::expected<std::optional<ir_build::NamedType>, ParseError>;
  const Token* t = p_.current();
  if (t == nullptr) return std::unexpected(p_.expected("a type name"));
  // Copied so that its kind and span stay usable after the parser advances.
  const Token token = *t;
  const std::string_view text = p_.text_of(token);
  const Token* after = p_.peek(1);
  if (token.kind == Tok::Ident && text == "Collection" && after != nullptr && after->kind == Tok::LParen &&
      after->start == token.end) {
    // Collection(...) nests like any other construct, so a long run of them
    // is bounded by the nesting limit.
    return p_.nest([&]() -> Out {
      p_.advance();
      p_.advance();
      auto element = type_name();
      if (!element) return element;
      if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
      // An element without an IR form makes the whole collection one too:
      // `Collection(Edm.GeographyPoint)` returns empty, not an error.
      if (!*element) return std::optional<ir_build::NamedType>{};
      auto collection = ir_build::collection_of((*element)->type);
      if (!collection) return std::optional<ir_build::NamedType>{};
      return std::optional<ir_build::NamedType>{ir_build::NamedType{*collection, std::nullopt}};
    });
  }
  if (token.kind != Tok::Ident && token.kind != Tok::QualifiedName) {
    return std::unexpected(p_.expected("a type name"));
  }
  p_.advance();
  // Must come before the general `Edm.` branch, which turns a name it cannot resolve into an
  // error. Matching by prefix also covers the subtypes, such as `Edm.GeometryPoint`.
  if (text.starts_with("Edm.Geometry") || text.starts_with("Edm.Geography") || text.starts_with("Edm.Stream")) {
    return std::optional<ir_build::NamedType>{};
  }
  if (text.starts_with("Edm.")) {
    auto named = ir_build::type_from_name(text, false);
    if (!named) {
      return std::unexpected(
          p_.message_at(p_.span_of_token(token), "`" + std::string(text) + "` is not a primitive type"));
    }
    return named;
  }
  // The callback is optional; when it is unset, no name outside `Edm.` is treated as an enum.
  const bool is_enum = options_.is_enum_type && options_.is_enum_type(text);
  return ir_build::type_from_name(text, is_enum);
}

// Parameters are given by name and in any order. Each value lands in `given` at its declared
// index, so the code after the loop works by position. The first two parameters of every
// `FilterFunction` must exist and be required, because they are dereferenced without a further
// check.
Grammar::Result Grammar::ext_call(const ext::FilterFunction& f, std::uint64_t start) {
  const std::string sig = ext::signature(f);
  std::string named_only = sig;
  named_only += " takes named parameters (Name=value); use ";
  named_only += sig;
  const std::string qualified = "VelidData." + std::string(f.name);
  std::vector<std::optional<ExprId>> given(f.params.size());
  std::uint64_t close_end = 0;
  auto read = p_.nest([&]() -> std::expected<void, ParseError> {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    if (const Token* t = p_.current(); t != nullptr && t->kind == Tok::RParen) {
      // An empty list is accepted here and left to the required-parameter check below, which
      // reports at this closing position.
      close_end = p_.advance().end;
      return {};
    }
    while (true) {
      const Token* t = p_.current();
      if (t == nullptr) return std::unexpected(p_.fail_at(nullptr, "a parameter name"));
      const Token* after = p_.peek(1);
      if (t->kind != Tok::Ident || after == nullptr || after->kind != Tok::Equals) {
        return std::unexpected(p_.message_at(p_.span_of_token(*t), named_only));
      }
      const std::string_view name = p_.text_of(*t);
      std::size_t index = f.params.size();
      for (std::size_t i = 0; i < f.params.size(); ++i) {
        // Names match exactly, case included. An `index` still equal to the parameter count means
        // that nothing matched.
        if (f.params[i].name == name) index = i;
      }
      if (index == f.params.size()) {
        return std::unexpected(
            p_.message_at(p_.span_of_token(*t), "`" + std::string(name) + "` is not a parameter of " + sig));
      }
      if (given[index]) {
        return std::unexpected(
            p_.message_at(p_.span_of_token(*t), "`" + std::string(name) + "` is given twice in " + sig));
      }
      p_.advance();
      p_.advance();
      auto value = expr(0);
      if (!value) return std::unexpected(std::move(value.error()));
      given[index] = *value;
      const Token* sep = p_.current();
      if (sep == nullptr || sep->kind != Tok::Comma) break;
      p_.advance();
    }
    auto close = p_.expect(Tok::RParen, "`,` or `)`");
    if (!close) return std::unexpected(std::move(close.error()));
    close_end = close->end;
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Reports the first missing required parameter in declaration order, placed just past the
  // closing parenthesis, where it could have been added.
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    if (!given[i] && !f.params[i].optional) {
      return std::unexpected(
          p_.message_at(p_.point(close_end), sig + " needs the parameter `" + std::string(f.params[i].name) + "`"));
    }
  }
  const Span s = p_.span_from(start);
  const ExprId property = *given[0];
  const ExprId second = *given[1];
  if (f.property_first) {
    // The property must be a plain path: `tolower(Name)` yields a call node, not a `Field`, and is
    // refused.
    const auto* field = b_.arena().get(property).get<expr::Field>();
    if (field == nullptr) {
      return std::unexpected(p_.message_at(s, qualified + ": Property is a property of the entity, not an expression"));
    }
    // A field bound to a variable belongs to a lambda's element rather than to the entity, so it
    // is refused as well.
    if (field->var) return std::unexpected(p_.message_at(s, qualified + ": Property is a property of the entity"));
  }
  switch (f.kind) {
    case ext::FilterKind::IContains: return b_.call_marked(expr::Func::Contains, {property, second}, s);
    case ext::FilterKind::IStartsWith: return b_.call_marked(expr::Func::StartsWith, {property, second}, s);
    case ext::FilterKind::IEndsWith: return b_.call_marked(expr::Func::EndsWith, {property, second}, s);
    case ext::FilterKind::Like: return b_.add(expr::Like{std::nullopt, property, second}, s);
    case ext::FilterKind::ILike: return b_.add(expr::Like{ext::Wanted::marker(), property, second}, s);
    // Handled after the switch because it alone reads a third parameter.
    case ext::FilterKind::Regexp: break;
  }
  bool insensitive = false;
  if (given.size() > 2 && given[2]) {
    // The case mode is fixed in the node while parsing, so the value must be a boolean literal; an
    // expression that would only yield a boolean is an error. When omitted, matching is
    // case-sensitive.
    const value::Value* v = b_.literal_value(*given[2]);
    if (v == nullptr || v->kind() != value::Value::Kind::Boolean) {
      return std::unexpected(p_.message_at(s, "VelidData.regexp: CaseInsensitive is true or false"));
    }
    insensitive = v->as_bool();
  }
  // Uses PCRE syntax, whereas `matchespattern` builds the same node type with ECMAScript syntax
  // and is always case-sensitive.
  return b_.add(expr::Regex{property, second, expr::RegexSyntax::Pcre,
                            insensitive ? ir::collation::CaseMode::Insensitive : ir::collation::CaseMode::Sensitive},
                s);
}

}  // namespace velid_webdata_odata_query::parser
