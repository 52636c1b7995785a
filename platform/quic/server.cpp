#include "platform/quic/server.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/log/log.h"
#include "platform/quic/h3_frame.h"
#include "platform/runtime/internal/fd_watch.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::quic {

using runtime::Task;

namespace detail {

constexpr std::size_t kMaxPendingWtStreams = 64;
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxControlBuffer = 64 * 1024;
constexpr std::uint64_t kCloseCapsule = 0x2843;
// One send call carries at most this many packets (the kernel's UDP GSO
// limit) and this many bytes (one UDP datagram's length field).
constexpr std::size_t kMaxBatchPackets = 64;
constexpr std::size_t kMaxBatchBytes = 65000;
// Datagrams read per recvmmsg, each into a buffer of the largest UDP payload.
constexpr std::size_t kReadBatch = 8;
constexpr std::size_t kMaxDatagram = 65536;

std::atomic<std::uint64_t> g_next_conn_id{1};

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now().time_since_epoch()).count());
}

enum class Kind : std::uint8_t {
  unknown,        // peer stream whose type is not read yet
  request,        // request stream
  connect,        // CONNECT stream of a WebTransport session
  control,        // peer control stream
  ignored,        // qpack streams, unknown types: read and dropped
  wt,             // WebTransport stream (either direction)
  local_control,  // our control stream
  response_only,  // server side of a request stream after the response
};

struct StreamState {
  std::weak_ptr<Conn> conn;
  std::int64_t id = -1;
  Kind kind = Kind::unknown;
  bool local = false;
  bool bidi = false;
  std::uint64_t session_id = 0;

  // Receive side.
  std::string rbuf;                 // unparsed bytes (preambles, frames)
  std::deque<std::string> rq;       // application data not yet read
  std::uint64_t unread_credit = 0;  // bytes delivered but not yet credited back
  bool rfin = false;
  std::optional<std::uint64_t> rreset;
  bool recv_stopped = false;

  // Send side.
  std::deque<std::string> chunks;
  std::uint64_t chunks_base = 0;  // absolute offset of chunks.front()
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_ended = false;   // reset, stopped by the peer or connection gone
  bool send_ok_end = false;  // closed with everything acknowledged
  bool blocked = false;
  std::int32_t priority = 0;
  std::uint64_t rr_seq = 0;
  bool closed = false;

  // Request stream state.
  std::string body;
  bool headers_done = false;
  bool dispatched = false;
  std::shared_ptr<Request> pending_request;

  runtime::Notify notify;

  bool has_send_work() const { return !send_ended && !blocked && (sent < written || (fin_requested && !fin_sent)); }
};

struct SessionState {
  std::weak_ptr<Conn> conn;
  std::shared_ptr<StreamState> connect_stream;
  std::uint64_t id = 0;
  bool ended = false;
  std::deque<std::shared_ptr<StreamState>> bidi;
  std::deque<std::shared_ptr<StreamState>> uni;
  std::deque<std::string> datagrams;
  std::uint64_t nested_requests = 0;
  runtime::Notify notify;
};

struct RequestSlot {
  std::weak_ptr<Conn> conn;
  std::shared_ptr<StreamState> stream;
  bool is_webtransport_connect = false;
  bool taken = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
  std::weak_ptr<Core> core;
  std::uint64_t stable_id = g_next_conn_id++;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;  // registered in Core::by_cid

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::map<std::uint64_t, std::shared_ptr<SessionState>> sessions;
  std::map<std::uint64_t, std::vector<std::shared_ptr<StreamState>>> pending_wt;
  std::deque<std::string> dgram_out;
  std::uint64_t rr_counter = 0;
  std::uint64_t unacked = 0;  // written minus acknowledged across streams

  bool control_opened = false;
  bool peer_control_seen = false;
  std::optional<h3::Settings> peer_settings;

  std::optional<std::pair<std::uint64_t, std::string>> close_request;
  std::optional<CloseReason> close_reason;
  bool closing = false;  // closing or draining: only waiting for deadline
  ngtcp2_tstamp closing_deadline = 0;
  bool dead = false;
  runtime::Notify closed_notify;
  runtime::Notify credit_notify;  // uni stream credit, send window
  std::uint64_t send_window = 0;
  // Smallest write waiting for room in the send window (max: none waits);
  // acknowledgements wake writers only once it fits.
  std::uint64_t credit_wanted = std::numeric_limits<std::uint64_t>::max();
  // Acknowledged send buffers kept for the next writes: reusing them spares
  // an allocation and fresh pages per write.
  std::vector<std::string> spare_buffers;

  ConnectionStats stats;
  // Loss counts of the streams the library has already closed (it keeps a
  // count per stream only while the stream lives).
  std::uint64_t closed_stream_losses = 0;
  std::uint64_t next_datagram_seq = 0;

  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// Lets a received packet's connection id be looked up without a copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};

struct Core : std::enable_shared_from_this<Core> {
  std::mutex mu;
  ServerConfig config;
  Handler handler;
  runtime::detail::FdWatch watch;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  std::uint16_t port = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  runtime::Notify wake;
  bool stopping = false;
  // Packets of one batch: `segment` bytes each, the last possibly shorter.
  struct Outgoing {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  std::deque<Outgoing> blocked;  // written by QUIC, waiting for the socket
  // The kernel splits a batch into datagrams (UDP_SEGMENT); off when the
  // kernel or the route cannot, then batches go out with sendmmsg.
  bool gso = false;
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kMaxBatchBytes);
  std::vector<std::uint8_t> rxbuf;  // kReadBatch datagrams, allocated on first read

