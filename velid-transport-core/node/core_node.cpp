/*
 * Builds a transport node around one network endpoint, answers queries about it and shuts it down.
 * assemble_node prepares the folder, endpoint and blob store, then hands them to
 * CoreNode::finalize, which adds the clock, document store, sync engine, gossip and RPC queue and
 * starts a router that picks a handler by ALPN. The result is a handle on a shared Inner, which
 * the accessors read and close takes down in a fixed order. Construction order matters too: the
 * clock must exist before the document store, and handlers are registered before the router runs.
 * Mutexes cover just the parts that change after construction: the router task, the close
 * callbacks and the topology registration.
 */
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/blobs/docs_content/content_store.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/docs/sync/handler.h"
#include "platform/gossip/gossip.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "velid-transport-core/node/node.h"

namespace velid_transport_core {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;
namespace blobs = platform::blobs;

namespace {
constexpr const char* kCoreTarget = "velid_transport_core";

// The node's document store ("docs" in the node folder, or in memory): its
// values in the blob store, its timestamps from the node clock, the node's
// author as its default.
Result<std::shared_ptr<platform::docs::Store>> open_docs(const std::optional<std::filesystem::path>& dir,
                                                         std::optional<std::uint64_t> cache_bytes,
                                                         const std::shared_ptr<blobs::Store>& blob_store,
                                                         const std::shared_ptr<node_clock::DocsClock>& clock,
                                                         const p2p::SecretKey& key) {
  platform::docs::StoreOptions options;
  // The cache size applies to a store on disk only; for an in-memory store cache_bytes is ignored.
  if (dir) {
    options.dir = *dir / "docs";
    if (cache_bytes) options.cache_size = *cache_bytes;
  }
  options.clock = clock;
  options.content = std::make_shared<blobs::docs_content::BlobContentStore>(blob_store);
  auto store = platform::docs::Store::open(std::move(options));
  if (!store) return fail(store.error().message);
  auto author = node_docs_author(key.export_secret_key());
  if (!author) return std::unexpected(author.error());
  // The author is derived from the node's secret key, so the same key gives the same default
  // author at each start. It is imported first and then chosen by id.
  if (auto ok = (*store)->import_author(*author); !ok) return fail(ok.error().message);
  if (auto ok = (*store)->set_default_author(author->id()); !ok) return fail(ok.error().message);
  // Permissions are tightened after the open, once the store has its files in the folder; an
  // in-memory store has none.
  if (dir) {
    if (auto ok = (*store)->harden_permissions(); !ok) return fail(ok.error().message);
  }
  return std::shared_ptr<platform::docs::Store>(std::move(*store));
}

// Copies the whole content hash into the blob layer's hash type. There is no length check, so
// blobs::Hash must hold at least as many bytes as ContentHash.
blobs::Hash blob_hash(const platform::docs::ContentHash& hash) {
  blobs::Hash h{};
  std::copy(hash.bytes.begin(), hash.bytes.end(), h.begin());
  return h;
}

// Downloads one value from a single provider, the given peer, and yields true only if the download
// ended complete. An error or any other status yields false. The arguments are taken by value so
// that they live in the coroutine's frame while it is suspended.
rt::Task<bool> fetch_value(std::shared_ptr<blobs::transfer::Downloader> downloader, platform::docs::ContentHash hash,
                           p2p::EndpointId peer) {
  std::vector<p2p::EndpointId> providers(1, peer);
  auto fetching = downloader->download(blob_hash(hash), std::move(providers));
  auto got = co_await std::move(fetching);
  co_return got && got->status == blobs::DownloadStatus::complete;
}

// Values a sync names are fetched over the plain lane from the peer synced with.
platform::docs::sync::EngineOptions engine_options(const std::shared_ptr<blobs::transfer::Downloader>& downloader) {
  platform::docs::sync::EngineOptions o;
  // This lambda is not a coroutine itself: it passes its captured downloader by value to
  // fetch_value, so the running task does not depend on the lambda's lifetime.
  o.fetch_content = [downloader](platform::docs::ContentHash hash, p2p::EndpointId peer) -> rt::Task<bool> {
    return fetch_value(downloader, hash, peer);
  };
  return o;
}

}  // namespace

// State shared by copies of a CoreNode. Members are destroyed in reverse order of declaration, so
// moving a field can change teardown: the engine is built on *docs and must stay declared after
// it.
struct CoreNode::Inner {
  std::shared_ptr<reactor::ReactorNode> reactor;  // the accept queue, the reverse-call state, the clock
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<address_book::AddressBook> book;
  std::shared_ptr<p2p::Router> router;
  // Guards router_task, which close takes out.
  std::mutex router_mu;
  // Filled by finalize and emptied by the first close; an empty value tells a later close that the
  // router has already been dealt with.
  std::optional<rt::JoinHandle<void>> router_task;
  // Set once close has shut the router down, and the endpoint with it.
  std::atomic<bool> closed{false};
  std::shared_ptr<blobs::transfer::Provider> blobs;
  std::shared_ptr<platform::gossip::Gossip> gossip;
  std::shared_ptr<blobs::Store> store;
  std::optional<blob_meter::BlobTransport> transport;
  // The document store and its engine: the engine goes first (declared after).
  std::shared_ptr<platform::docs::Store> docs;
  std::shared_ptr<platform::docs::sync::Engine> engine;
  std::shared_ptr<const std::function<void()>> protection;
  std::optional<monitor::CoreMonitor> monitor;
  std::shared_ptr<endpoint_builder::HookSlot> hook_slot;
  // Guards close_callbacks; it is not held while the callbacks run.
  std::mutex close_mu;
  std::vector<std::function<void()>> close_callbacks;
  std::optional<node_clock::NodeClock> clock;
  // The endpoint's key, copied by finalize, so export_secret_key does not go through the endpoint.
  std::array<std::uint8_t, 32> secret{};
  // Shared by readers in topology_swarm, exclusive for attach_topology_swarm and close.
  mutable std::shared_mutex topology_mu;
  TopologyRegistration topology;
};

// Wires the parts together in dependency order. Each failure returns before a CoreNode exists, and
// closing the endpoint is then left to the caller, as assemble_node does.
rt::Task<Result<CoreNode>> CoreNode::finalize(FinalizeInputs in) {
  auto inner = std::make_shared<Inner>();
  inner->endpoint = in.built.endpoint;
  auto book = address_book::AddressBook::install(inner->endpoint, in.linger);
  if (!book) co_return std::unexpected(book.error());
  inner->book = std::move(*book);
  inner->store = in.blob_store;
  // Served blobs are metered per lane and peer: the plain lane's provider
  // reports to lane 0, the zstd lane (when compression is on) to lane 1.
  inner->transport = blob_meter::BlobTransport::create(inner->store, inner->endpoint, in.compression_level);
  inner->blobs = std::make_shared<blobs::transfer::Provider>(
      inner->store, blob_meter::BlobMeter::serve_events(inner->transport->meter, blob_meter::kPlainLane),
      blob_meter::serve_provider_options());
  inner->gossip = platform::gossip::Gossip::spawn(inner->endpoint);

  auto starting = node_clock::NodeClock::start(in.clock, in.dir);
  // The clock must be running before the next steps: the document store takes its timestamps from
  // it and the reactor its hlc.
  auto clock = co_await std::move(starting);
  if (!clock) co_return fail(clock.error());
  inner->clock.emplace(std::move(*clock));

  // The node's RPC side: its accepted-connection queue (256) and reverse-call
  // state; a node with the hook adapter's receiver refuses reverse calls
  // until an admission predicate is installed.
  auto docs = open_docs(in.dir, in.docs_cache_bytes, inner->store, inner->clock->docs(), inner->endpoint->secret_key());
  if (!docs) co_return std::unexpected(docs.error());
  inner->docs = std::move(*docs);
  inner->engine = std::make_shared<platform::docs::sync::Engine>(
      inner->endpoint, *inner->docs, engine_options(inner->transport->plain_downloader), inner->gossip);

  // The argument is true when the endpoint was built with a hook slot. It has to be read here,
  // before in.built.hook_slot is moved into inner below.
  inner->reactor = reactor::ReactorNode::create(static_cast<bool>(in.built.hook_slot));
  inner->reactor->hlc = inner->clock->hlc();

  // Each protocol is registered before the run task is spawned, so the router starts with its full
  // set of handlers.
  inner->router = std::make_shared<p2p::Router>(inner->endpoint);
  inner->router->accept(std::string(blobs::transfer::kBlobsAlpn), inner->blobs);
  inner->router->accept(std::string(platform::gossip::kGossipAlpn), inner->gossip->handler());
  for (const std::string& alpn : platform::docs::sync::sync_alpns())
    inner->router->accept(alpn, inner->engine->handler());
  // Without a compression level the zstd ALPN is not registered, and the node serves blobs on the
  // plain lane alone.
  if (in.compression_level) {
    const auto& meter = inner->transport->meter;
    inner->router->accept(std::string(monitor::kBlobsZstdAlpn),
                          std::make_shared<blob_meter::MeteredZstdBlobs>(
                              inner->store, blob_meter::BlobMeter::serve_events(meter, blob_meter::kZstdLane), meter,
                              *in.compression_level));
  }
  // Each RPC ALPN gets its own handler, and these handlers all feed the reactor's one queue.
  for (const auto& alpn : in.rpc_alpns) {
    inner->router->accept(alpn, std::make_shared<reactor::VelidQueueHandler>(alpn, inner->reactor->queue_sender()));
  }
  // The queue closes with the last handler once the router is shut down.
  inner->reactor->drop_queue_sender();
  // The router is passed as a parameter, not captured: a coroutine lambda's captures live in the
  // closure, a temporary that is gone once this statement ends, while parameters are kept in the
  // coroutine frame.
  inner->router_task.emplace(rt::spawn([](std::shared_ptr<p2p::Router> r) -> rt::Task<void> {
    auto running = r->run();
    co_await std::move(running);
  }(inner->router)));

  const auto key = inner->endpoint->secret_key().export_secret_key();
  std::copy(key.begin(), key.end(), inner->secret.begin());
  inner->protection = std::move(in.protection_callback);
  inner->monitor = std::move(in.built.monitor);
  inner->hook_slot = std::move(in.built.hook_slot);
  CoreNode node;
  node.inner_ = std::move(inner);
  co_return node;
}

// Stops the topology swarm, syncs the blob store, shuts down the engine, then the router, then the
// downloaders, and runs the callbacks last. Errors from the store sync and the router join are
// logged and do not stop the sequence. A repeated call finds no router task, so it skips the
// engine and router, and runs only callbacks added since.
rt::Task<void> CoreNode::close() const {
  // A local reference keeps the state alive across the awaits, even if the CoreNode that close was
  // called on is destroyed meanwhile.
  auto inner = inner_;
  {
    std::unique_lock lock(inner->topology_mu);
    inner->topology.close();  // the swarm's task ends here
  }
  // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
  auto syncing = rt::spawn_blocking([store = inner->store] { return store->sync(); });
  auto synced = co_await std::move(syncing);
  // Two layers of result: the outer one fails if the blocking task itself did not finish, the
  // inner one if the store's sync reported an error.
  if (!synced) {
    TAVRIC_DEBUG(kCoreTarget, fmt::format("CoreNode::close: store.sync_db error: {}", synced.error().text()));
  } else if (!*synced) {
    TAVRIC_DEBUG(kCoreTarget, fmt::format("CoreNode::close: store.sync_db error: {}", synced->error().message));
  }
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lock(inner->router_mu);
    // Taking the handle out under the lock means that, of several concurrent calls, just one shuts
    // the router down. The lock is released before the next await.
    task = std::exchange(inner->router_task, std::nullopt);
  }
  if (task && inner->engine) {
    auto engine_down = inner->engine->shutdown();  // no new syncs; those in flight end
    co_await std::move(engine_down);
  }
  if (task) {
    // Set before the shutdown is awaited, so add_node_addr_info already refuses addresses while
    // the router is going down.
    inner->closed.store(true, std::memory_order_release);
    auto down = inner->router->shutdown();
    co_await std::move(down);
    // The run task is joined after the shutdown request, so the router's loop has ended before the
    // downloaders are stopped.
    auto joined = co_await std::move(*task);
    if (!joined)
      TAVRIC_DEBUG(kCoreTarget, fmt::format("CoreNode::close: router.shutdown join error: {}", joined.error().text()));
  }
  if (inner->transport) {
    auto downloaders = inner->transport->shutdown();
    co_await std::move(downloaders);
  }
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(inner->close_mu);
    // The list is swapped out so that the callbacks run without the lock; one that calls
    // add_close_callback does not deadlock, but its addition waits for another close.
    callbacks.swap(inner->close_callbacks);
  }
  for (auto& cb : callbacks) cb();
}

