// The endpoint's driver: packets in (routed by connection id, a server
// connection made from a client Initial), timers, packets out, closes and
// cleanup; and the library's callbacks into a connection's streams.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/p2p/internal/core.h"
#include "platform/quic/transport/conn_events.h"
#include "platform/quic/transport/driver_wait.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::p2p::internal {

namespace transport = quic::transport;
using transport::timestamp;

namespace {

std::shared_ptr<Stream> new_stream(Conn& c, std::int64_t id, bool local) {
  auto s = std::make_shared<Stream>();
  s->conn = c.weak_from_this();
  s->id = id;
  s->local = local;
  s->bidi = (id & 0x2) == 0;
  // A stream we opened one-way has no receive side; a peer's one-way stream
  // no send side.
  if (!s->bidi) {
    if (local) {
      s->rfin = true;
    } else {
      s->send_ended = true;
    }
  }
  c.streams[id] = s;
  return s;
}

void finish_stream(Stream& s) {
  s.closed = true;
  s.send_ended = true;
  s.notify.notify_waiters();
}

transport::Role role_of(const Conn& c) { return c.client ? transport::Role::client : transport::Role::server; }

bool peer_initiated(const Conn& c, std::int64_t id) { return transport::peer_initiated(id, role_of(c)); }

void register_cids(Core& core, const std::shared_ptr<Conn>& c) {
  std::array<ngtcp2_cid, 16> scids{};
  const std::size_t n = ngtcp2_conn_get_scid(c->conn(), scids.data());
  for (std::size_t i = 0; i < n && i < scids.size(); ++i) core.by_cid.add(c, scids[i].data, scids[i].datalen);
}

ngtcp2_path path_of(Core& core, Conn& c) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core.local);
  p.local.addrlen = core.local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
  p.remote.addrlen = c.remote_len;
  return p;
}

void write_close(Core& core, Conn& c, const ngtcp2_connection_close_error& ccerr) {
  const ngtcp2_tstamp now = timestamp();
  if (const std::size_t n =
          transport::send_connection_close(core.sock, {c.remote, c.remote_len}, c.conn(), ccerr, now)) {
    ++c.stats.datagrams_sent;
    c.stats.bytes_sent += n;
  }
  c.closing = true;
  c.closing_deadline = transport::closing_deadline(c.conn(), now);
  mark_dead(core, c);
}

// Our own close: the application's (LocallyClosed) or a hook's refusal,
// both as an application close towards the peer.
void close_locally(Core& core, Conn& c, std::uint64_t code, const std::string& reason, bool by_application) {
  const ngtcp2_connection_close_error ccerr = transport::application_close(code, reason);
  if (!c.close_info) {
    CloseInfo info;
    info.kind = CloseKind::LocallyClosed;
    if (!by_application) {
      info.code = code;
      info.reason = reason;
    }
    c.close_info = info;
  }
  write_close(core, c, ccerr);
}

void close_on_liberr(Core& core, Conn& c, int liberr) {
  const transport::LiberrVerdict v = transport::judge_liberr(c.conn(), liberr);
  if (v.end == transport::LiberrEnd::draining) {
    c.closing = true;
    c.closing_deadline = transport::closing_deadline(c.conn(), timestamp());
    mark_dead(core, c);
    return;
  }
  if (v.end == transport::LiberrEnd::dropped) {
    if (v.idle && !c.close_info) c.close_info = CloseInfo{CloseKind::TimedOut, {}, {}};
    c.closing = true;
    c.closing_deadline = 0;
    mark_dead(core, c);
    return;
  }
  if (!c.close_info) {
    std::string why = ngtcp2_strerror(liberr);
    if (c.pc && !c.pc->refusal().empty()) why = c.pc->refusal();
    c.close_info = CloseInfo{CloseKind::Other, v.ccerr.error_code, std::move(why)};
  }
  write_close(core, c, v.ccerr);
}

