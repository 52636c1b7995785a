// What a service client holds to reach a service: a channel pinned to one
// RPC connection, a channel that selects its targets from the `[connect]`
// configuration, or a channel without a server. Every call runs the call
// policy loop (velid/connect/policy) with the channel's source and an
// attempt step that sends the same request bytes over one connection.
//
//   Channel ch = Channel::from(rpc_connection);         // pinned, empty [connect]
//   CallOptions opts;
//   opts.timeout = std::chrono::seconds(3);
//   auto reply = co_await ch.unary_marked(header, request, opts, 1);   // 1: may run twice
//
// A pinned channel retries on its one node (failover any becomes
// same-node), has no attempt time-out and no breaker unless `[connect]`
// says otherwise; a live `[connect]` change rebuilds its per-service
// policies at their next call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/task.h"
#include "velid/config/connect/live.h"
#include "velid/connect/peers/peers.h"
#include "velid/connect/policy/policy.h"
#include "velid/connect/report/report.h"
#include "velid/rpc/client/client.h"
#include "velid/select/select.h"

namespace velid::connect::channel {

using config::connect::CallPolicy;
using config::connect::ConnectConfig;
using config::connect::LiveConnect;
using error::Error;
using platform::runtime::Task;
using policy::LeaseTag;
using policy::Timeout;
using rpc::client::Bytes;
using rpc::client::RpcConnection;
using rpc::client::StreamHeader;

// The runtime's call options with what the channel adds: a selector that
// narrows the targets (not evaluated on a pinned channel) and a report.
struct CallOptions : rpc::client::CallOptions {
  std::optional<select::Selector> selector;
  std::shared_ptr<report::CallReport> report;
};

// The source of one call on a selecting channel, with its target's policy.
class SelectingSource : public policy::Source {
 public:
  virtual const CallPolicy& policy() const = 0;
};

// The shared selection state of a selecting channel.
class Selection {
 public:
  virtual ~Selection() = default;
  virtual std::unique_ptr<SelectingSource> source(std::string_view service, const CallOptions& options) = 0;
};

// The state every clone of a pinned channel shares.
class Pinned {
  struct Private {};

 public:
  Pinned(Private, RpcConnection conn, std::string node_id, std::shared_ptr<LiveConnect> live);
  // The remote node is the connection's peer.
  static std::shared_ptr<Pinned> live(RpcConnection conn, std::shared_ptr<LiveConnect> live);
  // The same with the node id given.
  static std::shared_ptr<Pinned> with_node(RpcConnection conn, std::string node_id, std::shared_ptr<LiveConnect> live);

  std::shared_ptr<const CallPolicy> policy(std::string_view service);
  const RpcConnection& connection() const { return *conn_; }
  const std::shared_ptr<const RpcConnection>& shared_connection() const { return conn_; }
  const std::shared_ptr<peers::Peer>& node() const { return node_; }
  const std::shared_ptr<LiveConnect>& settings() const { return live_; }
  // The next value of the xorshift sequence; concurrent calls may draw the same one.
  double random();
  std::uint64_t seed() const { return seed_; }

 private:
  std::shared_ptr<const RpcConnection> conn_;
  std::shared_ptr<LiveConnect> live_;
  std::shared_ptr<peers::Peer> node_;
  std::mutex cache_mu_;
  std::shared_ptr<const ConnectConfig> cached_from_;
  std::map<std::string, std::shared_ptr<const CallPolicy>, std::less<>> policies_;
  std::uint64_t seed_ = 1;
  std::atomic<std::uint64_t> random_{1};
};

class Channel {
 public:
  // Without a server: every call fails at once.
  Channel() = default;
  // Pinned, with the empty `[connect]` section.
  static Channel from(RpcConnection conn);
  static Channel pinned(std::shared_ptr<Pinned> pinned);
  static Channel selecting(std::shared_ptr<Selection> selection);

  // One unary call; `idempotent`'s lowest bit says the method may run twice.
  Task<std::expected<Bytes, Error>> unary_marked(const StreamHeader& header_template, Bytes request,
                                                 const CallOptions& options, std::uint8_t idempotent) const;

  const std::shared_ptr<Pinned>* pinned_state() const { return std::get_if<std::shared_ptr<Pinned>>(&form_); }

 private:
  std::variant<std::monostate, std::shared_ptr<Pinned>, std::shared_ptr<Selection>> form_;
};

// The options of one attempt: the time limit as the timeout and, under a
// lease tag, the caller's "velid.lease." pairs replaced by the tag's.
CallOptions attempt_options(const CallOptions& options, Timeout limit, const std::optional<LeaseTag>& lease);
// Whether a selector needs the node's described record (a key other than id and node.status).
bool needs_record(const std::vector<select::Term>& terms);
Error no_server();
// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace velid::connect::channel
