/*
 * Serves a viewer's offer that an edge relays, from the raw request to the HTTP reply.
 * handler_with wraps an intake as the gate's handler and runs route_with, which picks the route
 * and makes the checks that need no reservation. What passes goes to serve_quarantined_offer_with,
 * which reserves the capability, reads the body and calls the negotiator, all measured against one
 * absolute deadline. The request is moved along this path, so whatever is needed from its query
 * and headers has to be read before the move. negotiator_from lets the negotiator be supplied
 * after the intake was built.
 */
#include "host/sessions/signaling_expose/intake.h"

#include <utility>

#include "host/sessions/signaling/negotiation.h"
#include "host/sessions/signaling_expose/ice_header.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
using platform::http::Response;

constexpr std::string_view kText = "text/plain";
constexpr std::string_view kSdp = "application/sdp";

// Whole-piece comparison without percent-decoding: "native=0", "native=true" and "Native" do not
// count.
bool is_native_piece(std::string_view piece) { return piece == "native" || piece == "native=1"; }

bool query_asks_native(std::string_view query) {
  if (query.empty()) return false;
  // Walks the pieces between "&" signs. For "a=1&native" the first pass tests "a=1" and moves
  // start to 4, the second tests "native" up to the end. A missing "&" marks the last piece.
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    if (is_native_piece(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

// True for an empty text, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The single well-formed capability, or none.
std::optional<std::string> capability_of(const platform::http::Request& request) {
  const auto values = request.header_values(kCapabilityHeader);
  // No header and two headers end alike, even if the two values are equal; no choice is made
  // between them.
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = values.front();
  if (value.empty() || !platform::http::is_visible_ascii(value) || value.size() != kCapabilityLength ||
      !is_lower_hex(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

rt::Task<velid_expose::gate::HandlerResult> serve_relayed(Intake intake, platform::http::Request request) {
  // Both arguments are this coroutine's own parameters, so they stay alive across the suspension
  // whatever becomes of the handler that started it.
  auto response = co_await route_with(std::move(intake), std::move(request));
  co_return velid_expose::gate::RelayResponse{.head = std::move(response)};
}

}  // namespace

OfferFailure failure_of(signaling::NegotiationError error) {
  return {.message = std::move(error.message),
          .native_codec_conflict = error.codec_conflict,
          .refused_offer = error.refused_offer};
}

RequestFlags request_flags(const platform::http::Request& request) {
  RequestFlags flags;
  flags.native = query_asks_native(request.query());
  std::string_view agent;
  if (auto value = request.header("user-agent"); value && platform::http::is_visible_ascii(*value)) agent = *value;
  // Chrome and Chromium agents also carry the word "Safari", hence the two exclusions. An agent
  // with bytes outside visible ASCII is treated as absent and gives false.
  flags.safari = agent.find("Safari") != std::string_view::npos && agent.find("Chrome") == std::string_view::npos &&
                 agent.find("Chromium") == std::string_view::npos;
  return flags;
}

// The one place where this code builds a reply, which is what keeps "no-store" on refusals and
// answers alike.
Response resp(std::uint16_t status, std::string_view content_type, std::string body) {
  Response response;
  response.set_status(status);
  response.set_header("content-type", content_type);
  response.set_header("cache-control", "no-store");
  response.set_body(std::move(body));
  return response;
}

rt::Task<Response> route_with(Intake intake, platform::http::Request request) {
  const std::string_view path = request.path().empty() ? std::string_view("/") : std::string_view(request.path());
  // Taken while the request is still whole; the offer path moves it away at the end.
  const RequestFlags flags = request_flags(request);
  if (request.method() != "POST" || (path != kOfferPath && path != kSourcesPath)) {
    co_return resp(404, kText, "not found");
  }
  if (path == kSourcesPath) {
    if (!intake.sources) co_return resp(404, kText, "not found");
    co_return co_await intake.sources(std::move(request));
  }
  if (intake.edge_ingress_open && !intake.edge_ingress_open()) co_return resp(403, kText, std::string(kIngressOff));
  auto edge = authenticated_edge(request);
  if (!edge) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: no authenticated peer — refusing");
    co_return resp(403, kText, "no authenticated edge");
  }
  // The roster is asked again for each offer, so an edge taken off it is refused here whatever an
  // earlier admission said.
  const bool member = co_await roster_contains(intake.roster, *edge);
  if (!member) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: edge not in roster — refusing", {"edge", *edge});
    co_return resp(403, kText, "edge not in roster");
  }
  auto capability = capability_of(request);
  // Absent, repeated and malformed capabilities share one reply and one warning, and the warning
  // leaves the value out.
  if (!capability) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: missing/duplicate capability header — refusing", {"edge", *edge});
    co_return resp(400, kText, "exactly one capability required");
  }
  // Holds a handle of its own on the state for the rest of the request. A missing cell and an
  // empty one both count as not ready.
  auto authz = intake.cell ? intake.cell->get() : nullptr;
  if (!authz) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: authorization state not ready — refusing", {"edge", *edge});
    co_return resp(503, kText, "authorization not ready");
  }
  // A statement of its own because the call below moves the request, and C++ does not fix the
  // order in which arguments are evaluated. A bad header gives fewer servers or none, not a
  // refusal.
  auto ice_servers = edge_ice_servers(request);
  co_return co_await serve_quarantined_offer_with(intake.negotiator, std::move(authz),
                                                  authz::EdgeId::from_authenticated_peer(*edge), std::move(*capability),
                                                  flags, std::move(ice_servers), std::move(request));
}

rt::Task<Response> serve_quarantined_offer_with(std::shared_ptr<const Negotiator> negotiator,
                                                std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge,
                                                std::string capability, RequestFlags flags,
                                                signaling::IceServerList ice_servers, platform::http::Request request) {
  // A point in time, not a duration, so the steps share it: a body that takes 29 s leaves the
  // negotiator 1 s.
  const rt::Instant deadline = rt::now() + kOfferDeadline;
  auto reserving = rt::timeout_at(deadline, authz->reserve_quarantine(std::move(capability), edge));
  auto reserved = co_await reserving;
  // The outer result tells whether the wait ended in time, the inner one whether the state granted
  // the reservation. The edge gets the same 503 for both; the log tells them apart.
  if (!reserved) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: reservation did not complete within the deadline — refusing",
                {"edge", edge.id});
    co_return resp(503, kText, "quarantine admission unavailable");
  }
  if (!reserved->has_value()) {
    const std::string error = reserved->error().debug();
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: reservation refused", {"edge", edge.id}, {"error", error});
    co_return resp(503, kText, "quarantine admission unavailable");
  }
  // Held as a local from here on, so each early return below gives it up by destroying it, until
  // the call to the negotiator moves it out.
  auto reservation = std::move(**reserved);
  auto reading = rt::timeout_at(deadline, request.read_body(kOfferBodyLimit));
  auto body = co_await reading;
  if (!body) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: body did not arrive within the deadline — refusing",
                {"edge", edge.id});
    co_return resp(408, kText, "offer body timeout");
  }
  if (!body->has_value()) {
    static_assert(kOfferBodyLimit == 262'144, "the message names the limit");
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: body exceeded 262144 bytes or errored — refusing",
                {"edge", edge.id});
    co_return resp(413, kText, "offer too large");
  }
  if (!platform::env::is_utf8(**body)) {
    TAVRIC_WARN(kLogTarget, "relayed webrtc offer: body is not valid UTF-8 — refusing", {"edge", edge.id});
    co_return resp(400, kText, "offer not valid utf-8");
  }
  // The edge id goes along with this call, so the failure warning below cannot name it any more.
  auto negotiating = (*negotiator)(std::move(authz), std::move(edge), std::move(reservation), deadline,
                                   std::move(**body), flags.native, flags.safari, std::move(ice_servers));
  auto answer = co_await std::move(negotiating);
  if (answer) co_return resp(200, kSdp, std::move(*answer));
  // Built before the message is moved into the reply; the other way round the log would lose it.
  const std::string shown = answer.error().display();
  TAVRIC_WARN(kLogTarget, "relayed webrtc offer failed", {"error", shown});
  // The codec conflict is asked first, so a failure with both flags set answers 422.
  const std::uint16_t status = answer.error().native_codec_conflict ? 422 : answer.error().refused_offer ? 400 : 500;
  co_return resp(status, kText, std::move(answer.error().message));
}

