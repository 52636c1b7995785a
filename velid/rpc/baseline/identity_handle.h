// The node's own advertised identity while its RPC server runs: one
// `NodeIdentity` other nodes fetch through NodeInfo, its status text (which
// the lease publisher copies into the node's leases and waits on), and the
// HTTP pseudo services the node exposes. A handle is three shared pointers:
// every copy sees and changes the same state. The identity and the
// pseudo-service list have one read-write lock each; no operation holds both.
//
//   NodeIdentityHandle id(NodeIdentity{.node_id = hex});
//   id.set_status(NodeStatus::Starting);
//   id.advertise_services(entries);   // "velid.services", once
//   id.mark_ready();                  // wakes the lease publisher every time
//   co_await id.changed();            // one stored wake-up
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/serial/baseline/node_identity.h"

namespace velid::rpc::server {
class ServiceDispatch;
}
namespace velid::rpc::dynamic {
struct DynamicService;
}

namespace velid::rpc::baseline {

using platform::serial::baseline::Attr;
using platform::serial::baseline::NodeIdentity;
using platform::serial::baseline::Value;

inline constexpr std::string_view kServicesAttr = "velid.services";

enum class NodeStatus : std::uint8_t { Starting = 0, Ready = 1, Degraded = 2, Draining = 3 };

std::string_view status_text(NodeStatus s);
// Only the four texts, exactly; anything else is none.
std::optional<NodeStatus> status_from_text(std::string_view text);

// One served service as "velid.services" lists it.
struct AdvertisedService {
  std::string name;
  std::string contract_id;
  std::vector<std::string> serialization_modes;
  std::int32_t version = 0;
  bool session = false;

  // None for a service without contract artifacts; a session entry's
  // contract is re-scoped first, so its id differs from the shared one.
  static std::optional<AdvertisedService> from_dispatch(const server::ServiceDispatch& service, bool session);
  // None for a raw-payload service or one without a contract id.
  static std::optional<AdvertisedService> from_dynamic(const dynamic::DynamicService& service);
  friend bool operator==(const AdvertisedService&, const AdvertisedService&) = default;
};

// Compact JSON, keys in the order channels, contract_id, name, pattern,
// serialization_modes, version; "[]" for none.
std::string services_json(const std::vector<AdvertisedService>& services, std::string_view rpc_channel);
// The object of one pseudo service per name, in order, as compact JSON texts.
std::vector<std::string> list_pseudo_services(const std::vector<std::string>& names);

class NodeIdentityHandle {
 public:
  explicit NodeIdentityHandle(NodeIdentity identity);

  NodeIdentity get() const;
  std::optional<NodeStatus> status() const;
  // Replaces the status text, then notifies once.
  void set_status(NodeStatus s);
  // "degraded" stays and nobody is woken; otherwise "ready", notified every call.
  void mark_ready();
  // Appends "velid.services" unless an attribute of that name exists; nothing for an empty list.
  void advertise_services(const std::vector<AdvertisedService>& services);
  // Removes "velid.services" attributes whose text is exactly this list's JSON.
  void withdraw_services(const std::vector<AdvertisedService>& services);
  void set_pseudo_services(std::vector<std::string> names);
  std::vector<std::string> pseudo_services() const;
  // Completes after the next notification (at once when one is stored).
  platform::runtime::Task<void> changed() const;

  struct IdentityCell;
  struct PseudoCell;
  struct Notifier;

 private:
  std::shared_ptr<IdentityCell> identity_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<PseudoCell> pseudo_;
};

}  // namespace velid::rpc::baseline
