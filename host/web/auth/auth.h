// LAN sign-in: the authenticator behind the viewer's password sign-in, its
// 12-hour session tokens, and the short-lived WebTransport tickets the page
// presents to "wt". The composition that serves builds one and hands it to
// the sign-in routes and the "wt" and "webrtc/offer" endpoints, so a ticket
// the one issues is the other's.
//
//   auto a = std::make_shared<auth::Auth>(auth::system_options());
//   auto token = a.try_login(peer_ip, password);        // blocks: run it on the blocking pool
//   if (!token && token.error().kind == LoginError::Kind::blocked) ...
//   TicketIssue t = a.issue_wt_ticket_with_resume(*token, "resume-abc");
//   auto [owner, cls] = a.owner_from_ticket_classified(t.ticket);
//
// Passwords are checked against the account the host runs as (or the
// container's session password). Failures are counted per address (an IPv6
// /64 shares one record): the fifth failure blocks for 900 s, doubling per
// block up to a day. Tokens and tickets are 64 lowercase hex characters from
// the system's random source. Tokens survive restarts in the owner-only file
// "sessions" of the state folder, rewritten whole and atomically; tickets,
// resume bindings and failure records live in memory only.
//
// Secrets never reach a log line or the audit log: lookups go through the
// SHA-256 of a token or ticket, and the ticket trace shows only a fingerprint.
// All calls are synchronous and thread-safe; the password check blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/platform/deployment/deployment.h"
#include "host/web/auth/fail_table.h"
#include "platform/http/socket_address.h"
#include "platform/mac/opendirectory/directory.h"

namespace tavric_host::auth {

// The clocks Auth reads: monotonic for tickets and failure records, wall
// clock (Unix seconds, none before 1970) for session tokens.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoInstant mono_now() = 0;
  virtual std::optional<std::uint64_t> unix_now() = 0;
  virtual std::optional<std::uint64_t> unix_ms() = 0;
};
std::shared_ptr<Clock> system_clock();

// The secure random source; false when it failed (nothing is made then).
class Random {
 public:
  virtual ~Random() = default;
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};
std::shared_ptr<Random> system_random();

// 64 lowercase hex characters from 32 random bytes; none when the source fails.
std::optional<std::string> new_token(Random& random);

struct LoginError {
  enum class Kind { blocked, bad_password, internal };
  Kind kind;
  Duration remaining{};             // blocked
  std::uint32_t attempts_left = 0;  // bad_password
};

struct TicketIssue {
  enum class Kind { unauthorized, issued, at_capacity, unavailable };
  Kind kind;
  std::string ticket;  // issued only
};

enum class TicketClass { empty, unknown, expired, exhausted, owner_rng_failed, accepted };
std::string_view to_string(TicketClass c);

// The owner value of a LAN viewer's session.
struct LanOwner {
  std::string user;
  std::uint64_t nonce = 0;
  // The sign-in the session came from: the same for every session of one
  // signed-in browser (its cookie, and the tickets that cookie minted), so
  // the host can tell that browser's new session from another viewer's. A
  // one-way digest of the sign-in's token, never the token; empty when the
  // session carries no sign-in.
  std::string viewer;
};

// The `viewer` of the sessions a sign-in's token opens.
std::string viewer_of_token(std::string_view token);

// The failure-table key of an address: IPv4 as given, IPv6 with its last 64
// bits cleared.
std::string client_key(const platform::http::SocketAddress& ip);

struct Options {
  std::shared_ptr<platform::mac::opendirectory::Directory> directory;
  deployment::Resolved mode;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Random> random;
  // $HOME: the token file and the audit log live under it; none writes nothing.
  std::optional<std::filesystem::path> home;
};

class Auth {
 public:
  // Reads the account names and loads the token file.
  explicit Auth(Options options);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  std::expected<std::string, LoginError> try_login(const platform::http::SocketAddress& ip, std::string_view password);
  bool validate(std::string_view token);
  void revoke(std::string_view token);
  void revoke_all();

  TicketIssue issue_wt_ticket_with_resume(std::string_view session_token, std::optional<std::string_view> resume);
  bool consume_ticket(std::string_view ticket);
  std::optional<LanOwner> owner_from_ticket(std::string_view ticket);
  std::pair<std::optional<LanOwner>, TicketClass> owner_from_ticket_classified(std::string_view ticket);
  std::optional<LanOwner> owner_from_cookie(std::string_view token);
  std::optional<std::string> resume_token_for_ticket(std::string_view ticket);

  const std::string& user_name() const noexcept { return user_; }
  const std::string& full_name() const noexcept { return full_name_; }

  // Diagnostics: how many failure records are held.
  std::size_t failure_records();
  // Where the token file and the audit log are (none without HOME).
  std::optional<std::filesystem::path> token_file() const;
  std::optional<std::filesystem::path> audit_log() const;

 private:
  struct Session {
    std::string token;
    std::uint64_t expiry = 0;
  };
  struct Ticket {
    std::string ticket;
    // The viewer of the sign-in that minted it.
    std::string viewer;
    MonoInstant expiry{};
    std::uint8_t uses = 0;
  };

  static std::string digest_key(std::string_view secret);
  void load_tokens();
  void save_tokens_locked();
  void purge_tickets_locked(MonoInstant now);
  void audit(const platform::http::SocketAddress& ip, std::string_view result);
  std::optional<LanOwner> make_owner(std::string viewer);
  void trace(std::string_view event, std::string_view ticket, std::optional<MonoInstant> expiry,
             std::optional<std::uint8_t> uses);
  bool check_password(std::string_view password);

  Options opt_;
  std::string user_;
  std::string full_name_;

  std::mutex login_gate_;
  std::mutex tokens_mu_;
  std::map<std::string, Session> tokens_;  // by SHA-256 of the token
  std::mutex tickets_mu_;
  std::map<std::string, Ticket> tickets_;  // by SHA-256 of the ticket
  std::mutex resume_mu_;
  std::map<std::string, std::string> resume_;  // ticket digest -> resume token
  std::mutex fails_mu_;
  FailTable fails_;
  std::mutex trace_mu_;
  std::optional<MonoInstant> trace_start_;
};

// The host's own authenticator's options: the system's accounts, the
// deployment mode, the system clock and random source, $HOME.
Options system_options();

}  // namespace tavric_host::auth