velid_expose::gate::ServiceHandler handler_with(Intake intake) {
  return [intake = std::move(intake)](platform::http::Request request) {
    // The lambda is not mutable, so its intake is const and gets copied per request. One handler
    // can therefore serve many requests, also overlapping ones.
    return serve_relayed(intake, std::move(request));
  };
}

Negotiator negotiator_from(std::shared_ptr<NegotiatorCell> cell, Negotiator fallback) {
  // Without a cell the fallback is returned bare, with no lookup per offer.
  if (!cell) return fallback;
  return [cell = std::move(cell), fallback = std::move(fallback)](
             std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge,
             authz_state::QuarantineReservation reservation, platform::runtime::Instant deadline, std::string offer,
             bool native, bool safari, signaling::IceServerList ice) -> platform::runtime::Task<OfferResult> {
    // Not a coroutine: the chosen negotiator's task owns what it needs.
    const std::shared_ptr<const Negotiator> set = cell->get();
    // Looked up per offer, so a negotiator set later is used without rebuilding the intake, while
    // offers already handed to the fallback stay with it.
    const Negotiator& chosen = set ? *set : fallback;
    return chosen(std::move(authz), std::move(edge), std::move(reservation), deadline, std::move(offer), native, safari,
                  std::move(ice));
  };
}

}  // namespace tavric_host::signaling_expose
