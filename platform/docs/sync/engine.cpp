/*
 * Keeps documents in step with their peers: it runs sync sessions, fetches the values that
 * received entries name, and turns gossip neighbours and hints into further syncs. Tasks and
 * engine meet in one shared block under a mutex, which tasks hold by shared_ptr. Sessions started
 * here and those served by the SyncHandler both lead to fetch_content, which may then tell the
 * document that its content is ready. Joining gossip adds two long-running tasks, one reacting to
 * the topic and one announcing local writes. Shutdown stops these first and then waits for the
 * remaining work.
 */
#include "platform/docs/sync/engine.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/blake3.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::docs::sync {

// The mutex guards the flag and the collections. It is not recursive, so is_closed and add_peer
// must not be called while it is held.
struct Engine::Shared {
  mutable std::mutex mu;
  bool closed = false;
  std::map<NamespaceId, std::set<p2p::EndpointId>> peers;
  // Sync and fetch tasks, kept until wait_idle takes them out and awaits them.
  std::vector<runtime::JoinHandle<void>> running;
  // Documents whose held entries were checked for values missing here, once
  // per engine: a node stopped before its values arrived fetches them later.
  std::set<NamespaceId> swept;
  std::vector<runtime::JoinHandle<void>> watching;  // gossip tasks, aborted at shutdown
  std::vector<gossip::Topic> topics;
  // Summed over all fetches running for a document, so one that ends early does not report while
  // another is still at work.
  std::map<NamespaceId, std::size_t> fetching;  // values being fetched, per document
  // This and the three settings below are set in the Engine constructor and read without the lock
  // from then on.
  FetchFn fetch;
  std::size_t fetch_attempts = 1;
  std::chrono::nanoseconds fetch_timeout{};
  std::chrono::milliseconds fetch_retry_delay{};

  bool is_closed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  void add_peer(const NamespaceId& ns, const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    peers[ns].insert(peer);
  }
};

namespace {

// Fetches the values `stats` names that are missing here, from `peer`; on a
// document's first sync in this engine, those of every entry held too.
runtime::Task<void> fetch_content(std::shared_ptr<Engine::Shared> shared, Doc doc, p2p::EndpointId peer,
                                  std::vector<ContentHash> hashes) {
  if (!shared->fetch) co_return;
  bool sweep = false;
  {
    std::lock_guard lock(shared->mu);
    // insert reports true just for the first caller, so two syncs running at once cannot both
    // sweep the same document.
    sweep = shared->swept.insert(doc.id()).second;
  }
  if (sweep) {
    if (auto held = doc.query_prefix({}, {})) {
      for (const Entry& e : *held) hashes.push_back(e.hash);
    }
  }
  std::vector<ContentHash> missing;
  for (const ContentHash& h : hashes) {
    auto status = doc.content_status(h);
    // Partial values count as missing too. A hash whose status cannot be read is left out.
    if (status && *status != ContentStatus::complete) missing.push_back(h);
  }
  // unique drops only neighbouring duplicates, so the sort must come first. Hashes h2, h1, h2
  // become h1, h2 and are counted as 2, not 3.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  if (missing.empty()) co_return;
  {
    // The block releases the lock before the first co_await below, so it is never held while the
    // task is suspended.
    std::lock_guard lock(shared->mu);
    shared->fetching[doc.id()] += missing.size();
  }
  // Each round asks for what the last one did not get; a value never got
  // leaves the document without its AllPendingContentReady.
  std::vector<ContentHash> left = missing;
  for (std::size_t round = 0; round < shared->fetch_attempts && !left.empty(); ++round) {
    if (round > 0) {
      if (shared->is_closed()) break;
      // The pause grows with the round: with three attempts there is none before the first, one
      // delay before the second and two before the third.
      co_await runtime::sleep(shared->fetch_retry_delay * static_cast<int>(round));
    }
    std::vector<ContentHash> failed;
    for (const ContentHash& h : left) {
      // The time limit applies to each value in each round. A timeout and a failed fetch are
      // treated alike and queued for the next round.
      auto got = co_await runtime::timeout(shared->fetch_timeout, shared->fetch(h, peer));
      if (!got || !*got) failed.push_back(h);
    }
    left = std::move(failed);
  }
  bool all_ready = false;
  {
    std::lock_guard lock(shared->mu);
    std::size_t& fetching = shared->fetching[doc.id()];
    // The full number added earlier comes off even if some values failed. With fetches of 3 and 2
    // running, the first to end leaves a count above zero and stays silent.
    fetching -= missing.size();
    all_ready = fetching == 0 && left.empty();
  }
  // Called after the lock is released, so whatever the report sets off can take it.
  if (all_ready) (void)doc.report_all_content_ready();
}

}  // namespace

// Splits at the first '@' and keeps the rest as the address without checking it. "id@" and text
// with no '@' give nullopt.
std::optional<TicketPeer> parse_ticket_peer(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at + 1 == text.size()) return std::nullopt;
  auto id = p2p::EndpointId::parse(text.substr(0, at));
  if (!id) return std::nullopt;
  return TicketPeer{*id, std::string(text.substr(at + 1))};
}

