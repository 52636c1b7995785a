#include "platform/quic/transport/conn_events.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>

namespace platform::quic::transport {

void fill_random(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

void new_connection_id(ngtcp2_cid& cid, std::uint8_t* token, std::size_t len) {
  fill_random(cid.data, len);
  cid.datalen = len;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
}

void set_crypto_callbacks(ngtcp2_callbacks& cb, Role role) {
  if (role == Role::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
}

void give_back_stream(ngtcp2_conn* conn, std::int64_t id, Role own) {
  if (!peer_initiated(id, own)) return;
  if (bidirectional(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
}

LiberrVerdict judge_liberr(ngtcp2_conn* conn, int liberr) {
  LiberrVerdict v;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    v.end = LiberrEnd::draining;
    return v;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    v.end = LiberrEnd::dropped;
    v.idle = liberr == NGTCP2_ERR_IDLE_CLOSE;
    return v;
  }
  ngtcp2_connection_close_error_default(&v.ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&v.ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&v.ccerr, liberr, nullptr, 0);
  }
  return v;
}

void start_pacing_interval(ngtcp2_conn* conn, ngtcp2_tstamp now) {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.first_rtt_sample_ts == UINT64_MAX) return;
  ngtcp2_conn_update_pkt_tx_time(conn, now);
}

ngtcp2_tstamp closing_deadline(ngtcp2_conn* conn, ngtcp2_tstamp now) { return now + 3 * ngtcp2_conn_get_pto(conn); }

ngtcp2_connection_close_error application_close(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  return ccerr;
}

std::size_t send_connection_close(UdpSocket& sock, Destination peer, ngtcp2_conn* conn,
                                  const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now) {
  std::array<std::uint8_t, 1500> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now);
  if (n <= 0) return 0;
  send_packet(sock, peer, buf.data(), static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace platform::quic::transport