  ~Core() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void fill_random(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

void wake_all(StreamState& s) { s.notify.notify_waiters(); }

void end_session(SessionState& ss) {
  if (ss.ended) return;
  ss.ended = true;
  ss.notify.notify_waiters();
}

// Appends to the send queue of a stream (lock held).
void queue_send(Conn& c, StreamState& s, std::string data) {
  if (data.empty()) return;
  s.written += data.size();
  c.unacked += data.size();
  s.chunks.push_back(std::move(data));
}

void queue_fin(StreamState& s) { s.fin_requested = true; }

void reset_stream(Conn& c, StreamState& s, std::uint64_t code) {
  if (s.send_ended || s.closed) return;
  s.send_ended = true;
  c.unacked -= std::min(c.unacked, s.written - s.acked);
  s.chunks.clear();
  if (c.conn) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  wake_all(s);
  c.credit_notify.notify_waiters();  // its unacknowledged bytes left the send window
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
  s.send_ended = true;
  s.rbuf.clear();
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
  auto& pending = c.pending_wt[s->session_id];
  std::size_t total = 0;
  for (auto& [_, v] : c.pending_wt) total += v.size();
  if (total >= kMaxPendingWtStreams) {
    reject_stream(c, *s, h3::ErrorCode::request_rejected);
    return;
  }
  pending.push_back(s);
}

// Moves bytes after a WebTransport preamble to the application queue.
void deliver_wt_bytes(Conn& c, StreamState& s, std::string bytes) {
  if (bytes.empty()) return;
  if (s.recv_stopped) {
    credit_back(c, s, bytes.size());
    return;
  }
  s.rq.push_back(std::move(bytes));
  wake_all(s);
}

void dispatch_request(Conn& c, const std::shared_ptr<StreamState>& s, Request req, bool is_wt);

std::optional<Request> build_request(Conn& c, StreamState& s, const qpack::Fields& fields, h3::ErrorCode& err) {
  Request r;
  bool regular_seen = false;
  for (const auto& [name, value] : fields) {
    if (!name.empty() && name[0] == ':') {
      if (regular_seen) {
        err = h3::ErrorCode::message_error;
        return std::nullopt;
      }
      std::string* slot = name == ":method"      ? &r.method
                          : name == ":scheme"    ? &r.scheme
                          : name == ":authority" ? &r.authority
                          : name == ":path"      ? &r.path
                          : name == ":protocol"  ? &r.protocol
                                                 : nullptr;
      if (!slot || !slot->empty()) {
        err = h3::ErrorCode::message_error;
        return std::nullopt;
      }
      *slot = value;
    } else {
      regular_seen = true;
      if (std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
        err = h3::ErrorCode::message_error;
        return std::nullopt;
      }
      r.headers.emplace_back(name, value);
    }
  }
  if (r.method.empty()) {
    err = h3::ErrorCode::message_error;
    return std::nullopt;
  }
  if (r.method == "CONNECT") {
    if (r.protocol.empty()) {
      // A plain CONNECT carries only :method and :authority.
      if (!r.scheme.empty() || !r.path.empty() || r.authority.empty()) {
        err = h3::ErrorCode::message_error;
        return std::nullopt;
      }
    } else if (r.scheme.empty() || r.path.empty() || r.authority.empty()) {
      err = h3::ErrorCode::message_error;
      return std::nullopt;
    }
  } else if (!r.protocol.empty() || r.scheme.empty() || r.path.empty()) {
    err = h3::ErrorCode::message_error;
    return std::nullopt;
  }
  (void)s;
  r.connection.c_ = c.shared_from_this();
  return r;
}

// Parses request-stream frames; returns false when the stream was rejected
// or the connection must close.
void process_request_stream(Conn& c, const std::shared_ptr<StreamState>& sp) {
  auto& s = *sp;
  auto core = c.core.lock();
  const auto& tp = core->config.transport;
  for (;;) {
    if (s.kind == Kind::connect) {
      // Capsules after the upgrade: only a close matters; the rest is dropped.
      auto in = h3::bytes_of(s.rbuf);
      auto fh = h3::read_frame_header(in);
      if (!fh) return;
      if (fh->type != h3::frame_type::data && fh->length > kMaxControlBuffer) {
        close_connection(c, h3::ErrorCode::excessive_load, "oversize frame on a CONNECT stream");
        return;
      }
      if (fh->type == h3::frame_type::data) {
        // Drop the DATA frame header; the payload is capsules we do not act on.
        const std::size_t consume = std::min<std::uint64_t>(fh->header_size + fh->length, s.rbuf.size());
        s.rbuf.erase(0, consume);
        if (consume < fh->header_size + fh->length) {
          // Keep a synthetic header for the remainder.
          std::string rest;
          h3::append_varint(rest, h3::frame_type::data);
          h3::append_varint(rest, fh->header_size + fh->length - consume);
          s.rbuf.insert(0, rest);
          return;
        }
        continue;
      }
      if (in.size() < fh->header_size + fh->length) return;
      s.rbuf.erase(0, fh->header_size + fh->length);
      continue;
    }
    auto in = h3::bytes_of(s.rbuf);
    if (!s.headers_done && !s.dispatched) {
      // WebTransport bidi preamble instead of a frame.
      std::size_t pos = 0;
      auto first = h3::read_varint(in, pos);
      if (!first) return;
      if (*first == h3::frame_type::webtransport_stream) {
        auto sid = h3::read_varint(in, pos);
        if (!sid) return;
        s.kind = Kind::wt;
        s.session_id = *sid;
        std::string rest = s.rbuf.substr(pos);
        credit_back(c, s, pos);
        s.rbuf.clear();
        deliver_wt_bytes(c, s, std::move(rest));
        attach_wt_stream(c, sp);
        return;
      }
    }
    auto fh = h3::read_frame_header(in);
    if (!fh) return;
    if (h3::is_reserved_http2_frame(fh->type) || fh->type == h3::frame_type::settings ||
        fh->type == h3::frame_type::goaway || fh->type == h3::frame_type::max_push_id ||
        fh->type == h3::frame_type::cancel_push || fh->type == h3::frame_type::push_promise) {
      close_connection(c, h3::ErrorCode::frame_unexpected, "frame not allowed on a request stream");
      return;
    }
    if (fh->type == h3::frame_type::headers) {
      if (s.headers_done) {
        // Trailers are not used by this server; the request is complete.
        if (fh->length > tp.max_field_section_size * 2) {
          reject_stream(c, s, h3::ErrorCode::excessive_load);
          return;
        }
        if (in.size() < fh->header_size + fh->length) return;
        s.rbuf.erase(0, fh->header_size + fh->length);
        continue;
      }
      // Compressed size is bounded by the decoded-size limit too.
      if (fh->length > tp.max_field_section_size) {
        TAVRIC_DEBUG("platform::quic", "header block too large", {"stream", s.id}, {"size", fh->length});
        reject_stream(c, s, h3::ErrorCode::excessive_load);
        return;
      }
      if (in.size() < fh->header_size + fh->length) return;
      auto fields = qpack::decode(in.subspan(fh->header_size, fh->length), tp.max_field_section_size);
      s.rbuf.erase(0, fh->header_size + fh->length);
      if (!fields) {
        if (fields.error() == qpack::DecodeError::too_large) {
          reject_stream(c, s, h3::ErrorCode::excessive_load);
        } else {
          close_connection(c, h3::ErrorCode::qpack_decompression_failed, "bad header block");
        }
        return;
      }
      h3::ErrorCode err = h3::ErrorCode::message_error;
      auto req = build_request(c, s, *fields, err);
      if (!req) {
        reject_stream(c, s, err);
        return;
      }
      s.headers_done = true;
      if (req->method == "CONNECT") {
        if (req->protocol.empty()) {
          // No tunnelling here.
          s.dispatched = true;
          std::string out;
          h3::append_frame(out, h3::frame_type::headers, qpack::encode({{":status", "501"}}));
          queue_send(c, s, std::move(out));
          queue_fin(s);
          stop_reading(c, s, static_cast<std::uint64_t>(h3::ErrorCode::no_error));
          return;
        }
        if (req->protocol != "webtransport") {
          s.dispatched = true;
          std::string out;
          h3::append_frame(out, h3::frame_type::headers, qpack::encode({{":status", "501"}}));
          queue_send(c, s, std::move(out));
          queue_fin(s);
          stop_reading(c, s, static_cast<std::uint64_t>(h3::ErrorCode::no_error));
          return;
        }
        s.kind = Kind::connect;
        s.dispatched = true;
        dispatch_request(c, sp, std::move(*req), true);
        continue;
      }
      // Ordinary request: dispatched when the body ends.
      s.kind = Kind::request;
      s.pending_request = std::make_shared<Request>(std::move(*req));
      continue;
    }
    if (fh->type == h3::frame_type::data) {
      if (!s.headers_done) {
        close_connection(c, h3::ErrorCode::frame_unexpected, "DATA before HEADERS");
        return;
      }
      if (in.size() < fh->header_size + fh->length) {
        if (s.body.size() + fh->length > tp.max_request_body) {
          reject_stream(c, s, h3::ErrorCode::excessive_load);
        }
        return;
      }
      s.body.append(s.rbuf, fh->header_size, fh->length);
      s.rbuf.erase(0, fh->header_size + fh->length);
      if (s.body.size() > tp.max_request_body) {
        reject_stream(c, s, h3::ErrorCode::excessive_load);
        return;
      }
      continue;
    }
    // Unknown frame types are skipped, within bounds.
    if (fh->length > kMaxControlBuffer) {
      close_connection(c, h3::ErrorCode::excessive_load, "oversize unknown frame");
      return;
    }
    if (in.size() < fh->header_size + fh->length) return;
    s.rbuf.erase(0, fh->header_size + fh->length);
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

// ngtcp2 callbacks -----------------------------------------------------------

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  std::shared_ptr<StreamState> sp;
  if (it == c.streams.end()) {
    const bool local = (stream_id & 0x1) == 1;  // server-initiated ids are odd
    sp = new_stream(c, stream_id, local);
  } else {
    sp = it->second;
  }
  auto& s = *sp;
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (s.kind == Kind::wt) {
    deliver_wt_bytes(c, s, std::string(reinterpret_cast<const char*>(data), len));
  } else if (s.recv_stopped || s.kind == Kind::ignored || s.kind == Kind::response_only) {
    credit_back(c, s, len);
  } else {
    s.rbuf.append(reinterpret_cast<const char*>(data), len);
    credit_back(c, s, len);
    if (s.rbuf.size() > 2 * 1024 * 1024 + kMaxControlBuffer) {
      reject_stream(c, s, h3::ErrorCode::excessive_load);
    } else if (!s.bidi) {
      process_peer_uni(c, sp);
    } else {
      process_request_stream(c, sp);
    }
  }
  if (fin) {
    s.rfin = true;
    if (s.kind == Kind::control) close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream closed");
    if (s.kind == Kind::connect) {
      if (auto ss = c.sessions.find(s.id); ss != c.sessions.end()) end_session(*ss->second);
    }
    if (s.kind == Kind::request && s.pending_request && !s.dispatched) {
      if (!s.rbuf.empty()) {
        reject_stream(c, s, h3::ErrorCode::frame_error);
      } else {
        s.dispatched = true;
        Request req = std::move(*s.pending_request);
        s.pending_request.reset();
        req.body = std::move(s.body);
        dispatch_request(c, sp, std::move(req), false);
      }
    } else if (s.bidi && s.kind == Kind::unknown && !s.local) {
      reject_stream(c, s, h3::ErrorCode::request_incomplete);
    }
    wake_all(s);
  }
  return 0;
}

constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kMinSpareCapacity = 16 * 1024;
constexpr std::size_t kMaxSpareCapacity = 4 * 1024 * 1024;

void recycle_buffer(Conn& c, std::string&& b) {
  if (c.spare_buffers.size() >= kSpareBuffers || b.capacity() < kMinSpareCapacity || b.capacity() > kMaxSpareCapacity)
    return;
  b.clear();
  c.spare_buffers.push_back(std::move(b));
}

int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  const std::uint64_t end = offset + len;
  if (end > s.acked) {
    c.unacked -= std::min(c.unacked, end - s.acked);
    s.acked = end;
  }
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    recycle_buffer(c, std::move(s.chunks.front()));
    s.chunks.pop_front();
  }
  if (c.unacked == 0 || (c.credit_wanted <= c.send_window && c.unacked <= c.send_window - c.credit_wanted)) {
    c.credit_wanted = std::numeric_limits<std::uint64_t>::max();
    c.credit_notify.notify_waiters();
  }
  if (s.fin_sent && s.acked >= s.written) wake_all(s);
  return 0;
}

void finish_stream_state(Conn& c, StreamState& s, bool clean) {
  if (s.closed) return;
  s.closed = true;
  if (!s.send_ended) {
    if (clean && s.fin_sent && s.acked >= s.written) {
      s.send_ok_end = true;
    } else {
      c.unacked -= std::min(c.unacked, s.written - s.acked);
    }
  }
  s.send_ended = true;
  s.chunks.clear();
  if (!s.rfin && !s.rreset) s.rreset = 0;
  wake_all(s);
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user_data,
                    void*) {
  Conn& c = *conn_of(user_data);
  // The library still knows the stream here and forgets it right after.
  c.closed_stream_losses += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto sp = it->second;
  const bool clean = !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) || code == 0 ||
                     code == static_cast<std::uint64_t>(h3::ErrorCode::no_error);
  finish_stream_state(c, *sp, clean || (sp->fin_sent && sp->acked >= sp->written));
  if (sp->kind == Kind::connect) {
    if (auto ss = c.sessions.find(sp->id); ss != c.sessions.end()) end_session(*ss->second);
  }
  if (sp->kind == Kind::control && !sp->local)
    close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream closed");
  c.streams.erase(it);
  c.credit_notify.notify_waiters();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  Conn& c = *conn_of(user_data);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  s.rreset = code;
  if (s.kind == Kind::control) close_connection(c, h3::ErrorCode::closed_critical_stream, "control stream reset");
  if (s.kind == Kind::connect) {
    if (auto ss = c.sessions.find(s.id); ss != c.sessions.end()) end_session(*ss->second);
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
  conn_of(user_data)->credit_notify.notify_waiters();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  Conn& c = *conn_of(user_data);
  std::span<const std::uint8_t> in(data, len);
  std::size_t pos = 0;
  auto q = h3::read_varint(in, pos);
  if (!q) return 0;  // a datagram without a prefix is dropped
  if (*q > h3::max_varint / 4) return 0;
  auto it = c.sessions.find(*q * 4);
  if (it == c.sessions.end() || it->second->ended) return 0;
  auto& ss = *it->second;
  if (ss.datagrams.size() >= kMaxQueuedDatagrams) ss.datagrams.pop_front();
  ss.datagrams.emplace_back(reinterpret_cast<const char*>(data + pos), len - pos);
  ss.notify.notify_waiters();
  return 0;
}

// A datagram id carries the DATAGRAM payload size in its low bits (see
// write_conn), so a loss is counted without keeping the datagram.
constexpr std::uint64_t kDatagramSizeBits = 16;
constexpr std::uint64_t kDatagramSizeMask = (1u << kDatagramSizeBits) - 1;

std::uint64_t datagram_id(Conn& c, std::size_t size) {
  return (++c.next_datagram_seq << kDatagramSizeBits) | std::min<std::uint64_t>(size, kDatagramSizeMask);
}

// Each DATAGRAM goes out in a packet of its own (no MORE flag), so one lost
// datagram is one lost packet.
int on_lost_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* user_data) {
  Conn& c = *conn_of(user_data);
  ++c.stats.lost_packets;
  c.stats.lost_bytes += dgram_id & kDatagramSizeMask;
  return 0;
}

// Packets declared lost that carried stream data, counted per stream: the
// closed streams' counts plus the live ones'.
std::uint64_t stream_losses(const Conn& c) {
  std::uint64_t n = c.closed_stream_losses;
  if (c.conn) {
    for (const auto& [id, _] : c.streams) n += ngtcp2_conn_get_stream_loss_count(c.conn, id);
  }
  return n;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  Conn& c = *conn_of(user_data);
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto core = c.core.lock();
  if (!core) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = cid_key(cid->data, cid->datalen);
  core->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn& c = *conn_of(user_data);
  auto core = c.core.lock();
  if (!core) return 0;
  std::string key = cid_key(cid->data, cid->datalen);
  core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int on_handshake_completed(ngtcp2_conn* conn, void* user_data) {
  Conn& c = *conn_of(user_data);
  auto core = c.core.lock();
  if (!core) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto s = new_stream(c, id, true);
  s->kind = Kind::local_control;
  std::string out;
  h3::append_varint(out, h3::stream_type::control);
  h3::Settings st;
  st.entries = {
      {h3::setting::qpack_max_table_capacity, 0},
      {h3::setting::qpack_blocked_streams, 0},
      {h3::setting::max_field_section_size, core->config.transport.max_field_section_size},
      {h3::setting::enable_connect_protocol, 1},
      {h3::setting::h3_datagram, 1},
      {h3::setting::h3_datagram_draft04, 1},
      {h3::setting::enable_webtransport, 1},
  };
  h3::append_settings_frame(out, st);
  queue_send(c, *s, std::move(out));
  c.control_opened = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

// Connections ------------------------------------------------------------------

void register_cid(Core& core, const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid) {
  std::string key = cid_key(cid.data, cid.datalen);
  core.by_cid[key] = c;
  c->cids.push_back(std::move(key));
}

std::shared_ptr<Conn> accept_connection(Core& core, const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                                        socklen_t fromlen) {
  auto c = std::make_shared<Conn>();
  c->core = core.weak_from_this();
  c->remote = from;
  c->remote_len = fromlen;
  c->send_window = core.config.transport.send_window == 0 ? 10 * 1024 * 1024 : core.config.transport.send_window;

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_uni = on_extend_max_uni;
  cb.recv_datagram = on_recv_datagram;
  cb.lost_datagram = on_lost_datagram;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;

  const auto& tp = core.config.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.cc_algo = tp.congestion == CongestionControl::bbr ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = tp.connection_receive_window;
  settings.max_stream_window = tp.stream_receive_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = tp.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = tp.stream_receive_window;
  params.initial_max_stream_data_uni = tp.stream_receive_window;
  params.initial_max_data = tp.connection_receive_window;
  params.initial_max_streams_bidi = tp.max_streams_bidi;
  params.initial_max_streams_uni = tp.max_streams_uni;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(tp.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 7;
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = 18;
  fill_random(scid.data, scid.datalen);

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core.local);
  path.local.addrlen = core.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote);
  path.remote.addrlen = c->remote_len;

  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    return nullptr;
  }
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return nullptr;
  if (gnutls_priority_set_direct(c->tls,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                 "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
                                 "%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0) {
    return nullptr;
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return nullptr;
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->conn_ref);
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, core.cred) != 0) return nullptr;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  register_cid(core, c, scid);
  register_cid(core, c, hd.dcid);
  core.conns.push_back(c);
  TAVRIC_DEBUG("platform::quic", "connection accepted", {"conn", c->stable_id});
  return c;
}

