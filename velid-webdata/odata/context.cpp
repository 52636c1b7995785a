/*
 * Turns the context values sent with a request into typed values, and writes such values into
 * filter text. `raw_context` picks the text from the request, and `parse_context` has `Reader`
 * split it into key and item pairs, casts each to its declared type and checks the required ones.
 * `bind_text` replaces the names of context values, user values and the subject with what
 * `literal` prints, so quoting and escaping are decided in one place. `count_check` stands apart
 * and extends a query plan with a row count and a check on it. Failures come back as error values
 * for the caller to pass on.
 */
#include "velid-webdata/odata/context.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "velid-webdata/ir/utf8.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::context {

namespace {

using error::ODataError;
using velid_webdata_ir::types::ScalarType;
using SK = ScalarType::Kind;

constexpr std::string_view kHeader = "Velid-Context";
// Compared exactly, case included, with the percent-decoded parameter name in `raw_context`.
constexpr std::string_view kParameter = "velid-context";

// For text that breaks the grammar. The message and target name the header even when the text came
// from the query parameter, because the reader doesn't know its source.
ODataError syntax(std::string message) {
  return ODataError::invalid_request(std::string(kHeader) + ": " + std::move(message))
      .with_target(std::string(kHeader));
}
// For text that parsed but whose values don't fit the declaration. No prefix is added, as the
// callers' messages already name the value.
ODataError typing(std::string message) {
  return ODataError::invalid_request(std::move(message)).with_target(std::string(kHeader));
}
// Status 431 is used for each size limit here: bytes of text, number of entries, and length of the
// query parameter.
ODataError too_large(std::string message) {
  return ODataError::make(431, "RequestHeaderFieldsTooLarge", std::move(message));
}

// Plain ASCII comparisons, so the result depends neither on the locale nor on the sign of char.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }
// The HTTP token characters plus `:` and `/`, which Structured Fields also allows inside a token.
bool token_char(char c) {
  return alpha(c) || digit(c) || std::string_view("!#$%&'*+-./:^_|~`").find(c) != std::string_view::npos;
}

// A recursive-descent reader over the dictionary text.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader; keys and texts are copied out as
  // strings.
  explicit Reader(std::string_view text) : t_(text) {}

  // Reads `key=value, key=value` from start to end. Empty or blank text gives an empty list, not
  // an error.
  std::expected<Members, ODataError> dictionary() {
    Members out;
    skip_blanks();
    while (i_ < t_.size()) {
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      // A key without `=` stands for true, so `a` and `a=?1` read alike.
      Item value = true;
      if (peek('=')) {
        ++i_;
        auto v = peek('(') ? inner_list() : bare_item();
        if (!v) return std::unexpected(std::move(v.error()));
        value = std::move(*v);
      }
      if (auto ok = parameters(); !ok) return std::unexpected(std::move(ok.error()));
      // A repeated key keeps its last value and moves to the end: `a=1, b=2, a=3` gives b=2, a=3.
      // Erasing before the limit check lets a full list still take a repeat.
      std::erase_if(out, [&](const auto& m) { return m.first == *key; });
      if (out.size() == kMaxMembers) {
        return std::unexpected(
            too_large(std::string(kHeader) + " has more than " + std::to_string(kMaxMembers) + " entries"));
      }
      out.emplace_back(std::move(*key), std::move(value));
      skip_blanks();
      if (i_ == t_.size()) break;
      if (!peek(',')) {
        return std::unexpected(ODataError::invalid_request(std::string(kHeader) +
                                                           " is not a Structured Fields dictionary: `,` expected at "
                                                           "offset " +
                                                           std::to_string(i_))
                                   .with_target(std::string(kHeader)));
      }
      ++i_;
      skip_blanks();
      // The loop condition alone would accept `a=1,`, so the end of text after a comma is caught
      // here.
      if (i_ == t_.size()) {
        return std::unexpected(
            ODataError::invalid_request(std::string(kHeader) + " ends with `,`").with_target(std::string(kHeader)));
      }
    }
    return out;
  }

