/*
 * Builds gossip frames and cuts them back out of a byte stream. Received bytes go through
 * FrameBuffer::push, and pop() hands out one frame without its length, kind byte first.
 * decode_join takes that frame as it is, while decode_message and decode_neighbours expect the
 * kind already removed.
 */
#include "platform/gossip/wire.h"

#include <algorithm>

namespace platform::gossip::wire {

namespace {

// Most significant byte first: 258 becomes 0, 0, 1, 2.
void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

crypto::Bytes frame(Kind kind, crypto::ByteView a, crypto::ByteView b) {
  crypto::Bytes out;
  out.reserve(5 + a.size() + b.size());
  // The length counts the kind but not itself: a join with its 32-byte topic says 33 and takes 37
  // bytes.
  put_u32(out, static_cast<std::uint32_t>(1 + a.size() + b.size()));
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void FrameBuffer::push(crypto::ByteView bytes) {
  if (broken_) return;
  // Bytes already popped are dropped here, so consecutive pops only advance at_.
  if (at_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<crypto::Bytes> FrameBuffer::pop() {
  if (broken_ || buffered() < 4) return std::nullopt;
  std::size_t len = 0;
  for (std::size_t i = 0; i < 4; ++i) len = (len << 8) | buf_[at_ + i];
  // Checked before the body arrives, so a huge claimed length is never waited for. Zero has no
  // room for a kind.
  if (len == 0 || len > limit_) {
    broken_ = true;
    buf_.clear();
    at_ = 0;
    return std::nullopt;
  }
  // at_ has not moved, so the next pop reads the same header again.
  if (buffered() < 4 + len) return std::nullopt;
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(at_ + 4);
  crypto::Bytes body(from, from + static_cast<std::ptrdiff_t>(len));
  at_ += 4 + len;
  return body;
}

std::optional<std::array<std::uint8_t, 32>> decode_join(crypto::ByteView frame) {
  if (frame.size() != 33 || frame[0] != static_cast<std::uint8_t>(Kind::join)) return std::nullopt;
  std::array<std::uint8_t, 32> topic{};
  std::copy_n(frame.begin() + 1, 32, topic.begin());
  return topic;
}

std::optional<Message> decode_message(crypto::ByteView body, std::size_t max_content) {
  // The first test keeps the unsigned subtraction from wrapping.
  if (body.size() < 32 || body.size() - 32 > max_content) return std::nullopt;
  Message m;
  std::copy_n(body.begin(), 32, m.id.begin());
  // A view into `body`, which must outlive the message.
  m.content = body.subspan(32);
  return m;
}

crypto::Bytes encode_neighbours(const std::vector<Shared>& shared) {
  crypto::Bytes body;
  std::uint8_t count = 0;
  // Placeholder, overwritten once the number of entries written is known.
  body.push_back(0);
  for (const Shared& s : shared) {
    if (count == kMaxShared) break;
    if (s.address.size() > kMaxAddress) continue;
    body.insert(body.end(), s.id.bytes().begin(), s.id.bytes().end());
    body.push_back(static_cast<std::uint8_t>(s.address.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(s.address.size()));
    body.insert(body.end(), s.address.begin(), s.address.end());
    ++count;
  }
  body[0] = count;
  return body;
}

std::optional<std::vector<Shared>> decode_neighbours(crypto::ByteView body) {
  if (body.empty() || body[0] > kMaxShared) return std::nullopt;
  std::vector<Shared> out;
  std::size_t at = 1;
  for (std::size_t i = 0; i < body[0]; ++i) {
    // `at` never passes the end, so the subtraction cannot wrap; 34 is an id plus its address
    // length.
    if (body.size() - at < 34) return std::nullopt;
    auto id = p2p::EndpointId::from_bytes(body.subspan(at, 32));
    const std::size_t len = (std::size_t{body[at + 32]} << 8) | body[at + 33];
    at += 34;
    if (!id || len > kMaxAddress || body.size() - at < len) return std::nullopt;
    out.push_back({*id, std::string(body.begin() + static_cast<std::ptrdiff_t>(at),
                                    body.begin() + static_cast<std::ptrdiff_t>(at + len))});
    at += len;
  }
  if (at != body.size()) return std::nullopt;
  return out;
}

}  // namespace platform::gossip::wire
