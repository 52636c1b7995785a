// Which relaying edges may reach the signaling intake. The exposure asks
// `admit_known_edges` before it serves a peer's relayed streams; the intake
// asks again for every offer (the roster may have changed since), reading
// the caller from the request with `authenticated_edge`. Both refuse while
// access from anywhere is off. Membership is exact byte equality with a
// roster entry, so an id differing only in letter case is refused.
//
//   auto admit = admit_known_edges(roster, [&] { return controls.edge_ingress_open(); });
//   expose.expose_http("signaling", admit, handler);
//   auto edge = authenticated_edge(request);   // none without the peer record
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/web/registration/roster.h"
#include "platform/http/request.h"
#include "velid-expose/gate.h"

namespace tavric_host::signaling_expose {

inline constexpr std::string_view kIngressOff = "From-anywhere access is off";
inline constexpr const char* kLogTarget = "tavric_host::signaling_expose";

// Whether access from anywhere is on now (the local controls' answer).
using EdgeIngressOpen = std::function<bool()>;

// The exposure's admission check over the roster: refuses with
// "From-anywhere access is off" (nothing logged, the roster untouched) or
// "edge <id> not in admitted roster — denying relay" (a WARN).
velid_expose::gate::NameApprover admit_known_edges(registration::AdmittedSet roster, EdgeIngressOpen edge_ingress_open);

// A copy of the relaying peer's identity text, or none when the request
// carries no authenticated-peer record.
std::optional<std::string> authenticated_edge(const platform::http::Request& request);

// Whether `edge` is on the roster, under its read lock held for the test only.
platform::runtime::Task<bool> roster_contains(registration::AdmittedSet roster, std::string edge);

}  // namespace tavric_host::signaling_expose
