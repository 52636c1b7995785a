// The state behind an endpoint's handles: one Core per endpoint (socket,
// connection table, address book, accept queue), one Conn per QUIC
// connection, one Stream per stream. All of it is guarded by Core::mu: the
// driver and the handles take it before touching any of it, and every
// ngtcp2 call is made with it held (ngtcp2 is not thread-safe). Only the
// driver sends and receives on the socket.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/internal/peer_conn.h"
#include "platform/p2p/internal/peer_tls.h"
#include "platform/quic/transport/cid_table.h"
#include "platform/quic/transport/send_buffer.h"
#include "platform/quic/transport/udp_socket.h"
#include "platform/runtime/fd_watch.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace platform::p2p::internal {

struct Conn;
struct Core;

// Handshakes in progress an endpoint keeps at once: Initials past the cap
// are dropped, so a flood of half-open handshakes costs bounded memory.
constexpr std::size_t kMaxHandshakesInProgress = 256;
// Connections handshaken but not yet accepted by the application.
constexpr std::size_t kMaxAcceptQueue = 128;

inline std::atomic<std::uint64_t> g_next_conn_id{1};

struct Stream : quic::transport::SendBuffer {
  std::weak_ptr<Conn> conn;
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;

  // Receive side: arrived bytes not yet read; `rq_pos` bytes of the front
  // chunk were read already.
  std::deque<std::string> rq;
  std::size_t rq_pos = 0;
  bool rfin = false;
  std::optional<std::uint64_t> rreset;
  bool recv_stopped = false;

  // Send side beyond the buffer: what the application did and the peer asked.
  bool finished = false;  // finish() called
  bool reset = false;     // reset() called
  std::optional<std::uint64_t> stop_code;
  // Reset or stopped: its unacknowledged bytes left the connection's count.
  bool send_given_up = false;
  bool closed = false;  // the library closed it (both sides done) or the connection ended
  // A peer's stream waiting for accept. The library may close it first
  // (its data and FIN in, our send side reset after the peer's
  // STOP_SENDING): its credit then goes back only when it is taken, so
  // the streams waiting for accept stay within the peer's limit.
  bool unaccepted = false;
  bool credit_owed = false;

  runtime::Notify notify;

  bool can_send_now() const { return can_send(); }
};

struct Conn final : std::enable_shared_from_this<Conn>, ConnObserver {
  std::weak_ptr<Core> core;
  std::uint64_t stable_id = g_next_conn_id++;
  std::unique_ptr<PeerConn> pc;
  bool client = false;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;  // registered in Core::by_cid

  EndpointId remote_id;  // the dialled key; the peer's once the handshake checked it
  std::string alpn;

  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> incoming_bi;
  std::deque<std::shared_ptr<Stream>> incoming_uni;
  std::uint64_t rr_counter = 0;
  std::uint64_t unacked = 0;  // written minus acknowledged across streams
  std::uint64_t send_window = 0;

  bool handshake_done = false;
  // The dialler's hooks wait for this: a close before it would reach the
  // peer as a Handshake-level transport error, without our code.
  bool handshake_confirmed = false;
  // Past the hooks: handed to the application.
  bool admitted = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_request;
  bool close_request_local = false;  // the application's close(), not a hook's refusal
  std::optional<CloseInfo> close_info;
  bool closing = false;  // closing or draining: only waiting for its deadline
  ngtcp2_tstamp closing_deadline = 0;
  bool dead = false;
  ConnectionStats stats;
  std::uint64_t closed_stream_losses = 0;
  std::uint64_t last_cwnd = 0;
  // Handshake, streams, credit, close: every change wakes this.
  runtime::Notify notify;

  explicit Conn(EndpointId id) : remote_id(id) {}

  // ConnObserver: from inside the library's calls, Core::mu held.
  int on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) override;
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) override;
  void on_stream_close(std::int64_t id, bool app_code_set, std::uint64_t code) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stop_sending(std::int64_t id, std::uint64_t code) override;
  void on_extend_max_stream_data(std::int64_t id) override;
  void on_extend_max_streams() override;
  void on_new_cid(const ngtcp2_cid& cid) override;
  void on_remove_cid(const ngtcp2_cid& cid) override;
  void on_handshake_completed() override;
  void on_handshake_confirmed() override;

  // A peer's stream taken from the accept queue (Core::mu held): true when
  // the credit its early close held back went back now.
  bool take_incoming(Stream& s);

  ngtcp2_conn* conn() const { return pc ? pc->conn() : nullptr; }
};

struct Core : std::enable_shared_from_this<Core> {
  std::mutex mu;
  SecretKey key;
  std::shared_ptr<TlsIdentity> identity;
  std::vector<std::string> alpns;
  TransportConfig config;
  std::vector<std::shared_ptr<EndpointHooks>> hooks;

  quic::transport::UdpSocket sock;
  runtime::FdWatch watch;  // owns sock.fd
  sockaddr_storage local{};
  socklen_t local_len = 0;
  quic::transport::CidTable<Conn> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  std::size_t handshaking = 0;  // server connections not yet handshaken

  std::map<EndpointId, std::vector<sockaddr_storage>> book;
  std::deque<std::shared_ptr<Conn>> accept_queue;
  runtime::Notify accept_notify;

  runtime::Notify wake;  // the driver
  bool pass_requested = false;
  bool stopping = false;
  bool accepting = true;  // false once a router shuts down: new Initials are dropped
  bool finished = false;  // the driver returned
  runtime::Notify finished_notify;

  explicit Core(SecretKey k) : key(std::move(k)) {}
};

// The driver buffers: owned by the driver task, not Core, so a pass can let
// go of Core::mu while the kernel copies them.
struct DriverBuffers {
  std::vector<std::uint8_t> tx = std::vector<std::uint8_t>(quic::transport::kMaxBatchBytes);
  std::vector<std::uint8_t> rx;
};

// Binds a builder's endpoint with other TLS credentials than its key's raw
// key: the X.509 test identity of the HTTP/3 interop test, nothing else.
struct BuilderAccess {
  static Result<std::shared_ptr<Endpoint>> bind_with_identity(Builder& b, std::shared_ptr<TlsIdentity> identity) {
    return b.bind_as(std::move(identity));
  }
};

// Asks the driver for a pass (any lock but Core::mu may be held).
void wake_driver(Core& core);
// The driver task: passes until the endpoint stopped and every connection
// is gone.
runtime::Task<void> drive(std::shared_ptr<Core> core);
// A dial: the connection in the table, its first packets on their way.
Result<std::shared_ptr<Conn>> start_dial(Core& core, const EndpointId& remote, std::string_view alpn,
                                         const sockaddr_storage& to, socklen_t to_len);
// Runs the after-handshake hooks of a handshaken connection; false when
// one refused it (the connection is then closing with its code).
runtime::Task<bool> run_after_handshake_hooks(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn);
// Marks a connection gone: every waiter learns it. Core::mu held.
void mark_dead(Core& core, Conn& c);
// Gives up what a stream has not had acknowledged: reset here, or stopped by
// the peer. Its bytes leave the connection's count, but stay in the stream
// until it closes: the library keeps pointing at what it was handed and may
// still copy from it into a packet until then. Core::mu held.
void end_send_side(Conn& c, Stream& s);

}  // namespace platform::p2p::internal
