#include "velid-webdata/odata_query/lexer.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velid-webdata/odata_query/lexer_names.h"

namespace velid_webdata_odata_query::lexer {
namespace {

// What the first byte of a token can begin.
enum class Lead : std::uint8_t {
  None,    // starts no token: an `Error` of one character
  Space,   // space or tab
  Punct,   // one of the eleven one-byte tokens
  Digit,   // numbers, dates, times, GUIDs
  Minus,   // "-"
  Plus,    // "+"
  Quote,   // "'"
  DQuote,  // the double quote
  Dollar,  // "$"
  At,      // "@"
  Letter,  // ASCII letter or "_"
  Multi,   // a lead byte that may begin a non-ASCII letter
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> t{};
  t[' '] = t['\t'] = Lead::Space;
  for (const char c : std::string_view("(),:/[]{}=;")) t[static_cast<unsigned char>(c)] = Lead::Punct;
  for (int c = '0'; c <= '9'; ++c) t[c] = Lead::Digit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = Lead::Letter;
  t['_'] = Lead::Letter;
  t['-'] = Lead::Minus;
  t['+'] = Lead::Plus;
  t['\''] = Lead::Quote;
  t['"'] = Lead::DQuote;
  t['$'] = Lead::Dollar;
  t['@'] = Lead::At;
  // 0xCC (combining marks), 0xEE (private use) and 0xF1 and above (no letters)
  // never begin a name; 0xC0, 0xC1 and 0xF5 and above never occur in UTF-8.
  for (int c = 0xC2; c <= 0xF0; ++c) {
    if (c != 0xCC && c != 0xEE) t[c] = Lead::Multi;
  }
  return t;
}
constexpr std::array<Lead, 256> kLead = make_leads();

constexpr std::array<std::uint8_t, 256> make_punct() {
  std::array<std::uint8_t, 256> t{};
  const std::string_view order = "(),:/[]{}=;";
  for (std::size_t i = 0; i < order.size(); ++i) t[static_cast<unsigned char>(order[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kPunct = make_punct();

// ASCII bytes that continue a name: letters, digits, "_".
constexpr std::array<bool, 256> make_ascii_name() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = true;
  t['_'] = true;
  return t;
}
constexpr std::array<bool, 256> kAsciiName = make_ascii_name();

constexpr bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
// Hex digits by table: one test per byte, so a run mixing digits and letters
// (GUIDs) costs no branch at each switch between the two.
constexpr std::array<bool, 256> make_hex() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = t[c - 32] = true;
  return t;
}
constexpr std::array<bool, 256> kHex = make_hex();
constexpr bool is_hex(unsigned char b) { return kHex[b]; }
constexpr bool is_alpha(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

constexpr std::uint8_t kind_byte(Tok t) { return static_cast<std::uint8_t>(t); }

// The scan of one token; every read goes through `at`, which answers 0 past the
// end (0 is a byte no rule takes), so nothing past the text is ever read.
struct Scan {
  const unsigned char* t;
  std::size_t n;

  [[nodiscard]] unsigned char at(std::size_t i) const { return i < n ? t[i] : 0; }
  [[nodiscard]] bool digit(std::size_t i) const { return is_digit(at(i)); }
  [[nodiscard]] bool hex(std::size_t i) const { return is_hex(at(i)); }
  [[nodiscard]] std::size_t digits(std::size_t i) const {
    while (i < n && is_digit(t[i])) ++i;
    return i;
  }
  [[nodiscard]] std::size_t hexes(std::size_t i) const {
    while (i < n && is_hex(t[i])) ++i;
    return i;
  }
  [[nodiscard]] bool two_digits(std::size_t i) const { return digit(i) && digit(i + 1); }
  [[nodiscard]] std::size_t start_char(std::size_t i) const { return i < n ? match_name_start(t + i, n - i) : 0; }
  [[nodiscard]] std::size_t cont_char(std::size_t i) const {
    if (i >= n) return 0;
    if (t[i] < 0x80) return kAsciiName[t[i]] ? 1 : 0;
    return match_name_continue(t + i, n - i);
  }
  // Past a run of name continuation characters, ASCII ones in a tight loop.
  [[nodiscard]] std::size_t name_run(std::size_t i) const {
    for (;;) {
      while (i < n && kAsciiName[t[i]]) ++i;
      if (i >= n || t[i] < 0x80) return i;
      const std::size_t k = match_name_continue(t + i, n - i);
      if (k == 0) return i;
      i += k;
    }
  }

  // Time of day at i: "hh:mm", optional ":ss", after the seconds an optional
  // fraction. Returns its end, or i when there is none; `fraction` tells
  // whether fraction digits were taken.
  std::size_t time(std::size_t i, bool& fraction) const {
    fraction = false;
    if (!(two_digits(i) && at(i + 2) == ':' && two_digits(i + 3))) return i;
    std::size_t e = i + 5;
    if (at(e) == ':' && two_digits(e + 1)) {
      e += 3;
      if (at(e) == '.' && digit(e + 1)) {
        e = digits(e + 1);
        fraction = true;
      }
    }
    return e;
  }

  // A zone at i: "Z", "z", or a sign, two digits, ":" and two digits.
  [[nodiscard]] std::size_t zone(std::size_t i) const {
    const unsigned char c = at(i);
    if (c == 'Z' || c == 'z') return i + 1;
    if ((c == '+' || c == '-') && two_digits(i + 1) && at(i + 3) == ':' && two_digits(i + 4)) return i + 6;
    return i;
  }

  // Hex groups of a GUID tail at i: "-" and one or more hex digits, repeated.
  [[nodiscard]] std::size_t guid_tail(std::size_t i) const {
    while (at(i) == '-' && hex(i + 1)) i = hexes(i + 1);
    return i;
  }
};

void finish(ScanState& s, Tok kind, std::size_t end) {
  s.cursor = end;
  s.outcome = kind_byte(kind);
}

// An `Error` token ending at `end`, moved forward over continuation bytes so
// that it never ends inside a character.
void fail(ScanState& s, std::size_t end) {
  while (end < s.len && (s.text[end] & 0xC0) == 0x80) ++end;
  s.cursor = end;
  s.outcome = kErrorOutcome;
}

// The longest name or dotted name from s.start that ends at or before `limit`:
// what a longer attempt (a literal prefix without its quoted body) falls back
// to, so the text after it scans again from there. The bytes before `limit`
// are name characters and dots, and the first is a name start.
void name_fallback(ScanState& s, std::size_t limit) {
  const Scan x{s.text, limit};
  std::size_t p = x.name_run(s.start + x.start_char(s.start));
  Tok kind = Tok::Ident;
  while (x.at(p) == '.' && p < limit) {
    const std::size_t k = x.start_char(p + 1);
    if (k == 0) break;
    p = x.name_run(p + 1 + k);
    kind = Tok::QualifiedIdent;
  }
  finish(s, kind, p);
}

// The body of a typed literal whose opening quote is at q: no quote doubling,
// it ends at the next "'". Unterminated, the prefix stands as the name it
// spells and the quote starts the next token.
void typed_body(ScanState& s, std::size_t q) {
  const void* close = q + 1 < s.len ? std::memchr(s.text + q + 1, '\'', s.len - q - 1) : nullptr;
  if (close == nullptr) {
    name_fallback(s, q);
    return;
  }
  finish(s, Tok::TypedLiteral, static_cast<const unsigned char*>(close) - s.text + 1);
}

// A single-quoted string from s.start; "''" stands for one quote.
void string_body(ScanState& s) {
  std::size_t i = s.start + 1;
  for (;;) {
    const void* q = i < s.len ? std::memchr(s.text + i, '\'', s.len - i) : nullptr;
    if (q == nullptr) {
      fail(s, s.len);
      return;
    }
    const std::size_t at = static_cast<const unsigned char*>(q) - s.text;
    if (at + 1 < s.len && s.text[at + 1] == '\'') {
      i = at + 2;
      continue;
    }
    finish(s, Tok::String, at + 1);
    return;
  }
}

// A double-quoted JSON string from s.start. A backslash takes whatever
// character follows it (the JSON reader checks escapes); without a closing
// quote everything to the end, a final backslash included, is one `Error`.
void json_body(ScanState& s) {
  for (std::size_t i = s.start + 1; i < s.len; ++i) {
    const unsigned char c = s.text[i];
    if (c == '"') {
      finish(s, Tok::JsonString, i + 1);
      return;
    }
    if (c == '\\') ++i;
  }
  fail(s, s.len);
}

// Digit-led literals (`neg`: a "-" stands at s.start and `p` is the first
// digit after it). The longest of Number, Date / DateTimeOffset, TimeOfDay and
// Guid wins; a Guid beats a Number of the same length.
void numeric(ScanState& s, std::size_t p, bool neg) {
  const Scan x{s.text, s.len};
  const std::size_t q = x.digits(p);

  // Number: digits, a fraction only with a digit, an exponent only complete.
  std::size_t num = q;
  if (x.at(num) == '.' && x.digit(num + 1)) num = x.digits(num + 1);
  {
    const unsigned char e = x.at(num);
    if (e == 'e' || e == 'E') {
      std::size_t k = num + 1;
      if (x.at(k) == '+' || x.at(k) == '-') ++k;
      if (x.digit(k)) num = x.digits(k);
    }
  }
  Tok kind = Tok::Number;
  std::size_t end = num;

  // Date: four or more digits of year, "-", two digits, "-", two digits.
  if (q - p >= 4 && x.at(q) == '-' && x.two_digits(q + 1) && x.at(q + 3) == '-' && x.two_digits(q + 4)) {
    const std::size_t date = q + 6;
    kind = Tok::Date;
    end = date;
    const unsigned char tee = x.at(date);
    if (tee == 'T' || tee == 't') {
      // Without its zone the attempt falls back to the date alone.
      bool fraction = false;
      const std::size_t tm = x.time(date + 1, fraction);
      if (tm != date + 1) {
        const std::size_t z = x.zone(tm);
        if (z != tm) {
          kind = Tok::DateTimeOffset;
          end = z;
        }
      }
    }
  }

  if (!neg) {
    // TimeOfDay: exactly two digits then ":".
    if (q - p == 2) {
      bool fraction = false;
      const std::size_t tm = x.time(p, fraction);
      if (tm > end) {
        kind = Tok::TimeOfDay;
        end = tm;
      }
    }
    // Guid: exactly eight hex digits, "-", four hex digits, then "-" groups.
    if (x.hexes(p) == p + 8 && x.at(p + 8) == '-' && x.hex(p + 9) && x.hex(p + 10) && x.hex(p + 11) && x.hex(p + 12)) {
      const std::size_t g = x.guid_tail(p + 13);
      if (g >= end) {
        kind = Tok::Guid;
        end = g;
      }
    }
  }
  finish(s, kind, end);
}

// The prefix of a typed literal after a dot that only a prefix can take:
// name continuation characters and dots, then "'"; without the quote the
// longest name before it stands and the scan goes on after that.
void committed_prefix(ScanState& s, std::size_t p) {
  const Scan x{s.text, s.len};
  for (;;) {
    p = x.name_run(p);
    if (x.at(p) == '.') {
      ++p;
      continue;
    }
    break;
  }
  if (x.at(p) == '\'') {
    typed_body(s, p);
    return;
  }
  name_fallback(s, p);
}

// A dotted name: p is just past a segment's last character (or past a
// trailing dot when `after_dot`).
void qualified(ScanState& s, std::size_t p, bool after_dot) {
  const Scan x{s.text, s.len};
  for (;;) {
    if (!after_dot) {
      p = x.name_run(p);
      const unsigned char c = x.at(p);
      if (c == '.' && p < s.len) {
        ++p;
        after_dot = true;
        continue;
      }
      if (c == '\'' && p < s.len) {
        typed_body(s, p);
        return;
      }
      finish(s, Tok::QualifiedIdent, p);
      return;
    }
    // After a later dot: the token so far, dot included, is complete.
    if (const std::size_t k = x.start_char(p)) {
      p += k;
      after_dot = false;
      continue;
    }
    if (x.at(p) == '\'' && p < s.len) {
      typed_body(s, p);
      return;
    }
    if ((x.at(p) == '.' && p < s.len) || x.cont_char(p) != 0) {
      committed_prefix(s, p + (x.at(p) == '.' ? 1 : x.cont_char(p)));
      return;
    }
    // A trailing dot is no part of the name; it scans as an error of its own.
    finish(s, Tok::QualifiedIdent, p - 1);
    return;
  }
}

// A simple name whose start character ends at p; `hex` is the length of the
// run of hex digits the name consists of so far (0: not only hex digits).
void simple_name(ScanState& s, std::size_t p, int hex) {
  const Scan x{s.text, s.len};
  // Track the hex run only while it can still reach eight digits and a hyphen.
  while (hex != 0 && p < s.len) {
    const unsigned char c = s.text[p];
    if (kAsciiName[c]) {
      hex = (hex < 8 && is_hex(c)) ? hex + 1 : 0;
      ++p;
      continue;
    }
    if (c >= 0x80 && x.cont_char(p) != 0) hex = 0;  // a non-ASCII character goes on as a plain name
    break;
  }
  if (hex == 0) p = x.name_run(p);
  const unsigned char c = x.at(p);
  if (p >= s.len) {
    finish(s, Tok::Ident, p);
    return;
  }
  if (c == '\'') {
    typed_body(s, p);
    return;
  }
  if (c == '-' && hex == 8) {
    if (x.hex(p + 1) && x.hex(p + 2) && x.hex(p + 3) && x.hex(p + 4)) {
      finish(s, Tok::Guid, x.guid_tail(p + 5));
    } else {
      finish(s, Tok::Ident, p);
    }
    return;
  }
  if (c == '.') {
    // The first dot is taken only with what may follow it; otherwise the name
    // stands alone and the dot scans as an error of its own.
    const std::size_t d = p + 1;
    if (const std::size_t k = x.start_char(d)) {
      qualified(s, d + k, false);
      return;
    }
    if (x.at(d) == '\'' && d < s.len) {
      typed_body(s, d);
      return;
    }
    if (x.at(d) == '.' && d < s.len) {
      committed_prefix(s, d + 1);
      return;
    }
    if (const std::size_t k = x.cont_char(d)) {
      committed_prefix(s, d + k);
      return;
    }
  }
  finish(s, Tok::Ident, p);
}

// "@", a name, "." segments, and an optional "#" qualifier last. A "." or "#"
// is taken only together with a name start character after it.
void at_ident(ScanState& s) {
  const Scan x{s.text, s.len};
  const std::size_t first = x.start_char(s.start + 1);
  if (first == 0) {
    fail(s, s.start + 1);
    return;
  }
  std::size_t p = x.name_run(s.start + 1 + first);
  for (;;) {
    const unsigned char c = x.at(p);
    if (p < s.len && (c == '.' || c == '#')) {
      if (const std::size_t k = x.start_char(p + 1)) {
        p = x.name_run(p + 1 + k);
        if (c == '.') continue;
      }
    }
    break;
  }
  finish(s, Tok::AtIdent, p);
}

// The common names and numbers, decided in the scanning loop without the
// general rules' calls: each returns false, having changed nothing, when the
// text goes on in a way only the general rule can judge.

// The bytes after a name or a digit run that only the general rules judge.
constexpr std::array<bool, 256> make_name_goes_on() {
  std::array<bool, 256> t{};
  t['\''] = t['-'] = t['.'] = true;
  for (int c = 0x80; c < 256; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNameGoesOn = make_name_goes_on();
constexpr std::array<bool, 256> make_number_goes_on() {
  std::array<bool, 256> t = kHex;
  t['-'] = t[':'] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberGoesOn = make_number_goes_on();

// An ASCII name from the letter before p, followed by anything but a quote,
// "-", "." or a non-ASCII byte: an `Ident`, whatever its hex-digit run.
[[gnu::always_inline]] inline bool plain_name(ScanState& s, std::size_t p) {
  while (p < s.len && kAsciiName[s.text[p]]) ++p;
  if (p < s.len && kNameGoesOn[s.text[p]]) return false;
  finish(s, Tok::Ident, p);
  return true;
}

// Digits from p followed by anything but "-", ":" or a hex letter (which may
// make a date, a time or a GUID, or an exponent): a `Number`, with a fraction
// when "." and a digit follow (after which no date, time or GUID can form).
[[gnu::always_inline]] inline bool plain_number(ScanState& s, std::size_t p) {
  const Scan x{s.text, s.len};
  std::size_t q = x.digits(p);
  const unsigned char c = x.at(q);
  if (kNumberGoesOn[c]) return false;
  if (c == '.' && x.digit(q + 1)) {
    q = x.digits(q + 1);
    const unsigned char e = x.at(q);
    if (e == 'e' || e == 'E') return false;
  }
  finish(s, Tok::Number, q);
  return true;
}

constexpr bool is_blank(unsigned char b) { return b == ' ' || b == '\t'; }

// Whether the sixteen bytes at p are all spaces and tabs.
bool sixteen_blanks(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  return _mm_movemask_epi8(blank) == 0xFFFF;
#else
  unsigned other = 0;
  for (std::size_t k = 0; k < 16; ++k) other |= static_cast<unsigned>(!is_blank(p[k]));
  return other == 0;
#endif
}

// Skips a run of spaces and tabs. Most tokens follow none or one; longer runs
// go sixteen bytes per step while at least sixteen remain.
[[gnu::always_inline]] inline std::size_t skip_blanks(const unsigned char* t, std::size_t n, std::size_t i) {
  if (i >= n || !is_blank(t[i])) return i;
  ++i;
  if (i >= n || !is_blank(t[i])) return i;
  while (n - i >= 16 && sixteen_blanks(t + i)) i += 16;
  while (i < n && is_blank(t[i])) ++i;
  return i;
}

}  // namespace

std::string_view name(Tok kind) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "LParen",      "RParen",  "Comma",        "Colon",      "Slash", "LBracket",       "RBracket",
      "LBrace",      "RBrace",  "Equals",       "Semicolon",  "Minus", "Ident",          "QualifiedIdent",
      "DollarIdent", "AtIdent", "Number",       "NegInf",     "Date",  "DateTimeOffset", "TimeOfDay",
      "Guid",        "String",  "TypedLiteral", "JsonString", "Error"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

namespace {

// The scanning step, inlined into the driver's loop so the state stays in registers.
[[gnu::always_inline]] inline void step(ScanState& s) {
  s.start = skip_blanks(s.text, s.len, s.start);
  s.cursor = s.start;
  if (s.start >= s.len) {
    s.outcome = kEndOfInput;
    return;
  }
  const Scan x{s.text, s.len};
  const std::size_t b = s.start;
  const unsigned char c = s.text[b];
  switch (kLead[c]) {
    case Lead::Punct:
      s.cursor = b + 1;
      s.outcome = kPunct[c];
      return;
    case Lead::Digit:
      if (!plain_number(s, b)) numeric(s, b, false);
      return;
    case Lead::Minus:
      if (x.at(b + 1) == 'I' && x.at(b + 2) == 'N' && x.at(b + 3) == 'F') {
        finish(s, Tok::NegInf, b + 4);
      } else if (x.digit(b + 1)) {
        if (!plain_number(s, b + 1)) numeric(s, b + 1, true);
      } else {
        finish(s, Tok::Minus, b + 1);
      }
      return;
    case Lead::Plus:
      if (x.digit(b + 1)) {
        // A "+" begins only a number: no signed date, time or GUID.
        const std::size_t q = x.digits(b + 1);
        std::size_t e = q;
        if (x.at(e) == '.' && x.digit(e + 1)) e = x.digits(e + 1);
        if (x.at(e) == 'e' || x.at(e) == 'E') {
          std::size_t k = e + 1;
          if (x.at(k) == '+' || x.at(k) == '-') ++k;
          if (x.digit(k)) e = x.digits(k);
        }
        finish(s, Tok::Number, e);
      } else {
        fail(s, b + 1);
      }
      return;
    case Lead::Quote: string_body(s); return;
    case Lead::DQuote: json_body(s); return;
    case Lead::Dollar: {
      std::size_t e = b + 1;
      while (e < s.len && is_alpha(s.text[e])) ++e;
      if (e == b + 1) {
        fail(s, b + 1);
      } else {
        finish(s, Tok::DollarIdent, e);
      }
      return;
    }
    case Lead::At: at_ident(s); return;
    case Lead::Letter:
      if (!plain_name(s, b + 1)) simple_name(s, b + 1, is_hex(c) ? 1 : 0);
      return;
    case Lead::Multi:
      if (const std::size_t k = match_name_start(s.text + b, s.len - b)) {
        simple_name(s, b + k, 0);
        return;
      }
      fail(s, b + 1);
      return;
    case Lead::Space:
    case Lead::None: fail(s, b + 1); return;
  }
}

}  // namespace

void lex_token(ScanState& s) { step(s); }

void lex_into(std::string_view text, std::vector<Token>& out) {
  out.clear();
  // Tokens are at least a byte and mostly blank-separated: half the length
  // is a close bound that spares the vector most of its regrowth.
  out.reserve(text.size() / 2 + 1);
  ScanState s;
  s.text = reinterpret_cast<const unsigned char*>(text.data());
  s.len = text.size();
  for (;;) {
    step(s);
    if (s.outcome == kEndOfInput) return;
    const Tok kind = s.outcome == kErrorOutcome ? Tok::Error : static_cast<Tok>(s.outcome);
    out.push_back(Token{s.start, s.cursor, kind});
    s.start = s.cursor;
  }
}

std::vector<Token> lex(std::string_view text) {
  std::vector<Token> tokens;
  lex_into(text, tokens);
  return tokens;
}

}  // namespace velid_webdata_odata_query::lexer
