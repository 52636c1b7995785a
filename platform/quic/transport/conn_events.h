// What every QUIC endpoint here does the same way around an ngtcp2
// connection, whatever it carries (HTTP/3 or the peer-to-peer streams):
// the crypto helper's callbacks and fresh connection ids, a datagram routed
// to its connection by destination id, a peer's ended stream given back to
// its stream limit, and a connection ended on a library error or closed by
// us (the CONNECTION_CLOSE sent, the closing period it waits out).
//
//   ngtcp2_callbacks cb{};
//   set_crypto_callbacks(cb, Role::server);          // then the endpoint's own
//   auto r = route_datagram(table, data, len);         // r.conn, or r.initial to accept
//   auto v = judge_liberr(conn, rv);                   // how a failed read or write ends it
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/quic/transport/cid_table.h"
#include "platform/quic/transport/udp_socket.h"

namespace platform::quic::transport {

// The length of the connection ids our endpoints issue.
inline constexpr std::size_t kOwnCidLen = 18;

enum class Role : std::uint8_t { client, server };

// Random bytes from the TLS library's generator.
void fill_random(std::uint8_t* p, std::size_t n);
// A fresh connection id of `len` bytes and its stateless-reset token (the
// body of ngtcp2's get_new_connection_id callback; registering it is the
// endpoint's).
void new_connection_id(ngtcp2_cid& cid, std::uint8_t* token, std::size_t len);

// ngtcp2's crypto helper (GnuTLS) for `role`, and the random source.
void set_crypto_callbacks(ngtcp2_callbacks& cb, Role role);

// Stream ids: the low bit names the initiator (0 the client), the next one
// the direction (0 both ways).
inline bool peer_initiated(std::int64_t id, Role own) { return ((id & 0x1) == 0) == (own == Role::server); }
inline bool bidirectional(std::int64_t id) { return (id & 0x2) == 0; }

// A stream the peer opened has ended: it may open another in its place.
// ngtcp2 raises no stream limit by itself for a stream it reported, so
// without this a peer could open only its first limit's worth of streams
// over the connection's life. Call from the stream_close callback.
void give_back_stream(ngtcp2_conn* conn, std::int64_t id, Role own);

// Where a datagram goes: the connection its destination id names, or, for
// a client Initial naming none, the header to accept a new one from.
template <typename C>
struct Route {
  std::shared_ptr<C> conn;
  std::optional<ngtcp2_pkt_hd> initial;
  bool decodable = false;  // false: not QUIC v1 (no version negotiation is offered)
};

template <typename C>
Route<C> route_datagram(const CidTable<C>& table, const std::uint8_t* data, std::size_t len) {
  Route<C> out;
  ngtcp2_version_cid vc{};
  if (len == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, len, kOwnCidLen) != 0) return out;
  out.decodable = true;
  out.conn = table.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (out.conn) return out;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) == 0) out.initial = hd;
  return out;
}

// How a connection ends after ngtcp2 returned `liberr` from a read, a
// write or a timer.
enum class LiberrEnd : std::uint8_t {
  draining,    // closing or draining already: wait out the period, send nothing
  dropped,     // gone at once, nothing sent (the library says so, or the idle time-out)
  close_sent,  // CONNECTION_CLOSE with `ccerr` goes to the peer, then the closing period
};

struct LiberrVerdict {
  LiberrEnd end = LiberrEnd::close_sent;
  bool idle = false;  // the idle time-out
  ngtcp2_connection_close_error ccerr{};
};

LiberrVerdict judge_liberr(ngtcp2_conn* conn, int liberr);

// After a write at `now`: starts the library's pacing interval, once the
// path has a measured round trip. Before one, ngtcp2 would pace at the
// initial RTT's rate (333 ms over the initial window, one datagram every
// ~22 ms), holding each side's next handshake flight, and the first
// answer after it, back by that much on every connection. A handshake
// flight is a few datagrams, already bounded by the window and the
// anti-amplification limit, so it goes unpaced; what follows is paced at
// the measured round trip.
void start_pacing_interval(ngtcp2_conn* conn, ngtcp2_tstamp now);

// The end of a closing or draining period begun at `now`: three PTOs.
ngtcp2_tstamp closing_deadline(ngtcp2_conn* conn, ngtcp2_tstamp now);

// Our application close: `code` (at most 2^62 - 1) and `reason`, which must
// outlive the returned value's use.
ngtcp2_connection_close_error application_close(std::uint64_t code, std::string_view reason);

// Writes the CONNECTION_CLOSE for `ccerr` and sends it to `peer`; the bytes
// sent, 0 when the library wrote none.
std::size_t send_connection_close(UdpSocket& sock, Destination peer, ngtcp2_conn* conn,
                                  const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now);

}  // namespace platform::quic::transport
