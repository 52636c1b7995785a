/*
 * Protects outgoing and unprotects incoming RTP and RTCP packets in place through libsrtp2. Keys
 * from the DTLS handshake are first sorted into local and remote by role, then create checks their
 * sizes and opens two libsrtp2 sessions, one for each direction. Each direction has its own lock,
 * so sending does not wait for receiving, while RTP and RTCP of one direction share a session and
 * its lock. Packets that do not unprotect are counted in atomics, which can be read without taking
 * a lock.
 */
#include "platform/webrtc/srtp/session.h"

#include <fmt/format.h>
#include <srtp2/srtp.h>

#include <climits>

namespace platform::webrtc::srtp {
namespace {

std::size_t key_size(SrtpProfile) { return 16; }
// The salt is 96 bits for GCM and 112 bits for the counter mode profiles; the key is 128 bits for
// all three.
std::size_t salt_size(SrtpProfile p) { return p == SrtpProfile::aead_aes_128_gcm ? 12 : 14; }

// The size helpers answer for any value, and the switch in open_side would leave the policy zeroed
// for a profile it does not list, so keys_for and create both ask this first.
bool known(SrtpProfile p) {
  return p == SrtpProfile::aes128_cm_hmac_sha1_80 || p == SrtpProfile::aes128_cm_hmac_sha1_32 ||
         p == SrtpProfile::aead_aes_128_gcm;
}

// libsrtp2 keeps global tables set up once; they live as long as the process.
// Another user of libsrtp2 here may have set them up first: a second
// srtp_init refuses to load its debug module again (bad_param) with the
// tables ready. Were they not, srtp_create would say so for each session.
Result<void> init_once() {
  // A function-local static is initialised once even when threads race here. The status is kept,
  // so a failure is reported again to every later caller and not retried.
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok && status != srtp_err_status_bad_param)
    return fail(ErrorCode::backend_failure,
                fmt::format("libsrtp2 did not initialise (status {}).", static_cast<int>(status)));
  return {};
}

}  // namespace

std::size_t rtp_overhead(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::aes128_cm_hmac_sha1_80: return 10;
    case SrtpProfile::aes128_cm_hmac_sha1_32: return 4;
    case SrtpProfile::aead_aes_128_gcm: return 16;
  }
  // Reached only by a value outside the enumerators; it gives the largest of the three overheads.
  return 16;
}

// RFC 5764 §4.1.2: the 32-bit tag profile keeps the 80-bit tag on SRTCP.
std::size_t rtcp_overhead(SrtpProfile profile) { return 4 + (profile == SrtpProfile::aead_aes_128_gcm ? 16 : 10); }

// DTLS names the keys by who writes with them, a session by which side is ours. Both peers call
// the same keys by opposite roles, so what one sends with is what the other receives with.
Result<SessionKeys> keys_for(const SrtpKeyingMaterial& m, DtlsRole local_role) {
  if (!known(m.profile))
    return fail(ErrorCode::invalid_input,
                fmt::format("SRTP profile {:#06x} is not one we offer.", static_cast<unsigned>(m.profile)));
  std::size_t key = key_size(m.profile), salt = salt_size(m.profile);
  for (const Bytes* k : {&m.client_write_key, &m.server_write_key})
    if (k->size() != key)
      return fail(ErrorCode::invalid_input,
                  fmt::format("An SRTP master key of {} bytes is not the profile's {}.", k->size(), key));
  for (const Bytes* s : {&m.client_write_salt, &m.server_write_salt})
    if (s->size() != salt)
      return fail(ErrorCode::invalid_input,
                  fmt::format("An SRTP master salt of {} bytes is not the profile's {}.", s->size(), salt));
  bool client = local_role == DtlsRole::client;
  // As the client we send with client_write_key and receive with server_write_key; as the server
  // it is the other way round. A salt must follow its key, or no packet would authenticate at the
  // peer.
  return SessionKeys{.profile = m.profile,
                     .local_key = client ? m.client_write_key : m.server_write_key,
                     .local_salt = client ? m.client_write_salt : m.server_write_salt,
                     .remote_key = client ? m.server_write_key : m.client_write_key,
                     .remote_salt = client ? m.server_write_salt : m.client_write_salt};
}

