#include "strict-json/write.h"

#include <array>
#include <charconv>

#include "strict-json/read.h"

namespace strict_json::write {
namespace {

// The letter of `c`'s two-character escape under `set`, or 0 for none.
char short_escape(unsigned char c, ShortEscapes set) {
  if (set == ShortEscapes::none) return 0;
  switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return set == ShortEscapes::all ? 'b' : 0;
    case '\f': return set == ShortEscapes::all ? 'f' : 0;
    default: return 0;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view value, StringStyle style) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t length = read::utf8_length(value.substr(i));
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
        ++i;
      } else {
        out.append(value.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (const char letter = short_escape(c, style.short_escapes); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (c < 0x20 || (c == 0x7F && style.escape_delete)) {
      out += "\\u00";
      out.push_back(kHex[c >> 4U]);
      out.push_back(kHex[c & 0xFU]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::uint64_t magnitude, bool negative) {
  before_value();
  if (negative) out_.push_back('-');
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude);
  out_.append(digits.data(), result.ptr);
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value, style_);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace strict_json::write
