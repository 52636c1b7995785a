#include "platform/quic/internal/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>

#include "platform/log/log.h"
#include "platform/quic/internal/callbacks.h"
#include "platform/quic/internal/stream_ops.h"
#include "platform/quic/transport/conn_events.h"
#include "platform/quic/transport/udp_socket.h"

namespace platform::quic::internal {

std::shared_ptr<Conn> accept_connection(Core& core, const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                                        socklen_t fromlen) {
  auto c = std::make_shared<Conn>();
  c->core = core.weak_from_this();
  c->remote = from;
  c->remote_len = fromlen;
  c->send_window =
      core.config.transport.send_window == 0 ? std::uint64_t{10} * 1024 * 1024 : core.config.transport.send_window;

  ngtcp2_callbacks cb{};
  set_callbacks(cb);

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
  if (tp.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                       static_cast<ngtcp2_duration>(tp.keep_alive.count()) * NGTCP2_MILLISECONDS);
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

  core.by_cid.add(c, scid.data, scid.datalen);
  core.by_cid.add(c, hd.dcid.data, hd.dcid.datalen);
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
  core.by_cid.remove_all(c);
}

namespace {

// Writes the terminal packet of a locally closed connection.
void write_close(Core& core, Conn& c, const ngtcp2_connection_close_error& ccerr) {
  const ngtcp2_tstamp now = timestamp();
  transport::send_connection_close(core.sock, {c.remote, c.remote_len}, c.conn, ccerr, now);
  c.closing = true;
  c.closing_deadline = transport::closing_deadline(c.conn, now);
  mark_dead(core, c);
}

}  // namespace

void close_locally(Core& core, Conn& c, std::uint64_t code, const std::string& reason, bool application) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application) {
    ccerr = transport::application_close(code, reason);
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
  const transport::LiberrVerdict v = transport::judge_liberr(c.conn, liberr);
  if (v.end == transport::LiberrEnd::draining) {
    c.closing = true;
    c.closing_deadline = transport::closing_deadline(c.conn, timestamp());
    mark_dead(core, c);
    return;
  }
  if (v.end == transport::LiberrEnd::dropped) {
    // The library's close error is only what the peer sent: after an idle
    // timeout it is empty, which would read as the peer's clean close.
    if (v.idle && !c.close_reason) c.close_reason = CloseReason{false, false, 0, "idle timeout"};
    c.closing = true;
    c.closing_deadline = 0;
    mark_dead(core, c);
    return;
  }
  CloseReason r;
  r.code = v.ccerr.error_code;
  r.reason = ngtcp2_strerror(liberr);
  c.close_reason = r;
  write_close(core, c, v.ccerr);
}

}  // namespace platform::quic::internal
