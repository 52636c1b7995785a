/*
 * Assembles and runs one server: the builder calls only record inputs, and start() consumes them
 * in a fixed order. It lays them over the configuration, checks the result while no node exists
 * yet, starts the node, registers the services, serves, publishes, and then marks the server ready
 * unless a late surface was asked for. Once the node runs, each failure path in start() shuts it
 * down before returning the error. The running pieces are gathered in one parts object owned by
 * VelidServer, which gives them up at most once: through shutdown(), which waits for the stop, or
 * through the destructor, which does not.
 */
#include "velid/rpc/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/log/log.h"
#include "velid/id/id.h"
#include "velid/rpc/baseline/servers.h"
#include "velid/rpc/registry_writers.h"

namespace velid::rpc::runtime {

namespace rt = platform::runtime;
using velid::error::Error;
using velid::error::InvalidArgument;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::chrono::seconds kDefaultDrainGrace{2};
// The largest signed 32-bit value. start() clamps the leeway to it before narrowing, because the
// registry functions take the leeway as an int32 number of seconds.
constexpr std::int64_t kMaxLeeway = 2147483647;

Error invalid(std::string text) { return Error(InvalidArgument{std::move(text)}); }

using Inputs = VelidServerBuilder::Inputs;

// Steps 2 and 3: what is refused before the configuration is read.
std::optional<Error> validate_inputs(const Inputs& in) {
  if (!in.dynamic.empty() && !in.sink) return invalid("dynamic_service requires a dispatch_sink");
  if (in.dropped_stop_bound && in.dropped_stop_bound->count() <= 0) {
    return invalid("dropped_stop_bound must be greater than zero");
  }
  // Publish-only services do not count, since they are never registered for serving: a builder
  // with just one of those and NodeInfo off is refused, while NodeInfo alone is enough.
  if (in.services.empty() && in.dynamic.empty() && in.node_info_off && !in.builtin_topology && !in.late_surface) {
    return invalid("VelidServer requires at least one service (or an enabled baseline service)");
  }
  return std::nullopt;
}

// What a start reads: the settings, and the framework record the node is
// started from when the builder was given one.
struct Assembled {
  // Filled with or without a record. It holds its own copies, so it stays usable after
  // start_node() has moved the record away.
  StartSettings st;
  std::optional<config::VelidConfig> record;
  // Without a record: a key file that did not exist, made when the node starts.
  std::optional<std::filesystem::path> missing_key_file;
};

identity::IdentitySettings identity_of(const config::IdentitySection& s) {
  identity::IdentitySettings out;
  for (const auto& i : s.trusted_issuers) {
    out.trusted_issuers.push_back({i.iss, i.audiences, i.roles_claim, i.role_map, i.max_token_lifetime_secs});
  }
  out.edge_token_max_lifetime_secs = s.edge_token_max_lifetime_secs;
  out.clock_leeway_secs = s.clock_leeway_secs;
  out.max_key_set_age_secs = s.max_key_set_age_secs;
  out.accept_on_behalf_of = s.accept_on_behalf_of;
  return out;
}

// The settings the rest of the start reads, taken from the record's sections.
StartSettings settings_of(const config::VelidConfig& c) {
  StartSettings st;
  st.registry = c.connect.registry;
  st.endpoint_lease_refresh = c.endpoint_lease_refresh;
  st.endpoint_lease_ttl = c.endpoint_lease_ttl;
  // The source is unsigned, so it is capped before the cast; otherwise 2^63 seconds would turn
  // negative. Capped, it becomes 2^63 - 1, which start() later cuts to 2147483647.
  st.clock_leeway_secs = static_cast<std::int64_t>(
      std::min<std::uint64_t>(c.identity.clock_leeway_secs, std::numeric_limits<std::int64_t>::max()));
  st.response_buffer_bytes = c.response_buffer_bytes;
  st.data_dir = c.data_dir;
  st.identity = identity_of(c.identity);
  st.connect = c.connect;
  st.expose = c.expose;
  return st;
}

// A node of its own on loopback, reached directly only.
velid_transport_core::CoreEndpointConfig loopback_endpoint() {
  velid_transport_core::CoreEndpointConfig e;
  e.relay_mode = "disabled";
  // Port 0 lets the operating system pick a free port, so several such nodes can run on one
  // machine.
  e.bind_addr = "127.0.0.1:0";
  return e;
}

// Copies the 32 raw bytes, not a hex form. The string may contain zero bytes, so it must be
// handled by size and never as a C string.
std::string key_text(const id::Bytes32& key) { return std::string(key.begin(), key.end()); }

// Step 4: the configuration with the builder's own inputs laid over it.
std::expected<Assembled, Error> assemble(Inputs& in) {
  std::optional<id::SecretKey> key;
  if (in.secret_key_file) {
    // A file that does not exist is no error here and leaves the key empty; only a failed read
    // stops the start. The tilde is expanded for this read alone, and the path is passed on as the
    // caller gave it.
    auto read = id::SecretKey::read_file_if_exists(config::expand_tilde(*in.secret_key_file));
    if (!read) return std::unexpected(std::move(read.error()));
    key = *read;
  }
  Assembled a;
  if (in.record) {
    // The record is moved out of the inputs, so from here on only the copy in the result may be
    // read.
    config::VelidConfig& c = a.record.emplace(std::move(*in.record));
    if (in.data_dir) c.data_dir = in.data_dir;
    if (in.relay) c.relay = *in.relay;
    if (in.secret_key_file) {
      // When the key file was missing, only its path is stored, and a key already in the record is
      // left as it was.
      if (key) c.secret_key = key->bytes();
      c.secret_key_file = in.secret_key_file;
    }
    if (in.response_buffer_bytes) c.response_buffer_bytes = in.response_buffer_bytes;
    // Taken after the overrides, so that the settings show the builder's data directory and buffer
    // size and not the record's.
    a.st = settings_of(c);
    return a;
  }
  a.st = in.settings.value_or(StartSettings{});
  if (in.data_dir) a.st.data_dir = in.data_dir;
  if (in.relay || in.secret_key_file) {
    // An override needs an endpoint to act on. The default is the same loopback one start_node()
    // falls back to, so giving only a key file does not change how the node is reached.
    if (!a.st.endpoint) a.st.endpoint = loopback_endpoint();
    if (in.relay) {
      a.st.endpoint->relay_mode = std::string(in.relay->to_text());
      a.st.endpoint->relay_urls = in.relay->urls;
    }
    if (key) a.st.endpoint->secret_key = key_text(key->bytes());
    // Creating the key file is put off to start_node(), so a start refused by the later checks
    // leaves no new file behind.
    if (in.secret_key_file && !key) a.missing_key_file = in.secret_key_file;
  }
  if (in.response_buffer_bytes) a.st.response_buffer_bytes = in.response_buffer_bytes;
  return a;
}

// Steps 5 and 7: what the configuration is refused for before the node starts.
std::optional<Error> validate_settings(const Inputs& in, const Assembled& a) {
  const StartSettings& st = a.st;
  if (st.response_buffer_bytes) {
    if (auto bad = server::check_response_buffer_bytes(*st.response_buffer_bytes, "response_buffer_bytes")) return bad;
  }
  if (a.record) {
    if (auto peers = a.record->validate_peer_addrs(); !peers) return peers.error();
  }
  // Publish-only services are checked as well. A method without a limit of its own is skipped, and
  // the label names service and method so the error points at the one at fault.
  for (const auto* list : {&in.services, &in.publish_only}) {
    for (const auto& svc : *list) {
      for (const auto& method : svc->methods()) {
        auto n = svc->response_buffer_bytes(method);
        if (!n) continue;
        const std::string label = fmt::format("{}.{} response_buffer_bytes", svc->name(), method);
        if (auto bad = server::check_response_buffer_bytes(*n, label)) return bad;
      }
    }
  }
  if (auto bad = st.identity.validate()) return invalid(std::move(*bad));
  if (auto bad = remote_config::validate_locks(st.remote_config.lock)) return bad;
  if (st.registry) {
    // The parsed reference is dropped; parsing here serves to refuse a malformed setting before a
    // node is started.
    if (auto ref = registry_writers::RegistryRef::parse(*st.registry); !ref) return ref.error();
  }
  if (auto routes = st.expose.validate(st.connect); !routes) return routes.error();
  // start() computes the same timing again and dereferences it unchecked, relying on this test
  // having passed for the same two values.
  if (auto timing = publication::LeaseTiming::from_settings(st.endpoint_lease_refresh, st.endpoint_lease_ttl);
      !timing) {
    return timing.error();
  }
  // open_remote_config() dereferences the opener without a test of its own, so the switch without
  // an opener must be refused here.
  if (st.remote_config.enabled && !in.remote_config) {
    return invalid("remote_config is on, but the server was given no node-configuration service to open");
  }
  // This build has neither the topology monitor's feed without monitoring,
  // nor enrollment and the fleet namespace.
  if (in.builtin_topology && !st.monitoring) {
    return invalid(
        "builtin_topology(true) requires monitoring \u2014 enable it with VelidConfigBuilder::monitoring(true)");
  }
  if (a.record && a.record->is_enrollment_enabled()) {
    return invalid(
        "enrollment is configured ([enrollment] / VELID_ENROLLMENT_*) but velid was built without the `enrollment` "
        "and `docs` features");
  }
  if (!st.identity.trusted_issuers.empty()) {
    return invalid("[[identity.trusted_issuers]] needs [enrollment]: issuer keys come from the fleet namespace");
  }
  return std::nullopt;
}

// The protocol's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_text(const Bytes& bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes use 80 to BF. The narrowed cases refuse
    // overlong forms (E0 80, F0 80), surrogates (ED A0) and code points above U+10FFFF (F4 90).
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // The byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above. It is
    // replaced alone, and decoding resumes at the next byte.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one.
    std::size_t n = 1;
    // For E2 82 41 the length is 3; 82 is accepted, 41 is not, so n stops at 2. One replacement is
    // written, and 41 is then read afresh as "A". Input that ends in mid-sequence stops the loop
    // in the same way.
    while (n < len && i + n < bytes.size()) {
      const std::uint8_t c = bytes[i + n];
      if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) break;
      ++n;
    }
    if (n == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    // n is at least 1, so the outer loop moves forward even on a broken sequence.
    i += n;
  }
  return out;
}