// Members are initialised in the order they are declared, so store_, options_ and shared_ must
// precede handler_. The handler's callbacks capture the shared block and not the engine itself.
Engine::Engine(std::shared_ptr<p2p::Endpoint> endpoint, Store& store, EngineOptions options,
               std::shared_ptr<gossip::Gossip> gossip)
    : endpoint_(std::move(endpoint)),
      store_(store),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      handler_(std::make_shared<SyncHandler>(
          store, options_.sync,
          [shared = shared_](const NamespaceId& ns, const p2p::EndpointId& peer) { shared->add_peer(ns, peer); },
          [shared = shared_](const Doc& doc, const p2p::EndpointId& peer, const SessionStats& stats) {
            if (!shared->fetch) return;
            auto task = runtime::spawn(fetch_content(shared, doc, peer, stats.content_received));
            std::lock_guard lock(shared->mu);
            shared->running.push_back(std::move(task));
          })),
      gossip_(std::move(gossip)) {
  shared_->fetch = options_.fetch_content;
  // Zero attempts would skip the fetch loop altogether, so 0 becomes 1.
  shared_->fetch_attempts = std::max<std::size_t>(1, options_.fetch_attempts);
  shared_->fetch_timeout = options_.fetch_timeout;
  shared_->fetch_retry_delay = options_.fetch_retry_delay;
}

Engine::~Engine() {
  std::lock_guard lock(shared_->mu);
  // The topic watcher runs as a member of this engine, so it is aborted here. Sync and fetch tasks
  // carry their own pointers instead.
  for (auto& h : shared_->watching) h.abort();
}

crypto::Bytes gossip_topic_of(const NamespaceId& doc) {
  // Every node must use this exact context string, or nodes holding the same document would end up
  // on different topics. The keyed state is built once and copied for each call, as update changes
  // it.
  static const crypto::Blake3Hasher base = crypto::Blake3Hasher::derive_key("tavric-docs gossip topic v1");
  crypto::Blake3Hasher h = base;
  const auto t = h.update(doc.view()).finalize();
  return {t.begin(), t.end()};
}

namespace {

// One hint per burst of local writes: this node's id, for the swarm to sync with.
runtime::Task<void> hint_writes(gossip::Topic topic, runtime::broadcast::Receiver<Event> events, crypto::Bytes self,
                                std::chrono::milliseconds delay) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev && !ev.error().is_lagged()) co_return;  // lagged: a burst of writes, most likely
    // Only writes made here are announced; entries taken from peers cause no hint.
    if (ev && !std::holds_alternative<LocalInsert>(*ev)) continue;
    co_await runtime::sleep(delay);
    // Drains what gathered during the delay, so ten writes in that time give one hint. A lag
    // report also just means more to drain.
    for (;;) {
      auto more = events.try_recv();
      if (!more && !more.error().is_lagged()) break;
    }
    // The broadcast consumes its argument, and self is needed again for the next burst.
    crypto::Bytes hint = self;
    auto sent = co_await topic.broadcast(std::move(hint));
    if (!sent) co_return;
  }
}

}  // namespace

runtime::Task<void> Engine::watch_topic(Doc doc, gossip::Topic topic,
                                        runtime::broadcast::Receiver<gossip::Event> events) {
  std::set<p2p::EndpointId> known;
  auto came = [&](const p2p::EndpointId& peer) {
    // The same peer can appear in the neighbour list and again as a queued event; it is reported
    // and synced once.
    if (!known.insert(peer).second) return;
    (void)doc.report_neighbour(peer_id_of(peer), true);
    (void)start_sync(doc, {peer});
  };
  // The event subscription was taken before this list is read, so a neighbour that comes up in
  // between is in the queue and not lost.
  for (const p2p::EndpointId& peer : topic.neighbours()) came(peer);
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) {
      if (ev.error().is_lagged()) continue;
      co_return;
    }
    if (auto* up = std::get_if<gossip::NeighbourUp>(&*ev)) {
      came(up->peer);
    } else if (auto* down = std::get_if<gossip::NeighbourDown>(&*ev)) {
      // Forgetting the peer lets it be reported and synced again when it returns.
      if (known.erase(down->peer) != 0) (void)doc.report_neighbour(peer_id_of(down->peer), false);
    } else if (auto* hint = std::get_if<gossip::Received>(&*ev)) {
      std::vector<p2p::EndpointId> peers;
      peers.push_back(hint->delivered_from);
      auto origin = p2p::EndpointId::from_bytes(hint->content);
      // If A writes and B passes the hint to C, C syncs with both B and A. Content that is no
      // valid id leaves just the deliverer.
      if (origin && *origin != hint->delivered_from && *origin != endpoint_->id()) peers.push_back(*origin);
      (void)start_sync(doc, peers);
    }
  }
}

