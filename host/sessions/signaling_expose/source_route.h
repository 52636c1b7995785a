// The relayed "/webrtc/sources" route of the serving run: a browser's
// data-only offer for the host's list of capturable sources, relayed by the
// edge with the viewer's subject in "x-tavric-source-subject". The request is
// read as `signaling::serve_source_offer` takes it (the roster checked under
// its read lock, the first subject value, the edge's ICE servers, the body
// within 262,144 bytes) and answered with its status and text; discovery
// reads the authorisation state from the run's cell, so a route built before
// the state is installed refuses (403) until it is.
//
//   auto discovery = std::make_shared<source_discovery::Discovery>(source_discovery_options(cell, loop, read));
//   intake.sources = source_route({.cell = cell, .roster = roster, .edge_ingress_open = open,
//                                  .discovery = discovery, .loop = loop});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/sessions/signaling_expose/admission.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/web/acl/acl.h"
#include "host/web/source_discovery/peer.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::signaling_expose {

// Discovery's view of the serving run's authorisation state, read from its
// cell on every call: no context while the cell is empty, the state's own
// `discovery_context` (node id and run token), clock and ID-token verifier
// otherwise.
std::shared_ptr<source_discovery::DiscoveryAuthority> cell_discovery_authority(std::shared_ptr<AuthzStateCell> cell);

struct SourceRouteParts {
  std::shared_ptr<AuthzStateCell> cell;
  registration::AdmittedSet roster;
  EdgeIngressOpen edge_ingress_open;
  std::shared_ptr<source_discovery::Discovery> discovery;
  // Where the peers' default ICE entry is kept resolved; none: resolved each time.
  std::shared_ptr<platform::webrtc::IceLoop> loop;
  // The access list's stored decision for a "velid" subject; `acl::check_decision` when empty.
  std::function<std::optional<acl::StoredDecision>(std::string_view subject)> check_decision;
};

std::function<platform::runtime::Task<platform::http::Response>(platform::http::Request)> source_route(
    SourceRouteParts parts);

}  // namespace tavric_host::signaling_expose
