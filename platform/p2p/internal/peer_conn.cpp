/*
 * Wraps one ngtcp2 connection together with its GnuTLS session, for the dialing or the accepting
 * end. dial() and accept() prepare the TLS session first, then make the library connection and
 * join the two; after that packets enter through read() and leave through write(). What the
 * library finds in a packet reaches the observer through a table of C callbacks, which get back to
 * the object by a user pointer. STOP_SENDING takes a side path: the decrypt hook gathers those
 * frames in stops_, and read() hands them on once the library has returned.
 */
#include "platform/p2p/internal/peer_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/quic/transport/conn_events.h"

namespace platform::p2p::internal {
namespace {

namespace transport = quic::transport;
using transport::fill_random;
constexpr std::size_t kCidLen = transport::kOwnCidLen;

// The TLS glue calls this to get from a session to its connection. It looks conn() up at call
// time, so the reference can be filled in before the connection exists.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<PeerConn*>(ref->user_data)->conn(); }

std::unexpected<Error> quic_failure(std::string_view what, int rv) {
  return std::unexpected(Error{ErrorKind::internal, std::string(what) + ": " + ngtcp2_strerror(rv)});
}

// Any value not listed, 2 for example, falls back to Reno.
ngtcp2_cc_algo cc_algo(std::uint8_t controller) {
  switch (controller) {
    case 0: return NGTCP2_CC_ALGO_BBR2;  // the nearest to BBRv3 ngtcp2 has
    case 1:
    case 255: return NGTCP2_CC_ALGO_CUBIC;
    default: return NGTCP2_CC_ALGO_RENO;
  }
}

void default_params(ngtcp2_settings& settings, ngtcp2_transport_params& params, ngtcp2_tstamp now,
                    const TransportConfig& config) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.cc_algo = cc_algo(config.congestion_controller);
  // A handshake that does not finish in this time is given up (a peer that
  // went away, or a flood of Initials).
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  settings.max_window = config.receive_window;
  settings.max_stream_window = config.stream_receive_window;
  // An upper bound both enables path MTU discovery and caps the UDP payload; without one,
  // discovery is switched off.
  if (config.mtu_discovery_upper_bound) {
    settings.max_tx_udp_payload_size = *config.mtu_discovery_upper_bound;
  } else {
    settings.no_pmtud = 1;
  }
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.max_concurrent_bidi_streams.value_or(100);
  params.initial_max_streams_uni = config.max_concurrent_uni_streams;
  // The windows start at a quarter (at most 1 MiB per stream) and grow
  // with use up to the configured maxima (ngtcp2's auto-tuning).
  const std::uint64_t stream_window = std::min<std::uint64_t>(config.stream_receive_window, std::uint64_t{1} << 20);
  // A configured stream window of 8 MiB starts at 1 MiB, one of 512 KiB starts at 512 KiB. The
  // connection window below works alike with a 16 MiB cap.
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = stream_window;
  params.initial_max_data = std::min<std::uint64_t>(config.receive_window, std::uint64_t{16} << 20);
  // The count is taken as milliseconds; zero means no idle timeout in QUIC.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // The configured buffer size serves only as a switch: any size above zero advertises 65535, and
  // zero tells the peer not to send datagrams.
  params.max_datagram_frame_size = config.datagram_receive_buffer_size > 0 ? 65535 : 0;
}

PeerConn* peer_of(void* user) { return static_cast<PeerConn*>(user); }

// The STOP_SENDING frames of the packets the current read() decrypts (one
// read at a time per thread: the library calls decrypt inside it).
thread_local std::vector<StopSending>* t_stops = nullptr;

// Stands in for the library's decrypt callback and returns its result unchanged, so the scan can
// never make a packet fail. It sees the plaintext before the library acts on the frames in it.
int decrypt_and_scan(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  // Only authenticated plaintext is scanned. The plaintext is shorter than the ciphertext by the
  // AEAD tag: with a 16-byte tag, 1200 bytes give 1184. The size test keeps that subtraction from
  // wrapping.
  if (rv == 0 && t_stops != nullptr && ciphertextlen >= aead->max_overhead) {
    scan_stop_sending(std::span<const std::uint8_t>(dest, ciphertextlen - aead->max_overhead), *t_stops);
  }
  return rv;
}

}  // namespace

