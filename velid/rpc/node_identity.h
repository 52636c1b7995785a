// The node's advertised identity as the server keeps it: its status
// ("starting", "ready", "degraded", "draining"), the services it advertises,
// its pseudo services, and a change notification that wakes whoever renews
// records carrying the status.
//
//   auto id = std::make_shared<NodeIdentityHandle>(NodeIdentity{});
//   id->set_status(Status::Ready);
//   co_await id->changed();   // once per change, one stored wake-up
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace velid::node_info {

enum class Status : std::uint8_t { Starting = 0, Ready = 1, Degraded = 2, Draining = 3 };

std::string_view status_text(Status s);
// Any other text counts as "starting".
Status status_from_text(std::string_view text);

struct NodeIdentity {
  std::string node_id;
};

struct AdvertisedService {
  std::string name;
  std::int32_t version = 0;
  bool session_scoped = false;
  friend bool operator==(const AdvertisedService&, const AdvertisedService&) = default;
};

class NodeIdentityHandle {
 public:
  explicit NodeIdentityHandle(NodeIdentity identity) : identity_(std::move(identity)) {}

  Status status() const;
  void set_status(Status s);
  void mark_ready() { set_status(Status::Ready); }
  // Completes after the next change (at once when one came since the last wait).
  platform::runtime::Task<void> changed() const;

  void advertise_services(std::vector<AdvertisedService> services);
  void withdraw_services(const std::vector<std::string>& names);
  std::vector<AdvertisedService> services() const;
  void set_pseudo_services(std::vector<std::string> keys);
  std::vector<std::string> pseudo_services() const;
  NodeIdentity identity() const;

 private:
  mutable std::mutex mu_;
  NodeIdentity identity_;
  Status status_ = Status::Starting;
  std::vector<AdvertisedService> services_;
  std::vector<std::string> pseudo_;
  mutable platform::runtime::Notify changed_;
};

}  // namespace velid::node_info
