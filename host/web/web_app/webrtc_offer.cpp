#include "host/web/web_app/webrtc_offer.h"

#include <cstdint>
#include <utility>

#include "host/web/web_app/reply.h"
#include "platform/log/log.h"

namespace tavric_host::web_app {
namespace {

void plain(platform::http::Response& res, unsigned status, std::string text) {
  res.set_status(status);
  (void)res.set_header("cache-control", "no-store");
  res.set_text(std::move(text));
}

void answer_or_failure(platform::http::Response& res, OfferResult result, bool actor) {
  if (result) {
    res.set_status(200);
    (void)res.set_header("cache-control", "no-store");
    (void)res.set_header("content-type", "application/sdp");
    res.set_body(std::move(*result));
    return;
  }
  if (actor) {
    TAVRIC_WARN("tavric_host::web_app", "Actor webrtc offer failed", {"error", result.error().message});
  } else {
    const std::string line = "webrtc offer failed: " + result.error().message;
    TAVRIC_WARN("tavric_host::web_app", line);
  }
  const unsigned status = result.error().codec_conflict ? 422 : result.error().refused_offer ? 400 : 500;
  plain(res, status, std::move(result.error().message));
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<std::uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && byte(1) < 0x90) return 0;
    if (b == 0xF4 && byte(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool native_from_query(std::string_view query) {
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece == "native" || piece == "native=1") return true;
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

bool safari_from_user_agent(std::optional<std::string_view> user_agent) {
  if (!user_agent || !platform::http::is_visible_ascii(*user_agent)) return false;
  const auto ua = *user_agent;
  return ua.find("Safari") != std::string_view::npos && ua.find("Chrome") == std::string_view::npos &&
         ua.find("Chromium") == std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

platform::runtime::Task<std::optional<OfferPayload>> offer_payload(platform::http::Request& req,
                                                                   platform::http::Response& res) {
  OfferPayload payload;
  payload.native = native_from_query(req.query());
  payload.safari = safari_from_user_agent(req.header("user-agent"));
  auto body = co_await req.read_body(kOfferBodyLimit);
  if (!body) {
    plain(res, 413, "body too large");
    co_return std::nullopt;
  }
  payload.sdp = utf8_lossy(*body);
  co_return payload;
}

platform::runtime::Task<void> WebRtcOfferHandler::handle(platform::http::Request& req, platform::http::Response& res) {
  if (!auth_().validate(cookie(req))) {
    plain(res, 401, "auth required");
    co_return;
  }
  auto reading = offer_payload(req, res);
  auto payload = co_await std::move(reading);
  if (!payload) co_return;
  if (running_ && !running_()) {
    answer_or_failure(res, std::unexpected(OfferFailure{.message = "server is stopped"}), false);
    co_return;
  }
  auto running = run_(std::move(*payload), viewer_route(req));
  auto result = co_await std::move(running);
  answer_or_failure(res, std::move(result), false);
}

platform::runtime::Task<void> ActorWebRtcOfferHandler::handle(platform::http::Request& req,
                                                              platform::http::Response& res) {
  auto owner = auth_().owner_from_cookie(cookie(req));
  if (!owner) {
    plain(res, 401, "auth required");
    co_return;
  }
  auto reading = offer_payload(req, res);
  auto payload = co_await std::move(reading);
  if (!payload) co_return;
  auto offering = ingress_->offer(std::move(*payload), std::move(*owner), viewer_route(req));
  auto result = co_await std::move(offering);
  answer_or_failure(res, std::move(result), true);
}

}  // namespace tavric_host::web_app
