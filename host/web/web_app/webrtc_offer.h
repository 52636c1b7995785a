// "webrtc/offer": a signed-in viewer posts its SDP offer and gets the host's
// answer, complete with its ICE candidates, so no further signaling follows.
//
//   auto offer = std::make_shared<ActorWebRtcOfferHandler>(auth_fn, ingress);   // actor mode
//   auto router = build_router_with_handlers(pages, {offer, wt, rwt});
//
// | case                                     | status | body                          |
// |------------------------------------------|--------|-------------------------------|
// | answer ready                             | 200    | the answer ("application/sdp") |
// | session cookie missing or invalid        | 401    | "auth required"               |
// | body unreadable or over 262,144 bytes    | 413    | "body too large"              |
// | the offer refused for what it says       | 400    | the refusal's text            |
// | another viewer holds a native codec      | 422    | the conflict's text           |
// | the host does not serve (reference mode)  | 500    | "server is stopped"           |
// | any other failure (the host's own)       | 500    | the error's text              |
//
// Every answer carries "cache-control: no-store". The cookie is checked
// before the body is read. The negotiation itself sits behind a function
// (reference mode) or an ingress of the actor's session roots (actor mode).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/web/auth/auth.h"
#include "platform/http/handler.h"
#include "platform/runtime/task.h"
#include "tray-ipc/route.h"

namespace tavric_host::web_app {

inline constexpr std::size_t kOfferBodyLimit = 262'144;

struct OfferPayload {
  std::string sdp;  // the body as UTF-8, invalid bytes replaced by U+FFFD
  bool native = false;
  bool safari = false;
};

// A piece of the raw query, split at "&", is exactly "native" or "native=1".
bool native_from_query(std::string_view query);
// The user agent (visible ASCII and tab only, else empty) contains "Safari"
// and neither "Chrome" nor "Chromium".
bool safari_from_user_agent(std::optional<std::string_view> user_agent);
// `bytes` as UTF-8, every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The payload, or nothing after writing 413 "body too large".
platform::runtime::Task<std::optional<OfferPayload>> offer_payload(platform::http::Request& req,
                                                                   platform::http::Response& res);

struct OfferFailure {
  std::string message;
  bool codec_conflict = false;
  // The offer itself is at fault (see `signaling::NegotiationError`).
  bool refused_offer = false;
};
using OfferResult = std::expected<std::string, OfferFailure>;

// Reference mode: negotiates and starts the session directly.
using ReferenceOfferRunner =
    std::function<platform::runtime::Task<OfferResult>(OfferPayload, std::optional<tavric_tray_ipc::Route>)>;

// Actor mode: the offer negotiated under the actor's session roots; the
// answer once the session is attached to its root.
class WebRtcOfferIngress {
 public:
  virtual ~WebRtcOfferIngress() = default;
  virtual platform::runtime::Task<OfferResult> offer(OfferPayload payload, auth::LanOwner owner,
                                                     std::optional<tavric_tray_ipc::Route> route) = 0;
};

using AuthSource = std::function<auth::Auth&()>;

class WebRtcOfferHandler final : public platform::http::Handler {
 public:
  // `running` (when given) says whether the host serves: a signed-in
  // viewer's offer while it does not is refused with 500 "server is
  // stopped", before anything is negotiated.
  WebRtcOfferHandler(AuthSource auth, ReferenceOfferRunner run, std::function<bool()> running = {})
      : auth_(std::move(auth)), run_(std::move(run)), running_(std::move(running)) {}
  platform::runtime::Task<void> handle(platform::http::Request& req, platform::http::Response& res) override;

 private:
  AuthSource auth_;
  ReferenceOfferRunner run_;
  std::function<bool()> running_;
};

class ActorWebRtcOfferHandler final : public platform::http::Handler {
 public:
  ActorWebRtcOfferHandler(AuthSource auth, std::shared_ptr<WebRtcOfferIngress> ingress)
      : auth_(std::move(auth)), ingress_(std::move(ingress)) {}
  platform::runtime::Task<void> handle(platform::http::Request& req, platform::http::Response& res) override;

 private:
  AuthSource auth_;
  std::shared_ptr<WebRtcOfferIngress> ingress_;
};

}  // namespace tavric_host::web_app
