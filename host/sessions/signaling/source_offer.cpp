/*
 * Puts a relayed offer through a row of gates and answers it with SDP once it passes. The approval
 * is checked as a gate before a place is reserved, then handed on as a policy that asks afresh on
 * each call, because the body read and the ICE lookup both suspend in between.
 */
#include "host/sessions/signaling/source_offer.h"

#include <utility>

#include "host/web/source_discovery/subject.h"
#include "strict-json/read.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;

SourceOfferResponse text(std::uint16_t status, std::string body) { return {.status = status, .body = std::move(body)}; }

SourceOfferResponse unavailable() { return text(403, "source catalog unavailable"); }

bool approved(const SourceOfferPorts& ports, std::string_view subject) {
  auto decision = ports.check_decision(subject);
  return decision && decision->mode_ceiling == authz::AccessMode::Control;
}

}  // namespace

source_discovery::SubjectPolicy standard_source_policy(const SourceOfferPorts& ports) {
  // Captures copies of the two callbacks rather than `ports`, so the policy may outlive it. A
  // refusal is the default decision, which allows nothing.
  return [ingress = ports.edge_ingress_open, check = ports.check_decision](std::string_view subject) {
    if (!ingress()) return source_discovery::PolicyDecision{};
    auto decision = check(subject);
    if (!decision || decision->mode_ceiling != authz::AccessMode::Control) return source_discovery::PolicyDecision{};
    return source_discovery::PolicyDecision{.allowed = true, .expiry = decision->auth_expiry_unix};
  };
}

// `ports` is held by reference across every await, so the caller keeps it alive until the task
// ends; `request` lives in the coroutine's own frame.
rt::Task<SourceOfferResponse> serve_source_offer(SourceOfferRequest request, const SourceOfferPorts& ports) {
  if (!request.edge_id) co_return unavailable();
  if (!ports.edge_ingress_open()) co_return unavailable();
  if (!ports.roster || !ports.roster->is_member(*request.edge_id)) co_return unavailable();
  auto authority = ports.authz();
  if (!authority) co_return unavailable();
  if (!request.subject_header) co_return unavailable();
  auto subject = source_discovery::decode_source_subject(*request.subject_header);
  if (!subject) co_return unavailable();
  if (!authority->discovery_context()) co_return unavailable();
  if (!approved(ports, *subject)) co_return unavailable();

  auto slot = ports.discovery->pool()->reserve();
  if (!slot) co_return text(429, "source catalog busy");

  // The slot goes with any early return below.
  auto body = co_await rt::timeout(ports.body_limit, request.read_body(kSourceOfferLimit));
  // The outer optional is empty on a timeout, the inner one on a failed read. The size is checked
  // again in case a reader ignores its limit: 262,145 bytes gives 400.
  if (!body || !*body || (*body)->size() > kSourceOfferLimit || !strict_json::read::is_utf8(**body))
    co_return text(400, "invalid offer");

  auto servers = co_await ports.resolve_ice(host_ice_servers(std::move(request.edge_ice_servers)));
  auto answer = co_await ports.discovery->offer_with_policy(std::move(*subject), std::move(**body), std::move(servers),
                                                            std::move(*slot), standard_source_policy(ports));
  if (!answer) co_return text(400, "source offer unavailable");
  co_return SourceOfferResponse{.status = 200, .content_type = "application/sdp", .body = std::move(*answer)};
}

}  // namespace tavric_host::signaling
