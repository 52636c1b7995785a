// One registration cycle with the edge, and the loop that repeats it. A
// cycle reads the edge's bootstrap document ("node.json", whatever its
// status) for its node id, dials the edge's "TavricDesktop" service, has a friendly
// name allocated by `first_launch` unless "host-name" already holds one,
// calls `startup` for the access domain and the 32-byte roster namespace,
// joins that document and keeps the admitted set in step with it until the
// edge leaves the swarm, the event stream ends or 600 s have passed (success)
// or a step fails (error). Each dial, call and join is bounded by 15 s. The
// loop pauses 2 s after a success and 4, 8, 16, 30, 30, ... s after failures.
//
//   auto ports = std::make_shared<NodeEdgePorts>(node);     // or a fake edge in tests
//   co_await registration::run(ports, set, stamp, settings);
//   co_await registration::registration_loop(ports, set, stamp, settings);   // never returns
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/web/registration/roster.h"
#include "platform/runtime/task.h"
#include "tavric-saas-rpc/desktop_messages.h"

namespace tavric_host::registration {

inline constexpr std::chrono::seconds kCallBound{15};
inline constexpr std::chrono::seconds kRefreshAfter{600};
// How often a cycle that follows the roster re-reads the bootstrap document:
// an edge that came back as another node (a new node key) leaves no trace in
// the old roster, and its calls are refused until the host follows it.
inline constexpr std::chrono::seconds kEdgeCheckEvery{20};
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::string_view kHostVersion = "0.2.4732";
inline constexpr std::string_view kHostNameFile = "host-name";
inline constexpr std::string_view kAccessDomainFile = "access-domain";
// The edge this build registers with when nothing else names one.
inline constexpr std::string_view kDefaultEdgeOrigin = "https://edge.tavric.app";

template <typename T>
using CycleResult = platform::runtime::Task<std::expected<T, std::string>>;

struct BootstrapReply {
  unsigned status = 200;
  std::string body;
};

// What the joined roster document reports.
struct RosterEvent {
  enum class Kind : std::uint8_t { Changed, NeighborDown, Ended, Failed };
  Kind kind = Kind::Changed;
  std::string peer;   // NeighborDown: the node that left
  std::string error;  // Failed: the stream's error
};

// The edge's desktop service over one dialed connection; dropping it closes the connection.
class EdgeDesk {
 public:
  virtual ~EdgeDesk() = default;
  virtual CycleResult<tavric_saas_rpc::FirstLaunchResp> first_launch(tavric_saas_rpc::FirstLaunchReq req) = 0;
  virtual CycleResult<tavric_saas_rpc::StartupResp> startup(tavric_saas_rpc::StartupReq req) = 0;
};

// The joined roster document: its events, and a reload of the admitted set from it.
class RosterFeed {
 public:
  virtual ~RosterFeed() = default;
  virtual platform::runtime::Task<RosterEvent> next() = 0;
  virtual platform::runtime::Task<void> reload(AdmittedSet set, SyncStamp stamp) = 0;
};

// How a cycle reaches the edge: the bootstrap GET (15 s in total), the
// dial of its desktop service and the join of its roster document.
class EdgePorts {
 public:
  virtual ~EdgePorts() = default;
  virtual CycleResult<BootstrapReply> get(std::string url) = 0;
  virtual CycleResult<std::unique_ptr<EdgeDesk>> dial(std::string edge_id) = 0;
  virtual CycleResult<std::unique_ptr<RosterFeed>> join(std::array<std::uint8_t, 32> ns_id, std::string edge_id) = 0;
};

struct CycleSettings {
  // The bootstrap URL, or why there is none (see `bootstrap_url`).
  std::function<std::expected<std::string, std::string>()> bootstrap_url;
  // The host state folder ("host-name", "access-domain"); none: nothing is cached.
  std::optional<std::filesystem::path> state_dir;
  // How often the bootstrap document is re-read while the roster is followed.
  std::chrono::milliseconds edge_check_every = kEdgeCheckEvery;
};

// `TAVRIC_EDGE_BOOTSTRAP_URL` when set (it must be an HTTPS edge origin), else
// the saved "edge-url" of the state folder, else the built-in edge.
std::expected<std::string, std::string> bootstrap_url(std::optional<std::string> env_override,
                                                      const std::optional<std::filesystem::path>& state_dir);

// Stores the trimmed access domain as "access-domain" (0600); nothing when
// it is blank or there is no folder; failures are ignored.
void cache_access_domain(std::string_view access_domain, const std::optional<std::filesystem::path>& state_dir);

CycleResult<std::monostate> run(std::shared_ptr<EdgePorts> ports, AdmittedSet set, SyncStamp stamp,
                                CycleSettings settings);

// Repeats `run` with its back-off; never returns.
platform::runtime::Task<void> registration_loop(std::shared_ptr<EdgePorts> ports, AdmittedSet set, SyncStamp stamp,
                                                CycleSettings settings);

}  // namespace tavric_host::registration
