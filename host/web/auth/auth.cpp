#include "host/web/auth/auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "host/platform/install_settings/install_settings.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/constant_time.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::auth {
namespace {

constexpr std::string_view kTarget = "tavric_host::auth";
constexpr std::string_view kTraceTarget = "tavric_host::wt_ticket_trace";
constexpr std::uint64_t kTokenLifetime = 43'200;
constexpr std::uint32_t kFailuresBeforeBlock = 5;
constexpr auto kFirstBlock = std::chrono::seconds(900);
constexpr auto kMaxBlock = std::chrono::seconds(86'400);
constexpr auto kStale = std::chrono::seconds(86'400);
constexpr std::size_t kFailTableBound = 4'096;
constexpr auto kTicketLifetime = std::chrono::seconds(10);
constexpr std::uint8_t kUsesPerTicket = 3;
constexpr std::size_t kLiveTickets = 256;
constexpr int kCollisionRetries = 3;

class SystemClock final : public Clock {
 public:
  MonoInstant mono_now() override { return std::chrono::steady_clock::now(); }
  std::optional<std::uint64_t> unix_now() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  std::optional<std::uint64_t> unix_ms() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
};

class SystemRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override { return platform::crypto::random_fill(out).has_value(); }
};

bool resume_token_ok(std::string_view r) {
  if (r.size() < 8 || r.size() > 128) return false;
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }
std::shared_ptr<Random> system_random() { return std::make_shared<SystemRandom>(); }

std::optional<std::string> new_token(Random& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random.fill(bytes)) return std::nullopt;
  return platform::crypto::hex_encode(bytes);
}

std::string_view to_string(TicketClass c) {
  switch (c) {
    case TicketClass::empty: return "empty";
    case TicketClass::unknown: return "unknown";
    case TicketClass::expired: return "expired";
    case TicketClass::exhausted: return "exhausted";
    case TicketClass::owner_rng_failed: return "owner_rng_failed";
    case TicketClass::accepted: return "accepted";
  }
  return "unknown";
}

std::string client_key(const platform::http::SocketAddress& ip) {
  if (ip.is_v4()) return ip.ip_string();
  auto bytes = ip.v6_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return platform::http::SocketAddress::v6(bytes, 0).ip_string();
}

Auth::Auth(Options options) : opt_(std::move(options)), fails_(kFailTableBound, kStale) {
  if (!opt_.clock) opt_.clock = system_clock();
  if (!opt_.random) opt_.random = system_random();
  if (opt_.directory) {
    user_ = opt_.directory->user_name();
    full_name_ = opt_.directory->full_user_name();
  }
  if (opt_.mode.kind == deployment::Resolved::Kind::container) {
    TAVRIC_INFO(kTarget, "auth: gating media on the container session password", {"user", user_});
  } else {
    TAVRIC_INFO(kTarget, "auth: gating media on the OS account password", {"user", user_});
  }
  load_tokens();
}

std::optional<std::filesystem::path> Auth::token_file() const {
  if (!opt_.home) return std::nullopt;
  return *opt_.home / state_dir::kRelativeStateDir / "sessions";
}

std::optional<std::filesystem::path> Auth::audit_log() const {
  if (!opt_.home) return std::nullopt;
  return *opt_.home / "Library/Logs/tavric-desktop-auth.log";
}

std::string viewer_of_token(std::string_view token) {
  // Domain-separated from the token table's lookup key, and cut to 128 bits:
  // enough to tell sign-ins apart, of no use to anyone who reads it.
  std::string input = "tavric viewer\n";
  input.append(token);
  auto d = platform::crypto::sha256(platform::crypto::as_bytes(input));
  if (!d) return {};
  return platform::crypto::hex_encode(platform::crypto::ByteView(d->data(), 16));
}

std::string Auth::digest_key(std::string_view secret) {
  auto d = platform::crypto::sha256(platform::crypto::as_bytes(secret));
  if (!d) return std::string(secret);  // SHA-256 does not fail in practice
  return std::string(reinterpret_cast<const char*>(d->data()), d->size());
}

void Auth::load_tokens() {
  auto path = token_file();
  if (!path) return;
  auto now = opt_.clock->unix_now();
  if (!now) return;
  auto text = install_settings::read_optional(*path);
  if (!text || !*text) return;
  std::string_view rest = **text;
  std::lock_guard lock(tokens_mu_);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0) continue;
    const std::string_view token = line.substr(0, sp);
    const auto expiry = parse_u64(trim_ws(line.substr(sp + 1)));
    if (!expiry || *expiry <= *now) continue;
    tokens_[digest_key(token)] = Session{std::string(token), *expiry};
  }
}

