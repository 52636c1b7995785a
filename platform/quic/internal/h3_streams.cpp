#include "platform/quic/internal/h3_streams.h"

#include "platform/log/log.h"
#include "platform/quic/internal/request_dispatch.h"
#include "platform/quic/internal/stream_ops.h"

namespace platform::quic::internal {

namespace {

void answer_not_implemented(Conn& c, StreamState& s) {
  s.dispatched = true;
  std::string out;
  h3::append_frame(out, h3::frame_type::headers, qpack::encode({{":status", "501"}}));
  queue_send(c, s, std::move(out));
  queue_fin(s);
  stop_reading(c, s, static_cast<std::uint64_t>(h3::ErrorCode::no_error));
}

// Acts on what the stream's parser makes of the bytes fed so far.
void process_request_stream(Conn& c, const std::shared_ptr<StreamState>& sp) {
  auto& s = *sp;
  for (;;) {
    auto ev = s.request.next();
    if (std::holds_alternative<request_event::NeedMore>(ev)) return;
    if (auto* wt = std::get_if<request_event::WebTransportStream>(&ev)) {
      s.kind = Kind::wt;
      s.session_id = wt->session_id;
      credit_back(c, s, wt->preamble_size);
      deliver_wt_bytes(c, s, std::move(wt->data));
      attach_wt_stream(c, sp);
      return;
    }
    if (auto* data = std::get_if<request_event::WebTransportData>(&ev)) {
      deliver_wt_bytes(c, s, std::move(data->data));
      continue;
    }
    if (auto* req = std::get_if<request_event::Request>(&ev)) {
      // An ordinary request is dispatched when its body ends.
      s.kind = Kind::request;
      s.pending_request = std::make_shared<Request>(to_request(c, std::move(req->head)));
      continue;
    }
    if (auto* connect = std::get_if<request_event::WebTransportConnect>(&ev)) {
      s.kind = Kind::connect;
      s.dispatched = true;
      dispatch_request(c, sp, to_request(c, std::move(connect->head)), true);
      continue;
    }
    if (std::holds_alternative<request_event::UnsupportedConnect>(ev)) {
      answer_not_implemented(c, s);
      return;
    }
    if (auto* reject = std::get_if<request_event::Reject>(&ev)) {
      if (reject->header_block_size != 0) {
        TAVRIC_DEBUG("platform::quic", "header block too large", {"stream", s.id}, {"size", reject->header_block_size});
      }
      reject_stream(c, s, reject->code);
      return;
    }
    if (auto* close = std::get_if<request_event::CloseConnection>(&ev)) {
      close_connection(c, close->code, close->reason);
      return;
    }
  }
}

// The peer ended a request stream it opened.
void end_request_stream(Conn& c, const std::shared_ptr<StreamState>& sp) {
  auto& s = *sp;
  // A refused or stopped stream needs nothing more; in particular a request
  // refused for its size is never dispatched.
  if (s.recv_stopped || s.kind == Kind::wt) return;
  auto end = s.request.finish();
  if (auto* reject = std::get_if<request_event::Reject>(&end)) {
    reject_stream(c, s, reject->code);
  } else if (auto* done = std::get_if<request_event::Complete>(&end)) {
    if (!s.pending_request || s.dispatched) return;
    s.dispatched = true;
    Request req = std::move(*s.pending_request);
    s.pending_request.reset();
    req.body = std::move(done->body);
    dispatch_request(c, sp, std::move(req), false);
  }
}

void process_control_stream(Conn& c, StreamState& s) {
  for (;;) {
    auto in = h3::bytes_of(s.rbuf);
    auto fh = h3::read_frame_header(in);
    if (!fh) {
      if (s.rbuf.size() > 16) close_connection(c, h3::ErrorCode::frame_error, "bad frame header");
      return;
    }
    if (fh->length > kMaxControlBuffer) {
      close_connection(c, h3::ErrorCode::excessive_load, "oversize control frame");
      return;
    }
    if (in.size() < fh->header_size + fh->length) return;
    auto payload = in.subspan(fh->header_size, fh->length);
    if (!c.peer_settings) {
      if (fh->type != h3::frame_type::settings) {
        close_connection(c, h3::ErrorCode::missing_settings, "control stream must start with SETTINGS");
        return;
      }
      auto st = h3::parse_settings(payload);
      if (!st) {
        close_connection(c, h3::ErrorCode::settings_error, "malformed SETTINGS");
        return;
      }
      c.peer_settings = std::move(*st);
      const bool wt = c.peer_settings->has_flag(h3::setting::enable_webtransport) ||
                      c.peer_settings->get(h3::setting::webtransport_max_sessions_draft07).value_or(0) > 0 ||
                      c.peer_settings->get(h3::setting::wt_max_sessions).value_or(0) > 0;
      const bool dg = c.peer_settings->has_flag(h3::setting::h3_datagram) ||
                      c.peer_settings->has_flag(h3::setting::h3_datagram_draft04);
      if (!wt || !dg) {
        TAVRIC_DEBUG("platform::quic", "peer SETTINGS without WebTransport or HTTP/3 datagrams", {"conn", c.stable_id},
                     {"webtransport", wt}, {"datagram", dg});
      }
    } else if (fh->type == h3::frame_type::settings || fh->type == h3::frame_type::headers ||
               fh->type == h3::frame_type::data || fh->type == h3::frame_type::push_promise ||
               h3::is_reserved_http2_frame(fh->type)) {
      close_connection(c, h3::ErrorCode::frame_unexpected, "frame not allowed on the control stream");
      return;
    }
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH and unknown frames need no action here.
    s.rbuf.erase(0, fh->header_size + fh->length);
  }
}

void process_peer_uni(Conn& c, const std::shared_ptr<StreamState>& sp) {
  auto& s = *sp;
  if (s.kind == Kind::unknown) {
    auto in = h3::bytes_of(s.rbuf);
    std::size_t pos = 0;
    auto type = h3::read_varint(in, pos);
    if (!type) return;
    if (*type == h3::stream_type::control) {
      if (c.peer_control_seen) {
        close_connection(c, h3::ErrorCode::stream_creation_error, "second control stream");
        return;
      }
      c.peer_control_seen = true;
      s.kind = Kind::control;
      s.rbuf.erase(0, pos);
    } else if (*type == h3::stream_type::webtransport) {
      auto sid = h3::read_varint(in, pos);
      if (!sid) return;
      s.kind = Kind::wt;
      s.session_id = *sid;
      std::string rest = s.rbuf.substr(pos);
      s.rbuf.clear();
      credit_back(c, s, pos);
      deliver_wt_bytes(c, s, std::move(rest));
      attach_wt_stream(c, sp);
      return;
    } else if (*type == h3::stream_type::qpack_encoder || *type == h3::stream_type::qpack_decoder) {
      // With a zero-capacity table nothing on these streams matters.
      s.kind = Kind::ignored;
      s.rbuf.clear();
      return;
    } else if (*type == h3::stream_type::push) {
      close_connection(c, h3::ErrorCode::stream_creation_error, "client push stream");
      return;
    } else {
      // Unknown (or reserved) stream types are refused and the rest goes on.
      s.kind = Kind::ignored;
      s.rbuf.clear();
      stop_reading(c, s, static_cast<std::uint64_t>(h3::ErrorCode::stream_creation_error));
      return;
    }
  }
  if (s.kind == Kind::control) process_control_stream(c, s);
  if (s.kind == Kind::ignored) s.rbuf.clear();
}

}  // namespace

void on_stream_data(Conn& c, const std::shared_ptr<StreamState>& sp, std::span<const std::uint8_t> data, bool fin) {
  auto& s = *sp;
  if (s.kind == Kind::wt) {
    deliver_wt_bytes(c, s, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  } else if (s.recv_stopped || s.kind == Kind::ignored || s.kind == Kind::response_only) {
    credit_back(c, s, data.size());
  } else if (s.bidi) {
    s.request.feed(data);
    credit_back(c, s, data.size());
    if (s.request.buffered() > kMaxStreamBuffer) {
      reject_stream(c, s, h3::ErrorCode::excessive_load);
    } else {
      process_request_stream(c, sp);
    }
  } else {
    s.rbuf.append(reinterpret_cast<const char*>(data.data()), data.size());
    credit_back(c, s, data.size());
    if (s.rbuf.size() > kMaxStreamBuffer) {
      reject_stream(c, s, h3::ErrorCode::excessive_load);
    } else {
      process_peer_uni(c, sp);
    }
  }
  if (fin) {
    s.rfin = true;
    if (s.kind == Kind::control) close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream closed");
    if (s.kind == Kind::connect) {
      if (auto ss = c.sessions.find(s.id); ss != c.sessions.end()) end_session(*ss->second);
    }
    if (s.bidi && !s.local) end_request_stream(c, sp);
    wake_all(s);
  }
}

std::string control_stream_preamble(const TransportSettings& tp) {
  std::string out;
  h3::append_varint(out, h3::stream_type::control);
  h3::Settings st;
  st.entries = {
      {h3::setting::qpack_max_table_capacity, 0},
      {h3::setting::qpack_blocked_streams, 0},
      {h3::setting::max_field_section_size, tp.max_field_section_size},
      {h3::setting::enable_connect_protocol, 1},
      {h3::setting::h3_datagram, 1},
      {h3::setting::h3_datagram_draft04, 1},
      {h3::setting::enable_webtransport, 1},
  };
  h3::append_settings_frame(out, st);
  return out;
}

}  // namespace platform::quic::internal