std::shared_ptr<Conn> accept_connection(Core& core, const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                                        socklen_t fromlen) {
  if (core.handshaking >= kMaxHandshakesInProgress) {
    // At the cap the oldest handshake in progress makes room: memory stays
    // bounded under a flood of Initials that never complete, and a peer
    // that answers within its round trip still gets through.
    auto oldest = std::find_if(core.conns.begin(), core.conns.end(), [](const std::shared_ptr<Conn>& c) {
      return !c->client && !c->handshake_done && !c->closing && !c->dead;
    });
    if (oldest == core.conns.end()) return nullptr;
    TAVRIC_DEBUG("platform::p2p", "oldest handshake in progress dropped for a new one",
                 {"in_progress", core.handshaking});
    auto& victim = **oldest;
    victim.close_info = CloseInfo{CloseKind::Other, {}, "dropped: too many handshakes in progress"};
    victim.closing = true;
    victim.closing_deadline = 0;
    mark_dead(core, victim);
  }
  auto c = std::make_shared<Conn>(core.key.public_id());
  c->core = core.weak_from_this();
  c->remote = from;
  c->remote_len = fromlen;
  c->send_window = core.config.send_window;
  auto pc = PeerConn::accept(*core.identity, core.alpns, hd, path_of(core, *c), timestamp(), core.config);
  if (!pc) {
    TAVRIC_DEBUG("platform::p2p", "client Initial refused", {"why", pc.error().message});
    return nullptr;
  }
  c->pc = std::move(*pc);
  c->pc->set_observer(c.get());
  core.by_cid.add(c, hd.dcid.data, hd.dcid.datalen);
  register_cids(core, c);
  core.conns.push_back(c);
  ++core.handshaking;
  return c;
}

void read_packet(Core& core, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                 socklen_t fromlen) {
  auto route = transport::route_datagram(core.by_cid, data, len);
  std::shared_ptr<Conn> c = std::move(route.conn);
  if (!c) {
    // Not an Initial: a forgotten connection's packet, or garbage.
    if (core.stopping || !core.accepting || !route.initial) return;
    c = accept_connection(core, *route.initial, from, fromlen);
    if (!c) return;
  }
  if (c->dead || c->closing) return;
  ++c->stats.datagrams_received;
  c->stats.bytes_received += len;
  if (fromlen != c->remote_len || std::memcmp(&from, &c->remote, fromlen) != 0) {
    c->remote = from;
    c->remote_len = fromlen;
  }
  const int rv = c->pc->read(path_of(core, *c), data, len, timestamp());
  if (rv != 0) close_on_liberr(core, *c, rv);
}

// The congestion window shrinking is a congestion event; ngtcp2 0.12
// counts none itself.
void note_congestion(Conn& c) {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.conn(), &st);
  if (c.last_cwnd != 0 && st.cwnd < c.last_cwnd) ++c.stats.congestion_events;
  c.last_cwnd = st.cwnd;
}

