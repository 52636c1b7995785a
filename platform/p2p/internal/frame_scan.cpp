#include "platform/p2p/internal/frame_scan.h"

#include <optional>

namespace platform::p2p::internal {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  std::optional<std::uint64_t> varint() {
    if (pos_ >= in_.size()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (in_[pos_] >> 6);
    if (in_.size() - pos_ < len) return std::nullopt;
    std::uint64_t v = in_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += len;
    return v;
  }
  std::optional<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  bool skip(std::uint64_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool skip_varints(int n) {
    for (int i = 0; i < n; ++i) {
      if (!varint()) return false;
    }
    return true;
  }
  // A varint length, then that many bytes.
  bool skip_prefixed() {
    auto n = varint();
    return n && skip(*n);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Walks over one frame of `type`; false when it cannot.
bool skip_frame(Reader& r, std::uint64_t type, std::vector<StopSending>& out) {
  switch (type) {
    case 0x00:  // PADDING
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:
    case 0x03: {  // ACK: largest, delay, range count, first range, ranges, ECN counts
      if (!r.skip_varints(2)) return false;
      auto ranges = r.varint();
      if (!ranges || !r.varint()) return false;
      for (std::uint64_t i = 0; i < *ranges; ++i) {
        if (!r.skip_varints(2)) return false;
      }
      return type == 0x02 || r.skip_varints(3);
    }
    case 0x04:  // RESET_STREAM: id, code, final size
      return r.skip_varints(3);
    case 0x05: {  // STOP_SENDING: id, code
      auto id = r.varint();
      auto code = r.varint();
      if (!id || !code) return false;
      out.push_back({static_cast<std::int64_t>(*id), *code});
      return true;
    }
    case 0x06:  // CRYPTO: offset, data
      return r.varint() && r.skip_prefixed();
    case 0x07:  // NEW_TOKEN
      return r.skip_prefixed();
    case 0x10:  // MAX_DATA
    case 0x12:  // MAX_STREAMS (bidi)
    case 0x13:  // MAX_STREAMS (uni)
    case 0x14:  // DATA_BLOCKED
    case 0x16:  // STREAMS_BLOCKED (bidi)
    case 0x17:  // STREAMS_BLOCKED (uni)
    case 0x19:  // RETIRE_CONNECTION_ID
      return r.skip_varints(1);
    case 0x11:  // MAX_STREAM_DATA
    case 0x15:  // STREAM_DATA_BLOCKED
      return r.skip_varints(2);
    case 0x18: {  // NEW_CONNECTION_ID: seq, retire prior to, cid (1-byte length), reset token
      if (!r.skip_varints(2)) return false;
      auto len = r.byte();
      return len && r.skip(*len) && r.skip(16);
    }
    case 0x1a:  // PATH_CHALLENGE
    case 0x1b:  // PATH_RESPONSE
      return r.skip(8);
    case 0x1c:  // CONNECTION_CLOSE (transport): code, frame type, reason
      return r.skip_varints(2) && r.skip_prefixed();
    case 0x1d:  // CONNECTION_CLOSE (application): code, reason
      return r.skip_varints(1) && r.skip_prefixed();
    case 0x30:  // DATAGRAM to the end of the packet: nothing follows
      return false;
    case 0x31:  // DATAGRAM with a length
      return r.skip_prefixed();
    default:
      if (type >= 0x08 && type <= 0x0f) {  // STREAM: id, [offset], [length], data
        if (!r.varint()) return false;
        if ((type & 0x04) && !r.varint()) return false;
        if (type & 0x02) return r.skip_prefixed();
        return false;  // data to the end of the packet: nothing follows
      }
      return false;
  }
}

}  // namespace

void scan_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out) {
  Reader r(payload);
  while (!r.done()) {
    auto type = r.varint();
    if (!type || !skip_frame(r, *type, out)) return;
  }
}

}  // namespace platform::p2p::internal
