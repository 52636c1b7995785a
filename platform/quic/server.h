// The QUIC endpoint of the host: one UDP socket, TLS 1.3 with ALPN "h3", a
// small HTTP/3 server whose requests go to the same handler as the TCP side,
// and WebTransport (draft-02) sessions taken over from an extended CONNECT.
//
//   auto server = Server::bind(config, handler);          // inside a runtime
//   spawn(server.value()->serve());                        // drives the socket
//   ...
//   // in the handler, for CONNECT with :protocol "webtransport":
//   auto session = co_await upgrade_webtransport(request);
//   auto accepted = co_await session->accept_bi();
//
// Every handle (Connection, Session, SendStream, RecvStream) is a cheap
// shared reference; all of them may be used from any task. The driver task
// owns the socket and the QUIC state; handles queue work under one lock and
// wake it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/quic/qpack.h"
#include "platform/runtime/task.h"

namespace platform::quic {

namespace internal {
struct Core;
struct Conn;
struct StreamState;
struct SessionState;
struct RequestSlot;
}  // namespace internal

struct Error {
  std::string text;
};

enum class CongestionControl { cubic, bbr };

// Per-listener transport settings.
struct TransportSettings {
  // Cap on written but unacknowledged data per connection; 0 means the
  // library default (10 MB).
  std::uint64_t send_window = 1'048'576;
  // Round-robin between streams of equal priority; off sends them in stream
  // id order.
  bool send_fairness = true;
  CongestionControl congestion = CongestionControl::cubic;
  // Loss threshold of the BBR controller; ngtcp2 has no knob for it, so it
  // is only logged.
  std::optional<double> bbr_loss_threshold;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 1000;
  std::uint64_t stream_receive_window = std::uint64_t{4} * 1024 * 1024;
  std::uint64_t connection_receive_window = std::uint64_t{16} * 1024 * 1024;
  std::chrono::milliseconds idle_timeout{30'000};
  // A PING after this much silence keeps an idle connection open; 0: none.
  std::chrono::milliseconds keep_alive{0};
  // Largest decoded header section accepted (and announced).
  std::size_t max_field_section_size = std::size_t{16} * 1024;
  // Largest request body read into memory.
  std::size_t max_request_body = std::size_t{1024} * 1024;
};

struct ServerConfig {
  std::string address = "::";
  std::uint16_t port = 0;
  std::string certificate_pem;  // the same PEM the TCP listener serves
  std::string private_key_pem;
  TransportSettings transport;
  // An already bound UDP socket to serve on instead of binding `address` and
  // `port` (which are then not read). `bind` takes it over: it is closed when
  // the bind fails and with the server otherwise.
  int bound_socket = -1;
  // On a real clock the driver (packets in, timers, packets out) runs on a
  // thread of its own, woken straight by the socket and its deadlines;
  // false keeps it a task on the runtime's workers (as on a virtual clock).
  bool driver_thread = true;
};

struct ConnectionStats {
  std::chrono::nanoseconds rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::size_t mtu = 0;
  // Packets ngtcp2 declared lost (spurious losses included: a packet later
  // acknowledged after all stays counted). ngtcp2 0.12 keeps no
  // connection-wide count, so this adds up what it does report: per stream,
  // the packets that carried that stream's data still awaiting
  // acknowledgement, plus one per lost packet that carried a DATAGRAM. A
  // packet that carried several streams' data is counted once per stream.
  // Packets with only acknowledgements, handshake data or other control
  // frames are not counted, nor is a stream packet whose data a probe
  // timeout had already resent and got acknowledged.
  std::uint64_t lost_packets = 0;
  // Bytes of DATAGRAM frame payloads (an HTTP/3 datagram: session prefix and
  // payload) in packets declared lost (short by a datagram whose packet a
  // probe timeout had reclaimed for its control frames: ngtcp2 reports no
  // loss for it). Lost stream data is not included:
  // ngtcp2 0.12 reports no size for it, and none is guessed.
  std::uint64_t lost_bytes = 0;
  std::uint64_t datagrams_sent = 0;  // UDP datagrams
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct CloseReason {
  bool by_peer = false;
  bool application = false;  // application (HTTP/3) code rather than transport
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  Connection() = default;
  // Unique in this process, stable for the connection's life.
  std::uint64_t stable_id() const;
  // Closes with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason) const;
  // Completes once the connection has closed (either side, or idle).
  runtime::Task<void> closed() const;
  std::optional<CloseReason> close_reason() const;
  ConnectionStats stats() const;
  std::string remote_address() const;
  explicit operator bool() const { return static_cast<bool>(c_); }

  std::shared_ptr<internal::Conn> c_;
};

enum class Acknowledgement {
  acknowledged,      // every byte and the FIN were acknowledged
  not_acknowledged,  // the peer stopped the stream, it was reset, or the connection ended
};

class SendStream {
 public:
  SendStream() = default;
  // Queues `data`; waits while the connection's unacknowledged data is at
  // the send window.
  runtime::Task<std::expected<void, Error>> write(std::span<const std::uint8_t> data) const;
  runtime::Task<std::expected<void, Error>> write(std::string_view data) const {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Waits until everything written has been handed to QUIC.
  runtime::Task<std::expected<void, Error>> flush() const;
  // Ends the stream after the queued data.
  std::expected<void, Error> finish() const;
  // Abandons the stream with an application error code (WebTransport codes
  // are mapped into the HTTP/3 range on WebTransport streams).
  void reset(std::uint64_t code) const;
  std::expected<void, Error> set_priority(std::int32_t priority) const;
  std::optional<std::int32_t> priority() const;
  // Waits until all data and the FIN are acknowledged, or the stream can no
  // longer be (stopped, reset, connection gone). No timeout.
  runtime::Task<Acknowledgement> wait_acknowledged() const;
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  std::shared_ptr<internal::StreamState> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // The next chunk, nothing at the end of the stream, or an error when the
  // peer reset it or the connection ended.
  runtime::Task<std::expected<std::optional<std::string>, Error>> read() const;
  // Asks the peer to stop sending (STOP_SENDING with `code`).
  void stop(std::uint64_t code) const;
  std::int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  std::shared_ptr<internal::StreamState> s_;
};

struct Response;

// An HTTP/3 request. The stream and connection may be taken once by
// upgrade_webtransport.
struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::string protocol;   // :protocol of an extended CONNECT
  qpack::Fields headers;  // regular fields, names lower case
  std::string body;
  Connection connection;  // the request's QUIC connection
  std::shared_ptr<internal::RequestSlot> slot;
};

struct Response {
  int status = 200;
  qpack::Fields headers;
  std::string body;
  // When set, streams the body after the headers instead of `body`; the
  // stream is finished when it returns.
  std::function<runtime::Task<void>(SendStream)> body_writer;
};

using Handler = std::function<runtime::Task<Response>(Request)>;

class Session {
 public:
  struct Ended {};          // the session or its connection ended
  struct NestedRequest {};  // an HTTP request arrived on the connection instead
  struct BiStream {
    SendStream send;
    RecvStream recv;
  };
  using Accepted = std::variant<Ended, NestedRequest, BiStream, Error>;