// One direction of a session. Protecting and unprotecting change the replay and rollover state
// inside the libsrtp2 session, so each of those calls is made with the lock held.
struct SrtpSession::Side {
  std::mutex lock;
  srtp_t session = nullptr;
  ~Side() {
    // Still null if the session was never opened, as for the receiving side when opening the
    // sending side fails.
    if (session) srtp_dealloc(session);
  }
};

namespace {

// The session is written straight into the Side that owns it, whose destructor frees it.
Result<void> open_side(srtp_t& out, SrtpProfile profile, const Bytes& key, const Bytes& salt, bool outbound) {
  srtp_policy_t policy{};
  switch (profile) {
    case SrtpProfile::aes128_cm_hmac_sha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      break;
    case SrtpProfile::aes128_cm_hmac_sha1_32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
      // Has to agree with rtcp_overhead, which counts 4 + 10 = 14 bytes for this profile.
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      break;
    case SrtpProfile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
  }
  Bytes master(key);
  // libsrtp2 takes one buffer with the salt right behind the key: 16 + 14 = 30 bytes in counter
  // mode, 16 + 12 = 28 for GCM.
  master.insert(master.end(), salt.begin(), salt.end());
  // With a wildcard the SSRCs need not be known beforehand: libsrtp2 sets up a stream for each one
  // as it first appears, all under this master key.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // This is a pointer into master, not a copy, so the bytes must stay as they are until
  // srtp_create returns.
  policy.key = master.data();
  // Late packets within 1,024 of the newest are still accepted.
  policy.window_size = 1024;
  // Protecting the same packet index twice is refused, since it would use the same keystream
  // again.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_err_status_t status = srtp_create(&out, &policy);
  std::fill(master.begin(), master.end(), std::uint8_t{0});
  if (status != srtp_err_status_ok)
    return fail(ErrorCode::backend_failure, fmt::format("libsrtp2 refused the {} session (status {}).",
                                                        outbound ? "sending" : "receiving", static_cast<int>(status)));
  return {};
}

// libsrtp2 is told the packet's length but not the buffer's capacity, and it writes the trailer
// behind the packet. The room for it therefore has to be checked here, before the call.
Result<int> checked_length(std::span<std::uint8_t> buffer, std::size_t length, const char* what) {
  // The first test keeps the unsigned subtraction in the second from wrapping when length is past
  // the buffer.
  if (length > buffer.size() || buffer.size() - length < kMaxTrailer)
    return fail(ErrorCode::invalid_input, fmt::format("Protecting {} bytes of {} needs a buffer of {}, not {}.", length,
                                                      what, length + kMaxTrailer, buffer.size()));
  // The length is an int to libsrtp2 and has to fit one even after the trailer is added.
  if (length > INT_MAX - kMaxTrailer)
    return fail(ErrorCode::invalid_input,
                fmt::format("A {} packet of {} bytes is too large to protect.", what, length));
  return static_cast<int>(length);
}

}  // namespace

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Side> out, std::unique_ptr<Side> in)
    : profile_(profile), out_(std::move(out)), in_(std::move(in)) {}

// Defined here because unique_ptr needs the complete Side to delete it.
SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SessionKeys& keys) {
  if (!known(keys.profile))
    return fail(ErrorCode::invalid_input,
                fmt::format("SRTP profile {:#06x} is not one we offer.", static_cast<unsigned>(keys.profile)));
  std::size_t key = key_size(keys.profile), salt = salt_size(keys.profile);
  // SessionKeys can be filled in without keys_for, so the sizes are checked again. libsrtp2 gets a
  // bare pointer without a length and would read past the end of a short key.
  if (keys.local_key.size() != key || keys.remote_key.size() != key || keys.local_salt.size() != salt ||
      keys.remote_salt.size() != salt)
    return fail(ErrorCode::invalid_input,
                fmt::format("SRTP keys must be {} bytes and salts {} for this profile.", key, salt));
  if (auto r = init_once(); !r) return std::unexpected(r.error());
  // Both sides are owned before either is opened, so if the second fails to open, the first is
  // freed on return.
  auto out = std::make_unique<Side>();
  auto in = std::make_unique<Side>();
  if (auto r = open_side(out->session, keys.profile, keys.local_key, keys.local_salt, true); !r)
    return std::unexpected(r.error());
  if (auto r = open_side(in->session, keys.profile, keys.remote_key, keys.remote_salt, false); !r)
    return std::unexpected(r.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, std::move(out), std::move(in)));
}

