#include "host/web/web_app/signin.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "host/platform/deployment/deployment.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/web/web_app/reply.h"
#include "platform/runtime/blocking_pool.h"
#include "strict-json/login.h"

namespace tavric_host::web_app {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::runtime::Task;

class SystemHostFacts final : public HostFacts {
 public:
  std::string device_label() override {
    if (auto name = state_dir::read_state("host-name")) return *name;
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name = buf;
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    return name;
  }
  bool eco_default() override { return false; }
};

std::string account_members(auth::Auth& a, HostFacts& facts) {
  const std::string& full = a.full_name().empty() ? a.user_name() : a.full_name();
  return "\"user\":" + json_string(a.user_name()) + ",\"fullName\":" + json_string(full) +
         ",\"os\":\"mac\",\"host\":" + json_string(facts.device_label()) +
         ",\"ecoDefault\":" + (facts.eco_default() ? "true" : "false");
}

// Access paused by the owner: nothing signs in or starts until it is on again.
bool refused_while_paused(const SignIn& s, Response& res) {
  if (!s.access_on || s.access_on()) return false;
  json(res, 503, R"({"error":"paused","message":"Remote access to this Mac is paused."})", std::nullopt);
  return true;
}

constexpr std::string_view kCookieAttributes = "; HttpOnly; Secure; SameSite=Strict; Max-Age=43200; Path=/";
constexpr std::string_view kExpiryCookie = "tavric_session=; HttpOnly; Secure; SameSite=Strict; Max-Age=0; Path=/";

}  // namespace

std::shared_ptr<HostFacts> system_host_facts() { return std::make_shared<SystemHostFacts>(); }

platform::http::SocketAddress login_client_address(const Request& req) {
  const auto& peer = req.peer_addr();
  if (!peer) return platform::http::SocketAddress::v4({127, 0, 0, 1}, 0);
  if (peer->is_v6()) {
    if (auto v4 = peer->mapped_v4()) return platform::http::SocketAddress::v4(*v4, 0);
  }
  return *peer;
}

std::optional<std::string> resume_from_query(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("resume=")) return std::string(piece.substr(7));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

platform::http::HandlerPtr auth_handler(SignIn s) {
  return platform::http::handler_fn([s = std::move(s)](Request& req, Response& res) -> Task<void> {
    const auto client = login_client_address(req);
    auto body = co_await req.read_body(262'144);
    if (!body) {
      res.set_status(413);
      (void)res.set_header("cache-control", "no-store");
      res.set_text("body too large");
      co_return;
    }
    auto decoded = strict_json::de::from_slice<strict_json::login::Req>(*body);
    // A body that is not a sign-in request, or carries no password, is a
    // client fault, not a guess: it is refused without counting as a failed
    // attempt, so a broken page cannot lock its own address out. No account
    // accepts an empty password.
    if (!decoded || decoded->password.empty()) {
      json(res, 400, R"({"error":"bad_request"})", std::nullopt);
      co_return;
    }
    if (refused_while_paused(s, res)) co_return;
    auth::Auth& a = s.auth();
    // The job is named and handed over before the await: g++ 12 destroys a
    // lambda temporary of an await expression twice (its captured password
    // would be freed twice).
    auto login = [&a, client, password = std::move(decoded->password)]() mutable {
      auto r = a.try_login(client, password);
      std::fill(password.begin(), password.end(), '\0');
      return r;
    };
    auto job = platform::runtime::spawn_blocking(std::move(login));
    auto outcome = co_await job;
    if (!outcome) {
      json(res, 500, R"({"error":"internal"})", std::nullopt);
      co_return;
    }
    if (outcome->has_value()) {
      const std::string set_cookie =
          std::string(kSessionCookie) + "=" + outcome->value() + std::string(kCookieAttributes);
      json(res, 200, "{" + account_members(a, *s.facts) + "}", set_cookie);
      co_return;
    }
    const auth::LoginError& e = outcome->error();
    switch (e.kind) {
      case auth::LoginError::Kind::bad_password:
        json(res, 401, R"({"error":"bad_password","attemptsLeft":)" + std::to_string(e.attempts_left) + "}",
             std::nullopt);
        break;
      case auth::LoginError::Kind::blocked: {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.remaining).count();
        json(res, 429, R"({"error":"blocked","retryAfter":)" + std::to_string(secs) + "}", std::nullopt);
        // Rounded up, so a client that waits exactly this long is not refused again.
        const auto wait = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(e.remaining).count());
        (void)res.set_header("retry-after", std::to_string(wait));
        break;
      }
      case auth::LoginError::Kind::internal: json(res, 500, R"({"error":"internal"})", std::nullopt); break;
    }
  });
}

platform::http::HandlerPtr logout_handler(SignIn s) {
  return platform::http::handler_fn([s = std::move(s)](Request& req, Response& res) -> Task<void> {
    s.auth().revoke(cookie(req));
    json(res, 200, "{}", kExpiryCookie);
    co_return;
  });
}

platform::http::HandlerPtr session_info_handler(SignIn s) {
  return platform::http::handler_fn([s = std::move(s)](Request& req, Response& res) -> Task<void> {
    auth::Auth& a = s.auth();
    if (a.validate(cookie(req))) {
      json(res, 200, "{" + account_members(a, *s.facts) + ",\"authed\":true}", std::nullopt);
    } else {
      json(res, 200, R"({"user":null,"fullName":null,"os":"mac","authed":false})", std::nullopt);
    }
    co_return;
  });
}

platform::http::HandlerPtr wt_ticket_handler(SignIn s) {
  return platform::http::handler_fn([s = std::move(s)](Request& req, Response& res) -> Task<void> {
    if (refused_while_paused(s, res)) co_return;
    const std::optional<std::string> resume = resume_from_query(req.query());
    const auth::TicketIssue t = s.auth().issue_wt_ticket_with_resume(
        cookie(req), resume ? std::optional<std::string_view>(*resume) : std::nullopt);
    switch (t.kind) {
      case auth::TicketIssue::Kind::unauthorized: json(res, 401, R"({"error":"auth"})", std::nullopt); break;
      case auth::TicketIssue::Kind::issued:
        json(res, 200, "{\"ticket\":" + json_string(t.ticket) + "}", std::nullopt);
        break;
      case auth::TicketIssue::Kind::at_capacity: json(res, 503, R"({"error":"busy"})", std::nullopt); break;
      case auth::TicketIssue::Kind::unavailable: json(res, 500, R"({"error":"internal"})", std::nullopt); break;
    }
    co_return;
  });
}

}  // namespace tavric_host::web_app
