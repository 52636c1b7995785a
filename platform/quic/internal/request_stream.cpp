/*
 * Parses the bytes of one request stream into events, and checks the decoded header fields as a
 * request. feed() appends to buf_, next() consumes from pos_ onwards according to mode_, and
 * finish() interprets the end of the stream from the mode and whatever is left unread. The mode
 * moves from start to body, capsules or webtransport, and a refusal goes through stop_with(),
 * which frees the buffers and leaves the parser in stopped. Callers drain next() until NeedMore
 * before they call finish(), because leftover bytes are taken for an unfinished frame.
 */
#include "platform/quic/internal/request_stream.h"

#include <algorithm>

namespace platform::quic::internal {

namespace {

// Unknown frames and capsules are skipped, but only up to this size: a
// bigger one would have to be buffered whole first.
constexpr std::uint64_t kMaxSkippedFrame = 64 * 1024;

// Next_frame asks this as soon as a frame header is readable, so a forbidden frame closes the
// connection without waiting for its payload.
bool forbidden_on_request_stream(std::uint64_t type) {
  return h3::is_reserved_http2_frame(type) || type == h3::frame_type::settings || type == h3::frame_type::goaway ||
         type == h3::frame_type::max_push_id || type == h3::frame_type::cancel_push ||
         type == h3::frame_type::push_promise;
}

}  // namespace

// Pseudo-headers are written through a pointer to their field in RequestHead, then the set that
// was filled is checked against the method.
std::expected<RequestHead, h3::ErrorCode> parse_request_head(const qpack::Fields& fields) {
  const auto bad = std::unexpected(h3::ErrorCode::message_error);
  RequestHead r;
  bool regular_seen = false;
  for (const auto& [name, value] : fields) {
    if (!name.empty() && name[0] == ':') {
      if (regular_seen) return bad;
      std::string* slot = name == ":method"      ? &r.method
                          : name == ":scheme"    ? &r.scheme
                          : name == ":authority" ? &r.authority
                          : name == ":path"      ? &r.path
                          : name == ":protocol"  ? &r.protocol
                                                 : nullptr;
      // No slot means an unknown name such as ":status"; a filled slot means a repeat, as when a
      // second ":method" arrives after "GET".
      if (!slot || !slot->empty()) return bad;
      *slot = value;
    } else {
      regular_seen = true;
      if (std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) return bad;
      r.headers.emplace_back(name, value);
    }
  }
  if (r.method.empty()) return bad;
  // CONNECT comes in two forms, told apart by :protocol. Other methods need :scheme and :path and
  // must not carry :protocol, while a missing :authority is accepted.
  if (r.method == "CONNECT") {
    if (r.protocol.empty()) {
      // A plain CONNECT carries only :method and :authority.
      if (!r.scheme.empty() || !r.path.empty() || r.authority.empty()) return bad;
    } else if (r.scheme.empty() || r.path.empty() || r.authority.empty()) {
      return bad;
    }
  } else if (!r.protocol.empty() || r.scheme.empty() || r.path.empty()) {
    return bad;
  }
  return r;
}

void RequestStreamParser::feed(std::span<const std::uint8_t> bytes) {
  if (mode_ == Mode::stopped) return;
  // Consumed bytes are dropped here, once per feed, instead of after each frame. This moves the
  // buffer's contents, so a span from unread() must not be kept across a feed().
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Clearing alone would keep the capacity, so shrink_to_fit is called to give the memory back while
// the stream object lives on.
void RequestStreamParser::stop() {
  mode_ = Mode::stopped;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  body_.clear();
  body_.shrink_to_fit();
}

RequestStreamParser::Event RequestStreamParser::next() {
  switch (mode_) {
    case Mode::stopped: return request_event::NeedMore{};
    case Mode::webtransport: {
      // Without this check a caller looping until NeedMore would receive empty data events
      // forever.
      if (buffered() == 0) return request_event::NeedMore{};
      request_event::WebTransportData d{buf_.substr(pos_)};
      buf_.clear();
      pos_ = 0;
      return d;
    }
    case Mode::capsules: return next_capsule_frame();
    case Mode::start:
    case Mode::body: return next_frame();
  }
  return request_event::NeedMore{};
}

RequestStreamParser::Event RequestStreamParser::next_frame() {
  for (;;) {
    // Fetched anew on each pass, because skipping a frame moves pos_.
    auto in = unread();
    if (mode_ == Mode::start) {
      // A WebTransport stream opens with a preamble in place of a frame; it is
      // looked for at each frame boundary until HEADERS, past unknown frames.
      std::size_t pos = 0;
      // This only peeks: pos is a local offset, so an incomplete preamble stays buffered and is
      // read again from its first byte after the next feed().
      auto first = h3::read_varint(in, pos);
      if (!first) return request_event::NeedMore{};
      if (*first == h3::frame_type::webtransport_stream) {
        auto sid = h3::read_varint(in, pos);
        if (!sid) return request_event::NeedMore{};
        mode_ = Mode::webtransport;
        // Type 0x41 takes two bytes as a varint, so with session id 4 the preamble is 3 bytes;
        // with id 1000000, a four-byte varint, it is 6.
        request_event::WebTransportStream wt{*sid, pos, buf_.substr(pos_ + pos)};
        buf_.clear();
        pos_ = 0;
        return wt;
      }
    }
    auto fh = h3::read_frame_header(in);
    if (!fh) return request_event::NeedMore{};
    // A varint holds at most 62 bits, so adding the header size cannot overflow.
    const std::uint64_t whole = fh->header_size + fh->length;
    const bool complete = in.size() >= whole;
    if (forbidden_on_request_stream(fh->type)) {
      return stop_with(
          request_event::CloseConnection{h3::ErrorCode::frame_unexpected, "frame not allowed on a request stream"});
    }
    if (fh->type == h3::frame_type::headers) {
      if (headers_done_) {
        // Trailers are not used by this server; the request is complete.
        if (fh->length > limits_.max_field_section_size * 2)
          return stop_with(request_event::Reject{h3::ErrorCode::excessive_load});
        // Trailers are skipped whole and never decoded. With a field section limit of 4096, one of
        // up to 8192 bytes is waited for.
        if (!complete) return request_event::NeedMore{};
        pos_ += whole;
        continue;
      }
      // The compressed size is bounded by the decoded-size limit too.
      if (fh->length > limits_.max_field_section_size)
        return stop_with(request_event::Reject{h3::ErrorCode::excessive_load, fh->length});
      if (!complete) return request_event::NeedMore{};
      auto section = in.subspan(fh->header_size, static_cast<std::size_t>(fh->length));
      pos_ += whole;
      return on_headers(section);
    }
    if (fh->type == h3::frame_type::data) {
      if (!headers_done_)
        return stop_with(request_event::CloseConnection{h3::ErrorCode::frame_unexpected, "DATA before HEADERS"});
      if (!complete) {
        // Refuses from the announced length, before the payload is buffered: with a limit of 16
        // and 10 bytes gathered, a header announcing 7 more is enough.
        if (body_.size() + fh->length > limits_.max_request_body)
          return stop_with(request_event::Reject{h3::ErrorCode::excessive_load});
        return request_event::NeedMore{};
      }
      body_.append(buf_, pos_ + fh->header_size, static_cast<std::size_t>(fh->length));
      pos_ += whole;
      // Catches the frame that arrived complete and so never met the check above; both paths give
      // the same Reject.
      if (body_.size() > limits_.max_request_body)
        return stop_with(request_event::Reject{h3::ErrorCode::excessive_load});
      continue;
    }
    // Unknown frame types are skipped, within bounds.
    if (fh->length > kMaxSkippedFrame)
      return stop_with(request_event::CloseConnection{h3::ErrorCode::excessive_load, "oversize unknown frame"});
    if (!complete) return request_event::NeedMore{};
    pos_ += whole;
  }
}

RequestStreamParser::Event RequestStreamParser::on_headers(std::span<const std::uint8_t> section) {
  // `section` points into buf_, which nothing changes before it is decoded.
  auto fields = qpack::decode(section, limits_.max_field_section_size);
  if (!fields) {
    // Too large a section costs the peer only this stream, while one that cannot be decoded closes
    // the connection.
    if (fields.error() == qpack::DecodeError::too_large)
      return stop_with(request_event::Reject{h3::ErrorCode::excessive_load});
    return stop_with(request_event::CloseConnection{h3::ErrorCode::qpack_decompression_failed, "bad header block"});
  }
  auto head = parse_request_head(*fields);
  if (!head) return stop_with(request_event::Reject{head.error()});
  headers_done_ = true;
  if (head->method == "CONNECT") {
    // No tunnelling here, and WebTransport is the only protocol served.
    if (head->protocol != "webtransport") return stop_with(request_event::UnsupportedConnect{std::move(*head)});
    mode_ = Mode::capsules;
    return request_event::WebTransportConnect{std::move(*head)};
  }
  mode_ = Mode::body;
  return request_event::Request{std::move(*head)};
}

// DATA payloads are dropped as they arrive, through skip_, so they may be of any length. Other
// frames are skipped whole and therefore have a size limit.
RequestStreamParser::Event RequestStreamParser::next_capsule_frame() {
  // Capsules after the upgrade are read and dropped: the session ends with
  // the stream, whatever the peer says in them.
  for (;;) {
    if (skip_ > 0) {
      // After a header announcing 100000 bytes and 7 bytes of payload, skip_ is left at 99993 and
      // the next feed() carries on from there.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buffered()));
      pos_ += n;
      skip_ -= n;
      if (skip_ > 0) return request_event::NeedMore{};
    }
    auto in = unread();
    auto fh = h3::read_frame_header(in);
    if (!fh) return request_event::NeedMore{};
    if (fh->type == h3::frame_type::data) {
      pos_ += fh->header_size;
      skip_ = fh->length;
      continue;
    }
    if (fh->length > kMaxSkippedFrame) {
      return stop_with(
          request_event::CloseConnection{h3::ErrorCode::excessive_load, "oversize frame on a CONNECT stream"});
    }
    if (in.size() < fh->header_size + fh->length) return request_event::NeedMore{};
    pos_ += fh->header_size + fh->length;
  }
}

// A request stream is moved to stopped here, so a second call returns Nothing. The body is handed
// over by move.
RequestStreamParser::End RequestStreamParser::finish() {
  switch (mode_) {
    case Mode::start:
      // The stream ended before a request (or a preamble) was complete.
      mode_ = Mode::stopped;
      return request_event::Reject{h3::ErrorCode::request_incomplete};
    case Mode::body: {
      mode_ = Mode::stopped;
      // Next() has already consumed each whole frame, so bytes still unread belong to one that
      // never finished.
      if (buffered() > 0) return request_event::Reject{h3::ErrorCode::frame_error};  // a frame cut short
      request_event::Complete done{std::move(body_)};
      body_.clear();
      return done;
    }
    case Mode::capsules:
    case Mode::webtransport:
    case Mode::stopped: break;
  }
  return request_event::Nothing{};
}

}  // namespace platform::quic::internal
