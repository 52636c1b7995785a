/*
 * Translates a pattern in EcmaScript, Java or Pcre syntax into RE2 text and answers matches with
 * it, refusing constructs outside its subset. `compile` decodes the pattern, `Parser::run` walks
 * it once, appending RE2 text and noting facts about anchors, `$` and `\B`, and `build` hands the
 * text to RE2. Those facts decide whether the text is wrapped, whether a lower bound on subjects
 * is stored, and whether a second engine handles `$` before a final line terminator. `is_match`
 * relies on these choices and on the pattern being lower-cased under ci, so the parser and the
 * matching steps must change together.
 */
#include "velid-webdata/residual/regex_tr.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "velid-webdata/residual/collate.h"

namespace velid_webdata_residual::regex_tr {

namespace {

using error::ExecError;
using ir::collation::CaseMode;
using ir::expr::RegexSyntax;
template <class T>
using Result = std::expected<T, ExecError>;

constexpr char32_t kMaxChar = 0x10FFFF;

std::string_view syntax_name(RegexSyntax s) {
  switch (s) {
    case RegexSyntax::EcmaScript: return "EcmaScript";
    case RegexSyntax::Java: return "Java";
    case RegexSyntax::Pcre: return "Pcre";
  }
  return {};
}

void hex_escape(std::string& out, char32_t c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string digits;
  // A do-while, so that 0 still yields one digit: `\x{0}`. U+2028 yields `\x{2028}`.
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\x{";
  out += digits;
  out += '}';
}

void push_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
std::optional<std::uint32_t> hex_value(char32_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Anything but an ASCII letter or digit goes out as a hex escape, so no literal can act as an RE2
// operator: `.` becomes `\x{2e}`. Under AsciiInsensitive `k` becomes `[kK]`; RE2's own `(?i)`
// would also let it match U+212A. Under Insensitive the letter is lower-cased, which is right only
// because `is_match` folds the subject first.
void push_literal(std::string& out, char32_t c, CaseMode mode) {
  if (is_ascii_letter(c)) {
    if (mode == CaseMode::Sensitive) {
      out += static_cast<char>(c);
    } else if (mode == CaseMode::AsciiInsensitive) {
      out += '[';
      out += static_cast<char>(ascii_lower(c));
      out += static_cast<char>(ascii_upper(c));
      out += ']';
    } else {
      out += static_cast<char>(ascii_lower(c));
    }
  } else if (is_digit(c)) {
    out += static_cast<char>(c);
  } else {
    hex_escape(out, c);
  }
}

// The members of one character class: ASCII as flags, so that case folding and complements work
// per character, and the rest as ranges from 0x80 up. `render` turns both into one flat RE2 class.
struct ClassSet {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // Non-ASCII parts of negated class escapes, written out: RE2 nests no
  // classes.
  std::vector<std::pair<char32_t, char32_t>> complements;
  std::array<bool, 128> ascii{};
  // Set by `add` alone, for literal members. Ranges that come from a class escape leave it false,
  // so under ci `[\s]` is accepted in EcmaScript although it holds U+00A0, while a class naming a
  // non-ASCII character is refused.
  bool non_ascii = false;

  void add(char32_t lo, char32_t hi) {
    // A range that crosses the border is split: `a` to U+00E9 sets the flags for 0x61 to 0x7F and
    // stores the range 0x80 to 0xE9.
    for (char32_t c = lo; c <= std::min<char32_t>(hi, 0x7F); ++c) ascii[c] = true;
    if (hi >= 0x80) {
      ranges.emplace_back(std::max<char32_t>(lo, 0x80), hi);
      non_ascii = true;
    }
  }
  void merge(const ClassSet& o) {
    for (std::size_t c = 0; c < 128; ++c) ascii[c] = ascii[c] || o.ascii[c];
    ranges.insert(ranges.end(), o.ranges.begin(), o.ranges.end());
  }
  // Everything outside `o`, as members of this class.
  void merge_complement(const ClassSet& o) {
    for (std::size_t c = 0; c < 128; ++c) ascii[c] = ascii[c] || !o.ascii[c];
    std::vector<std::pair<char32_t, char32_t>> taken = o.ranges;
    // The sweep below needs the ranges in ascending order. `next` is the first code point not yet
    // covered, and each gap before a range becomes a member: with U+00A0 as the first range, 0x80
    // to 0x9F is added and `next` moves to 0xA1. With no ranges at all, as for `\D`, everything
    // from 0x80 up is added.
    std::sort(taken.begin(), taken.end());
    char32_t next = 0x80;
    for (const auto& [lo, hi] : taken) {
      if (lo > next) complements.emplace_back(next, lo - 1);
      next = std::max<char32_t>(next, hi + 1);
    }
    if (next <= kMaxChar) complements.emplace_back(next, kMaxChar);
  }
  std::string render(bool negated) const {
    const bool empty =
        ranges.empty() && complements.empty() && std::none_of(ascii.begin(), ascii.end(), [](bool b) { return b; });
    // RE2 has no spelling for an empty class, so the two cases are written out: the negated one
    // matches any character, newline included, and the plain one excludes the whole code space and
    // matches nothing.
    if (empty) return negated ? "(?s:.)" : "[^\\x{0}-\\x{10ffff}]";
    std::string out = negated ? "[^" : "[";
    for (char32_t c = 0; c < 128; ++c) {
      if (!ascii[c]) continue;
      if (is_ascii_letter(c) || is_digit(c)) {
        out += static_cast<char>(c);
      } else {
        hex_escape(out, c);
      }
    }
    for (const auto* list : {&ranges, &complements}) {
      for (const auto& [lo, hi] : *list) {
        hex_escape(out, lo);
        out += '-';
        hex_escape(out, hi);
      }
    }
    out += ']';
    return out;
  }
};

// Returns the set of the lower-case form whichever case is passed; callers negate it for `\D`,
// `\S` and `\W`. Only EcmaScript's `\s` reaches beyond ASCII.
ClassSet escape_class(char32_t letter, RegexSyntax syntax) {
  ClassSet s;
  switch (ascii_lower(letter)) {
    case 'd': s.add('0', '9'); break;
    case 's':
      for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '}) s.ascii[c] = true;
      if (syntax == RegexSyntax::EcmaScript) {
        for (const auto& [lo, hi] : {std::pair<char32_t, char32_t>{0xA0, 0xA0},
                                     {0x1680, 0x1680},
                                     {0x2000, 0x200A},
                                     {0x2028, 0x2029},
                                     {0x202F, 0x202F},
                                     {0x205F, 0x205F},
                                     {0x3000, 0x3000},
                                     {0xFEFF, 0xFEFF}}) {
          // Appended directly rather than through `add`, which leaves `non_ascii` unset.
          s.ranges.emplace_back(lo, hi);
        }
      }
      break;
    default:  // w
      s.add('a', 'z');
      s.add('A', 'Z');
      s.add('0', '9');
      s.ascii['_'] = true;
  }
  return s;
}

bool is_class_escape(char32_t c) { return c == 'd' || c == 's' || c == 'w' || c == 'D' || c == 'S' || c == 'W'; }

// A single pass over the code points with no backtracking. Make one, call `run` once, and read the
// public fields only if it succeeded; after an error `out` holds a partial translation.
class Parser {
 public:
  Parser(std::vector<std::uint32_t> p, RegexSyntax syntax, CaseMode mode)
      : p_(std::move(p)), syntax_(syntax), mode_(mode) {}

  Result<void> run();
  std::string out;
  bool has_dollar = false;
  // A `\B`: RE2 tests it between bytes, so between two bytes of one non-ASCII
  // character (neither a word byte) it holds where the source syntax has no
  // position at all.
  bool has_not_boundary = false;
  // Every top-level alternative starts with `^` or `\A`: a match starts at the
  // subject's first byte.
  bool anchored = true;
  // The RE2 text of those top-level alternatives that end in `$`, without the `|` between them.
  // `compile` joins them into the second engine.
  std::vector<std::string> dollar_alternatives;

 private:
  // False past the end, so lookahead such as `at(i_ + 3, '=')` needs no length check of its own.
  bool at(std::size_t i, char32_t c) const { return i < p_.size() && p_[i] == c; }
  ExecError no(std::string_view what) const { return unsupported(syntax_, what); }
  ExecError bad(std::string_view what) const { return malformed(syntax_, what); }
  bool java_or_pcre() const { return syntax_ != RegexSyntax::EcmaScript; }
  Result<std::optional<char32_t>> char_escape(char32_t c);
  Result<void> named_group();
  Result<void> quantifier_suffix();
  Result<void> escape();
  Result<void> klass();
  // Must run before the `|` is appended, or the separator would become part of the stored text.
  // `a$|b|c$` leaves `a$` and `c$`. Each piece stands on its own as a pattern, because it is cut
  // at depth 0, where all groups are closed.
  void end_alternative() {
    if (alt_dollar_) dollar_alternatives.push_back(out.substr(alt_start_));
    alt_dollar_ = false;
  }

  std::vector<std::uint32_t> p_;
  std::size_t i_ = 0;  // the next character
  RegexSyntax syntax_;
  CaseMode mode_;
  int depth_ = 0;
  // Whether the last item written may be repeated. It is false at the start and after `(`, `|`,
  // `^`, `$` or a finished quantifier, which is how `a**` and `(*` are refused before RE2 sees
  // them.
  bool quantifiable_ = false;
  // An offset into `out`, not into the source pattern; the two drift apart as soon as something is
  // rewritten.
  std::size_t alt_start_ = 0;
  bool alt_dollar_ = false;
};

// After a backslash and the letter `c` (already consumed): the character the
// escape denotes, none when it is no character escape of the syntax.
Result<std::optional<char32_t>> Parser::char_escape(char32_t c) {
  // Reads exactly `count` digits and advances `i_` only if all of them are there.
  const auto hex_digits = [&](std::size_t count) -> std::optional<char32_t> {
    char32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const auto d = i_ + k < p_.size() ? hex_value(p_[i_ + k]) : std::nullopt;
      if (!d) return std::nullopt;
      v = v * 16 + *d;
    }
    i_ += count;
    return v;
  };
  switch (c) {
    case 'f': return U'\f';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case 'v':
      if (syntax_ == RegexSyntax::EcmaScript) return U'\v';
      return std::optional<char32_t>();
    case 'u': {
      if (syntax_ == RegexSyntax::Pcre) return std::optional<char32_t>();
      const auto v = hex_digits(4);
      if (!v) return std::unexpected(bad("bad hexadecimal escape"));
      if (*v >= 0xD800 && *v <= 0xDFFF) return std::unexpected(bad("escape is not a character"));
      return *v;
    }
    case 'x': {
      if (java_or_pcre() && at(i_, '{')) {
        std::size_t k = i_ + 1;
        char32_t v = 0;
        std::size_t digits = 0;
        // Stops at nine digits: eight still fit in 32 bits, and the ninth only serves to detect an
        // escape that is too long. The value is checked after that, so an overflowed one is never
        // used.
        while (k < p_.size() && hex_value(p_[k]) && digits < 9) {
          v = v * 16 + *hex_value(p_[k]);
          ++k;
          ++digits;
        }
        if (digits == 0 || digits > 8 || !at(k, '}')) return std::unexpected(bad("bad \\x{...} escape"));
        i_ = k + 1;
        if (v > kMaxChar || (v >= 0xD800 && v <= 0xDFFF)) return std::unexpected(bad("escape is not a character"));
        return v;
      }
      const auto v = hex_digits(2);
      if (!v) return std::unexpected(bad("bad hexadecimal escape"));
      return *v;
    }
    default:
      // ASCII punctuation and space stand for themselves after a backslash. Letters and digits
      // without a meaning here yield no character, and the callers report them as unsupported.
      if (c == ' ' || (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
          (c >= 0x7B && c <= 0x7E)) {
        return c;
      }
      return std::optional<char32_t>();
  }
}

Result<void> Parser::named_group() {
  std::string name;
  while (i_ < p_.size() && p_[i_] != '>') {
    const char32_t c = p_[i_];
    if (!(is_ascii_letter(c) || is_digit(c) || c == '_')) return std::unexpected(bad("bad group name"));
    name += static_cast<char>(c);
    ++i_;
  }
  if (i_ >= p_.size() || name.empty() || is_digit(static_cast<unsigned char>(name[0]))) {
    return std::unexpected(bad("bad group name"));
  }
  ++i_;  // '>'
  // `(?<name>` and `(?P<name>` both end up in the `(?P<name>` form.
  out += "(?P<" + name + ">";
  ++depth_;
  quantifiable_ = false;
  return {};
}

// A lazy `?` after a quantifier is kept; a possessive `+` is refused.
Result<void> Parser::quantifier_suffix() {
  if (at(i_, '?')) {
    out += '?';
    ++i_;
  } else if (at(i_, '+') && java_or_pcre()) {
    return std::unexpected(no("possessive quantifier"));
  }
  quantifiable_ = false;
  return {};
}

Result<void> Parser::escape() {
  if (i_ + 1 >= p_.size()) return std::unexpected(bad("trailing backslash"));
  const char32_t c = p_[i_ + 1];
  i_ += 2;
  if ((c == 'A' || c == 'z') && java_or_pcre()) {
    out += c == 'A' ? "\\A" : "\\z";
    quantifiable_ = false;
    return {};
  }
  if (c == 'b' || c == 'B') {
    if (syntax_ == RegexSyntax::Java) return std::unexpected(no("\\b (Java word characters are not ASCII)"));
    // RE2's word boundary is the ASCII one already.
    out += c == 'b' ? "\\b" : "\\B";
    // Makes `compile` wrap the pattern, so that the search steps over whole characters.
    if (c == 'B') has_not_boundary = true;
    quantifiable_ = true;
    return {};
  }
  if (is_class_escape(c)) {
    // Outside brackets the negation can go on the whole class: `\D` becomes `[^0123456789]`.
    out += escape_class(c, syntax_).render(c >= 'A' && c <= 'Z');
    quantifiable_ = true;
    return {};
  }
  // Up to `\E`, or to the end of the pattern if there is none, characters lose their special
  // meaning and are pushed as literals. Each is its own item, so a quantifier after `\E` applies
  // to the last one.
  if (c == 'Q' && java_or_pcre()) {
    while (i_ < p_.size()) {
      if (p_[i_] == '\\' && at(i_ + 1, 'E')) {
        i_ += 2;
        break;
      }
      if (mode_ == CaseMode::Insensitive && p_[i_] > 0x7F) return std::unexpected(no("non-ASCII literal under ci"));
      push_literal(out, p_[i_], mode_);
      ++i_;
    }
    quantifiable_ = true;
    return {};
  }
  auto ch = char_escape(c);
  if (!ch) return std::unexpected(std::move(ch.error()));
  if (!*ch) {
    if (is_digit(c)) return std::unexpected(no("back-reference or octal escape"));
    std::string what = "escape \\";
    push_utf8(what, c);
    return std::unexpected(no(what));
  }
  if (mode_ == CaseMode::Insensitive && **ch > 0x7F) return std::unexpected(no("non-ASCII literal under ci"));
  push_literal(out, **ch, mode_);
  quantifiable_ = true;
  return {};
}

Result<void> Parser::klass() {
  ++i_;  // '['
  const bool negated = at(i_, '^');
  if (negated) ++i_;
  // Syntaxes disagree on this: `[]` is an empty class in EcmaScript, while in Pcre the bracket is
  // the first member.
  if (at(i_, ']')) return std::unexpected(no("a class starting with `]`"));
  ClassSet set;
  for (;;) {
    if (i_ >= p_.size()) return std::unexpected(bad("unterminated character class"));
    const char32_t c = p_[i_];
    if (c == ']') {
      ++i_;
      break;
    }
    char32_t start = c;
    if (c == '\\') {
      if (i_ + 1 >= p_.size()) return std::unexpected(bad("trailing backslash"));
      const char32_t e = p_[i_ + 1];
      i_ += 2;
      if (is_class_escape(e)) {
        const ClassSet escaped = escape_class(e, syntax_);
        // Lower-case letters sort after upper-case ones, so this separates `\d`, `\s` and `\w`
        // from their negated forms. Those are merged as complements because the other members must
        // stay positive: `[\Da]` is a union.
        if (e >= 'a') {
          set.merge(escaped);
        } else {
          set.merge_complement(escaped);
        }
        continue;  // a `-` after it is a literal member
      }
      if (e == 'b' && syntax_ != RegexSyntax::Java) {
        // Inside brackets `\b` is the backspace character, not a word boundary.
        start = U'\b';
      } else {
        auto ch = char_escape(e);
        if (!ch) return std::unexpected(std::move(ch.error()));
        if (!*ch) {
          std::string what = "escape \\";
          push_utf8(what, e);
          return std::unexpected(no(what + " in a class"));
        }
        start = **ch;
      }
    } else {
      if (c == '&' && syntax_ == RegexSyntax::Java && at(i_ + 1, '&')) {
        return std::unexpected(no("class intersection `&&`"));
      }
      if (c == '[') {
        if (syntax_ == RegexSyntax::Java) return std::unexpected(no("nested class (union)"));
        if (syntax_ == RegexSyntax::Pcre && (at(i_ + 1, ':') || at(i_ + 1, '.') || at(i_ + 1, '='))) {
          return std::unexpected(no("POSIX class"));
        }
      }
      ++i_;
    }
    char32_t end = start;
    // A `-` right before `]` is no range but a literal, taken on the next turn of the loop, so
    // `[a-]` holds `a` and `-`.
    if (at(i_, '-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
      const char32_t e = p_[i_ + 1];
      i_ += 2;
      if (e == '\\') {
        if (i_ >= p_.size()) return std::unexpected(bad("trailing backslash"));
        const char32_t x = p_[i_];
        ++i_;
        if (is_class_escape(x)) return std::unexpected(no("a class escape as a range end"));
        if (x == 'b' && syntax_ != RegexSyntax::Java) {
          end = U'\b';
        } else {
          auto ch = char_escape(x);
          if (!ch) return std::unexpected(std::move(ch.error()));
          if (!*ch) return std::unexpected(no("a class escape as a range end"));
          end = **ch;
        }
      } else if (e == '[' && syntax_ == RegexSyntax::Java) {
        return std::unexpected(no("nested class (union)"));
      } else {
        end = e;
      }
      if (end < start) return std::unexpected(bad("range out of order"));
    }
    set.add(start, end);
  }
  if (mode_ == CaseMode::Insensitive && set.non_ascii) return std::unexpected(no("non-ASCII class member under ci"));
  // Folding happens before the negation is rendered, so `[^a]` under AsciiInsensitive becomes
  // `[^Aa]` and rejects both cases. Under Insensitive only upper-case members need a lower-case
  // partner, since the subject has no ASCII capitals left.
  if (mode_ != CaseMode::Sensitive) {
    for (char32_t c = 'A'; c <= 'Z'; ++c) {
      const char32_t lower = c + 32;
      if (mode_ == CaseMode::AsciiInsensitive && (set.ascii[c] || set.ascii[lower])) {
        set.ascii[c] = set.ascii[lower] = true;
      } else if (mode_ == CaseMode::Insensitive && set.ascii[c]) {
        set.ascii[lower] = true;  // the subject is lower-cased
      }
    }
  }
  out += set.render(negated);
  quantifiable_ = true;
  return {};
}

Result<void> Parser::run() {
  bool alternative_start = true;
  while (i_ < p_.size()) {
    const char32_t c = p_[i_];
    if (alternative_start) {
      // Looks at the first character of a top-level alternative only, so `(^a)` counts as
      // unanchored, which costs speed but not correctness. A leading `^` can't be made optional,
      // because a quantifier after it is refused.
      anchored = anchored && (c == '^' || (c == '\\' && at(i_ + 1, 'A') && java_or_pcre()));
      alternative_start = false;
    }
    switch (c) {
      case '$':
        // Restricting `$` to these places lets `compile` give the affected alternatives a separate
        // engine; a `$` inside a group could not be cut out that way.
        if (depth_ != 0 || !(i_ + 1 == p_.size() || at(i_ + 1, '|'))) {
          return std::unexpected(no("`$` other than at the end of the pattern or of a top-level alternative"));
        }
        out += '$';
        has_dollar = true;
        alt_dollar_ = true;
        quantifiable_ = false;
        ++i_;
        break;
      case '(':
        if (!at(i_ + 1, '?')) {
          out += '(';
          ++depth_;
          quantifiable_ = false;
          ++i_;
        } else if (at(i_ + 2, ':')) {
          out += "(?:";
          ++depth_;
          quantifiable_ = false;
          i_ += 3;
        } else if (at(i_ + 2, '=') || at(i_ + 2, '!') || (at(i_ + 2, '<') && (at(i_ + 3, '=') || at(i_ + 3, '!')))) {
          return std::unexpected(no("look-around"));
        } else if (at(i_ + 2, '>')) {
          return std::unexpected(no("atomic group"));
        } else if (at(i_ + 2, '<') && i_ + 3 < p_.size()) {
          i_ += 3;
          if (auto r = named_group(); !r) return r;
        } else if (at(i_ + 2, 'P') && at(i_ + 3, '<') && syntax_ == RegexSyntax::Pcre) {
          i_ += 4;
          if (auto r = named_group(); !r) return r;
        } else {
          return std::unexpected(no("inline flags or another `(?` group"));
        }
        break;
      case ')':
        if (depth_ == 0) return std::unexpected(bad("unbalanced `)`"));
        out += ')';
        --depth_;
        quantifiable_ = true;
        ++i_;
        break;
      case '*':
      case '+':
      case '?':
        if (!quantifiable_) return std::unexpected(bad("a quantifier with nothing to repeat"));
        out += static_cast<char>(c);
        ++i_;
        if (auto r = quantifier_suffix(); !r) return r;
        break;
      case '{': {
        std::size_t k = i_ + 1;
        while (k < p_.size() && is_digit(p_[k])) ++k;
        // At least one digit must follow the brace, as in `{2}`, `{2,}` or `{2,5}`. In `a{b` it is
        // a literal for EcmaScript and Pcre and an error for Java.
        bool quantifier = k > i_ + 1;
        if (quantifier && at(k, ',')) {
          ++k;
          while (k < p_.size() && is_digit(p_[k])) ++k;
        }
        quantifier = quantifier && at(k, '}');
        if (quantifier) {
          if (!quantifiable_) return std::unexpected(bad("a quantifier with nothing to repeat"));
          for (std::size_t j = i_; j <= k; ++j) out += static_cast<char>(p_[j]);
          i_ = k + 1;
          if (auto r = quantifier_suffix(); !r) return r;
        } else if (syntax_ == RegexSyntax::Java) {
          return std::unexpected(bad("`{` is not a quantifier"));
        } else {
          push_literal(out, '{', mode_);
          quantifiable_ = true;
          ++i_;
        }
        break;
      }
      case '.':
        // The syntaxes disagree on which line terminators a dot stops at, so each set is written
        // out. U+0085 is matched by the dot in EcmaScript but not in Java.
        switch (syntax_) {
          case RegexSyntax::EcmaScript: out += "[^\\n\\r\\x{2028}\\x{2029}]"; break;
          case RegexSyntax::Java: out += "[^\\n\\r\\x{85}\\x{2028}\\x{2029}]"; break;
          case RegexSyntax::Pcre: out += "[^\\n]"; break;
        }
        quantifiable_ = true;
        ++i_;
        break;
      case '^':
        out += '^';
        quantifiable_ = false;
        ++i_;
        break;
      case '|':
        if (depth_ == 0) end_alternative();
        // A `|` inside a group starts no top-level alternative and leaves `anchored` alone.
        alternative_start = depth_ == 0;
        out += '|';
        if (depth_ == 0) alt_start_ = out.size();
        quantifiable_ = false;
        ++i_;
        break;
      case '[':
        if (auto r = klass(); !r) return r;
        break;
      case '\\':
        if (auto r = escape(); !r) return r;
        break;
      default:
        push_literal(out, c, mode_);
        quantifiable_ = true;
        ++i_;
    }
  }
  if (depth_ > 0) return std::unexpected(bad("unbalanced `(`"));
  // Still true for an empty pattern or one that ends in `|`: the last alternative is then empty
  // and matches at any position.
  if (alternative_start) anchored = false;
  end_alternative();
  return {};
}

Result<std::shared_ptr<const re2::RE2>> build(const std::string& text, RegexSyntax syntax) {
  re2::RE2::Options options;
  // RE2 would otherwise log each bad pattern itself; here the error goes back to the caller.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(text, options);
  if (re->ok()) return re;
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge)
    return std::unexpected(unsupported(syntax, "pattern too large"));
  return std::unexpected(malformed(syntax, re->error()));
}

// The subject without its final line terminator, if it has one the syntax's
// `$` may stand before.
std::optional<std::string_view> before_terminator(std::string_view s, bool java) {
  if (!java) {
    if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
    return std::nullopt;
  }
  // Checked before the single characters, so that "a\r\n" loses both bytes; the `\n` entry below
  // would leave the `\r` behind. At most one terminator is removed: "a\n\n" becomes "a\n".
  if (s.ends_with("\r\n")) return s.substr(0, s.size() - 2);
  for (const std::string_view t : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (s.ends_with(t)) return s.substr(0, s.size() - t.size());
  }
  return std::nullopt;
}

}  // namespace

// For constructs that may well be valid in the source syntax; `malformed` is for patterns that are
// reported as errors in it.
ExecError unsupported(RegexSyntax syntax, std::string_view what) {
  return ExecError::unsupported("regex construct outside the residual executor's " + std::string(syntax_name(syntax)) +
                                " subset: " + std::string(what));
}

ExecError malformed(RegexSyntax syntax, std::string_view what) {
  return ExecError::eval("regex pattern does not compile as " + std::string(syntax_name(syntax)) + ": " +
                         std::string(what));
}

std::expected<CompiledRegex, ExecError> compile(std::string_view pattern, RegexSyntax syntax, CaseMode mode) {
  std::vector<std::uint32_t> chars = collate::Coll::units(pattern);
  if (mode == CaseMode::Insensitive &&
      std::any_of(chars.begin(), chars.end(), [](std::uint32_t c) { return c > 0x7F; })) {
    return std::unexpected(unsupported(syntax, "a case-insensitive (ci) pattern with non-ASCII characters"));
  }
  Parser parser(std::move(chars), syntax, mode);
  if (auto r = parser.run(); !r) return std::unexpected(std::move(r.error()));
  // An unanchored RE2 search may start at any byte; a `\B` met before anything
  // is consumed would then hold inside a character. Starting the match after
  // whole characters only keeps every position a character boundary.
  const auto from_boundaries = [&](const std::string& text) {
    return parser.has_not_boundary ? "\\A(?s:.)*?(?:" + text + ")" : text;
  };
  auto engine = build(from_boundaries(parser.out), syntax);
  if (!engine) return std::unexpected(std::move(engine.error()));
  CompiledRegex re;
  re.engine_ = std::move(*engine);
  re.lower_ = mode == CaseMode::Insensitive;
  // Every match of an anchored pattern is a prefix of the subject, and RE2
  // bounds those from below: a subject that sorts before the bound cannot
  // match, and is turned away with one comparison instead of a search.
  if (parser.anchored && !parser.has_not_boundary) {
    // For `^abc` the bound is "abc", so "abb" is turned away without a search while "abcd" goes on
    // to RE2. The last argument limits the bound to 16 bytes.
    std::string lowest;
    std::string highest;
    if (re.engine_->PossibleMatchRange(&lowest, &highest, 16)) re.lowest_ = std::move(lowest);
  }
  // RE2's `$` holds at the very end of the text, which is all EcmaScript asks for. Java and Pcre
  // also let it stand before a final line terminator, hence the second engine for a trimmed
  // subject. It holds just the `$` alternatives: with the whole of `b\z|a$`, the subject "b\n"
  // trimmed to "b" would match through `b\z`, which it must not.
  if (parser.has_dollar && syntax != RegexSyntax::EcmaScript) {
    // `dollar_` and `at_end_` are set together or the compile fails, so `is_match` may use the
    // second engine whenever `dollar_` is not None.
    re.dollar_ = syntax == RegexSyntax::Java ? CompiledRegex::Dollar::Java : CompiledRegex::Dollar::Pcre;
    std::string at_end;
    for (std::size_t i = 0; i < parser.dollar_alternatives.size(); ++i) {
      if (i > 0) at_end += '|';
      at_end += parser.dollar_alternatives[i];
    }
    auto second = build(from_boundaries(at_end), syntax);
    if (!second) return std::unexpected(std::move(second.error()));
    re.at_end_ = std::move(*second);
  }
  return re;
}

// The text as given to RE2, including the wrapper for `\B`, not the source pattern.
const std::string& CompiledRegex::engine_text() const { return engine_->pattern(); }

bool CompiledRegex::is_match(std::string_view subject) const {
  // `s` is a view taken from `folded`, which therefore has to stay in scope until the last search.
  const ir::collation::FoldedText folded =
      lower_ ? ir::collation::fold(CaseMode::Insensitive, subject) : ir::collation::FoldedText(subject);
  const std::string_view s = folded.view();
  // Match without sub-matches: RE2 answers from its DFA alone, with none of
  // PartialMatch's argument handling.
  const auto search = [](const re2::RE2& re, std::string_view text) {
    return re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
  };
  // The bound guards this search only. For Pcre's `b$|c` and "ab\n" it finds nothing, as the `b`
  // is not at the end; trimming gives "ab", and `b$` then matches in the second engine.
  if (s >= lowest_ && search(*engine_, s)) return true;
  if (dollar_ == Dollar::None) return false;
  const auto trimmed = before_terminator(s, dollar_ == Dollar::Java);
  return trimmed && search(*at_end_, *trimmed);
}

}  // namespace velid_webdata_residual::regex_tr

namespace velid_webdata_residual {

// Does a full compile and drops the result, so it answers false for unsupported constructs as well
// as malformed patterns, and costs as much as `compile` itself.
bool regex_compiles(std::string_view pattern, velid_webdata_ir::expr::RegexSyntax syntax,
                    velid_webdata_ir::collation::CaseMode mode) {
  return regex_tr::compile(pattern, syntax, mode).has_value();
}

}  // namespace velid_webdata_residual
