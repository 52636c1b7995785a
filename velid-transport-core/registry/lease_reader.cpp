// The lease record's reader: one pass over the bytes, no tree; unknown
// members are skipped without being stored.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velid-transport-core/registry/records.h"

namespace velid_transport_core::registry {
namespace {

// An index below this number means the same member in kNames, kRequired and the switch in
// member(), so the three must change together. The order is also the element order of the array
// form.
constexpr std::size_t kMembers = 18;
constexpr std::array<std::string_view, kMembers> kNames = {"endpoint_id",
                                                           "contract_id",
                                                           "service",
                                                           "version",
                                                           "lease_expires_epoch_ms",
                                                           "lease_seq",
                                                           "alpn",
                                                           "serialization_modes",
                                                           "feature_flags",
                                                           "relay_url",
                                                           "direct_addrs",
                                                           "load",
                                                           "language_runtime",
                                                           "velid_version",
                                                           "policy_realm",
                                                           "health_status",
                                                           "tags",
                                                           "updated_at_epoch_ms"};
// Applies to the object form only: a member marked false may be absent and then keeps the value a
// new EndpointLease gives it. The array form needs every element.
constexpr std::array<bool, kMembers> kRequired = {true,  true,  true,  true,  true,  true,  true, false, false,
                                                  false, false, false, false, false, false, true, false, true};
// Nesting a skipped value may use; deeper input is refused, not recursed into.
constexpr int kMaxDepth = 128;
constexpr std::string_view kExpected = "struct EndpointLease";

// A recursive-descent parser over a borrowed view. The parsing helpers advance `pos_` and return
// false once `err_` is filled, so a caller just passes the false on and read() hands the error
// out. The position is not rewound and the error is moved away, so one Reader serves one read.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Accepts the record as an object with named members or as an array in kNames order. A failure
  // returns only the error, and the partly filled lease is dropped.
  std::expected<EndpointLease, DecodeError> read() {
    skip_ws();
    EndpointLease lease;
    if (peek() == '{') {
      if (!read_object(lease)) return std::unexpected(std::move(err_));
    } else if (peek() == '[') {
      if (!read_array(lease)) return std::unexpected(std::move(err_));
    } else {
      if (at_end()) return fail("EOF while parsing a value");
      std::string found;
      if (!describe(found)) return std::unexpected(std::move(err_));
      return fail(fmt::format("invalid type: {}, expected {}", found, kExpected));
    }
    skip_ws();
    // Only whitespace may follow the record; a second value after it is an error.
    if (!at_end()) return fail("trailing characters");
    return lease;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  DecodeError err_;

  bool at_end() const { return pos_ >= in_.size(); }
  // Returns a zero byte at the end, so the scanning loops stop there without a bounds check of
  // their own. A real zero byte in the input looks the same, which is why at_end() decides whether
  // a message speaks of EOF.
  char peek() const { return at_end() ? '\0' : in_[pos_]; }
  void skip_ws() {
    while (!at_end() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
  }

  bool set_error(std::string message) {
    std::size_t line = 1;
    std::size_t column = 0;
    const std::size_t upto = std::min(pos_, in_.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    err_ = DecodeError{fmt::format("{} at line {} column {}", message, line, column), line, column};
    return false;
  }
  // The variant for read(), whose result is an expected and not a bool.
  std::unexpected<DecodeError> fail(std::string message) {
    set_error(std::move(message));
    return std::unexpected(std::move(err_));
  }

  bool expect_literal(std::string_view word) {
    // A word cut short by the end of input gives a shorter substr and so fails here too.
    if (in_.substr(pos_, word.size()) != word) return set_error("expected value");
    pos_ += word.size();
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate; the escape handling in string() sees
  // to that. 0x20AC takes the three-byte branch and becomes E2 82 AC.
  static bool append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // Reads the four digits after the 'u' of an escape, each shifting the earlier ones up by four
  // bits: "20AC" gives 0x20AC. Digits may be of either case.
  bool hex4(std::uint32_t& v) {
    if (pos_ + 4 > in_.size()) return set_error("EOF while parsing a string");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return set_error("invalid escape");
      }
    }
    return true;
  }

  // Length of the UTF-8 sequence starting at pos_, 0 when it is not one.
  std::size_t utf8_length() const {
    // Reads the byte at `pos_` at once, so the caller must have ruled out the end of input. The
    // cast keeps bytes from 0x80 up from turning negative where char is signed.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in_[pos_ + i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    // A sequence cut off by the end of input is invalid, and the loop below may then read all its
    // bytes.
    if (pos_ + n > in_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past 0x10FFFF. E0 80 80 decodes to 0, which is
    // below 0x800, and ED A0 80 decodes to 0xD800, so both give 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return 0;
    }
    return n;
  }

  // At a '"': reads the string into `out` (or only checks it when null).
  bool string(std::string* out) {
    ++pos_;
    std::string scratch;
    // With a null `out` the text goes to a scratch string dropped on return, so skipped strings
    // pass exactly the same checks as stored ones.
    std::string& s = out != nullptr ? *out : scratch;
    s.clear();
    for (;;) {
      if (at_end()) return set_error("EOF while parsing a string");
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Without the cast, bytes of multi-byte characters would be negative where char is signed
      // and be refused here as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Copies one whole character at a time, so no byte of a multi-byte sequence is examined as
        // a quote or backslash.
        const std::size_t n = utf8_length();
        if (n == 0) return set_error("invalid unicode code point");
        s.append(in_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (at_end()) return set_error("EOF while parsing a string");
      const char e = in_[pos_++];
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes, so meeting one here is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (in_.substr(pos_, 2) != "\\u") return set_error("unexpected end of hex escape");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(cp, s);
          break;
        }
        default: return set_error("invalid escape");
      }
    }
  }

  // A JSON number's text, checked against the grammar; `integral` when it
  // has neither fraction nor exponent.
  bool number(std::string_view& text, bool& integral) {
    const std::size_t start = pos_;
    integral = true;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: for "012" the scan ends after the 0, and the caller then fails
    // on the 1 where it wants a separator.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return set_error("invalid number");
    }
    if (peek() == '.') {
      // The form decides, not the value: "1.0" and "1e3" are both non-integral, and integer()
      // refuses them.
      integral = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return set_error("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return set_error("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    // The text is a view into the input, so nothing is copied for numbers that are only skipped.
    text = in_.substr(start, pos_ - start);
    return true;
  }

  // What the value at pos_ is, for an invalid-type message; consumes it.
  bool describe(std::string& found) {
    const char c = peek();
    if (c == 'n') {
      found = "null";
      return expect_literal("null");
    }
    if (c == 't') {
      found = "boolean `true`";
      return expect_literal("true");
    }
    if (c == 'f') {
      found = "boolean `false`";
      return expect_literal("false");
    }
    if (c == '"') {
      std::string s;
      // A malformed value reports its own syntax error in place of the invalid-type message.
      if (!string(&s)) return false;
      found = fmt::format("string \"{}\"", s);
      return true;
    }
    // The opening bracket is enough to name the value. The contents aren't read, since the caller
    // ends in an error anyway.
    if (c == '{') {
      found = "map";
      return true;
    }
    if (c == '[') {
      found = "sequence";
      return true;
    }
    std::string_view text;
    bool integral = false;
    if (!number(text, integral)) return false;
    found = fmt::format("{} `{}`", integral ? "integer" : "floating point", text);
    return true;
  }

  // Checks a value of any type and steps past it. read_object() starts it at depth 0 and each
  // nested value adds one, so depth 128 is still read and 129 is refused.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return set_error("recursion limit exceeded");
    skip_ws();
    const char c = peek();
    if (at_end()) return set_error("EOF while parsing a value");
    if (c == '"') return string(nullptr);
    if (c == 'n') return expect_literal("null");
    if (c == 't') return expect_literal("true");
    if (c == 'f') return expect_literal("false");
    if (c == '{' || c == '[') {
      // Objects and arrays share the loop below; they differ in the closing bracket and in the key
      // and colon read before each value.
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      skip_ws();
      // The empty case is handled apart because, inside the loop, a value must follow each comma:
      // a closing bracket right after a comma is an error.
      if (peek() == close) {
        ++pos_;
        return true;
      }
      for (;;) {
        skip_ws();
        if (c == '{') {
          if (peek() != '"') return set_error("key must be a string");
          if (!string(nullptr)) return false;
          skip_ws();
          if (peek() != ':') return set_error("expected `:`");
          ++pos_;
        }
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return true;
        }
        return set_error(at_end() ? "EOF while parsing a value" : "expected `,` or closing bracket");
      }
    }
    std::string_view text;
    bool integral = false;
    return number(text, integral);
  }

