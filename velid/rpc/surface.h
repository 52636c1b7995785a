// What a server publishes and how it is undone: the services offered
// (`Publishable`), the start-up step that stages every contract, resolves
// and checks the registry document and writes the manifest entries
// (`publish_at_start`), the record of what was written (`Advertised`), and
// the late-service surface's control with its deactivation at stop.
//
//   auto outcome = co_await publish_at_start(node, publishables, ref_text, 60);
//   // outcome.published: one PublishedService per written manifest; outcome.failures: texts in order
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/leases.h"
#include "velid/rpc/node.h"
#include "velid/rpc/publish.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::surface {

using publish::PublishedService;
template <typename T>
using Result = std::expected<T, error::Error>;

struct StaticService {
  std::shared_ptr<server::ServiceDispatch> service;
  bool session_scoped = false;
};

struct Publishable {
  std::variant<StaticService, dynamic::DynamicService> value;
  // "{name} v{version}"
  std::string label() const;
};

struct Staged {
  std::string author;
  std::vector<publish::StagedContract> contracts;
};

struct Advertised {
  docs::Doc registry;
  std::string author;
  std::vector<publish::Bytes> keys;
  std::vector<PublishedService> services;
  std::vector<leases::ManifestEntries> manifests;
  std::int32_t clock_leeway = 60;
  bool shared = false;

  platform::runtime::Task<Result<void>> retract() const;
};

struct StartPublication {
  std::optional<docs::Doc> registry;
  std::optional<Advertised> advertised;
  std::vector<PublishedService> published;
  std::vector<std::string> failures;
};

StartPublication start_publication_skipped(std::vector<std::string> failures);

platform::runtime::Task<StartPublication> publish_at_start(std::shared_ptr<node::Node> node,
                                                           std::vector<Publishable> publishables,
                                                           std::optional<std::string> reference,
                                                           std::int32_t clock_leeway);
platform::runtime::Task<Result<docs::Doc>> publication_registry(const node::Node& node,
                                                                std::optional<std::string> reference);
// Milliseconds since the epoch, saturating; 0 before it.
std::int64_t publication_time_ms();

struct Active {
  std::optional<Advertised> advertised;
  std::vector<std::string> services;
  std::vector<baseline::AdvertisedService> records;
};

struct ControlState {
  std::optional<docs::Doc> registry;
  std::optional<Active> active;
  std::optional<std::string> reference;
  std::int32_t clock_leeway = 60;
};

class SurfaceControl {
 public:
  SurfaceControl(std::shared_ptr<server::LateSlot> late, std::optional<std::string> reference,
                 std::int32_t clock_leeway);

  platform::runtime::Task<Result<void>> deactivate(const std::shared_ptr<leases::LeasePublisher>& publisher,
                                                   const std::shared_ptr<baseline::NodeIdentityHandle>& identity,
                                                   const std::shared_ptr<sessions::SessionStore>& store);
  const std::shared_ptr<platform::runtime::Mutex<ControlState>>& state() const { return state_; }

 private:
  std::shared_ptr<server::LateSlot> late_;
  std::shared_ptr<platform::runtime::Mutex<ControlState>> state_;
};

}  // namespace velid::rpc::surface