// Writes what congestion control allows; false when the socket is full.
bool write_conn(Core& core, Conn& c, DriverBuffers& buffers, std::unique_lock<std::mutex>& lock) {
  if (c.dead || c.closing) return true;
  if (c.close_request) {
    auto [code, reason] = *c.close_request;
    c.close_request.reset();
    close_locally(core, c, code, reason, c.close_request_local);
    return true;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = timestamp();
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn());
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn());
  const std::size_t max_pkts = std::max<std::size_t>(1, quantum / std::max<std::size_t>(1, max_payload));
  std::size_t pkts = 0;
  transport::Batch batch(core.sock, {c.remote, c.remote_len}, buffers.tx, lock, max_payload,
                         ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn()));
  auto fail = [&](ngtcp2_ssize liberr) {
    batch.flush();
    close_on_liberr(core, c, static_cast<int>(liberr));
    return true;
  };
  auto full = [&] {
    transport::start_pacing_interval(c.conn(), ts);
    return false;
  };
  transport::SendOrder order(c.streams, core.config.send_fairness);
  std::uint64_t releases = batch.lock_releases();
  while (pkts < max_pkts) {
    if (batch.lock_releases() != releases) {
      releases = batch.lock_releases();
      order.refresh();
    }
    Stream* s = order.next();
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> iov{};
    transport::SendBuffer::Gathered g;
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      sid = s->id;
      g = s->gather(iov);
      if (g.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn(), &ps.path, &pi, batch.dest(), batch.room(), &datalen, flags, sid,
                                       g.count ? iov.data() : nullptr, g.count, ts);
    if (s && datalen >= 0) {
      s->record_sent(datalen, g.fin);
      s->rr_seq = ++c.rr_counter;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->send_ended = true;
        s->notify.notify_waiters();
        continue;
      }
      return fail(n);
    }
    if (n == 0) {
      if (s && datalen < 0) {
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
  if (pkts) transport::start_pacing_interval(c.conn(), ts);
  return true;
}

struct PassResult {
  std::optional<ngtcp2_tstamp> next;
  bool socket_full = false;
  bool finished = false;
};

PassResult run_pass(Core& core, DriverBuffers& buffers) {
  PassResult out;
  std::unique_lock lock(core.mu);
  core.pass_requested = false;
  if (!transport::send_blocked(core.sock)) {
    out.socket_full = true;
    return out;
  }
  transport::receive_datagrams(
      core.sock, buffers.rx, lock,
      [](void* p, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen) {
        read_packet(*static_cast<Core*>(p), data, len, from, fromlen);
      },
      &core);
  const ngtcp2_tstamp now = timestamp();
  // The vector may grow while the lock is let go for a send (a dial):
  // iterate over a copy of the pointers.
  const auto conns = core.conns;
  for (const auto& c : conns) {
    if (c->closing || c->dead) continue;
    if (ngtcp2_conn_get_expiry(c->conn()) <= now) {
      if (int rv = ngtcp2_conn_handle_expiry(c->conn(), now); rv != 0) {
        close_on_liberr(core, *c, rv);
        continue;
      }
    }
    if (core.stopping && !c->close_request) {
      c->close_request = std::pair<std::uint64_t, std::string>{0, ""};
      c->close_request_local = true;
    }
    if (out.socket_full) continue;
    if (!write_conn(core, *c, buffers, lock)) out.socket_full = true;
    if (!c->dead) note_congestion(*c);
  }
  std::erase_if(core.conns, [&](const std::shared_ptr<Conn>& c) {
    // A closing endpoint does not wait out its connections' closing
    // periods: its socket goes with it.
    if (c->closing && (c->closing_deadline <= now || core.stopping)) {
      mark_dead(core, *c);
      core.by_cid.remove_all(*c);
      c->pc.reset();
      return true;
    }
    return false;
  });
  for (auto& c : core.conns) {
    const ngtcp2_tstamp t = c->closing ? c->closing_deadline : ngtcp2_conn_get_expiry(c->conn());
    if (!out.next || t < *out.next) out.next = t;
  }
  out.socket_full = out.socket_full || !core.sock.blocked.empty();
  out.finished = core.stopping && core.conns.empty();
  return out;
}

}  // namespace

void end_send_side(Conn& c, Stream& s) {
  if (s.send_given_up) return;
  s.send_given_up = true;
  s.send_ended = true;
  c.unacked -= std::min(c.unacked, s.written - s.acked);
}

void mark_dead(Core& core, Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (!c.close_info) {
    CloseInfo info;
    if (auto* conn = c.conn()) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      std::string reason;
      if (ccerr.reason && ccerr.reasonlen) reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info = CloseInfo{CloseKind::ApplicationClosed, ccerr.error_code, std::move(reason)};
      } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        info = CloseInfo{CloseKind::TimedOut, {}, {}};
      } else {
        info = CloseInfo{CloseKind::Other, ccerr.error_code, std::move(reason)};
      }
    }
    c.close_info = std::move(info);
  }
  if (auto* conn = c.conn()) {
    for (const auto& [id, _] : c.streams) c.closed_stream_losses += ngtcp2_conn_get_stream_loss_count(conn, id);
  }
  c.stats.lost_packets = c.closed_stream_losses;
  if (!c.handshake_done && !c.client && core.handshaking > 0) --core.handshaking;
  TAVRIC_DEBUG("platform::p2p", "connection ended", {"conn", c.stable_id},
               {"kind", static_cast<int>(c.close_info->kind)}, {"code", c.close_info->code.value_or(0)},
               {"reason", c.close_info->reason});
  for (auto& [_, s] : c.streams) finish_stream(*s);
  c.notify.notify_waiters();
  core.accept_notify.notify_waiters();
  core.by_cid.remove_all(c);
}

