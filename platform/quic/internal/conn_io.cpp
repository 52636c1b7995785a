#include "platform/quic/internal/conn_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/quic/internal/callbacks.h"
#include "platform/quic/internal/connection.h"
#include "platform/quic/internal/stream_ops.h"
#include "platform/quic/transport/conn_events.h"
#include "platform/quic/transport/udp_socket.h"

namespace platform::quic::internal {

namespace {

// Writes as many packets as congestion control allows. False when the socket
// is full. The lock is let go while the kernel takes each batch.
bool write_conn(Core& core, Conn& c, DriverBuffers& buffers, std::unique_lock<std::mutex>& lock) {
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
  transport::Batch batch(core.sock, {c.remote, c.remote_len}, buffers.tx, lock, max_payload,
                         ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  // Packets written so far go out before anything else happens.
  auto fail = [&](ngtcp2_ssize liberr) {
    batch.flush();
    close_on_liberr(core, c, static_cast<int>(liberr));
    return true;
  };
  auto full = [&] {
    transport::start_pacing_interval(c.conn, ts);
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

  transport::SendOrder order(c.streams, fairness);
  std::uint64_t releases = batch.lock_releases();
  while (pkts < max_pkts) {
    if (batch.lock_releases() != releases) {
      releases = batch.lock_releases();
      order.refresh();
    }
    StreamState* s = order.next();
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> iov;
    transport::SendBuffer::Gathered g;
    // Coalesce stream frames while there are streams to add; -1 without
    // MORE closes the packet.
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      sid = s->id;
      g = s->gather(iov);
      if (g.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch.dest(), batch.room(), &datalen, flags, sid,
                                       g.count ? iov.data() : nullptr, g.count, ts);
    if (s && datalen >= 0) {
      s->record_sent(datalen, g.fin);
      s->rr_seq = ++c.rr_counter;
      if (!s->can_send_now()) wake_all(*s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // Stopped by the peer (the library has answered with RESET_STREAM):
        // what was queued will not go.
        end_send_side(c, *s);
        wake_all(*s);
        continue;
      }
      return fail(n);
    }
    if (n == 0) {
      if (s && datalen < 0) {
        // Connection-level flow control or congestion: try the rest once.
        order.pass_over(s);
        continue;
      }
      break;
    }
    if (s && datalen < 0) order.pass_over(s);
    ++c.stats.datagrams_sent;
    c.stats.bytes_sent += static_cast<std::uint64_t>(n);
    ++pkts;
    if (!batch.add(static_cast<std::size_t>(n))) return full();
  }
  if (!batch.flush()) return full();
  if (pkts) transport::start_pacing_interval(c.conn, ts);
  return true;
}

void read_packet(Core& core, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                 socklen_t fromlen) {
  auto route = transport::route_datagram(core.by_cid, data, len);
  if (!route.decodable) return;  // version negotiation is not offered: v1 only
  std::shared_ptr<Conn> c = std::move(route.conn);
  if (!c) {
    if (core.stopping) return;
    if (!route.initial) {
      // A packet of a connection already forgotten, or none at all.
      TAVRIC_DEBUG("platform::quic", "packet for no connection dropped", {"bytes", len});
      return;
    }
    c = accept_connection(core, *route.initial, from, fromlen);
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
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, timestamp());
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

}  // namespace

void read_packets(Core& core, DriverBuffers& buffers, std::unique_lock<std::mutex>& lock) {
  transport::receive_datagrams(
      core.sock, buffers.rx, lock,
      [](void* core, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen) {
        read_packet(*static_cast<Core*>(core), data, len, from, fromlen);
      },
      &core);
}

// One pass: timers, writes, cleanup. Returns the next deadline.
std::optional<ngtcp2_tstamp> run_timers_and_writes(Core& core, DriverBuffers& buffers,
                                                   std::unique_lock<std::mutex>& lock, bool& socket_full,
                                                   std::uint64_t& packets_sent) {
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
    if (socket_full) continue;
    const std::uint64_t before = c->stats.datagrams_sent;
    if (!write_conn(core, *c, buffers, lock)) socket_full = true;
    packets_sent += c->stats.datagrams_sent - before;
  }
  if (core.stopping) {
    // A close asked for while the lock was let go this pass (the listener's
    // own code and reason) wins over the plain stop.
    for (auto& c : core.conns) {
      if (c->closing || c->dead) continue;
      if (c->close_request) {
        auto [code, reason] = *c->close_request;
        c->close_request.reset();
        close_locally(core, *c, code, reason, true);
      } else {
        close_locally(core, *c, static_cast<std::uint64_t>(h3::ErrorCode::no_error), "", true);
      }
    }
  }
  std::erase_if(core.conns, [&](const std::shared_ptr<Conn>& c) {
    if (c->closing && c->closing_deadline <= now) {
      mark_dead(core, *c);
      core.by_cid.remove_all(*c);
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

PassOutcome run_pass(Core& core, DriverBuffers& buffers) {
  PassOutcome out;
  std::unique_lock lock(core.mu);
  core.pass_requested = false;
  if (transport::send_blocked(core.sock)) {
    read_packets(core, buffers, lock);
    out.next = run_timers_and_writes(core, buffers, lock, out.socket_full, out.packets_sent);
  }
  out.socket_full = out.socket_full || !core.sock.blocked.empty();
  out.finished = (core.stopping && core.conns.empty()) || core.driver_quit;
  return out;
}

}  // namespace platform::quic::internal
