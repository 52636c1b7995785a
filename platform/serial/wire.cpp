/*
 * Holds the slower half of the byte reader and writer: buffer growth, byte-by-byte varint
 * decoding, UTF-8 checks and text decoding. The inline paths in the header come here near the end
 * of the input or for forms they don't handle, with the position still at the start of the value.
 * A text is a varint header, holding its byte length above a two-bit encoding code, followed by
 * its bytes; decoded texts come out as UTF-8 for all encodings.
 */
#include "platform/serial/wire.h"

namespace platform::serial {

std::unexpected<Error> ByteWriter::text_too_long(std::size_t size) {
  return fail(ErrorKind::encode_error, "text of " + std::to_string(size) + " bytes is too long to encode");
}

void ByteWriter::make_room(std::size_t n) {
  // This must precede the size computation, since a stale length would leave a gap before the next
  // byte. For growth, 60 written bytes in a 64-byte buffer with 10 more requested give max(70,
  // 128, ...), so at least 128.
  if (out_.size() < len_) len_ = out_.size();  // the vector was moved out or cut from outside
  // Double, and use whatever capacity a caller reserved.
  out_.resize(std::max({len_ + n, 2 * out_.size(), out_.capacity(), std::size_t{64}}));
}

std::unexpected<Error> ByteReader::invalid_utf8() { return fail(ErrorKind::encoding_error, "invalid UTF-8 string"); }

Result<uint32_t> ByteReader::var_u32_checked() {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    v |= static_cast<uint32_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  // Reached when the fifth byte still has its continuation bit set. Input that ends sooner fails
  // in u8() with the out-of-bounds error instead.
  return fail(ErrorKind::invalid_data, "var_u32 overflow");
}

Result<uint64_t> ByteReader::var_u64_checked() {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    v |= static_cast<uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  // Eight groups fill 56 bits, so the ninth byte supplies the top eight and its high bit is data,
  // not a continuation. Eight 0x80 bytes and then 0x01 give 2^56.
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  return v | (static_cast<uint64_t>(*b) << 56);
}

Result<uint64_t> ByteReader::text_header_checked() {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    v |= static_cast<uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  // Five groups fill 35 bits, which leaves one bit for the sixth byte in this 36-bit form.
  if (*b > 1) return fail(ErrorKind::invalid_data, "var_u36_small overflow");
  return v | (static_cast<uint64_t>(*b) << 35);
}

bool valid_utf8(std::string_view s) {
  if (all_ascii(s)) return true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit before its continuation bytes are read.
    if (i + static_cast<std::size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point: E0 80 80 decodes to 0 and fails the 0x800 limit. ED
    // A0 80 decodes to 0xD800 and fails as a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

namespace {
// Does not check its argument; callers pass Latin-1 bytes, joined pairs up to 0x10FFFF, or units
// with surrogates already replaced. For example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

Result<std::string> ByteReader::text(bool validate_utf8) {
  auto h = text_header();
  if (!h) return std::unexpected(h.error());
  const uint64_t code = *h & 3;
  const uint64_t len = *h >> 2;
  if (code == 3) return fail(ErrorKind::encoding_error, "wrong encoding value: 3");
  // Compared in 64 bits before narrowing or allocating, so a huge claimed length costs no memory.
  if (len > remaining()) return out_of_bounds(pos_, static_cast<std::size_t>(len), data_.size());
  const auto* p = data_.data() + pos_;
  const auto n = static_cast<std::size_t>(len);
  // Advancing before validation leaves the position after the text even when its UTF-8 is
  // rejected; text_into does the same.
  pos_ += n;
  if (code == 2) {
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    if (validate_utf8 && !valid_utf8(text)) return invalid_utf8();
    return Result<std::string>(std::in_place, text);
  }
  std::string out;
  if (code == 0) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
    return out;
  }
  // UTF-16 little-endian; an odd last byte is ignored, an unpaired surrogate becomes U+FFFD.
  const std::size_t units = n / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    // The unit bound protects the read of the second half. Units D83D and DE00 join as 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, and the extra increment consumes the second one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t lo = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

Result<void> ByteReader::text_into_general(std::string& out, bool validate_utf8) {
  auto t = text(validate_utf8);
  if (!t) return std::unexpected(t.error());
  // Assigned only on success, so this path leaves the caller's string alone on an error.
  out = std::move(*t);
  return {};
}

// Applies the header and length checks of text() but does not look at the bytes, so malformed
// UTF-8 is skipped without an error.
Result<void> ByteReader::skip_text() {
  auto h = text_header();
  if (!h) return std::unexpected(h.error());
  if ((*h & 3) == 3) return fail(ErrorKind::encoding_error, "wrong encoding value: 3");
  const uint64_t len = *h >> 2;
  if (len > remaining()) return out_of_bounds(pos_, static_cast<std::size_t>(len), data_.size());
  pos_ += static_cast<std::size_t>(len);
  return {};
}

}  // namespace platform::serial