// Step 8: the RPC protocol first, then each extra protocol once.
std::vector<std::string> protocols(const Inputs& in) {
  std::vector<std::string> out(1, std::string(velid_transport_core::reactor::kRpcAlpn));
  for (const auto& alpn : in.extra_protocols) {
    std::string text(alpn.begin(), alpn.end());
    // The search covers the RPC entry too, so an extra protocol equal to it is dropped. The lists
    // are short enough for a linear search.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// Step 8: the node, from the record when there is one. Enrollment is never in
// force here (a configured one is refused above). Only a record's node is
// warned about: a program that hands in a ready-made endpoint has chosen who
// reaches it (the host's remote side is reached through the edge, and gates
// every caller by its grants), and a warning it cannot act on at every start
// would be noise.
rt::Task<std::expected<std::shared_ptr<node::Node>, Error>> start_node(Assembled& a, std::vector<std::string> alpns) {
  if (a.record) {
    node::warn_if_unenrolled_exposure(*a.record, false);
    // The record is consumed here; the caller may go on using the settings but must not read the
    // record again.
    auto starting = node::Node::start_with_alpns(std::move(*a.record), std::move(alpns));
    co_return co_await std::move(starting);
  }
  const StartSettings& st = a.st;
  velid_transport_core::CoreEndpointConfig endpoint = st.endpoint.value_or(loopback_endpoint());
  if (a.missing_key_file) {
    config::VelidConfig made;
    made.secret_key_file = a.missing_key_file;
    // Only a 32-byte string fits the key array. Passing it along makes the new key file hold the
    // key the endpoint already has, so the node's identity and the file agree.
    if (endpoint.secret_key && endpoint.secret_key->size() == 32) {
      made.secret_key.emplace();
      std::copy(endpoint.secret_key->begin(), endpoint.secret_key->end(), made.secret_key->begin());
    }
    auto key = made.resolve_secret_key_file();  // the endpoint's key or a fresh one, written to the file
    if (!key) co_return std::unexpected(std::move(key.error()));
    endpoint.secret_key = key_text(key->value());
  }
  // The endpoint announces every protocol the server routes; otherwise a
  // connection on an extra protocol fails its handshake.
  endpoint.alpns = node::Node::announced_alpns(endpoint.alpns, alpns);
  if (st.monitoring) endpoint.enable_monitoring = true;
  std::optional<velid_transport_core::Result<velid_transport_core::CoreNode>> core;
  // The data directory decides between a node with persistent storage and one that lives in
  // memory.
  if (st.data_dir) {
    auto starting =
        velid_transport_core::CoreNode::persistent_with_alpns_and_gc(*st.data_dir, endpoint, std::move(alpns), false);
    core.emplace(co_await std::move(starting));
  } else {
    auto starting = velid_transport_core::CoreNode::memory_with_alpns_and_gc(endpoint, std::move(alpns), false);
    core.emplace(co_await std::move(starting));
  }
  if (!*core) co_return std::unexpected(Error::transport(core->error()));
  co_return std::make_shared<node::Node>(std::move(**core));
}

// The server with its settings and served services.
std::expected<server::Server, Error> build_server(Inputs& in, const std::shared_ptr<node::Node>& node,
                                                  const StartSettings& st, std::shared_ptr<server::LateSlot> late) {
  server::Server s(node);
  s.identity_settings(st.identity);
  s.attributes(in.attributes.value_or(auth::AttributeStore()));
  if (late) s.late_slot(std::move(late));
  if (in.authenticator) s.authenticator_arc(in.authenticator);
  if (in.max_sessions) s.max_sessions_per_connection(*in.max_sessions);
  if (in.default_timeout) s.default_timeout(*in.default_timeout);
  if (st.response_buffer_bytes) {
    // validate_settings() has already checked this value, but the setter can still refuse it, and
    // its error is passed on.
    if (auto r = s.response_buffer_bytes(*st.response_buffer_bytes); !r) return std::unexpected(r.error());
  }
  for (const auto& svc : in.services) s.register_arc(svc);
  return s;
}

// Once the built-in services are in: the hooks see (and may
// replace) them, then the foreign services and the extra protocols' routes.
std::optional<Error> finish_server(Inputs& in, server::Server& s) {
  // Hooks run in the order they were added, each taking the whole server by value and returning
  // the one to go on with. The next hook therefore sees what the previous one returned.
  for (auto& hook : in.hooks) s = hook(std::move(s));
  // The sink goes in before the foreign services, which validate_inputs() has made sure cannot be
  // present without one.
  if (in.sink) s.dispatch_sink(in.sink);
  for (auto& d : in.dynamic) {
    if (auto r = s.dynamic_service(d); !r) return r.error();
  }
  for (auto& [alpn, handler] : in.routes) s.route_alpn_arc(alpn, handler);
  return std::nullopt;
}

std::vector<surface::Publishable> publishables(const Inputs& in, const StartSettings& st) {
  std::vector<surface::Publishable> out;
  out.reserve(in.services.size() + in.publish_only.size() + in.dynamic.size());
  for (const auto& s : in.services) out.push_back({surface::StaticService{s, false}});
  for (const auto& s : in.publish_only) out.push_back({surface::StaticService{s, false}});
  // Without a registry the foreign services are left out of publication, though finish_server()
  // still registers them for serving.
  if (st.registry) {
    for (const auto& d : in.dynamic) out.push_back({d});
  }
  return out;
}

// The built-in services behind their guards: NodeInfo unless switched off
// (its identity handle, "starting", is returned), Topology when switched on.
std::shared_ptr<baseline::NodeIdentityHandle> register_builtins(const Inputs& in,
                                                                const std::shared_ptr<node::Node>& node,
                                                                server::Server& s) {
  std::shared_ptr<baseline::NodeIdentityHandle> identity;
  if (!in.node_info_off) {
    baseline::NodeIdentity advertised = in.node_identity;
    // The node's real id replaces whatever the caller put in the identity, so the advertised id
    // matches the running node.
    advertised.node_id = node->id();
    identity = std::make_shared<baseline::NodeIdentityHandle>(std::move(advertised));
    // Set before the service is registered, so NodeInfo does not report ready before start() has
    // published.
    identity->set_status(baseline::NodeStatus::Starting);
    auto info = std::make_shared<const baseline::LiveNodeInfo>(*identity, s.live_properties());
    s.register_arc(baseline::guarded_node_info(std::move(info), in.node_info_requires));
  }
  if (in.builtin_topology) {
    auto topology = std::make_shared<const baseline::LiveTopology>(node->core(), in.topology_swarm);
    s.register_arc(baseline::guarded_topology(std::move(topology), in.topology_requires));
  }
  return identity;
}

// The node-configuration service, opened and registered when switched on.
rt::Task<std::optional<Error>> open_remote_config(const Inputs& in, const StartSettings& st, const node::Node& node,
                                                  server::Server& s) {
  // Leaves before the opener is touched, as it may be null while the switch is off.
  if (!st.remote_config.enabled) co_return std::nullopt;
  remote_config::StartInputs inputs{s.live_identity(), s.live_properties(), st.identity, st.remote_config.lock};
  auto service = co_await in.remote_config->open(node, std::move(inputs));
  if (!service) co_return std::move(service.error());
  s.register_arc(std::move(*service));
  co_return std::nullopt;
}

}  // namespace

// The two config overloads clear each other's value, so the last call wins and assemble() never
// has to choose between a record and settings.
VelidServerBuilder& VelidServerBuilder::config(StartSettings settings) {
  in_.settings = std::move(settings);
  in_.record.reset();
  return *this;
}
VelidServerBuilder& VelidServerBuilder::config(config::VelidConfig record) {
  in_.record = std::move(record);
  in_.settings.reset();
  return *this;
}
VelidServerBuilder& VelidServerBuilder::secret_key_file(std::filesystem::path path) {
  in_.secret_key_file = std::move(path);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::data_dir(std::filesystem::path dir) {
  in_.data_dir = std::move(dir);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::relay(config::RelayMode mode) {
  in_.relay = std::move(mode);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::service(std::shared_ptr<server::ServiceDispatch> s) {
  in_.services.push_back(std::move(s));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::publish_only(std::shared_ptr<server::ServiceDispatch> s) {
  in_.publish_only.push_back(std::move(s));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::dynamic_service(dynamic::DynamicService s) {
  in_.dynamic.push_back(std::move(s));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::dispatch_sink(std::shared_ptr<foreign::DispatchSink> sink) {
  in_.sink = std::move(sink);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::authenticator(std::shared_ptr<auth::Authenticator> a) {
  in_.authenticator = std::move(a);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::attributes(auth::AttributeStore store) {
  in_.attributes = std::move(store);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::max_sessions_per_connection(std::size_t n) {
  in_.max_sessions = n;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::response_buffer_bytes(std::uint64_t n) {
  in_.response_buffer_bytes = n;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::default_call_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  in_.default_timeout = timeout;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::node_info_off(bool off) {
  in_.node_info_off = off;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::node_identity(baseline::NodeIdentity identity) {
  in_.node_identity = std::move(identity);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::builtin_topology(bool on) {
  in_.builtin_topology = on;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::node_info_requires(server::CapabilityRequirement requirement) {
  in_.node_info_requires = std::move(requirement);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::topology_requires(server::CapabilityRequirement requirement) {
  in_.topology_requires = std::move(requirement);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::topology_swarm(std::shared_ptr<baseline::CoreTopoSwarm> swarm) {
  in_.topology_swarm = std::move(swarm);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::remote_config(std::shared_ptr<const remote_config::Opener> opener) {
  in_.remote_config = std::move(opener);
  return *this;
}
VelidServerBuilder& VelidServerBuilder::late_surface(bool on) {
  in_.late_surface = on;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::drain_grace(std::chrono::nanoseconds grace) {
  in_.drain_grace = grace;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::dropped_stop_bound(std::chrono::milliseconds bound) {
  in_.dropped_stop_bound = bound;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::server_hook(ServerHook hook) {
  in_.hooks.push_back(std::move(hook));
  return *this;
}
// Adds only the handler. The node announces what extra_protocol() was given, so a routed protocol
// has to be named there as well, as with_expose() does.
VelidServerBuilder& VelidServerBuilder::route(Bytes alpn, std::shared_ptr<const server::ConnectionHandler> handler) {
  in_.routes.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::extra_protocol(Bytes alpn) {
  in_.extra_protocols.push_back(std::move(alpn));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::with_expose(Bytes alpn, std::shared_ptr<const exposure::Exposure> expose) {
  // Only the first exposure is kept for advertising and leases; later ones still get their
  // protocol and route. The order of uses matters: both arguments are copied first and moved only
  // at their last use.
  if (!in_.expose) in_.expose.emplace(alpn, expose);
  in_.extra_protocols.push_back(alpn);
  auto handler = std::make_shared<const server::ConnectionHandler>(
      [expose = std::move(expose)](velid_transport_core::CoreConnection conn) { expose->handle(std::move(conn)); });
  in_.routes.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}
VelidServerBuilder& VelidServerBuilder::http_leases(bool on) {
  in_.http_leases = on;
  return *this;
}
VelidServerBuilder& VelidServerBuilder::listener(ListenerHook hook) {
  in_.listener = std::move(hook);
  return *this;
}

rt::Task<std::expected<VelidServer, Error>> VelidServerBuilder::start() && {
  // The inputs are moved out, so the builder is spent whether or not the start succeeds.
  Inputs in = std::move(in_);
  auto reaper = server_owner::Reaper::start(in.dropped_stop_bound.value_or(server_owner::kDroppedBound));
  if (!reaper) co_return std::unexpected(reaper.error());
  if (auto bad = validate_inputs(in)) co_return std::unexpected(std::move(*bad));
  auto assembled = assemble(in);
  if (!assembled) co_return std::unexpected(std::move(assembled.error()));
  if (auto bad = validate_settings(in, *assembled)) co_return std::unexpected(std::move(*bad));
  // A reference into the assembled value, which must therefore outlive each use below;
  // start_node() takes only the record out of it.
  const StartSettings& st = assembled->st;
  const auto timing = *publication::LeaseTiming::from_settings(st.endpoint_lease_refresh, st.endpoint_lease_ttl);
  // A setting of 3000000000 seconds becomes 2147483647 instead of wrapping to a negative number.
  const auto leeway = static_cast<std::int32_t>(std::min(st.clock_leeway_secs, kMaxLeeway));

  auto node = co_await start_node(*assembled, protocols(in));
  if (!node) co_return std::unexpected(node.error());
  // The slot is shared: the server gets it now, and the surface control made near the end gets the
  // same one, which ties the two together.
  std::shared_ptr<server::LateSlot> late = in.late_surface ? std::make_shared<server::LateSlot>() : nullptr;
  auto built = build_server(in, *node, st, late);
  if (!built) {
    co_await (*node)->shutdown();
    co_return std::unexpected(built.error());
  }
  // Registered before the built-in services and the hooks, so a server hook sees this service too.
  if (auto failed = co_await open_remote_config(in, st, **node, *built)) {
    co_await (*node)->shutdown();
    co_return std::unexpected(std::move(*failed));
  }
  std::shared_ptr<baseline::NodeIdentityHandle> identity = register_builtins(in, *node, *built);
  if (auto failed = finish_server(in, *built)) {
    co_await (*node)->shutdown();
    co_return std::unexpected(std::move(*failed));
  }
  std::vector<baseline::AdvertisedService> advertised;
  // These handles must all be taken before serve(), which consumes the server. Without an identity
  // there is nothing to advertise through, and the list stays empty.
  if (identity) advertised = built->advertise_services(*identity);
  server::Dispatcher dispatcher = built->dispatcher();
  auto calls = built->call_table();
  const auto attributes = built->attribute_store();
  server::ServerHandle handle = std::move(*built).serve();
  std::optional<rt::JoinHandle<void>> listener;
  if (in.listener) listener = (*in.listener)(dispatcher);

  // Publication follows serve(), so calls can already be dispatched when the registry entries
  // appear.
  auto pub = co_await publication::ServerPublication::start(*node, publishables(in, st), st.registry,
                                                            st.manifest_publication, leeway, timing, identity);
  if (!pub) {
    // The server is already serving at this point, so the handle is aborted before the node under
    // it is shut down.
    handle.abort();
    co_await (*node)->shutdown();
    if (listener) listener->detach();
    co_return std::unexpected(pub.error());
  }
  handle.configure_identity(identity);
  (*pub)->configure_drain(*handle.drain(), in.drain_grace.value_or(kDefaultDrainGrace));
  // The exposure's names are advertised before the server reports ready;
  // what cannot be published yet is retried by the advertiser, never fatal.
  std::unique_ptr<exposure::Advertiser> advertiser;
  if (in.expose) {
    std::optional<publication::ExposeLeasePlan> plan;
    // A lease plan is made only when HTTP leases are on, and carries the exposure's protocol as
    // text; http_leases() has no effect without an exposure.
    if (in.http_leases) plan = (*pub)->expose_lease_plan(*node, lossy_text(in.expose->first));
    auto advertising = in.expose->second->advertise(identity, std::move(plan));
    advertiser = co_await std::move(advertising);
  }
  // With a late surface the server is left not ready here. Otherwise readiness goes through the
  // NodeInfo identity, or straight to the leases when NodeInfo is off.
  if (!in.late_surface) {
    if (identity) {
      identity->mark_ready();
    } else {
      co_await (*pub)->leases()->mark_ready();
    }
  }
  auto channel = std::make_shared<server_channel::ServerChannel>(
      server_channel::ServerChannelParts(*node, std::nullopt, st.clock_leeway_secs));
  TAVRIC_INFO(kServerTarget, "velid server started", {"node_id", (*node)->id()});
  std::shared_ptr<surface::SurfaceControl> control;
  if (late) control = std::make_shared<surface::SurfaceControl>(late, st.registry, leeway);
  // The initializers are positional, so their order must match the members of ServerParts.
  ServerParts parts{
      *node, std::move(handle), std::move(dispatcher), std::move(calls), std::move(listener), channel,
      *pub,  control,           std::move(advertiser), identity,         attributes,          std::move(advertised)};
  co_return VelidServer(std::move(parts), std::move(*reaper));
}

VelidServer::~VelidServer() {
  // Empty after shutdown(), so a server that was stopped explicitly is not handed over a second
  // time.
  if (!parts_) return;
  ServerParts parts = std::move(*parts_);
  parts_.reset();
  if (!reaper_) return;  // released here
  // Closed before the hand-over, so the drain is already closed when the destructor returns,
  // however long the rest of the stop takes.
  parts.handle.drain()->close();
  // No completion sender is passed, because a destructor cannot await one.
  std::move(*reaper_).submit(std::move(parts), server_owner::StopMode::Dropped, std::nullopt);
  reaper_.reset();
}

// The reference points into the parts, so it must not be kept past the stop. Calling this after
// shutdown() logs an error and aborts the process.
const node::Node& VelidServer::node() const {
  if (!parts_) {
    TAVRIC_ERROR(kServerTarget, "VelidServer parts are present until it stops");
    std::abort();
  }
  return *parts_->node;
}

rt::Task<void> VelidServer::shutdown() && {
  if (!parts_) co_return;
  // The parts leave the object before the first suspension, so a second call, or the destructor
  // running meanwhile, finds nothing to stop.
  ServerParts parts = std::move(*parts_);
  parts_.reset();
  if (!reaper_) co_return;
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  // The reaper gets the sending end, and the await below resumes when it reports. The received
  // value is ignored, so a stop that ends without one is not passed to the caller as an error.
  std::move(*reaper_).submit(std::move(parts), server_owner::StopMode::Shutdown, std::move(tx));
  reaper_.reset();
  (void)co_await std::move(rx);
}

}  // namespace velid::rpc::runtime