std::string address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

// Marks a connection gone: every waiter learns it.
void mark_dead(Core& core, Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (!c.close_reason) {
    CloseReason r;
    if (c.conn) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
      r.by_peer = true;
      r.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      r.code = ccerr.error_code;
      if (ccerr.reason && ccerr.reasonlen)
        r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        r.by_peer = false;
        r.reason = "idle timeout";
      }
    }
    c.close_reason = std::move(r);
  }
  TAVRIC_DEBUG("platform::quic", "connection ended", {"conn", c.stable_id}, {"by_peer", c.close_reason->by_peer},
               {"application", c.close_reason->application}, {"code", c.close_reason->code},
               {"reason", c.close_reason->reason});
  // The library calls no stream_close for streams still open now: their
  // counts are final.
  c.stats.lost_packets += stream_losses(c);
  for (auto& [_, s] : c.streams) finish_stream_state(c, *s, false);
  for (auto& [_, ss] : c.sessions) end_session(*ss);
  c.closed_notify.notify_waiters();
  c.credit_notify.notify_waiters();
  for (auto& key : c.cids) core.by_cid.erase(key);
  c.cids.clear();
}

// Sends `size` bytes as datagrams of `segment` bytes (the last may be
// shorter; 0 means one datagram). Returns how many bytes went out, fewer
// only when the socket is full. Datagrams the kernel refuses otherwise are
// dropped, as a lossy path would: QUIC recovers them.
std::size_t send_datagrams(Core& core, const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data,
                           std::size_t size, std::size_t segment) {
  const int fd = core.watch.fd();
  if (segment == 0 || segment > size) segment = size;
  if (size > segment && core.gso) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return size;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EIO && errno != EINVAL) return size;
    // The device or route cannot segment (no checksum offload, a tunnel,
    // SO_NO_CHECK): one datagram per packet from now on.
    core.gso = false;
    TAVRIC_INFO("platform::quic", "UDP segmentation offload refused by the kernel; sending datagrams one by one",
                {"error", std::string(std::strerror(errno))});
  }
  std::size_t off = 0;
  while (off < size) {
    std::array<mmsghdr, kMaxBatchPackets> msgs{};
    std::array<iovec, kMaxBatchPackets> iovs{};
    unsigned count = 0;
    for (std::size_t o = off; o < size && count < kMaxBatchPackets; o += segment, ++count) {
      iovs[count] = iovec{const_cast<std::uint8_t*>(data) + o, std::min(segment, size - o)};
      auto& h = msgs[count].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&to);
      h.msg_namelen = to_len;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs.data(), count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return off;
      off = std::min(size, off + segment);  // this datagram is refused; the rest may go
      continue;
    }
    off = std::min(size, off + static_cast<std::size_t>(n) * segment);
  }
  return size;
}

