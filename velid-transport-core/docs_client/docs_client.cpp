/*
 * Joins shared namespaces and wraps each one in a document handle that can delete, query and sync.
 * Blocking store calls run on a blocking pool, and their two layers of errors are flattened into
 * one Result. Syncs go through a keeper that is made on first use and shared by copies of the
 * handle; the keeper calls the engine through a stored start function. Waiting for replicas means
 * listening to the document's own event stream, so the subscription has to exist before the sync
 * is asked for.
 */
#include "velid-transport-core/docs_client/docs_client.h"

#include <fmt/format.h>

#include <set>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/doc_sync/keeper.h"

namespace velid_transport_core {

namespace rt = platform::runtime;
namespace pd = platform::docs;
namespace p2p = platform::p2p;

namespace {

// Every document's keeper runs under these.
doc_sync::SyncPolicy keeper_policy() {
  // Under these values Retries waits 2, 4, 8 and 16 s after the first four failures, then 30 s,
  // since 32 s is over the maximum.
  return {.capacity = 64,
          .base_delay = std::chrono::seconds(1),
          .max_delay = std::chrono::seconds(30),
          .handoff_timeout = std::chrono::seconds(10)};
}

template <typename T>
Result<T> joined(rt::JoinResult<T> r, std::string_view what) {
  // Covers only a job that did not run to its end. T is itself the store's result, so callers
  // check twice: first this error, then the one inside the value.
  if (!r) return fail(fmt::format("{} did not finish", what));
  return std::move(*r);
}

// The store's blocking calls, made into jobs outside the coroutines: g++ 12
// copies a lambda's captures of a coroutine's locals bit for bit.
auto delete_job(const pd::Doc& doc, const pd::AuthorId& author, const std::vector<std::uint8_t>& prefix) {
  return [doc = doc, author = author, prefix = prefix]() mutable { return doc.del(author, prefix); };
}
auto query_job(const pd::Doc& doc, const std::vector<std::uint8_t>& prefix, const pd::QueryOptions& options) {
  return [doc = doc, prefix = prefix, options = options]() mutable { return doc.query_prefix(prefix, options); };
}
auto list_job(const std::shared_ptr<pd::Store>& store) {
  return [store] { return store->list_namespaces(); };
}

// Outside the coroutines: the namespace id lives on the stack only.
Result<pd::Doc> import_for_reading(pd::Store& store, const pd::NamespaceId& ns) {
  auto doc = store.import_namespace(pd::Capability::read(ns));
  if (!doc) return fail(doc.error().message);
  return std::move(*doc);
}

// Where a joined peer is reached: what the book knows of it, else this
// node's relay. Merged into the book, so a rejoin changes nothing.
void learn_peer(const address_book::AddressBook& book, const p2p::EndpointId& peer,
                const std::function<std::optional<std::string>()>& own_relay_url) {
  // Three outcomes: a known peer keeps its booked addresses, an unknown one gets this node's
  // relay, and with no relay either the entry carries the id alone. A known peer with no addresses
  // does not fall back to the relay.
  EndpointAddr addr{.id = peer, .addrs = {}};
  if (auto known = book.get(peer)) {
    addr.addrs.insert(known->addrs.begin(), known->addrs.end());
  } else if (own_relay_url) {
    if (auto relay = own_relay_url())
      addr.addrs.insert(TransportAddr{.kind = TransportAddr::Kind::Relay, .relay_url = *relay});
  }
  (void)book.add(addr);
}

}  // namespace

// Empty until the first successful start_sync. The mutex guards the making of the keeper, not its
// later use.
struct CoreDoc::KeeperCell {
  rt::Mutex<std::optional<doc_sync::SyncKeeper>> keeper;
};

struct CoreDocEventReceiver::Inner {
  explicit Inner(rt::broadcast::Receiver<pd::Event> r) : rx(std::move(r)) {}
  rt::Mutex<rt::broadcast::Receiver<pd::Event>> rx;
};

CoreDocEventReceiver::CoreDocEventReceiver(rt::broadcast::Receiver<pd::Event> rx)
    : inner_(std::make_shared<Inner>(std::move(rx))) {}

rt::Task<CoreDocEventReceiver::Item> CoreDocEventReceiver::recv() const {
  // The local copy keeps the stream and its lock alive while this coroutine waits, even if the
  // receiver object is gone by then. The guard is held across the wait, so a second recv queues
  // behind the first.
  auto inner = inner_;
  auto guard = co_await inner->rx.lock();
  co_return co_await guard->recv();
}

CoreDocEntry CoreDocEntry::from(const pd::Entry& e) {
  return {.author = e.author.to_hex(),
          .key = e.key,
          .content_hash = e.hash.to_hex(),
          .content_len = e.len,
          .timestamp = e.timestamp};
}

// The keeper cell is allocated here, still empty, so copies taken before the first sync share it
// too. Making it later would give each such copy a keeper of its own.
CoreDoc::CoreDoc(pd::Doc doc, std::shared_ptr<platform::blobs::Store> blobs, p2p::SecretKey node_key, StartSyncFn start)
    : doc_(std::move(doc)),
      blobs_(std::move(blobs)),
      sync_keeper_(std::make_shared<KeeperCell>()),
      node_key_(std::move(node_key)),
      start_(std::move(start)) {}

std::string CoreDoc::doc_id() const { return doc_.id().to_hex(); }

std::expected<registry::SignedHint, registry::HintError> CoreDoc::sign_registry_hint(const registry::GossipEvent& event,
                                                                                     std::int64_t lease_seq) const {
  return registry::sign_hint(event, lease_seq, node_key_);
}

rt::Task<Result<std::uint64_t>> CoreDoc::del(std::string author, std::vector<std::uint8_t> prefix) const {
  // A malformed author id fails here, before a job is queued or the store is touched.
  auto id = pd::parse_author_id(author);
  if (!id) co_return fail(id.error().message);
  auto r = co_await rt::spawn_blocking(delete_job(doc_, *id, prefix));
  auto removed = joined(std::move(r), "the delete");
  if (!removed) co_return std::unexpected(removed.error());
  if (!*removed) co_return fail(removed->error().message);
  co_return **removed;
}

rt::Task<Result<std::vector<CoreDocEntry>>> CoreDoc::query_key_prefix(std::vector<std::uint8_t> prefix,
                                                                      std::optional<std::uint64_t> limit) const {
  pd::QueryOptions options;
  // Without a limit the default of QueryOptions stands.
  if (limit) options.limit = static_cast<std::size_t>(*limit);
  auto r = co_await rt::spawn_blocking(query_job(doc_, prefix, options));
  auto entries = joined(std::move(r), "the query");
  if (!entries) co_return std::unexpected(entries.error());
  if (!*entries) co_return fail(entries->error().message);
  std::vector<CoreDocEntry> out;
  out.reserve((*entries)->size());
  for (const auto& e : **entries) out.push_back(CoreDocEntry::from(e));
  co_return out;
}

rt::Task<Result<void>> CoreDoc::start_sync(std::vector<std::string> peers) const {
  // Holds the cell for the whole call, because the keeper pointer taken below points into it and
  // is used after the lock is released.
  auto cell = sync_keeper_;
  doc_sync::SyncKeeper* keeper = nullptr;
  {
    // The lock stays held while the keeper starts, so two first calls at once cannot make two
    // keepers: the second waits and finds the first one's. It is released before the request, so a
    // slow request does not block other callers.
    auto guard = co_await cell->keeper.lock();
    if (!guard->has_value()) {
      StartSyncFn start = start_;
      doc_sync::StartSyncFn fn = [start](const pd::Doc& d, const doc_sync::Peers& p) { return start(d, p); };
      auto made =
          co_await doc_sync::SyncKeeper::start(doc_, node_key_.public_id().to_string(), std::move(fn), keeper_policy());
      if (!made) co_return fail(made.error());  // the cell stays empty: the next call tries again
      guard->emplace(std::move(*made));
    }
    keeper = &**guard;  // set once, never reset: valid while the cell lives
  }
  auto r = co_await keeper->request(std::move(peers));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

rt::Task<Result<void>> CoreDoc::await_replicas(std::vector<p2p::EndpointId> awaited_ids) const {
  if (doc_.is_closed()) co_return fail("the document is closed");
  pd::Doc doc = doc_;
  // Subscribed before the sync is asked for; a round that finished in between would otherwise go
  // unseen and the loop would wait for it until the time limit.
  auto sub = doc.subscribe();
  if (!sub) co_return fail(sub.error().message);
  std::vector<std::string> texts;
  texts.reserve(awaited_ids.size());
  for (const auto& id : awaited_ids) texts.push_back(id.to_string());
  if (auto started = co_await start_sync(std::move(texts)); !started) co_return started;
  std::set<p2p::EndpointId> awaited(awaited_ids.begin(), awaited_ids.end());
  while (!awaited.empty()) {
    auto ev = co_await sub->recv();
    if (!ev) {
      if (ev.error().is_closed()) co_return fail("policy replica sync stream ended");
      // One of the skipped events may have been an awaited finish, so waiting on could hang; the
      // call fails instead.
      co_return fail(fmt::format("policy replica sync missed {} document events", ev.error().skipped));
    }
    const auto* finished = std::get_if<pd::SyncFinished>(&*ev);
    if (finished == nullptr) continue;
    auto peer = p2p::EndpointId::from_bytes(finished->peer.bytes);
    // Events from other peers, and from replicas already ticked off, are passed over. Awaiting A
    // and B, the sequence A ok, A failed, B ok still succeeds.
    if (!peer || !awaited.contains(*peer)) continue;
    // One failed round of a replica still awaited ends the whole wait, without waiting for a later
    // retry.
    if (!finished->outcome.ok()) co_return fail("policy replica sync failed: " + finished->outcome.error);
    awaited.erase(*peer);
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> CoreDoc::sync_with_timeout(std::vector<std::string> peers,
                                                  std::chrono::nanoseconds timeout) const {
  // The set drops duplicates, so A, A, B waits for two replicas. One unreadable id fails the call
  // before any sync starts.
  std::set<p2p::EndpointId> awaited;
  for (const auto& text : peers) {
    auto id = p2p::EndpointId::parse(text);
    if (!id) co_return fail(id.error().message);
    awaited.insert(*id);
  }
  // With nothing to wait for, await_replicas would report success at once, so an empty list is
  // refused here.
  if (awaited.empty()) co_return fail("policy publication requires at least one replica");
  std::vector<p2p::EndpointId> ids(awaited.begin(), awaited.end());
  // The limit covers the whole of await_replicas, including making the keeper on first use. The
  // outer result tells only whether time ran out; the inner one is the outcome of the wait. A
  // keeper already in the cell stays there after a time-out.
  auto done = co_await rt::timeout(timeout, await_replicas(std::move(ids)));
  if (!done) co_return fail("policy replica sync deadline exceeded; publication refused");
  co_return std::move(*done);
}

rt::Task<Result<std::pair<CoreDoc, CoreDocEventReceiver>>> CoreDocsClient::join_and_subscribe_namespace(
    std::string namespace_id, std::string peer) const {
  // The namespace id first: a bad one fails the join before the peer is
  // looked at or the address book is touched.
  auto ns = pd::parse_namespace_id(namespace_id);  // the hex reader's error, or the 32-byte one
  if (!ns) co_return fail(ns.error().message);
  auto peer_id = p2p::EndpointId::parse(peer);
  if (!peer_id) co_return fail(peer_id.error().message);

  if (address_book) learn_peer(*address_book, *peer_id, own_relay_url);

  auto imported = import_for_reading(*docs, *ns);
  if (!imported) co_return std::unexpected(imported.error());
  if (imported->is_closed()) co_return fail("the document is closed");
  // Taken before the first sync starts, so the receiver handed to the caller also sees the events
  // of that sync.
  auto sub = imported->subscribe();
  if (!sub) co_return fail(sub.error().message);

  // The start function owns a share of the engine, so a document handle keeps the engine object
  // alive even after the client is gone.
  std::shared_ptr<pd::sync::Engine> eng = engine;
  CoreDoc::StartSyncFn start = [eng](const pd::Doc& d,
                                     const std::vector<p2p::EndpointId>& peers) -> std::expected<void, std::string> {
    auto r = eng->start_sync(d, peers);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  CoreDoc doc(std::move(*imported), blobs, endpoint->secret_key(), std::move(start));
  std::vector<std::string> first_peers{peer};  // a braced list in a co_await trips g++ 12
  // On failure the caller gets neither handle nor receiver, but the import and the address book
  // entry are not rolled back.
  if (auto started = co_await doc.start_sync(std::move(first_peers)); !started) {
    co_return std::unexpected(started.error());
  }
  co_return std::make_pair(std::move(doc), CoreDocEventReceiver(std::move(*sub)));
}

rt::Task<Result<std::optional<NamespaceAccess>>> CoreDocsClient::stored_access(pd::NamespaceId id) const {
  // An error means the listing failed; an empty optional in a successful result means the
  // namespace is not held.
  auto r = co_await rt::spawn_blocking(list_job(docs));
  auto listed = joined(std::move(r), "the namespace listing");
  if (!listed) co_return std::unexpected(listed.error());
  if (!*listed) co_return fail(listed->error().message);
  for (const auto& [ns, kind] : **listed) {
    if (ns == id) {
      // Anything other than the write kind is reported as Read.
      co_return std::optional<NamespaceAccess>(kind == pd::CapabilityKind::write ? NamespaceAccess::Write
                                                                                 : NamespaceAccess::Read);
    }
  }
  co_return std::optional<NamespaceAccess>{};
}

Result<pd::Author> node_docs_author(const std::array<std::uint8_t, 32>& node_secret) {
  auto a = pd::Author::from_seed(node_secret);
  if (!a) return fail(a.error().message);
  return std::move(*a);
}

}  // namespace velid_transport_core
