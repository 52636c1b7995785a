/*
 * Starts a node from a configuration and wraps the core node's calls in the framework's own id and
 * error types. Both public starts run one coroutine, which reads the peer tickets, resolves the
 * key file, merges the protocol lists, assembles the core node on disk or in memory, and then adds
 * the tickets in order. A refusal after assembly shuts the node down before the error is returned.
 * The exposure check at the end needs no node: it judges the configuration alone.
 */
#include "velid/node/node.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/docs/sync/handler.h"
#include "platform/log/log.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid-transport-core/topology/address.h"

namespace velid::node {

namespace rt = platform::runtime;
namespace core = velid_transport_core;
using error::Error;

namespace {

constexpr const char* kNodeTarget = "velid::node";

Error invalid(std::string text) { return Error(error::InvalidArgument{std::move(text)}); }

// Checks that refuse before anything is made on disk.
Result<void> check_cache_sizes(const config::VelidConfig& c) {
  // An unset size passes; only an explicit 0 is refused. With both sizes 0, the documents cache is
  // the one named.
  if (c.docs_cache_bytes && *c.docs_cache_bytes == 0)
    return std::unexpected(Error::transport("docs_cache_bytes must be greater than zero"));
  if (c.blobs_cache_bytes && *c.blobs_cache_bytes == 0)
    return std::unexpected(Error::transport("blobs_cache_bytes must be greater than zero"));
  return {};
}

// What the endpoint announces: the configured ALPNs (or, with none, the
// node's own: blobs, gossip, documents sync, RPC), then every protocol the
// starter serves, so that a connection on an extra ALPN is accepted.
std::vector<std::string> announced(const config::VelidConfig& c, const std::vector<std::string>& served) {
  return Node::announced_alpns(c.alpns, served);
}

// `c` is a reference held across a suspension, so the caller's frame must keep the configuration
// alive until this task ends.
rt::Task<Result<core::CoreNode>> assemble(const config::VelidConfig& c, std::vector<std::string> alpns) {
  auto endpoint = c.to_core_endpoint_config();
  // Must read `alpns` before either branch below moves it away. With nothing configured and one
  // extra "x", `alpns` is {"x"} while the endpoint announces the built-in protocols and then "x".
  endpoint.alpns = announced(c, alpns);
  const bool gc = c.blob_gc_interval.has_value();
  // Empty until one branch has awaited its result, which lets both branches fill the same
  // variable.
  std::optional<core::Result<core::CoreNode>> built;
  if (c.data_dir) {
    if (auto ok = check_cache_sizes(c); !ok) co_return std::unexpected(ok.error());
    auto starting =
        core::CoreNode::persistent_with_alpns_and_gc(*c.data_dir, std::move(endpoint), std::move(alpns), gc);
    built.emplace(co_await std::move(starting));
  } else {
    auto starting = core::CoreNode::memory_with_alpns_and_gc(std::move(endpoint), std::move(alpns), gc);
    built.emplace(co_await std::move(starting));
  }
  if (!*built) co_return std::unexpected(Error::transport(std::move(built->error())));
  (*built)->reverse_calls()->set_default(c.answer_calls_on_dialed_connections);
  // The first dereference opens the optional, the second the core's result, already checked for an
  // error above.
  co_return std::move(**built);
}

// Takes its arguments by value, so the coroutine frame owns them through every suspension;
// `assemble` borrows `c` from here.
rt::Task<Result<std::shared_ptr<Node>>> start_inner(config::VelidConfig c, std::vector<std::string> extra,
                                                    Node::TicketAdder add_ticket) {
  // Comes before the key file step, so an unusable ticket ends the start without touching that
  // file.
  auto tickets = c.peer_tickets();
  if (!tickets) co_return std::unexpected(tickets.error());
  // Has to precede `assemble`, which derives the endpoint settings from the same `c`.
  if (auto key = c.resolve_secret_key_file(); !key) co_return std::unexpected(key.error());
  auto alpns = Node::alpn_list(c.alpns, extra);
  auto assembling = assemble(c, std::move(alpns));
  auto core_node = co_await std::move(assembling);
  if (!core_node) co_return std::unexpected(core_node.error());
  auto node = std::make_shared<Node>(std::move(*core_node));
  for (std::size_t i = 0; i < tickets->size(); ++i) {
    // Only success counts here; the returned id text is dropped.
    if (add_ticket(*node, (*tickets)[i])) continue;
    // Awaited before the error goes out, so the caller never gets a failure while the node it
    // cannot reach is still running. The index in the text counts from 0: a refused second ticket
    // is "entry 1".
    auto closing = node->shutdown();
    co_await std::move(closing);
    co_return std::unexpected(invalid(fmt::format("peer_addrs entry {}: its address material was refused", i)));
  }
  co_return node;
}

// Text that does not parse counts as not loopback, so a mistyped address leads to the warning
// rather than to silence.
bool loopback_text(const std::string& text) {
  auto addr = core::topology::SocketAddr::parse(text);
  if (!addr) return false;
  if (addr->ip.v4) return addr->ip.bytes[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return addr->ip.bytes == one;
}

}  // namespace

std::vector<std::string> Node::announced_alpns(const std::vector<std::string>& configured,
                                               const std::vector<std::string>& served) {
  std::vector<std::string> base = configured;
  // A configured list replaces the built-in protocols instead of extending them; `served` is
  // appended in both cases.
  if (base.empty()) {
    base = {std::string(core::monitor::kBlobsAlpn), std::string(core::monitor::kBlobsZstdAlpn),
            std::string(core::monitor::kGossipAlpn), std::string(core::monitor::kRpcAlpn)};
    for (const std::string& sync : platform::docs::sync::sync_alpns()) base.push_back(sync);
  }
  return alpn_list(base, served);
}

std::vector<std::string> Node::alpn_list(const std::vector<std::string>& configured,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> out = configured;
  for (const auto& a : extra) {
    // Searches the growing `out`, so an extra repeated in `extra` is added once, while repeats
    // inside `configured` stay as they are.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// The whole start-up is one large suspended computation: it lives in its own
// heap frame, not in the caller's.
rt::Task<Result<std::shared_ptr<Node>>> Node::start_with_alpns(config::VelidConfig config,
                                                               std::vector<std::string> extra_alpns) {
  auto starting = start_inner(std::move(config), std::move(extra_alpns),
                              [](const Node& node, const ticket::Ticket& t) { return node.add_ticket_addr(t); });
  co_return co_await std::move(starting);
}

rt::Task<Result<std::shared_ptr<Node>>> Node::start_with_ticket_adder(config::VelidConfig config,
                                                                      std::vector<std::string> extra_alpns,
                                                                      TicketAdder add_ticket) {
  auto starting = start_inner(std::move(config), std::move(extra_alpns), std::move(add_ticket));
  co_return co_await std::move(starting);
}

id::NodeAddr Node::addr() const {
  auto a = core_.node_addr_info();
  return id::NodeAddr{std::move(a.endpoint_id), std::move(a.direct_addresses), std::move(a.relay_url)};
}

Result<id::Bytes32> Node::export_secret_key() const {
  const auto key = core_.export_secret_key();
  // Guards the copy below, which checks no bounds: a longer key would run past the 32-byte array,
  // a shorter one would leave zeros at its end.
  if (key.size() != 32) return std::unexpected(invalid("secret key is not 32 bytes"));
  id::Bytes32 out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

Result<void> Node::add_node_addr(const id::NodeAddr& addr) const {
  if (auto ok = core_.add_node_addr_info(addr.to_core()); !ok) return std::unexpected(Error::transport(ok.error()));
  return {};
}

Result<std::string> Node::add_ticket_addr(const ticket::Ticket& t) const {
  id::NodeAddr addr = t.to_node_addr();
  std::string id = addr.node_id;
  if (auto ok = add_node_addr(addr); !ok) return std::unexpected(ok.error());
  return id;
}

rt::Task<Result<core::CoreConnection>> Node::rpc_connect(std::string node_id) const {
  // Uses the node-wide setting; the other method lets one dial differ from it.
  auto dialling = rpc_connect_with_answer_calls(std::move(node_id), core_.answer_calls_on_dialed_connections());
  co_return co_await std::move(dialling);
}

rt::Task<Result<core::CoreConnection>> Node::rpc_connect_with_answer_calls(std::string node_id,
                                                                           bool answer_calls) const {
  auto client = core_.net_client();
  auto dialling = client.connect_with_answer_calls(std::move(node_id), "velid/1", answer_calls);
  auto conn = co_await std::move(dialling);
  if (!conn) co_return std::unexpected(Error::transport(std::move(conn.error())));
  co_return std::move(*conn);
}

// Writes `*relay` before any return, so the field is valid even when enrollment makes the answer
// false. The pointer must not be null.
bool unenrolled_exposure(const config::VelidConfig& c, bool enrollment, bool* relay) {
  *relay = c.relay.kind != config::RelayMode::Kind::Disabled;
  if (enrollment) return false;
  const auto& t = c.transport;
  const bool quiet =
      t.bind_addr && loopback_text(*t.bind_addr) && (!t.bind_addr_v6 || loopback_text(*t.bind_addr_v6)) && !*relay;
  return !quiet;
}

void warn_if_unenrolled_exposure(const config::VelidConfig& config, bool enrollment) {
  bool relay = false;
  if (!unenrolled_exposure(config, enrollment, &relay)) return;
  TAVRIC_WARN(kNodeTarget,
              "no enrollment: any peer that can reach this node can call its services, fetch blobs and join gossip; "
              "configure [enrollment] or bind to loopback with relay disabled",
              {"relay", relay});
}

}  // namespace velid::node
