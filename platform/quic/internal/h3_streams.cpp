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

// Application bytes that came through a stream's parser: they were
// credited back to the peer on receipt with the rest, so the application's
// read must not credit them again.
void deliver_credited(StreamState& s, std::string data) {
  if (s.recv_stopped || data.empty()) return;  // dropped, and already credited
  s.credited_ahead += data.size();
  s.rq.push_back(std::move(data));
  wake_all(s);
}

// A stream turned out to be a WebTransport stream: it goes to its session
// (or waits for it), and `data`, what followed its preamble, to the
// application.
void hand_over_wt_stream(Conn& c, const std::shared_ptr<StreamState>& sp, std::string data) {
  attach_wt_stream(c, sp);
  deliver_credited(*sp, std::move(data));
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
      hand_over_wt_stream(c, sp, std::move(wt->data));
      return;
    }
    if (auto* data = std::get_if<request_event::WebTransportData>(&ev)) {
      deliver_credited(s, std::move(data->data));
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

void on_peer_settings(Conn& c, h3::Settings settings) {
  c.peer_settings = std::move(settings);
  const bool wt = c.peer_settings->has_flag(h3::setting::enable_webtransport) ||
                  c.peer_settings->get(h3::setting::webtransport_max_sessions_draft07).value_or(0) > 0 ||
                  c.peer_settings->get(h3::setting::wt_max_sessions).value_or(0) > 0;
  const bool dg = c.peer_settings->has_flag(h3::setting::h3_datagram) ||
                  c.peer_settings->has_flag(h3::setting::h3_datagram_draft04);
  if (!wt || !dg) {
    TAVRIC_DEBUG("platform::quic", "peer SETTINGS without WebTransport or HTTP/3 datagrams", {"conn", c.stable_id},
                 {"webtransport", wt}, {"datagram", dg});
  }
}

// Acts on what a unidirectional stream's parser makes of the bytes fed so far.
void process_peer_uni(Conn& c, const std::shared_ptr<StreamState>& sp) {
  auto& s = *sp;
  for (;;) {
    auto ev = s.uni.next();
    if (std::holds_alternative<uni_event::NeedMore>(ev)) return;
    if (std::holds_alternative<uni_event::Control>(ev)) {
      if (c.peer_control_seen) {
        s.kind = Kind::ignored;
        s.uni.stop();
        close_connection(c, h3::ErrorCode::stream_creation_error, "second control stream");
        return;
      }
      c.peer_control_seen = true;
      s.kind = Kind::control;
      continue;
    }
    if (auto* settings = std::get_if<uni_event::Settings>(&ev)) {
      on_peer_settings(c, std::move(settings->settings));
      continue;
    }
    if (auto* wt = std::get_if<uni_event::WebTransportStream>(&ev)) {
      s.kind = Kind::wt;
      s.session_id = wt->session_id;
      hand_over_wt_stream(c, sp, std::move(wt->data));
      return;
    }
    if (auto* data = std::get_if<uni_event::WebTransportData>(&ev)) {
      deliver_credited(s, std::move(data->data));
      continue;
    }
    if (std::holds_alternative<uni_event::Ignored>(ev)) {
      s.kind = Kind::ignored;
      return;
    }
    if (std::holds_alternative<uni_event::Refused>(ev)) {
      s.kind = Kind::ignored;
      stop_reading(c, s, static_cast<std::uint64_t>(h3::ErrorCode::stream_creation_error));
      return;
    }
    if (auto* close = std::get_if<uni_event::CloseConnection>(&ev)) {
      close_connection(c, close->code, close->reason);
      return;
    }
  }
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
    s.uni.feed(data);
    credit_back(c, s, data.size());
    if (s.uni.buffered() > kMaxStreamBuffer) {
      reject_stream(c, s, h3::ErrorCode::excessive_load);
    } else {
      process_peer_uni(c, sp);
    }
  }
  if (fin) {
    s.rfin = true;
    if (s.kind == Kind::control) close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream closed");
    if (s.kind == Kind::connect) {
      TAVRIC_DEBUG("platform::quic", "WebTransport session ended by the peer's FIN on its CONNECT stream",
                   {"conn", c.stable_id}, {"stream", s.id});
      if (auto ss = c.sessions.find(s.id); ss != c.sessions.end()) terminate_session(c, *ss->second);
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