runtime::Task<Result<void>> Engine::join_gossip(Doc doc, std::vector<p2p::EndpointId> bootstrap) {
  if (!gossip_) co_return fail(ErrorCode::invalid_input, "The document engine has no gossip layer.");
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) co_return fail(ErrorCode::closed, "The document engine is shut down.");
  }
  // Subscribed before the topic is awaited, so writes made while joining are queued for the hint
  // task.
  auto doc_events = doc.subscribe();
  if (!doc_events) co_return std::unexpected(doc_events.error());
  const crypto::Bytes topic_bytes = gossip_topic_of(doc.id());
  auto topic = co_await gossip_->subscribe_unjoined(topic_bytes, std::move(bootstrap));
  if (!topic)
    co_return fail(ErrorCode::closed, "The document's gossip topic could not be joined: " + topic.error().message);
  auto topic_events = topic->subscribe();
  const p2p::EndpointId me = endpoint_->id();
  const crypto::Bytes self(me.bytes().begin(), me.bytes().end());
  std::lock_guard lock(shared_->mu);
  shared_->topics.push_back(*topic);
  shared_->watching.push_back(runtime::spawn(watch_topic(doc, *topic, std::move(topic_events))));
  shared_->watching.push_back(runtime::spawn(hint_writes(*topic, std::move(*doc_events), self, options_.hint_delay)));
  co_return Result<void>{};
}

// Returns once the sessions are spawned; how they end is not reported to the caller. An empty peer
// list succeeds and starts nothing.
Result<void> Engine::start_sync(const Doc& doc, const std::vector<p2p::EndpointId>& peers) {
  if (doc.is_closed()) return fail(ErrorCode::closed, "The document is closed.");
  // The closed check and the additions share one lock, so no sync can slip in here after shutdown
  // has set the flag.
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return fail(ErrorCode::closed, "The document engine is shut down.");
  for (const p2p::EndpointId& peer : peers) {
    shared_->peers[doc.id()].insert(peer);
    // Everything is passed as a parameter because the coroutine keeps copies of those. Captures
    // would live in the temporary lambda, which is gone after this statement.
    shared_->running.push_back(runtime::spawn([](std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<Shared> shared,
                                                 Doc d, p2p::EndpointId p, SyncOptions o) -> runtime::Task<void> {
      auto stats = co_await sync_with(*ep, d, p, o);
      if (stats) co_await fetch_content(shared, d, p, std::move(stats->content_received));
    }(endpoint_, shared_, doc, peer, options_.sync)));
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
    // Addresses beyond the limit are dropped without an error.
    if (t.addresses.size() == kMaxTicketAddresses) break;
    // Builds the id@address form that parse_ticket_peer takes apart on import.
    std::string named = id;
    named += '@';
    named += addr;
    t.addresses.push_back(std::move(named));
  }
  return t;
}

runtime::Task<Result<Doc>> Engine::import_ticket(std::string ticket_text) {
  auto ticket = DocTicket::parse(ticket_text);
  if (!ticket) co_return std::unexpected(ticket.error());
  // The job copies what it reads: a cancelled import drops this frame while the job may still run.
  auto import = [&store = store_, capability = ticket->capability] { return store.import_namespace(capability); };
  auto joined = co_await runtime::spawn_blocking(std::move(import));
  // The outer result tells whether the job ran, the inner one what the store answered; the store's
  // own error is passed on as it is.
  if (!joined) co_return fail(ErrorCode::io, "The ticket's document could not be imported: " + joined.error().text());
  if (!*joined) co_return std::unexpected(joined->error());
  std::vector<p2p::EndpointId> peers;
  for (const std::string& address : ticket->addresses) {
    auto peer = parse_ticket_peer(address);
    // Addresses that do not parse are skipped instead of failing the import, and so are this
    // node's own.
    if (!peer || peer->id == endpoint_->id()) continue;
    (void)endpoint_->add_address(peer->id, peer->address);
    // A peer listed with two addresses has both added to the endpoint but is synced with once.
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
      // Swapping the list out frees the lock during the waits. Tasks added meanwhile land in the
      // emptied list, and the loop runs again until it finds none.
      running.swap(shared_->running);
    }
    if (running.empty()) co_return;
    for (auto& h : running) (void)co_await h;
  }
}

runtime::Task<void> Engine::shutdown() {
  std::vector<runtime::JoinHandle<void>> watching;
  std::vector<gossip::Topic> topics;
  {
    std::lock_guard lock(shared_->mu);
    // Set first, so that start_sync refuses new work and fetches stop before their next retry
    // round; otherwise the wait at the end could go on.
    shared_->closed = true;
    watching.swap(shared_->watching);
    topics.swap(shared_->topics);
  }
  // All watchers are told to stop before any is awaited, and they have ended by the time their
  // topics are closed.
  for (auto& h : watching) h.abort();
  for (auto& h : watching) (void)co_await h;
  for (auto& t : topics) t.close();
  // Sync and fetch tasks are not aborted but left to finish.
  co_await wait_idle();
}

}  // namespace platform::docs::sync
