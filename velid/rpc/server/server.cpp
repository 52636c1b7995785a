/*
 * Collects registrations, freezes them into a dispatcher and runs the two loops that feed it.
 * Reactor events reach the serving loop, which routes a call and then refuses it, hands it to the
 * foreign registry or spawns its completion; a closed connection has its sessions reaped instead.
 * Connections of other protocols go through a second loop to their route or the foreign registry.
 * Dispatcher, loops and handle share the session store, drain state and foreign registry by
 * pointer, so registration has to be finished before the dispatcher is built.
 */
#include "velid/rpc/server/server.h"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "platform/log/log.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/observe.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::server {

namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
using velid::error::Error;
using velid::error::InvalidArgument;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::size_t kEventCapacity = 256;

// Copies the map, so a dispatcher keeps the set of services it was built with.
std::shared_ptr<const ServiceMap> frozen(const ServiceMap& m) { return std::make_shared<const ServiceMap>(m); }

}  // namespace

Server::Server(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}

Server& Server::register_arc(std::shared_ptr<ServiceDispatch> service) {
  // The key is built first because the service pointer is moved on the next line. Registering the
  // same name and version again replaces the earlier service.
  ServiceKey key{service->name(), service->version()};
  shared_[std::move(key)] = std::move(service);
  return *this;
}

std::expected<void, Error> Server::dynamic_service(dynamic::DynamicService service) {
  if (auto bad = service.validate()) {
    return std::unexpected(Error(InvalidArgument{fmt::format("dynamic service: {}", bad->message)}));
  }
  // The same name with another version is a different key: 'S' v2 can join 'S' v1, a second 'S' v1
  // cannot.
  const ServiceKey key{service.name, service.version};
  const bool taken = shared_.contains(key) || factories_.contains(key) ||
                     std::any_of(dynamic_.begin(), dynamic_.end(), [&](const dynamic::DynamicService& d) {
                       return d.name == service.name && d.version == service.version;
                     });
  if (taken) {
    return std::unexpected(
        Error(InvalidArgument{fmt::format("service '{}' v{} is already registered", service.name, service.version)}));
  }
  dynamic_.push_back(std::move(service));
  // The registry is built from the dynamic services and the sink, so a cached one is dropped here
  // and the next use builds it with the new entry.
  foreign_.reset();
  return {};
}

Server& Server::route_alpn_arc(Bytes alpn, std::shared_ptr<const ConnectionHandler> handler) {
  routes_[std::string(alpn.begin(), alpn.end())] = std::move(handler);
  return *this;
}

Server& Server::dispatch_sink(std::shared_ptr<foreign::DispatchSink> sink) {
  sink_ = std::move(sink);
  // Dropped for the same reason as after a dynamic registration: the cached registry was built
  // with the previous sink.
  foreign_.reset();
  return *this;
}

Server& Server::authenticator_arc(std::shared_ptr<auth::Authenticator> authenticator) {
  authenticator_ = std::move(authenticator);
  return *this;
}

Server& Server::attributes(auth::AttributeStore store) {
  attributes_ = std::move(store);
  return *this;
}

Server& Server::identity_settings(identity::IdentitySettings settings) {
  // Stores into the shared live object instead of replacing it, so dispatchers already built hold
  // the same object that receives the new settings.
  identity_->store(std::move(settings));
  return *this;
}

Server& Server::late_slot(std::shared_ptr<LateSlot> slot) {
  late_ = std::move(slot);
  return *this;
}

std::optional<Error> check_response_buffer_bytes(std::uint64_t bytes, std::string_view label) {
  if (bytes >= 1 && bytes <= kMaxResponseBuffer) return std::nullopt;
  return Error(InvalidArgument{fmt::format(
      "{} {} is outside 1..={} bytes (1 byte to 128 MiB; 128 MiB is the default and the maximum, the setting only "
      "tightens it)",
      label, bytes, kMaxResponseBuffer)});
}

std::expected<void, Error> Server::response_buffer_bytes(std::uint64_t bytes) {
  // On a range error the limit set earlier stays in force.
  if (auto bad = check_response_buffer_bytes(bytes, "response_buffer_bytes")) return std::unexpected(std::move(*bad));
  response_buffer_limit_ = bytes;
  return {};
}

