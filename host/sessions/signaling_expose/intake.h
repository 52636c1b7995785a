// The relayed signaling intake: the HTTP handler the host exposes to its edge
// as the service "signaling". A viewer's offer arrives as POST
// "/webrtc/offer" over the relay tunnel and passes, each refusal ending it at
// once: access from anywhere on (403), an authenticated relaying edge on the
// roster (403), exactly one lowercase-hex 64-character "x-tavric-capability"
// (400), the authorisation state set (503, nothing reserved). Then one 30 s
// budget covers the quarantine reservation (503) and the body read (408;
// 262,144 bytes pass, one more is 413, a read error too; invalid UTF-8 400),
// and the mode's negotiator gets the reservation, the deadline and the rest:
// its answer is 200 "application/sdp"; a failure is 422 for a native codec
// conflict, 400 for an offer refused for what it says, else 500, with only
// the failure's outermost message as body.
// Every reply carries "cache-control: no-store"; a reservation not handed to
// the negotiator is released on every exit.
//
//   auto handler = handler_with({.negotiator = negotiate, .cell = cell, .roster = roster,
//                                .edge_ingress_open = [&] { return controls.edge_ingress_open(); }});
//   expose.expose_http("signaling", admit_known_edges(roster, open), handler);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/sessions/signaling/ice_servers.h"
#include "host/sessions/signaling_expose/admission.h"
#include "host/web/authz/authz_cell.h"
#include "host/web/authz/grant.h"
#include "host/web/authz_state/authz_state.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "velid-expose/gate.h"

namespace tavric_host::signaling {
struct NegotiationError;
}  // namespace tavric_host::signaling

namespace tavric_host::signaling_expose {

inline constexpr std::string_view kServiceName = "signaling";
inline constexpr std::string_view kSignalingAlpn = "tavric/signaling/1";
inline constexpr std::string_view kOfferPath = "/webrtc/offer";
inline constexpr std::string_view kSourcesPath = "/webrtc/sources";
inline constexpr std::string_view kCapabilityHeader = "x-tavric-capability";
inline constexpr std::size_t kOfferBodyLimit = 262'144;
inline constexpr std::chrono::seconds kOfferDeadline{30};
inline constexpr std::size_t kCapabilityLength = 64;

// Why a negotiation gave no answer: its own message (what the edge is told),
// the causes under it (logged only), whether it is the native policy's codec
// conflict, and whether the offer itself is at fault (see
// `signaling::NegotiationError`).
struct OfferFailure {
  std::string message;
  std::string causes;
  bool native_codec_conflict = false;
  bool refused_offer = false;
  // "message: causes", or the message alone.
  std::string display() const { return causes.empty() ? message : message + ": " + causes; }
};

using OfferResult = std::expected<std::string, OfferFailure>;

// A negotiation's error as the edge is told it: its message, its conflict
// and whether the offer is at fault.
OfferFailure failure_of(signaling::NegotiationError error);

// The mode's offer negotiator; it owns the reservation and observes the deadline.
using Negotiator = std::function<platform::runtime::Task<OfferResult>(
    std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge, authz_state::QuarantineReservation reservation,
    platform::runtime::Instant deadline, std::string offer, bool native, bool safari,
    signaling::IceServerList ice_servers)>;

// Where the serving host puts its relayed offers' negotiator once it serves
// (the reference host's, built with its sessions); empty until then.
using NegotiatorCell = authz::FirstSetCell<const Negotiator>;

// Each offer goes to the negotiator in `cell` once the serving host has set
// one, to `fallback` until then (and always when there is no cell).
Negotiator negotiator_from(std::shared_ptr<NegotiatorCell> cell, Negotiator fallback);

// The authorisation cell: empty until the authorisation lifecycle is installed.
using AuthzStateCell = authz::FirstSetCell<authz_state::AuthzState>;

// What one request's pre-processing reads from it.
struct RequestFlags {
  bool native = false;
  bool safari = false;
  friend bool operator==(const RequestFlags&, const RequestFlags&) = default;
};

// Built once per serving run; every request takes its own copies of the handles.
struct Intake {
  std::shared_ptr<const Negotiator> negotiator;
  std::shared_ptr<AuthzStateCell> cell;
  registration::AdmittedSet roster;
  EdgeIngressOpen edge_ingress_open;
  // The "/webrtc/sources" route; none: that path answers 404 too.
  std::function<platform::runtime::Task<platform::http::Response>(platform::http::Request)> sources;
};

// The native flag from the raw query, the Safari flag from "user-agent".
RequestFlags request_flags(const platform::http::Request& request);

// Every reply of the intake: the status, "content-type", "cache-control: no-store" and the body.
platform::http::Response resp(std::uint16_t status, std::string_view content_type, std::string body);

// Serves one request; always answers.
platform::runtime::Task<platform::http::Response> route_with(Intake intake, platform::http::Request request);

// The reservation, body and negotiation steps of an offer that passed its checks.
platform::runtime::Task<platform::http::Response> serve_quarantined_offer_with(
    std::shared_ptr<const Negotiator> negotiator, std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge,
    std::string capability, RequestFlags flags, signaling::IceServerList ice_servers, platform::http::Request request);

// The shared request handler the exposure serves under "signaling".
velid_expose::gate::ServiceHandler handler_with(Intake intake);

}  // namespace tavric_host::signaling_expose
