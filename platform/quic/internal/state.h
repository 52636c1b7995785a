// The state behind the public handles: one Core per listener (socket,
// connection table, send queue), one Conn per QUIC connection, one
// StreamState per stream and one SessionState per WebTransport session.
// Everything here is guarded by Core::mu; the driver and the handles take
// it before touching any of it. Only the driver sends and receives on the
// socket, and writes its `gso` and `blocked` and a connection's peer address,
// so it may read those while it lets go of the lock for a system call.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/quic/h3_frame.h"
#include "platform/quic/internal/request_stream.h"
#include "platform/quic/internal/uni_stream.h"
#include "platform/quic/server.h"
#include "platform/quic/transport/cid_table.h"
#include "platform/quic/transport/conn_events.h"
#include "platform/quic/transport/driver_wait.h"
#include "platform/quic/transport/send_buffer.h"
#include "platform/quic/transport/udp_socket.h"
#include "platform/runtime/fd_watch.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/time.h"

namespace platform::quic::internal {

struct Conn;
struct Core;

constexpr std::size_t kMaxPendingWtStreams = 64;
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxControlBuffer = std::size_t{64} * 1024;
// Unparsed bytes a stream may hold before it is refused.
constexpr std::size_t kMaxStreamBuffer = std::size_t{2} * 1024 * 1024 + kMaxControlBuffer;
constexpr std::uint64_t kCloseCapsule = 0x2843;
// WT_SESSION_GONE: resets and stops the streams of a session the peer ended.
constexpr std::uint64_t kWtSessionGone = 0x170d7b68;
using transport::kMaxBatchBytes;
using transport::kMaxBatchPackets;
using transport::kMaxDatagram;
using transport::kReadBatch;

inline std::atomic<std::uint64_t> g_next_conn_id{1};

using transport::timestamp;

using transport::fill_random;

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

// Fields are grouped by side (receive, send, request) for the reader, not
// packed: one per stream. The send side's buffer and offsets are the
// transport's (SendBuffer); what HTTP/3 and WebTransport add is here.
struct StreamState : transport::SendBuffer {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::weak_ptr<Conn> conn;
  std::int64_t id = -1;
  Kind kind = Kind::unknown;
  bool local = false;
  bool bidi = false;
  std::uint64_t session_id = 0;

  // Receive side.
  UniStreamParser uni;         // a peer's unidirectional stream until its type is known
  std::deque<std::string> rq;  // application data not yet read
  // Bytes at the front of rq already credited back to the peer (those that
  // came with a WebTransport preamble).
  std::uint64_t credited_ahead = 0;
  bool rfin = false;
  std::optional<std::uint64_t> rreset;
  bool recv_stopped = false;
  bool session_gone = false;  // its WebTransport session was ended by the peer
  // Its WebTransport session was closed here: nothing more goes out on it, and arriving data is dropped, until
  // the peer has the close capsule and the stream is reset and stopped.
  bool session_closed = false;

  // Send side, beyond the transport's buffer.
  bool closed = false;
  // Reset, refused or stopped: its unacknowledged bytes left the connection's
  // count then, so its later acknowledgements and its close take nothing off.
  bool send_given_up = false;
  // Each write is wrapped in an HTTP/3 DATA frame (a response's body). Set
  // before the body's writer gets the stream, read by it without the lock.
  std::atomic<bool> framed_writes{false};

  // Request stream state.
  RequestStreamParser request;
  bool dispatched = false;
  std::shared_ptr<Request> pending_request;

  runtime::Notify notify;

  bool can_send_now() const { return can_send() && !session_closed; }
};

struct SessionState {
  std::weak_ptr<Conn> conn;
  std::shared_ptr<StreamState> connect_stream;
  std::uint64_t id = 0;
  bool ended = false;
  // Closed here with a capsule that ends at this offset of the CONNECT stream: the session's other streams are
  // reset once the peer has acknowledged it, so the peer learns the close before it sees them fail.
  std::optional<std::uint64_t> close_capsule_end;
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
  // an allocation and fresh pages per write. Guarded by spare_mu alone (taken
  // inside Core::mu or without it), so a writer takes Core::mu once a write.
  std::mutex spare_mu;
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

struct Core : std::enable_shared_from_this<Core> {
  std::mutex mu;
  ServerConfig config;
  Handler handler;
  // The UDP socket. A driver task on the runtime waits on it through
  // `watch` (which then owns its descriptor); a driver thread waits on it
  // itself.
  transport::UdpSocket sock;
  runtime::FdWatch watch;
  // A driver on its own thread is woken through this eventfd (-1 while the
  // driver is a task on the runtime, woken through `wake`).
  std::atomic<int> wake_fd{-1};
  // Asks a driver thread to return without stopping the listener: the task
  // that runs it was cancelled.
  bool driver_quit = false;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  std::uint16_t port = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  // Credentials a replacement took out of service: connections that
  // handshook with them still point at them, so they live as long as the
  // listener.
  std::vector<gnutls_certificate_credentials_t> retired_creds;
  transport::CidTable<Conn> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  runtime::Notify wake;
  // A handle has asked for a pass that has not begun yet (see wake_driver).
  bool pass_requested = false;
  bool stopping = false;

  ~Core() {
    if (!watch && sock.fd >= 0) ::close(sock.fd);
    if (const int w = wake_fd.load(); w >= 0) ::close(w);
    if (cred) gnutls_certificate_free_credentials(cred);
    for (auto* r : retired_creds) gnutls_certificate_free_credentials(r);
  }
};

// The buffers a driver's passes send from and read into. They belong to
// the driver, not to Core, so that a pass can let go of Core::mu while the
// kernel copies them.
struct DriverBuffers {
  std::vector<std::uint8_t> tx = std::vector<std::uint8_t>(kMaxBatchBytes);
  std::vector<std::uint8_t> rx;  // kReadBatch datagrams, allocated on first read
};

inline Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

inline std::shared_ptr<Core> core_of(const std::shared_ptr<Conn>& c) { return c ? c->core.lock() : nullptr; }

}  // namespace platform::quic::internal