// Keeps what the socket did not take, in order, for serve() to send first.
void park(Core& core, const Conn& c, const std::uint8_t* data, std::size_t size, std::size_t segment) {
  Core::Outgoing o;
  o.data.assign(data, data + size);
  o.segment = segment;
  o.to = c.remote;
  o.to_len = c.remote_len;
  core.blocked.push_back(std::move(o));
}

// Sends what waits for the socket; false while it is still full.
bool send_blocked(Core& core) {
  while (!core.blocked.empty()) {
    auto& o = core.blocked.front();
    const std::size_t sent = send_datagrams(core, o.to, o.to_len, o.data.data(), o.data.size(), o.segment);
    if (sent < o.data.size()) {
      o.data.erase(o.data.begin(), o.data.begin() + static_cast<std::ptrdiff_t>(sent));
      return false;
    }
    core.blocked.pop_front();
  }
  return true;
}

bool send_packet(Core& core, const Conn& c, const std::uint8_t* data, std::size_t len) {
  if (send_datagrams(core, c.remote, c.remote_len, data, len, 0) == len) return true;
  park(core, c, data, len, 0);
  return false;
}

// Packets of one connection gathered in core.txbuf for one send call:
// equal-sized segments, the last possibly shorter, as UDP GSO wants them.
class Batch {
 public:
  Batch(Core& core, const Conn& c, std::size_t max_payload, std::size_t path_max_payload)
      : core_(core),
        c_(c),
        max_payload_(std::min(max_payload, core.txbuf.size())),
        path_max_payload_(path_max_payload) {}

  // Where the next packet goes; room() bytes are free there.
  std::uint8_t* dest() { return core_.txbuf.data() + used_; }
  std::size_t room() const { return max_payload_; }

  // Takes the `n`-byte packet just written at dest(). False when the socket
  // is full (nothing is lost: the rest waits in core.blocked).
  bool add(std::size_t n) {
    std::uint8_t* base = core_.txbuf.data();
    if (count_ > 0 && n > segment_) {
      // Longer than the batch's segments: the batch goes first.
      const bool ok = send(base, used_, segment_);
      std::memmove(base, base + used_, n);
      used_ = segment_ = count_ = 0;
      if (!ok) {
        park(core_, c_, base, n, 0);
        return false;
      }
    }
    if (count_ == 0) segment_ = n;
    used_ += n;
    ++count_;
    // A packet larger than the path is known to carry is a path MTU probe:
    // it goes alone, so that the network dropping it drops nothing else and
    // the kernel never sees segments larger than the route takes.
    if (n < segment_ || segment_ > path_max_payload_ || count_ == kMaxBatchPackets ||
        core_.txbuf.size() - used_ < max_payload_)
      return flush();
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    const bool ok = send(core_.txbuf.data(), used_, segment_);
    used_ = segment_ = count_ = 0;
    return ok;
  }

