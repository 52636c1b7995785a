/*
 * Drives a QUIC client connection over a loopback UDP socket, with ngtcp2 for the transport and
 * GnuTLS for the handshake. No thread runs behind it: packets move only while run_until loops
 * through write, poll, read and timer handling, and the other calls merely queue work or read
 * state. ngtcp2 reports what arrives through static callbacks, which find the Impl through the
 * user pointer and record events in the TestClient's fields, where the predicates given to
 * run_until look. A test therefore connects first, then opens streams and queues bytes, then runs
 * until the effect shows.
 */
#include "platform/quic/testing/test_client.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"

namespace platform::quic::testing {

namespace {
// Every timestamp given to ngtcp2 comes from this one monotonic clock, so the expiry times it
// returns can be compared with now_ns() directly.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

// Holds the socket, the ngtcp2 and TLS handles and the send queue. ngtcp2 and GnuTLS keep raw
// pointers to this object and to `ref` inside it, so it has to stay at one address for as long as
// the connection exists.
struct TestClient::Impl {
  TestClient* self = nullptr;
  int fd = -1;
  sockaddr_in local{};
  sockaddr_in remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  // ngtcp2 keeps pointers into stream data it has packed, to send it again if
  // lost, so every buffer handed to it lives on its own heap block (moves keep
  // the address) until the client ends.
  struct Pending {
    std::int64_t id;
    std::unique_ptr<std::string> data;
    // Bytes of `data` that ngtcp2 has accepted so far; the next write starts here.
    std::size_t off = 0;
    bool fin;
  };
  std::deque<Pending> out;
  // Buffers that have left the queue. Nothing removes them, so memory grows with what a test
  // sends.
  std::vector<std::unique_ptr<std::string>> sent;

  // Moves the buffer out of the queue without freeing it: only the owning pointer moves, so the
  // addresses ngtcp2 holds stay valid.
  void retire_front() {
    sent.push_back(std::move(out.front().data));
    out.pop_front();
  }

  static Impl* of(void* p) { return static_cast<Impl*>(p); }