// Callbacks run in the order they were added. One added after close has taken the list runs only
// if close is called again.
void CoreNode::add_close_callback(std::function<void()> callback) const {
  std::lock_guard lock(inner_->close_mu);
  inner_->close_callbacks.push_back(std::move(callback));
}

std::string CoreNode::node_id() const { return inner_->endpoint->id().to_string(); }

CoreNodeAddr CoreNode::node_addr_info() const {
  return CoreNodeAddr{node_id(), inner_->endpoint->bound_sockets(), std::nullopt};
}

// The address is converted first, so a malformed one reports its own error even on a closed node.
// The acquire load pairs with the release store in close.
Result<void> CoreNode::add_node_addr_info(const CoreNodeAddr& addr) const {
  auto converted = core_to_endpoint_addr(addr);
  if (!converted) return std::unexpected(converted.error());
  // A closed endpoint dials nobody: an address given now would be lost.
  if (inner_->closed.load(std::memory_order_acquire))
    return fail("the endpoint is closed; its address lookup is refused");
  inner_->book->add(*converted);
  return {};
}

std::array<std::uint8_t, 32> CoreNode::export_secret_key() const { return inner_->secret; }

// Adds to a monitor's view what the monitor does not supply here: blob counters for the peer, then
// both sides' localities. Either part is left out when its source is missing.
topology::CorePeerView CoreNode::with_declarations(topology::CorePeerView view) const {
  // The blob meter counts by public key: an identity that is none has no figures.
  if (auto id = p2p::EndpointId::parse(view.node_id); id && inner_->transport) {
    const blob_meter::PeerBlobTotals t = inner_->transport->meter->peer(*id);
    view.blobs = topology::CorePeerBlobCounters{.fetched_bytes = t.fetched_bytes,
                                                .fetched_zstd_bytes = t.fetched_zstd_bytes,
                                                .fetch_zstd_wire_bytes = t.fetch_zstd_wire_bytes,
                                                .fetch_zstd_plain_bytes = t.fetch_zstd_plain_bytes,
                                                .served_bytes = t.served_bytes,
                                                .served_zstd_bytes = t.served_zstd_bytes,
                                                .serve_zstd_wire_bytes = t.serve_zstd_wire_bytes,
                                                .serve_zstd_plain_bytes = t.serve_zstd_plain_bytes,
                                                .plain_fallbacks = t.plain_fallbacks};
  }
  auto swarm = topology_swarm();
  // With no swarm attached, the view goes back with just the blob figures.
  if (!swarm) return view;
  auto own = swarm->own_locality();
  auto peer = swarm->declared_locality(view.node_id);
  return std::move(view).with_declarations(own, peer);
}

