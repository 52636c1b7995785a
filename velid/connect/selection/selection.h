// The shared selection state of a selecting channel: resolved targets per
// `[connect]` snapshot, the peer table, candidate gathering (registered,
// static, registry), judging candidates into ready, degraded, unread and
// unreachable, ranking and picking one, dialing a node (admission,
// connection, description) under a time limit, warm spare connections,
// background reads of unread nodes, record refreshes and failure notes.
//
//   auto sel = Selection::create(options);            // one per selecting channel
//   auto target = sel->target("svc.echo");            // cached until the section changes
//   auto judged = sel->judge("svc.echo", sel_or, target->trust_published, candidates, tried, {});
//   auto node = sel->pick("svc.echo", *target, judged.ready);
//   auto conn = co_await sel->dial(node, 2s);          // admission, connect, describe
//
// At most one warm-up dial and one background probe run per selection at a
// time; a record is refreshed at most once per peer per 15 s; probes dial in
// groups of 8. The network (address book, "velid/1" connections, NodeInfo
// "describe") is behind `Network`, so the same code runs on a node or on
// virtual time in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/serial/baseline/node_identity.h"
#include "velid/config/connect/live.h"
#include "velid/connect/holder/holder.h"
#include "velid/connect/peers/peers.h"
#include "velid/connect/registry/registry.h"
#include "velid/error/error.h"
#include "velid/id/id.h"
#include "velid/rpc/client/client.h"
#include "velid/select/select.h"

namespace velid::connect::selection {

using config::connect::ResolvedTarget;
using error::Error;
using peers::Peer;
using platform::runtime::Duration;
using platform::runtime::Instant;
using platform::runtime::Task;
using rpc::client::RpcConnection;
using PeerRef = std::shared_ptr<Peer>;
using PeerList = std::vector<PeerRef>;

inline constexpr std::size_t kSubsetSize = 64;
inline constexpr std::size_t kProbeGroup = 8;
inline constexpr Duration kRefreshEvery = std::chrono::seconds(15);
inline constexpr Duration kAdmissionHoldOff = std::chrono::seconds(30);
inline constexpr Duration kDefaultAttempt = std::chrono::seconds(2);
inline constexpr Duration kUnreadWait = std::chrono::milliseconds(50);

// What the selection needs of the node: its address book, "velid/1"
// connections made into RPC connections, and the NodeInfo "describe".
class Network {
 public:
  virtual ~Network() = default;
  virtual std::expected<void, Error> add_node_addr(const velid_transport_core::CoreNodeAddr& addr) = 0;
  virtual Task<std::expected<RpcConnection, Error>> connect(std::string node_id) = 0;
  virtual Task<std::expected<platform::serial::baseline::NodeIdentity, Error>> describe(std::string node_id,
                                                                                        RpcConnection conn) = 0;
};

struct Admission {
  std::function<Task<std::expected<peers::Admitted, Error>>(velid_transport_core::CoreNodeAddr)> hook;
  // Called with the node id after every successful dial.
  std::function<void(const std::string&)> on_dial;
};

struct SelectionOptions {
  std::string node_id;
  std::shared_ptr<config::connect::LiveConnect> live;
  std::optional<std::string> endpoint_addr;
  std::optional<std::string> region;  // none: locality ranking off
  std::optional<std::string> zone;
  std::shared_ptr<Network> network;
  std::optional<Admission> admission;
  std::shared_ptr<registry::RegistryCache> registry;
  // 0: drawn from the system's random source (low bit forced to 1).
  std::uint64_t seed = 0;
  std::size_t holder_capacity = 4096;
};

struct Judged {
  PeerList ready;
  PeerList degraded;
  PeerList unread;
  PeerList unreachable;
};

struct Unread {
  std::size_t count = 0;
  Duration wait{};
};

// The result of one selection pass.
struct PassResult {
  struct Wait {
    Duration wait{};
    std::size_t unread = 0;
    std::size_t gathered = 0;
  };
  struct NotLoaded {};
  struct NoCandidate {
    std::size_t found = 0;
    std::size_t eligible = 0;
  };
  std::variant<PeerRef, Wait, NotLoaded, NoCandidate> value;
};

struct Gathered {
  PeerList candidates;
  bool not_loaded = false;
};

class Selection : public std::enable_shared_from_this<Selection> {
  struct Private {};

