/*
 * Implements the WebTransport session on top of an HTTP/3 connection: the upgrade of a CONNECT
 * request, the streams and datagrams of the session, and its close. A session refers weakly to its
 * connection, so methods that touch shared state first try to lock it and report an end or an
 * error if it is gone. Receivers share one waiting loop over the session's queues, while senders
 * queue bytes under the connection's lock and then wake the driver. upgrade_webtransport creates
 * the session state that the other methods work on.
 */
#include "platform/quic/server.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <string>

#include "platform/quic/h3_frame.h"
#include "platform/quic/internal/lock.h"
#include "platform/quic/internal/state.h"
#include "platform/quic/internal/stream_ops.h"

namespace platform::quic {

using internal::Conn;
using internal::connection_gone;
using internal::Kind;
using internal::lock_conn;
using internal::SessionState;
using runtime::Task;

// Skips the reserved HTTP/3 codes, one after each run of 30: code 29 maps to base + 29, but 30
// maps to base + 31, because base + 30 is reserved.
std::uint64_t webtransport_code_to_http3(std::uint32_t code) { return 0x52e4a40fa8dbULL + code + code / 0x1e; }

std::optional<std::uint32_t> http3_code_to_webtransport(std::uint64_t code) {
  constexpr std::uint64_t first = 0x52e4a40fa8dbULL;
  // This is what webtransport_code_to_http3 gives for 0xffffffff, so every code within the bounds
  // fits 32 bits once converted.
  constexpr std::uint64_t last = 0x52e5ac983162ULL;
  if (code < first || code > last) return std::nullopt;
  if ((code - 0x21) % 0x1f == 0) return std::nullopt;  // reserved (greased) values
  const std::uint64_t shifted = code - first;
  // Takes out the reserved values counted so far: an offset of 31 gives 31 - 1 = 30, undoing the
  // example of the forward mapping.
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

namespace {

// The wait every receiver of a session shares: `take` looks under the
// connection's lock for what has arrived; `ended` answers once the session or
// its connection is gone and nothing is left.
template <typename R, typename Take>
Task<R> next_arrival(std::shared_ptr<SessionState> ss, R ended, Take take) {
  for (;;) {
    auto n = ss->notify.notified();
    // Enabled before the queues are looked at, so that an arrival between the unlock and the
    // co_await still wakes this task.
    n.enable();
    {
      // Both the strong reference and the lock end with this block, so a waiting receiver neither
      // blocks the connection nor keeps it alive.
      auto conn = ss->conn.lock();
      auto l = lock_conn(conn);
      if (!l) co_return ended;
      // Looked at before the ended check, so what was queued before the session ended is still
      // handed out first.
      if (std::optional<R> got = take(*ss)) co_return std::move(*got);
      if (ss->ended || conn->dead) co_return ended;
    }
    co_await n;
  }
}

}  // namespace

// Session ----------------------------------------------------------------------------

Task<Session::Accepted> Session::accept_bi() const {
  return next_arrival<Accepted>(s_, Ended{}, [](SessionState& ss) -> std::optional<Accepted> {
    if (!ss.bidi.empty()) {
      auto st = std::move(ss.bidi.front());
      ss.bidi.pop_front();
      BiStream b;
      // Both halves share one stream state.
      b.send.s_ = st;
      b.recv.s_ = st;
      return b;
    }
    // Nested requests are only counted, not queued, and are reported after the waiting streams,
    // one per call.
    if (ss.nested_requests > 0) {
      --ss.nested_requests;
      return NestedRequest{};
    }
    return std::nullopt;
  });
}

Task<std::optional<RecvStream>> Session::accept_uni() const {
  return next_arrival<std::optional<RecvStream>>(s_, std::nullopt,
                                                 [](SessionState& ss) -> std::optional<std::optional<RecvStream>> {
                                                   // Two levels of optional: the outer nullopt means
                                                   // nothing has arrived yet and keeps the loop
                                                   // waiting, while the inner one, passed as `ended`,
                                                   // tells the caller that no more will come.
                                                   if (ss.uni.empty()) return std::nullopt;
                                                   RecvStream r;
                                                   r.s_ = std::move(ss.uni.front());
                                                   ss.uni.pop_front();
                                                   return r;
                                                 });
}

Task<std::expected<SendStream, Error>> Session::open_uni() const {
  auto ss = s_;
  for (;;) {
    auto conn = ss->conn.lock();
    if (!conn) co_return std::unexpected(connection_gone());
    // Registered before the attempt to open, so stream credit granted between a blocked attempt
    // and the wait is not missed.
    auto n = conn->credit_notify.notified();
    n.enable();
    {
      auto l = lock_conn(conn);
      if (!l || conn->dead) co_return std::unexpected(connection_gone());
      if (ss->ended) co_return std::unexpected(Error{"The WebTransport session has ended."});
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_uni_stream(conn->conn, &id, nullptr);
      if (rv == 0) {
        auto st = internal::new_stream(*conn, id, true);
        st->kind = Kind::wt;
        st->session_id = ss->id;
        // The stream type and session ID must be the first bytes on the stream, so they are queued
        // under the lock before the caller gets a handle to write with.
        std::string preamble;
        h3::append_varint(preamble, h3::stream_type::webtransport);
        h3::append_varint(preamble, ss->id);
        internal::queue_send(*conn, *st, std::move(preamble));
        SendStream out;
        out.s_ = st;
        internal::wake_driver(*l);
        co_return out;
      }
      // Only a lack of stream credit is worth waiting for; any other error goes to the caller.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(Error{ngtcp2_strerror(rv)});
    }
    co_await n;
  }
}

namespace {
// Lock held.
std::size_t datagram_room(const Conn& conn, std::uint64_t session_id) {
  if (!conn.conn || conn.dead) return 0;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn.conn);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  // Path payload minus the short header, AEAD tag, frame header and prefix.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.conn);
  // For session 0 the varint takes one byte, so the overhead is 47 and a path of 1200 leaves 1153.
  // Session 256 has the prefix 64, which takes two bytes and leaves 1152.
  const std::size_t overhead = 1 + 20 + 16 + 1 + 8 + h3::varint_size(session_id / 4);
  const std::size_t limit = path > overhead ? path - overhead : 0;
  return std::min<std::size_t>(limit, params->max_datagram_frame_size);
}
}  // namespace

std::expected<void, Error> Session::send_datagram(std::span<const std::uint8_t> payload) const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  if (!l || conn->dead) return std::unexpected(connection_gone());
  if (s_->ended) return std::unexpected(Error{"The WebTransport session has ended."});
  std::string d;
  // The prefix is the CONNECT stream's ID divided by four, which is exact because client-opened
  // bidirectional streams have IDs that are multiples of four: stream 8 is sent as 2.
  h3::append_varint(d, s_->id / 4);
  d.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::size_t room = datagram_room(*conn, s_->id);
  if (room == 0) return std::unexpected(Error{"The peer takes no datagrams."});
  if (payload.size() > room) return std::unexpected(Error{"The datagram is larger than the path allows."});
  // A full queue gives up its oldest datagram for the new one, so success means queued, not sent.
  if (conn->dgram_out.size() >= internal::kMaxQueuedDatagrams) conn->dgram_out.pop_front();
  conn->dgram_out.push_back(std::move(d));
  internal::wake_driver(*l);
  return {};
}

