/*
 * Reads and writes the IR text form of expressions. Reading goes through two stages: Lexer turns
 * the whole text into tokens with byte offsets, then Parser descends through them recursively and
 * adds nodes to the caller's arena, children before parents. write_expr goes the other way, from
 * an arena node back to text. The two directions share keyword functions and the identifier rule,
 * so a change to the syntax has to be made on both sides. Failures come back as a ParseError with
 * the byte offset where reading stopped making sense.
 */
#include "velid-webdata/text/text.h"

#include <charconv>
#include <limits>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_text::text {

namespace {

using ir::id::ExprId;
using K = Tok::Kind;

ParseError fail(std::string message, std::size_t offset) { return ParseError{std::move(message), offset}; }

// Vertical tab is not in this set, so it becomes part of a word instead of separating two.
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Bytes that end a bare word without a blank. `/`, `:`, `<`, `,` and `#` are left out on purpose
// of the grammar: `decimal<10,2>`, `plan#3` and `int64:` each have to arrive at the parser as one
// word.
bool is_delimiter(char c) {
  switch (c) {
    case '"':
    case '$':
    case '%':
    case '\'':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}
// Plain ASCII comparisons, so the result does not depend on the locale. Both the lexer and the
// quoting decision in is_plain_ident rest on it.
bool is_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Each round skips one blank or consumes one token, and the first error ends the run. Token
  // offsets are bytes into the text, with the end exclusive.
  std::expected<std::vector<Token>, ParseError> run() {
    std::vector<Token> out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const std::size_t start = pos_;
      if (is_blank(c)) {
        ++pos_;
        continue;
      }
      Tok tok;
      switch (c) {
        case '(': tok.kind = K::LParen; break;
        case ')': tok.kind = K::RParen; break;
        case '[': tok.kind = K::LBracket; break;
        case ']': tok.kind = K::RBracket; break;
        case '{': tok.kind = K::LBrace; break;
        case '}': tok.kind = K::RBrace; break;
        default: break;
      }
      // The switch above has already set the kind of a bracket; what is left is to step over its
      // single byte.
      if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
        ++pos_;
      } else if (c == '\'') {
        auto body = quoted('\'');
        if (!body) return std::unexpected(body.error());
        tok.kind = K::Str;
        tok.text = std::move(*body);
      } else if (c == '"') {
        auto body = quoted('"');
        if (!body) return std::unexpected(body.error());
        tok.kind = K::Quoted;
        tok.text = std::move(*body);
      } else if (c == '$' || c == '%') {
        ++pos_;
        tok.kind = K::Ref;
        // name() strips the quotes, so whether there were any has to be noted first. `$it` stands
        // for the empty path, while `$"it"` is a field that is really called it.
        const bool quoted_first = pos_ < text_.size() && text_[pos_] == '"';
        auto first = name();
        if (!first) return std::unexpected(first.error());
        // A name after `%` is kept apart from the path: `%x/a/b` gives variable x and path a, b,
        // whereas `$a/b` gives no variable and path a, b. `$it/a` gives just the path a.
        if (c == '%') {
          tok.var = std::move(*first);
        } else if (quoted_first || *first != "it") {
          tok.path.push_back(std::move(*first));
        }
        // Blanks are not skipped inside a reference, so `$a/ b` fails with "expected a name" at
        // the blank.
        while (pos_ < text_.size() && text_[pos_] == '/') {
          ++pos_;
          auto seg = name();
          if (!seg) return std::unexpected(seg.error());
          tok.path.push_back(std::move(*seg));
        }
      } else {
        while (pos_ < text_.size() && !is_blank(text_[pos_]) && !is_delimiter(text_[pos_])) ++pos_;
        std::string word(text_.substr(start, pos_ - start));
        // The quote has to touch the word: `ab'c'` is one Typed token with prefix ab, while `ab
        // 'c'` is a Word followed by a Str.
        if (pos_ < text_.size() && text_[pos_] == '\'') {
          auto body = quoted('\'');
          if (!body) return std::unexpected(body.error());
          tok.kind = K::Typed;
          tok.prefix = std::move(word);
          tok.text = std::move(*body);
        } else {
          tok.kind = K::Word;
          tok.text = std::move(word);
        }
      }
      out.push_back(Token{std::move(tok), start, pos_});
    }
    return out;
  }

 private:
  // pos_ is at the opening delimiter; leaves it just past the closing one.
  std::expected<std::string, ParseError> quoted(char q) {
    // Kept for the error, so that unterminated text is reported at its opening quote and not at
    // the end of the input.
    const std::size_t open = pos_;
    ++pos_;
    std::string body;
    while (pos_ < text_.size()) {
      if (text_[pos_] == q) {
        // A doubled delimiter stands for one literal delimiter: `'it''s'` reads as it's. This is
        // the only escape; backslashes and line feeds are taken as they are.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == q) {
          body.push_back(q);
          pos_ += 2;
          continue;
        }
        ++pos_;
        return body;
      }
      body.push_back(text_[pos_++]);
    }
    return std::unexpected(fail("unterminated quoted text", open));
  }

  // One segment of a reference, quoted or bare. A bare segment may start with a digit here, which
  // is_plain_ident does not allow, so `$1a` is read but written back as `$"1a"`. A quoted segment
  // may be empty.
  std::expected<std::string, ParseError> name() {
    if (pos_ < text_.size() && text_[pos_] == '"') return quoted('"');
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_ident_byte(text_[pos_])) ++pos_;
    if (pos_ == start) return std::unexpected(fail("expected a name", start));
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Digits with an optional leading plus sign and no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a plus sign, so one is taken off here. `+5` reads as 5, while
  // `++5` fails on the second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches both empty input and a lone plus sign.
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T is refused, not wrapped: 256 read as an 8-bit value gives nullopt.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Matches whole lower-case words only. `decimal` here is the form without facets; `decimal<10,2>`
// is taken apart in parse_type.
std::optional<ir::types::ScalarType> scalar_word(std::string_view w) {
  using SK = ir::types::ScalarType::Kind;
  static constexpr std::pair<std::string_view, SK> kWords[] = {
      {"boolean", SK::Boolean},   {"int64", SK::Int64},         {"uint128", SK::UInt128},
      {"decimal", SK::Decimal},   {"double", SK::Double},       {"string", SK::String},
      {"date", SK::Date},         {"timeofday", SK::TimeOfDay}, {"datetimeoffset", SK::DateTimeOffset},
      {"duration", SK::Duration}, {"guid", SK::Guid},           {"binary", SK::Binary},
      {"json", SK::Json},
  };
  for (const auto& [word, kind] : kWords) {
    if (w == word) return ir::types::ScalarType::of(kind);
  }
  return std::nullopt;
}