// Returns an owning pointer, so the caller can use the swarm without holding the lock and it stays
// alive even if close runs meanwhile.
std::shared_ptr<topology::shared::CoreTopoSwarm> CoreNode::topology_swarm() const {
  std::shared_lock lock(inner_->topology_mu);
  return inner_->topology.swarm();
}

bool CoreNode::attach_topology_swarm(std::shared_ptr<topology::shared::CoreTopoSwarm> swarm,
                                     rt::AbortOnDrop<void> task) const {
  std::unique_lock lock(inner_->topology_mu);
  return inner_->topology.attach(std::move(swarm), std::move(task));
}

// Empty when monitoring is off. The swarm is looked up again for each view, so a swarm attached or
// closed midway can leave localities on only part of the list.
std::vector<topology::CorePeerView> CoreNode::peer_views() const {
  std::vector<topology::CorePeerView> out;
  if (!inner_->monitor) return out;
  for (auto& v : inner_->monitor->peer_views()) out.push_back(with_declarations(std::move(v)));
  return out;
}

// An empty result means either that monitoring is off or that the monitor has no view for this id.
std::optional<topology::CorePeerView> CoreNode::peer_view(const std::string& id) const {
  if (!inner_->monitor) return std::nullopt;
  auto v = inner_->monitor->peer_view(id);
  if (!v) return std::nullopt;
  return with_declarations(std::move(*v));
}

