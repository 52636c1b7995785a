/*
 * Runs one DTLS 1.2 connection in OpenSSL over two memory BIOs, without touching a socket.
 * Incoming datagrams are checked, placed in the read BIO and turned into messages; what OpenSSL
 * writes is moved by flush from the write BIO to a queue that take_outgoing empties. The caller
 * has to send that queue after each step and run the retransmission timer during the handshake.
 * The state goes from new through handshaking to connected and ends as closed or failed. Nothing
 * here locks, so calls on one session must not overlap.
 */
#include "platform/webrtc/dtls_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/webrtc/dtls_record.h"

namespace platform::webrtc {
namespace {

// The longest plaintext of one record. read_buffer has this size, so one SSL_read can take a whole
// record.
constexpr std::size_t kMaxPlaintext = 16384;
// The suites all authenticate with ECDSA, so a session given an RSA certificate would find none it
// could use as a server.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
// An array rather than a pointer, so that sizeof yields its length at the export call.
constexpr const char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";

// SSL_get_error needs an empty error queue before each I/O call. Clearing
// walks every slot of the queue even when it is empty, which costs about as
// much as sealing a small record, so look first.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Reading empties OpenSSL's queue, so one failure can be described once; a second call would
// answer "no detail".
std::string openssl_errors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("no detail") : text;
}

// The spellings that SSL_CTX_set_tlsext_use_srtp parses.
const char* srtp_profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128_cm_hmac_sha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::aes128_cm_hmac_sha1_32: return "SRTP_AES128_CM_SHA1_32";
    case SrtpProfile::aead_aes_128_gcm: return "SRTP_AEAD_AES_128_GCM";
  }
  return "";
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// The key-log file, closed with the session.
struct KeyLogFile {
  int fd = -1;
  KeyLogFile() = default;
  // Not copyable, since two owners would close the same descriptor twice.
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;
  ~KeyLogFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string_view to_string(DtlsState state) {
  switch (state) {
    case DtlsState::new_: return "new";
    case DtlsState::handshaking: return "handshaking";
    case DtlsState::connected: return "connected";
    case DtlsState::closed: return "closed";
    case DtlsState::failed: return "failed";
  }
  return "unknown";
}

// The wire size of one record, or nothing when the payload is too long or the suite is not listed.
// A 100-byte payload takes 13 + 8 + 100 + 16 = 137 bytes with a GCM suite and 13 + 100 + 16 = 129
// with ChaCha20-Poly1305, which derives its nonce and sends none.
std::optional<std::size_t> record_size(const CipherSuite& suite, std::size_t payload_len) {
  if (payload_len > kMaxPlaintext) return std::nullopt;
  switch (suite.id) {
    case 0xC02B:
    case 0xC02C:
    case 0xC02F:
    case 0xC030:
    case 0x009C:
    case 0x009D: return kDtlsRecordHeaderSize + 8 + payload_len + 16;  // explicit nonce, GCM tag
    case 0xCCA8:
    case 0xCCA9: return kDtlsRecordHeaderSize + payload_len + 16;  // Poly1305 tag
    default: return std::nullopt;
  }
}

// Lives behind a unique_ptr so that its address stays the same when a DtlsSession is moved:
// OpenSSL holds a raw pointer to it as app data, through which log_key and verify find the
// session.
struct DtlsSession::Impl {
  DtlsConfig config;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  DtlsState state = DtlsState::new_;
  bool completed = false;  // the handshake finished; stays so after a close
  // Set by verify and read by drive_handshake, because OpenSSL itself would report only that
  // certificate verification failed.
  bool fingerprint_mismatch = false;
  std::vector<Bytes> outgoing;
  std::vector<Bytes> spare;  // sent datagrams' buffers, reused by flush
  Bytes read_buffer = Bytes(kMaxPlaintext);
  KeyLogFile key_log;

  // OpenSSL hands over each secret line as the handshake derives it. One
  // write of a whole line to a file opened for appending: sessions sharing
  // the file never interleave their lines.
  static void log_key(const SSL* ssl, const char* line) {
    const auto* self = static_cast<const Impl*>(SSL_get_app_data(ssl));
    if (self == nullptr || self->key_log.fd < 0) return;
    std::string text(line);
    text += '\n';
    // A diagnostic aid: a short write loses a line of the log, nothing else.
    (void)!::write(self->key_log.fd, text.data(), text.size());
  }