void Auth::save_tokens_locked() {
  auto path = token_file();
  if (!path) return;
  std::string text;
  for (const auto& [key, s] : tokens_) {
    text += s.token;
    text += ' ';
    text += std::to_string(s.expiry);
    text += '\n';
  }
  // Replaced whole through a temporary file: a crash leaves the old or the
  // new list, never a truncated one. Errors are dropped silently.
  (void)install_settings::replace_private(*path, text);
}

void Auth::audit(const platform::http::SocketAddress& ip, std::string_view result) {
  auto path = audit_log();
  if (!path) return;
  const std::string line = "ip=" + ip.ip_string() + " user=" + user_ + " result=" + std::string(result) + "\n";
  // Owner-only: other local users must not forge or read sign-in lines.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::size_t Auth::failure_records() {
  std::lock_guard lock(fails_mu_);
  return fails_.size();
}

bool Auth::check_password(std::string_view password) {
  if (opt_.mode.kind == deployment::Resolved::Kind::container) {
    return deployment::session_password_matches(opt_.mode.session_password, password);
  }
  if (!opt_.directory) return false;
  return opt_.directory->verify_password(user_, password);
}

std::expected<std::string, LoginError> Auth::try_login(const platform::http::SocketAddress& ip,
                                                       std::string_view password) {
  std::lock_guard gate(login_gate_);
  const std::string key = client_key(ip);
  const std::string ip_text = ip.ip_string();
  {
    std::lock_guard lock(fails_mu_);
    fails_.prune(opt_.clock->mono_now());
  }
  std::optional<Duration> remaining;
  {
    std::lock_guard lock(fails_mu_);
    const MonoInstant now = opt_.clock->mono_now();
    if (const FailState* s = fails_.find(key); s && block_in_force(*s, now)) {
      remaining = *s->blocked_until - now;
    }
  }
  if (remaining) {
    audit(ip, "blocked");
    return std::unexpected(LoginError{LoginError::Kind::blocked, *remaining, 0});
  }

  if (check_password(password)) {
    auto token = new_token(*opt_.random);
    if (!token) {
      TAVRIC_ERROR(kTarget, "auth: CSPRNG unavailable — refusing to issue a token", {"ip", ip_text});
      audit(ip, "error");
      return std::unexpected(LoginError{LoginError::Kind::internal, {}, 0});
    }
    {
      std::lock_guard lock(fails_mu_);
      fails_.erase(key);
    }
    {
      std::lock_guard lock(tokens_mu_);
      const auto now = opt_.clock->unix_now();
      // A token whose browser never comes back is never validated again, so
      // the expired ones go here: held until then, one sign-in after another
      // would grow the table and the file rewritten below for as long as the
      // host runs.
      if (now) std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expiry <= *now; });
      tokens_[digest_key(*token)] = Session{*token, now ? *now + kTokenLifetime : kTokenLifetime};
      save_tokens_locked();
    }
    audit(ip, "success");
    TAVRIC_INFO(kTarget, "auth: login success", {"ip", ip_text});
    return std::move(*token);
  }

  std::unique_lock lock(fails_mu_);
  const MonoInstant now = opt_.clock->mono_now();
  FailState s = fails_.get(key).value_or(FailState{now, std::nullopt, 0, 0});
  s.last_failure = now;
  const std::uint32_t before = s.failures;
  s.failures += 1;
  std::optional<std::chrono::seconds> block;
  if (s.failures >= kFailuresBeforeBlock) {
    const std::uint32_t b = s.blocks;
    const std::uint64_t pow = b >= 32 ? 0xFFFF'FFFFULL : (1ULL << b);
    block = pow < 96 ? kFirstBlock * static_cast<std::int64_t>(pow) : kMaxBlock;
    s.blocks += 1;
    s.blocked_until = now + *block;
    s.failures = 0;
  }
  fails_.put(key, s);
  lock.unlock();
  if (block) {
    const std::chrono::seconds length = *block;
    audit(ip, "fail+block");
    TAVRIC_WARN(kTarget, "auth: too many failures — IP blocked", {"ip", ip_text},
                {"mins", static_cast<std::uint64_t>(length.count() / 60)});
    return std::unexpected(LoginError{LoginError::Kind::blocked, length, 0});
  }
  const std::uint32_t left = 4 - before;
  audit(ip, "fail");
  TAVRIC_WARN(kTarget, "auth: bad password", {"ip", ip_text}, {"attempts_left", left});
  return std::unexpected(LoginError{LoginError::Kind::bad_password, {}, left});
}