std::string_view width_keyword(ir::types::IntWidth w) {
  switch (w) {
    case ir::types::IntWidth::Byte: return "byte";
    case ir::types::IntWidth::SByte: return "sbyte";
    case ir::types::IntWidth::Int16: return "int16";
    case ir::types::IntWidth::Int32: return "int32";
  }
  // Reached just for a value outside the enumerators; it gives the function a result on every
  // path.
  return "int32";
}

// Looks the word up through width_keyword, so reading and writing cannot disagree on spelling. A
// new width has to be added to this list as well as to that switch.
std::optional<ir::types::IntWidth> width_from_keyword(std::string_view w) {
  for (const auto width : {ir::types::IntWidth::Byte, ir::types::IntWidth::SByte, ir::types::IntWidth::Int16,
                           ir::types::IntWidth::Int32}) {
    if (w == width_keyword(width)) return width;
  }
  return std::nullopt;
}

// Recursive descent over the token list with a single position that moves forward and never back.
// When form runs, the opening parenthesis is already consumed, and each form consumes its own
// closing one before it adds its node.
class Parser {
 public:
  // `end` is the length of the text in bytes; it serves as the error offset when the tokens run
  // out.
  Parser(std::vector<Token> tokens, ir::arena::ExprArena& arena, std::size_t end)
      : tokens_(std::move(tokens)), arena_(arena), end_(end) {}

  // Accepts exactly one expression: `1 2` fails at offset 2, and empty text fails at offset 0 with
  // "unexpected end of input".
  std::expected<ExprId, ParseError> top() {
    auto root = expr(0);
    if (!root) return root;
    if (pos_ < tokens_.size()) return std::unexpected(fail("unexpected trailing input", tokens_[pos_].start));
    return root;
  }