// ---- the library's callbacks -------------------------------------------------

int Conn::on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) {
  auto it = streams.find(id);
  std::shared_ptr<Stream> s;
  if (it == streams.end()) {
    if (!peer_initiated(*this, id)) return 0;  // our own stream, already forgotten
    s = new_stream(*this, id, false);
    s->unaccepted = true;
    (s->bidi ? incoming_bi : incoming_uni).push_back(s);
    notify.notify_waiters();
  } else {
    s = it->second;
  }
  if (s->recv_stopped) {
    // Stopped here: the bytes are dropped, and credited back so the peer's
    // flow control is not held by them.
    ngtcp2_conn_extend_max_stream_offset(conn(), id, len);
    ngtcp2_conn_extend_max_offset(conn(), len);
  } else if (len > 0) {
    s->rq.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  if (fin) s->rfin = true;
  s->notify.notify_waiters();
  return 0;
}

void Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  const std::uint64_t newly = s.acknowledge(offset, len, [](std::string&&) {});
  // A stream whose send side was given up left the count then.
  if (!s.send_given_up) unacked -= std::min(unacked, newly);
  notify.notify_waiters();
  // Everything written so far is in: `delivered` waiters (and, with the
  // FIN, `stopped` ones) go on.
  if (s.acked >= s.written) s.notify.notify_waiters();
}

void Conn::on_stream_close(std::int64_t id, bool, std::uint64_t) {
  closed_stream_losses += ngtcp2_conn_get_stream_loss_count(conn(), id);
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto s = it->second;
  if ((s->local || s->bidi) && !s->stop_code && !s->reset && !s->all_acknowledged())
    s->stop_code = pc->stop_code_read(id);
  if (!s->all_acknowledged() && !s->send_given_up) unacked -= std::min(unacked, s->written - s->acked);
  s->discard();
  finish_stream(*s);
  streams.erase(it);
  if (s->unaccepted) {
    s->credit_owed = true;
  } else {
    transport::give_back_stream(conn(), id, role_of(*this));
  }
  notify.notify_waiters();
}

bool Conn::take_incoming(Stream& s) {
  s.unaccepted = false;
  if (!s.credit_owed) return false;
  s.credit_owed = false;
  if (dead || conn() == nullptr) return false;
  transport::give_back_stream(conn(), s.id, role_of(*this));
  return true;
}

void Conn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  it->second->rreset = code;
  it->second->notify.notify_waiters();
}

void Conn::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  if (!s.local && !s.bidi) return;  // a peer's one-way stream has no send side here
  if (s.reset || s.all_acknowledged()) return;
  s.stop_code = code;
  // The library has answered with RESET_STREAM already: what was queued
  // will not go.
  end_send_side(*this, s);
  s.notify.notify_waiters();
  notify.notify_waiters();
}

void Conn::on_extend_max_stream_data(std::int64_t id) {
  if (auto it = streams.find(id); it != streams.end()) it->second->blocked = false;
}

void Conn::on_extend_max_streams() { notify.notify_waiters(); }

void Conn::on_new_cid(const ngtcp2_cid& cid) {
  if (auto c = core.lock()) c->by_cid.add(shared_from_this(), cid.data, cid.datalen);
}

void Conn::on_remove_cid(const ngtcp2_cid& cid) {
  if (auto c = core.lock()) c->by_cid.remove(*this, cid.data, cid.datalen);
}

