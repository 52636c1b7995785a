// A fake of the product's edge for tests, all on loopback: a python3 HTTPS
// server (a test CA of its own) serving "_velid/node.json" with the edge
// node's id and "_velid/host-policy.json", the OpenID issuer that server
// also plays (discovery, signing keys, RS256 tokens), and a framework node
// that serves "TavricDesktop" and writes the edge roster document.
//
//   auto edge = co_await FakeEdge::start();
//   host->add_node_addr(edge->node().addr());                 // loopback has no discovery
//   ports = std::make_shared<NodeEdgePorts>(host, {.ca_file = edge->ca_file()});
//   settings.bootstrap_url = [url = edge->bootstrap_url()] { return url; };
//   co_await edge->admit("<other edge node id>");              // roster changes while a host watches
//   co_await edge->shutdown();
//
// The roster lists the edge node itself from the start; `first_launch`
// allocates the configured name and `startup` names the roster document.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/web/authz_oidc/testing/loopback_issuer.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"
#include "velid/docs/docs.h"
#include "velid/node/node.h"
#include "velid/rpc/runtime.h"

namespace tavric_test::fake_edge {

struct FakeEdgeOptions {
  std::string friendly_name = "calm-heron";
  std::string access_domain = "calm-heron.tavric.test";
};

// What the edge's desktop service was asked.
struct DeskCalls {
  std::atomic<int> first_launches{0};
  std::atomic<int> startups{0};
};

// What a viewer's page needs of a minted capability to open "rwt" and prove its key.
struct MintedCapability {
  std::string capability;
  std::string challenge_hex;
  std::string host_node_id;
  std::uint64_t attempt_id = 0;
  std::vector<std::string> wt_candidates;
  std::string wt_cert_sha256;
  // The standing grant the viewer comes back with (`reconnect`), in hex.
  std::string grant_id_hex;
  std::uint32_t issued_mode = 0;
  // The host's device link as JSON text when it binds this host to the
  // signed-in account, else empty.
  std::string device_link;
};

// A sign-in the edge began for a page: what the page's OpenID sign-in needs.
struct BegunSignIn {
  std::string txn_id;
  std::string oidc_nonce;
};

// A relayed request's reply as the edge reads it off the tunnel stream.
struct RelayReply {
  std::vector<std::uint8_t> bytes;
  // The stream was reset (the host refused this edge) or failed.
  bool refused = false;
  // Where it failed, for the test's message.
  std::string failure;
  std::optional<std::uint16_t> status() const;
  // The last `n` bytes (the end of the body), or empty when fewer came.
  std::string tail(std::size_t n) const;
  // The body after the response head, or empty when the head is incomplete.
  std::string body() const;
};

class FakeEdge {
 public:
  // The HTTPS server, the edge node and its roster; none when a part fails to start.
  static platform::runtime::Task<std::unique_ptr<FakeEdge>> start(FakeEdgeOptions options);
  // The default options (no default argument: its temporary would live in the caller's co_await).
  static platform::runtime::Task<std::unique_ptr<FakeEdge>> start() { return start(FakeEdgeOptions{}); }
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;
  ~FakeEdge();

  // Withdraws the edge node; the HTTPS server ends with the object.
  platform::runtime::Task<void> shutdown();
  // The edge restarted with a new node key: the node is withdrawn and a new
  // one started on the same address, with a roster document of its own that
  // lists it; the same origin's "_velid/node.json" now names it. False when
  // the new node does not start.
  platform::runtime::Task<bool> restart();

  std::string bootstrap_url() const { return https_.origin() + "/_velid/node.json"; }
  std::string ca_file() const { return https_.ca_file(); }
  const tavric_host::authz_oidc::testing::LoopbackIssuer& https() const { return https_; }
  const velid::node::Node& node() const;
  std::string id() const;
  const DeskCalls& calls() const { return *calls_; }