 private:
  using R = std::expected<ExprId, ParseError>;

  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(K kind) const { return pos_ < tokens_.size() && tokens_[pos_].tok.kind == kind; }
  std::expected<const Token*, ParseError> next() {
    if (pos_ >= tokens_.size()) return std::unexpected(fail("unexpected end of input", end_));
    return &tokens_[pos_++];
  }
  std::expected<const Token*, ParseError> word() {
    auto t = next();
    if (!t) return t;
    if ((*t)->tok.kind != K::Word) return std::unexpected(fail("expected a word", (*t)->start));
    return t;
  }
  std::expected<void, ParseError> expect(K kind, const char* message) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    if ((*t)->tok.kind != kind) return std::unexpected(fail(message, (*t)->start));
    return {};
  }
  std::expected<void, ParseError> close() { return expect(K::RParen, "expected `)`"); }

  // Adds a node with the source span from `start` to the end of the last consumed token. The
  // closing parenthesis therefore has to be consumed before the call: `(not $a)` then spans 0 to
  // 8, and would stop at 7 otherwise. A refusal by the arena is reported at `start`.
  R add(ir::expr::Expr e, std::size_t start) {
    const std::size_t last = pos_ > 0 ? tokens_[pos_ - 1].end : start;
    auto id = arena_.add_at(
        std::move(e), ir::expr::Origin::span(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(last)));
    if (!id) return std::unexpected(fail(id.error().message(), start));
    return *id;
  }

  R expr(std::uint32_t depth) {
    // The limit is tested before anything is read, which also bounds the recursion of this parser
    // on deeply nested text. `(not (not $a))` reaches depth 2 at `$a`, so it needs a limit of at
    // least 3.
    if (depth >= arena_.max_depth()) {
      const std::size_t at = pos_ < tokens_.size() ? tokens_[pos_].start : end_;
      return std::unexpected(fail(ir::arena::BuildError::depth_exceeded(arena_.max_depth()).message(), at));
    }
    auto t = next();
    if (!t) return std::unexpected(t.error());
    const Token& tok = **t;
    switch (tok.tok.kind) {
      case K::LParen: return form(tok.start, depth + 1);
      case K::LBracket: return collection_literal(tok.start);
      case K::Ref: {
        ir::expr::Field f;
        if (tok.tok.var) {
          // Searches from the innermost scope outwards, so a lambda variable hides an outer one of
          // the same name.
          for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            if (it->first == *tok.tok.var) {
              f.var = it->second;
              break;
            }
          }
          if (!f.var) return std::unexpected(fail("unbound variable `%" + *tok.tok.var + "`", tok.start));
        }
        for (const auto& seg : tok.tok.path) f.path.emplace_back(seg);
        return add(std::move(f), tok.start);
      }
      // Other token kinds are left to literal(), which turns a stray `)` or a double-quoted name
      // into "expected an expression".
      default: {
        auto v = literal(tok);
        if (!v) return std::unexpected(v.error());
        return add(ir::expr::Literal{std::move(*v)}, tok.start);
      }
    }
  }

  // Reads operands up to and including the closing parenthesis, so callers must not call close()
  // afterwards. A `)` straight away gives an empty list.
  std::expected<std::vector<ExprId>, ParseError> rest(std::uint32_t depth) {
    std::vector<ExprId> out;
    while (true) {
      if (peek_is(K::RParen)) {
        ++pos_;
        return out;
      }
      if (!peek()) return std::unexpected(fail("unexpected end of input", end_));
      auto e = expr(depth);
      if (!e) return std::unexpected(e.error());
      out.push_back(*e);
    }
  }

  // Reads all operands before it counts them, so an error inside an operand is reported ahead of a
  // wrong count. `head` is the offset that the count error points at. Like rest(), it consumes the
  // closing parenthesis.
  std::expected<std::vector<ExprId>, ParseError> exactly(std::size_t n, std::uint32_t depth, std::size_t head) {
    auto ops = rest(depth);
    if (!ops) return ops;
    if (ops->size() != n) {
      return std::unexpected(
          fail("expected " + std::to_string(n) + " operand(s), found " + std::to_string(ops->size()), head));
    }
    return ops;
  }

  // Without a `{` nothing is consumed and the result is an empty optional, which is not the same
  // as `{unresolved}`: that gives a collation value. The outer expected carries syntax errors.
  std::expected<std::optional<ir::collation::Collation>, ParseError> optional_collation() {
    if (!peek_is(K::LBrace)) return std::optional<ir::collation::Collation>{};
    ++pos_;
    auto t = next();
    if (!t) return std::unexpected(t.error());
    const Token& tok = **t;
    // `unresolved` takes no case mode; a further word before the `}` is an error.
    if (tok.tok.kind == K::Word && tok.tok.text == "unresolved") {
      if (auto c = expect(K::RBrace, "expected `}`"); !c) return std::unexpected(c.error());
      return std::optional{ir::collation::Collation::unresolved(ir::collation::CaseMode::Sensitive)};
    }
    // Just the bare word selects the codepoint collation. In double quotes, "codepoint" is looked
    // up as a named collation like other quoted names.
    const bool codepoint = tok.tok.kind == K::Word && tok.tok.text == "codepoint";
    if (!codepoint && tok.tok.kind != K::Quoted) {
      return std::unexpected(fail("expected `codepoint`, `unresolved` or a quoted collation name", tok.start));
    }
    // The mode may be left out: `{codepoint}` means the case-sensitive one.
    auto mode = ir::collation::CaseMode::Sensitive;
    if (!peek_is(K::RBrace)) {
      auto w = word();
      if (!w) return std::unexpected(w.error());
      auto m = ir::collation::from_keyword((*w)->tok.text);
      if (!m) return std::unexpected(fail("unknown case mode", (*w)->start));
      mode = *m;
    }
    if (auto c = expect(K::RBrace, "expected `}`"); !c) return std::unexpected(c.error());
    if (codepoint) return std::optional{ir::collation::Collation::codepoint(mode)};
    return std::optional{ir::collation::named(std::string_view(tok.tok.text), mode)};
  }

  // Takes any word or a double-quoted name. This is looser than binding_name, which holds a bare
  // word to the identifier rule.
  std::expected<std::string, ParseError> name() {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    if ((*t)->tok.kind != K::Quoted && (*t)->tok.kind != K::Word) {
      return std::unexpected(fail("expected a name", (*t)->start));
    }
    return (*t)->tok.text;
  }

  // Reads `plan#N` and the correlation pairs after it, and leaves the enclosing parenthesis to the
  // caller. The number is not looked up here, as the parser knows an arena but no plan.
  std::expected<ir::expr::SubPlan, ParseError> subplan() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    const std::string_view text = (*w)->tok.text;
    std::optional<std::uint32_t> n;
    // The prefix is 5 bytes long, so `plan#3` leaves "3". `plan#`, `plan#x` and numbers beyond 32
    // bits leave n empty and fail below.
    if (text.starts_with("plan#")) n = parse_unsigned<std::uint32_t>(text.substr(5));
    if (!n) return std::unexpected(fail("expected plan#N", (*w)->start));
    ir::expr::SubPlan sub = ir::expr::SubPlan::make(ir::id::PlanId{*n});
    // Each `(on outer inner)` group, with an optional collation before its `)`, adds one key pair;
    // there may be none.
    while (peek_is(K::LParen)) {
      ++pos_;
      auto on = next();
      if (!on) return std::unexpected(on.error());
      if ((*on)->tok.kind != K::Word || (*on)->tok.text != "on") {
        return std::unexpected(fail("expected `(on outer inner)`", (*on)->start));
      }
      auto outer = name();
      if (!outer) return std::unexpected(outer.error());
      auto inner = name();
      if (!inner) return std::unexpected(inner.error());
      auto coll = optional_collation();
      if (!coll) return std::unexpected(coll.error());
      if (auto c = close(); !c) return std::unexpected(c.error());
      sub.correlation.push_back(ir::expr::KeyPair{*outer, *inner, std::move(*coll)});
    }
    return sub;
  }

  // A Quoted name or a plain identifier word.
  std::expected<std::string, ParseError> binding_name(const char* message) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    const Tok& tok = (*t)->tok;
    // A bare word has to be an identifier, so a number such as `12` is not taken as a name unless
    // it is quoted.
    if (tok.kind == K::Quoted || (tok.kind == K::Word && is_plain_ident(tok.text))) return tok.text;
    return std::unexpected(fail(message, (*t)->start));
  }

  // Dispatches on the head word. `depth` is already the depth of the operands, so branches pass it
  // on unchanged.
  R form(std::size_t start, std::uint32_t depth) {
    auto h = word();
    if (!h) return std::unexpected(h.error());
    const std::string head = (*h)->tok.text;
    const std::size_t head_at = (*h)->start;
    using namespace ir::expr;

    static constexpr std::pair<std::string_view, CompareOp> kCompare[] = {
        {"eq", CompareOp::Eq},
        {"ne", CompareOp::Ne},
        {"lt", CompareOp::Lt},
        {"le", CompareOp::Le},
        {"gt", CompareOp::Gt},
        {"ge", CompareOp::Ge},
        {"notdistinct", CompareOp::NotDistinct},
        {"distinct", CompareOp::Distinct},
    };
    for (const auto& [word, op] : kCompare) {
      if (head != word) continue;
      // A collation stands between the head and the operands, as in `(eq {codepoint} $a 'x')`;
      // write_expr prints it in the same place.
      auto coll = optional_collation();
      if (!coll) return std::unexpected(coll.error());
      auto ops = exactly(2, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      return add(Compare{op, std::move(*coll), (*ops)[0], (*ops)[1]}, start);
    }
    static constexpr std::pair<std::string_view, ArithOp> kArith[] = {
        {"add", ArithOp::Add}, {"sub", ArithOp::Sub},     {"mul", ArithOp::Mul},
        {"div", ArithOp::Div}, {"divby", ArithOp::DivBy}, {"mod", ArithOp::Mod},
    };
    for (const auto& [word, op] : kArith) {
      if (head != word) continue;
      auto ops = exactly(2, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      return add(Arith{op, (*ops)[0], (*ops)[1]}, start);
    }
    // No operand count is demanded here. If the arena refuses a list, the error comes out of
    // add().
    if (head == "and" || head == "or") {
      auto ops = rest(depth);
      if (!ops) return std::unexpected(ops.error());
      if (head == "and") return add(And{std::move(*ops)}, start);
      return add(Or{std::move(*ops)}, start);
    }
    if (head == "not" || head == "isnull" || head == "istrue" || head == "neg") {
      auto ops = exactly(1, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      const ExprId o = (*ops)[0];
      if (head == "not") return add(Not{o}, start);
      if (head == "isnull") return add(IsNull{o}, start);
      if (head == "istrue") return add(IsTrue{o}, start);
      return add(Neg{o}, start);
    }
    if (head == "in") return in_form(start, depth);
    if (head == "case") {
      Case c;
      // Each arm has its own parentheses: `(case (when $a 1) (when $b 2))`. exactly() consumes the
      // `)` of the arm, and the close() after the loop that of the whole case. A token other than
      // `(` ends the loop and is then reported by close().
      while (peek_is(K::LParen)) {
        ++pos_;
        auto w = word();
        if (!w) return std::unexpected(w.error());
        if ((*w)->tok.text != "when") return std::unexpected(fail("expected `when`", (*w)->start));
        // A wrong operand count is reported at this arm's `when`, not at the `case`.
        auto ops = exactly(2, depth, (*w)->start);
        if (!ops) return std::unexpected(ops.error());
        c.arms.push_back(CaseArm{(*ops)[0], (*ops)[1]});
      }
      if (auto cl = close(); !cl) return std::unexpected(cl.error());
      return add(std::move(c), start);
    }
    // The type is a single word, so it may not contain blanks. `cast` also takes the integer width
    // words such as int32, which `isof` refuses because it goes through parse_type.
    if (head == "cast" || head == "isof") {
      auto w = word();
      if (!w) return std::unexpected(w.error());
      if (head == "cast") {
        auto t = parse_cast_type((*w)->tok.text);
        if (!t) return std::unexpected(fail("unknown type", (*w)->start));
        auto ops = exactly(1, depth, head_at);
        if (!ops) return std::unexpected(ops.error());
        return add(Cast{std::move(t->first), t->second, (*ops)[0]}, start);
      }
      auto t = parse_type((*w)->tok.text);
      if (!t) return std::unexpected(fail("unknown type", (*w)->start));
      auto ops = exactly(1, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      return add(IsOf{std::move(*t), (*ops)[0]}, start);
    }
    if (head == "like") {
      auto coll = optional_collation();
      if (!coll) return std::unexpected(coll.error());
      auto ops = exactly(2, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      return add(Like{std::move(*coll), (*ops)[0], (*ops)[1]}, start);
    }
    if (head == "regex") {
      auto s = word();
      if (!s) return std::unexpected(s.error());
      std::optional<RegexSyntax> syntax;
      for (const auto x : {RegexSyntax::EcmaScript, RegexSyntax::Java, RegexSyntax::Pcre}) {
        // Compared through keyword(), which write_expr prints with, so both directions share one
        // spelling. A new syntax has to be added to the list in the loop.
        if ((*s)->tok.text == keyword(x)) syntax = x;
      }
      if (!syntax) return std::unexpected(fail("expected `ecmascript`, `java` or `pcre`", (*s)->start));
      auto m = word();
      if (!m) return std::unexpected(m.error());
      auto mode = ir::collation::from_keyword((*m)->tok.text);
      if (!mode) return std::unexpected(fail("unknown case mode", (*m)->start));
      auto ops = exactly(2, depth, head_at);
      if (!ops) return std::unexpected(ops.error());
      return add(Regex{(*ops)[0], (*ops)[1], *syntax, *mode}, start);
    }
    if (head == "param") {
      auto n = word();
      if (!n) return std::unexpected(n.error());
      auto number = parse_unsigned<std::uint32_t>((*n)->tok.text);
      if (!number) return std::unexpected(fail("expected a parameter number", (*n)->start));
      auto w = word();
      if (!w) return std::unexpected(w.error());
      auto t = parse_type((*w)->tok.text);
      if (!t) return std::unexpected(fail("unknown type", (*w)->start));
      // A parameter has no operands, so the parenthesis is closed here and not by rest() or
      // exactly().
      if (auto cl = close(); !cl) return std::unexpected(cl.error());
      return add(Param{std::move(*t), ir::id::ParamId{*number}}, start);
    }
    if (head == "any" || head == "all" || head == "count") {
      const LambdaKind kind = head == "any" ? LambdaKind::Any : head == "all" ? LambdaKind::All : LambdaKind::Count;
      // The collection is parsed before the variable comes into scope, so it can refer to outer
      // variables but not to the one this lambda declares.
      auto coll = expr(depth);
      if (!coll) return coll;
      // `(any $items)` is complete without a variable and a predicate; the lambda then has no
      // binding.
      if (peek_is(K::RParen)) {
        ++pos_;
        return add(Lambda{kind, *coll, std::nullopt}, start);
      }
      if (!peek()) return std::unexpected(fail("unexpected end of input", end_));
      // Taken before binding_name moves past the token, so that a failure of new_var can still
      // point at the name.
      const std::size_t var_at = peek()->start;
      auto var_name = binding_name("expected a variable name");
      if (!var_name) return std::unexpected(var_name.error());
      // Each lambda gets a new variable id even if the name repeats, which keeps a hidden outer
      // variable distinct from the inner one.
      auto var = arena_.new_var(*var_name);
      if (!var) return std::unexpected(fail(var.error().message(), var_at));
      scopes_.emplace_back(*var_name, *var);
      auto pred = expr(depth);
      // Popped before the result is looked at, so the scope list is balanced on the error path
      // too. The variable is visible in the predicate and nowhere else.
      scopes_.pop_back();
      if (!pred) return pred;
      if (auto cl = close(); !cl) return std::unexpected(cl.error());
      return add(Lambda{kind, *coll, LambdaBinding{*var, *pred}}, start);
    }
    if (head == "exists" || head == "subquery") {
      auto sub = subplan();
      if (!sub) return std::unexpected(sub.error());
      if (auto cl = close(); !cl) return std::unexpected(cl.error());
      if (head == "exists") return add(Exists{std::move(*sub)}, start);
      return add(Subquery{std::move(*sub)}, start);
    }
    if (head == "enummember") {
      auto w = word();
      if (!w) return std::unexpected(w.error());
      // The enum's name is one bare word, taken as it stands, and write_expr prints it without
      // quotes. The members go through binding_name and may be quoted.
      EnumMember e{(*w)->tok.text, {}};
      while (!peek_is(K::RParen)) {
        if (!peek()) return std::unexpected(fail("unexpected end of input", end_));
        auto member = binding_name("expected a member name");
        if (!member) return std::unexpected(member.error());
        e.members.emplace_back(*member);
      }
      // The loop stops in front of the closing parenthesis, so it is consumed here, before add()
      // takes the span.
      ++pos_;
      return add(std::move(e), start);
    }
    if (head == "db") {
      auto w = word();
      if (!w) return std::unexpected(w.error());
      auto op = db_op_from_keyword((*w)->tok.text);
      if (!op) return std::unexpected(fail("unknown database operation", (*w)->start));
      auto ops = rest(depth);
      if (!ops) return std::unexpected(ops.error());
      return add(Db{*op, std::move(*ops)}, start);
    }
    // Tried last, so the fixed heads above win over a function of the same name. The second test
    // accepts only the spelling that name() gives, the one write_expr prints, even if
    // func_from_name maps other spellings to the function.
    if (auto f = func_from_name(head); f && ir::expr::name(*f) == head) {
      auto coll = optional_collation();
      if (!coll) return std::unexpected(coll.error());
      auto ops = rest(depth);
      if (!ops) return std::unexpected(ops.error());
      return add(Call{*f, std::move(*coll), std::move(*ops)}, start);
    }
    return std::unexpected(fail("unknown form `" + head + "`", head_at));
  }

  // Reads the set in one of three shapes: `(in $a (list 1 2))`, `(in $a (collection $b))` or `(in
  // $a plan#3)`. The sub-plan has no parentheses of its own, so the next token decides between it
  // and the other two.
  R in_form(std::size_t start, std::uint32_t depth) {
    using namespace ir::expr;
    auto coll = optional_collation();
    if (!coll) return std::unexpected(coll.error());
    auto subject = expr(depth);
    if (!subject) return subject;
    InSet set;
    if (peek_is(K::LParen)) {
      ++pos_;
      auto w = word();
      if (!w) return std::unexpected(w.error());
      if ((*w)->tok.text == "list") {
        auto ops = rest(depth);
        if (!ops) return std::unexpected(ops.error());
        set = InSet::of_list(std::move(*ops));
      } else if ((*w)->tok.text == "collection") {
        auto ops = exactly(1, depth, (*w)->start);
        if (!ops) return std::unexpected(ops.error());
        set = InSet::of_collection((*ops)[0]);
      } else {
        return std::unexpected(fail("expected `list` or `collection`", (*w)->start));
      }
    } else {
      auto sub = subplan();
      if (!sub) return std::unexpected(sub.error());
      set = InSet::of_sub_plan(std::move(*sub));
    }
    // The list and collection shapes have consumed their inner `)` by now; this one belongs to
    // `in` itself.
    if (auto cl = close(); !cl) return std::unexpected(cl.error());
    return add(In{std::move(*coll), *subject, std::move(set)}, start);
  }

  // Reads `[int64: 1 2 3]` after its `[`. The type and the colon have to be one word, so `[int64 :
  // 1]` fails. The items are literals, not expressions, and the whole collection becomes one
  // Literal node.
  R collection_literal(std::size_t open) {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    std::string_view text = (*w)->tok.text;
    if (!text.ends_with(':')) return std::unexpected(fail("expected `type:` after `[`", (*w)->start));
    text.remove_suffix(1);
    auto type = parse_type(text);
    if (!type) return std::unexpected(fail("unknown type", (*w)->start));
    if (type->kind != ir::types::Type::Kind::Scalar) {
      return std::unexpected(fail("collection elements must be scalar", (*w)->start));
    }
    std::vector<ir::value::Value> items;
    while (true) {
      // next() also covers a missing `]`: the loop then ends with "unexpected end of input".
      auto t = next();
      if (!t) return std::unexpected(t.error());
      if ((*t)->tok.kind == K::RBracket) break;
      // literal() would refuse this token too; the check is here to give a message that names the
      // reason.
      if ((*t)->tok.kind == K::LBracket) return std::unexpected(fail("collections do not nest", (*t)->start));
      auto v = literal(**t);
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
    }
    // Whatever make refuses about the items as a whole is reported at the opening bracket, not at
    // one item.
    auto c = ir::value::CollectionValue::make(type->scalar, std::move(items));
    if (!c) return std::unexpected(fail(c.error().message(), open));
    return add(ir::expr::Literal{ir::value::Value::collection(std::move(*c))}, open);
  }

  // Not changed after construction, so the Token pointers and references held across nested calls
  // stay valid.
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  ir::arena::ExprArena& arena_;
  // Lambda variables in scope, innermost last, as pairs of name and arena id.
  std::vector<std::pair<std::string, ir::id::VarId>> scopes_;
  std::size_t end_;
};

// Writes the blank in front itself and nothing at all for an absent collation, so callers put it
// straight after the head.
void write_collation(std::string& out, const std::optional<ir::collation::Collation>& c) {
  if (!c) return;
  out += ' ';
  out += ir::collation::to_string(*c);
}

}  // namespace

std::expected<std::vector<Token>, ParseError> lex(std::string_view text) { return Lexer(text).run(); }

// Nodes and variables added before an error stay in the arena, as nothing here takes them back. A
// caller that needs an unchanged arena on failure should parse into a scratch one.
std::expected<ir::id::ExprId, ParseError> parse(ir::arena::ExprArena& arena, std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens), arena, text.size()).top();
}

// Reads a type written as one word without blanks. Each bracketed form cuts off its prefix and the
// final `>` by fixed lengths, so a changed prefix needs both numbers changed with it.
std::optional<ir::types::Type> parse_type(std::string_view text) {
  using ir::types::Type;
  if (text == "null") return Type::null();
  if (auto s = scalar_word(text)) return Type::of(std::move(*s));
  if (text.starts_with("decimal<") && text.ends_with('>')) {
    // The prefix has 8 bytes and the `>` one more: `decimal<10,2>` is 13 long, and 13 - 9 leaves
    // the 4 bytes `10,2`.
    const std::string_view body = text.substr(8, text.size() - 9);
    const auto comma = body.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // The outer optional tells whether the facet could be read, the inner one whether it is given.
    // `*` returns a present outer with an empty inner, `x` an empty outer. 300 does not fit 8 bits
    // and is refused as well.
    const auto facet = [](std::string_view f) -> std::optional<std::optional<std::uint8_t>> {
      if (f == "*") return std::optional<std::uint8_t>{};
      auto n = parse_unsigned<std::uint8_t>(f);
      if (!n) return std::nullopt;
      return std::optional<std::uint8_t>{*n};
    };
    auto p = facet(body.substr(0, comma));
    // Takes everything after the first comma, so `decimal<1,2,3>` fails on the facet `2,3`.
    auto s = facet(body.substr(comma + 1));
    if (!p || !s) return std::nullopt;
    return Type::of(ir::types::ScalarType::decimal(*p, *s));
  }
  if (text.starts_with("enum<") && text.ends_with('>')) {
    return Type::of(ir::types::ScalarType::enumeration(text.substr(5, text.size() - 6)));
  }
  if (text.starts_with("struct<") && text.ends_with('>')) return Type::structure(text.substr(7, text.size() - 8));
  if (text.starts_with("collection<") && text.ends_with('>')) {
    // The test above looks at the last byte only, so nested brackets come out right:
    // `collection<struct<A>>` leaves `struct<A>` for the inner call.
    auto inner = parse_type(text.substr(11, text.size() - 12));
    if (!inner) return std::nullopt;
    if (inner->kind == Type::Kind::Scalar) return Type::collection(ir::types::ElementType::of(inner->scalar));
    if (inner->kind == Type::Kind::Struct) return Type::collection(ir::types::ElementType::structure(inner->name));
    // An element that is itself a collection, or null, is not a valid element type.
    return std::nullopt;
  }
  return std::nullopt;
}

// A cast target may be a width word, which is no type of its own: `int32` gives Int64 with width
// Int32, while `int64` gives Int64 without a width.
std::optional<std::pair<ir::types::Type, std::optional<ir::types::IntWidth>>> parse_cast_type(std::string_view text) {
  using ir::types::Type;
  const auto int64 = ir::types::ScalarType::of(ir::types::ScalarType::Kind::Int64);
  if (auto w = width_from_keyword(text)) return std::pair{Type::of(int64), std::optional{*w}};
  // Looks for a width inside the brackets first, since parse_type does not know those words.
  // `collection<string>` finds none and falls through to parse_type.
  if (text.starts_with("collection<") && text.ends_with('>')) {
    if (auto w = width_from_keyword(text.substr(11, text.size() - 12))) {
      return std::pair{Type::collection(ir::types::ElementType::of(int64)), std::optional{*w}};
    }
  }
  auto t = parse_type(text);
  if (!t) return std::nullopt;
  return std::pair{std::move(*t), std::optional<ir::types::IntWidth>{}};
}

// Turns one token into a value. Brackets, references and double-quoted names end in the default
// branch as errors.
std::expected<ir::value::Value, ParseError> literal(const Token& token) {
  using ir::value::Value;
  using SK = ir::types::ScalarType::Kind;
  const Tok& t = token.tok;
  switch (t.kind) {
    case K::Str: return Value::string(t.text);
    case K::Typed: {
      auto v = ir::value::parse_prefixed(t.prefix, t.text);
      if (!v) return std::unexpected(fail("invalid " + t.prefix + " literal", token.start));
      return std::move(*v);
    }
    case K::Word: {
      if (t.text == "null") return Value::null();
      if (t.text == "true") return Value::boolean(true);
      if (t.text == "false") return Value::boolean(false);
      std::optional<Value> v;
      const std::string_view w = t.text;
      // The last letter picks the type and is cut off before parsing: `1.5d` is a double, `1.5m` a
      // decimal and `15` an int64. Other words land here too, so a misspelt `nul` is reported as
      // an invalid number.
      if (w.ends_with('d')) {
        v = ir::value::parse_canonical(w.substr(0, w.size() - 1), ir::types::ScalarType::of(SK::Double));
      } else if (w.ends_with('m')) {
        v = ir::value::parse_canonical(w.substr(0, w.size() - 1), ir::types::ScalarType::decimal());
      } else {
        v = ir::value::parse_canonical(w, ir::types::ScalarType::of(SK::Int64));
      }
      if (!v) return std::unexpected(fail("invalid number literal", token.start));
      return std::move(*v);
    }
    default: return std::unexpected(fail("expected an expression", token.start));
  }
}

// Decides whether a name may be written bare. The first byte may not be a digit, so `1a` is
// quoted, and so is the empty name.
bool is_plain_ident(std::string_view name) {
  if (name.empty()) return false;
  const char c = name.front();
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  for (const char x : name) {
    if (!is_ident_byte(x)) return false;
  }
  return true;
}

void write_quoted_ident(std::string& out, std::string_view name) { out += ir::collation::write_quoted_ident(name); }

// Quotes what the lexer would otherwise split or misread: a name such as `a b` or `a/b` comes back
// as one name.
void write_ident(std::string& out, std::string_view name) {
  if (is_plain_ident(name)) {
    out += name;
  } else {
    write_quoted_ident(out, name);
  }
}

// Starts with a blank of its own, so callers write the head without one: "(exists" followed by
// this gives `(exists plan#1)`. The output is what Parser::subplan reads.
void write_subplan(std::string& out, const ir::expr::SubPlan& sub) {
  out += " plan#";
  out += std::to_string(sub.plan.value);
  for (const auto& k : sub.correlation) {
    out += " (on ";
    write_ident(out, k.outer.view());
    out += ' ';
    write_ident(out, k.inner.view());
    write_collation(out, k.collation);
    out += ')';
  }
}

// Appends to `out` and calls itself for each child. A new node type needs a branch here and a
// matching head in Parser::form, with the parts in the same order on both sides.
void write_expr(std::string& out, const ir::arena::ExprArena& arena, ir::id::ExprId id) {
  using namespace ir::expr;
  const Expr& e = arena.get(id);
  // Puts one blank in front of each child, which is why the heads below end without a blank.
  const auto sub = [&](ExprId child) {
    out += ' ';
    write_expr(out, arena, child);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          ir::value::write_value(out, n.value);
        } else if constexpr (std::is_same_v<T, Field>) {
          // The variable's name is looked up in the arena, as the node holds just its id. An empty
          // path prints as `%x` alone.
          if (n.var) {
            out += '%';
            write_ident(out, arena.var(*n.var).name.view());
            for (const auto& seg : n.path) {
              out += '/';
              write_ident(out, seg.view());
            }
          } else if (n.path.empty()) {
            out += "$it";
          } else {
            out += '$';
            for (std::size_t i = 0; i < n.path.size(); ++i) {
              if (i > 0) out += '/';
              // Mirrors the lexer, which reads a bare first `it` as the empty path. Later segments
              // need no such care: `$a/it` is printed without quotes.
              if (i == 0 && n.path[i].view() == "it") {
                write_quoted_ident(out, "it");
              } else {
                write_ident(out, n.path[i].view());
              }
            }
          }
        } else if constexpr (std::is_same_v<T, Compare>) {
          out += '(';
          out += keyword(n.op);
          write_collation(out, n.collation);
          sub(n.lhs);
          sub(n.rhs);
          out += ')';
        } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or>) {
          out += std::is_same_v<T, And> ? "(and" : "(or";
          for (const auto o : n.operands) sub(o);
          out += ')';
        } else if constexpr (std::is_same_v<T, Not> || std::is_same_v<T, IsNull> || std::is_same_v<T, IsTrue> ||
                             std::is_same_v<T, Neg>) {
          out += std::is_same_v<T, Not>      ? "(not"
                 : std::is_same_v<T, IsNull> ? "(isnull"
                 : std::is_same_v<T, IsTrue> ? "(istrue"
                                             : "(neg";
          sub(n.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, Arith>) {
          out += '(';
          out += keyword(n.op);
          sub(n.lhs);
          sub(n.rhs);
          out += ')';
        } else if constexpr (std::is_same_v<T, In>) {
          out += "(in";
          write_collation(out, n.collation);
          sub(n.subject);
          // none
          if (n.set.kind == InSet::Kind::List) {
            out += " (list";
            for (const auto o : n.set.list) sub(o);
            out += ')';
          } else if (n.set.kind == InSet::Kind::Collection) {
            out += " (collection";
            sub(n.set.collection);
            out += ')';
          } else {
            write_subplan(out, n.set.sub);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += "(regex ";
          out += keyword(n.syntax);
          out += ' ';
          out += ir::collation::keyword(n.case_mode);
          sub(n.subject);
          sub(n.pattern);
          out += ')';
        } else if constexpr (std::is_same_v<T, Call>) {
          out += '(';
          // The function's own spelling, the only one Parser::form accepts back.
          out += name(n.func);
          write_collation(out, n.collation);
          for (const auto a : n.args) sub(a);
          out += ')';
        } else if constexpr (std::is_same_v<T, Case>) {
          out += "(case";
          for (const auto& arm : n.arms) {
            out += " (when";
            sub(arm.when);
            sub(arm.then);
            out += ')';
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Cast>) {
          out += "(cast ";
          // Such a cast has Int64 as its target when it comes from parse_cast_type, and the width
          // is held beside it. Printing the target would give int64 and lose the width, so the
          // width word is printed instead.
          if (n.width && n.target.kind == ir::types::Type::Kind::Collection) {
            out += "collection<";
            out += width_keyword(*n.width);
            out += '>';
          } else if (n.width) {
            out += width_keyword(*n.width);
          } else {
            out += ir::types::to_string(n.target);
          }
          sub(n.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, IsOf>) {
          out += "(isof ";
          out += ir::types::to_string(n.type);
          sub(n.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, Like>) {
          out += "(like";
          write_collation(out, n.collation);
          sub(n.input);
          sub(n.pattern);
          out += ')';
        } else if constexpr (std::is_same_v<T, Lambda>) {
          out += '(';
          out += keyword(n.kind);
          sub(n.collection);
          // Without a binding the output ends after the collection, as in `(any $items)`, the
          // short form that the parser reads back as no binding.
          if (n.binding) {
            out += ' ';
            write_ident(out, arena.var(n.binding->var).name.view());
            sub(n.binding->predicate);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Exists> || std::is_same_v<T, Subquery>) {
          out += std::is_same_v<T, Exists> ? "(exists" : "(subquery";
          write_subplan(out, n.sub);
          out += ')';
        } else if constexpr (std::is_same_v<T, EnumMember>) {
          out += "(enummember ";
          // Written without quotes, because the parser takes the enum's name with word(), which
          // refuses a quoted one.
          out += n.enum_name.view();
          for (const auto& m : n.members) {
            out += ' ';
            write_ident(out, m.view());
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Param>) {
          out += "(param ";
          out += std::to_string(n.id.value);
          out += ' ';
          out += ir::types::to_string(n.type);
          out += ')';
        } else if constexpr (std::is_same_v<T, Db>) {
          out += "(db ";
          out += keyword(n.op);
          for (const auto a : n.args) sub(a);
          out += ')';
        }
      },
      e.node);
}

std::string to_string(const ExprDisplay& d) {
  std::string out;
  write_expr(out, d.arena, d.id);
  return out;
}

}  // namespace velid_webdata_text::text