 private:
  bool send(const std::uint8_t* data, std::size_t size, std::size_t segment) {
    const std::size_t sent = send_datagrams(core_, c_.remote, c_.remote_len, data, size, segment);
    if (sent == size) return true;
    park(core_, c_, data + sent, size - sent, segment);
    return false;
  }

  Core& core_;
  const Conn& c_;
  std::size_t max_payload_;
  std::size_t path_max_payload_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
};

// Writes the terminal packet of a locally closed connection.
void write_close(Core& core, Conn& c, const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, timestamp());
  if (n > 0) send_packet(core, c, buf.data(), static_cast<std::size_t>(n));
  c.closing = true;
  c.closing_deadline = timestamp() + 3 * ngtcp2_conn_get_pto(c.conn);
  mark_dead(core, c);
}

void close_locally(Core& core, Conn& c, std::uint64_t code, const std::string& reason, bool application) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  CloseReason r;
  r.by_peer = false;
  r.application = application;
  r.code = code;
  r.reason = reason;
  c.close_reason = r;
  write_close(core, c, ccerr);
}

void close_on_liberr(Core& core, Conn& c, int liberr) {
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    c.closing = true;
    c.closing_deadline = timestamp() + 3 * ngtcp2_conn_get_pto(c.conn);
    mark_dead(core, c);
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    c.closing = true;
    c.closing_deadline = 0;
    mark_dead(core, c);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  CloseReason r;
  r.code = ccerr.error_code;
  r.reason = ngtcp2_strerror(liberr);
  c.close_reason = r;
  write_close(core, c, ccerr);
}

// Picks the stream to send from next: highest priority, then round-robin
// (or lowest id without fairness).
StreamState* pick_stream(Conn& c, bool fairness, const std::vector<std::int64_t>& skip) {
  StreamState* best = nullptr;
  for (auto& [id, sp] : c.streams) {
    auto& s = *sp;
    if (!s.has_send_work()) continue;
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    if (!best || s.priority > best->priority) {
      best = &s;
      continue;
    }
    if (s.priority < best->priority) continue;
    if (fairness ? s.rr_seq < best->rr_seq || (s.rr_seq == best->rr_seq && s.id < best->id) : s.id < best->id)
      best = &s;
  }
  return best;
}

// Writes as many packets as congestion control allows. False when the socket
// is full.
bool write_conn(Core& core, Conn& c) {
  if (c.dead || c.closing) return true;
  if (c.close_request) {
    auto [code, reason] = *c.close_request;
    c.close_request.reset();
    close_locally(core, c, code, reason, true);
    return true;
  }
  const bool fairness = core.config.transport.send_fairness;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = timestamp();
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  const std::size_t max_pkts = std::max<std::size_t>(1, quantum / std::max<std::size_t>(1, max_payload));
  std::size_t pkts = 0;
  std::vector<std::int64_t> skip;
  Batch batch(core, c, max_payload, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  // Packets written so far go out before anything else happens.
  auto fail = [&](ngtcp2_ssize liberr) {
    batch.flush();
    close_on_liberr(core, c, static_cast<int>(liberr));
    return true;
  };
  auto full = [&] {
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    return false;
  };

  // Datagrams first: they are small and the newest matter.
  while (!c.dgram_out.empty() && pkts < max_pkts) {
    auto& d = c.dgram_out.front();
    ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, batch.dest(), batch.room(), &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, datagram_id(c, d.size()), &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes
        c.dgram_out.pop_front();
        continue;
      }
      return fail(n);
    }
    if (accepted) c.dgram_out.pop_front();
    if (n == 0) break;
    ++c.stats.datagrams_sent;
    c.stats.bytes_sent += static_cast<std::uint64_t>(n);
    ++pkts;
    if (!batch.add(static_cast<std::size_t>(n))) return full();
  }

  while (pkts < max_pkts) {
    StreamState* s = pick_stream(c, fairness, skip);
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> iov;
    std::size_t iovcnt = 0;
    // Coalesce stream frames while there are streams to add; -1 without
    // MORE closes the packet.
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->chunks_base;
      for (auto& ch : s->chunks) {
        const std::uint64_t end = off + ch.size();
        if (end > s->sent && iovcnt < iov.size()) {
          const std::size_t skip_bytes = static_cast<std::size_t>(s->sent > off ? s->sent - off : 0);
          iov[iovcnt++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(ch.data()) + skip_bytes, ch.size() - skip_bytes};
        }
        off = end;
      }
      std::uint64_t covered = 0;
      for (std::size_t i = 0; i < iovcnt; ++i) covered += iov[i].len;
      if (s->fin_requested && s->sent + covered == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch.dest(), batch.room(), &datalen, flags, sid,
                                       iovcnt ? iov.data() : nullptr, iovcnt, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      s->rr_seq = ++c.rr_counter;
      if (!s->has_send_work()) wake_all(*s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->send_ended = true;
        wake_all(*s);
        continue;
      }
      return fail(n);
    }
    if (n == 0) {
      if (s && datalen < 0) {
        // Connection-level flow control or congestion: try the rest once.
        skip.push_back(s->id);
        continue;
      }
      break;
    }
    if (s && datalen < 0) skip.push_back(s->id);
    ++c.stats.datagrams_sent;
    c.stats.bytes_sent += static_cast<std::uint64_t>(n);
    ++pkts;
    if (!batch.add(static_cast<std::size_t>(n))) return full();
  }
  if (!batch.flush()) return full();
  if (pkts) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  return true;
}

void read_packet(Core& core, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                 socklen_t fromlen) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 18);
  if (rv != 0) return;  // version negotiation is not offered: v1 only
  std::shared_ptr<Conn> c;
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = core.by_cid.find(key); it != core.by_cid.end()) c = it->second;
  if (!c) {
    if (core.stopping) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    c = accept_connection(core, hd, from, fromlen);
    if (!c) return;
  }
  if (c->dead || c->closing) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core.local);
  path.local.addrlen = core.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from));
  path.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  ++c->stats.datagrams_received;
  c->stats.bytes_received += len;
  rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, timestamp());
  if (rv != 0) {
    close_on_liberr(core, *c, rv);
    return;
  }
  // Peer address changes are followed for sending.
  if (fromlen != c->remote_len || std::memcmp(&from, &c->remote, fromlen) != 0) {
    c->remote = from;
    c->remote_len = fromlen;
  }
}

// Reads what the socket holds, several datagrams per call.
void read_packets(Core& core) {
  if (core.rxbuf.empty()) core.rxbuf.resize(kReadBatch * kMaxDatagram);
  std::array<mmsghdr, kReadBatch> msgs;
  std::array<iovec, kReadBatch> iovs;
  std::array<sockaddr_storage, kReadBatch> from;
  for (int budget = 0; budget < 1024 / static_cast<int>(kReadBatch); ++budget) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      iovs[i] = iovec{core.rxbuf.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(core.watch.fd(), msgs.data(), kReadBatch, 0, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      read_packet(core, static_cast<const std::uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, from[i],
                  msgs[i].msg_hdr.msg_namelen);
    }
    if (static_cast<std::size_t>(n) < kReadBatch) return;  // drained
  }
}

