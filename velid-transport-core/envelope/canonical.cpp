/*
 * Writes and reads the primitives the envelopes are built from: varints, zigzag integers, strings,
 * byte fields and string lists. Writers append to the caller's vector, and the composite ones go
 * through write_varint for their lengths and counts. Readers take the position by reference and
 * move it past what they consume, so calls must follow the order in which the values were written.
 * A reader that fails may already have moved the position, so the caller should abandon the input.
 */
#include "velid-transport-core/envelope/canonical.h"

#include <fmt/format.h>

#include <optional>

namespace velid_transport_core::canonical {
namespace {

std::string eof(std::uint64_t need, std::size_t at, std::size_t have) {
  return fmt::format("canonical: unexpected EOF (need {} bytes at offset {}, have {})", need, at, have);
}

// The offset of the first byte that is not well-formed UTF-8 (overlongs,
// surrogates and code points past U+10FFFF refused), or none.
std::optional<std::string> utf8_fault(Input s) {
  // i stands on the first byte of a sequence at the top of each pass.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    // ASCII needs no further check. For the longer forms, n counts the continuation bytes and min
    // is the smallest code point that needs that length.
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // i + n indexes the last continuation byte, so this refusal keeps the loop below inside the
    // input.
    if (i + n >= s.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n + 1, i);
    }
    i += n + 1;
  }
  return std::nullopt;
}

}  // namespace

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last. 130
// becomes 82 01, and 0 still takes one byte.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Interleaves the signs so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2, 3. The
// left shift is done unsigned; v >> 63 is all ones for a negative value and flips every bit.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// The low bit carries the sign: 13 gives 6 ^ -1 = -7.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

void write_signed(std::vector<std::uint8_t>& out, std::int64_t value) { write_varint(out, zigzag(value)); }

// The low two bits of the header are always 10, which read_string checks before it takes the rest
// as the length.
void write_string(std::vector<std::uint8_t>& out, std::string_view text) {
  write_varint(out, static_cast<std::uint64_t>(text.size()) * 4 + 2);
  out.insert(out.end(), text.begin(), text.end());
}

// The length is written plainly here, without the string header's factor of 4 and its marker bits.
void write_bytes_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_string_list(std::vector<std::uint8_t>& out, const std::vector<std::string>& items) {
  write_varint(out, items.size());
  out.push_back(kListElementHeader);
  for (const auto& s : items) write_string(out, s);
}

// Accepts padded forms such as 80 00 for 0; the envelope readers refuse those by re-encoding the
// value.
Result<std::uint64_t> read_varint(Input in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return std::unexpected(eof(1, pos, in.size()));
    const std::uint8_t b = in[pos];
    // Nine bytes supply 63 bits, so the tenth can add only bit 63. Anything above 1 would overflow
    // or continue further.
    if (i == 9 && b > 1) return std::unexpected(std::string("canonical: varint exceeds u64 range"));
    ++pos;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(std::string("canonical: varint exceeds u64 range"));
}

Result<std::string> read_string(Input in, std::size_t& pos) {
  auto header = read_varint(in, pos);
  if (!header) return std::unexpected(header.error());
  if ((*header & 3) != 2) {
    return std::unexpected(fmt::format("canonical: string header has non-UTF8 encoding bits (header={:#x})", *header));
  }
  const std::uint64_t len = *header / 4;
  // read_varint never leaves pos beyond the input, so the subtraction cannot wrap, and a huge
  // length is refused before it is narrowed to size_t.
  if (len > in.size() - pos) return std::unexpected(eof(len, pos, in.size()));
  const Input bytes = in.subspan(pos, static_cast<std::size_t>(len));
  if (auto fault = utf8_fault(bytes)) return std::unexpected("canonical: invalid UTF-8 in string: " + *fault);
  pos += static_cast<std::size_t>(len);
  return std::string(bytes.begin(), bytes.end());
}

Result<std::uint64_t> read_list_header(Input in, std::size_t& pos) {
  auto count = read_varint(in, pos);
  if (!count) return count;
  if (pos >= in.size()) return std::unexpected(eof(1, pos, in.size()));
  const std::uint8_t h = in[pos];
  if (h != kListElementHeader) {
    return std::unexpected(
        fmt::format("canonical: list element header mismatch (got {:#x}, expected {:#x})", h, kListElementHeader));
  }
  ++pos;
  return count;
}

}  // namespace velid_transport_core::canonical
