/*
 * Turns the raw bytes of one incoming call into a Route, and hands ready foreign calls to their
 * registry. route_unstamped decodes the header, finds the target through lookup, and fills one
 * Routed value as check_limits, early_identity, resolve_session and finish_route run in turn; a
 * refusal at any step drops that value with whatever it already holds. The order matters because
 * later steps read what earlier ones stored, such as the admission and the forwarded identity.
 * Drain state, the session store and the late slot sit behind shared pointers, so copies of a
 * Dispatcher act on the same ones.
 */
#include "velid/rpc/server/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/contract/capability.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/hlc.h"

namespace velid::rpc::server {

namespace envelope = velid_transport_core::envelope;
namespace rt = platform::runtime;

// What the target lookup found.
struct Dispatcher::Lookup {
  // Exactly one of native and foreign is set in a Lookup that lookup() returns; service() relies
  // on this and dereferences foreign unchecked when native is null.
  std::shared_ptr<ServiceDispatch> native;
  std::shared_ptr<const foreign::ForeignService> foreign;
  std::shared_ptr<foreign::Foreign> registry;  // the foreign target's registry
  // Non-null marks the service as session-scoped; resolve_session takes the shared path when it is
  // null.
  const sessions::SessionFactory* factory = nullptr;
  const ServiceDispatch& service() const {
    if (native) return *native;
    return *foreign;
  }
};

// Returns a counted copy taken under the shared lock, so a caller can go on using the snapshot
// after set() or clear() has replaced it.
std::shared_ptr<const LateServices> LateSlot::get() const {
  std::shared_lock lock(mu_);
  return services_;
}

void LateSlot::set(std::shared_ptr<const LateServices> services) {
  std::unique_lock lock(mu_);
  services_ = std::move(services);
}

// Hands the old services back to the caller, so the slot's reference is not dropped while the lock
// is held. A second clear() returns null.
std::shared_ptr<const LateServices> LateSlot::clear() {
  std::unique_lock lock(mu_);
  return std::exchange(services_, nullptr);
}

rt::Task<void> SessionControl::dispatch(std::string /*method*/, Call call) {
  // Call completion answers the close; the call is marked finished there.
  (void)call;
  // The co_return makes this body a coroutine, which is how it yields a Task without building one
  // by hand.
  co_return;
}

Dispatcher::Dispatcher(DispatcherConfig config) : c_(std::move(config)), control_(std::make_shared<SessionControl>()) {
  // An empty registry stands in for a missing one, because deliver_foreign calls c_.foreign
  // without a null check.
  if (!c_.foreign) c_.foreign = foreign::Foreign::for_epoch({}, nullptr, 0);
}

namespace {

// Looks up the first pair with this key; a repeated key keeps its earliest value here, unlike in
// metadata_map. The view points into the header's own strings, so it must not outlive the header
// or a change to its metadata.
std::optional<std::string_view> first_value(const StreamHeader& h, std::string_view key) {
  const std::size_t pairs = std::min(h.metadata_keys.size(), h.metadata_values.size());
  for (std::size_t i = 0; i < h.metadata_keys.size(); ++i) {
    if (h.metadata_keys[i] != key) continue;
    // The two arrays can differ in length. With keys {a, b} and values {1}, pairs is 1, so b at
    // index 1 counts as absent instead of reading past the values.
    if (i >= pairs) return std::nullopt;
    return h.metadata_values[i];
  }
  return std::nullopt;
}

// A native service takes mode 0 alone. A foreign one takes the modes its descriptor lists, or just
// 0 when it is raw or lists none.
bool mode_accepted(const std::shared_ptr<const foreign::ForeignService>& foreign, std::int8_t mode) {
  if (!foreign) return mode == 0;
  // The cast folds negative modes into the upper range: -1 becomes 255 and fails the test below.
  const auto m = static_cast<std::uint8_t>(mode);
  if (m > 2) return false;
  const auto& desc = foreign->desc();
  if (desc.raw || desc.serialization_modes.empty()) return m == 0;
  return std::any_of(desc.serialization_modes.begin(), desc.serialization_modes.end(),
                     [m](dynamic::SerializationMode s) { return static_cast<std::uint8_t>(s) == m; });
}

}  // namespace

// Searches the main native maps, then the main foreign registry, then the late surface, and stops
// at the first hit, so a late service cannot shadow a main one with the same name and version.
// surface_inactive is written only when a late slot exists but is empty; the caller must set it to
// false beforehand.
std::optional<Dispatcher::Lookup> Dispatcher::lookup(const ServiceKey& key, bool& surface_inactive) const {
  const auto native_in = [&key](const ServiceMap& shared, const ServiceMap& sessions,
                                const FactoryMap& factories) -> std::optional<Lookup> {
    if (auto it = shared.find(key); it != shared.end()) return Lookup{it->second, nullptr, nullptr, nullptr};
    auto s = sessions.find(key);
    auto f = factories.find(key);
    // A session service counts as found only when both its entry and its factory exist. One
    // without the other is treated as no match, and the search moves on.
    if (s != sessions.end() && f != factories.end()) return Lookup{s->second, nullptr, nullptr, &f->second};
    return std::nullopt;
  };
  const auto foreign_in = [&key](const std::shared_ptr<foreign::Foreign>& reg) -> std::optional<Lookup> {
    if (!reg) return std::nullopt;
    auto svc = reg->service(key.first, key.second);
    if (!svc) return std::nullopt;
    return Lookup{nullptr, svc, reg, reg->factory(key.first, key.second)};
  };
  if (auto hit = native_in(*c_.shared, *c_.sessions, *c_.factories)) return hit;
  if (auto hit = foreign_in(c_.foreign)) return hit;
  if (!c_.late) return std::nullopt;
  auto late = c_.late->get();
  if (!late) {
    surface_inactive = true;
    return std::nullopt;
  }
  // Within the late surface the foreign registry is asked before the native maps, the reverse of
  // the main order above.
  if (auto hit = foreign_in(late->foreign)) return hit;
  if (auto it = late->shared->find(key); it != late->shared->end())
    return Lookup{it->second, nullptr, nullptr, nullptr};
  // The late shared map was searched just above, so an empty map takes its place and only the
  // session half of native_in does any work.
  return native_in(ServiceMap{}, *late->sessions, *late->factories);
}

// Works out who is calling when no authenticator is configured. The returned attributes describe
// the transport peer; a forwarded identity goes out separately through `forwarded`, which is left
// as it was when there is none. finish_route later swaps in the forwarded attributes.
std::variant<Attributes, RpcStatus> Dispatcher::early_identity(
    const CallParts& parts, const StreamHeader& header, const admission::CallerAdmission* admission,
    std::shared_ptr<const identity::ForwardedIdentity>& forwarded) const {
  const bool external = admission != nullptr && admission->external;
  Attributes attrs = external ? admission->foreign_attributes() : c_.attributes.resolve(parts.peer).attributes;
  // The role must be set before identity::resolve, which receives these attributes as input.
  admission::set_runtime_role(attrs, external ? admission::kExternal : admission::kInternal);
  auto r = identity::resolve(c_.identity->policy(), header, false, parts.peer, attrs);
  if (auto* refusal = std::get_if<RpcStatus>(&r)) return std::move(*refusal);
  if (auto* fwd = std::get_if<std::shared_ptr<const identity::ForwardedIdentity>>(&r)) forwarded = *fwd;
  return attrs;
}

// Routes the control call that ends a session. It skips lookup, limits, the session store and the
// capability gate, since its target is the built-in control_ object. Whether the session exists is
// not checked here, so closing an unknown positive id still routes.
Route Dispatcher::route_session_close(const CallParts& parts, StreamHeader header) const {
  if (header.session_id < 1) return RpcStatus::error(3, "session close requires a non-zero session id");
  Routed routed{.header = std::move(header), .target = NativeTarget{control_}, .session_close = true};
  routed.key = {"", 0};
  routed.admission = c_.attributes.admission(parts.peer);
  const bool pending = c_.authenticator != nullptr;
  // With an authenticator the caller is not known yet, so identity is left unresolved and the
  // attributes stay empty in the Authenticate result.
  if (!pending) {
    auto attrs = early_identity(parts, routed.header, routed.admission.get(), routed.forwarded);
    if (auto* refusal = std::get_if<RpcStatus>(&attrs)) return std::move(*refusal);
    routed.attributes = std::move(std::get<Attributes>(attrs));
  }
  routed.ticket.emplace(drain::DrainTicket::admit(c_.drain));
  if (pending) return Authenticate{std::move(routed)};
  return Ready{std::move(routed)};
}

// Checks the method, response buffer, mode, lease and foreign admission, storing the results in
// `routed`. The caller passes routed.header as `h`, so the two alias: nothing in here may move or
// rewrite that header.
std::optional<RpcStatus> Dispatcher::check_limits(const CallParts& parts, const StreamHeader& h, const Lookup& found,
                                                  Routed& routed) const {
  const ServiceDispatch& svc = found.service();
  if (found.native) {
    const auto methods = svc.methods();
    // An empty method list means the service does not declare its methods, and any name passes on
    // to its dispatch.
    if (!methods.empty() && std::find(methods.begin(), methods.end(), h.method) == methods.end()) {
      return RpcStatus::error(12, fmt::format("method '{}.{}' not implemented", h.service, h.method));
    }
  } else {
    auto idx = found.foreign->method_index(h.method);
    if (!idx || found.foreign->method_at(*idx) == nullptr) {
      return RpcStatus::error(12, fmt::format("method '{}.{}' not implemented", h.service, h.method));
    }
    routed.method_idx = *idx;
  }
  const std::uint64_t server_limit = c_.response_buffer_limit.value_or(kMaxResponseBuffer);
  std::uint64_t limit = server_limit;
  if (auto v = svc.response_buffer_bytes(h.method)) {
    // The service's own value is range-checked before it is capped, so an out-of-range setting
    // refuses the call even when the server limit would have cut it down.
    auto checked = check_response_buffer_bytes("response_buffer_bytes", *v);
    if (!checked) {
      return RpcStatus::error(
          13, fmt::format("response buffer limit for '{}.{}': {}", h.service, h.method, checked.error().display()));
    }
    // A service can lower the limit but not raise it: with a server limit of 65536 and a service
    // value of 1048576, the result is 65536.
    limit = std::min(*checked, server_limit);
  }
  if (auto set = parts.responses.set_byte_limit(limit); !set) {
    return RpcStatus::error(13, fmt::format("response buffer limit for '{}.{}': {}", h.service, h.method,
                                            velid_transport_core::reactor::to_string(set.error())));
  }
  routed.response_limit = limit;
  if (!mode_accepted(found.foreign, h.serialization_mode)) {
    return RpcStatus::error(3, fmt::format("unsupported serialization mode: {}", h.serialization_mode));
  }
  if (c_.held) {
    // A call without the lease resource key skips the lease check. The epoch is passed on as an
    // optional, so a missing one is for check() to judge.
    if (auto resource = first_value(h, "velid.lease.resource")) {
      if (auto refusal = c_.held->check(std::string(*resource), first_value(h, "velid.lease.epoch"))) return refusal;
    }
  }
  if (found.foreign) {
    // Taken after the cheaper checks in this method, so a call they refuse never asks for a
    // permit. It comes from the registry that supplied the service and travels in `routed`, where
    // deliver_foreign requires it.
    auto permit = found.registry->admit_call(parts.connection_id);
    if (!permit) return permit.error();
    routed.permit = std::move(*permit);
  }
  return std::nullopt;
}

// Chooses the object that will run the call. Shared services use the instance from the lookup;
// session services get theirs from the store, which is given the factory along with the
// connection, key and session id.
std::optional<RpcStatus> Dispatcher::resolve_session(const CallParts& parts, const Lookup& found, bool pending,
                                                     Routed& routed) const {
  const StreamHeader& h = routed.header;
  if (found.factory == nullptr) {
    if (auto bad = sessions::check_shared(h.service, h.session_id)) return bad->status();
    if (found.native) {
      routed.target = NativeTarget{found.native};
    } else {
      routed.target = ForeignTarget{found.foreign, nullptr};
    }
    return std::nullopt;
  }
  routed.session_scoped = true;
  if (h.session_id == 0) return sessions::SessionError::session_required(h.service).status();
  std::optional<std::string> principal;
  // The forwarded principal takes precedence over the transport peer. While authentication is
  // pending neither is settled, so the store gets no principal.
  if (!pending) principal = routed.forwarded ? routed.forwarded->principal : parts.peer;
  auto inst = c_.store->resolve_connection(parts.connection_id, routed.key, h.session_id, principal, *found.factory);
  if (!inst) return inst.error().status();
  if (auto* native = std::get_if<std::shared_ptr<ServiceDispatch>>(&*inst)) {
    routed.target = NativeTarget{*native};
  } else {
    auto session = std::get<std::shared_ptr<foreign::ForeignSession>>(*inst);
    // The store can return either kind of instance, and ForeignTarget needs the foreign service
    // too, so a foreign session under a native service breaks an invariant and is not treated as a
    // caller error.
    if (!found.foreign) rt::panic("foreign session for a native service");
    routed.target = ForeignTarget{found.foreign, std::move(session)};
  }
  return std::nullopt;
}

Route Dispatcher::finish_route(Routed routed, bool pending) const {
  // The ticket is taken before the pending branch, so a call waiting for authentication already
  // counts as in flight. If the gate below refuses, the ticket goes away with `routed`.
  routed.ticket.emplace(drain::DrainTicket::admit(c_.drain));
  if (pending) return Authenticate{std::move(routed)};
  if (routed.forwarded) {
    routed.attributes = routed.forwarded->attributes();
    // The forwarded attributes are applied without a runtime role, since the internal or external
    // role belonged to the transport peer that relayed the call.
    admission::set_runtime_role(routed.attributes, std::nullopt);
  }
  // The explicit return type lets both target kinds yield one reference type. The reference is
  // kept alive by routed.target, so it must not be used once `routed` has been moved.
  const ServiceDispatch& svc =
      std::visit([](const auto& t) -> const ServiceDispatch& { return *t.service; }, routed.target);
  if (auto refusal = gate3(svc, routed.header, routed.attributes)) return *refusal;
  return Ready{std::move(routed)};
}

Route Dispatcher::route_unstamped(const CallParts& parts) const {
  // Tested before the header is decoded, so a closed server gives the same answer even to
  // malformed bytes.
  if (c_.drain->is_closed()) return drain::sealed_status();
  if (parts.connection && !parts.connection->reverse_call_admitted()) {
    return RpcStatus::not_dispatched(14, "this peer does not answer calls on connections it opened");
  }
  auto decoded = envelope::decode_stream_header(parts.header_bytes);
  if (!decoded) return RpcStatus::error(3, "malformed stream header");
  StreamHeader header = std::move(*decoded);
  // Clock pairs are stripped from the metadata here even when no clock is configured, so later
  // steps do not see them. The reading waits until admission is known.
  std::optional<std::uint64_t> reading;
  if (std::find(header.metadata_keys.begin(), header.metadata_keys.end(), hlc::kKey) != header.metadata_keys.end()) {
    reading = hlc::take_pairs(header.metadata_keys, header.metadata_values);
  }
  if (header.service.empty()) {
    // Handled ahead of the draining check, so sessions can still be closed while the server
    // drains.
    if (header.method == kSessionClose) return route_session_close(parts, std::move(header));
    return RpcStatus::error(3, "missing service name");
  }
  const ServiceKey key{header.service, header.version};
  // While draining, a call passes only if its connection already holds that session. Id 0 fails at
  // once, so calls without a session are refused and counted.
  if (c_.drain->phase() != 0 &&
      !(header.session_id != 0 && c_.store->has_session(parts.connection_id, key, header.session_id))) {
    c_.drain->refused.fetch_add(1);
    return drain::draining_status();
  }
  bool inactive = false;
  auto found = lookup(key, inactive);
  // An empty late slot gives a different status from a service that is truly unknown, because the
  // name may belong to services that have not been installed.
  if (!found) {
    if (inactive) return RpcStatus::not_dispatched(14, "rpc surface not active");
    return not_found(header);
  }
  // `key` was copied out before the header is moved; from here on only routed.header may be read.
  Routed routed{.header = std::move(header), .key = key, .target = NativeTarget{}};
  if (auto refusal = check_limits(parts, routed.header, *found, routed)) return *refusal;
  routed.admission = c_.attributes.admission(parts.peer);
  // Readings from external callers are dropped, so a caller of that kind cannot move this node's
  // clock.
  if (c_.clock && reading && !(routed.admission && routed.admission->external)) {
    hlc::observe(*c_.clock, *reading, parts.peer);
  }
  const bool pending = c_.authenticator != nullptr;
  if (!pending) {
    auto attrs = early_identity(parts, routed.header, routed.admission.get(), routed.forwarded);
    if (auto* refusal = std::get_if<RpcStatus>(&attrs)) return std::move(*refusal);
    routed.attributes = std::move(std::get<Attributes>(attrs));
  }
  if (auto refusal = resolve_session(parts, *found, pending, routed)) return *refusal;
  std::optional<std::chrono::nanoseconds> timeout = c_.default_timeout;
  // Keeps the smallest of the candidates. With the 300 s default, a 30 s method timeout and a
  // header deadline of 10, the call gets 10 s from now. Header values below 1 count as not given,
  // and with no candidate at all the deadline stays unset.
  const auto shorter = [&timeout](std::chrono::nanoseconds d) { timeout = timeout ? std::min(*timeout, d) : d; };
  if (routed.header.deadline >= 1) shorter(std::chrono::seconds(routed.header.deadline));
  if (auto t = found->service().method_timeout(routed.header.method)) shorter(*t);
  if (timeout) routed.deadline = rt::checked_add(rt::now(), *timeout);
  return finish_route(std::move(routed), pending);
}

// Builds a function that answers the frame limit from raw header bytes alone. It captures shared
// pointers rather than `this`, so it can outlive the Dispatcher, and it reads the late slot on
// each run, so services installed later are seen.
velid_transport_core::reactor::SharedResolver Dispatcher::frame_limit_resolver() const {
  using velid_transport_core::reactor::FrameLimit;
  auto fn = [shared = c_.shared, sessions = c_.sessions, reg = c_.foreign,
             late = c_.late](std::span<const std::uint8_t> bytes) -> FrameLimit {
    auto h = envelope::decode_stream_header(bytes);
    if (!h) return FrameLimit{FrameLimit::Kind::Invalid, 0};
    const ServiceKey key{h->service, h->version};
    // A service that is found but sets no limit answers Default, and that ends the search; only a
    // missing service lets it continue to the next map.
    const auto answer = [](std::optional<std::uint32_t> n) {
      return n ? FrameLimit{FrameLimit::Kind::Limit, *n} : FrameLimit{FrameLimit::Kind::Default, 0};
    };
    const auto in_map = [&](const ServiceMap& m) -> std::optional<FrameLimit> {
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      return answer(it->second->max_frame_size(h->method));
    };
    const auto in_registry = [&](const std::shared_ptr<foreign::Foreign>& r) -> std::optional<FrameLimit> {
      if (!r) return std::nullopt;
      auto svc = r->service(key.first, key.second);
      if (!svc) return std::nullopt;
      return answer(svc->max_frame_size(h->method));
    };
    if (auto l = in_map(*shared)) return *l;
    if (auto l = in_map(*sessions)) return *l;
    if (auto l = in_registry(reg)) return *l;
    if (late) {
      if (auto services = late->get()) {
        if (auto l = in_map(*services->shared)) return *l;
        if (auto l = in_map(*services->sessions)) return *l;
        if (auto l = in_registry(services->foreign)) return *l;
      }
    }
    return FrameLimit{FrameLimit::Kind::Default, 0};
  };
  return std::make_shared<const velid_transport_core::reactor::FrameLimitResolver>(std::move(fn));
}

// Requires a Routed with a foreign target and a permit; anything else is a programming error and
// panics. The observation is opened and the forwarded identity applied first, because the fields
// they read are moved into the AdmittedCall further down.
void Dispatcher::deliver_foreign(Routed routed, CallParts parts, observe::CallObs obs) const {
  parts.clock = c_.clock;
  open_routed(obs, routed, parts.peer);
  apply_forwarded(routed, parts, routed.transport_peer, obs);
  auto* target = std::get_if<ForeignTarget>(&routed.target);
  if (target == nullptr) rt::panic("deliver_foreign on a native target");
  if (!routed.permit) rt::panic("foreign route admission");
  std::shared_ptr<client::RpcConnection> client;
  if (parts.connection) client = std::make_shared<client::RpcConnection>(*parts.connection);
  // The registry that found the service: the main one, or the late surface's.
  std::shared_ptr<foreign::Foreign> registry = c_.foreign;
  // Routed does not record its registry, so it is found again by key, with the main one tried
  // first as in lookup().
  if (!registry->service(routed.key.first, routed.key.second) && c_.late) {
    if (auto late = c_.late->get(); late && late->foreign) registry = late->foreign;
  }
  foreign::AdmittedCall call{.header = std::move(routed.header),
                             .first = std::move(parts.first),
                             .service = target->service,
                             .method_idx = routed.method_idx,
                             .session = target->session,
                             .peer = parts.peer,
                             .forwarded_by = routed.transport_peer,
                             .attributes = std::move(routed.attributes),
                             .connection = parts.connection,
                             .connection_id = parts.connection_id,
                             .peer_to_peer = parts.connection.has_value(),
                             .client = std::move(client),
                             .cancel = parts.cancel,
                             .cancelled = parts.cancelled,
                             .clock = c_.clock,
                             .observation = std::move(obs),
                             .responses = parts.responses,
                             .requests = std::move(parts.requests),
                             .deadline = routed.deadline,
                             .permit = std::move(*routed.permit)};
  registry->deliver(std::move(call), c_.deadlines);
  // The server may have closed since route_unstamped looked, so the state is read again once the
  // call is delivered. end_all acts on the registry's calls as a whole, not just the new one.
  if (c_.drain->is_closed()) {
    (void)registry->calls()->end_all(hlc::stamped(drain::server_closed_status(), c_.clock.get()));
  }
}

RpcStatus not_found(const StreamHeader& header) {
  return RpcStatus::error(5, fmt::format("service '{}' v{} not found", header.service, header.version));
}

Attributes metadata_map(const StreamHeader& header) {
  Attributes out;
  const std::size_t pairs = std::min(header.metadata_keys.size(), header.metadata_values.size());
  // Keys beyond the last value are dropped. Keys {a, b, a} with values {1, 2, 3} give a=3 and b=2.
  for (std::size_t i = 0; i < pairs; ++i) out[header.metadata_keys[i]] = header.metadata_values[i];
  return out;
}

// Both the service's and the method's requirement must hold, and an absent one passes. The message
// is the same for either, so it does not tell which failed.
std::optional<RpcStatus> gate3(const ServiceDispatch& service, const StreamHeader& header, const Attributes& attrs) {
  for (const auto& req : {service.service_requires(), service.method_requires(header.method)}) {
    if (req && !velid_transport_core::contract::evaluate_capability(*req, attrs)) {
      return RpcStatus::error(7, fmt::format("capability check failed for '{}.{}'", header.service, header.method));
    }
  }
  return std::nullopt;
}

std::expected<std::uint64_t, velid::error::Error> check_response_buffer_bytes(std::string_view setting,
                                                                              std::uint64_t value) {
  // Both ends are inclusive: 134217728 passes, while 0 and 134217729 are refused.
  if (value >= 1 && value <= kMaxResponseBuffer) return value;
  return std::unexpected(velid::error::Error(velid::error::InvalidArgument{fmt::format(
      "{} {} is outside 1..={} bytes (1 byte to 128 MiB; 128 MiB is the default and the maximum, the setting only "
      "tightens it)",
      setting, value, kMaxResponseBuffer)}));
}

void open_routed(observe::CallObs& obs, Routed& routed, std::string_view peer) {
  obs.open_inner(routed.header, peer);
  if (routed.ticket) {
    obs.hold_ticket(std::move(*routed.ticket));
    // A moved-from optional still reports a value, so without the reset a later check would take
    // the spent ticket for a live one.
    routed.ticket.reset();
  }
}

}  // namespace velid::rpc::server