// One pass: timers, writes, cleanup. Returns the next deadline.
std::optional<ngtcp2_tstamp> run_timers_and_writes(Core& core, bool& socket_full) {
  const ngtcp2_tstamp now = timestamp();
  std::optional<ngtcp2_tstamp> next;
  socket_full = false;
  for (auto& c : core.conns) {
    if (c->closing) continue;
    if (ngtcp2_conn_get_expiry(c->conn) <= now) {
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      if (rv != 0) {
        close_on_liberr(core, *c, rv);
        continue;
      }
    }
    if (!socket_full && !write_conn(core, *c)) socket_full = true;
  }
  if (core.stopping) {
    for (auto& c : core.conns) {
      if (!c->closing && !c->dead)
        close_locally(core, *c, static_cast<std::uint64_t>(h3::ErrorCode::no_error), "", true);
    }
  }
  std::erase_if(core.conns, [&](const std::shared_ptr<Conn>& c) {
    if (c->closing && c->closing_deadline <= now) {
      mark_dead(core, *c);
      for (auto& key : c->cids) core.by_cid.erase(key);
      return true;
    }
    return false;
  });
  for (auto& c : core.conns) {
    const ngtcp2_tstamp t = c->closing ? c->closing_deadline : ngtcp2_conn_get_expiry(c->conn);
    if (!next || t < *next) next = t;
  }
  return next;
}

// Requests -----------------------------------------------------------------------

std::string status_text(int status) { return std::to_string(status); }

Task<void> run_request(std::shared_ptr<Core> core, std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s,
                       Request req) {
  auto slot = req.slot;
  const bool head = req.method == "HEAD";
  Response resp = co_await core->handler(std::move(req));
  if (resp.status < 200 || resp.status > 999) resp.status = 500;  // no interim answers from handlers
  // HEAD, 204 and 304 answers carry no content.
  const bool no_content = resp.status == 204 || resp.status == 304;
  const bool bodiless = head || no_content;
  if (bodiless) resp.body_writer = nullptr;
  {
    std::lock_guard lk(core->mu);
    if (slot && slot->taken) co_return;
    if (slot) slot->taken = true;
    if (s->send_ended || c->dead) co_return;
    qpack::Fields fields{{":status", status_text(resp.status)}};
    for (auto& f : resp.headers) fields.push_back(f);
    if (!resp.body_writer && !no_content) fields.emplace_back("content-length", std::to_string(resp.body.size()));
    std::string out;
    h3::append_frame(out, h3::frame_type::headers, qpack::encode(fields));
    if (!bodiless && !resp.body.empty() && !resp.body_writer) h3::append_frame(out, h3::frame_type::data, resp.body);
    queue_send(*c, *s, std::move(out));
    if (!resp.body_writer) queue_fin(*s);
    // From here on SendStream::write wraps each write in a DATA frame.
    if (resp.body_writer) s->kind = Kind::response_only;
  }
  core->wake.notify_one();
  if (resp.body_writer) {
    SendStream body;
    body.s_ = s;
    co_await resp.body_writer(body);
    (void)body.finish();
  }
}

void dispatch_request(Conn& c, const std::shared_ptr<StreamState>& s, Request req, bool is_wt) {
  auto core = c.core.lock();
  if (!core) return;
  // Once a session lives on this connection, a new request goes to the
  // session's accept_bi as a nested request instead of the router.
  if (!is_wt) {
    for (auto& [_, ss] : c.sessions) {
      if (!ss->ended) {
        ++ss->nested_requests;
        ss->notify.notify_waiters();
        reject_stream(c, *s, h3::ErrorCode::request_rejected);
        return;
      }
    }
  }
  auto slot = std::make_shared<RequestSlot>();
  slot->conn = c.weak_from_this();
  slot->stream = s;
  slot->is_webtransport_connect = is_wt;
  req.slot = slot;
  auto h = runtime::spawn(run_request(core, c.shared_from_this(), s, std::move(req)));
  h.detach();
}

}  // namespace

std::shared_ptr<Core> core_of(const std::shared_ptr<Conn>& c) { return c ? c->core.lock() : nullptr; }

}  // namespace detail

using detail::Conn;
using detail::Core;
using detail::Kind;
using detail::SessionState;
using detail::StreamState;

namespace {

struct Locked {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Core> core;
  std::unique_lock<std::mutex> lk;
};

std::optional<Locked> lock_stream(const std::shared_ptr<StreamState>& s) {
  if (!s) return std::nullopt;
  auto conn = s->conn.lock();
  auto core = detail::core_of(conn);
  if (!core) return std::nullopt;
  std::unique_lock lk(core->mu);
  return Locked{std::move(conn), std::move(core), std::move(lk)};
}

std::optional<Locked> lock_conn(const std::shared_ptr<Conn>& c) {
  auto core = detail::core_of(c);
  if (!core) return std::nullopt;
  std::unique_lock lk(core->mu);
  return Locked{c, std::move(core), std::move(lk)};
}

Error connection_gone() { return Error{"The QUIC connection is closed."}; }

}  // namespace

std::uint64_t webtransport_code_to_http3(std::uint32_t code) { return 0x52e4a40fa8dbULL + code + code / 0x1e; }

std::optional<std::uint32_t> http3_code_to_webtransport(std::uint64_t code) {
  constexpr std::uint64_t first = 0x52e4a40fa8dbULL;
  constexpr std::uint64_t last = 0x52e5ac983162ULL;
  if (code < first || code > last) return std::nullopt;
  if ((code - 0x21) % 0x1f == 0) return std::nullopt;  // reserved (greased) values
  const std::uint64_t shifted = code - first;
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

// Connection -----------------------------------------------------------------------

std::uint64_t Connection::stable_id() const { return c_ ? c_->stable_id : 0; }

void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto l = lock_conn(c_);
  if (!l) return;
  if (c_->dead || c_->closing) return;
  if (!c_->close_request) c_->close_request.emplace(code, std::string(reason));
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
}

Task<void> Connection::closed() const {
  auto c = c_;
  for (;;) {
    auto n = c->closed_notify.notified();
    n.enable();
    {
      auto l = lock_conn(c);
      if (!l || c->dead) co_return;
    }
    co_await n;
  }
}

std::optional<CloseReason> Connection::close_reason() const {
  auto l = lock_conn(c_);
  if (!l) return c_ ? c_->close_reason : std::nullopt;
  return c_->close_reason;
}

ConnectionStats Connection::stats() const {
  auto l = lock_conn(c_);
  if (!l) return c_ ? c_->stats : ConnectionStats{};
  ConnectionStats st = c_->stats;
  if (c_->conn && !c_->dead) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c_->conn, &cs);
    st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    st.cwnd = cs.cwnd;
    st.mtu = cs.max_tx_udp_payload_size;
    st.lost_packets += detail::stream_losses(*c_);
  }
  return st;
}

std::string Connection::remote_address() const {
  auto l = lock_conn(c_);
  return c_ ? detail::address_text(c_->remote) : std::string();
}

// SendStream -------------------------------------------------------------------------

