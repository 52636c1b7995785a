// The relayed source offer, "/webrtc/sources": the edge forwards a browser's
// data-only offer with the viewer's subject in "x-tavric-source-subject".
// The steps, each refusal ending the request at once: the edge is an
// authenticated peer on the roster, access from anywhere is open, the
// authorisation state is up, the subject decodes, discovery is available,
// the access list holds a standing Control approval for the subject, and a
// discovery place is free; only then is the body read (262,144 bytes within
// 5 s) and the offer answered. Every refusal up to the place answers the
// same 403 "source catalog unavailable"; nothing is logged.
//
//   auto response = co_await serve_source_offer(std::move(request), ports);
//   reply(response.status, response.content_type, response.body);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/sessions/signaling/ice_servers.h"
#include "host/web/acl/acl.h"
#include "host/web/source_discovery/peer.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::signaling {

inline constexpr std::string_view kSourcesPath = "/webrtc/sources";
inline constexpr std::size_t kSourceOfferLimit = 262'144;

// The edges the host accepts relayed requests from; membership is read under the roster's own lock.
class EdgeRoster {
 public:
  virtual ~EdgeRoster() = default;
  virtual bool is_member(std::string_view edge_id) const = 0;
};

struct SourceOfferRequest {
  // The edge identity of the request's authenticated peer; none without one.
  std::optional<std::string> edge_id;
  // The first "x-tavric-source-subject" value; none without the header.
  std::optional<std::string> subject_header;
  IceServerList edge_ice_servers;
  // The whole body, at most `limit` bytes; none on a read error or when longer.
  std::function<platform::runtime::Task<std::optional<std::string>>(std::size_t limit)> read_body;
};

struct SourceOfferPorts {
  std::function<bool()> edge_ingress_open;
  std::shared_ptr<const EdgeRoster> roster;
  // The authorisation cell: none while unset.
  std::function<std::shared_ptr<source_discovery::DiscoveryAuthority>()> authz;
  std::function<std::optional<acl::StoredDecision>(std::string_view subject)> check_decision;
  std::shared_ptr<source_discovery::Discovery> discovery;
  // host_ice_servers over the edge's list, as the stack's records.
  std::function<platform::runtime::Task<std::vector<platform::webrtc::IceServer>>(IceServerList)> resolve_ice;
  platform::runtime::Duration body_limit = std::chrono::seconds(5);
};

struct SourceOfferResponse {
  std::uint16_t status = 200;
  std::string content_type = "text/plain";
  std::string body;
  friend bool operator==(const SourceOfferResponse&, const SourceOfferResponse&) = default;
};

// Allowed while access from anywhere is open and the subject has an
// unexpired Control approval (a View ceiling is not enough), until its expiry.
source_discovery::SubjectPolicy standard_source_policy(const SourceOfferPorts& ports);

platform::runtime::Task<SourceOfferResponse> serve_source_offer(SourceOfferRequest request,
                                                                const SourceOfferPorts& ports);

}  // namespace tavric_host::signaling
