#include "platform/docs/sync/engine.h"

#include <utility>

#include "platform/runtime/blocking_pool.h"

namespace platform::docs::sync {

struct Engine::Shared {
  mutable std::mutex mu;
  bool closed = false;
  std::map<NamespaceId, std::set<p2p::EndpointId>> peers;
  std::vector<runtime::JoinHandle<void>> running;

  void add_peer(const NamespaceId& ns, const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    peers[ns].insert(peer);
  }
};

std::optional<TicketPeer> parse_ticket_peer(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at + 1 == text.size()) return std::nullopt;
  auto id = p2p::EndpointId::parse(text.substr(0, at));
  if (!id) return std::nullopt;
  return TicketPeer{*id, std::string(text.substr(at + 1))};
}

Engine::Engine(std::shared_ptr<p2p::Endpoint> endpoint, Store& store, EngineOptions options)
    : endpoint_(std::move(endpoint)),
      store_(store),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      handler_(std::make_shared<SyncHandler>(
          store, options_.sync,
          [shared = shared_](const NamespaceId& ns, const p2p::EndpointId& peer) { shared->add_peer(ns, peer); })) {}

Engine::~Engine() = default;

Result<void> Engine::start_sync(const Doc& doc, const std::vector<p2p::EndpointId>& peers) {
  if (doc.is_closed()) return fail(ErrorCode::closed, "The document is closed.");
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return fail(ErrorCode::closed, "The document engine is shut down.");
  for (const p2p::EndpointId& peer : peers) {
    shared_->peers[doc.id()].insert(peer);
    shared_->running.push_back(runtime::spawn(
        [](std::shared_ptr<p2p::Endpoint> ep, Doc d, p2p::EndpointId p, SyncOptions o) -> runtime::Task<void> {
          (void)co_await sync_with(*ep, d, p, o);
        }(endpoint_, doc, peer, options_.sync)));
  }
  return {};
}

std::vector<p2p::EndpointId> Engine::sync_peers(const NamespaceId& doc) const {
  std::lock_guard lock(shared_->mu);
  const auto it = shared_->peers.find(doc);
  if (it == shared_->peers.end()) return {};
  return {it->second.begin(), it->second.end()};
}

Result<DocTicket> Engine::share(const Doc& doc, CapabilityKind kind) const {
  auto capability = doc.share_capability(kind);
  if (!capability) return std::unexpected(capability.error());
  DocTicket t{std::move(*capability), {}};
  const std::string id = endpoint_->id().to_string();
  for (const std::string& addr : endpoint_->bound_sockets()) {
    if (t.addresses.size() == kMaxTicketAddresses) break;
    t.addresses.push_back(id + "@" + addr);
  }
  return t;
}

runtime::Task<Result<Doc>> Engine::import_ticket(std::string ticket_text) {
  auto ticket = DocTicket::parse(ticket_text);
  if (!ticket) co_return std::unexpected(ticket.error());
  const Capability& capability = ticket->capability;
  auto joined = co_await runtime::spawn_blocking([this, &capability] { return store_.import_namespace(capability); });
  if (!joined) co_return fail(ErrorCode::io, "The ticket's document could not be imported: " + joined.error().text());
  if (!*joined) co_return std::unexpected(joined->error());
  std::vector<p2p::EndpointId> peers;
  for (const std::string& address : ticket->addresses) {
    auto peer = parse_ticket_peer(address);
    if (!peer || peer->id == endpoint_->id()) continue;
    (void)endpoint_->add_address(peer->id, peer->address);
    if (std::find(peers.begin(), peers.end(), peer->id) == peers.end()) peers.push_back(peer->id);
  }
  Doc doc = std::move(**joined);
  if (auto started = start_sync(doc, peers); !started) co_return std::unexpected(started.error());
  co_return doc;
}

runtime::Task<void> Engine::wait_idle() {
  for (;;) {
    std::vector<runtime::JoinHandle<void>> running;
    {
      std::lock_guard lock(shared_->mu);
      running.swap(shared_->running);
    }
    if (running.empty()) co_return;
    for (auto& h : running) (void)co_await h;
  }
}

runtime::Task<void> Engine::shutdown() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  co_await wait_idle();
}

}  // namespace platform::docs::sync
