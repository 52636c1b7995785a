// One QUIC connection between two endpoints, either role, whose TLS is the
// raw-public-key handshake of peer_tls.h: the dialler names the key and
// the ALPN it wants, the acceptor offers its ALPNs and learns the
// dialler's key. It wraps the ngtcp2 connection and its TLS session; the
// endpoint's driver moves its packets (read(), write()) on its socket.
//
//   auto c = PeerConn::dial(identity, remote_id, "velid/rpc/1", path, now).value();
//   // ... packets both ways until c->handshake_completed()
//   c->peer_id();   // the remote key, checked in the handshake
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/endpoint_id.h"
#include "platform/p2p/internal/frame_scan.h"
#include "platform/p2p/internal/peer_tls.h"
#include "platform/p2p/transport_config.h"

namespace platform::p2p::internal {

// What the connection's owner learns from ngtcp2's callbacks, all inside a
// read() or write() call. A non-zero return fails that call.
class ConnObserver {
 public:
  virtual int on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) = 0;
  virtual void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) = 0;
  virtual void on_stream_close(std::int64_t id, bool app_code_set, std::uint64_t code) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  // The peer's STOP_SENDING (the library resets the stream itself and
  // reports nothing; this comes after the packet was taken).
  virtual void on_stop_sending(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_extend_max_stream_data(std::int64_t id) = 0;
  virtual void on_extend_max_streams() = 0;
  virtual void on_new_cid(const ngtcp2_cid& cid) = 0;
  virtual void on_remove_cid(const ngtcp2_cid& cid) = 0;
  virtual void on_handshake_completed() = 0;
  // The peer confirmed the handshake (at once on the acceptor).
  virtual void on_handshake_confirmed() = 0;

 protected:
  ~ConnObserver() = default;
};

class PeerConn {
 public:
  // A client connection to the endpoint `remote`, asking for `alpn`.
  static Result<std::unique_ptr<PeerConn>> dial(const TlsIdentity& identity, const EndpointId& remote,
                                                std::string_view alpn, const ngtcp2_path& path, ngtcp2_tstamp now,
                                                const TransportConfig& config = TransportConfig());
  // A server connection for the client Initial `hd` (from ngtcp2_accept),
  // offering `alpns`; a dialler asking for none of them fails the handshake.
  static Result<std::unique_ptr<PeerConn>> accept(const TlsIdentity& identity, std::span<const std::string> alpns,
                                                  const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, ngtcp2_tstamp now,
                                                  const TransportConfig& config = TransportConfig());

  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;
  ~PeerConn();

  // Takes one received packet; an ngtcp2 error code (negative) ends the
  // connection, as a handshake the peer's key failed does.
  int read(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now);
  // Writes the next packet into `buf`: its length, 0 when there is nothing
  // to send, or an ngtcp2 error code.
  ngtcp2_ssize write(ngtcp2_path_storage& path, std::uint8_t* buf, std::size_t len, ngtcp2_tstamp now);

  bool handshake_completed() const { return handshake_completed_; }
  // The peer's key, once its certificate passed the check.
  const std::optional<EndpointId>& peer_id() const { return tls_ctx_.peer; }
  // Why the peer's certificate was refused, if it was.
  const std::string& refusal() const { return tls_ctx_.refusal; }
  // The ALPN both sides settled on (empty before the handshake).
  std::string alpn() const;
  ngtcp2_conn* conn() const { return conn_; }
  // A STOP_SENDING for `stream_id` in the packet read() is taking now (for
  // a stream the library closes within that same call).
  std::optional<std::uint64_t> stop_code_read(std::int64_t stream_id) const;
  // Set before the first read(); the observer outlives the connection.
  void set_observer(ConnObserver* o) { observer_ = o; }

 private:
  PeerConn() = default;
  static ngtcp2_callbacks callbacks(bool client);

  ngtcp2_conn* conn_ = nullptr;
  TlsContext tls_ctx_;
  TlsSession tls_;
  bool handshake_completed_ = false;
  ConnObserver* observer_ = nullptr;
  std::vector<StopSending> stops_;  // found in the packet being read
};

}  // namespace platform::p2p::internal
