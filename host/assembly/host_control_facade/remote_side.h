// The program's remote-access side: when its settings name an edge (the
// bootstrap URL override or a saved "edge-url"), serving starts the framework
// node with the host's node key, its stores in the host state folder and the
// framework's default relays, serving "TavricConnect" to the edges of the
// roster while access from anywhere is on, and exposes the relayed signaling
// on "tavric/signaling/1" (admitted by the same roster). Once the node is up
// it opens the durable grant store on the node's documents, builds the
// authorisation state (the edge's OpenID policy, the owner's consent dialog),
// installs it in the remote-access lifecycle and publishes it in the one
// cell the connect service, the signaling and "rwt" read; then it keeps the
// host registered with the edge. With no edge named there is no side:
// serving keeps to the LAN.
//
//   options.remote_side = program_remote_side(RemoteSideSettings::from_process(), controls, authz_inputs);
//
// Both host-control modes compose the same side: the actor's serving loop
// restarts it each time access from anywhere comes on, the reference host
// starts it once (`rpc_side::run_reference_side`).
//
// The shell switches the running flag itself (off the runtime); the side
// follows each switch with the lifecycle, stopping or starting the state.
//
// A test's edge on loopback (TAVRIC_TEST_EDGE_NODE="<node id>@127.0.0.1:<port>",
// its CA in TAVRIC_TEST_EDGE_CA_FILE) makes the node direct-only on
// loopback, knowing that edge from the start; the node then logs its own
// address, so the edge can reach it without discovery. Beside it,
// TAVRIC_TEST_OIDC_ORIGIN="https://127.0.0.1:<port>" names the test edge's
// sign-in provider in place of the built-in issuers.
//
// Switches that cannot work together (an edge named but remote access never
// asked for, a test edge without the switches it needs, a CA file that cannot
// be read) are said once at start, one warning each, naming what to set
// (`remote_access_warnings`).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/serve.h"
#include "host/platform/consent/consent.h"
#include "host/platform/lifecycle/lifecycle.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/web/authz_lifecycle/authz_lifecycle.h"
#include "host/web/authz_oidc/provider.h"
#include "host/web/authz_state/authz_state.h"
#include "host/web/connect_service/connect_service.h"
#include "host/web/local_control/routes.h"
#include "host/web/rpc_side/velid_side.h"
#include "velid/id/id.h"

namespace tavric_host::host_control_facade {

struct RemoteSideSettings {
  // TAVRIC_EDGE_BOOTSTRAP_URL.
  std::optional<std::string> bootstrap_override;
  std::optional<std::filesystem::path> state_dir;
  // TAVRIC_TEST_EDGE_NODE: a test's edge node, "<node id>@<loopback IP:port>".
  std::optional<std::string> loopback_edge;
  // TAVRIC_TEST_EDGE_CA_FILE: PEM roots of the bootstrap GET; none: the system's.
  std::optional<std::string> ca_file;
  // TAVRIC_TEST_OIDC_ORIGIN: the loopback HTTPS origin ("https://127.0.0.1:<port>")
  // of a test edge's sign-in provider, taken only with a loopback edge.
  std::optional<std::string> oidc_origin;
  // TAVRIC_VELID as read: set and not "0" asks for access from anywhere, "0"
  // forbids it.
  std::optional<std::string> velid;

  static RemoteSideSettings from_process();
};

// What the program gives the side's authorisation, one of each per process.
struct RemoteAuthzInputs {
  // The owner's consent dialog; none: every consent is refused.
  const consent::HandlerSlot* consent = nullptr;
  std::shared_ptr<lifecycle::RunningFlag> running;
  std::shared_ptr<authz_lifecycle::AuthzLifecycle> lifecycle;
  // The authorisation state's slot, which "rwt" reads too.
  std::shared_ptr<authz_state::InstalledAuthz> installed;
  // The serving host's negotiator of relayed WebRTC offers, once it has
  // one; none or empty: such an offer is answered 500 "relayed WebRTC is not
  // available in this build".
  std::shared_ptr<signaling_expose::NegotiatorCell> relayed;
  // Where a remote viewer may open WebTransport to this host now.
  std::function<connect_service::WtEndpoints()> wt_endpoints;
};

// The host that runs the side: what the started node logs and how a second
// authorisation state is refused.
enum class RemoteSideHost { actor, reference };

// A test edge's address: a 64-hex-digit node id, "@", and an IPv4 or
// bracketed IPv6 loopback address with its port.
std::expected<velid::id::NodeAddr, std::string> loopback_edge_from(std::string_view text);

// The providers' issuer identifiers the side trusts: the built-in ones, or
// for a test's loopback edge with a loopback sign-in origin, that origin's
// "/google" and "/api/realms/velid"; why the origin cannot be taken
// otherwise. Without a loopback edge the origin is ignored.
std::expected<authz_oidc::Issuers, std::string> side_issuers(const RemoteSideSettings& settings);

// What a person who set these switches needs to hear at start, one sentence
// each, naming the switch to set or drop: an edge's switches while remote
// access stays off (TAVRIC_VELID unset and `edge_on` false, or TAVRIC_VELID
// "0"), remote access asked for or a test edge's switch set with no edge
// named, a loopback bootstrap URL without the test edge's node (the node would
// wait for relays a test edge does not have), a test edge's node without its
// sign-in origin or CA file, a sign-in origin without the test edge's node,
// and a CA file that cannot be read. `edge_on`: access from anywhere is on
// now (the saved preferences, or TAVRIC_VELID asking for it). Reads the CA
// file and the saved "edge-url".
std::vector<std::string> remote_access_warnings(const RemoteSideSettings& settings, bool edge_on);

// The side's options (without the services serving adds), none when the
// settings name no edge, or why the settings cannot be used. Loads the node
// key when an edge is named.
std::expected<std::optional<rpc_side::VelidSideOptions>, std::string> remote_side_options(
    const RemoteSideSettings& settings);

// The side's start (each time access from anywhere comes on in actor mode,
// once in reference mode); empty when the settings name no edge. Settings
// that cannot be used fail each start. Logs `remote_access_warnings` once.
RemoteSideStart program_remote_side(const RemoteSideSettings& settings,
                                    const std::shared_ptr<local_control::LocalControl>& controls,
                                    RemoteAuthzInputs authz, RemoteSideHost host = RemoteSideHost::actor);

}  // namespace tavric_host::host_control_facade