 private:
  // False at the end of the text, so callers need no bounds check of their own.
  bool peek(char c) const { return i_ < t_.size() && t_[i_] == c; }
  // Tabs count as blanks only around dictionary entries; inside lists and after `;` only spaces
  // are skipped.
  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  void skip_spaces() {
    while (peek(' ')) ++i_;
  }

  // Stops at the first character that can't belong to a key. `aB=1` reads the key `a` with value
  // true, and `dictionary` then fails at offset 1, where it expects a comma.
  std::expected<std::string, ODataError> read_key() {
    if (i_ >= t_.size() || !(lower(t_[i_]) || t_[i_] == '*')) {
      return std::unexpected(syntax("a key (lower case) expected at offset " + std::to_string(i_)));
    }
    const std::size_t start = i_;
    while (i_ < t_.size() &&
           (lower(t_[i_]) || digit(t_[i_]) || std::string_view("_-.*").find(t_[i_]) != std::string_view::npos)) {
      ++i_;
    }
    return std::string(t_.substr(start, i_ - start));
  }

  // Parameters are checked for syntax and then dropped; they don't reach the members.
  std::expected<void, ODataError> parameters() {
    while (peek(';')) {
      ++i_;
      skip_spaces();
      if (auto key = read_key(); !key) return std::unexpected(std::move(key.error()));
      if (peek('=')) {
        ++i_;
        if (auto v = bare_item(); !v) return std::unexpected(std::move(v.error()));
      }
    }
    return {};
  }

