/*
 * Reads JSON text into a flat Document of nodes, or checks and skips it without building anything.
 * read_buffered() chooses by the first byte after whitespace and calls itself for the members of
 * arrays and objects. Numbers try fast_number() first, then go through parse_integer() and its
 * helpers, which pass along a 64-bit significand and a decimal exponent until an integer or a
 * double results. The methods share one input cursor and look at a byte before taking it, so a
 * byte that ends one item is still there for the next step. scratch_ is shared as well and is
 * cleared at the start of each use, so its content does not outlast the next call that needs it.
 */
#include "strict-json/de.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "strict-json/number.h"
#include "strict-json/pow10.h"
#include "strict-json/unexpected.h"

namespace strict_json::de {

using error::ErrorCode;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Takes an int so that -1, the end of input, simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// significand * 10 + digit would not fit 64 bits
bool would_overflow(std::uint64_t significand, int digit) {
  // The limit is 18446744073709551615, so a significand of 1844674407370955161 still takes a 5 but
  // not a 6.
  return significand >= u64_max / 10 &&
         (significand > u64_max / 10 || static_cast<std::uint64_t>(digit) > u64_max % 10);
}

// Adds in 64 bits and clamps, so an absurd exponent stays huge instead of wrapping round to a
// plausible one.
std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  std::int64_t r = static_cast<std::int64_t>(a) + b;
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (r < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

ParserNumber make_float(double f) {
  ParserNumber n{ParserNumber::Kind::Float, {}};
  n.f = f;
  return n;
}

// A scalar node holds 64 raw bits whatever its kind: a double goes in by bit pattern, a negative
// integer as two's complement.
std::size_t push_number(Document& doc, const ParserNumber& n) {
  switch (n.kind) {
    case ParserNumber::Kind::Float: return doc.push_scalar(ValueKind::Float, std::bit_cast<std::uint64_t>(n.f));
    case ParserNumber::Kind::Unsigned: return doc.push_scalar(ValueKind::Unsigned, n.u);
    case ParserNumber::Kind::Signed: return doc.push_scalar(ValueKind::Signed, static_cast<std::uint64_t>(n.i));
  }
  return doc.push_scalar(ValueKind::Null, 0);
}

std::string describe_number(const ParserNumber& n) {
  switch (n.kind) {
    case ParserNumber::Kind::Float: return unexpected::floating(n.f);
    case ParserNumber::Kind::Unsigned: return unexpected::unsigned_integer(n.u);
    case ParserNumber::Kind::Signed: return unexpected::signed_integer(n.i);
  }
  return {};
}

// The common numbers without the general steps (see number::scan_short).
bool fast_number(read::SliceRead& in, bool positive, Document& doc, std::size_t& node) {
  // The scan works on a copy of the index. The reader moves only on success, so after a false the
  // general parser starts at the same digit.
  std::size_t i = in.index();
  number::Short value{};
  if (!number::scan_short(in.input(), i, positive, value)) return false;
  node = doc.push_scalar(value.kind, value.bits);
  in.skip_to(i);
  return true;
}

}  // namespace

Error Reader::fix_position(Error err) const {
  // A position set where the error arose is more exact than the present one, so it is kept.
  if (err.has_position()) return err;
  auto p = read_.position();
  return std::move(err).with_position(p.line, p.column);
}

Status Reader::enter() {
  // Counts down before testing, so a remaining depth of n admits n - 1 more levels. A successful
  // enter() is paired with leave() once the container's members are read.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(ErrorCode::NestingTooDeep));
  return {};
}

// The caller has already taken the first letter and passes the others. What follows the literal is
// not looked at: nullx succeeds here and leaves the x unread.
Status Reader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    int c = read_.next();
    if (c == -1) return std::unexpected(error(ErrorCode::EndInValue));
    if (c != static_cast<unsigned char>(want)) return std::unexpected(error(ErrorCode::LiteralMismatch));
  }
  return {};
}

// ---- numbers ---------------------------------------------------------------

