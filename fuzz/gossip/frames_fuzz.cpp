// A gossip neighbour that sends arbitrary bytes, cut into arbitrary reads.
// The stream is cut into frames under a topic's limit, and each frame is
// decoded as its kind says. Nothing may crash; no frame past the limit is
// returned and nothing past one frame and one read is buffered; a broken
// stream stays broken; what the decoders accept encodes back to the same
// bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/gossip/gossip.h"
#include "platform/gossip/wire.h"

using namespace platform::gossip;
using platform::crypto::ByteView;

namespace {

constexpr std::size_t kLimit = 1 + 32 + kDefaultMaxMessageSize;

void check_frame(ByteView f) {
  if (f.empty() || f.size() > kLimit) std::abort();
  const ByteView body = f.subspan(1);
  switch (static_cast<wire::Kind>(f[0])) {
    case wire::Kind::join:
      if (wire::decode_join(f).has_value() != (f.size() == 33)) std::abort();
      break;
    case wire::Kind::message:
      if (auto m = wire::decode_message(body, kDefaultMaxMessageSize)) {
        if (m->content.size() != body.size() - 32 || m->content.size() > kDefaultMaxMessageSize) std::abort();
      }
      break;
    case wire::Kind::neighbours:
      if (auto shared = wire::decode_neighbours(body)) {
        const auto again = wire::encode_neighbours(*shared);
        if (again.size() != body.size() || !std::equal(again.begin(), again.end(), body.begin())) std::abort();
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read delivers.
  const std::size_t read = 1 + data[0] % 64;
  ByteView in(data + 1, size - 1);
  wire::FrameBuffer buf(kLimit);
  while (!in.empty()) {
    const ByteView chunk = in.first(std::min(read, in.size()));
    in = in.subspan(chunk.size());
    buf.push(chunk);
    if (buf.buffered() > 4 + kLimit + read) std::abort();
    while (auto f = buf.pop()) check_frame(*f);
    if (buf.broken()) {
      buf.push(in);
      if (buf.pop() || buf.buffered() != 0) std::abort();
      break;
    }
  }
  return 0;
}
