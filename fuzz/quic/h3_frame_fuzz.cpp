// HTTP/3 bytes as a peer sends them: the first byte picks a stream kind
// (request, control, unidirectional preamble), the rest is walked frame by
// frame the way the server reads it, decoding SETTINGS and QPACK sections.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"

using namespace platform::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::size_t pos = 0;
  if (mode == 2) {
    // Unidirectional preamble: stream type, then a session id for WebTransport.
    auto type = h3::read_varint(in, pos);
    if (!type) return 0;
    if (*type == h3::stream_type::webtransport) {
      (void)h3::read_varint(in, pos);
      return 0;
    }
  }
  bool first = true;
  while (pos < in.size()) {
    auto fh = h3::read_frame_header(in.subspan(pos));
    if (!fh) break;
    if (fh->length > in.size() - pos - fh->header_size) break;
    auto payload = in.subspan(pos + fh->header_size, static_cast<std::size_t>(fh->length));
    if (fh->type == h3::frame_type::settings || (mode == 1 && first)) {
      if (auto s = h3::parse_settings(payload)) (void)s->has_flag(h3::setting::enable_webtransport);
    } else if (fh->type == h3::frame_type::headers) {
      (void)qpack::decode(payload, 16 * 1024);
    }
    (void)h3::is_reserved_http2_frame(fh->type);
    pos += fh->header_size + static_cast<std::size_t>(fh->length);
    first = false;
  }
  return 0;
}