  // Called with `(` as the current character. The contents must be well formed, but the list is
  // reduced to an Unsupported mark, which `typed` refuses with a message about the value, not the
  // syntax.
  std::expected<Item, ODataError> inner_list() {
    ++i_;
    for (;;) {
      skip_spaces();
      if (i_ >= t_.size()) return std::unexpected(syntax("an unterminated inner list"));
      if (peek(')')) {
        ++i_;
        break;
      }
      if (auto v = bare_item(); !v) return std::unexpected(std::move(v.error()));
      if (auto ok = parameters(); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = parameters(); !ok) return std::unexpected(std::move(ok.error()));
    return Item(Unsupported{"an inner list"});
  }

  std::expected<Item, ODataError> quoted() {
    // Steps over the opening quote and keeps its offset for the error messages.
    const std::size_t start = i_++;
    std::string out;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return Item(std::move(out));
      if (c == '\\') {
        // Only `\"` and `\\` are escapes; a backslash before anything else, or at the end, is an
        // error.
        if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\\')) {
          return std::unexpected(syntax("a bad escape in the string at offset " + std::to_string(start)));
        }
        out += t_[i_++];
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        return std::unexpected(syntax("a string holds only printable ASCII"));
      } else {
        out += c;
      }
    }
    return std::unexpected(syntax("an unterminated string at offset " + std::to_string(start)));
  }

  // Accepts integers of up to 15 digits, and decimals with up to 12 digits before the point and 1
  // to 3 after it. `-` alone and `12.` are refused.
  std::expected<Item, ODataError> number() {
    const std::size_t start = i_;
    if (peek('-')) ++i_;
    const std::size_t digits_at = i_;
    while (i_ < t_.size() && digit(t_[i_])) ++i_;
    const std::size_t int_digits = i_ - digits_at;
    if (int_digits == 0) return std::unexpected(syntax("a number expected at offset " + std::to_string(start)));
    if (peek('.')) {
      ++i_;
      const std::size_t frac_at = i_;
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
      const std::size_t frac = i_ - frac_at;
      if (int_digits > 12 || frac == 0 || frac > 3) {
        return std::unexpected(syntax("a malformed decimal at offset " + std::to_string(start)));
      }
      // The decimal stays text, so no digit is lost to floating point before the cast.
      return Item(Decimal{std::string(t_.substr(start, i_ - start))});
    }
    // 15 digits always fit an int64. Leading zeros count towards the limit, and `007` reads as 7.
    if (int_digits > 15) {
      return std::unexpected(syntax("an integer longer than 15 digits at offset " + std::to_string(start)));
    }
    const std::string_view text = t_.substr(start, i_ - start);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(syntax("`" + std::string(text) + "` is not an integer"));
    }
    return Item(v);
  }

  // The first character decides the kind of value, so each branch can rely on it being there.
  std::expected<Item, ODataError> bare_item() {
    if (i_ >= t_.size()) return std::unexpected(syntax("a value expected at offset " + std::to_string(i_)));
    const char c = t_[i_];
    if (c == '"') return quoted();
    if (c == '-' || digit(c)) return number();
    if (c == '?') {
      const std::size_t start = i_;
      if (i_ + 1 < t_.size() && (t_[i_ + 1] == '0' || t_[i_ + 1] == '1')) {
        // Once both characters are consumed, the digit lies just behind the position.
        i_ += 2;
        return Item(t_[i_ - 1] == '1');
      }
      return std::unexpected(syntax("a boolean is ?0 or ?1 (offset " + std::to_string(start) + ")"));
    }
    if (alpha(c) || c == '*') {
      const std::size_t start = i_;
      while (i_ < t_.size() && token_char(t_[i_])) ++i_;
      return Item(Token{std::string(t_.substr(start, i_ - start))});
    }
    // The mark is followed by an ordinary value, which is read for its syntax and then discarded.
    // `@1700000000` is read as a number and reported as a date.
    if (c == '%' || c == '@') {
      ++i_;
      if (auto v = bare_item(); !v) return v;
      return Item(Unsupported{c == '%' ? "a display string" : "a date"});
    }
    // The content isn't inspected, because `typed` refuses a byte sequence whatever it holds.
    // Without a closing colon the rest of the text is consumed.
    if (c == ':') {
      const std::size_t close = t_.find(':', i_ + 1);
      i_ = close == std::string_view::npos ? t_.size() : close + 1;
      return Item(Unsupported{"a byte sequence"});
    }
    return std::unexpected(syntax("a value expected at offset " + std::to_string(i_)));
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Used for messages only; kinds not listed fall back to the string name.
std::string_view type_name(const ScalarType& t) {
  switch (t.kind) {
    case SK::Boolean: return "Edm.Boolean";
    case SK::Int64: return "Edm.Int64";
    case SK::Decimal: return "Edm.Decimal";
    case SK::Date: return "Edm.Date";
    case SK::Guid: return "Edm.Guid";
    default: return "Edm.String";
  }
}

// The text an item was written as, for the cast and its message; none for kinds without one.
std::optional<std::string> item_text(const Item& item, bool numbers) {
  if (const auto* s = std::get_if<std::string>(&item)) return *s;
  if (const auto* t = std::get_if<Token>(&item)) return t->text;
  // With `numbers` false, a numeric item has no text, which keeps an unquoted 5 from passing as a
  // string.
  if (!numbers) return std::nullopt;
  if (const auto* d = std::get_if<Decimal>(&item)) return d->text;
  if (const auto* i = std::get_if<std::int64_t>(&item)) return std::to_string(*i);
  return std::nullopt;
}

// Matches an item to its declared type without loose conversions: 1 is not a Boolean, and "1" is
// not an Int64. A string may be quoted or a bare token, so `a=abc` and `a="abc"` give the same
// value.
std::expected<Value, std::string> typed(const ScalarType& type, const Item& item) {
  if (const auto* u = std::get_if<Unsupported>(&item)) {
    return std::unexpected(std::string(u->kind) + " is not a context value (values are scalars)");
  }
  const std::string expected = std::string(type_name(type)) + " expected";
  switch (type.kind) {
    case SK::Boolean:
      if (const auto* b = std::get_if<bool>(&item)) return Value::boolean(*b);
      return std::unexpected(expected);
    case SK::Int64:
      if (const auto* i = std::get_if<std::int64_t>(&item)) return Value::int64(*i);
      return std::unexpected(expected);
    case SK::String:
      if (auto t = item_text(item, false)) return Value::string(velid_webdata_ir::shared_str::SharedStr(*t));
      return std::unexpected(expected);
    case SK::Decimal:
    case SK::Date:
    case SK::Guid: {
      // A Decimal must be written as a number, a Date or Guid as text. A date needs quotes: in
      // `d=2024-01-31` the reader takes 2024 as a number and then fails at offset 6.
      const bool numbers = type.kind == SK::Decimal;
      const bool number = std::holds_alternative<std::int64_t>(item) || std::holds_alternative<Decimal>(item);
      if (numbers != number) return std::unexpected(expected);
      const auto text = item_text(item, numbers);
      if (!text) return std::unexpected(expected);
      auto v =
          velid_webdata_ir::value::cast_scalar(Value::string(velid_webdata_ir::shared_str::SharedStr(*text)), type);
      // A cast that yields null is refused like a failed one, so a malformed value can't turn into
      // a null.
      if (!v || v->is_null()) {
        return std::unexpected("`" + *text + "` is not a valid " + std::string(type_name(type)));
      }
      return std::move(*v);
    }
    default: return std::unexpected(expected);
  }
}

}  // namespace