Result<ParserNumber> Reader::parse_integer(bool positive) {
  // A minus sign is already consumed and lives on in the positive flag.
  int c = read_.next();
  if (c == -1) return std::unexpected(error(ErrorCode::EndInValue));
  if (c == '0') {
    // JSON forbids leading zeros, so 01 fails here, while 0, 0.5 and 0e3 go on to parse_number().
    if (is_digit(read_.peek())) return std::unexpected(peek_error(ErrorCode::BadNumber));
    return parse_number(positive, 0);
  }
  if (c < '1' || c > '9') return std::unexpected(error(ErrorCode::BadNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  // Up to 19 digits cannot overflow: those go eight at a time, the rest
  // one by one with the overflow check.
  {
    std::size_t i = read_.index();
    // The bound is a position, not a count: the first digit is already in the significand, so 18
    // more make 19. The min keeps it inside the input.
    number::read_digit_run(read_.input(), i, std::min(read_.input().size(), i + 18), significand);
    read_.skip_to(i);
  }
  for (;;) {
    int d = read_.peek();
    if (!is_digit(d)) break;
    // The digit that does not fit stays unread, so parse_long_integer() counts it as the first
    // dropped one. 18446744073709551616 goes on as 1844674407370955161 with exponent 1.
    if (would_overflow(significand, d - '0')) return parse_long_integer(positive, significand);
    read_.discard();
    significand = significand * 10 + static_cast<std::uint64_t>(d - '0');
  }
  return parse_number(positive, significand);
}

Result<ParserNumber> Reader::parse_number(bool positive, std::uint64_t significand) {
  int c = read_.peek();
  if (c == '.') return parse_decimal(positive, significand, 0);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0);
  ParserNumber n{};
  if (positive) {
    n.kind = ParserNumber::Kind::Unsigned;
    n.u = significand;
  } else if (significand == 0) {
    // Integers have no negative zero, so -0 becomes a double to keep its sign.
    return make_float(-0.0);
  } else if (significand <= (std::uint64_t{1} << 63)) {
    // A magnitude of exactly 2^63 is allowed, as -9223372036854775808 fits. Negating in unsigned
    // arithmetic avoids the signed overflow that value would cause.
    n.kind = ParserNumber::Kind::Signed;
    n.i = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  } else {
    // Below the signed range the value turns into a double and may be rounded.
    return make_float(-static_cast<double>(significand));
  }
  return n;
}

Result<ParserNumber> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    int c = read_.peek();
    if (is_digit(c)) {
      read_.discard();
      // A dropped integer digit still makes the number ten times larger, so it is counted in the
      // exponent.
      exponent = saturating_add(exponent, 1);
      continue;
    }
    if (c == '.') return parse_decimal(positive, significand, exponent);
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return to_float(positive, significand, exponent);
  }
}

Result<ParserNumber> Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent) {
  read_.discard();  // the point
  bool any_digit = false;
  for (;;) {
    int c = read_.peek();
    if (!is_digit(c)) break;
    // The unread digit proves that something follows the point, so this way out needs no any_digit
    // check.
    if (would_overflow(significand, c - '0')) return parse_decimal_overflow(positive, significand, exponent);
    read_.discard();
    significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
    // Taking a fraction digit into the significand is undone by the exponent: 1.25 becomes 125
    // with exponent -2.
    exponent = saturating_add(exponent, -1);
    any_digit = true;
  }
  if (!any_digit) {
    // Tells a text cut off after the point, as in "1.", from a wrong byte there, as in "1.x".
    return std::unexpected(peek_error(read_.at_end() ? ErrorCode::EndInValue : ErrorCode::BadNumber));
  }
  int c = read_.peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return to_float(positive, significand, exponent);
}

// Consumes the fraction digits that no longer fit. Unlike dropped integer digits they do not
// change the scale, so the exponent stays as it is.
Result<ParserNumber> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  while (is_digit(read_.peek())) read_.discard();
  int c = read_.peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return to_float(positive, significand, exponent);
}

Result<ParserNumber> Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
  read_.discard();  // e or E
  bool positive_exp = true;
  if (int s = read_.peek(); s == '+') {
    read_.discard();
  } else if (s == '-') {
    read_.discard();
    positive_exp = false;
  }
  // At least one digit is required after the optional sign, so this one is taken with next() and
  // checked apart from the loop.
  int c = read_.next();
  if (c == -1) return std::unexpected(error(ErrorCode::EndInValue));
  if (!is_digit(c)) return std::unexpected(error(ErrorCode::BadNumber));
  std::int32_t exp = c - '0';
  for (;;) {
    int d = read_.peek();
    if (!is_digit(d)) break;
    read_.discard();
    int digit = d - '0';
    // The largest exponent accepted is 2147483647, hence 214748364 followed by at most a 7.
    if (exp > std::numeric_limits<std::int32_t>::max() / 10 ||
        (exp == std::numeric_limits<std::int32_t>::max() / 10 && digit > 7)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // Joins the written exponent with the shift from the digits: 1.5e3 arrives as 15 with a starting
  // exponent of -1 and ends as 15 with 2, which is 1500.
  std::int32_t final_exp = saturating_add(starting_exp, positive_exp ? std::int64_t{exp} : -std::int64_t{exp});
  return to_float(positive, significand, final_exp);
}

Result<ParserNumber> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  // Just a nonzero number with a huge positive exponent is out of range. 0e9999999999 and
  // 1e-9999999999 both end as zero, with the sign kept, once the remaining digits are consumed.
  if (!zero_significand && positive_exp) return std::unexpected(error(ErrorCode::NumberOverflow));
  while (is_digit(read_.peek())) read_.discard();
  return make_float(positive ? 0.0 : -0.0);
}