  // Serves a host policy that names the loopback velid issuer with `client_id`.
  void publish_policy(const std::string& client_id) const;
  // Relays a viewer's offer to the host's "signaling" service over "tavric/signaling/1":
  // POST "/webrtc/offer" with the capability header and `sdp` as the body, on
  // a stream of the edge's connection to that host. The connection is dialled
  // by the first offer and kept for the next ones, as an edge keeps one to
  // each host it serves; one that has gone is dialled again.
  platform::runtime::Task<RelayReply> relay_offer(std::string host_id, std::string capability, std::string sdp,
                                                  std::string path = "/webrtc/offer") const;
  // Closes the kept signaling connection to `host_id` and leaves it in
  // place, as a host that went away would leave it: the next offer has to
  // notice and dial again. False when none is kept.
  bool close_signaling(const std::string& host_id) const;
  // Forwards a page's sign-in start to the host's "TavricConnect"
  // (`begin_identity` with this session and key thumbprint, control asked):
  // the reply's transaction id, or the status as "rpc error [code]: message".
  platform::runtime::Task<std::expected<std::string, std::string>> begin_identity(std::string host_id,
                                                                                  std::string edge_session,
                                                                                  std::string thumbprint) const;
  // Asks the host's built-in "velid.ops.NodeInfo" who it is ("describe"):
  // the node id it answers, then " services=" and its "velid.services"
  // attribute when it has one, or the failure as "rpc error [code]: message".
  platform::runtime::Task<std::expected<std::string, std::string>> describe(std::string host_id) const;
  // A viewer's whole sign-in through the host's "TavricConnect", as the
  // edge runs it: `begin_identity` for the key `thumbprint` (control), an
  // ID token of the loopback velid issuer (a passkey sign-in, audience
  // `client_id` as the published policy names it) for `establish_identity`,
  // then `authorize_and_mint` (the host asks its owner) for an hour's
  // session; with `offer_device_link` the request asks the host to offer
  // its owner to link this computer to the account. Each call is a new edge
  // session. The capability, or the first failure as
  // "<method>: rpc error [code]: message".
  platform::runtime::Task<std::expected<MintedCapability, std::string>> sign_in_and_mint(
      std::string host_id, std::string thumbprint, std::string client_id, bool offer_device_link = false);
  // A page's sign-in in the edge's steps, each over its own connection to
  // the host's "TavricConnect": `begin_sign_in` for the page's key (control
  // asked), `id_token` the loopback velid issuer's passkey sign-in carrying
  // `nonce`, `finish_sign_in` (`establish_identity`, then
  // `authorize_and_mint`: the owner is asked) and `reconnect`
  // (`mint_connect` from the standing grant, no owner). `edge_session` is the
  // page's session at the edge, the same in every step. Failures as
  // "<method>: rpc error [code]: message".
  platform::runtime::Task<std::expected<BegunSignIn, std::string>> begin_sign_in(std::string host_id,
                                                                                 std::string edge_session,
                                                                                 std::string thumbprint) const;
  std::string id_token(const std::string& nonce, const std::string& subject, const std::string& client_id) const;
  platform::runtime::Task<std::expected<MintedCapability, std::string>> finish_sign_in(
      std::string host_id, std::string edge_session, std::string txn_id, std::string id_token, std::string subject,
      bool offer_device_link = false) const;
  platform::runtime::Task<std::expected<MintedCapability, std::string>> reconnect(std::string host_id,
                                                                                  std::string edge_session,
                                                                                  std::string grant_id_hex,
                                                                                  std::string subject) const;
  // Adds or removes "edge/<node id>" in the roster document, then syncs it
  // with every host that joined it.
  platform::runtime::Task<bool> admit(std::string node_id) const;
  platform::runtime::Task<bool> remove(std::string node_id) const;

 private:
  FakeEdge() = default;
  // One "TavricConnect" call over a connection of its own; the reply or "<method>: <status>".
  template <class Resp, class Req>
  platform::runtime::Task<std::expected<Resp, std::string>> call_host(std::string host_id, std::string method,
                                                                      std::size_t request_at, std::size_t reply_at,
                                                                      Req req) const;
  // Starts a sync of the roster with every host that joined it, as the edge's hint would;
  // false when no host has joined.
  platform::runtime::Task<bool> push() const;
  // A stream to the host's signaling exposure: on the kept connection, or on
  // a new one (then kept) when there is none or the kept one has gone.
  platform::runtime::Task<platform::p2p::Result<platform::p2p::BiStream>> signaling_stream(
      const platform::p2p::EndpointId& host) const;
  // Starts the edge node with its desktop service and its roster document, and names it in "node.json".
  // On `bind` ("127.0.0.1:<port>"); none: a port the system picks.
  platform::runtime::Task<bool> start_node(std::optional<std::string> bind = std::nullopt);

  tavric_host::authz_oidc::testing::LoopbackIssuer https_;
  std::shared_ptr<DeskCalls> calls_ = std::make_shared<DeskCalls>();
  std::shared_ptr<velid::rpc::server::ServiceDispatch> service_;
  std::shared_ptr<std::optional<std::vector<std::uint8_t>>> roster_id_;
  std::optional<velid::rpc::runtime::VelidServer> server_;
  std::optional<velid::docs::Doc> roster_;
  std::string author_;
  // The kept "tavric/signaling/1" connections, by host node id.
  struct SignalingLinks {
    std::mutex mu;
    std::map<std::string, platform::p2p::Connection> by_host;
  };
  std::shared_ptr<SignalingLinks> signaling_ = std::make_shared<SignalingLinks>();
  std::shared_ptr<std::atomic<std::uint64_t>> sessions_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavric_test::fake_edge
