// The remote-access side the start core starts: a framework node with the
// side's services, and the edge registration supervisor over it. Its stop
// ends the supervisor first (the admitted set emptied, both readiness flags
// cleared, the edge connection closed), then the installed part's own stop,
// then shuts the node down. An install that fails shuts the node down and
// fails the start.
//
//   run_start_core({.wait_for_edge = ..., .start = [opts] { return start_velid_side(opts); }, ...}, stop);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/web/registration/cycle.h"
#include "host/web/registration/node_ports.h"
#include "host/web/registration/roster.h"
#include "host/web/rpc_side/start_core.h"
#include "platform/runtime/task.h"
#include "velid/expose/expose.h"
#include "velid/id/id.h"
#include "velid/rpc/auth.h"
#include "velid/rpc/runtime.h"

namespace tavric_host::authz_oidc {
class EdgePolicy;
}

namespace tavric_host::rpc_side {

// HTTP services exposed to the edge over their own protocol ("tavric/signaling/1").
struct ExposedProtocol {
  std::string alpn;
  std::shared_ptr<velid::expose::Expose> expose;
};

// The side's own stop, awaited by its shutdown before the node goes down.
using SideStop = std::function<platform::runtime::Task<void>()>;
// What runs once the node is up, before the registration begins (the
// authorisation opened on the node's stores); its error fails the start.
using NodeInstall =
    std::function<platform::runtime::Task<std::expected<SideStop, std::string>>(std::shared_ptr<velid::node::Node>)>;

struct VelidSideOptions {
  velid::rpc::runtime::StartSettings settings;
  std::vector<std::shared_ptr<velid::rpc::server::ServiceDispatch>> services;
  std::vector<ExposedProtocol> exposed;
  // Every RPC caller passes it first; none: every caller is served.
  std::shared_ptr<velid::rpc::auth::Authenticator> authenticator;
  NodeInstall install;
  // Told the started node before the registration begins.
  std::function<void(const velid::node::Node&)> started;
  // Addresses the node knows from the start (without discovery: the edge's on loopback).
  std::vector<velid::id::NodeAddr> known_peers;
  registration::AdmittedSet set = registration::new_set();
  registration::CycleSettings cycle;
  // PEM roots of the bootstrap GET; none: the system's.
  std::optional<std::string> ca_file;
  // The edge's fixed addresses for whichever node the bootstrap names (a test's edge on loopback).
  std::vector<std::string> edge_addresses;
  std::shared_ptr<authz_oidc::EdgePolicy> policy;
  std::function<void(bool)> edge_ready;
  std::function<void(bool)> edge_policy_ready;
};

// Starts the node and the registration supervisor; the node's start error when it cannot.
platform::runtime::Task<std::expected<StartedSide, std::string>> start_velid_side(VelidSideOptions options);

}  // namespace tavric_host::rpc_side