  // A buffer holding `data`, from the spare ones when there is one.
  Bytes buffer_of(const char* data, std::size_t n) {
    if (spare.empty()) return Bytes(data, data + n);
    Bytes b = std::move(spare.back());
    spare.pop_back();
    // assign keeps the buffer's capacity, so a datagram that fits needs no allocation.
    b.assign(data, data + n);
    return b;
  }

  // The peer's leaf certificate must hash to the announced fingerprint; the
  // chain itself is not checked (WebRTC certificates are self-signed).
  static int verify(int /*preverify*/, X509_STORE_CTX* store) {
    // Depth 0 is the peer's own certificate. Others sent along with it are accepted without a
    // look.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<Impl*>(SSL_get_app_data(ssl));
    // Without an expected fingerprint there is nothing to compare, and the leaf is accepted.
    // peer_certificate_der() gives the certificate to the caller after the handshake.
    if (!self->config.remote_fingerprint) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the encoding itself, so it has to be released with
    // OPENSSL_free.
    int len = i2d_X509(cert, &der);
    if (len <= 0) return 0;
    Fingerprint seen = fingerprint_of_der(ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if (seen == *self->config.remote_fingerprint) return 1;
    self->fingerprint_mismatch = true;
    return 0;
  }

  // Cuts what OpenSSL wrote into whole records and packs them into datagrams
  // of at most one MTU (a single larger record keeps a datagram to itself).
  void flush() {
    char* data = nullptr;
    long pending = BIO_get_mem_data(wbio, &data);
    if (pending <= 0 || !data) return;
    // data points into the BIO's own memory, so the copy must be made before the reset below.
    Bytes all = buffer_of(data, static_cast<std::size_t>(pending));  // one copy, no zero fill
    (void)BIO_reset(wbio);
    // Application data: one write, one record, one datagram.
    if (auto count = check_dtls_records(all); count && *count == 1) {
      outgoing.push_back(std::move(all));
      return;
    }
    auto records = parse_dtls_records(all);
    // Output that cannot be cut into records still goes out, as one datagram, rather than being
    // lost.
    if (!records) {
      outgoing.push_back(std::move(all));
      return;
    }
    Bytes current;
    for (const DtlsRecordHeader& r : *records) {
      std::size_t size = kDtlsRecordHeaderSize + r.length;
      // Sizes include the 13-byte headers. With an MTU of 1200, records of 500, 600 and 300 bytes
      // become datagrams of 1100 and 300.
      if (!current.empty() && current.size() + size > config.mtu) outgoing.push_back(std::exchange(current, {}));
      current.insert(current.end(), all.begin() + static_cast<std::ptrdiff_t>(r.offset),
                     all.begin() + static_cast<std::ptrdiff_t>(r.offset + size));
    }
    if (!current.empty()) outgoing.push_back(std::move(current));
  }

  // Ends the session and always returns an error, so callers can return its result directly. The
  // alert stays in the outgoing queue, which is therefore worth sending after a failure too.
  Result<void> fail_session(ErrorCode code, std::string message) {
    state = DtlsState::failed;
    flush();  // the alert, if OpenSSL wrote one
    return fail(code, std::move(message));
  }

  // Takes the handshake as far as the input so far allows. Success means only that nothing fatal
  // happened; callers look at the state to learn whether it is finished.
  Result<void> drive_handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) {
      state = DtlsState::connected;
      completed = true;
      flush();
      return {};
    }
    // SSL_get_error looks at the error queue as well as at r, so it must come before the queue is
    // cleared.
    int err = SSL_get_error(ssl.get(), r);
    // The handshake needs more from the peer. What was written so far is still flushed, or the
    // peer would have nothing to answer.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      flush();
      return {};
    }
    // Tested before the general failure so that the caller gets the specific code; the details in
    // OpenSSL's queue are dropped.
    if (fingerprint_mismatch) {
      ERR_clear_error();
      return fail_session(ErrorCode::fingerprint_mismatch,
                          "The DTLS peer's certificate does not match the fingerprint of its session description.");
    }
    return fail_session(ErrorCode::handshake_failed, "The DTLS handshake failed: " + openssl_errors() + ".");
  }
};