Task<std::expected<void, Error>> SendStream::write(std::span<const std::uint8_t> data) const {
  auto s = s_;
  std::string out;
  bool framed = false;
  {
    auto l = lock_stream(s);
    if (!l) co_return std::unexpected(connection_gone());
    framed = s->kind == Kind::response_only;
    if (!l->conn->spare_buffers.empty()) {
      out = std::move(l->conn->spare_buffers.back());
      l->conn->spare_buffers.pop_back();
    }
  }
  // Copied outside the lock: a large write must not stall the driver.
  out.reserve(data.size() + (framed ? 16 : 0));
  if (framed) {
    // On a response stream each write is one DATA frame.
    h3::append_varint(out, h3::frame_type::data);
    h3::append_varint(out, data.size());
  }
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  for (;;) {
    auto conn = s->conn.lock();
    if (!conn) co_return std::unexpected(connection_gone());
    auto n = conn->credit_notify.notified();
    n.enable();
    auto l = lock_stream(s);
    if (!l) co_return std::unexpected(connection_gone());
    if (s->send_ended || s->fin_requested || l->conn->dead)
      co_return std::unexpected(Error{"The stream can no longer be written to."});
    auto& conn_state = *l->conn;
    if (conn_state.unacked == 0 || conn_state.unacked + data.size() <= conn_state.send_window) {
      detail::queue_send(conn_state, *s, std::move(out));
      auto core = l->core;
      l->lk.unlock();
      core->wake.notify_one();
      co_return std::expected<void, Error>{};
    }
    conn_state.credit_wanted = std::min<std::uint64_t>(conn_state.credit_wanted, data.size());
    l->lk.unlock();
    co_await n;
  }
}

Task<std::expected<void, Error>> SendStream::flush() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return std::unexpected(connection_gone());
      if (s->send_ended && !s->send_ok_end) co_return std::unexpected(Error{"The stream was reset or stopped."});
      if (s->sent >= s->written) co_return std::expected<void, Error>{};
    }
    co_await n;
  }
}

std::expected<void, Error> SendStream::finish() const {
  auto l = lock_stream(s_);
  if (!l) return std::unexpected(connection_gone());
  if (s_->send_ended) return std::unexpected(Error{"The stream was reset or stopped."});
  detail::queue_fin(*s_);
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
  return {};
}

void SendStream::reset(std::uint64_t code) const {
  auto l = lock_stream(s_);
  if (!l) return;
  const std::uint64_t wire = s_->kind == Kind::wt ? webtransport_code_to_http3(static_cast<std::uint32_t>(code)) : code;
  detail::reset_stream(*l->conn, *s_, wire);
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
}

std::expected<void, Error> SendStream::set_priority(std::int32_t priority) const {
  auto l = lock_stream(s_);
  if (!l) return std::unexpected(connection_gone());
  if (s_->closed) return std::unexpected(Error{"The stream is closed."});
  s_->priority = priority;
  return {};
}

std::optional<std::int32_t> SendStream::priority() const {
  auto l = lock_stream(s_);
  if (!l || s_->closed) return std::nullopt;
  return s_->priority;
}

Task<Acknowledgement> SendStream::wait_acknowledged() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return s->send_ok_end ? Acknowledgement::acknowledged : Acknowledgement::not_acknowledged;
      if (s->send_ok_end || (s->fin_sent && s->acked >= s->written && !s->send_ended))
        co_return Acknowledgement::acknowledged;
      if (s->send_ended || l->conn->dead) co_return Acknowledgement::not_acknowledged;
    }
    co_await n;
  }
}

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

// RecvStream -------------------------------------------------------------------------

Task<std::expected<std::optional<std::string>, Error>> RecvStream::read() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return std::unexpected(connection_gone());
      if (!s->rq.empty()) {
        std::string out = std::move(s->rq.front());
        s->rq.pop_front();
        detail::credit_back(*l->conn, *s, out.size());
        auto core = l->core;
        l->lk.unlock();
        core->wake.notify_one();
        co_return std::optional<std::string>(std::move(out));
      }
      if (s->rreset) {
        auto wt = http3_code_to_webtransport(*s->rreset);
        co_return std::unexpected(
            Error{"The peer reset the stream (code " + std::to_string(wt ? *wt : *s->rreset) + ")."});
      }
      if (s->rfin) co_return std::optional<std::string>{};
      if (l->conn->dead) co_return std::unexpected(connection_gone());
    }
    co_await n;
  }
}

void RecvStream::stop(std::uint64_t code) const {
  auto l = lock_stream(s_);
  if (!l) return;
  const std::uint64_t wire = s_->kind == Kind::wt ? webtransport_code_to_http3(static_cast<std::uint32_t>(code)) : code;
  detail::stop_reading(*l->conn, *s_, wire);
  s_->rq.clear();
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
}

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

// Session ----------------------------------------------------------------------------

Task<Session::Accepted> Session::accept_bi() const {
  auto ss = s_;
  for (;;) {
    auto n = ss->notify.notified();
    n.enable();
    {
      auto conn = ss->conn.lock();
      auto l = lock_conn(conn);
      if (!l) co_return Ended{};
      if (!ss->bidi.empty()) {
        auto st = std::move(ss->bidi.front());
        ss->bidi.pop_front();
        BiStream b;
        b.send.s_ = st;
        b.recv.s_ = st;
        co_return b;
      }
      if (ss->nested_requests > 0) {
        --ss->nested_requests;
        co_return NestedRequest{};
      }
      if (ss->ended || conn->dead) co_return Ended{};
    }
    co_await n;
  }
}

Task<std::optional<RecvStream>> Session::accept_uni() const {
  auto ss = s_;
  for (;;) {
    auto n = ss->notify.notified();
    n.enable();
    {
      auto conn = ss->conn.lock();
      auto l = lock_conn(conn);
      if (!l) co_return std::nullopt;
      if (!ss->uni.empty()) {
        RecvStream r;
        r.s_ = std::move(ss->uni.front());
        ss->uni.pop_front();
        co_return r;
      }
      if (ss->ended || conn->dead) co_return std::nullopt;
    }
    co_await n;
  }
}