// Reports the current default, which assemble_node sets to false; callers pass it on when they
// dial.
bool CoreNode::answer_calls_on_dialed_connections() const { return inner_->reactor->reverse()->answer_by_default(); }

CoreNetClient CoreNode::net_client() const {
  return CoreNetClient(std::string(monitor::kRpcAlpn), inner_->endpoint, inner_->reactor->reverse(), inner_->monitor,
                       inner_->clock->hlc());
}

// The accessors that return references point into Inner; copy the shared_ptr to keep a part longer
// than the node handle.
const std::shared_ptr<p2p::Endpoint>& CoreNode::endpoint() const { return inner_->endpoint; }
// Dereferenced without a check: finalize fills the transport before it returns a node.
const blob_meter::BlobTransport& CoreNode::blob_transport() const { return *inner_->transport; }

CoreDocsClient CoreNode::docs_client() const {
  return {.docs = inner_->docs,
          .engine = inner_->engine,
          .blobs = inner_->store,
          .endpoint = inner_->endpoint,
          .address_book = inner_->book,
          .own_relay_url = {}};
}
const std::shared_ptr<reactor::ReactorNode>& CoreNode::reactor_node() const { return inner_->reactor; }
const std::shared_ptr<reactor::ReverseCalls>& CoreNode::reverse_calls() const { return inner_->reactor->reverse(); }
const std::shared_ptr<blobs::Store>& CoreNode::blob_store() const { return inner_->store; }
const std::shared_ptr<platform::gossip::Gossip>& CoreNode::gossip() const { return inner_->gossip; }
const std::shared_ptr<endpoint_builder::HookSlot>& CoreNode::hook_slot() const { return inner_->hook_slot; }
// Also unchecked, since finalize fails rather than return a node without a clock.
const node_clock::NodeClock& CoreNode::clock() const { return *inner_->clock; }
const std::optional<monitor::CoreMonitor>& CoreNode::monitor() const { return inner_->monitor; }