bool Auth::validate(std::string_view token) {
  if (token.empty()) return false;
  const std::string key = digest_key(token);
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return false;
  // The map is keyed by digest; compare the stored text too, in constant time.
  if (!platform::crypto::constant_time_equal(platform::crypto::as_bytes(it->second.token),
                                             platform::crypto::as_bytes(token))) {
    return false;
  }
  const auto now = opt_.clock->unix_now();
  if (now && *now < it->second.expiry) return true;
  tokens_.erase(it);
  return false;
}

void Auth::revoke(std::string_view token) {
  if (token.empty()) return;
  std::lock_guard lock(tokens_mu_);
  if (tokens_.erase(digest_key(token)) > 0) save_tokens_locked();
}

void Auth::revoke_all() {
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.clear();
  }
  {
    std::lock_guard lock(tokens_mu_);
    save_tokens_locked();
  }
  std::lock_guard lock(tickets_mu_);
  for (const auto& [key, t] : tickets_) trace("revoke_all", t.ticket, t.expiry, t.uses);
  tickets_.clear();
}

void Auth::trace(std::string_view event, std::string_view ticket, std::optional<MonoInstant> expiry,
                 std::optional<std::uint8_t> uses) {
  if (platform::env::read("TAVRIC_WT_CONNECT_TRACE").text() != "1") return;
  const MonoInstant now = opt_.clock->mono_now();
  std::int64_t elapsed_us = 0;
  {
    std::lock_guard lock(trace_mu_);
    if (!trace_start_) trace_start_ = now;
    elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - *trace_start_).count();
  }
  std::string fp = "<invalid-shape>";
  if (ticket.size() == 64 && std::all_of(ticket.begin(), ticket.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    if (auto d = platform::crypto::sha256(platform::crypto::as_bytes(ticket))) {
      fp = platform::crypto::hex_encode(platform::crypto::ByteView(d->data(), 12));
    }
  }
  const std::uint64_t utc_ms = opt_.clock->unix_ms().value_or(0);
  const auto pid = static_cast<std::int64_t>(::getpid());
  const auto len = static_cast<std::uint64_t>(ticket.size());
  if (expiry && uses) {
    const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(*expiry - now).count();
    TAVRIC_INFO(kTraceTarget, "Actor WT ticket ledger event", {"pid", pid}, {"utc_ms", utc_ms},
                {"elapsed_us", elapsed_us}, {"event", event}, {"ticket_fp", fp}, {"ticket_len", len},
                {"expiry_delta_ms", static_cast<std::int64_t>(delta)}, {"uses", static_cast<std::uint64_t>(*uses)});
  } else {
    TAVRIC_INFO(kTraceTarget, "Actor WT ticket ledger event", {"pid", pid}, {"utc_ms", utc_ms},
                {"elapsed_us", elapsed_us}, {"event", event}, {"ticket_fp", fp}, {"ticket_len", len});
  }
}

void Auth::purge_tickets_locked(MonoInstant now) {
  for (const auto& [key, t] : tickets_) {
    if (t.expiry <= now) {
      trace("purge_expired", t.ticket, t.expiry, t.uses);
    } else if (t.uses >= kUsesPerTicket) {
      trace("purge_exhausted", t.ticket, t.expiry, t.uses);
    }
  }
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiry <= now || kv.second.uses >= kUsesPerTicket; });
}

TicketIssue Auth::issue_wt_ticket_with_resume(std::string_view session_token, std::optional<std::string_view> resume) {
  if (!validate(session_token)) return TicketIssue{TicketIssue::Kind::unauthorized, {}};
  std::string ticket;
  std::string key;
  {
    std::lock_guard lock(tickets_mu_);
    const MonoInstant now = opt_.clock->mono_now();
    purge_tickets_locked(now);
    if (tickets_.size() >= kLiveTickets) {
      TAVRIC_WARN(kTarget, "auth: WT ticket table at capacity — refusing to mint",
                  {"pending", static_cast<std::uint64_t>(tickets_.size())});
      return TicketIssue{TicketIssue::Kind::at_capacity, {}};
    }
    bool placed = false;
    for (int draw = 0; draw <= kCollisionRetries; ++draw) {
      auto t = new_token(*opt_.random);
      if (!t) return TicketIssue{TicketIssue::Kind::unavailable, {}};
      std::string k = digest_key(*t);
      if (!tickets_.contains(k)) {
        ticket = std::move(*t);
        key = std::move(k);
        placed = true;
        break;
      }
    }
    if (!placed) {
      TAVRIC_ERROR(kTarget, "auth: WT ticket mint exhausted its collision-retry budget");
      return TicketIssue{TicketIssue::Kind::unavailable, {}};
    }
    const MonoInstant expiry = now + kTicketLifetime;
    tickets_[key] = Ticket{ticket, viewer_of_token(session_token), expiry, 0};
    trace("mint", ticket, expiry, std::uint8_t{0});
  }
  if (resume && resume_token_ok(*resume)) {
    std::lock_guard lock(tickets_mu_);
    std::lock_guard rlock(resume_mu_);
    std::erase_if(resume_, [&](const auto& kv) { return !tickets_.contains(kv.first); });
    resume_[key] = std::string(*resume);
  }
  return TicketIssue{TicketIssue::Kind::issued, std::move(ticket)};
}

