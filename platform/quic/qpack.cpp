/*
 * Converts between QPACK field sections and lists of names and values, with no state kept between
 * calls. Decoding sets up a fresh nghttp3 decoder for the section and collects fields under a size
 * budget; encoding writes the bytes by hand with a prefix-integer helper.
 */
#include "platform/quic/qpack.h"

#include <nghttp3/nghttp3.h>

#include <memory>

namespace platform::quic::qpack {
namespace {

struct DecoderDeleter {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ContextDeleter {
  void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};

// Copies the bytes out, then gives up the reference that came with the emitted field; `buf` must
// not be used afterwards.
std::string take(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  std::string s(reinterpret_cast<const char*>(v.base), v.len);
  nghttp3_rcbuf_decref(buf);
  return s;
}

// Appends an integer with an N-bit prefix; `first` holds the bits above it.
void append_int(std::string& out, std::uint8_t first, int prefix_bits, std::uint64_t v) {
  // With a 3-bit prefix the limit is 7. For `first` 0x20, 5 becomes the single byte 0x25, 10
  // becomes 0x27 0x03, and 7 itself needs the long form, 0x27 0x00.
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  if (v < max_prefix) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  v -= max_prefix;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::expected<Fields, DecodeError> decode(std::span<const std::uint8_t> section, std::size_t max_size) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* raw_dec = nullptr;
  if (nghttp3_qpack_decoder_new(&raw_dec, 0, 0, mem) != 0) return std::unexpected(DecodeError::malformed);
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter> dec(raw_dec);
  nghttp3_qpack_stream_context* raw_ctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&raw_ctx, 0, mem) != 0) return std::unexpected(DecodeError::malformed);
  std::unique_ptr<nghttp3_qpack_stream_context, ContextDeleter> ctx(raw_ctx);

  Fields out;
  std::size_t total = 0;
  const std::uint8_t* p = section.data();
  std::size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec.get(), ctx.get(), &nv, &flags, p, left, 1);
    if (n < 0) return std::unexpected(DecodeError::malformed);
    p += n;
    left -= static_cast<std::size_t>(n);
    // With a table capacity of 0, no later insert could unblock the section, so waiting is
    // pointless.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return std::unexpected(DecodeError::malformed);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      // Both buffers are taken before the size check, so their references are released even when
      // the section is refused.
      std::string name = take(nv.name);
      std::string value = take(nv.value);
      total += name.size() + value.size() + 32;
      if (total > max_size) return std::unexpected(DecodeError::too_large);
      out.emplace_back(std::move(name), std::move(value));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Nothing consumed and nothing emitted means no progress; without this exit a truncated
    // section would loop forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) return std::unexpected(DecodeError::malformed);
  }
  if (left != 0) return std::unexpected(DecodeError::malformed);
  return out;
}

std::string encode(const Fields& fields) {
  std::string out;
  out.push_back(0);  // required insert count 0
  out.push_back(0);  // base 0
  for (const auto& [name, value] : fields) {
    // The Huffman bit stays clear in both prefixes, so the lengths count raw bytes.
    append_int(out, 0x20, 3, name.size());  // literal field line with literal name
    out += name;
    append_int(out, 0x00, 7, value.size());
    out += value;
  }
  return out;
}

}  // namespace platform::quic::qpack