namespace {

// Shared by the persistent and in-memory factories; an empty dir selects the in-memory form. The
// config is held by value because cfg points into it across the awaits.
rt::Task<Result<CoreNode>> assemble_node(std::optional<std::filesystem::path> dir,
                                         std::optional<CoreEndpointConfig> config, std::vector<std::string> rpc_alpns,
                                         bool gc, node_clock::ClockSettings clock) {
  const CoreEndpointConfig* cfg = config ? &*config : nullptr;
  std::optional<bind_ports::PortReuse> reuse;
  if (dir) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) co_return fail(fmt::format("cannot create the node folder {}: {}", dir->string(), ec.message()));
    // The folder is made private before the stores create files in it.
    if (auto h = harden_dir_private(*dir); !h) co_return std::unexpected(h.error());
    reuse = bind_ports::PortReuse::for_node(cfg, *dir);
  }
  const auto linger = address_book_linger(cfg);
  auto building = build_node_endpoint(cfg, reuse ? &*reuse : nullptr);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(built.error());
  blobs::StoreOptions options;
  options.dir = dir;
  if (cfg && cfg->blobs_cache_bytes) options.cache_size = *cfg->blobs_cache_bytes;
  auto store = blobs::Store::open(options);
  if (!store) {
    // The endpoint is already bound at this point, so it is closed before the error is returned.
    co_await built->endpoint->close();
    co_return fail(store.error().message);
  }
  if (dir) {
    // SQLite keeps recent writes in the -wal file and its index in -shm, so these get the same
    // protection as the database.
    for (const char* name : {"blobs.db", "blobs.db-wal", "blobs.db-shm"}) {
      if (auto h = harden_file_private(*dir / name); !h) co_return std::unexpected(h.error());
    }
  }
  if (gc)
    TAVRIC_INFO(kCoreTarget, "blob garbage collection runs on request only: no document store protects blobs yet");
  FinalizeInputs in;
  in.built = std::move(*built);
  in.blob_store = std::shared_ptr<blobs::Store>(std::move(*store));
  in.dir = dir;
  if (cfg) in.docs_cache_bytes = cfg->docs_cache_bytes;
  in.rpc_alpns = std::move(rpc_alpns);
  // No config, or a config that leaves the level unset, gives the default; a level that is set
  // passes through unchanged. finalize then uses the result to decide on the zstd lane.
  in.compression_level = cfg ? cfg->blob_compression_level.value_or(endpoint_config::kDefaultBlobCompressionLevel)
                             : endpoint_config::kDefaultBlobCompressionLevel;
  in.clock = clock;
  in.linger = linger;
  // Copied before in is moved away: both the failure path and the port record below still need the
  // endpoint.
  auto endpoint = in.built.endpoint;
  auto finalizing = CoreNode::finalize(std::move(in));
  auto node = co_await std::move(finalizing);
  if (!node) {
    co_await endpoint->close();
    co_return node;
  }
  // Calls arriving on connections this node dialled are refused unless the default is switched on
  // or the dial asks for answering.
  node->reverse_calls()->set_default(false);
  if (reuse) reuse->record(endpoint->bound_sockets());
  co_return node;
}

}  // namespace

rt::Task<Result<CoreNode>> CoreNode::persistent_with_alpns_and_gc(std::filesystem::path dir,
                                                                  std::optional<CoreEndpointConfig> config,
                                                                  std::vector<std::string> rpc_alpns, bool gc,
                                                                  node_clock::ClockSettings clock) {
  return assemble_node(std::move(dir), std::move(config), std::move(rpc_alpns), gc, clock);
}

// Passing no folder also skips the port reuse and the permission steps.
rt::Task<Result<CoreNode>> CoreNode::memory_with_alpns_and_gc(std::optional<CoreEndpointConfig> config,
                                                              std::vector<std::string> rpc_alpns, bool gc,
                                                              node_clock::ClockSettings clock) {
  return assemble_node(std::nullopt, std::move(config), std::move(rpc_alpns), gc, clock);
}

}  // namespace velid_transport_core