DtlsSession::DtlsSession(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
DtlsSession::DtlsSession(DtlsSession&&) noexcept = default;
DtlsSession& DtlsSession::operator=(DtlsSession&&) noexcept = default;
DtlsSession::~DtlsSession() = default;

Result<DtlsSession> DtlsSession::create(DtlsConfig config) {
  if (!config.certificate) return fail(ErrorCode::invalid_input, "A DTLS session needs a certificate.");
  if (config.mtu < 256) return fail(ErrorCode::invalid_input, "A DTLS MTU below 256 bytes cannot carry a handshake.");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  ERR_clear_error();
  auto backend = [](const std::string& what) {
    return fail(ErrorCode::backend_failure,
                "The DTLS session could not be set up (" + what + "): " + openssl_errors() + ".");
  };

  impl->ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return backend("context");
  // Both bounds are 1.2, the version whose record layout check_dtls_records and record_size
  // assume.
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return backend("cipher list");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return backend("groups");
  // On a server the first flag asks the client for a certificate and the second makes its absence
  // fatal. Without a certificate, verify would have nothing to hash.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);
  // A memory BIO has no path whose MTU could be queried, so OpenSSL must keep to the value given
  // to SSL_set_mtu below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (!impl->config.key_log_path.empty()) {
    // The file holds session secrets, so a newly created one can be read and written by its owner
    // alone. The mode does not change a file that already exists.
    impl->key_log.fd =
        ::open(impl->config.key_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (impl->key_log.fd < 0) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("The DTLS key log \"{}\" could not be opened: {}.", impl->config.key_log_path,
                              std::error_code(errno, std::generic_category()).message()));
    }
    SSL_CTX_set_keylog_callback(ctx, &Impl::log_key);
  }

  {
    const std::string& pem = impl->config.certificate->certificate_pem();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    // A failed step leaves a null pointer, which the free functions accept, so one test after the
    // cleanup covers every failure.
    BIO_free(b);
    // The context takes its own reference, so x is freed here whether or not this succeeds.
    bool ok = x && SSL_CTX_use_certificate(ctx, x) == 1;
    X509_free(x);
    if (!ok) return backend("certificate");
    const std::string& key_pem = impl->config.certificate->private_key_pem();
    b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    // SSL_CTX_check_private_key compares the key with the certificate already in the context,
    // which is why the certificate is loaded first.
    ok = k && SSL_CTX_use_PrivateKey(ctx, k) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(k);
    if (!ok) return backend("private key");
  }
  if (!impl->config.srtp_profiles.empty()) {
    std::string list;
    for (SrtpProfile p : impl->config.srtp_profiles) {
      // Names are joined by colons in configuration order, as in
      // "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80".
      if (!list.empty()) list += ':';
      list += srtp_profile_name(p);
    }
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0) return backend("SRTP profiles");
  }

  impl->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl->ssl.get();
  if (!ssl) return backend("connection");
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  if (!impl->rbio || !impl->wbio) {
    // Until SSL_set_bio hands them to ssl, the BIOs have no owner, so this exit has to free them.
    // One of the two may be null.
    BIO_free(impl->rbio);
    BIO_free(impl->wbio);
    return backend("memory BIOs");
  }
  // With -1 an empty BIO means "try again later" instead of end of file, so OpenSSL answers
  // WANT_READ and the session waits for the next datagram.
  BIO_set_mem_eof_return(impl->rbio, -1);
  BIO_set_mem_eof_return(impl->wbio, -1);
  SSL_set_bio(ssl, impl->rbio, impl->wbio);
  SSL_set_app_data(ssl, impl.get());
  SSL_set_mtu(ssl, static_cast<long>(impl->config.mtu));
  if (impl->config.role == DtlsRole::client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return DtlsSession(std::move(impl));
}

// May be called once. A client writes its first flight now and leaves it in the outgoing queue; a
// server has nothing to say until the client's arrives through handle_datagram.
Result<void> DtlsSession::start() {
  if (impl_->state != DtlsState::new_) return fail(ErrorCode::invalid_input, "The DTLS handshake was already started.");
  impl_->state = DtlsState::handshaking;
  if (impl_->config.role == DtlsRole::server) return {};
  return impl_->drive_handshake();
}

Result<std::vector<Bytes>> DtlsSession::handle_datagram(ByteView datagram) { return handle(datagram, nullptr); }

// The view and the pointer name the same buffer, a parameter that lives until handle returns.
// handle may move it into the result.
Result<std::vector<Bytes>> DtlsSession::handle_datagram_in_place(Bytes datagram) { return handle(datagram, &datagram); }

