/*
 * Opens a node's endpoint and sets up what surrounds it: file modes and the address book's linger
 * time. A null configuration is built from defaults and a given one goes through `assemble`, but
 * both take the same path: one bind on the ports of the last run, a second on fresh ports if that
 * fails, then the online wait. That wait ends in an error here, so an endpoint is handed back only
 * when the configuration disables the relay or clears the relay transports.
 */
#include "velid-transport-core/node/node.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/docs/sync/handler.h"
#include "platform/gossip/gossip.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/network_config/network_config.h"

namespace velid_transport_core {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;
using endpoint_builder::RelayMode;

namespace {

constexpr const char* kTarget = "velid_transport_core";

// Callers pass `errno` straight after the failing call, before anything else can overwrite it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

// The ALPNs a node serves when its configuration names none.
std::vector<std::string> node_alpns() {
  std::vector<std::string> alpns = {std::string(monitor::kBlobsAlpn), std::string(monitor::kBlobsZstdAlpn),
                                    std::string(monitor::kGossipAlpn), std::string(monitor::kRpcAlpn)};
  for (const std::string& sync : platform::docs::sync::sync_alpns()) alpns.push_back(sync);
  return alpns;
}

// Turns the platform's bind error into this library's `Error`, so both build paths can pass it on
// unchanged.
Result<std::shared_ptr<p2p::Endpoint>> bind(p2p::Builder& builder) {
  auto ep = builder.bind();
  if (!ep) return std::unexpected(Error::from(ep.error()));
  return *ep;
}

}  // namespace

std::string RelayOnlineTimeout::to_string() const {
  // Whole milliseconds: seconds times 1000 plus the nanoseconds' whole milliseconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // For 1500 ms, `secs` is 1 and the rest is 500,000,000 ns, giving 1000 + 500. A part below one
  // millisecond is dropped.
  const std::uint64_t ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                           static_cast<std::uint64_t>((timeout - secs).count() / 1'000'000);
  return fmt::format(
      "no home relay connection within {} ms (relay: {}); check the relay is reachable, raise online_timeout_ms, or "
      "run direct-only with relay_mode = \"disabled\"",
      ms, fmt::join(relay_urls, ", "));
}

std::string RelayOnlineTimeout::debug() const {
  std::vector<std::string> quoted;
  quoted.reserve(relay_urls.size());
  for (const auto& u : relay_urls) quoted.push_back(network_config::quoted(u));
  return fmt::format("RelayOnlineTimeout {{ relay_urls: [{}], timeout: {}ms }}", fmt::join(quoted, ", "),
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

// `relay` is a reference read after the sleep, so the caller must keep it alive until the task has
// finished; the callers here hold it in their own coroutine frame. The endpoint is shared and
// needs no such care.
rt::Task<Result<void>> wait_online(std::chrono::nanoseconds timeout, std::shared_ptr<p2p::Endpoint> endpoint,
                                   const RelayMode& relay) {
  // The endpoint is online once it holds a connection to its home relay;
  // there is no relay yet, so the wait always runs out.
  if (auto deadline = rt::checked_add(rt::now(), std::chrono::duration_cast<rt::Duration>(timeout))) {
    co_await rt::sleep_until(*deadline);
  } else {
    // The sum did not fit the runtime's clock. Such a timeout means waiting without end, not a
    // deadline that has wrapped into the past.
    co_await rt::sleep_forever();
  }
  // Both the message and the typed source come from this one value, so a caller can read the URLs
  // and timeout without parsing text.
  RelayOnlineTimeout e{relay.urls, timeout};
  // `build_node_endpoint` only passes the error on, so the bound endpoint has to be closed here.
  co_await endpoint->close();
  co_return std::unexpected(Error::with_source(e.to_string(), e));
}

rt::Task<Result<NodeEndpoint>> build_node_endpoint(const CoreEndpointConfig* config,
                                                   const bind_ports::PortReuse* reuse) {
  // Without a reuse record both ports are empty and `have_preferred` is false. A failed bind is
  // then final, since a retry would ask for the same thing.
  const endpoint_config::PreferredPorts preferred = reuse ? reuse->preferred() : endpoint_config::PreferredPorts{};
  const bool have_preferred = preferred.v4 || preferred.v6;
  auto could_not_rebind = [&](const Error& e) {
    TAVRIC_INFO(kTarget, fmt::format("could not re-bind the last bound ports, binding fresh ones: {}", e.message()),
                {"preferred", bind_ports::debug(preferred)});
  };
  if (config == nullptr) {
    const CoreEndpointConfig defaults;
    // Each attempt starts from a new builder, so addresses set for the preferred ports cannot leak
    // into the retry. With no ports given, no bind address is set at all.
    auto preset = [&](const endpoint_config::PreferredPorts& ports) -> Result<std::shared_ptr<p2p::Endpoint>> {
      p2p::Builder b;
      b.alpns(node_alpns()).relay_mode("default");
      if (ports.v4 || ports.v6) {
        auto plan = endpoint_builder::apply_bind_addrs(b, defaults, ports);
        if (!plan) return std::unexpected(plan.error());
      }
      return bind(b);
    };
    auto ep = preset(preferred);
    if (!ep && have_preferred) {
      could_not_rebind(ep.error());
      ep = preset({});
    }
    if (!ep) co_return std::unexpected(ep.error());
    auto relay = endpoint_builder::relay_mode_from_config(defaults);
    auto waiting = wait_online(std::chrono::seconds(30), *ep, *relay);
    auto online = co_await std::move(waiting);
    if (!online) co_return std::unexpected(online.error());
    // A node built from defaults has neither monitor nor hook slot; users of the result must
    // accept both as empty.
    co_return NodeEndpoint{*ep, std::nullopt, nullptr};
  }

  CoreEndpointConfig effective = *config;
  // The defaults fill only an empty list; a list the caller gives is used as it is. The change is
  // made on the copy, not on the caller's configuration.
  if (effective.alpns.empty()) effective.alpns = node_alpns();
  auto relay = endpoint_builder::relay_mode_from_config(effective);
  if (!relay) co_return std::unexpected(relay.error());
  auto assembly = endpoint_builder::assemble(effective, preferred);
  if (!assembly) co_return std::unexpected(assembly.error());
  auto ep = bind(assembly->builder);
  if (!ep && have_preferred) {
    could_not_rebind(ep.error());
    // The first assembly's builder already carries the preferred ports, so a whole new one is
    // made. Its monitor and hook slot replace the old ones too, which keeps them paired with the
    // builder that gets bound.
    assembly = endpoint_builder::assemble(effective, {});
    if (!assembly) co_return std::unexpected(assembly.error());
    ep = bind(assembly->builder);
  }
  if (!ep) co_return std::unexpected(ep.error());
  if (assembly->monitor) assembly->monitor->spawn_sampler(*ep);
  if (effective.enable_mdns) {
    TAVRIC_INFO(kTarget, "local-network (mDNS) address lookup is not supported by this endpoint yet; ignored");
  }
  // `online_timeout_ms` is checked only inside this branch, so a zero does not matter here when no
  // wait is due.
  if (!effective.clear_relay_transports && relay->kind != RelayMode::Kind::Disabled) {
    auto wait = endpoint_builder::positive_duration_from_millis("online_timeout_ms", effective.online_timeout_ms);
    if (!wait) co_return std::unexpected(wait.error());
    auto waiting = wait_online(*wait, *ep, *relay);
    auto online = co_await std::move(waiting);
    if (!online) co_return std::unexpected(online.error());
  }
  co_return NodeEndpoint{*ep, std::move(assembly->monitor), std::move(assembly->hook_slot)};
}

Result<void> harden_dir_private(const std::filesystem::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

Result<void> harden_file_private(const std::filesystem::path& file) {
  if (::chmod(file.c_str(), 0600) != 0) {
    // Only a file may be missing; `harden_dir_private` reports a missing folder as an error.
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  return {};
}

std::chrono::nanoseconds address_book_linger(const CoreEndpointConfig* config) {
  if (config != nullptr) {
    auto plan = network_config::discovery_plan(*config);
    // An invalid plan is not reported here; it falls through to the 3 s below.
    if (plan && plan->mode == network_config::DiscoveryPlan::Mode::None) return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(3);
}

}  // namespace velid_transport_core