void Conn::on_handshake_completed() {
  handshake_done = true;
  if (pc->peer_id()) remote_id = *pc->peer_id();
  alpn = pc->alpn();
  if (auto c = core.lock(); c && !client) {
    if (c->handshaking > 0) --c->handshaking;
    // The hooks run in a task of their own; the connection is queued for
    // accept once they let it in.
    (void)runtime::spawn([](std::shared_ptr<Core> core, std::shared_ptr<Conn> conn) -> runtime::Task<void> {
      auto core_copy = core;
      auto conn_copy = conn;
      const bool admitted = co_await run_after_handshake_hooks(std::move(core_copy), std::move(conn_copy));
      if (!admitted) co_return;
      std::lock_guard lk(core->mu);
      if (core->accept_queue.size() >= kMaxAcceptQueue) {
        conn->close_request = std::pair<std::uint64_t, std::string>{0, "accept queue full"};
        wake_driver(*core);
        co_return;
      }
      core->accept_queue.push_back(conn);
      core->accept_notify.notify_one();
    }(c, shared_from_this()));
  }
  notify.notify_waiters();
}

void Conn::on_handshake_confirmed() {
  handshake_confirmed = true;
  notify.notify_waiters();
}

// ---- dialling and the driver task --------------------------------------------

Result<std::shared_ptr<Conn>> start_dial(Core& core, const EndpointId& remote, std::string_view alpn,
                                         const sockaddr_storage& to, socklen_t to_len) {
  auto c = std::make_shared<Conn>(remote);
  c->core = core.weak_from_this();
  c->client = true;
  c->remote = to;
  c->remote_len = to_len;
  c->send_window = core.config.send_window;
  c->alpn = std::string(alpn);
  auto pc = PeerConn::dial(*core.identity, remote, alpn, path_of(core, *c), timestamp(), core.config);
  if (!pc) return std::unexpected(pc.error());
  c->pc = std::move(*pc);
  c->pc->set_observer(c.get());
  register_cids(core, c);
  core.conns.push_back(c);
  return c;
}

void wake_driver(Core& core) { core.wake.notify_one(); }

runtime::Task<void> drive(std::shared_ptr<Core> core) {
  runtime::Sleep timer(std::nullopt);
  std::optional<runtime::Instant> armed;
  DriverBuffers buffers;
  for (;;) {
    auto woken = core->wake.notified();
    woken.enable();
    const PassResult pass = run_pass(*core, buffers);
    if (pass.finished) break;
    if (pass.socket_full) {
      co_await runtime::select_biased(core->watch.writable(), core->watch.readable());
      continue;
    }
    const ngtcp2_tstamp now = timestamp();
    if (pass.next && *pass.next <= now) continue;
    const runtime::Instant deadline =
        runtime::now() +
        (pass.next ? runtime::Duration(static_cast<std::int64_t>(*pass.next - now)) : std::chrono::hours(1));
    if (!armed || deadline < *armed || timer.is_elapsed()) {
      timer.reset(deadline);
      armed = deadline;
    }
    co_await runtime::select_biased(core->watch.readable(), woken, timer);
  }
  std::lock_guard lk(core->mu);
  core->finished = true;
  core->watch.close();  // and the socket with it
  core->sock.fd = -1;
  core->finished_notify.notify_waiters();
  core->accept_notify.notify_waiters();
}

runtime::Task<bool> run_after_handshake_hooks(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn) {
  Connection handle;
  handle.c_ = conn;
  for (const auto& h : core->hooks) {
    auto pending = h->after_handshake(handle);
    const HookDecision d = co_await std::move(pending);
    if (!d.accept) {
      std::lock_guard lk(core->mu);
      if (!conn->dead && !conn->close_request) {
        conn->close_request = std::pair<std::uint64_t, std::string>{d.code, d.reason};
        conn->close_request_local = false;
      }
      wake_driver(*core);
      co_return false;
    }
  }
  // One that ended meanwhile is let in all the same: its handle tells how
  // it ended.
  std::lock_guard lk(core->mu);
  conn->admitted = true;
  co_return true;
}

}  // namespace platform::p2p::internal
