/*
 * Translates ngtcp2's events for a server connection into changes of its stream, session and
 * credit state. The user_data pointer leads to the Conn, whose maps find the stream or session
 * concerned. Arriving data creates a missing stream entry, while later events for an unknown
 * stream leave stream state alone. Application tasks are not run here but woken through
 * notifications, after which they test the state again.
 */
#include "platform/quic/internal/callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <limits>

#include "platform/log/log.h"
#include "platform/quic/internal/h3_streams.h"
#include "platform/quic/internal/stream_ops.h"
#include "platform/quic/transport/conn_events.h"

namespace platform::quic::internal {

namespace {

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  std::shared_ptr<StreamState> sp;
  if (it == c.streams.end()) {
    // The lowest id bit names the opener: 0 is the client's first bidirectional stream, 3 the
    // server's first unidirectional one.
    const bool local = (stream_id & 0x1) == 1;  // server-initiated ids are odd
    sp = new_stream(c, stream_id, local);
    // Only bidirectional streams opened by the client can carry requests, so only these get a
    // parser, with the configured size limits.
    if (sp->bidi && !local) {
      if (auto core = c.core.lock()) {
        const auto& tp = core->config.transport;
        sp->request = RequestStreamParser({tp.max_field_section_size, tp.max_request_body});
      }
    }
  } else {
    sp = it->second;
  }
  on_stream_data(c, sp, std::span(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  // Yields the number of newly acknowledged bytes and hands finished buffers back for reuse by
  // later writes.
  const std::uint64_t newly = s.acknowledge(offset, len, [&](std::string&& b) { recycle_buffer(c, std::move(b)); });
  // A stream whose send side was given up left the count then.
  if (!s.send_given_up) c.unacked -= std::min(c.unacked, newly);
  // Wakes writers when the smallest waiting write fits: with a window of 100 and 41 wanted, at 59
  // unacknowledged or fewer. The first comparison guards the subtraction and is false while the
  // wanted size is at its maximum, meaning nobody waits. A write larger than the window is served
  // by the zero case.
  if (c.unacked == 0 || (c.credit_wanted <= c.send_window && c.unacked <= c.send_window - c.credit_wanted)) {
    // Cleared before the wake-up; a writer that still does not fit records its size again.
    c.credit_wanted = std::numeric_limits<std::uint64_t>::max();
    c.credit_notify.notify_waiters();
  }
  if (s.all_acknowledged()) wake_all(s);
  // The session's other streams are reset only after the peer has acknowledged the close capsule,
  // so the resets cannot overtake it.
  if (s.kind == Kind::connect) {
    if (auto ss = c.sessions.find(s.id);
        ss != c.sessions.end() && ss->second->close_capsule_end && s.acked >= *ss->second->close_capsule_end) {
      reset_closed_session_streams(c, *ss->second);
    }
  }
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user_data,
                    void*) {
  Conn& c = *conn_of(user_data);
  // The library still knows the stream here and forgets it right after.
  c.closed_stream_losses += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto sp = it->second;
  // Counts as clean when there is no application code, or when the code is 0 or no_error.
  const bool clean = !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) || code == 0 ||
                     code == static_cast<std::uint64_t>(h3::ErrorCode::no_error);
  // A send side whose FIN went out and whose bytes are all acknowledged succeeded, whatever code
  // closed the stream.
  finish_stream_state(c, *sp, clean || (sp->fin_sent && sp->acked >= sp->written));
  // A session is keyed by the id of its CONNECT stream and cannot outlive it.
  if (sp->kind == Kind::connect) {
    if (auto ss = c.sessions.find(sp->id); ss != c.sessions.end()) terminate_session(c, *ss->second);
  }
  // HTTP/3 makes losing the peer's control stream a connection error, even when it closed cleanly.
  if (sp->kind == Kind::control && !sp->local)
    close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream closed");
  c.streams.erase(it);
  // The client may open another in its place (a connection took only its
  // first limit's worth of requests without this).
  transport::give_back_stream(conn, stream_id, transport::Role::server);
  // The closed stream may have freed send credit, so waiting writers test again.
  c.credit_notify.notify_waiters();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  // Recorded rather than acted on at once: a reader first receives the chunks already queued, then
  // this code as an error.
  s.rreset = code;
  if (s.kind == Kind::control) close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream reset");
  if (s.kind == Kind::connect) {
    TAVRIC_DEBUG("platform::quic", "WebTransport session ended by the peer's reset of its CONNECT stream",
                 {"conn", c.stable_id}, {"stream", stream_id}, {"code", code});
    if (auto ss = c.sessions.find(s.id); ss != c.sessions.end()) terminate_session(c, *ss->second);
  }
  wake_all(s);
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  if (auto it = c.streams.find(stream_id); it != c.streams.end()) it->second->blocked = false;
  return 0;
}

int on_extend_max_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
  // Shares the notification with send credit. A waiting write that is woken for this reason tests
  // its condition and goes back to waiting.
  conn_of(user_data)->credit_notify.notify_waiters();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  Conn& c = *conn_of(user_data);
  std::span<const std::uint8_t> in(data, len);
  std::size_t pos = 0;
  auto q = h3::read_varint(in, pos);
  if (!q) return 0;  // a datagram without a prefix is dropped
  // The prefix is the session's stream id divided by 4, as client bidirectional ids are multiples
  // of 4: prefix 3 means stream 12. The bound keeps the product within a varint.
  if (*q > h3::max_varint / 4) return 0;
  auto it = c.sessions.find(*q * 4);
  if (it == c.sessions.end() || it->second->ended) return 0;
  auto& ss = *it->second;
  // When the queue is full the oldest datagram gives way, so a slow reader sees the most recent
  // ones.
  if (ss.datagrams.size() >= kMaxQueuedDatagrams) ss.datagrams.pop_front();
  ss.datagrams.emplace_back(reinterpret_cast<const char*>(data + pos), len - pos);
  ss.notify.notify_waiters();
  return 0;
}

// Each DATAGRAM goes out in a packet of its own (no MORE flag), so one lost
// datagram is one lost packet.
int on_lost_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* user_data) {
  Conn& c = *conn_of(user_data);
  ++c.stats.lost_packets;
  // The low bits of the id carry the datagram's size, put there by datagram_id, so no table of
  // sent datagrams is needed.
  c.stats.lost_bytes += dgram_id & kDatagramSizeMask;
  return 0;
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  Conn& c = *conn_of(user_data);
  transport::new_connection_id(*cid, token, cidlen);
  auto core = c.core.lock();
  if (!core) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Packets addressed to the new id are matched to this connection through this table, hence the
  // failure above when the table's owner is gone.
  core->by_cid.add(c.shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn& c = *conn_of(user_data);
  auto core = c.core.lock();
  // With the table's owner gone there is nothing left to remove, so this is no failure.
  if (!core) return 0;
  core->by_cid.remove(c, cid->data, cid->datalen);
  return 0;
}

// Opens the server's control stream, whose preamble must be the first thing sent on it. If the
// stream cannot be opened, the callback fails, since HTTP/3 cannot run without it.
int on_handshake_completed(ngtcp2_conn* conn, void* user_data) {
  Conn& c = *conn_of(user_data);
  auto core = c.core.lock();
  if (!core) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto s = new_stream(c, id, true);
  s->kind = Kind::local_control;
  queue_send(c, *s, control_stream_preamble(core->config.transport));
  c.control_opened = true;
  return 0;
}

}  // namespace

std::uint64_t datagram_id(Conn& c, std::size_t size) {
  // The sequence number sits above the size bits, keeping ids distinct for equal sizes. A size too
  // large for its field is clamped, so it cannot spill into the sequence.
  return (++c.next_datagram_seq << kDatagramSizeBits) | std::min<std::uint64_t>(size, kDatagramSizeMask);
}

std::uint64_t stream_losses(const Conn& c) {
  // Streams already closed were added to this total by on_stream_close, which also erases them, so
  // the loop over open streams counts none twice.
  std::uint64_t n = c.closed_stream_losses;
  if (c.conn) {
    for (const auto& [id, _] : c.streams) n += ngtcp2_conn_get_stream_loss_count(c.conn, id);
  }
  return n;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

void set_callbacks(ngtcp2_callbacks& cb) {
  // Runs first, so the assignments below win for any field that both set.
  transport::set_crypto_callbacks(cb, transport::Role::server);
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_uni = on_extend_max_uni;
  cb.recv_datagram = on_recv_datagram;
  cb.lost_datagram = on_lost_datagram;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
}

}  // namespace platform::quic::internal