Task<std::expected<SendStream, Error>> Session::open_uni() const {
  auto ss = s_;
  for (;;) {
    auto conn = ss->conn.lock();
    if (!conn) co_return std::unexpected(connection_gone());
    auto n = conn->credit_notify.notified();
    n.enable();
    {
      auto l = lock_conn(conn);
      if (!l || conn->dead) co_return std::unexpected(connection_gone());
      if (ss->ended) co_return std::unexpected(Error{"The WebTransport session has ended."});
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_uni_stream(conn->conn, &id, nullptr);
      if (rv == 0) {
        auto st = detail::new_stream(*conn, id, true);
        st->kind = Kind::wt;
        st->session_id = ss->id;
        std::string preamble;
        h3::append_varint(preamble, h3::stream_type::webtransport);
        h3::append_varint(preamble, ss->id);
        detail::queue_send(*conn, *st, std::move(preamble));
        SendStream out;
        out.s_ = st;
        auto core = l->core;
        l->lk.unlock();
        core->wake.notify_one();
        co_return out;
      }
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
  h3::append_varint(d, s_->id / 4);
  d.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::size_t room = datagram_room(*conn, s_->id);
  if (room == 0) return std::unexpected(Error{"The peer takes no datagrams."});
  if (payload.size() > room) return std::unexpected(Error{"The datagram is larger than the path allows."});
  if (conn->dgram_out.size() >= detail::kMaxQueuedDatagrams) conn->dgram_out.pop_front();
  conn->dgram_out.push_back(std::move(d));
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
  return {};
}

std::size_t Session::max_datagram_size() const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  if (!l) return 0;
  return datagram_room(*conn, s_->id);
}

Task<std::optional<std::string>> Session::receive_datagram() const {
  auto ss = s_;
  for (;;) {
    auto n = ss->notify.notified();
    n.enable();
    {
      auto conn = ss->conn.lock();
      auto l = lock_conn(conn);
      if (!l) co_return std::nullopt;
      if (!ss->datagrams.empty()) {
        std::string d = std::move(ss->datagrams.front());
        ss->datagrams.pop_front();
        co_return d;
      }
      if (ss->ended || conn->dead) co_return std::nullopt;
    }
    co_await n;
  }
}

void Session::close(std::uint32_t code, std::string_view reason) const {
  auto conn = s_->conn.lock();
  auto l = lock_conn(conn);
  if (!l || conn->dead || s_->ended) return;
  std::string capsule_payload;
  for (int i = 3; i >= 0; --i) capsule_payload.push_back(static_cast<char>((code >> (8 * i)) & 0xff));
  capsule_payload.append(reason.substr(0, 1024));
  std::string capsule;
  h3::append_varint(capsule, detail::kCloseCapsule);
  h3::append_varint(capsule, capsule_payload.size());
  capsule += capsule_payload;
  std::string out;
  h3::append_frame(out, h3::frame_type::data, capsule);
  auto& cs = *s_->connect_stream;
  if (!cs.send_ended && !cs.fin_requested) {
    detail::queue_send(*conn, cs, std::move(out));
    detail::queue_fin(cs);
  }
  detail::end_session(*s_);
  for (auto& [_, st] : conn->streams) {
    if (st->kind == Kind::wt && st->session_id == s_->id && st.get() != &cs) {
      detail::reset_stream(*conn, *st, webtransport_code_to_http3(0));
      detail::stop_reading(*conn, *st, webtransport_code_to_http3(0));
    }
  }
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
}

Connection Session::connection() const {
  Connection c;
  c.c_ = s_->conn.lock();
  return c;
}

std::uint64_t Session::id() const { return s_ ? s_->id : 0; }

std::string Session::debug_id() const { return "SessionId(" + std::to_string(id()) + ")"; }

Task<std::expected<Session, Error>> upgrade_webtransport(Request& request) {
  auto slot = request.slot;
  if (request.method != "CONNECT") co_return std::unexpected(Error{"The request is not a CONNECT."});
  if (!slot) co_return std::unexpected(Error{"The request has no HTTP/3 stream."});
  auto conn = slot->conn.lock();
  auto l = lock_conn(conn);
  if (!l || conn->dead)
    co_return std::unexpected(Error{"The WebTransport answer could not be sent: connection closed."});
  if (slot->taken) co_return std::unexpected(Error{"The request's connection and stream were already taken."});
  if (!slot->is_webtransport_connect || request.protocol != "webtransport")
    co_return std::unexpected(Error{"The request is not an extended CONNECT for webtransport."});
  auto st = slot->stream;
  if (st->send_ended || st->closed)
    co_return std::unexpected(Error{"The WebTransport answer could not be sent: stream closed."});
  slot->taken = true;
  std::string out;
  h3::append_frame(out, h3::frame_type::headers,
                   qpack::encode({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));
  detail::queue_send(*conn, *st, std::move(out));
  auto ss = std::make_shared<SessionState>();
  ss->conn = conn;
  ss->connect_stream = st;
  ss->id = static_cast<std::uint64_t>(st->id);
  conn->sessions[ss->id] = ss;
  if (auto it = conn->pending_wt.find(ss->id); it != conn->pending_wt.end()) {
    for (auto& p : it->second) (p->bidi ? ss->bidi : ss->uni).push_back(p);
    conn->pending_wt.erase(it);
  }
  if (st->rfin || st->rreset) ss->ended = true;
  auto core = l->core;
  l->lk.unlock();
  core->wake.notify_one();
  Session s;
  s.s_ = std::move(ss);
  co_return s;
}

// Server -------------------------------------------------------------------------------

std::expected<std::shared_ptr<Server>, Error> Server::bind(ServerConfig config, Handler handler) {
  auto core = std::make_shared<Core>();
  core->config = std::move(config);
  core->handler = std::move(handler);
  if (core->config.transport.congestion == CongestionControl::bbr) {
    TAVRIC_INFO("platform::quic", "congestion controller BBRv3 mapped to ngtcp2 BBRv2",
                {"loss_threshold", core->config.transport.bbr_loss_threshold.value_or(0.0)});
  }
  if (core->config.transport.send_window == 0) {
    TAVRIC_INFO("platform::quic", "send window left to the library default", {"window", "10MB"});
  }
  if (gnutls_certificate_allocate_credentials(&core->cred) != 0) return std::unexpected(Error{"Out of memory."});
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(core->config.certificate_pem.data()),
                      static_cast<unsigned>(core->config.certificate_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(core->config.private_key_pem.data()),
                     static_cast<unsigned>(core->config.private_key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(core->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return std::unexpected(Error{std::string("The certificate or key could not be loaded: ") + gnutls_strerror(rv)});

  sockaddr_in6 a6{};
  sockaddr_in a4{};
  const bool v6 = core->config.address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(Error{std::string("The UDP socket could not be created: ") + std::strerror(errno)});
  int on = 1, off = 0;
  int buf = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)on;
  int rv;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(core->config.port);
    if (inet_pton(AF_INET6, core->config.address.c_str(), &a6.sin6_addr) != 1) {
      ::close(fd);
      return std::unexpected(Error{"The listen address is not valid."});
    }
    rv = ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(core->config.port);
    if (inet_pton(AF_INET, core->config.address.c_str(), &a4.sin_addr) != 1) {
      ::close(fd);
      return std::unexpected(Error{"The listen address is not valid."});
    }
    rv = ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rv != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(Error{"The UDP port could not be bound: " + e});
  }
  core->local_len = sizeof core->local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  core->port = ntohs(core->local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(core->local).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(core->local).sin_port);
  // Kernels that know UDP_SEGMENT (4.18 and later) answer this query.
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  core->gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  core->watch = runtime::detail::FdWatch(fd);
  return std::make_shared<Server>(std::move(core));
}

Server::~Server() { stop(); }

std::uint16_t Server::local_port() const { return core_->port; }

std::size_t Server::connection_count() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

void Server::stop() const {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->wake.notify_one();
}

Task<void> Server::serve() const {
  auto core = core_;
  // One timer for the whole loop: it is re-armed only when the deadline
  // moves earlier (or it fired). A later deadline leaves it as it is, and an
  // early wake just recomputes: re-arming on every packet costs a syscall.
  runtime::Sleep timer(std::nullopt);
  std::optional<runtime::Instant> armed;
  for (;;) {
    auto woken = core->wake.notified();
    woken.enable();
    std::optional<ngtcp2_tstamp> next;
    bool socket_full = false;
    {
      std::lock_guard lk(core->mu);
      if (detail::send_blocked(*core)) {
        detail::read_packets(*core);
        next = detail::run_timers_and_writes(*core, socket_full);
      }
      socket_full = socket_full || !core->blocked.empty();
      if (core->stopping && core->conns.empty()) co_return;
    }
    if (socket_full) {
      co_await runtime::select_biased(core->watch.writable(), core->watch.readable());
      continue;
    }
    const ngtcp2_tstamp now = detail::timestamp();
    if (next && *next <= now) {
      continue;
    }
    const runtime::Instant deadline =
        runtime::now() + (next ? runtime::Duration(static_cast<std::int64_t>(*next - now)) : std::chrono::hours(1));
    if (!armed || deadline < *armed || timer.is_elapsed()) {
      timer.reset(deadline);
      armed = deadline;
    }
    co_await runtime::select_biased(core->watch.readable(), woken, timer);
  }
}

}  // namespace platform::quic