std::size_t Session::max_datagram_size() const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  if (!l) return 0;
  return datagram_room(*conn, s_->id);
}

Task<std::optional<std::string>> Session::receive_datagram() const {
  return next_arrival<std::optional<std::string>>(s_, std::nullopt,
                                                  [](SessionState& ss) -> std::optional<std::optional<std::string>> {
                                                    if (ss.datagrams.empty()) return std::nullopt;
                                                    std::string d = std::move(ss.datagrams.front());
                                                    ss.datagrams.pop_front();
                                                    return d;
                                                  });
}

bool Session::ended() const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  // The order matters: conn may be null when the lock was not obtained.
  return !l || conn->dead || s_->ended;
}

void Session::close(std::uint32_t code, std::string_view reason) const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  // A second close, or one after the session has ended, does nothing, so the first code and reason
  // stand.
  if (!l || conn->dead || s_->ended) return;
  std::string capsule_payload;
  // The code goes out as four bytes, highest first: 258 becomes 0, 1, 0... no
  for (int i = 3; i >= 0; --i) capsule_payload.push_back(static_cast<char>((code >> (8 * i)) & 0xff));
  capsule_payload.append(reason.substr(0, 1024));
  std::string capsule;
  // The capsule is type, length, then payload, and travels inside a DATA frame; the reason "bye"
  // makes a payload of 4 + 3 = 7 bytes.
  h3::append_varint(capsule, internal::kCloseCapsule);
  h3::append_varint(capsule, capsule_payload.size());
  capsule += capsule_payload;
  std::string out;
  h3::append_frame(out, h3::frame_type::data, capsule);
  auto& cs = *s_->connect_stream;
  internal::end_session(*s_);
  // The session's streams are over for the application now, but they are reset only once the peer has the
  // capsule: a reset that overtakes it reaches the peer's application as a failure of the session's streams
  // before, or instead of, the session's close with its code and reason.
  for (auto& [_, st] : conn->streams) {
    if (st->kind == Kind::wt && st->session_id == s_->id) {
      st->session_closed = true;
      internal::wake_all(*st);
    }
  }
  if (!cs.send_ended && !cs.fin_requested && !cs.closed) {
    internal::queue_send(*conn, cs, std::move(out));
    internal::queue_fin(cs);
    // Read after the capsule is queued, because it marks the point the peer must reach before the
    // session's streams are reset.
    s_->close_capsule_end = cs.written;
  } else {
    s_->close_capsule_end = 0;  // no capsule can go out: nothing to wait for
    internal::reset_closed_session_streams(*conn, *s_);
  }
  internal::wake_driver(*l);
}

