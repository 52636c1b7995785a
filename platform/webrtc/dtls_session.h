// One DTLS 1.2 endpoint over OpenSSL memory BIOs: no sockets and no clock of
// its own. The owner feeds it received datagrams and sends what it hands
// back; `DtlsTransport` is that owner on the runtime, tests and benchmarks
// drive it directly.
//
//   auto s = DtlsSession::create({.role = DtlsRole::client, .certificate = cert,
//                                 .remote_fingerprint = offer_fingerprint});
//   s->start();                                        // ClientHello
//   for (auto& d : s->take_outgoing()) link.send(d);
//   auto in = s->handle_datagram(received);            // drives the handshake
//   if (s->state() == DtlsState::connected) s->write(payload);
//
// Only the ECDHE-ECDSA AEAD suites are offered (what browsers use), so
// `record_size` knows every suite a session can end up with. The peer's
// certificate is accepted only when its sha-256 matches the fingerprint the
// peer's description announced. A session is used by one task at a time.
// On request (`DtlsConfig::key_log_path`) a session logs its secret for
// decrypting captures; never otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/certificate.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc {

enum class DtlsRole { client, server };
enum class DtlsState { new_, handshaking, connected, closed, failed };
std::string_view to_string(DtlsState state);

enum class SrtpProfile : std::uint16_t {
  aes128_cm_hmac_sha1_80 = 0x0001,
  aes128_cm_hmac_sha1_32 = 0x0002,
  aead_aes_128_gcm = 0x0007,
};

// Keys and salts of one direction each, split from the exported keying
// material as RFC 5764 §4.2 lays it out.
struct SrtpKeyingMaterial {
  SrtpProfile profile;
  Bytes client_write_key, server_write_key;
  Bytes client_write_salt, server_write_salt;
  Bytes exported;  // the whole "EXTRACTOR-dtls_srtp" export, as both sides compute it
};

struct CipherSuite {
  std::uint16_t id = 0;  // IANA number
  std::string name;      // OpenSSL's name, e.g. "ECDHE-ECDSA-AES128-GCM-SHA256"
};

// Bytes on the wire of one record carrying `payload_len` bytes of plaintext
// under `suite` (header 13, plus explicit nonce and tag for AES-GCM, plus the
// tag for ChaCha20-Poly1305); nothing for suites never offered here or a
// payload past the 16,384-byte plaintext limit.
std::optional<std::size_t> record_size(const CipherSuite& suite, std::size_t payload_len);

struct DtlsConfig {
  DtlsRole role = DtlsRole::server;
  std::shared_ptr<const DtlsCertificate> certificate{};
  // From the peer's description; a session without one accepts any
  // certificate (tests only: a description always carries one).
  std::optional<Fingerprint> remote_fingerprint{};
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_hmac_sha1_80};
  std::size_t mtu = 1200;  // handshake flights are cut to datagrams of at most this size
  // A file the session appends its secret to as an NSS key-log line
  // ("CLIENT_RANDOM <client random> <master secret>", hex), so a dissector
  // such as tshark can decrypt a capture of it. Empty, the default: no secret
  // is ever written. Only test and diagnostic programs set it, on an explicit
  // request; nothing reads it from the environment. The file is created 0600.
  std::string key_log_path{};
};

class DtlsSession {
 public:
  static Result<DtlsSession> create(DtlsConfig config);
  DtlsSession(DtlsSession&&) noexcept;
  DtlsSession& operator=(DtlsSession&&) noexcept;
  ~DtlsSession();

  // Starts the handshake (a client writes its ClientHello; a server waits).
  Result<void> start();

  // Feeds one received datagram. A datagram whose records are malformed is
  // refused (invalid_input) and the session goes on as before; a handshake
  // the peer or we abort ends the session (handshake_failed or
  // fingerprint_mismatch). Decrypted application data is returned.
  Result<std::vector<Bytes>> handle_datagram(ByteView datagram);
  // The same, for a datagram the caller gives up: the first message it
  // carries is decrypted into its storage, sparing an allocation.
  Result<std::vector<Bytes>> handle_datagram_in_place(Bytes datagram);

  // Encrypts one payload as one record; the datagram is queued for
  // take_outgoing.
  Result<void> write(ByteView payload);
  // Sends close_notify; the session is closed afterwards.
  void close();

  // Datagrams written since the last call, each at most one MTU during the
  // handshake (a record never spans datagrams).
  std::vector<Bytes> take_outgoing();
  // Hands back datagrams taken and sent, whose buffers later writes reuse.
  void recycle(std::vector<Bytes> sent);

  // How long until the handshake's retransmission timer runs out, while one
  // runs; `on_retransmit_timer` when it has.
  std::optional<std::chrono::microseconds> retransmit_timeout() const;
  Result<void> on_retransmit_timer();

  DtlsState state() const noexcept;
  DtlsRole role() const noexcept;
  // The handshake finished; stays true once the session closes or fails.
  bool handshake_completed() const noexcept;
  // These answer once the handshake has completed, also after a close.
  std::optional<CipherSuite> cipher_suite() const;
  std::optional<Bytes> peer_certificate_der() const;
  std::optional<SrtpProfile> srtp_profile() const;
  Result<SrtpKeyingMaterial> export_srtp_keying_material() const;

 private:
  struct Impl;
  explicit DtlsSession(std::unique_ptr<Impl> impl) noexcept;
  // `reuse`, when given, holds the datagram and may take the first message.
  Result<std::vector<Bytes>> handle(ByteView datagram, Bytes* reuse);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webrtc