// The packet is encrypted where it lies and grows by its tag: 100 bytes under
// aes128_cm_hmac_sha1_80 come back as 110. The caller sends that many bytes from the front of
// buffer.
Result<std::size_t> SrtpSession::protect_rtp(std::span<std::uint8_t> buffer, std::size_t length) {
  auto len = checked_length(buffer, length, "RTP");
  if (!len) return std::unexpected(len.error());
  srtp_err_status_t status;
  {
    std::lock_guard guard(out_->lock);
    // The length goes in as the plain size and comes out as the protected one.
    status = srtp_protect(out_->session, buffer.data(), &*len);
  }
  if (status != srtp_err_status_ok)
    return fail(ErrorCode::invalid_input, fmt::format("SRTP refused to protect an RTP packet of {} bytes (status {}).",
                                                      length, static_cast<int>(status)));
  return static_cast<std::size_t>(*len);
}

// SRTCP adds a 4-byte word with the encryption flag and packet index besides the tag, so 100 bytes
// become 114 in counter mode and 116 under GCM.
Result<std::size_t> SrtpSession::protect_rtcp(std::span<std::uint8_t> buffer, std::size_t length) {
  auto len = checked_length(buffer, length, "RTCP");
  if (!len) return std::unexpected(len.error());
  srtp_err_status_t status;
  {
    std::lock_guard guard(out_->lock);
    status = srtp_protect_rtcp(out_->session, buffer.data(), &*len);
  }
  if (status != srtp_err_status_ok)
    return fail(ErrorCode::invalid_input,
                fmt::format("SRTCP refused to protect an RTCP packet of {} bytes (status {}).", length,
                            static_cast<int>(status)));
  return static_cast<std::size_t>(*len);
}

Result<std::size_t> SrtpSession::unprotect_rtp(std::span<std::uint8_t> packet) {
  int len = packet.size() > INT_MAX ? INT_MAX : static_cast<int>(packet.size());
  // Stays in place for a packet larger than INT_MAX: its clamped length no longer equals its size,
  // libsrtp2 is not called, and the packet is refused and counted like any other.
  srtp_err_status_t status = srtp_err_status_bad_param;
  if (static_cast<std::size_t>(len) == packet.size()) {
    std::lock_guard guard(in_->lock);
    status = srtp_unprotect(in_->session, packet.data(), &len);
  }
  if (status != srtp_err_status_ok) {
    // The lock is already released here, hence the atomic. Relaxed order is enough for a count
    // that no other data depends on.
    rtp_refused_.fetch_add(1, std::memory_order_relaxed);
    return fail(ErrorCode::invalid_input,
                fmt::format("An SRTP packet of {} bytes did not unprotect (status {}{}).", packet.size(),
                            static_cast<int>(status),
                            status == srtp_err_status_auth_fail ? ", authentication"
                            : status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old
                                ? ", replayed or too old"
                                : ""));
  }
  // Now the length without the tag; the plain packet is the front of the same span.
  return static_cast<std::size_t>(len);
}

Result<std::size_t> SrtpSession::unprotect_rtcp(std::span<std::uint8_t> packet) {
  int len = packet.size() > INT_MAX ? INT_MAX : static_cast<int>(packet.size());
  srtp_err_status_t status = srtp_err_status_bad_param;
  if (static_cast<std::size_t>(len) == packet.size()) {
    std::lock_guard guard(in_->lock);
    // SRTCP carries its index in the packet, and libsrtp2 tracks its replays apart from those of
    // RTP, though both use this session.
    status = srtp_unprotect_rtcp(in_->session, packet.data(), &len);
  }
  if (status != srtp_err_status_ok) {
    rtcp_refused_.fetch_add(1, std::memory_order_relaxed);
    return fail(ErrorCode::invalid_input,
                fmt::format("An SRTCP packet of {} bytes did not unprotect (status {}{}).", packet.size(),
                            static_cast<int>(status),
                            status == srtp_err_status_auth_fail ? ", authentication"
                            : status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old
                                ? ", replayed or too old"
                                : ""));
  }
  return static_cast<std::size_t>(len);
}

// The two loads are separate, so a refusal that lands between them may show in one count and not
// yet in the other.
SrtpCounters SrtpSession::counters() const {
  return {rtp_refused_.load(std::memory_order_relaxed), rtcp_refused_.load(std::memory_order_relaxed)};
}

}  // namespace platform::webrtc::srtp
