// The shared state of the node-configuration service: the private document
// the override record lives in, the node's local [identity], [connect] and
// [expose] settings with the live cells an applied record writes, the node
// properties, the locks, the record in effect and the applied-generation
// watch. `open` runs once at start: it checks the locks, derives and opens the
// namespace from the node secret key, reads the record (an unreadable one is
// logged and ignored, never fatal) and puts it into effect before it returns.
//
//   auto handle = co_await NodeConfigHandle::open(node, std::move(init));
//   client_layer(handle->connect());            // sees every accepted override
//   NodeConfigView v = handle->view();
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "velid/config/connect/live.h"
#include "velid/config/expose/expose.h"
#include "velid/docs/docs.h"
#include "velid/error/error.h"
#include "velid/node/node.h"
#include "velid/rpc/baseline/node_info.h"
#include "velid/rpc/context.h"
#include "velid/rpc/identity.h"
#include "velid/rpc/node_config/authorize.h"
#include "velid/rpc/node_config/effect.h"
#include "velid/rpc/node_config/messages.h"
#include "velid/rpc/node_config/record.h"

namespace velid::rpc::node_config {

inline constexpr std::string_view kNamespaceContext = "qorvath ledger-scopes realm k3";
inline constexpr std::string_view kRecordKey = "velid/node-config/v1/record";

// An audit outbox for configuration changes; none ships with this node.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Accepts the change, or refuses it with a reason text.
  virtual platform::runtime::Task<std::expected<void, std::string>> submit(std::string action,
                                                                           std::string details_json) = 0;
};

// What the server start hands to `open`.
struct Init {
  std::shared_ptr<identity::LiveIdentity> identity;
  std::shared_ptr<baseline::LiveProperties> properties;
  identity::IdentitySettings local_identity;
  std::shared_ptr<config::connect::LiveConnect> connect;
  std::shared_ptr<config::expose::LiveExpose> expose;
  ValueSources sources;
  std::vector<std::string> locks;
  std::shared_ptr<const EnrollmentLookup> enrollment;  // always none in this node's assembly
  std::shared_ptr<AuditSink> audit;
};

// The node-configuration document and the author the record is kept under.
// Only this node writes its entry (the namespace and the author are its own),
// so what it last read or wrote successfully is what the document holds: reads
// answer from that copy and go to the document only while there is none.
struct Store {
  docs::Doc doc;
  std::string author;

  static platform::runtime::Task<std::expected<Store, error::Error>> open(const node::Node& node);
  // The stored record; none when there is no entry or it is empty.
  platform::runtime::Task<std::expected<std::optional<service::StoredRecord>, error::Error>> read() const;
  // Writes the record durably under the record key.
  platform::runtime::Task<std::expected<void, error::Error>> write(const service::StoredRecord& record) const;

  struct Known {
    std::mutex mu;
    std::optional<std::optional<service::StoredRecord>> record;  // outer none: not known
  };
  std::shared_ptr<Known> known;
};

// The namespace secret of a node secret key.
id::Bytes32 namespace_secret(const id::Bytes32& secret_key);

// Nothing, or 3 naming the first entry that is not an overridable section.
std::expected<void, error::Error> validate_locks(const std::vector<std::string>& locks);

// How long an acknowledgement waits: 10 s for a timeout of 0 or less, else the
// timeout up to 60 s, and never past the call's deadline less 250 ms.
std::chrono::nanoseconds ack_wait(const NodeConfigAckRequest& request, const context::CallContext* ctx);

class NodeConfigHandle {
 public:
  static platform::runtime::Task<std::expected<std::shared_ptr<NodeConfigHandle>, error::Error>> open(
      const node::Node& node, Init init);

  std::shared_ptr<config::connect::LiveConnect> connect() const { return connect_; }
  std::shared_ptr<config::expose::LiveExpose> expose() const { return expose_; }
  std::shared_ptr<baseline::LiveProperties> properties() const { return properties_; }
  const std::string& node_id() const { return node_id_; }
  const std::set<std::string>& locks() const { return locks_; }
  std::shared_ptr<const service::StoredRecord> record() const { return record_.load(); }
  std::uint64_t applied_generation() const { return *generation_tx_.borrow(); }
  const Store& store() const { return store_; }

  // What a record (or none) gives over the local settings; changes nothing.
  Effect effect(const service::StoredRecord* record) const;
  // Puts the record's effect into the live settings, then publishes its generation.
  void apply(std::optional<service::StoredRecord> record);
  // The parts whose live settings differ from what the record gives.
  std::vector<NodeConfigOutstanding> in_effect(const service::StoredRecord* record) const;
  EffectiveSetting setting(std::string name, std::optional<serial::baseline::Value> record_value,
                           serial::baseline::Value local, const serial::baseline::Value& default_value) const;
  std::vector<EffectiveSetting> connect_settings(const std::optional<std::string>& override_json) const;
  std::vector<EffectiveSetting> identity_settings(const std::optional<IdentityOverride>& override_value) const;
  void log_stored_override() const;

  // The answer of "get".
  NodeConfigView view() const;

  // Changes, serialised by the change lock.
  std::expected<std::string, error::Error> authorize(const context::CallContext& ctx) const;
  std::expected<service::StoredRecord, error::Error> validate(const NodeConfigSetRequest& request) const;
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> set(NodeConfigSetRequest request,
                                                                          context::CallContext ctx);
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> clear(std::int64_t expected_generation,
                                                                            context::CallContext ctx);
  std::expected<std::uint64_t, error::Error> check_generation(std::int64_t expected) const;
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> commit(service::StoredRecord record);
  // Waits at most `wait` for the generation to be applied, then reports it.
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> ack(std::uint64_t generation,
                                                                          std::chrono::nanoseconds wait);
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> report(std::uint64_t generation) const;

  NodeConfigHandle(std::string node_id, Store store, Init init);

 private:
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> change(service::StoredRecord record,
                                                                             std::int64_t expected_generation);

  std::string node_id_;
  Store store_;
  std::shared_ptr<identity::LiveIdentity> identity_;
  std::shared_ptr<baseline::LiveProperties> properties_;
  identity::IdentitySettings local_identity_;
  std::shared_ptr<config::connect::LiveConnect> connect_;
  std::shared_ptr<config::expose::LiveExpose> expose_;
  config::expose::ExposeConfig local_expose_;
  ValueSources sources_;
  std::set<std::string> locks_;
  std::shared_ptr<const EnrollmentLookup> enrollment_;
  std::shared_ptr<AuditSink> audit_;
  std::atomic<std::shared_ptr<const service::StoredRecord>> record_;
  platform::runtime::watch::Sender<std::uint64_t> generation_tx_;
  platform::runtime::Mutex<std::monostate> change_lock_;
};

}  // namespace velid::rpc::node_config
