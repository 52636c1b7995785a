/*
 * Adapts an HTTP request that arrived through an edge to the source offer logic, and its answer
 * back to an HTTP response. For each request the route takes the authenticated edge, tests it once
 * against the roster, wraps the host's parts as ports and awaits `signaling::serve_source_offer`.
 * The authorisation state is looked up through a shared cell at each use and not captured, so a
 * state installed after the route was built still takes effect.
 */
#include "host/sessions/signaling_expose/source_route.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/sessions/signaling/ice_servers.h"
#include "host/sessions/signaling/source_offer.h"
#include "host/sessions/signaling_expose/ice_header.h"
#include "host/web/authz_oidc/verifier.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
namespace sd = source_discovery;

class CellAuthority final : public sd::DiscoveryAuthority {
 public:
  explicit CellAuthority(std::shared_ptr<AuthzStateCell> cell) : cell_(std::move(cell)) {}

  // Gives nothing in two cases: no state is installed, or the state has no discovery context at
  // present. Otherwise the run's cancellation travels with the node id.
  std::optional<sd::DiscoveryContext> discovery_context() override {
    auto state = cell_->get();
    if (!state) return std::nullopt;
    auto context = state->discovery_context();
    if (!context) return std::nullopt;
    return sd::DiscoveryContext{.node_id = std::move(context->first), .run = context->second.cancellation()};
  }

  std::uint64_t unix_now() override {
    auto state = cell_->get();
    return state ? state->unix_now() : 0;
  }

  // Provider and token are taken by value because they must survive the suspension. The verifier's
  // own error is replaced by one fixed message, so callers cannot tell why a token failed.
  rt::Task<sd::Result<sd::VerifiedClaims>> verify(std::string provider, std::string token, std::uint64_t now) override {
    auto state = cell_->get();
    if (!state) co_return sd::fail("host unavailable");
    auto verifying = state->verifier()->verify(std::move(provider), std::move(token), now);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return sd::fail("source identity not verified");
    const std::int64_t expiry = verified->expires_at_unix;
    co_return sd::VerifiedClaims{.subject = std::move(verified->subject),
                                 .nonce = std::move(verified->nonce),
                                 .expiry = expiry > 0 ? static_cast<std::uint64_t>(expiry) : 0};
  }

 private:
  std::shared_ptr<AuthzStateCell> cell_;
};

// The roster's answer for this request's edge, read under its lock before the route runs.
class KnownEdge final : public signaling::EdgeRoster {
 public:
  explicit KnownEdge(bool member) : member_(member) {}
  // The id is ignored: the answer was worked out for one edge, so an instance must not be reused
  // for another request. This also lets a synchronous call answer what needs an awaited lock.
  bool is_member(std::string_view) const override { return member_; }

 private:
  bool member_;
};

// Takes references, so the caller must keep both arguments alive and unmoved until the result is
// awaited. A missing roster or an unauthenticated edge counts as not a member.
rt::Task<bool> roster_holds(const registration::AdmittedSet& roster, const std::optional<std::string>& edge) {
  if (!roster || !edge) co_return false;
  auto admitted = co_await roster->read();
  co_return admitted->contains(*edge);
}

// The route's whole list as `host_ice_servers` made it, resolved with the
// loop's kept default entry: the default entry is taken back off the front.
rt::Task<std::vector<platform::webrtc::IceServer>> resolve_for(std::shared_ptr<platform::webrtc::IceLoop> loop,
                                                               signaling::IceServerList list) {
  const signaling::IceServerList defaults = signaling::default_ice_servers();
  // The size test comes first because `std::equal` would otherwise read past a shorter list. With
  // defaults [d], a list [d, a, b] becomes [a, b], while [a, b] is passed on untouched.
  if (list.size() >= defaults.size() && std::equal(defaults.begin(), defaults.end(), list.begin())) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(defaults.size()));
  }
  auto resolving = signaling::resolve_host_ice_servers(std::move(loop), std::move(list));
  co_return co_await std::move(resolving);
}

rt::Task<platform::http::Response> serve(SourceRouteParts parts, platform::http::Request request) {
  auto edge = authenticated_edge(request);
  // The roster's read lock is taken here, only for the membership test.
  auto checking = roster_holds(parts.roster, edge);
  const bool member = co_await std::move(checking);
  auto authority = cell_discovery_authority(parts.cell);
  // Unset parts get fallbacks: a missing ingress check counts as open, and a missing decision
  // check asks `acl::check_decision`. The authority is handed out only while the cell exists and
  // holds a state, since its methods dereference the cell unchecked.
  signaling::SourceOfferPorts ports{
      .edge_ingress_open = parts.edge_ingress_open ? parts.edge_ingress_open : [] { return true; },
      .roster = std::make_shared<const KnownEdge>(member),
      .authz = [cell = parts.cell, authority]() -> std::shared_ptr<sd::DiscoveryAuthority> {
        return cell && cell->get() ? authority : nullptr;
      },
      .check_decision = parts.check_decision
                            ? parts.check_decision
                            : [](std::string_view subject) { return acl::check_decision("velid", subject); },
      .discovery = parts.discovery,
      .resolve_ice = [loop = parts.loop](signaling::IceServerList list) { return resolve_for(loop, std::move(list)); }};
  // The edge is moved out here, so this has to stay after the roster test, which reads it by
  // reference.
  signaling::SourceOfferRequest offer{.edge_id = std::move(edge), .edge_ice_servers = edge_ice_servers(request)};
  if (auto subject = request.header("x-tavric-source-subject")) offer.subject_header = std::string(*subject);
  // The reader holds a pointer to the request in this coroutine's frame. That is valid because the
  // offer is awaited below before the frame ends; the reader must not be kept beyond that.
  offer.read_body = [r = &request](std::size_t limit) -> rt::Task<std::optional<std::string>> {
    auto body = co_await r->read_body(limit);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
  };
  auto serving = signaling::serve_source_offer(std::move(offer), ports);
  auto answer = co_await std::move(serving);
  co_return resp(answer.status, answer.content_type, std::move(answer.body));
}

}  // namespace

std::shared_ptr<sd::DiscoveryAuthority> cell_discovery_authority(std::shared_ptr<AuthzStateCell> cell) {
  return std::make_shared<CellAuthority>(std::move(cell));
}

std::function<rt::Task<platform::http::Response>(platform::http::Request)> source_route(SourceRouteParts parts) {
  // The lambda is not itself a coroutine: `serve` takes its own copy of the parts, so a request in
  // flight does not depend on the lambda staying alive.
  return [parts = std::move(parts)](platform::http::Request request) { return serve(parts, std::move(request)); };
}

}  // namespace tavric_host::signaling_expose