  // The first event on a stream creates its entry in streams_. A FIN may come with n == 0, which
  // appends nothing but still sets `fin` and takes a new order number.
  static int recv_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* d,
                       std::size_t n, void* user, void*) {
    auto* i = of(user);
    auto& s = i->self->streams_[id];
    s.data.append(reinterpret_cast<const char*>(d), n);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    // Incremented before use, so the first event gets 1 and 0 stays free for "not yet". Data on
    // one stream followed by a reset on another gives 1 and 2.
    s.data_order = ++i->self->stream_events_;
    // ngtcp2 does not reopen the receive windows itself. Without these two calls the server would
    // stall once it had used up the initial stream credit of 1 MiB or the connection credit of 4
    // MiB.
    ngtcp2_conn_extend_max_stream_offset(i->conn, id, n);
    ngtcp2_conn_extend_max_offset(i->conn, n);
    return 0;
  }
  static int reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto& s = of(user)->self->streams_[id];
    s.reset_code = code;
    s.reset_order = ++of(user)->self->stream_events_;
    return 0;
  }
  static int close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    // Without the flag `code` carries no application error, so close_code stays empty for a stream
    // that ended normally.
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) of(user)->self->streams_[id].close_code = code;
    return 0;
  }
  static int datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* d, std::size_t n, void* user) {
    of(user)->self->datagrams_.emplace_back(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int handshake(ngtcp2_conn*, void* user) {
    of(user)->self->handshake_done_ = true;
    return 0;
  }
  static void rand(std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, d, n); }
  // ngtcp2 chooses the ID length and expects exactly that many bytes; the reset token has a fixed
  // length.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // The TLS glue knows only the session pointer, which is `ref`; this leads it back to the
  // connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return static_cast<Impl*>(r->user_data)->conn; }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = sizeof local;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = sizeof remote;
    return p;
  }

  // Any nonzero result from reading, writing or timer handling ends up here and is final. The code
  // is read only when the connection is draining or closing, so a client that ends another way,
  // such as by idle timeout, is closed with no close code.
  void on_close_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      self->close_code_ = cc.error_code;
    }
    self->closed_ = true;
  }

  void write() {
    if (self->closed_) return;
    // Declared outside the loop because ngtcp2 may build one packet over several calls, and those
    // calls must all get the same buffer.
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (int guard = 0; guard < 1000; ++guard) {
      std::int64_t sid = -1;
      ngtcp2_vec v{};
      std::size_t cnt = 0;
      // MORE lets ngtcp2 leave a packet open for further stream data, so several small buffers can
      // share one datagram.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      Pending* p = out.empty() ? nullptr : &out.front();
      if (p) {
        sid = p->id;
        v = {reinterpret_cast<std::uint8_t*>(p->data->data()) + p->off, p->data->size() - p->off};
        cnt = 1;
        // Passed on every call for this buffer, even when only part of it fits: ngtcp2 puts the
        // FIN on the wire only with the last byte.
        if (p->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize datalen = -1;
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &datalen, flags, sid,
                                         cnt ? &v : nullptr, cnt, now_ns());
      // datalen stays -1 when no stream data was taken, while 0 is a real result, as for an empty
      // buffer that carries just a FIN. If 1200 of 3000 bytes are taken, off becomes 1200 and the
      // next turn offers the remaining 1800; the buffer retires when off reaches 3000.
      if (p && datalen >= 0) {
        p->off += static_cast<std::size_t>(datalen);
        if (p->off == p->data->size()) retire_front();
      }
      // The packet still has room, so nothing is sent yet. The next turn offers the next buffer
      // or, with the queue empty, stream -1, which makes ngtcp2 finish the packet.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        if (p && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                  n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          retire_front();
          continue;
        }
        on_close_error(static_cast<int>(n));
        return;
      }
      if (n == 0) {
        if (p && datalen < 0) {
          // Flow-controlled: keep it for later, flush what is there.
          Pending keep = std::move(out.front());
          out.pop_front();
          write_rest();
          out.push_front(std::move(keep));
        }
        return;
      }
      ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }
  }
  // Sends at most one packet without offering stream data, so acknowledgements and other control
  // frames still go out. With no MORE flag, ngtcp2 finishes the packet in this one call.
  void write_rest() {
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), nullptr, 0, -1, nullptr, 0, now_ns());
    if (n > 0)
      ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  }

  // Empties the socket without blocking; recvmsg returns -1 once nothing is queued.
  void read() {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      // Set up anew for each datagram, because recvmsg overwrites msg_controllen with the length
      // it used.
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n <= 0) return;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t drops = 0;
          std::memcpy(&drops, CMSG_DATA(cm), sizeof drops);
          // The kernel reports a running total for the socket, so it replaces the old value
          // instead of being added.
          self->kernel_dropped_ = drops;
        }
      }
      // With drop_every_ at 3, the 3rd, 6th and 9th datagrams are discarded before ngtcp2 sees
      // them. At 0 the test stops short, so nothing is counted and there is no division by zero.
      if (self->drop_every_ && ++self->arrived_ % self->drop_every_ == 0) {
        ++self->dropped_;
        continue;
      }
      ngtcp2_path p = path();
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, buf.data(), static_cast<std::size_t>(n), now_ns());
      if (rv != 0) {
        on_close_error(rv);
        return;
      }
    }
  }
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.self = this;
  i.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  i.local.sin_family = AF_INET;
  i.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bursts of a bulk transfer must not overflow the socket: ask for room,
  // and learn of what the kernel drops anyway.
  const int rcvbuf = 4 * 1024 * 1024;
  // The forced variant can exceed the system limit but needs a privilege; without it the plain
  // option applies, capped at that limit.
  if (::setsockopt(i.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(i.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int on = 1;
  ::setsockopt(i.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  (void)::bind(i.fd, reinterpret_cast<sockaddr*>(&i.local), sizeof i.local);
  // The bind used port 0, so the kernel picked one. Reading it back gives ngtcp2 a path with the
  // real local address.
  socklen_t len = sizeof i.local;
  ::getsockname(i.fd, reinterpret_cast<sockaddr*>(&i.local), &len);
  i.remote.sin_family = AF_INET;
  i.remote.sin_port = htons(port);
  i.remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(i.fd, reinterpret_cast<sockaddr*>(&i.remote), sizeof i.remote);

  ngtcp2_callbacks cb{};
  // The ngtcp2_crypto functions do the packet protection and handshake work; the Impl functions
  // further down supply randomness and connection IDs and record events.
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Impl::rand;
  cb.get_new_connection_id = Impl::new_cid;
  cb.recv_stream_data = Impl::recv_data;
  cb.stream_reset = Impl::reset;
  cb.stream_close = Impl::close;
  cb.handshake_completed = Impl::handshake;
  cb.recv_datagram = Impl::datagram;

  ngtcp2_cid dcid, scid;
  // QUIC wants at least 8 bytes for a client's first destination ID and allows at most 20.
  dcid.datalen = 18;
  scid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 10;
  params.initial_max_streams_uni = 10;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 4 << 20;
  params.max_idle_timeout = 10 * NGTCP2_SECONDS;
  // A nonzero value announces that this client accepts DATAGRAM frames.
  params.max_datagram_frame_size = 65535;
  ngtcp2_path p = i.path();
  ngtcp2_conn_client_new(&i.conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, impl_.get());

  gnutls_certificate_allocate_credentials(&i.cred);
  gnutls_init(&i.tls, GNUTLS_CLIENT);
  // QUIC runs on TLS 1.3 only and forbids its middlebox compatibility mode, hence both exclusions.
  gnutls_priority_set_direct(i.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(i.tls);
  i.ref.get_conn = Impl::get_conn;
  i.ref.user_data = impl_.get();
  gnutls_session_set_ptr(i.tls, &i.ref);
  gnutls_credentials_set(i.tls, GNUTLS_CRD_CERTIFICATE, i.cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(i.tls, &alpn, 1, 0);
  gnutls_server_name_set(i.tls, GNUTLS_NAME_DNS, "localhost", 9);
  ngtcp2_conn_set_tls_native_handle(i.conn, i.tls);
}

TestClient::~TestClient() {
  // The order matters: the connection refers to the TLS session, and the session to the
  // credentials. The stream buffers in impl_ go last, after this body, when ngtcp2 no longer
  // points at them.
  if (impl_->conn) ngtcp2_conn_del(impl_->conn);
  if (impl_->tls) gnutls_deinit(impl_->tls);
  if (impl_->cred) gnutls_certificate_free_credentials(impl_->cred);
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::string TestClient::peer_certificate_der() const {
  unsigned n = 0;
  const gnutls_datum_t* certs = impl_->tls ? gnutls_certificate_get_peers(impl_->tls, &n) : nullptr;
  if (!certs || n == 0) return {};
  // Entry 0 is the server's own certificate. The session owns the bytes, so they are copied out.
  return std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
}

bool TestClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto& i = *impl_;
  for (;;) {
    // Writing comes first in each turn, so it sends what the caller queued before the call as well
    // as the acknowledgements, credit and retransmissions that the previous turn's reading and
    // timers produced.
    i.write();
    // Checked before the deadline, so a condition that already holds succeeds even with a limit of
    // 0.
    if (done()) return true;
    if (closed_) return done();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(i.conn);
    const std::uint64_t t = now_ns();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // Rounded up so that poll does not wake just before the timer: 2.5 ms to go gives 2 + 1 = 3
    // ms. An expiry already past gives 0, so poll only looks and the timer is handled at once.
    if (expiry > t)
      wait = std::min<long long>(wait, static_cast<long long>((expiry - t) / 1'000'000 + 1));
    else
      wait = 0;
    // Predicates may watch the server's side too, which no packet announces:
    // look again at least every few milliseconds.
    wait = std::min<long long>(wait, 5);
    pollfd pfd{i.fd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(wait));
    i.read();
    // Reading may have closed the connection or moved the timer, so both are looked at again.
    // Handling the expiry only updates state; the next write sends what it calls for.
    if (!closed_ && ngtcp2_conn_get_expiry(i.conn) <= now_ns()) {
      if (int rv = ngtcp2_conn_handle_expiry(i.conn, now_ns()); rv != 0) i.on_close_error(rv);
    }
  }
}

bool TestClient::connect() {
  return run_until([&] { return handshake_done_; });
}

// Returns -1 when ngtcp2 cannot open a stream, for instance when the server's limit is used up.
std::int64_t TestClient::open_bidi() {
  std::int64_t id = -1;
  ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  return id;
}

std::int64_t TestClient::open_uni() {
  std::int64_t id = -1;
  ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  return id;
}

// Only queues the bytes; they leave during a later run_until. One queue serves every stream, so
// buffers are offered in the order of these calls.
void TestClient::send(std::int64_t stream, std::string bytes, bool fin) {
  impl_->out.push_back(Impl::Pending{stream, std::make_unique<std::string>(std::move(bytes)), 0, fin});
}

// Takes effect on the wire at the next write, in run_until.
void TestClient::stop_reading(std::int64_t stream, std::uint64_t code) {
  ngtcp2_conn_shutdown_stream_read(impl_->conn, stream, code);
}

void TestClient::drop_incoming(std::uint32_t every) {
  drop_every_ = every;
  // Counting restarts, so with `every` at 4 the first loss is the 4th datagram after this call.
  // The total in dropped_ carries on.
  arrived_ = 0;
}

std::uint64_t TestClient::bidi_streams_left() const { return ngtcp2_conn_get_streams_bidi_left(impl_->conn); }

void TestClient::extend_uni_credit(std::uint64_t n) { ngtcp2_conn_extend_max_streams_uni(impl_->conn, n); }

// The low two bits of a QUIC stream ID give its kind, and 3 means opened by the server and
// unidirectional: 3, 7, 11 and so on. The map is ordered, so the result ascends.
std::vector<std::int64_t> TestClient::peer_uni_streams() const {
  std::vector<std::int64_t> out;
  for (const auto& [id, _] : streams_)
    if ((id & 0x3) == 0x3) out.push_back(id);
  return out;
}

// Bytes still waiting in the send queue are not subtracted, because ngtcp2 has not seen them yet.
std::uint64_t TestClient::send_credit(std::int64_t stream) const {
  return ngtcp2_conn_get_max_stream_data_left(impl_->conn, stream);
}

std::optional<std::int64_t> TestClient::open_webtransport(const std::string& path) {
  const std::int64_t id = open_bidi();
  if (id < 0) return std::nullopt;
  std::string frame;
  h3::append_frame(frame, h3::frame_type::headers,
                   qpack::encode({{":method", "CONNECT"},
                                  {":protocol", "webtransport"},
                                  {":scheme", "https"},
                                  {":authority", "localhost"},
                                  {":path", path}}));
  // No FIN: the CONNECT stream has to stay open, as the session lasts only as long as it does.
  send(id, frame, false);
  // Holds once the first frame is complete or the stream was reset. A 2-byte frame header
  // announcing 10 bytes needs 12 in `data`.
  auto answered = [&] {
    auto fh = h3::read_frame_header(h3::bytes_of(streams_[id].data));
    return streams_[id].reset_code || (fh && streams_[id].data.size() >= fh->header_size + fh->length);
  };
  if (!run_until(answered) || streams_[id].reset_code) return std::nullopt;
  const std::string& data = streams_[id].data;
  // Past the check above the first frame is known to be complete, so the header parses and the
  // subspan lies inside `data`.
  auto fh = h3::read_frame_header(h3::bytes_of(data));
  auto fields = qpack::decode(h3::bytes_of(data).subspan(fh->header_size, fh->length), 1 << 16);
  if (!fields) return std::nullopt;
  for (auto& [k, v] : *fields)
    if (k == ":status" && v == "200") return id;
  return std::nullopt;
}

std::optional<std::string> TestClient::get(const std::string& path) {
  const std::int64_t id = open_bidi();
  if (id < 0) return std::nullopt;
  std::string frame;
  h3::append_frame(
      frame, h3::frame_type::headers,
      qpack::encode({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}}));
  send(id, frame, true);
  // The result is ignored on purpose: after a timeout, reset or close, the checks below decide
  // from the bytes that did arrive, so a stream reset after complete headers still yields its
  // status.
  run_until([&] { return streams_[id].fin || streams_[id].reset_code.has_value(); });
  const std::string& data = streams_[id].data;
  auto fh = h3::read_frame_header(h3::bytes_of(data));
  // The answer must begin with a complete HEADERS frame; the body after it is not looked at.
  if (!fh || fh->type != h3::frame_type::headers || data.size() < fh->header_size + fh->length) return std::nullopt;
  auto fields = qpack::decode(h3::bytes_of(data).subspan(fh->header_size, fh->length), 1 << 16);
  if (!fields) return std::nullopt;
  for (auto& [k, v] : *fields)
    if (k == ":status") return v;
  return std::nullopt;
}

}  // namespace platform::quic::testing
