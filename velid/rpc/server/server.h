// The RPC server of one node before and while it serves. `Server` collects
// the services, the protocol routes of other ALPNs and the hooks; `serve`
// starts the node's reactor with two tasks: the serving loop (every reactor
// event becomes a routed call, a refusal or a closed connection's clean-up)
// and the protocol loop (connections of other protocols to their handlers or
// the dispatch sink). The `ServerHandle` it returns stops both.
//
//   Server s(node);
//   s.register_arc(std::make_shared<Echo>());
//   if (auto r = s.response_buffer_bytes(1 << 20); !r) return r.error();
//   ServerHandle h = std::move(s).serve();
//   h.abort();   // closed flag, foreign calls ended, reverse calls stopped, loops aborted
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/node.h"
#include "velid/rpc/peers.h"
#include "velid/rpc/server/dispatcher.h"

namespace velid::rpc::server {

using ConnectionHandler = std::function<void(velid_transport_core::CoreConnection)>;
// Keyed by the protocol identifier as text.
using RouteMap = std::map<std::string, std::shared_ptr<const ConnectionHandler>>;

class ServerHandle {
 public:
  ServerHandle(std::shared_ptr<foreign::Foreign> foreign, platform::runtime::AbortHandle serving,
               platform::runtime::AbortHandle protocols, std::shared_ptr<drain::DrainShared> drain,
               std::shared_ptr<sessions::SessionStore> store, std::shared_ptr<peers::PeerLedger> ledger)
      : foreign_(std::move(foreign)),
        serving_(std::move(serving)),
        protocols_(std::move(protocols)),
        drain_(std::move(drain)),
        store_(std::move(store)),
        ledger_(std::move(ledger)) {}

  // Stops serving at once; may run on any thread.
  void abort() const;
  void configure_identity(std::shared_ptr<baseline::NodeIdentityHandle> identity) const;

  const std::shared_ptr<drain::DrainShared>& drain() const { return drain_; }
  const std::shared_ptr<sessions::SessionStore>& store() const { return store_; }
  const std::shared_ptr<peers::PeerLedger>& ledger() const { return ledger_; }
  const std::shared_ptr<velid_transport_core::reactor::ReactorControl>& control() const { return drain_->control(); }

 private:
  std::shared_ptr<foreign::Foreign> foreign_;
  platform::runtime::AbortHandle serving_;
  platform::runtime::AbortHandle protocols_;
  std::shared_ptr<drain::DrainShared> drain_;
  std::shared_ptr<sessions::SessionStore> store_;
  std::shared_ptr<peers::PeerLedger> ledger_;
};

class Server {
 public:
  // `node` may be empty for a server that is only routed (tests); `serve` needs one.
  explicit Server(std::shared_ptr<node::Node> node);

  Server& register_arc(std::shared_ptr<ServiceDispatch> service);
  std::expected<void, error::Error> dynamic_service(dynamic::DynamicService service);
  Server& route_alpn_arc(Bytes alpn, std::shared_ptr<const ConnectionHandler> handler);
  Server& dispatch_sink(std::shared_ptr<foreign::DispatchSink> sink);
  Server& authenticator_arc(std::shared_ptr<auth::Authenticator> authenticator);
  Server& attributes(auth::AttributeStore store);
  Server& identity_settings(identity::IdentitySettings settings);
  // The identity settings in force and the node properties every call sees.
  const std::shared_ptr<identity::LiveIdentity>& live_identity() const { return identity_; }
  const std::shared_ptr<baseline::LiveProperties>& live_properties() const { return properties_; }
  Server& late_slot(std::shared_ptr<LateSlot> slot);
  std::expected<void, error::Error> response_buffer_bytes(std::uint64_t bytes);
  Server& max_sessions_per_connection(std::size_t count);
  Server& default_timeout(std::optional<std::chrono::nanoseconds> timeout);
  // The services with contract artifacts, in name and version order.
  // The advertised list, as handed to the handle (withdrawal needs the same list).
  std::vector<baseline::AdvertisedService> advertise_services(baseline::NodeIdentityHandle& identity) const;

  Dispatcher dispatcher();
  std::shared_ptr<foreign::CallTable> call_table();
  const auth::AttributeStore& attribute_store() const { return attributes_; }

  ServerHandle serve() &&;

 private:
  const std::shared_ptr<foreign::Foreign>& foreign_registry();

  std::shared_ptr<node::Node> node_;
  std::optional<std::uint64_t> response_buffer_limit_;
  std::vector<dynamic::DynamicService> dynamic_;
  std::optional<std::chrono::nanoseconds> default_timeout_ = std::chrono::seconds(300);
  ServiceMap shared_;
  FactoryMap factories_;
  ServiceMap sessions_;
  auth::AttributeStore attributes_;
  std::shared_ptr<identity::LiveIdentity> identity_ = std::make_shared<identity::LiveIdentity>();
  std::shared_ptr<baseline::LiveProperties> properties_ = std::make_shared<baseline::LiveProperties>();
  RouteMap routes_;
  std::shared_ptr<sessions::SessionStore> store_ = std::make_shared<sessions::SessionStore>();
  deadline::DeadlineQueue deadlines_;
  std::shared_ptr<drain::DrainShared> drain_ = std::make_shared<drain::DrainShared>();
  std::shared_ptr<held::HeldResources> held_;
  std::shared_ptr<auth::Authenticator> authenticator_;
  std::shared_ptr<foreign::DispatchSink> sink_;
  std::shared_ptr<foreign::Foreign> foreign_;
  std::shared_ptr<LateSlot> late_;
};

// None for a count in 1..=128 MiB; otherwise the range error naming `label`.
std::optional<error::Error> check_response_buffer_bytes(std::uint64_t bytes, std::string_view label);

// The serving loop: one reactor event at a time, in arrival order.
platform::runtime::Task<void> serving_loop(Dispatcher d, velid_transport_core::reactor::EventReceiver events,
                                           std::shared_ptr<velid_transport_core::reactor::ReactorControl> control);
// The protocol loop: each accepted connection of another protocol.
platform::runtime::Task<void> protocol_loop(
    std::shared_ptr<const RouteMap> routes,
    platform::runtime::mpsc::Receiver<velid_transport_core::reactor::OtherPair> others,
    std::shared_ptr<foreign::Foreign> foreign);
// One incoming call: refused at once, delivered to the foreign registry, or
// completed in a task of its own.
void serve_call(const Dispatcher& d, velid_transport_core::reactor::IncomingCall incoming);

}  // namespace velid::rpc::server