// The lambdas capture nothing, as they must convert to plain C function pointers; their state
// comes from the user argument, which dial() and accept() set to the PeerConn. A missing observer
// is tolerated in each of them.
ngtcp2_callbacks PeerConn::callbacks(bool client) {
  ngtcp2_callbacks cb{};
  // Comes before the assignments below, so that the decrypt hook is not overwritten by the stock
  // callbacks.
  transport::set_crypto_callbacks(cb, client ? transport::Role::client : transport::Role::server);
  // Decrypted packets are scanned for the peer's STOP_SENDING codes.
  cb.decrypt = decrypt_and_scan;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    transport::new_connection_id(*cid, token, len);
    if (auto* o = peer_of(user)->observer_) o->on_new_cid(*cid);
    return 0;
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    if (auto* o = peer_of(user)->observer_) o->on_remove_cid(*cid);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    auto* p = peer_of(user);
    // Set before the observer is called, and also when there is none, so an observer that looks at
    // the flag from its callback finds it true.
    p->handshake_completed_ = true;
    if (p->observer_) p->observer_->on_handshake_completed();
    return 0;
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
    if (auto* o = peer_of(user)->observer_) o->on_handshake_confirmed();
    return 0;
  };
  // Without an observer the data is dropped and the read goes on. A non-zero answer from the
  // observer becomes a callback failure, which ends the library's read with an error. Returning 0
  // does not extend the flow-control windows; that takes separate library calls.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* user, void*) {
    auto* o = peer_of(user)->observer_;
    if (!o) return 0;
    return o->on_stream_data(id, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, data, len) == 0
               ? 0
               : static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                   void*) {
    if (auto* o = peer_of(user)->observer_) o->on_acked(id, offset, len);
    return 0;
  };
  // The code means something only when the flag is set, so the observer gets both.
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    if (auto* o = peer_of(user)->observer_)
      o->on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    if (auto* o = peer_of(user)->observer_) o->on_stream_reset(id, code);
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    if (auto* o = peer_of(user)->observer_) o->on_extend_max_stream_data(id);
    return 0;
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
    if (auto* o = peer_of(user)->observer_) o->on_extend_max_streams();
    return 0;
  };
  // Both stream kinds share one notice that does not say which limit grew, so an observer has to
  // consider both.
  cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
  return cb;
}

