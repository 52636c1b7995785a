// The reading side of a peer-opened unidirectional HTTP/3 stream, as a pure
// unit like RequestStreamParser: bytes in with feed(), events out of next().
// The stream type comes first: the peer's control stream (SETTINGS first,
// then frames that need no action), a WebTransport stream (a session id,
// then application data), a QPACK stream (ignored: the dynamic table has
// capacity 0), a push stream (a client may not open one) or an unknown type
// (refused, the rest of the connection goes on).
//
// After Refused, CloseConnection or stop() the parser drops further input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/quic/h3_frame.h"

namespace platform::quic::internal {

namespace uni_event {
struct NeedMore {
  friend bool operator==(const NeedMore&, const NeedMore&) = default;
};
// The stream is the peer's control stream; its frames follow. A second one
// on a connection is the caller's to refuse.
struct Control {
  friend bool operator==(const Control&, const Control&) = default;
};
// The peer's SETTINGS, the first frame on its control stream.
struct Settings {
  h3::Settings settings;
  friend bool operator==(const Settings& a, const Settings& b) { return a.settings.entries == b.settings.entries; }
};
// The stream is a WebTransport stream of `session_id`; `data` is what
// followed the preamble in the bytes fed so far.
struct WebTransportStream {
  std::uint64_t session_id = 0;
  std::size_t preamble_size = 0;
  std::string data;
  friend bool operator==(const WebTransportStream&, const WebTransportStream&) = default;
};
struct WebTransportData {
  std::string data;
  friend bool operator==(const WebTransportData&, const WebTransportData&) = default;
};
// A QPACK encoder or decoder stream: read and dropped.
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
// An unknown or reserved stream type: the caller stops the stream with
// stream_creation_error and the connection goes on.
struct Refused {
  std::uint64_t type = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct CloseConnection {
  h3::ErrorCode code = h3::ErrorCode::no_error;
  std::string_view reason;
  friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
};
}  // namespace uni_event

class UniStreamParser {
 public:
  using Event =
      std::variant<uni_event::NeedMore, uni_event::Control, uni_event::Settings, uni_event::WebTransportStream,
                   uni_event::WebTransportData, uni_event::Ignored, uni_event::Refused, uni_event::CloseConnection>;

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  Event next();
  // Drops what is buffered and everything fed later.
  void stop();

  std::size_t buffered() const { return buf_.size() - pos_; }
  bool stopped() const { return mode_ == Mode::stopped; }

 private:
  enum class Mode : std::uint8_t { start, control, webtransport, stopped };

  std::span<const std::uint8_t> unread() const {
    return std::span(reinterpret_cast<const std::uint8_t*>(buf_.data()) + pos_, buf_.size() - pos_);
  }
  Event stop_with(Event e) {
    stop();
    return e;
  }
  Event next_control_frame();

  Mode mode_ = Mode::start;
  std::string buf_;
  std::size_t pos_ = 0;
  bool settings_seen_ = false;
};

}  // namespace platform::quic::internal