Result<ParserNumber> Reader::to_float(bool positive, std::uint64_t significand, std::int32_t exponent) {
  // One multiplication or division by a tabled power of ten: fast, and exact
  // enough for coordinates; integers never come this way.
  double f = static_cast<double>(significand);
  // Widened so that negating the smallest 32-bit exponent cannot overflow.
  std::int64_t e = exponent;
  for (;;) {
    std::int64_t magnitude = e < 0 ? -e : e;
    if (magnitude <= 308) {
      if (e >= 0) {
        f *= detail::pow10_table[magnitude];
        // The exponent may be within the table and the product still too large, as with 10e308.
        if (std::isinf(f)) return std::unexpected(error(ErrorCode::NumberOverflow));
      } else {
        f /= detail::pow10_table[magnitude];
      }
      break;
    }
    // Zero stays zero under any exponent, so 0e400 is valid. The test also ends the loop once
    // repeated division has underflowed; without it an exponent near the 32-bit minimum would take
    // millions of rounds.
    if (f == 0) break;
    // With a significand of at least 1 and an exponent above 308, the value exceeds the largest
    // double.
    if (e >= 0) return std::unexpected(error(ErrorCode::NumberOverflow));
    // Small numbers go down in steps the table can cover: 123 with exponent -310 is divided by
    // 1e308, then by 10^2, giving 1.23e-308.
    f /= 1e308;
    e += 308;
  }
  return make_float(positive ? f : -f);
}