  // Called when the next character can't start the wanted type. For a string "x" where a number
  // belongs, the message reads: invalid type: string "x", expected i32.
  bool invalid_type(std::string_view expected) {
    if (at_end()) return set_error("EOF while parsing a value");
    const std::size_t at = pos_;
    std::string found;
    if (!describe(found)) return false;
    // describe() has moved on, so the position is put back to make the error point at the start of
    // the value.
    pos_ = at;
    return set_error(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool text(std::string& out) {
    if (peek() != '"') return invalid_type("a string");
    return string(&out);
  }

  // Null clears the member. Any other value must be a string, and the message for a wrong type
  // says just that, without mentioning null.
  bool opt_text(std::optional<std::string>& out) {
    if (peek() == 'n') {
      out.reset();
      return expect_literal("null");
    }
    std::string s;
    // Parses into a local string first, so `out` is unchanged when the string is malformed.
    if (!text(s)) return false;
    out = std::move(s);
    return true;
  }

  // Null is not accepted in place of a list; an empty list is written as an empty pair of
  // brackets.
  bool list(std::vector<std::string>& out) {
    if (peek() != '[') return invalid_type("a sequence");
    ++pos_;
    out.clear();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string s;
      // Every element must be a string. After a comma this call also refuses a closing bracket, so
      // a trailing comma fails.
      if (!text(s)) return false;
      out.push_back(std::move(s));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return set_error(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  template <typename T>
  bool integer(T& out, std::string_view type) {
    const char c = peek();
    // Checks the first character before number() runs, so a string or null yields an invalid-type
    // message and not a complaint about number syntax.
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(type);
    const std::size_t at = pos_;
    std::string_view t;
    bool integral = false;
    if (!number(t, integral)) return false;
    if (!integral) {
      // Going back to the first digit or sign makes the error point at the number's start, as the
      // range error below does.
      pos_ = at;
      return set_error(fmt::format("invalid type: floating point `{}`, expected {}", t, type));
    }
    T v{};
    // from_chars also does the range check for T: 2147483648 fits an i64 but fails for an i32, and
    // is then reported as an invalid value.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) {
      if (t == "-0") {
        out = 0;
        return true;
      }
      pos_ = at;
      return set_error(fmt::format("invalid value: integer `{}`, expected {}", t, type));
    }
    out = v;
    return true;
  }

  bool load(std::optional<float>& out) {
    if (peek() == 'n') {
      out.reset();
      return expect_literal("null");
    }
    const char c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("f32");
    std::string_view t;
    bool integral = false;
    if (!number(t, integral)) return false;
    // The nearest 32-bit float of the decimal text (strtof rounds directly,
    // not through a double).
    const std::string copy(t);
    const float v = std::strtof(copy.c_str(), nullptr);
    // strtof returns infinity for a number too large for a float, so "1e39" is refused here. One
    // too small, such as "1e-60", becomes 0 and is accepted.
    if (!std::isfinite(v)) return set_error("number out of range");
    out = v;
    return true;
  }

  // Reads the value at `pos_` into the member with index `i` of kNames. Both the object and the
  // array form come through here, so their type rules are the same. Leading whitespace must be
  // skipped already.
  bool member(std::size_t i, EndpointLease& l) {
    switch (i) {
      case 0: return text(l.endpoint_id);
      case 1: return text(l.contract_id);
      case 2: return text(l.service);
      case 3: return integer(l.version, "i32");
      case 4: return integer(l.lease_expires_epoch_ms, "i64");
      case 5: return integer(l.lease_seq, "i64");
      case 6: return text(l.alpn);
      case 7: return list(l.serialization_modes);
      case 8: return list(l.feature_flags);
      case 9: return opt_text(l.relay_url);
      case 10: return list(l.direct_addrs);
      case 11: return load(l.load);
      case 12: return opt_text(l.language_runtime);
      case 13: return text(l.velid_version);
      case 14: return opt_text(l.policy_realm);
      case 15: return text(l.health_status);
      case 16: return list(l.tags);
      case 17: return integer(l.updated_at_epoch_ms, "i64");
      default: return false;
    }
  }

  // Starts at the opening brace. Members may come in any order; which of them were present is
  // tracked in `seen` and checked against kRequired after the closing brace.
  bool read_object(EndpointLease& l) {
    ++pos_;
    std::array<bool, kMembers> seen{};
    skip_ws();
    if (peek() != '}') {
      for (;;) {
        skip_ws();
        if (peek() != '"') return set_error(at_end() ? "EOF while parsing an object" : "key must be a string");
        std::string name;
        if (!string(&name)) return false;
        skip_ws();
        if (peek() != ':') return set_error(at_end() ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        skip_ws();
        // kMembers serves as the "not found" index, since valid ones end at kMembers - 1.
        std::size_t index = kMembers;
        for (std::size_t i = 0; i < kMembers; ++i) {
          // The name is compared after its escapes were decoded, so a member name written with
          // escapes still matches.
          if (kNames[i] == name) index = i;
        }
        if (index == kMembers) {
          // Unknown members are only checked for syntax, so a record with additional members still
          // reads. Repeats among them go unnoticed, as `seen` covers known names alone.
          if (!skip_value(0)) return false;
        } else {
          // A repeated known member is an error, so neither the first nor the last value silently
          // wins.
          if (seen[index]) return set_error(fmt::format("duplicate field `{}`", kNames[index]));
          seen[index] = true;
          if (!member(index, l)) return false;
        }
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') break;
        return set_error(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
      }
    }
    ++pos_;
    for (std::size_t i = 0; i < kMembers; ++i) {
      // With several members missing, the one earliest in kNames is reported, whatever the input's
      // order.
      if (kRequired[i] && !seen[i]) return set_error(fmt::format("missing field `{}`", kNames[i]));
    }
    return true;
  }

  // Elements are matched by position, so each one must be present, including those the object form
  // may omit. An optional text or the load can be given as null.
  bool read_array(EndpointLease& l) {
    ++pos_;
    for (std::size_t i = 0; i < kMembers; ++i) {
      skip_ws();
      if (peek() == ']') {
        // `i` is the number of elements read so far: an array closed after two valid strings
        // reports invalid length 2, expected struct EndpointLease with 18 elements.
        return set_error(fmt::format("invalid length {}, expected {} with {} elements", i, kExpected, kMembers));
      }
      if (i != 0) {
        if (peek() != ',') return set_error(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
      }
      if (at_end()) return set_error("EOF while parsing a list");
      if (!member(i, l)) return false;
    }
    skip_ws();
    // A comma here means additional elements; unlike unknown members of an object, they are
    // refused.
    if (peek() != ']') return set_error(at_end() ? "EOF while parsing a list" : "trailing characters");
    ++pos_;
    return true;
  }
};

}  // namespace

// The lease and the error hold their own strings, so `bytes` needs to live only until the call
// returns.
std::expected<EndpointLease, DecodeError> read_lease(std::string_view bytes) { return Reader(bytes).read(); }

}  // namespace velid_transport_core::registry
