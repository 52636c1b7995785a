// The peer-to-peer endpoint: one UDP socket, addressed by the Ed25519
// public key of its secret key. Dial a key and an ALPN, accept by ALPN,
// open streams, close with a code, see why a connection ended.
//
//   auto ep = Builder().secret_key(key).alpns({"velid/rpc/1"}).bind_addr_v4("127.0.0.1:0").bind().value();
//   ep->add_address(peer_id, "127.0.0.1:4433");           // the address book
//   auto conn = (co_await ep->connect(peer_id, "velid/rpc/1")).value();
//   auto [send, recv] = (co_await conn.open_bi()).value();
//   co_await send.write_all(bytes);  send.finish();
//
// Only direct paths exist: relays, hole punching, DNS and signed-record
// lookup, local discovery, port mapping and proxies are accepted by the
// builder and logged as not yet done. Every handle is a cheap shared
// reference usable from any task; a task on the runtime drives the socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/endpoint_id.h"
#include "platform/p2p/transport_config.h"
#include "platform/runtime/task.h"

namespace platform::p2p {

namespace internal {
struct Core;
struct Conn;
struct Stream;
struct BuilderAccess;
class TlsIdentity;
}  // namespace internal

// Why a connection ended. The numbers are the kinds' wire-visible order.
enum class CloseKind : std::uint8_t {
  TimedOut = 0,           // the idle time-out
  LocallyClosed = 1,      // close() here
  ApplicationClosed = 2,  // the peer's close(), with its code and reason
  Other = 3,              // transport error, transport close by the peer, stateless reset, version mismatch
};

struct CloseInfo {
  CloseKind kind = CloseKind::Other;
  // The peer's application code (ApplicationClosed) or the transport
  // error code (Other); none for LocallyClosed and TimedOut.
  std::optional<std::uint64_t> code{};
  std::string reason{};
};

struct ConnectionStats {
  std::uint64_t datagrams_sent = 0;  // UDP datagrams (QUIC packets)
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Packets that carried stream data ngtcp2 declared lost, per stream.
  std::uint64_t lost_packets = 0;
  // Times the congestion window shrank.
  std::uint64_t congestion_events = 0;
};

class SendStream {
 public:
  SendStream() = default;
  // Queues as much of `data` as the connection's send window takes, after
  // waiting until it takes at least one byte; returns how much.
  runtime::Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) const;
  runtime::Task<Result<void>> write_all(std::span<const std::uint8_t> data) const;
  runtime::Task<Result<void>> write_all(std::string_view data) const {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Ends the stream after what was written; a second finish, or one after
  // reset, is the closed-stream error.
  Result<void> finish() const;
  // Abandons the stream with an application code.
  Result<void> reset(std::uint32_t code) const;
  // The peer's STOP_SENDING code, once it asked; none when the stream
  // ended otherwise.
  runtime::Task<std::optional<std::uint64_t>> stopped() const;
  // True once the peer acknowledged every byte written so far; false when
  // the stream was reset, stopped or closed, or the connection ended first.
  // A reset drops what the peer has not acknowledged, so a last word meant
  // to arrive before a reset waits here (under a bound of its own).
  runtime::Task<bool> delivered() const;
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  std::shared_ptr<internal::Stream> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // The next chunk of at most `max` bytes; none at the end of the stream.
  runtime::Task<Result<std::optional<std::string>>> read_chunk(std::size_t max) const;
  // Everything up to the end, failing past `limit` bytes.
  runtime::Task<Result<std::string>> read_to_end(std::size_t limit) const;
  // STOP_SENDING with `code` (at most 2^62 - 1).
  Result<void> stop(std::uint64_t code) const;
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  std::shared_ptr<internal::Stream> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class WeakConnection;

class Connection {
 public:
  Connection() = default;
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // Unique in this process, stable for the connection's life.
  std::uint64_t stable_id() const;
  // This endpoint dialled the connection (it is the QUIC client).
  bool is_client() const;
  // Waits for the peer's stream limit.
  runtime::Task<Result<BiStream>> open_bi() const;
  runtime::Task<Result<SendStream>> open_uni() const;
  // A stream the peer opened; connection_lost once the connection ended.
  runtime::Task<Result<BiStream>> accept_bi() const;
  runtime::Task<Result<RecvStream>> accept_uni() const;
  // Closes with an application code (at most 2^62 - 1) and reason; never waits.
  Result<void> close(std::uint64_t code, std::string_view reason) const;
  std::optional<CloseInfo> close_reason() const;
  // Completes once the connection is gone, with its final stats.
  runtime::Task<ConnectionStats> closed() const;
  ConnectionStats stats() const;
  // The smoothed RTT of the path, 0.0 before one exists.
  double rtt_ms() const;
  std::string remote_address() const;
  WeakConnection weak() const;
  explicit operator bool() const { return static_cast<bool>(c_); }

  std::shared_ptr<internal::Conn> c_;
};

// Does not keep the connection alive.
class WeakConnection {
 public:
  std::optional<Connection> upgrade() const;
  std::weak_ptr<internal::Conn> c_;
};

// Answer of an after-handshake hook.
struct HookDecision {
  bool accept = true;
  std::uint32_t code = 0;
  std::string reason{};
  static HookDecision accepted() { return {}; }
  static HookDecision refused(std::uint32_t code, std::string reason) { return {false, code, std::move(reason)}; }
};

// Consulted for every dial and every handshake, either side; a refusal by
// any installed hook refuses the connection.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  // Before any packet of a dial is sent.
  virtual runtime::Task<bool> before_connect(const EndpointId& remote, std::string_view alpn);
  // After a handshake, before the connection is handed out; a refusal closes
  // it with that code and reason.
  virtual runtime::Task<HookDecision> after_handshake(const Connection& conn);
};

class Endpoint;

class Builder {
 public:
  Builder& secret_key(SecretKey key);
  Builder& alpns(std::vector<std::string> alpns);
  Builder& transport_config(TransportConfig config);
  // "host:port" (IPv4) or "[host]:port" (IPv6); `required` makes a failure
  // fail bind(), otherwise the family is skipped.
  Builder& bind_addr_v4(std::string addr, bool required = true);
  Builder& bind_addr_v6(std::string addr, bool required = true);
  Builder& hooks(std::shared_ptr<EndpointHooks> hooks);
  // The relay modes other than "disabled" and the lookups are accepted and
  // logged: none of them exists yet.
  Builder& relay_mode(std::string mode);
  // Call inside a runtime: the endpoint's driver task is spawned there.
  Result<std::shared_ptr<Endpoint>> bind();