// Takes in one datagram and returns the messages it carried, often none during the handshake. A
// datagram with bad framing is refused before the BIO or the state is touched, so the session goes
// on; an error from OpenSSL fails the session.
Result<std::vector<Bytes>> DtlsSession::handle(ByteView datagram, Bytes* reuse) {
  Impl& s = *impl_;
  if (s.state == DtlsState::failed || s.state == DtlsState::closed) {
    return fail(ErrorCode::closed, "The DTLS session is closed.");
  }
  if (auto records = check_dtls_records(datagram); !records) return std::unexpected(records.error());
  // Whatever a previous datagram left unread must not run into this one.
  BIO_reset(s.rbio);
  BIO_write(s.rbio, datagram.data(), static_cast<int>(datagram.size()));
  std::vector<Bytes> app;
  // A first datagram begins the handshake even if start() was not called.
  if (s.state == DtlsState::new_) s.state = DtlsState::handshaking;
  if (s.state == DtlsState::handshaking) {
    if (auto r = s.drive_handshake(); !r) return std::unexpected(r.error());
    // Once connected, control falls through to the read loop, since the datagram that completes
    // the handshake may carry application data as well.
    if (s.state != DtlsState::connected) return app;
  }
  // One clear per datagram: every failure below drains the error queue itself.
  clear_errors();
  for (;;) {
    // The first message goes straight into the datagram's own storage when
    // it may be reused: OpenSSL has its copy, and a record's plaintext is
    // shorter than the record.
    Bytes* into = reuse != nullptr && app.empty() && !reuse->empty() ? reuse : &s.read_buffer;
    int n = SSL_read(s.ssl.get(), into->data(), static_cast<int>(std::min(into->size(), kMaxPlaintext)));
    if (n > 0) {
      if (into == reuse) {
        // Shrinks the buffer to the plaintext: a datagram with one 137-byte GCM record leaves a
        // message of 100 bytes.
        reuse->resize(static_cast<std::size_t>(n));
        app.push_back(std::move(*reuse));
        // The storage now belongs to app, so further messages of this datagram go through
        // read_buffer. The datagram view refers to that same storage and must not be read from
        // here on.
        reuse = nullptr;
      } else {
        app.emplace_back(s.read_buffer.begin(), s.read_buffer.begin() + n);
      }
      // Nothing left of the datagram: spare the read that would only say so.
      if (SSL_has_pending(s.ssl.get()) == 0 && BIO_ctrl_pending(s.rbio) == 0) break;
      continue;
    }
    int err = SSL_get_error(s.ssl.get(), n);
    // The usual end of the loop: OpenSSL has used up the datagram and wants another.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // The peer closed the connection in an orderly way. Messages read before that are still
    // returned.
    if (err == SSL_ERROR_ZERO_RETURN) {
      s.state = DtlsState::closed;
      break;
    }
    if (auto r = s.fail_session(ErrorCode::handshake_failed, "The DTLS connection failed: " + openssl_errors() + ".");
        !r) {
      return std::unexpected(r.error());
    }
  }
  // Reading can make OpenSSL write as well, for instance an alert, and that has to reach the
  // outgoing queue.
  s.flush();
  return app;
}

// Seals the payload as one record and queues it. The payload is not split or compared with the
// MTU, so the caller chooses its size; record_size tells what it will take on the wire.
Result<void> DtlsSession::write(ByteView payload) {
  Impl& s = *impl_;
  if (s.state != DtlsState::connected) return fail(ErrorCode::not_connected, "The DTLS session is not connected.");
  if (payload.empty() || payload.size() > kMaxPlaintext) {
    return fail(ErrorCode::invalid_input, "A DTLS record carries 1 to 16384 bytes.");
  }
  clear_errors();
  int n = SSL_write(s.ssl.get(), payload.data(), static_cast<int>(payload.size()));
  if (n != static_cast<int>(payload.size())) {
    return s.fail_session(ErrorCode::backend_failure, "A DTLS record could not be written: " + openssl_errors() + ".");
  }
  s.flush();
  return {};
}

// Sends the closing alert without waiting for the peer's. Before the handshake is done it only
// changes the state, and a failed session stays failed.
void DtlsSession::close() {
  Impl& s = *impl_;
  if (s.state == DtlsState::connected) {
    ERR_clear_error();
    SSL_shutdown(s.ssl.get());
    ERR_clear_error();
    s.flush();
  }
  if (s.state != DtlsState::failed) s.state = DtlsState::closed;
}

// Leaves a vector of capacity 0 behind, which recycle takes as the sign that it may give its own
// back.
std::vector<Bytes> DtlsSession::take_outgoing() { return std::exchange(impl_->outgoing, {}); }

