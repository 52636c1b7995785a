// The byte formats of an HTTP exchange relayed over one tunnel stream: the
// request head a peer sends (after a 4-byte little-endian length) and the
// response head the node answers with. All integers are little-endian.
//
//   request head:  u8 1 | u8 version | u32 m | method | u32 u | uri | header block
//   response head: u8 1 | u8 version | u16 status | header block
//   header block:  u32 count | count × (u32 len | name | u32 len | value)
//
// Version codes: 0 HTTP/0.9, 1 HTTP/1.0, 2 HTTP/1.1, 3 HTTP/2, 4 HTTP/3; a
// decoder reads 5 and above as HTTP/1.1. Names travel lower case, one entry
// per value.
//
//   auto head = decode_request_head(bytes);   // or "unexpected end of head", "invalid method", ...
//   auto out = encode_response_head(ResponseHead{200, HttpVersion::http1_1, headers});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace velid_expose::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using platform::http::HeaderField;

enum class HttpVersion : std::uint8_t { http0_9 = 0, http1_0 = 1, http1_1 = 2, http2 = 3, http3 = 4 };

// A failure of the codec: its message, and the parser's own error for
// methods, URIs and header names and values.
struct CodecError {
  std::string message;
  std::optional<std::string> cause;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};
template <typename T>
using Result = std::expected<T, CodecError>;

struct RequestHead {
  std::string method;
  std::string uri;
  HttpVersion version = HttpVersion::http1_1;
  std::vector<HeaderField> headers;  // lower-case names, in the order sent
};

struct ResponseHead {
  std::uint16_t status = 200;
  HttpVersion version = HttpVersion::http1_1;
  std::vector<HeaderField> headers;
};

// Heads declaring more header pairs than this are refused whole.
inline constexpr std::uint32_t kMaxHeaderCount = 24'576;

// A cursor over the head bytes.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  Result<std::uint32_t> u32();
  // `n` bytes from the position on.
  Result<ByteView> take(std::uint32_t n);
  Result<void> finish() const;
  std::size_t position() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

Result<RequestHead> decode_request_head(ByteView bytes);
Result<Bytes> encode_response_head(const ResponseHead& head);
Result<std::vector<HeaderField>> read_headers(Reader& reader);
Result<void> put_headers(Bytes& out, const std::vector<HeaderField>& headers);

// The transport's version for a decoded one (HTTP/0.9 is served as 1.0).
platform::http::Version to_http(HttpVersion v);
HttpVersion from_http(platform::http::Version v);

}  // namespace velid_expose::codec