// A context already set on the request wins, and the query is then not looked at. No value at all
// is returned as nullopt, which differs from a parameter that is present but empty.
std::expected<std::optional<std::string>, ODataError> raw_context(const engine::request::Request& request) {
  if (request.context) return request.context;
  std::string_view target = request.target;
  // Without `#`, `find` gives npos and the whole target is kept.
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string query;
  for (const char c : target.substr(q + 1)) {
    // `+` must become an escaped blank before decoding; afterwards it could not be told from a
    // `%2B`, which means a real plus.
    if (c == '+') {
      query += "%20";
    } else {
      query += c;
    }
  }
  std::optional<std::string> found;
  std::string_view rest = query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = item.find('=');
    // Names are decoded before comparison, so `velid%2Dcontext` matches too. A name that doesn't
    // decode is passed over, as it isn't this parameter.
    auto name = percent::decode(item.substr(0, eq));
    if (name && *name == kParameter) {
      const std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      // Bounds the still encoded text, with each `+` already grown to three characters, before
      // decoding it. The decoded text meets its own limit in `parse_members`.
      if (raw.size() > kMaxParameter) {
        return std::unexpected(too_large(std::string(kParameter) + " exceeds " + std::to_string(kMaxText) + " bytes"));
      }
      auto value = percent::decode(raw);
      if (!value) {
        return std::unexpected(
            ODataError::invalid_query(std::string(kParameter) + " is not percent-encoded correctly"));
      }
      // Two occurrences are an error, even with equal values, so neither is silently preferred.
      if (found) {
        return std::unexpected(ODataError::invalid_query(std::string(kParameter) + " is given more than once")
                                   .with_target(std::string(kParameter)));
      }
      found = std::move(*value);
    }
    if (amp == std::string_view::npos) break;
  }
  return found;
}

std::expected<Members, ODataError> parse_members(std::string_view text) {
  if (text.size() > kMaxText) {
    return std::unexpected(too_large(std::string(kHeader) + " is " + std::to_string(text.size()) + " bytes; at most " +
                                     std::to_string(kMaxText) + " are accepted"));
  }
  return Reader(text).dictionary();
}