// Takes back the buffers of datagrams already sent, for buffer_of to fill again. Calling it is
// optional and only saves allocations.
void DtlsSession::recycle(std::vector<Bytes> sent) {
  // Enough for a burst of datagrams; large buffers are not worth holding.
  constexpr std::size_t kSpareBuffers = 128;
  constexpr std::size_t kSpareCapacity = 2048;
  Impl& s = *impl_;
  for (Bytes& b : sent) {
    if (s.spare.size() >= kSpareBuffers) break;
    if (b.capacity() <= kSpareCapacity) s.spare.push_back(std::move(b));
  }
  // Capacity 0 means that nothing was queued since take_outgoing, so replacing the vector loses no
  // datagram.
  if (s.outgoing.capacity() == 0) {
    // Drops the buffers not kept above but leaves the vector's capacity, which then serves the
    // next datagrams queued.
    sent.clear();
    s.outgoing = std::move(sent);
  }
}

// The time left until on_retransmit_timer is due, or nothing when no timer runs. It changes with
// each flight, so it should be asked for again after every call that advances the handshake.
std::optional<std::chrono::microseconds> DtlsSession::retransmit_timeout() const {
  if (impl_->state != DtlsState::handshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl.get(), &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Result<void> DtlsSession::on_retransmit_timer() {
  Impl& s = *impl_;
  // A timer set earlier may fire after the handshake has ended, which is no error.
  if (s.state != DtlsState::handshaking) return {};
  ERR_clear_error();
  // 0 means that no timer had expired and 1 that the last flight was written again; both carry on
  // to the flush.
  if (DTLSv1_handle_timeout(s.ssl.get()) < 0) {
    return s.fail_session(ErrorCode::handshake_timeout,
                          "The DTLS handshake gave up retransmitting: " + openssl_errors() + ".");
  }
  s.flush();
  return {};
}

DtlsState DtlsSession::state() const noexcept { return impl_->state; }
DtlsRole DtlsSession::role() const noexcept { return impl_->config.role; }
bool DtlsSession::handshake_completed() const noexcept { return impl_->completed; }

std::optional<CipherSuite> DtlsSession::cipher_suite() const {
  // Depends on the completed handshake and not on the state, so the answer remains available after
  // a close.
  if (!impl_->completed) return std::nullopt;
  const SSL_CIPHER* c = SSL_get_current_cipher(impl_->ssl.get());
  if (!c) return std::nullopt;
  return CipherSuite{SSL_CIPHER_get_protocol_id(c), SSL_CIPHER_get_name(c)};
}

std::optional<Bytes> DtlsSession::peer_certificate_der() const {
  if (!impl_->completed) return std::nullopt;
  // This call returns a reference of its own, which has to be released on every path.
  X509* x = SSL_get1_peer_certificate(impl_->ssl.get());
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<SrtpProfile> DtlsSession::srtp_profile() const {
  if (!impl_->completed) return std::nullopt;
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl.get());
  if (!p) return std::nullopt;
  switch (p->id) {
    case 0x0001: return SrtpProfile::aes128_cm_hmac_sha1_80;
    case 0x0002: return SrtpProfile::aes128_cm_hmac_sha1_32;
    case 0x0007: return SrtpProfile::aead_aes_128_gcm;
    default: return std::nullopt;
  }
}

// Derives the SRTP keys from the finished handshake. It fails when no profile was agreed, which
// includes a handshake still under way.
Result<SrtpKeyingMaterial> DtlsSession::export_srtp_keying_material() const {
  auto profile = srtp_profile();
  if (!profile) return fail(ErrorCode::not_connected, "No SRTP protection profile was negotiated.");
  std::size_t key = 16;
  // The total is 2 * (16 + 14) = 60 bytes for the AES-CM profiles and 2 * (16 + 12) = 56 for GCM.
  std::size_t salt = *profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  Bytes out(2 * (key + salt));
  ERR_clear_error();
  // The label's length leaves out its terminator, and no context is passed. Both peers must ask in
  // exactly this way to derive the same bytes.
  if (SSL_export_keying_material(impl_->ssl.get(), out.data(), out.size(), kSrtpExporterLabel,
                                 sizeof kSrtpExporterLabel - 1, nullptr, 0, 0) != 1) {
    return fail(ErrorCode::backend_failure,
                "The SRTP keying material could not be exported: " + openssl_errors() + ".");
  }
  auto part = [&](std::size_t at, std::size_t len) {
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + len));
  };
  // Both keys come first, then both salts, the client's before the server's. With 14-byte salts
  // the parts start at 0, 16, 32 and 46.
  return SrtpKeyingMaterial{*profile, part(0, key), part(key, key), part(2 * key, salt), part(2 * key + salt, salt),
                            out};
}

}  // namespace platform::webrtc
