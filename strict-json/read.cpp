/*
 * Scans JSON strings, decodes their escapes, checks UTF-8 and turns a byte index into a line and
 * column. When the header's fast path meets anything but plain ASCII, parse_str_full starts over
 * from the same index and alternates skip_to_escape with parse_escape, which appends decoded text
 * to the caller's buffer. The scanning methods share index_, and error() computes its position
 * from it, so where index_ stands when an error is built decides the column reported. ignore_str
 * visits the same stops but keeps no text.
 */
#include "strict-json/read.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace strict_json::read {

using error::ErrorCode;

namespace {

using detail::load_le64;
using detail::repeat;

// Must accept the same bytes as detail::stop_mask, because skip_to_escape switches between the
// two. Bytes from 0x80 up are not stops; is_utf8 judges them once the string is complete.
bool is_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: the caller has to rule out surrogates and values above 0x10FFFF. For 0xE9 the
// two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& buf, std::uint32_t cp) {
  if (cp < 0x80) {
    buf.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    buf.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    buf.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    buf.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    buf.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// The lead byte fixes the length and may narrow the range of the second byte only; later bytes may
// be anything from 0x80 to 0xBF.
std::size_t utf8_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII. They end in the
  // final else, as does a continuation byte with no lead.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Has to precede the reads of byte(1) and beyond, which would run past a sequence cut short by
  // the end of the text.
  if (text.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return len;
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n && (load_le64(reinterpret_cast<const char*>(p + i)) & repeat(0x80)) == 0) i += 8;
    // The word loop can end exactly at n, where p[i] would be out of bounds.
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Position SliceRead::position_of_index(std::size_t i) const {
  i = std::min(i, input_.size());
  std::string_view head = input_.substr(0, i);
  auto nl = head.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  auto lines =
      static_cast<std::uint64_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  return Position{1 + lines, i - start};
}

// The extra one counts the byte being looked at as if it were consumed.
Position SliceRead::peek_position() const { return position_of_index(std::min(index_ + 1, input_.size())); }

// Does not move when already on a stop byte, so an empty string or two adjacent escapes work.
void SliceRead::skip_to_escape() {
  const std::size_t n = input_.size();
  if (index_ >= n || is_stop(static_cast<unsigned char>(input_[index_]))) return;
  ++index_;
  const char* data = input_.data();
  while (index_ + 8 <= n) {
    std::uint64_t w = load_le64(data + index_);
    std::uint64_t mask = detail::stop_mask(w);
    if (mask != 0) {
      // The load puts the first byte in the lowest lane, so trailing zeros count bytes: a lowest
      // set bit of 23 gives 23 / 8 = 2, the third byte.
      index_ += static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      return;
    }
    index_ += 8;
  }
  while (index_ < n && !is_stop(static_cast<unsigned char>(data[index_]))) ++index_;
}

Result<StrRef> SliceRead::parse_str_full(std::string& buf) {
  std::size_t start = index_;
  // The buffer may already hold earlier text, so the result is an offset from here; an offset also
  // survives a reallocation.
  const std::size_t buf_start = buf.size();
  bool escaped = false;
  for (;;) {
    skip_to_escape();
    if (index_ >= input_.size()) return std::unexpected(error(ErrorCode::EndInString));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      StrRef ref;
      if (!escaped) {
        ref = StrRef{true, start, index_ - start};
      } else {
        // Adds the run after the last escape. For a\nb the buffer gets "a", the newline, then "b",
        // and the length is 3.
        buf.append(input_.substr(start, index_ - start));
        ref = StrRef{false, buf_start, buf.size() - buf_start};
      }
      // Consumed before the UTF-8 check, so InvalidUtf8 is reported at the closing quotation mark.
      ++index_;
      if (!is_utf8(text(ref, buf))) return std::unexpected(error(ErrorCode::InvalidUtf8));
      return ref;
    }
    if (c == '\\') {
      buf.append(input_.substr(start, index_ - start));
      escaped = true;
      ++index_;
      if (auto st = parse_escape(buf); !st) return std::unexpected(std::move(st.error()));
      start = index_;
      continue;
    }
    // Steps over the control byte so that the column names it.
    ++index_;
    return std::unexpected(error(ErrorCode::ControlCharacter));
  }
}

Status SliceRead::parse_escape(std::string& buf) {
  int c = next();
  switch (c) {
    case -1: return std::unexpected(error(ErrorCode::EndInString));
    case '"': buf.push_back('"'); return {};
    case '\\': buf.push_back('\\'); return {};
    case '/': buf.push_back('/'); return {};
    case 'b': buf.push_back('\b'); return {};
    case 'f': buf.push_back('\f'); return {};
    case 'n': buf.push_back('\n'); return {};
    case 'r': buf.push_back('\r'); return {};
    case 't': buf.push_back('\t'); return {};
    case 'u': return parse_unicode_escape(buf);
    default: return std::unexpected(error(ErrorCode::BadEscape));
  }
}

Result<std::uint16_t> SliceRead::decode_hex_escape() {
  // Relies on index_ never exceeding the input size; the unsigned difference would wrap otherwise.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return std::unexpected(error(ErrorCode::EndInString));
  }
  std::uint32_t n = 0;
  bool bad = false;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(input_[index_ + static_cast<std::size_t>(k)]));
    if (h < 0) bad = true;
    n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  // All four bytes are consumed even when one is bad, so the error falls on the fourth, not on the
  // offending digit.
  index_ += 4;
  if (bad) return std::unexpected(error(ErrorCode::BadEscape));
  return static_cast<std::uint16_t>(n);
}

Status SliceRead::parse_unicode_escape(std::string& buf) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(ErrorCode::LoneSurrogate));
  if (n < 0xD800 || n > 0xDFFF) {
    push_utf8(buf, n);
    return {};
  }
  // A high surrogate must be followed by a low one, written as an escape.
  for (char want : {'\\', 'u'}) {
    // A mismatching byte is consumed too, and the error names it.
    int c = next();
    if (c == -1) return std::unexpected(error(ErrorCode::EndInString));
    if (c != want) return std::unexpected(error(ErrorCode::SurrogateEscapeExpected));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  std::uint32_t m = *second;
  if (m < 0xDC00 || m > 0xDFFF) return std::unexpected(error(ErrorCode::LoneSurrogate));
  // Each half carries ten bits. For d83d and de00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000
  // gives 0x1F600.
  push_utf8(buf, 0x10000 + ((n - 0xD800) << 10) + (m - 0xDC00));
  return {};
}

Status SliceRead::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (index_ >= input_.size()) return std::unexpected(error(ErrorCode::EndInString));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      int e = next();
      // Checks the form of an escape without decoding it; valid ones leave the switch and the scan
      // goes on.
      switch (e) {
        case -1: return std::unexpected(error(ErrorCode::EndInString));
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          auto h = decode_hex_escape();
          if (!h) return std::unexpected(std::move(h.error()));
          break;
        }
        default: return std::unexpected(error(ErrorCode::BadEscape));
      }
      continue;
    }
    return std::unexpected(error(ErrorCode::ControlCharacter));
  }
}

}  // namespace strict_json::read
