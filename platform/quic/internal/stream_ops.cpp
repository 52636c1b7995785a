#include "platform/quic/internal/stream_ops.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <mutex>

#include "platform/log/log.h"
#include "platform/quic/server.h"

namespace platform::quic::internal {

void wake_all(StreamState& s) { s.notify.notify_waiters(); }

void end_session(SessionState& ss) {
  if (ss.ended) return;
  ss.ended = true;
  ss.notify.notify_waiters();
}

void reset_closed_session_streams(Conn& c, SessionState& ss) {
  if (!ss.close_capsule_end) return;
  ss.close_capsule_end.reset();
  for (auto& [_, sp] : c.streams) {
    StreamState& s = *sp;
    if (s.kind != Kind::wt || s.session_id != ss.id) continue;
    reset_stream(c, s, webtransport_code_to_http3(0));
    stop_reading(c, s, webtransport_code_to_http3(0));
  }
}

void terminate_session(Conn& c, SessionState& ss) {
  if (ss.ended) {
    reset_closed_session_streams(c, ss);  // closed here, and the peer ended its side before acknowledging it
    return;
  }
  end_session(ss);
  for (auto& [_, sp] : c.streams) {
    StreamState& s = *sp;
    if (s.kind != Kind::wt || s.session_id != ss.id) continue;
    s.session_gone = true;
    if (s.local || s.bidi) reset_stream(c, s, kWtSessionGone);
    if (!s.local || s.bidi) stop_reading(c, s, kWtSessionGone);
    wake_all(s);
  }
  if (ss.connect_stream && !ss.connect_stream->send_ended && !ss.connect_stream->fin_requested) {
    queue_fin(*ss.connect_stream);
  }
}

// Appends to the send queue of a stream (lock held).
void queue_send(Conn& c, StreamState& s, std::string data) {
  if (data.empty()) return;
  c.unacked += data.size();
  s.append(std::move(data));
}

void queue_fin(StreamState& s) { s.fin_requested = true; }

void end_send_side(Conn& c, StreamState& s) {
  s.send_ended = true;
  if (s.send_given_up) return;
  s.send_given_up = true;
  const std::uint64_t left = s.written - s.acked;
  c.unacked -= std::min(c.unacked, left);
  // The bytes stay until the stream closes: ngtcp2 keeps pointing at what
  // it was handed, and may still copy from it into a packet, until then.
  if (left != 0) c.credit_notify.notify_waiters();  // they left the send window
}

void reset_stream(Conn& c, StreamState& s, std::uint64_t code) {
  if (s.send_ended || s.closed) return;
  end_send_side(c, s);
  if (c.conn) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  wake_all(s);
}

void stop_reading(Conn& c, StreamState& s, std::uint64_t code) {
  if (s.recv_stopped || s.closed) return;
  s.recv_stopped = true;
  if (c.conn) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
}

// Rejects a stream both ways with an HTTP/3 error.
void reject_stream(Conn& c, StreamState& s, h3::ErrorCode code) {
  if (c.conn && !s.closed) ngtcp2_conn_shutdown_stream(c.conn, s.id, static_cast<std::uint64_t>(code));
  s.recv_stopped = true;
  end_send_side(c, s);
  s.request.stop();
  s.uni.stop();
  wake_all(s);
}

void close_connection(Conn& c, h3::ErrorCode code, std::string_view reason) {
  if (!c.close_request && !c.closing) c.close_request.emplace(static_cast<std::uint64_t>(code), std::string(reason));
  TAVRIC_DEBUG("platform::quic", "closing connection on protocol error", {"code", static_cast<std::uint64_t>(code)},
               {"reason", std::string(reason)});
}

std::shared_ptr<StreamState> new_stream(Conn& c, std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->conn = c.weak_from_this();
  s->id = id;
  s->local = local;
  s->bidi = (id & 0x2) == 0;
  c.streams[id] = s;
  if (c.conn) ngtcp2_conn_set_stream_user_data(c.conn, id, s.get());
  return s;
}

void credit_back(Conn& c, StreamState& s, std::uint64_t n) {
  if (!c.conn || n == 0 || s.closed) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

void attach_wt_stream(Conn& c, const std::shared_ptr<StreamState>& s) {
  auto it = c.sessions.find(s->session_id);
  if (it != c.sessions.end()) {
    auto& ss = *it->second;
    if (ss.ended) {
      reject_stream(c, *s, h3::ErrorCode::request_cancelled);
      return;
    }
    (s->bidi ? ss.bidi : ss.uni).push_back(s);
    ss.notify.notify_waiters();
    return;
  }
  // Counted before a refused stream could leave an empty entry behind: a
  // peer naming ever new sessions must not grow the table.
  std::size_t total = 0;
  for (auto& [_, v] : c.pending_wt) total += v.size();
  if (total >= kMaxPendingWtStreams) {
    reject_stream(c, *s, h3::ErrorCode::request_rejected);
    return;
  }
  c.pending_wt[s->session_id].push_back(s);
}

// Moves bytes after a WebTransport preamble to the application queue.
void deliver_wt_bytes(Conn& c, StreamState& s, std::string bytes) {
  if (bytes.empty()) return;
  if (s.recv_stopped || s.session_closed) {
    credit_back(c, s, bytes.size());
    return;
  }
  s.rq.push_back(std::move(bytes));
  wake_all(s);
}

constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kMinSpareCapacity = std::size_t{16} * 1024;
constexpr std::size_t kMaxSpareCapacity = std::size_t{4} * 1024 * 1024;

void recycle_buffer(Conn& c, std::string&& b) {
  if (b.capacity() < kMinSpareCapacity || b.capacity() > kMaxSpareCapacity) return;
  std::lock_guard lk(c.spare_mu);
  if (c.spare_buffers.size() >= kSpareBuffers) return;
  b.clear();
  c.spare_buffers.push_back(std::move(b));
}

std::string take_spare_buffer(Conn& c) {
  std::lock_guard lk(c.spare_mu);
  if (c.spare_buffers.empty()) return {};
  std::string b = std::move(c.spare_buffers.back());
  c.spare_buffers.pop_back();
  return b;
}

void finish_stream_state(Conn& c, StreamState& s, bool clean) {
  if (s.closed) return;
  s.closed = true;
  if (!s.send_ended && clean && s.fin_sent && s.acked >= s.written) {
    s.send_ok_end = true;
    s.send_ended = true;
  } else {
    end_send_side(c, s);
  }
  s.discard();
  // A request still waiting for its body is never dispatched now; it holds
  // its connection, which holds this stream: dropping it ends that cycle.
  s.pending_request.reset();
  if (!s.rfin && !s.rreset) s.rreset = 0;
  wake_all(s);
}

}  // namespace platform::quic::internal
