// This node's endpoint leases: one record per served contract and registry
// document, written in one durable batch per document with a signed hint
// (type 2) per record on the document's hint topic, renewed every refresh
// period and when the node's status changes, and withdrawn with a type-3
// hint per record actually deleted. The rewrite also puts back manifest
// entries another server retracted.
//
//   auto pub = LeasePublisher::create(identity, {1s, 3s});
//   co_await pub->add(node, registry, published, manifests);   // written at once
//   co_await pub->withdraw(registry, published);                // deleted, then hinted
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/records.h"
#include "velid-transport-core/registry/topic.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/node.h"
#include "velid/rpc/publish.h"

namespace velid::rpc::leases {

using velid_transport_core::registry::CoreGossipTopic;
using velid_transport_core::registry::EndpointLease;
template <typename T>
using Result = std::expected<T, error::Error>;

inline constexpr std::string_view kVelidVersion = "0.3.2532";
inline constexpr std::string_view kLanguageRuntime = "cpp";
inline constexpr std::string_view kRpcAlpn = "velid/1";

struct LeaseTiming {
  std::chrono::nanoseconds refresh = std::chrono::seconds(60);
  std::chrono::nanoseconds ttl = std::chrono::seconds(180);
};

// The ttl in whole milliseconds, saturating.
std::int64_t ttl_ms(const LeaseTiming& timing);

struct ManifestEntries {
  std::string service;
  std::string contract_id;
  std::string author;
  std::vector<std::pair<publish::Bytes, publish::Bytes>> entries;
};

struct Advertisement {
  docs::Doc doc;
  std::vector<EndpointLease> leases;
  std::vector<ManifestEntries> manifests;
  std::shared_ptr<node::Node> node;  // none: records carry no addresses
  std::optional<CoreGossipTopic> topic;
};

struct State {
  std::vector<Advertisement> advertisements;
  LeaseTiming timing;
  std::optional<platform::runtime::Instant> last_rewrite;
  std::shared_ptr<baseline::NodeIdentityHandle> identity;
  bool published = false;

  // Refreshes every record, writes each document's records in one durable
  // batch and heals manifests; the last publish failure. The caller holds
  // the state lock.
  platform::runtime::Task<Result<void>> rewrite();
  // Whether every record already carries this status text.
  bool statuses_match(std::string_view status) const;
};

// Checks that every record is the author's own and that the document signs
// as the author, then writes them in one durable batch and hints each.
platform::runtime::Task<Result<void>> publish_leases(const docs::Doc& core, std::string author,
                                                     std::vector<EndpointLease> records,
                                                     std::optional<CoreGossipTopic> topic);
// Writes again every entry set of which a key is missing.
platform::runtime::Task<Result<void>> heal(const Advertisement& ad);

struct LeaseSpec {
  std::string service;
  std::string contract_id;
  std::string alpn;
  std::vector<std::string> serialization_modes;
  std::int32_t version = 0;
  static LeaseSpec rpc(const publish::PublishedService& s);
};

class LeasePublisher {
 public:
  // Inside a runtime: starts the renewal task.
  static std::shared_ptr<LeasePublisher> create(std::shared_ptr<baseline::NodeIdentityHandle> identity,
                                                LeaseTiming timing);
  ~LeasePublisher();
  LeasePublisher(const LeasePublisher&) = delete;
  LeasePublisher& operator=(const LeasePublisher&) = delete;

  platform::runtime::Task<Result<void>> add(std::shared_ptr<node::Node> node, docs::Doc registry,
                                            std::vector<publish::PublishedService> services,
                                            std::vector<ManifestEntries> manifests);
  platform::runtime::Task<Result<void>> add_specs(std::shared_ptr<node::Node> node, docs::Doc registry,
                                                  std::vector<LeaseSpec> specs, std::vector<ManifestEntries> manifests);
  platform::runtime::Task<Result<void>> withdraw(docs::Doc registry, std::vector<publish::PublishedService> services);
  platform::runtime::Task<Result<void>> withdraw_keys(docs::Doc registry,
                                                      std::vector<std::pair<std::string, std::string>> keys);
  platform::runtime::Task<void> mark_ready();
  // Ends the renewal task now (at stop, after the withdrawal).
  void abort_renewal() const { task_.abort(); }

  const std::shared_ptr<platform::runtime::Mutex<State>>& state() const { return state_; }

 private:
  explicit LeasePublisher(std::shared_ptr<platform::runtime::Mutex<State>> state) : state_(std::move(state)) {}

  std::shared_ptr<platform::runtime::Mutex<State>> state_;
  platform::runtime::AbortHandle task_;
};

platform::runtime::Task<void> renewal_task(std::shared_ptr<platform::runtime::Mutex<State>> state);

}  // namespace velid::rpc::leases