  Session() = default;
  runtime::Task<Accepted> accept_bi() const;
  // A peer-opened unidirectional stream, or nothing when the session ended.
  runtime::Task<std::optional<RecvStream>> accept_uni() const;
  // Opens a server unidirectional stream; waits for stream credit.
  runtime::Task<std::expected<SendStream, Error>> open_uni() const;
  // Sends one datagram (the session prefix is added here).
  std::expected<void, Error> send_datagram(std::span<const std::uint8_t> payload) const;
  // The next datagram with the session prefix removed, or nothing when the
  // session ended.
  runtime::Task<std::optional<std::string>> receive_datagram() const;
  // Largest payload send_datagram accepts now (0 before the peer allows any).
  std::size_t max_datagram_size() const;
  // Ends the session: CLOSE_WEBTRANSPORT_SESSION with code and reason, then
  // FIN on the CONNECT stream. Its streams end for the application at once;
  // they are reset and stopped towards the peer once it has the capsule.
  void close(std::uint32_t code, std::string_view reason) const;
  // True once the session or its connection has ended (either side).
  bool ended() const;
  Connection connection() const;
  // The CONNECT stream id.
  std::uint64_t id() const;
  std::string debug_id() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  std::shared_ptr<internal::SessionState> s_;
};

// Answers an extended CONNECT with :protocol "webtransport" with 200 and
// "sec-webtransport-http3-draft: draft02" and turns its stream into a
// session. Fails if the request is not such a CONNECT, if it was already
// taken, or if the answer cannot be sent.
runtime::Task<std::expected<Session, Error>> upgrade_webtransport(Request& request);

class Server {
 public:
  // Binds the UDP socket; call inside a runtime.
  static std::expected<std::shared_ptr<Server>, Error> bind(ServerConfig config, Handler handler);
  ~Server();
  std::uint16_t local_port() const;
  // Runs the endpoint until stop().
  runtime::Task<void> serve() const;
  // Closes every connection and ends serve().
  void stop() const;
  std::size_t connection_count() const;
  // Closes every open connection with an application code and reason (the
  // listener keeps accepting until stop()).
  void close_connections(std::uint64_t code, std::string_view reason) const;
  // Serves this certificate and key to every handshake from now on;
  // connections already open keep theirs. A pair that does not load (or a
  // key that does not belong to the certificate) is refused and the one in
  // force stays.
  std::expected<void, Error> replace_certificate(std::string_view certificate_pem,
                                                 std::string_view private_key_pem) const;

  explicit Server(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<internal::Core> core_;
};

// WebTransport application error codes in the HTTP/3 code space.
std::uint64_t webtransport_code_to_http3(std::uint32_t code);
std::optional<std::uint32_t> http3_code_to_webtransport(std::uint64_t code);

}  // namespace platform::quic
