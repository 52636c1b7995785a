// The reading side of a peer-opened bidirectional HTTP/3 stream, as a pure
// unit: bytes go in with feed(), events come out of next(), and finish()
// says what the end of the stream means. It never touches a connection, a
// socket or a clock, so the fuzzer and the tests drive exactly the code the
// server runs.
//
// A stream starts either with the WebTransport preamble (0x41 and a session
// id: every later byte is application data) or with HTTP/3 frames: one
// HEADERS section, then DATA for the body (trailers are skipped), or, after
// an extended CONNECT for WebTransport, capsules that are read and dropped.
//
//   RequestStreamParser p(limits);
//   p.feed(bytes);
//   for (auto ev = p.next(); !std::holds_alternative<request_event::NeedMore>(ev); ev = p.next()) { ... }
//   auto end = p.finish();  // once the peer's FIN arrived
//
// After Reject, CloseConnection or UnsupportedConnect the parser stops:
// further input is dropped and next() only says NeedMore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"

namespace platform::quic::internal {

// Pseudo-header fields and regular fields of a request that passed the
// message checks.
struct RequestHead {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::string protocol;  // :protocol of an extended CONNECT
  qpack::Fields headers;

  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Checks a decoded field section as a request: known pseudo-headers, each
// once and before regular fields, lower-case names, and the pseudo-headers
// each method needs. A failure is a message error.
std::expected<RequestHead, h3::ErrorCode> parse_request_head(const qpack::Fields& fields);

struct RequestStreamLimits {
  std::size_t max_field_section_size = 16 * 1024;
  std::size_t max_request_body = 1024 * 1024;
};

namespace request_event {
// Nothing more can be read until more bytes arrive.
struct NeedMore {
  friend bool operator==(const NeedMore&, const NeedMore&) = default;
};
// The stream is a WebTransport stream of `session_id`; `data` is what
// followed the preamble in the bytes fed so far.
struct WebTransportStream {
  std::uint64_t session_id = 0;
  std::size_t preamble_size = 0;
  std::string data;
  friend bool operator==(const WebTransportStream&, const WebTransportStream&) = default;
};
// Application data on a WebTransport stream after the preamble.
struct WebTransportData {
  std::string data;
  friend bool operator==(const WebTransportData&, const WebTransportData&) = default;
};
// An ordinary request; its body follows and is complete at finish().
struct Request {
  RequestHead head;
  friend bool operator==(const Request&, const Request&) = default;
};
// An extended CONNECT with :protocol "webtransport"; capsules follow.
struct WebTransportConnect {
  RequestHead head;
  friend bool operator==(const WebTransportConnect&, const WebTransportConnect&) = default;
};
// A CONNECT this server does not serve (tunnels, other protocols): it is
// answered 501 and not read further.
struct UnsupportedConnect {
  RequestHead head;
  friend bool operator==(const UnsupportedConnect&, const UnsupportedConnect&) = default;
};
// The stream is refused both ways with `code`. `header_block_size` is set
// when the reason is a header section over the limit.
struct Reject {
  h3::ErrorCode code = h3::ErrorCode::no_error;
  std::uint64_t header_block_size = 0;
  friend bool operator==(const Reject&, const Reject&) = default;
};
// The peer broke the protocol: the whole connection closes with `code`.
struct CloseConnection {
  h3::ErrorCode code = h3::ErrorCode::no_error;
  std::string_view reason;
  friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
};
// From finish(): the ordinary request is complete with this body.
struct Complete {
  std::string body;
  friend bool operator==(const Complete&, const Complete&) = default;
};
// From finish(): the end of the stream needs nothing done.
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
}  // namespace request_event

class RequestStreamParser {
 public:
  using Event =
      std::variant<request_event::NeedMore, request_event::WebTransportStream, request_event::WebTransportData,
                   request_event::Request, request_event::WebTransportConnect, request_event::UnsupportedConnect,
                   request_event::Reject, request_event::CloseConnection>;
  using End = std::variant<request_event::Nothing, request_event::Complete, request_event::Reject>;

  explicit RequestStreamParser(RequestStreamLimits limits = {}) : limits_(limits) {}

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The next event from what was fed; NeedMore when it is used up.
  Event next();
  // The peer ended the stream (call once next() said NeedMore): a request
  // whose body is complete, a reject (an unfinished frame, or no request at
  // all), or nothing.
  End finish();
  // Drops what is buffered and everything fed later (the stream was refused).
  void stop();

  // Bytes fed but not yet consumed (what a caller bounds its memory by).
  std::size_t buffered() const { return buf_.size() - pos_; }
  bool stopped() const { return mode_ == Mode::stopped; }

 private:
  enum class Mode : std::uint8_t {
    start,         // before HEADERS: a WebTransport preamble or frames
    body,          // after the HEADERS of an ordinary request
    capsules,      // after an extended CONNECT for WebTransport
    webtransport,  // after a WebTransport preamble: raw application data
    stopped,
  };

  std::span<const std::uint8_t> unread() const {
    return std::span(reinterpret_cast<const std::uint8_t*>(buf_.data()) + pos_, buf_.size() - pos_);
  }
  Event stop_with(Event e) {
    stop();
    return e;
  }
  Event next_frame();
  Event next_capsule_frame();
  Event on_headers(std::span<const std::uint8_t> section);

  RequestStreamLimits limits_;
  Mode mode_ = Mode::start;
  std::string buf_;
  std::size_t pos_ = 0;     // consumed bytes at the front of buf_
  std::uint64_t skip_ = 0;  // DATA payload still to drop on a CONNECT stream
  bool headers_done_ = false;
  std::string body_;
};

}  // namespace platform::quic::internal