Connection Session::connection() const {
  Connection c;
  c.c_ = s_->conn.lock();
  return c;
}

// A Session without state also gives 0, which is a valid ID too: the first stream a client opens
// is stream 0.
std::uint64_t Session::id() const { return s_ ? s_->id : 0; }

std::string Session::debug_id() const { return "SessionId(" + std::to_string(id()) + ")"; }

Task<std::expected<Session, Error>> upgrade_webtransport(Request& request) {
  auto slot = request.slot;
  if (request.method != "CONNECT") co_return std::unexpected(Error{"The request is not a CONNECT."});
  if (!slot) co_return std::unexpected(Error{"The request has no HTTP/3 stream."});
  auto conn = slot->conn.lock();
  // Held to the end of the function, which never suspends, so the checks, the answer and the
  // registration of the session are one step to other users of the lock.
  auto l = lock_conn(conn);
  if (!l || conn->dead)
    co_return std::unexpected(Error{"The WebTransport answer could not be sent: connection closed."});
  if (slot->taken) co_return std::unexpected(Error{"The request's connection and stream were already taken."});
  if (!slot->is_webtransport_connect || request.protocol != "webtransport")
    co_return std::unexpected(Error{"The request is not an extended CONNECT for webtransport."});
  auto st = slot->stream;
  if (st->send_ended || st->closed)
    co_return std::unexpected(Error{"The WebTransport answer could not be sent: stream closed."});
  // Set only after every check has passed, so a refused upgrade does not use up the request; a
  // later upgrade of the same request is turned away.
  slot->taken = true;
  std::string out;
  h3::append_frame(out, h3::frame_type::headers,
                   qpack::encode({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));
  internal::queue_send(*conn, *st, std::move(out));
  auto ss = std::make_shared<SessionState>();
  ss->conn = conn;
  ss->connect_stream = st;
  ss->id = static_cast<std::uint64_t>(st->id);
  conn->sessions[ss->id] = ss;
  // Streams that named this session before it existed were parked under its ID. They move to the
  // accept queues in their stored order, under the same lock that registers the session.
  if (auto it = conn->pending_wt.find(ss->id); it != conn->pending_wt.end()) {
    for (auto& p : it->second) (p->bidi ? ss->bidi : ss->uni).push_back(p);
    conn->pending_wt.erase(it);
  }
  // If the peer has already finished or reset the CONNECT stream, the session starts out ended,
  // though the streams just moved over can still be accepted.
  if (st->rfin || st->rreset) ss->ended = true;
  internal::wake_driver(*l);
  Session s;
  s.s_ = std::move(ss);
  co_return s;
}

}  // namespace platform::quic
