// A blocking QUIC client for tests that need to put arbitrary bytes on
// HTTP/3 streams (which real clients refuse to do) and see how the server
// answers: stream resets, STOP_SENDING and connection closes with codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::quic::testing {

struct StreamEvents {
  std::string data;
  bool fin = false;
  std::optional<std::uint64_t> reset_code;
  // Application code of a stream that closed with one (a stream the peer
  // stopped is reset by the library with the peer's code).
  std::optional<std::uint64_t> close_code;
  // When the last data (or FIN) and the reset arrived, counted over every
  // stream of the connection: which of two streams the peer's packets
  // reached first. 0: not yet.
  std::uint64_t data_order = 0;
  std::uint64_t reset_order = 0;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Runs until the handshake completes (false on failure or timeout).
  bool connect();
  std::int64_t open_bidi();
  std::int64_t open_uni();
  void send(std::int64_t stream, std::string bytes, bool fin);
  // STOP_SENDING on a stream the peer sends on.
  void stop_reading(std::int64_t stream, std::uint64_t code);
  // Bidirectional streams the server's limit still lets this client open.
  std::uint64_t bidi_streams_left() const;
  // Grants the peer `n` more unidirectional streams.
  void extend_uni_credit(std::uint64_t n);
  // Drops every `every`-th datagram that arrives from now on (0 stops),
  // as a lossy path would.
  void drop_incoming(std::uint32_t every);
  std::uint64_t dropped() const { return dropped_; }
  // Datagrams the kernel dropped for want of socket buffer (a full
  // receive queue), which the server sees as losses too.
  std::uint64_t kernel_dropped() const { return kernel_dropped_; }
  // DATAGRAM frame payloads received, in order.
  const std::vector<std::string>& datagrams() const { return datagrams_; }
  // Server-initiated unidirectional streams seen so far.
  std::vector<std::int64_t> peer_uni_streams() const;
  // Drives the connection until `done` holds or `limit` passes. The limit
  // only bounds a failing test, so it is generous: sanitizer builds on a busy
  // machine can take seconds over a handshake and a few megabytes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

  const StreamEvents& stream(std::int64_t id) { return streams_[id]; }
  // The peer's CONNECTION_CLOSE code once the connection closed.
  std::optional<std::uint64_t> close_code() const { return close_code_; }
  bool closed() const { return closed_; }
  // The DER of the certificate the server presented (empty before the handshake).
  std::string peer_certificate_der() const;
  // Bytes the server's flow control still lets this client send on `stream`.
  std::uint64_t send_credit(std::int64_t stream) const;

  // Opens a WebTransport session on `path`; the CONNECT stream id once
  // answered 200, or nothing.
  std::optional<std::int64_t> open_webtransport(const std::string& path);

  // Sends GET `path` on a new stream and waits for the whole answer; the
  // :status, or nothing when none came.
  std::optional<std::string> get(const std::string& path);

  struct Impl;

 private:
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::map<std::int64_t, StreamEvents> streams_;
  std::optional<std::uint64_t> close_code_;
  bool closed_ = false;
  bool handshake_done_ = false;
  std::vector<std::string> datagrams_;
  std::uint32_t drop_every_ = 0;
  std::uint64_t arrived_ = 0;
  std::uint64_t stream_events_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t kernel_dropped_ = 0;
};

}  // namespace platform::quic::testing