Server& Server::max_sessions_per_connection(std::size_t count) {
  // Installs a new store. A dispatcher built before this call keeps the old one, so set the limit
  // first.
  store_ = std::make_shared<sessions::SessionStore>(count);
  return *this;
}

Server& Server::default_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  // An empty value removes the 300-second preset.
  default_timeout_ = timeout;
  return *this;
}

std::vector<baseline::AdvertisedService> Server::advertise_services(baseline::NodeIdentityHandle& identity) const {
  std::vector<baseline::AdvertisedService> entries;
  auto add = [&entries](std::optional<baseline::AdvertisedService> e) {
    // A service without contract artifacts yields no entry and is left out of the list.
    if (e) entries.push_back(std::move(*e));
  };
  for (const auto& [key, svc] : shared_) add(baseline::AdvertisedService::from_dispatch(*svc, false));
  for (const auto& [key, svc] : sessions_) add(baseline::AdvertisedService::from_dispatch(*svc, true));
  for (const auto& d : dynamic_) add(baseline::AdvertisedService::from_dynamic(d));
  // Versions compare as numbers, so b v1, a v10, a v2 becomes a v2, a v10, b v1. Equal pairs keep
  // the order in which they were collected.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.version < b.version;
  });
  identity.advertise_services(entries);
  return entries;
}

const std::shared_ptr<foreign::Foreign>& Server::foreign_registry() {
  // Built on first use and then cached, so the dispatcher, the call table and the serving loops
  // work on one registry and see the same foreign calls.
  if (!foreign_) foreign_ = foreign::Foreign::for_epoch(dynamic_, sink_, 0);
  return foreign_;
}

Dispatcher Server::dispatcher() {
  DispatcherConfig c;
  c.response_buffer_limit = response_buffer_limit_;
  c.default_timeout = default_timeout_;
  // Service maps are copied here, while the store, drain state, identity and properties stay
  // shared with the server.
  c.shared = frozen(shared_);
  c.sessions = frozen(sessions_);
  c.factories = std::make_shared<const FactoryMap>(factories_);
  c.store = store_;
  c.attributes = attributes_;
  c.deadlines = deadlines_;
  c.foreign = foreign_registry();
  c.drain = drain_;
  c.held = held_;
  c.authenticator = authenticator_;
  c.identity = identity_;
  c.properties = properties_;
  c.late = late_;
  // A server without a node leaves the clock empty.
  if (node_) c.clock = node_->core().clock().hlc();
  return Dispatcher(std::move(c));
}

std::shared_ptr<foreign::CallTable> Server::call_table() { return foreign_registry()->calls(); }

ServerHandle Server::serve() && {
  Dispatcher d = dispatcher();
  auto resolver = d.frame_limit_resolver();
  auto ledger = std::make_shared<peers::PeerLedger>(attributes_);
  const auto& control = drain_->control();
  // The ledger is set as observer before the reactor starts with this control, so no event can
  // precede it.
  control->set_observer(ledger);
  auto handle = reactor::start_reactor_with_control(node_->core().reactor_node(), kEventCapacity, resolver, control);
  auto [events, others] = std::move(handle).into_parts();
  auto foreign = foreign_registry();
  auto serving = rt::spawn(serving_loop(d, std::move(events), control));
  // The routes are moved out, which is one reason serving consumes the server.
  auto protocols =
      rt::spawn(protocol_loop(std::make_shared<const RouteMap>(std::move(routes_)), std::move(others), foreign));
  // Both abort handles are taken before the tasks are detached; afterwards they are this
  // function's only hold on the loops.
  ServerHandle h(foreign, serving.abort_handle(), protocols.abort_handle(), drain_, store_, std::move(ledger));
  serving.detach();
  protocols.detach();
  return h;
}

