// Association setup (RFC 9260 §5): INIT, INIT-ACK, COOKIE-ECHO, COOKIE-ACK,
// with the crossing INITs of both sides connecting at once (§5.2.1, §5.2.4
// case B), the T1-init timer and its backoff, verification-tag checks and
// ABORT. It does no I/O and reads no clock: the association hands it each
// decoded packet with the runtime's present instant, sends what
// `take_outgoing` gives, and calls `on_timer` at `deadline_ms`. So tests
// drive two of them through a pipe in virtual time.
//
//   Handshake h(config, cookie_signer);
//   h.connect(now);
//   for (;;) { send(h.take_outgoing()); ... h.handle(packet, now); ... h.on_timer(now); }
//   if (h.state() == HandshakeState::established) use(*h.established());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/sctp/cookie.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

enum class HandshakeState { closed, cookie_wait, cookie_echoed, established, failed };

struct HandshakeConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  std::uint16_t outbound_streams = 1024;
  std::uint16_t inbound_streams = 1024;
  std::uint32_t a_rwnd = 1 << 20;
  // Chosen at random by the association; fixed in tests. Both nonzero.
  std::uint32_t local_tag = 1;
  std::uint32_t local_initial_tsn = 1;
  std::uint32_t cookie_lifetime_ms = 60000;
  std::uint64_t rto_initial_ms = 1000;
  std::uint64_t rto_max_ms = 60000;
  unsigned max_init_retransmits = 8;
};

// What both sides agreed, once established.
struct Established {
  std::uint32_t local_tag = 0;
  std::uint32_t peer_tag = 0;
  std::uint32_t local_initial_tsn = 0;
  std::uint32_t peer_initial_tsn = 0;
  std::uint16_t outbound_streams = 0;  // min of ours and the peer's inbound
  std::uint16_t inbound_streams = 0;   // min of ours and the peer's outbound
  std::uint32_t peer_a_rwnd = 0;
  bool peer_forward_tsn = false;
  bool peer_reconfig = false;

  friend bool operator==(const Established&, const Established&) = default;
};

// The Stale Cookie error cause (RFC 9260 §3.3.10.3).
inline constexpr std::uint16_t kCauseStaleCookie = 3;
// Cookie Received While Shutting Down (§3.3.10.10).
inline constexpr std::uint16_t kCauseCookieWhileShuttingDown = 10;

class Handshake {
 public:
  Handshake(HandshakeConfig config, CookieSigner signer);

  // The active side: sends INIT and starts T1-init. Only from closed.
  Result<void> connect(std::uint64_t now_ms);

  void handle(const Packet& packet, std::uint64_t now_ms);
  void on_timer(std::uint64_t now_ms);

  std::vector<Packet> take_outgoing();
  std::optional<std::uint64_t> deadline_ms() const { return deadline_ms_; }

  HandshakeState state() const { return state_; }
  const std::optional<Established>& established() const { return established_; }
  // Why the handshake failed or was aborted (a whole sentence).
  const std::string& failure() const { return failure_; }
  // Packets ignored as RFC 9260 has it (wrong tag, forged cookie, a chunk
  // out of its state), and the reason for the last one.
  std::uint64_t discarded() const { return discarded_; }
  const std::string& last_discard() const { return last_discard_; }
  unsigned init_retransmits() const { return retransmits_; }
  // Restarts: a new INIT's cookie echoed while up, tie tags matching
  // (RFC 9260 §5.2.4 case A), takes the new tags; the association starts
  // afresh. Refused (an ERROR goes) while not allowed.
  std::uint64_t restarts() const { return restarts_; }
  std::uint64_t restarts_refused() const { return restarts_refused_; }
  void set_restart_allowed(bool allowed) { restart_allowed_ = allowed; }

 private:
  InitChunk our_init(bool ack) const;
  void send(std::uint32_t tag, Chunk chunk);
  void discard(std::string why);
  void answer_init(const InitChunk& init, std::uint64_t now_ms);
  void on_init_ack(const Packet& packet, const InitChunk& ack, std::uint64_t now_ms);
  void on_cookie_echo(const Packet& packet, const CookieEchoChunk& echo, std::uint64_t now_ms);
  void establish(const CookieState& s);
  void start_t1(std::uint64_t now_ms);

  HandshakeConfig config_;
  CookieSigner signer_;
  HandshakeState state_ = HandshakeState::closed;
  std::optional<Established> established_;
  std::optional<Bytes> cookie_;  // the peer's, while cookie-echoed
  std::uint32_t peer_tag_ = 0;
  std::optional<std::uint64_t> deadline_ms_;
  std::uint64_t rto_ms_ = 0;
  unsigned retransmits_ = 0;
  bool restart_allowed_ = true;
  std::uint64_t restarts_ = 0;
  std::uint64_t restarts_refused_ = 0;
  std::vector<Packet> outgoing_;
  std::string failure_;
  std::uint64_t discarded_ = 0;
  std::string last_discard_;
};

}  // namespace platform::webrtc::sctp