bool Auth::consume_ticket(std::string_view ticket) {
  if (ticket.empty()) {
    trace("consume_empty", ticket, std::nullopt, std::nullopt);
    return false;
  }
  std::lock_guard lock(tickets_mu_);
  const MonoInstant now = opt_.clock->mono_now();
  purge_tickets_locked(now);
  auto it = tickets_.find(digest_key(ticket));
  if (it != tickets_.end() && it->second.expiry > now && it->second.uses < kUsesPerTicket) {
    it->second.uses += 1;
    trace("consume_accepted", ticket, it->second.expiry, it->second.uses);
    return true;
  }
  trace("consume_unknown", ticket, std::nullopt, std::nullopt);
  return false;
}

std::optional<LanOwner> Auth::make_owner(std::string viewer) {
  std::array<std::uint8_t, 8> bytes{};
  if (!opt_.random->fill(bytes)) return std::nullopt;
  std::uint64_t nonce = 0;
  for (auto b : bytes) nonce = (nonce << 8) | b;
  return LanOwner{user_, nonce, std::move(viewer)};
}

std::optional<LanOwner> Auth::owner_from_ticket(std::string_view ticket) {
  std::string viewer;
  {
    std::lock_guard lock(tickets_mu_);
    if (auto it = tickets_.find(digest_key(ticket)); it != tickets_.end()) viewer = it->second.viewer;
  }
  if (!consume_ticket(ticket)) return std::nullopt;
  return make_owner(std::move(viewer));
}

std::pair<std::optional<LanOwner>, TicketClass> Auth::owner_from_ticket_classified(std::string_view ticket) {
  if (ticket.empty()) {
    trace("consume_empty", ticket, std::nullopt, std::nullopt);
    return {std::nullopt, TicketClass::empty};
  }
  TicketClass cls = TicketClass::unknown;
  std::string viewer;
  {
    std::lock_guard lock(tickets_mu_);
    const MonoInstant now = opt_.clock->mono_now();
    auto it = tickets_.find(digest_key(ticket));
    if (it != tickets_.end()) {
      if (it->second.expiry <= now) {
        cls = TicketClass::expired;
      } else if (it->second.uses >= kUsesPerTicket) {
        cls = TicketClass::exhausted;
      }
    }
    purge_tickets_locked(now);
    it = tickets_.find(digest_key(ticket));
    if (it != tickets_.end() && it->second.expiry > now && it->second.uses < kUsesPerTicket) {
      it->second.uses += 1;
      trace("consume_accepted", ticket, it->second.expiry, it->second.uses);
      cls = TicketClass::accepted;
      viewer = it->second.viewer;
    }
  }
  if (cls == TicketClass::accepted) {
    auto owner = make_owner(std::move(viewer));
    if (!owner) return {std::nullopt, TicketClass::owner_rng_failed};
    return {std::move(owner), TicketClass::accepted};
  }
  trace(cls == TicketClass::expired     ? "consume_expired"
        : cls == TicketClass::exhausted ? "consume_exhausted"
                                        : "consume_unknown",
        ticket, std::nullopt, std::nullopt);
  return {std::nullopt, cls};
}

std::optional<LanOwner> Auth::owner_from_cookie(std::string_view token) {
  if (!validate(token)) return std::nullopt;
  return make_owner(viewer_of_token(token));
}

std::optional<std::string> Auth::resume_token_for_ticket(std::string_view ticket) {
  if (ticket.empty()) return std::nullopt;
  std::lock_guard lock(tickets_mu_);
  std::lock_guard rlock(resume_mu_);
  std::erase_if(resume_, [&](const auto& kv) { return !tickets_.contains(kv.first); });
  auto it = resume_.find(digest_key(ticket));
  if (it == resume_.end()) return std::nullopt;
  return it->second;
}

Options system_options() {
  Options o;
  o.directory = platform::mac::opendirectory::system_directory();
  o.mode = deployment::resolved();
  o.clock = system_clock();
  o.random = system_random();
  const platform::env::Value home = platform::env::read("HOME");
  if (auto bytes = home.bytes()) o.home = std::filesystem::path(std::string(*bytes));
  return o;
}

}  // namespace tavric_host::auth