Result<std::unique_ptr<PeerConn>> PeerConn::dial(const TlsIdentity& identity, const EndpointId& remote,
                                                 std::string_view alpn, const ngtcp2_path& path, ngtcp2_tstamp now,
                                                 const TransportConfig& config) {
  // TLS carries the length of a protocol name in one byte and allows no empty name.
  if (alpn.empty() || alpn.size() > 255) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "an ALPN must be 1 to 255 bytes"});
  }
  // The object is on the heap from the start because its address goes into conn_ref and into the
  // library as the user pointer; it must not move afterwards. An early return destroys whatever
  // has been built so far.
  std::unique_ptr<PeerConn> c(new PeerConn());
  c->tls_ctx_.expected = remote;
  c->tls_ctx_.conn_ref.get_conn = conn_of_ref;
  c->tls_ctx_.conn_ref.user_data = c.get();
  auto tls = new_tls_session(TlsRole::client, identity, c->tls_ctx_);
  if (!tls) return std::unexpected(tls.error());
  c->tls_ = std::move(*tls);
  if (ngtcp2_crypto_gnutls_configure_client_session(c->tls_.get()) != 0) {
    return std::unexpected(Error{ErrorKind::internal, "the QUIC client's TLS session could not be set up"});
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(c->tls_.get(), &proto, 1, 0); rv < 0) {
    return std::unexpected(Error{ErrorKind::internal, std::string("ALPN: ") + gnutls_strerror(rv)});
  }

  // The client has to invent the first destination ID, from which both ends derive the Initial
  // keys; the server's own ID replaces it once the server answers.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  fill_random(dcid.data, dcid.datalen);
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  default_params(settings, params, now, config);
  const ngtcp2_callbacks cb = callbacks(true);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    return quic_failure("the QUIC client connection could not be made", rv);
  }
  // The handshake runs through this handle, so it has to be set before the first read() or
  // write().
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  if (config.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn_, static_cast<ngtcp2_duration>(config.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
  return c;
}

// Builds the server end from the header of a client's first packet. Unlike dial() it sets no
// expected peer in tls_ctx_, since the caller names none.
Result<std::unique_ptr<PeerConn>> PeerConn::accept(const TlsIdentity& identity, std::span<const std::string> alpns,
                                                   const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, ngtcp2_tstamp now,
                                                   const TransportConfig& config) {
  std::unique_ptr<PeerConn> c(new PeerConn());
  c->tls_ctx_.conn_ref.get_conn = conn_of_ref;
  c->tls_ctx_.conn_ref.user_data = c.get();
  auto tls = new_tls_session(TlsRole::server, identity, c->tls_ctx_);
  if (!tls) return std::unexpected(tls.error());
  c->tls_ = std::move(*tls);
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls_.get()) != 0) {
    return std::unexpected(Error{ErrorKind::internal, "the QUIC server's TLS session could not be set up"});
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // With the mandatory flag, a client that shares none of these protocols fails the handshake.
  if (int rv = gnutls_alpn_set_protocols(c->tls_.get(), protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rv < 0) {
    return std::unexpected(Error{ErrorKind::internal, std::string("ALPN: ") + gnutls_strerror(rv)});
  }

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  default_params(settings, params, now, config);
  // The client checks this value against the destination ID it first sent, and drops the handshake
  // if they differ.
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = callbacks(false);
  // The client's source ID becomes this side's destination ID, and the version is the one the
  // client used.
  if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      c.get());
      rv != 0) {
    return quic_failure("the QUIC server connection could not be made", rv);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_.get());
  if (config.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn_, static_cast<ngtcp2_duration>(config.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
  return c;
}

PeerConn::~PeerConn() {
  // The connection goes before the TLS session it refers to.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// One datagram may hold several packets, and stops_ gathers the frames of them all. The observer
// hears of them only after the library has returned, so after the stream callbacks of the same
// datagram, and even when rv is an error.
int PeerConn::read(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now) {
  ngtcp2_pkt_info pi{};
  stops_.clear();
  t_stops = &stops_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  // Cleared so that a decryption outside read() does not write into this connection's list.
  t_stops = nullptr;
  if (observer_) {
    for (const auto& s : stops_) observer_->on_stop_sending(s.stream_id, s.code);
  }
  return rv;
}

// Knows only the latest read(). As a packet is scanned before its frames are handled, a callback
// running inside read() can already ask here. With two entries for a stream, the first wins.
std::optional<std::uint64_t> PeerConn::stop_code_read(std::int64_t stream_id) const {
  for (const auto& s : stops_) {
    if (s.stream_id == stream_id) return s.code;
  }
  return std::nullopt;
}

// Sends no new stream data by itself. The result is the packet's size, 0 when there is nothing to
// send or sending is held back, or a negative library error.
ngtcp2_ssize PeerConn::write(ngtcp2_path_storage& path, std::uint8_t* buf, std::size_t len, ngtcp2_tstamp now) {
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_write_pkt(conn_, &path.path, &pi, buf, len, now);
}

// Empty as long as no protocol has been agreed. The bytes are copied, so the result does not
// depend on the session's lifetime.
std::string PeerConn::alpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace platform::p2p::internal
