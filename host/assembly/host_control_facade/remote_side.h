// The program's remote-access side: when its settings name an edge (the
// bootstrap URL override or a saved "edge-url"), serving starts the framework
// node with the host's node key, its stores in the host state folder and the
// framework's default relays, exposes the relayed signaling on
// "tavric/signaling/1" (admitted by the edge roster the registration keeps,
// refused while access from anywhere is off) and keeps the host registered
// with the edge. With no edge named there is no side: serving keeps to the LAN.
//
//   options.remote_side = program_remote_side(RemoteSideSettings::from_process(), controls);
//
// A test's edge on loopback (TAVRIC_TEST_EDGE_NODE="<node id>@127.0.0.1:<port>",
// its CA in TAVRIC_TEST_EDGE_CA_FILE) makes the node direct-only on
// loopback, knowing that edge from the start; the node then logs its own
// address, so the edge can reach it without discovery.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/assembly/host_control_facade/serve.h"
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

  static RemoteSideSettings from_process();
};

// A test edge's address: a 64-hex-digit node id, "@", and an IPv4 or
// bracketed IPv6 loopback address with its port.
std::expected<velid::id::NodeAddr, std::string> loopback_edge_from(std::string_view text);

// The side's options (without the services serving adds), none when the
// settings name no edge, or why the settings cannot be used. Loads the node
// key when an edge is named.
std::expected<std::optional<rpc_side::VelidSideOptions>, std::string> remote_side_options(
    const RemoteSideSettings& settings);

// The start serving runs each time access from anywhere comes on; empty when
// the settings name no edge. Settings that cannot be used fail each start.
RemoteSideStart program_remote_side(const RemoteSideSettings& settings,
                                    std::shared_ptr<local_control::LocalControl> controls);

}  // namespace tavric_host::host_control_facade