// Checks the form of a number without computing it, after any minus sign has been taken. Range is
// not tested, so 1e999 can be skipped although reading it gives NumberOverflow.
Status Reader::ignore_integer() {
  int c = read_.next();
  if (c == '0') {
    if (is_digit(read_.peek())) return std::unexpected(peek_error(ErrorCode::BadNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(read_.peek())) read_.discard();
  } else {
    return std::unexpected(error(ErrorCode::BadNumber));
  }
  if (read_.peek() == '.') {
    read_.discard();
    if (!is_digit(read_.peek())) return std::unexpected(peek_error(ErrorCode::BadNumber));
    while (is_digit(read_.peek())) read_.discard();
  }
  if (int e = read_.peek(); e == 'e' || e == 'E') {
    read_.discard();
    if (int s = read_.peek(); s == '+' || s == '-') read_.discard();
    if (!is_digit(read_.next())) return std::unexpected(error(ErrorCode::BadNumber));
    while (is_digit(read_.peek())) read_.discard();
  }
  return {};
}

// ---- structure -------------------------------------------------------------

Status Reader::end_seq() {
  // Expects the closing bracket once the elements are done. For a comma it looks one step further,
  // to tell a trailing comma, as in [1,], from a further element.
  int c = skip_whitespace();
  if (c == ']') {
    read_.discard();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(ErrorCode::EndInArray));
  if (c == ',') {
    read_.discard();
    int after = skip_whitespace();
    return std::unexpected(peek_error(after == ']' ? ErrorCode::CommaBeforeClose : ErrorCode::DataAfterValue));
  }
  return std::unexpected(peek_error(ErrorCode::DataAfterValue));
}

Status Reader::end_map() {
  int c = skip_whitespace();
  if (c == '}') {
    read_.discard();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(ErrorCode::EndInObject));
  // Unlike end_seq(), this reports a comma as a trailing one without looking at what follows.
  return std::unexpected(peek_error(c == ',' ? ErrorCode::CommaBeforeClose : ErrorCode::DataAfterValue));
}

Status Reader::finish() {
  // Whitespace is all that may follow the top-level value.
  if (skip_whitespace() != -1) return std::unexpected(peek_error(ErrorCode::DataAfterValue));
  return {};
}

// ---- values ----------------------------------------------------------------

Result<std::size_t> Reader::read_string_node(Document& doc) {
  // The opening quotation mark must already be consumed. Text that is not borrowed has been
  // written to the document's arena, and the flag given to push_string() records which case the
  // offset belongs to.
  auto s = read_.parse_str(doc.arena());
  if (!s) return std::unexpected(std::move(s.error()));
  return doc.push_string(!s->borrowed, s->offset, s->length);
}

// Appends the next value and everything inside it to the document and returns the index of its
// node. A failure can leave part of the value behind in the document.
Result<std::size_t> Reader::read_buffered(Document& doc) {
  int c = skip_whitespace();
  // Numbers, the most common values, before the dispatch on the first byte.
  if (c == '-' || static_cast<unsigned>(c - '0') <= 9) {
    bool positive = c != '-';
    if (!positive) read_.discard();
    if (std::size_t node = 0; fast_number(read_, positive, doc, node)) return node;
    auto n = parse_integer(positive);
    if (!n) return std::unexpected(std::move(n.error()));
    return push_number(doc, *n);
  }
  switch (c) {
    case -1: return std::unexpected(peek_error(ErrorCode::EndInValue));
    case 'n':
      read_.discard();
      if (auto st = expect_literal("ull"); !st) return std::unexpected(std::move(st.error()));
      return doc.push_scalar(ValueKind::Null, 0);
    case 't':
    case 'f': {
      read_.discard();
      bool value = c == 't';
      if (auto st = expect_literal(value ? "rue" : "alse"); !st) return std::unexpected(std::move(st.error()));
      return doc.push_scalar(ValueKind::Bool, value ? 1 : 0);
    }
    case '"': read_.discard(); return read_string_node(doc);
    case '[': {
      // The bracket is still unread here, so a nesting error is raised before the container is
      // entered or its node pushed.
      if (auto st = enter(); !st) return std::unexpected(std::move(st.error()));
      read_.discard();
      // The node goes in ahead of its elements, when their number is not yet known; close()
      // supplies the count at the end. Nested values find their place by being appended in reading
      // order.
      std::size_t at = doc.push_container(ValueKind::Array);
      std::size_t count = 0;
      ArrayCursor cursor;
      for (;;) {
        auto more = has_next_element(cursor);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = read_buffered(doc);
        if (!element) return element;
        ++count;
      }
      leave();
      if (auto st = end_seq(); !st) return std::unexpected(std::move(st.error()));
      doc.close(at, count);
      return at;
    }
    case '{': {
      if (auto st = enter(); !st) return std::unexpected(std::move(st.error()));
      read_.discard();
      std::size_t at = doc.push_container(ValueKind::Object);
      std::size_t count = 0;
      ObjectCursor cursor;
      for (;;) {
        auto more = has_next_key(cursor);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        read_.discard();  // the key's quotation mark
        // Keys are plain string nodes placed before their values. {"a":1} gives an object, a
        // string and a number, with a count of 1, since pairs are counted and not nodes.
        if (auto key = read_string_node(doc); !key) return key;
        if (auto st = expect_colon(); !st) return std::unexpected(std::move(st.error()));
        if (auto value = read_buffered(doc); !value) return value;
        ++count;
      }
      leave();
      if (auto st = end_map(); !st) return std::unexpected(std::move(st.error()));
      doc.close(at, count);
      return at;
    }
    default: return std::unexpected(peek_error(ErrorCode::ValueExpected));
  }
}

Result<BufferedValue> Reader::read_document(Document& doc) {
  // Earlier contents are gone even if reading then fails. Text after the value is not checked
  // here; that is the job of finish().
  doc.clear();
  auto root = read_buffered(doc);
  if (!root) return std::unexpected(std::move(root.error()));
  return doc.root();
}

Result<std::string> Reader::read_string() {
  int c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error(ErrorCode::EndInValue));
  if (c != '"') return std::unexpected(peek_invalid_type("a string"));
  read_.discard();
  scratch_.clear();
  auto s = read_.parse_str(scratch_);
  if (!s) return std::unexpected(std::move(s.error()));
  // Returns a copy, because the text may lie in scratch_, which the next call overwrites.
  return std::string(read_.text(*s, scratch_));
}

