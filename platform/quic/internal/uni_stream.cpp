/*
 * Turns the bytes of a unidirectional stream into events, one per call to next(). feed() appends
 * to buf_, pos_ marks how much of its front is consumed, and mode_ remembers what the leading type
 * varint decided. One feed can hold several control frames, so a caller has to repeat next() until
 * it answers NeedMore.
 */
#include "platform/quic/internal/uni_stream.h"

namespace platform::quic::internal {

namespace {
// Control frames are buffered whole before they are read; none of ours
// needs more.
constexpr std::uint64_t kMaxControlFrame = 64 * 1024;
// The longest frame header: two varints of 8 bytes.
constexpr std::size_t kMaxFrameHeader = 16;
}  // namespace

void UniStreamParser::feed(std::span<const std::uint8_t> bytes) {
  if (mode_ == Mode::stopped) return;
  // Parsing only moves pos_; the consumed front is erased here, once per feed however many frames
  // it held.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void UniStreamParser::stop() {
  mode_ = Mode::stopped;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
}

UniStreamParser::Event UniStreamParser::next() {
  switch (mode_) {
    case Mode::stopped: return uni_event::NeedMore{};
    case Mode::webtransport: {
      if (buffered() == 0) return uni_event::NeedMore{};
      uni_event::WebTransportData d{buf_.substr(pos_)};
      buf_.clear();
      pos_ = 0;
      return d;
    }
    case Mode::control: return next_control_frame();
    case Mode::start: break;
  }
  auto in = unread();
  std::size_t pos = 0;
  auto type = h3::read_varint(in, pos);
  // pos is local and pos_ has not moved, so a type cut off mid-varint is read again from its first
  // byte after the next feed.
  if (!type) return uni_event::NeedMore{};
  switch (*type) {
    case h3::stream_type::control:
      pos_ += pos;
      mode_ = Mode::control;
      return uni_event::Control{};
    case h3::stream_type::webtransport: {
      auto sid = h3::read_varint(in, pos);
      if (!sid) return uni_event::NeedMore{};
      mode_ = Mode::webtransport;
      // pos now covers type and session id: with 2 bytes and 1 byte it is 3, and the data starts
      // at the fourth unread byte. The tail is copied out before buf_ is cleared.
      uni_event::WebTransportStream wt{*sid, pos, buf_.substr(pos_ + pos)};
      buf_.clear();
      pos_ = 0;
      return wt;
    }
    case h3::stream_type::qpack_encoder:
    case h3::stream_type::qpack_decoder:
      // With a zero-capacity table nothing on these streams matters.
      return stop_with(uni_event::Ignored{});
    case h3::stream_type::push:
      return stop_with(uni_event::CloseConnection{h3::ErrorCode::stream_creation_error, "client push stream"});
    default:
      // Unknown (or reserved) stream types are refused and the rest goes on.
      return stop_with(uni_event::Refused{*type});
  }
}

UniStreamParser::Event UniStreamParser::next_control_frame() {
  for (;;) {
    auto in = unread();
    auto fh = h3::read_frame_header(in);
    if (!fh) {
      // A whole header fits in 16 bytes, so 17 unread bytes that still do not parse are malformed,
      // not short.
      if (in.size() > kMaxFrameHeader)
        return stop_with(uni_event::CloseConnection{h3::ErrorCode::frame_error, "bad frame header"});
      return uni_event::NeedMore{};
    }
    // Checked before waiting for the payload, so a huge declared length is refused at once and the
    // sum below cannot overflow. A length of 65536 passes, 65537 does not.
    if (fh->length > kMaxControlFrame)
      return stop_with(uni_event::CloseConnection{h3::ErrorCode::excessive_load, "oversize control frame"});
    if (in.size() < fh->header_size + fh->length) return uni_event::NeedMore{};
    auto payload = in.subspan(fh->header_size, static_cast<std::size_t>(fh->length));
    pos_ += fh->header_size + fh->length;
    if (!settings_seen_) {
      if (fh->type != h3::frame_type::settings) {
        return stop_with(
            uni_event::CloseConnection{h3::ErrorCode::missing_settings, "control stream must start with SETTINGS"});
      }
      auto st = h3::parse_settings(payload);
      if (!st) return stop_with(uni_event::CloseConnection{h3::ErrorCode::settings_error, "malformed SETTINGS"});
      settings_seen_ = true;
      return uni_event::Settings{std::move(*st)};
    }
    // A second SETTINGS ends up here, since the first one set settings_seen_.
    if (fh->type == h3::frame_type::settings || fh->type == h3::frame_type::headers ||
        fh->type == h3::frame_type::data || fh->type == h3::frame_type::push_promise ||
        h3::is_reserved_http2_frame(fh->type)) {
      return stop_with(
          uni_event::CloseConnection{h3::ErrorCode::frame_unexpected, "frame not allowed on the control stream"});
    }
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH and unknown frames need no action here.
  }
}

}  // namespace platform::quic::internal
