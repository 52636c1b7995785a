#include "host/sessions/signaling_expose/admission.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::signaling_expose {
namespace {}  // namespace

platform::runtime::Task<bool> roster_contains(registration::AdmittedSet roster, std::string edge) {
  auto admitted = co_await roster->read();
  co_return admitted->contains(edge);
}

namespace {

// A free coroutine with its own copies: the check's frame never points into the callable that started it.
platform::runtime::Task<velid_expose::gate::Approval> admit_one(registration::AdmittedSet roster, EdgeIngressOpen open,
                                                                std::string edge) {
  if (open && !open()) co_return std::unexpected(std::string(kIngressOff));
  const bool member = co_await roster_contains(roster, edge);
  if (member) {
    TAVRIC_DEBUG(kLogTarget, "signaling admission: admitted (in roster)", {"edge", edge});
    co_return velid_expose::gate::Approval{};
  }
  TAVRIC_WARN(kLogTarget, "signaling admission: DENIED (edge not in roster)", {"edge", edge});
  co_return std::unexpected("edge " + edge + " not in admitted roster — denying relay");
}

}  // namespace

velid_expose::gate::NameApprover admit_known_edges(registration::AdmittedSet roster,
                                                   EdgeIngressOpen edge_ingress_open) {
  return [roster = std::move(roster), open = std::move(edge_ingress_open)](velid_expose::gate::PeerContext peer) {
    return admit_one(roster, open, std::move(peer.peer));
  };
}

std::optional<std::string> authenticated_edge(const platform::http::Request& request) {
  const auto* peer = request.extensions().get<velid_expose::gate::AuthenticatedPeer>();
  if (!peer) return std::nullopt;
  return peer->node_id;
}

}  // namespace tavric_host::signaling_expose