 private:
  friend struct internal::BuilderAccess;
  // bind() with other TLS credentials than the key's raw key (tests only).
  Result<std::shared_ptr<Endpoint>> bind_as(std::shared_ptr<internal::TlsIdentity> identity);

  std::optional<SecretKey> key_;
  std::vector<std::string> alpns_;
  TransportConfig transport_;
  struct BindAddr {
    std::string text;
    bool required = true;
  };
  std::optional<BindAddr> v4_;
  std::optional<BindAddr> v6_;
  std::vector<std::shared_ptr<EndpointHooks>> hooks_;
  std::string relay_mode_ = "disabled";
};

class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  EndpointId id() const;
  SecretKey secret_key() const;
  // The bound sockets' addresses ("127.0.0.1:4433").
  std::vector<std::string> bound_sockets() const;
  std::uint16_t local_port() const;
  // Where `id` may be reached (the address book: the only lookup so far).
  Result<void> add_address(const EndpointId& id, std::string_view addr);
  // Dials `remote` for `alpn`. No time-out of its own: callers bound it.
  runtime::Task<Result<Connection>> connect(EndpointId remote, std::string alpn) const;
  // The next incoming connection past the hooks; none once closed.
  runtime::Task<std::optional<Connection>> accept() const;
  // Closes every connection and the socket, and waits for the driver.
  runtime::Task<void> close() const;

  std::shared_ptr<internal::Core> core_;

 private:
  friend class Builder;
  Endpoint() = default;
};

// Serves incoming connections by ALPN until shutdown.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual runtime::Task<void> accept(Connection conn) = 0;
  virtual runtime::Task<void> shutdown();
};

class Router {
 public:
  explicit Router(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  Router& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
  // The accept loop: each connection goes to its ALPN's handler, in a task
  // of its own; one with no handler is closed.
  runtime::Task<void> run();
  // Stops accepting, shuts every handler down and closes the endpoint.
  runtime::Task<void> shutdown();

 private:
  std::shared_ptr<Endpoint> endpoint_;
  std::map<std::string, std::shared_ptr<ProtocolHandler>, std::less<>> handlers_;
};

}  // namespace platform::p2p