// Without text the member list is empty, but the check for required values still runs. Optional
// values that were not sent are left out of the result, not stored as null.
std::expected<std::map<std::string, Value>, ODataError> parse_context(
    const velid_webdata_catalog::config::RequestContext& declared, const std::optional<std::string>& text) {
  Members members;
  if (text) {
    auto parsed = parse_members(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    members = std::move(*parsed);
  }
  std::map<std::string, Value> out;
  for (const auto& [key, item] : members) {
    const auto* d = declared.value(key);
    // A key the service doesn't declare fails the request, so a misspelt name is reported rather
    // than ignored.
    if (d == nullptr) return std::unexpected(typing("`" + key + "` is not a context value this service declares"));
    auto v = typed(d->type, item);
    if (!v) return std::unexpected(typing("context value `" + key + "`: " + v.error()));
    // The reader has already dropped repeated keys, so each key is inserted once.
    out.emplace(key, std::move(*v));
  }
  for (const auto& d : declared.values) {
    if (d.required && !out.contains(d.name.str())) {
      return std::unexpected(typing("the context value `" + d.name.str() + "` is required"));
    }
  }
  return out;
}

namespace {

// `$` and `.` count as name characters so that `$user` and `context.region` each form one run. `/`
// does not, so path segments are separate runs.
bool ident_char(std::uint32_t cp) {
  if (cp == '$' || cp == '.' || cp == '_') return true;
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto t = static_cast<UCharCategory>(u_charType(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The bound text of one run of name characters, or none when it names a
// value the request does not have.
std::optional<std::string> bound_run(std::string_view run,
                                     const velid_webdata_rewrite::policy::gate::RequestFacts& facts,
                                     const std::optional<std::string_view>& subject) {
  // The prefix `context.` is 8 characters long, so `context.region` looks up `region`; `user.`
  // takes 5 below.
  if (run.starts_with("context.")) {
    auto v = facts.context_value(run.substr(8));
    if (!v) return std::nullopt;
    return literal(*v);
  }
  if (run.starts_with("user.")) {
    auto v = facts.user_value(run.substr(5));
    if (!v) return std::nullopt;
    return literal(*v);
  }
  if (run == "$user") {
    if (!subject) return std::nullopt;
    return literal(Value::string(velid_webdata_ir::shared_str::SharedStr(std::string(*subject))));
  }
  // Property names, operators and numbers pass through unchanged.
  return std::string(run);
}

}  // namespace

// With region EU and subject ann, `Region eq context.region and Owner eq $user` becomes `Region eq
// 'EU' and Owner eq 'ann'`. Output is not scanned again, so a value that itself contains
// `context.x` stays plain text.
std::string bind_text(std::string_view filter, const velid_webdata_rewrite::policy::gate::RequestFacts& facts,
                      const std::optional<std::string_view>& subject) {
  std::string out;
  out.reserve(filter.size());
  bool missing = false;
  std::size_t i = 0;
  while (i < filter.size()) {
    if (filter[i] == '\'') {
      // A string literal, doubled quotes included, runs to its closing quote.
      std::size_t j = i + 1;
      while (j < filter.size()) {
        if (filter[j] == '\'') {
          // A doubled quote belongs to the literal, so `'it''s context.x'` is copied whole and
          // nothing inside it is bound. An unclosed literal runs to the end of the filter.
          if (j + 1 < filter.size() && filter[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.append(filter.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 0;
    const auto cp = velid_webdata_ir::utf8::decode(filter, i, len);
    if (!cp || len == 0 || !ident_char(*cp)) {
      // Moves on by at least one byte, so text that can't be decoded is copied through and the
      // loop can't stall.
      const std::size_t n = len == 0 ? 1 : len;
      out.append(filter.substr(i, n));
      i += n;
      continue;
    }
    const std::size_t start = i;
    // The first pass decodes the character already accepted above, so the run is never empty and
    // `i` advances.
    while (i < filter.size()) {
      const auto next = velid_webdata_ir::utf8::decode(filter, i, len);
      if (!next || len == 0 || !ident_char(*next)) break;
      i += len;
    }
    const std::string_view run = filter.substr(start, i - start);
    // A run after `/` is a path segment, not a reference: `Order/context.x` is kept as written.
    if (start > 0 && filter[start - 1] == '/') {
      out.append(run);
      continue;
    }
    auto bound = bound_run(run, facts, subject);
    if (!bound) {
      missing = true;
      continue;
    }
    out += *bound;
  }
  // One missing value turns the entire filter into `false`, not just its own comparison. Otherwise
  // `not` or `or` around that comparison could still let rows through.
  return missing ? std::string("false") : out;
}

// Writes a value as OData filter text that can stand in an expression as it is.
std::string literal(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Boolean: return v.as_bool() ? "true" : "false";
    case K::Int64: return std::to_string(v.as_int64());
    case K::Decimal: return v.as_decimal().to_string();
    case K::String: {
      // The OData parser reads percent escapes in the texts it is given, so a
      // `%` is written as its escape, as the expression printer writes it.
      std::string text = "'";
      for (const char c : v.as_string().view()) {
        if (c == '%') {
          text += "%25";
          continue;
        }
        text += c;
        // Doubling the quote keeps it from ending the literal early: `it's` becomes `'it''s'`.
        if (c == '\'') text += '\'';
      }
      return text + "'";
    }
    // Rows, collections and JSON get no literal form here and are written as null.
    case K::Row:
    case K::Rows:
    case K::Collection:
    case K::Json: return "null";
    default: break;
  }
  // The IR's typed literal with its type prefix taken off: date'2024-01-31'
  // is 2024-01-31; durations and binaries keep theirs, as OData writes them.
  std::string text = velid_webdata_ir::value::to_string(v);
  const bool whole = v.kind() == K::Duration || v.kind() == K::Binary;
  const std::size_t first = text.find('\'');
  // For date'2024-01-31' the length is 16 and the first quote is at 4, so 16 - 4 - 2 = 10
  // characters are taken from position 5. Text without quotes is returned unchanged.
  if (!whole && text.size() >= 2 && text.back() == '\'' && first != std::string::npos && first + 1 < text.size()) {
    text = text.substr(first + 1, text.size() - first - 2);
  }
  return text;
}

// Puts an Aggregate on top of `input` that counts its rows, and over it a Check that compares the
// count with `threshold`. The plan is taken by value and handed back, so the caller must go on
// with the returned plan and id.
std::expected<std::pair<velid_webdata_ir::plan::Plan, velid_webdata_ir::id::PlanId>, error::ODataError> count_check(
    velid_webdata_ir::plan::Plan plan, velid_webdata_ir::id::PlanId input, velid_webdata_ir::expr::CompareOp op,
    std::int64_t threshold, const CountRule& rule) {
  namespace ir = velid_webdata_ir;
  namespace node = ir::plan::node;
  ir::plan::Measure count;
  // The Field below finds the count by this name, so both must stay the same.
  count.name = ir::shared_str::SharedStr("n");
  count.func.kind = ir::plan::AggFunc::Kind::Count;
  // The empty group list makes this one count over the whole input.
  auto counted = plan.add(node::Aggregate{input, {}, {std::move(count)}});
  if (!counted) return std::unexpected(error::from_plan_build_error(counted.error()));
  auto n = plan.expr(ir::expr::Field{std::nullopt, {ir::shared_str::SharedStr("n")}});
  if (!n) return std::unexpected(error::from_build_error(n.error()));
  // The expressions are added to the same plan that holds the nodes, since their ids have meaning
  // only within it.
  auto limit = plan.expr(ir::expr::Literal{Value::int64(threshold)});
  if (!limit) return std::unexpected(error::from_build_error(limit.error()));
  auto compared = plan.expr(ir::expr::Compare{op, std::nullopt, *n, *limit});
  if (!compared) return std::unexpected(error::from_build_error(compared.error()));
  ir::plan::CheckRule check;
  check.name = rule.name;
  check.code = rule.code;
  check.kind = rule.kind;
  check.when = *compared;
  check.message = rule.message;
  auto id = plan.add(node::Check{*counted, {std::move(check)}, std::nullopt});
  if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
  // The id is that of the Check, the new top node, not of the input passed in.
  return std::pair{std::move(plan), *id};
}

}  // namespace velid_webdata_odata::context
