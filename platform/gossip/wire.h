// Gossip frames as bytes: how a stream is cut into frames and what each
// frame's body holds (the layout is in gossip.h). No network here, so the
// decoding can be driven with arbitrary bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/p2p/endpoint.h"

namespace platform::gossip::wire {

enum class Kind : std::uint8_t { join = 1, message = 2, neighbours = 3 };

inline constexpr std::size_t kMaxShared = 32;  // neighbours told to a joiner
inline constexpr std::size_t kMaxAddress = 512;
// The largest neighbours frame, its kind included.
inline constexpr std::size_t kNeighboursFrame = 2 + kMaxShared * (32 + 2 + kMaxAddress);

// length u32 | kind | a | b.
crypto::Bytes frame(Kind kind, crypto::ByteView a, crypto::ByteView b = {});

// Frames cut off a stream's bytes as they come, each at most `limit` bytes
// after its length. A length of zero or past the limit breaks the stream
// before anything of that frame is kept, so at most one partial frame and the
// last bytes pushed are ever held.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t limit) : limit_(limit) {}
  void push(crypto::ByteView bytes);
  // The next whole frame (kind first); none while it is incomplete or once
  // the stream is broken.
  std::optional<crypto::Bytes> pop();
  bool broken() const { return broken_; }
  std::size_t buffered() const { return buf_.size() - at_; }

 private:
  std::size_t limit_;
  crypto::Bytes buf_;
  std::size_t at_ = 0;  // where the unread bytes begin
  bool broken_ = false;
};

// The topic a join frame (kind first) names; none for any other frame.
std::optional<std::array<std::uint8_t, 32>> decode_join(crypto::ByteView frame);

// A message body: its id and content, the content at most `max_content` bytes.
struct Message {
  std::array<std::uint8_t, 32> id{};
  crypto::ByteView content;
};
std::optional<Message> decode_message(crypto::ByteView body, std::size_t max_content);

struct Shared {
  p2p::EndpointId id;
  std::string address;
  friend bool operator==(const Shared&, const Shared&) = default;
};
// A neighbours body: at most kMaxShared pairs, addresses of at most
// kMaxAddress bytes (longer ones are left out).
crypto::Bytes encode_neighbours(const std::vector<Shared>& shared);
// Strict: none when cut short, past the bounds, with a malformed id, or with
// bytes left over.
std::optional<std::vector<Shared>> decode_neighbours(crypto::ByteView body);

}  // namespace platform::gossip::wire