 public:
  Selection(Private, SelectionOptions options);
  static std::shared_ptr<Selection> create(SelectionOptions options);

  const std::string& node_id() const { return o_.node_id; }
  const std::shared_ptr<registry::RegistryCache>& registry() const { return o_.registry; }
  holder::Holders& holders() { return holders_; }

  std::shared_ptr<const ResolvedTarget> target(std::string_view service);
  PeerRef peer(std::string_view id);
  // The peers known now, in key order.
  PeerList known_peers();

  Task<std::expected<Gathered, Error>> candidates(std::string service, std::shared_ptr<const ResolvedTarget> target,
                                                  std::vector<std::string> registered);
  PeerList subset(PeerList candidates, const select::Selector& selector) const;
  Judged judge(std::string_view service, const select::Selector& selector, select::Trust trust,
               const PeerList& candidates, const std::set<std::string>& left_out,
               const std::vector<std::string>& registered);
  std::optional<Unread> still_unread(std::string_view service, const select::Selector& selector, const PeerList& unread,
                                     const PeerList& unreachable) const;
  int locality_rank(Peer& peer) const;
  PeerRef pick(std::string_view service, const ResolvedTarget& target, const PeerList& list);
  void warm(std::string service, std::shared_ptr<const ResolvedTarget> target, const PeerRef& picked,
            const PeerList& list, const PeerList& unread);
  // Dials the nodes in groups of 8, each dial under the limit.
  Task<void> probe(PeerList nodes, Duration limit);
  void probe_behind(PeerList nodes, Duration limit);
  Task<std::expected<RpcConnection, Error>> dial(PeerRef peer, Duration limit);
  void refresh_record(const PeerRef& peer, const RpcConnection& conn);
  bool note_failure(Peer& peer, std::string_view service, const ResolvedTarget& target, bool whole_node);
  Error no_candidate(std::string_view service, const select::Selector& selector, const PassResult& result) const;
  // The next value of the xorshift sequence in [0, 1).
  double random();

  bool warming() const { return warming_.load(std::memory_order_acquire); }
  bool probing_behind() const { return probing_behind_.load(std::memory_order_acquire); }

 private:
  struct Dialled {
    RpcConnection conn;
    peers::Record record;
  };
  Task<std::expected<Dialled, Error>> connection_steps(PeerRef peer);
  Task<peers::Record> describe(RpcConnection conn, PeerRef peer);
  static Task<void> warm_task(std::shared_ptr<Selection> self, std::string service,
                              std::shared_ptr<const ResolvedTarget> target, PeerRef peer);
  static Task<void> dial_and_drop(std::shared_ptr<Selection> self, PeerRef peer, Duration limit);
  static Task<void> probe_behind_task(std::shared_ptr<Selection> self, PeerList nodes, Duration limit);
  static Task<void> refresh_task(std::shared_ptr<Selection> self, PeerRef peer, RpcConnection conn);

  // The node address of a static ticket text, parsed once (a text that does
  // not parse is parsed again, and fails again, every time).
  std::optional<id::NodeAddr> parsed_ticket(const std::string& text);

  SelectionOptions o_;
  std::mutex tickets_mu_;
  std::map<std::string, id::NodeAddr, std::less<>> tickets_;
  std::mutex peers_mu_;
  std::map<std::string, PeerRef, std::less<>> peers_;
  std::mutex targets_mu_;
  std::shared_ptr<const config::connect::ConnectConfig> targets_from_;
  std::map<std::string, std::shared_ptr<const ResolvedTarget>, std::less<>> targets_;
  holder::Holders holders_;
  std::atomic<std::uint64_t> rng_;
  std::atomic<bool> warming_{false};
  std::atomic<bool> probing_behind_{false};
};

// A seed from the system's random source with its low bit set (never 0).
std::uint64_t random_seed();
// Whether a term pins one node: "=" on id, holder or node.name.
bool pins_node(const select::Selector& selector);

}  // namespace velid::connect::selection