void serve_call(const Dispatcher& d, reactor::IncomingCall incoming) {
  CallParts parts = CallParts::from_incoming(std::move(incoming), d.config().clock);
  observe::CallObs obs(observe::Telemetry::start_call());
  Route route = d.route_unstamped(parts);
  if (auto* refused = std::get_if<RpcStatus>(&route)) {
    // Routing returns the refusal unstamped, so the clock is applied once here and the record and
    // the peer get the same status.
    RpcStatus status = hlc::stamped(std::move(*refused), d.config().clock.get());
    finish_refused(obs, parts, status);
    reject_now(parts.responses, status);
    return;
  }
  if (auto* ready = std::get_if<Ready>(&route)) {
    if (std::holds_alternative<ForeignTarget>(ready->routed.target)) {
      // Foreign calls are delivered inline, so they are handed over in the order the loop received
      // them.
      d.deliver_foreign(std::move(ready->routed), std::move(parts), std::move(obs));
      return;
    }
    // Completion runs in its own task so that a slow handler does not hold up the next reactor
    // event. The flag is true for a call that routing found ready and false for one that must
    // still authenticate.
    rt::spawn(Dispatcher::complete_observed(d, std::move(parts), std::move(ready->routed), true, std::move(obs)))
        .detach();
    return;
  }
  auto& pending = std::get<Authenticate>(route);
  rt::spawn(Dispatcher::complete_observed(d, std::move(parts), std::move(pending.routed), false, std::move(obs)))
      .detach();
}

namespace {

void connection_closed(const Dispatcher& d, const reactor::ConnectionClosed& closed,
                       const std::shared_ptr<reactor::ReactorControl>& control) {
  // Sessions are reaped first, then the foreign side is told, and the reactor control is informed
  // last, once the clean-up here has run.
  const std::size_t reaped = d.config().store->close_connection(closed.conn_id);
  TAVRIC_DEBUG(kServerTarget, "connection closed", {"connection_id", closed.conn_id}, {"peer", closed.peer},
               {"sessions_reaped", reaped});
  if (d.config().foreign && d.config().foreign->has_sink()) {
    d.config().foreign->connection_closed(closed.conn_id, closed.peer);
  }
  if (control) control->reaped(closed.conn_id);
}

}  // namespace

// The dispatcher is taken by value, so the coroutine frame owns a copy that outlives the function
// that spawned it.
rt::Task<void> serving_loop(Dispatcher d, reactor::EventReceiver events,
                            std::shared_ptr<reactor::ReactorControl> control) {
  TAVRIC_DEBUG(kServerTarget, "rpc serve loop started");
  for (;;) {
    auto ev = co_await events.recv();
    // An empty receive means the channel has closed, which is the loop's normal end.
    if (!ev) break;
    if (auto* call = std::get_if<reactor::IncomingCall>(&*ev)) {
      serve_call(d, std::move(*call));
    } else {
      connection_closed(d, std::get<reactor::ConnectionClosed>(*ev), control);
    }
  }
  TAVRIC_DEBUG(kServerTarget, "rpc serve loop ended");
}

rt::Task<void> protocol_loop(std::shared_ptr<const RouteMap> routes, rt::mpsc::Receiver<reactor::OtherPair> others,
                             std::shared_ptr<foreign::Foreign> foreign) {
  for (;;) {
    auto next = co_await others.recv();
    if (!next) co_return;
    auto& [alpn, conn] = *next;
    // The identifier must match exactly; there is no prefix or wildcard routing.
    if (auto it = routes->find(alpn); it != routes->end()) {
      (*it->second)(std::move(conn));
      continue;
    }
    foreign->protocol_connection(Bytes(alpn.begin(), alpn.end()), std::move(conn));
  }
}

void ServerHandle::abort() const {
  // The drain is closed before the foreign calls are ended, so the closed state is already set
  // when they finish. Aborting the serving loop means it can no longer process close events, so
  // the loop below cleans up the stopped connections itself.
  drain_->close();
  (void)foreign_->calls()->end_all(drain::server_closed_status());
  auto stopped = control()->stop_reverse();
  serving_.abort();
  for (const auto& [id, peer] : stopped) {
    (void)store_->close_connection(id);
    foreign_->connection_closed(id, peer);
  }
  protocols_.abort();
}

void ServerHandle::configure_identity(std::shared_ptr<baseline::NodeIdentityHandle> identity) const {
  drain_->set_identity(std::move(identity));
}

}  // namespace velid::rpc::server