Status Reader::skip_value() {
  // Iterative: the brackets that are open sit on a stack in scratch, so a
  // skipped value may nest as deep as the input allows without recursion.
  scratch_.clear();
  char open = 0;  // innermost open bracket, 0 for none
  // Consumes a key and its colon, leaving the cursor before the value. It runs after an opening
  // brace and after a comma inside an object.
  auto key_then_colon = [this]() -> Status {
    int k = skip_whitespace();
    if (k != '"') return std::unexpected(peek_error(k == -1 ? ErrorCode::EndInObject : ErrorCode::KeyNotString));
    read_.discard();
    if (auto st = read_.ignore_str(); !st) return st;
    int colon = skip_whitespace();
    if (colon != ':')
      return std::unexpected(peek_error(colon == -1 ? ErrorCode::EndInObject : ErrorCode::ColonExpected));
    read_.discard();
    return {};
  };
  for (;;) {
    // One value.
    int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case -1: return std::unexpected(peek_error(ErrorCode::EndInValue));
      case 'n':
      case 't':
      case 'f': {
        read_.discard();
        std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto st = expect_literal(rest); !st) return st;
        break;
      }
      case '-':
        read_.discard();
        if (auto st = ignore_integer(); !st) return st;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto st = ignore_integer(); !st) return st;
        break;
      case '"':
        read_.discard();
        if (auto st = read_.ignore_str(); !st) return st;
        break;
      case '[':
      case '{':
        // The stack holds the outer brackets, not the innermost: after [{ it contains the [ while
        // open is the {.
        if (open != 0) scratch_.push_back(open);
        open = static_cast<char>(c);
        read_.discard();
        opened = true;
        break;
      default: return std::unexpected(peek_error(ErrorCode::ValueExpected));
    }
    // An empty container may close right after its opening bracket and nowhere else. After a comma
    // a value or key is demanded, so [1,] fails with ValueExpected and {"a":1,} with KeyNotString.
    if (opened) {
      int first = skip_whitespace();
      char close = open == '[' ? ']' : '}';
      if (first == -1) return std::unexpected(peek_error(open == '[' ? ErrorCode::EndInArray : ErrorCode::EndInObject));
      if (first != close) {
        if (open == '{') {
          if (auto st = key_then_colon(); !st) return st;
        }
        continue;  // the first member's value
      }
      read_.discard();
      // An empty stack means that the bracket just closed was the outermost one.
      if (scratch_.empty()) {
        open = 0;
      } else {
        open = scratch_.back();
        scratch_.pop_back();
      }
    }
    // After a complete value: a comma, or closing brackets.
    for (;;) {
      // With no bracket open the requested value is complete, which for a scalar is at once.
      // Whatever follows it stays unread.
      if (open == 0) return {};
      int next = skip_whitespace();
      char close = open == '[' ? ']' : '}';
      if (next == -1) return std::unexpected(peek_error(open == '[' ? ErrorCode::EndInArray : ErrorCode::EndInObject));
      if (next == ',') {
        read_.discard();
        if (open == '{') {
          if (auto st = key_then_colon(); !st) return st;
        }
        // Leaves the inner loop alone; the outer one then reads the value after the comma.
        break;
      }
      if (next != close) {
        return std::unexpected(
            peek_error(open == '[' ? ErrorCode::CommaOrBracketExpected : ErrorCode::CommaOrBraceExpected));
      }
      // A closed container is itself a finished value, so the loop goes on with the bracket around
      // it. In [{"a":1}] the } brings back the [ from the stack, and the ] then empties open and
      // ends the skip.
      read_.discard();
      if (scratch_.empty()) {
        open = 0;
      } else {
        open = scratch_.back();
        scratch_.pop_back();
      }
    }
  }
}

// Builds the error for a value of the wrong type. Scalars are read in full so that the message can
// name them, and if one is malformed its syntax error is returned instead. Arrays and objects are
// named by their bracket, without reading their contents.
Error Reader::peek_invalid_type(std::string_view expected) {
  int c = read_.peek();
  std::string description;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      read_.discard();
      std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto st = expect_literal(rest); !st) return std::move(st.error());
      description = c == 'n' ? std::string(unexpected::null) : unexpected::boolean(c == 't');
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) read_.discard();
      auto n = parse_integer(positive);
      if (!n) return std::move(n.error());
      description = describe_number(*n);
      break;
    }
    case '"': {
      read_.discard();
      scratch_.clear();
      auto s = read_.parse_str(scratch_);
      if (!s) return std::move(s.error());
      description = unexpected::string(read_.text(*s, scratch_));
      break;
    }
    case '[': description = unexpected::sequence; break;
    case '{': description = unexpected::map; break;
    default: return peek_error(ErrorCode::ValueExpected);
  }
  // The new error has no position yet, so it gets the reader's present one: just past a scalar, or
  // at the bracket of a container.
  return fix_position(Error::invalid_type(description, expected));
}

}  // namespace strict_json::de
