// A node holding one document, for the two-process sync test: the store and
// the blob store in a folder, the endpoint on loopback serving sync, gossip
// and blobs, and values fetched through the blob downloader.
//
//   docs_sync_node serve DIR ENTRIES   writes ENTRIES entries by 3 authors (every
//                                      tenth of one author's deleted), prints
//                                      "write-ticket T" and "read-ticket T", and
//                                      serves until stdin ends
//   docs_sync_node join DIR TICKET [VIA]
//                                      joins from the ticket, syncs, fetches the
//                                      values, writes each to DIR/content/<hash>,
//                                      prints what it saw and exits (0: synced);
//                                      with VIA ("host:port") the ticket's peers
//                                      are dialled there instead (a lossy relay)
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/blobs/docs_content/content_store.h"
#include "platform/blobs/store.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/docs/store.h"
#include "platform/docs/sync/engine.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace {

namespace docs = platform::docs;
namespace blobs = platform::blobs;
namespace p2p = platform::p2p;
namespace rt = platform::runtime;
using rt::Task;

// Members are destroyed in reverse order of declaration, and the order here relies on that. The
// engine goes before the downloader, whose raw pointer its fetch callback holds, and before the
// document store, which it was given by reference.
struct Node {
  std::shared_ptr<blobs::Store> blob_store;
  std::unique_ptr<docs::Store> store;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<platform::gossip::Gossip> gossip;
  std::unique_ptr<blobs::transfer::Downloader> downloader;
  std::unique_ptr<docs::sync::Engine> engine;
  std::unique_ptr<p2p::Router> router;
  // Empty until start() has reached its last step. stop() dereferences it without a check, so
  // stop() may only follow a start() that returned true.
  std::optional<rt::JoinHandle<void>> serving;
};

// Opens the stores in `dir` and starts the endpoint and its protocols.
bool start(Node& n, const std::filesystem::path& dir) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  auto blob_store = blobs::Store::open({.dir = dir / "blobs"});
  if (!blob_store) {
    std::cerr << "blobs: " << blob_store.error().message << "\n";
    return false;
  }
  n.blob_store = std::shared_ptr<blobs::Store>(std::move(*blob_store));
  // The document store reads and keeps its values through the same blob store that the downloader
  // is given and the Provider serves from, so documents and transfers share one set of values.
  auto content = std::make_shared<blobs::docs_content::BlobContentStore>(n.blob_store);
  auto store = docs::Store::open({.dir = dir / "docs", .content = content});
  if (!store) {
    std::cerr << "docs: " << store.error().message << "\n";
    return false;
  }
  n.store = std::move(*store);
  // The endpoint has to offer each protocol that the router gets a handler for below. A new
  // protocol therefore needs an entry here and an accept() there.
  auto alpns = docs::sync::sync_alpns();
  alpns.emplace_back(platform::gossip::kGossipAlpn);
  alpns.emplace_back(blobs::transfer::kBlobsAlpn);
  p2p::Builder b;
  // The key is new on each start, so the node's id changes between runs even in the same folder.
  // Port 0 lets the system pick a free port, which is why serve() prints the bound address.
  b.secret_key(p2p::SecretKey::generate().value()).alpns(alpns).bind_addr_v4("127.0.0.1:0");
  auto ep = b.bind();
  if (!ep) {
    std::cerr << "endpoint: " << ep.error().message << "\n";
    return false;
  }
  n.endpoint = *ep;
  n.gossip = platform::gossip::Gossip::spawn(n.endpoint);
  n.downloader = std::make_unique<blobs::transfer::Downloader>(n.endpoint, n.blob_store);
  docs::sync::EngineOptions options;
  blobs::transfer::Downloader* dl = n.downloader.get();
  // The peer named by the engine is the one provider tried. A download that ends in a status other
  // than complete answers false, just like one that failed.
  options.fetch_content = [dl](docs::ContentHash h, p2p::EndpointId from) -> Task<bool> {
    std::vector<p2p::EndpointId> providers;
    providers.push_back(from);
    auto got = co_await dl->download(h.bytes, std::move(providers));
    co_return got.has_value() && got->status == blobs::DownloadStatus::complete;
  };
  n.engine = std::make_unique<docs::sync::Engine>(n.endpoint, *n.store, options, n.gossip);
  n.router = std::make_unique<p2p::Router>(n.endpoint);
  for (const std::string& alpn : docs::sync::sync_alpns()) n.router->accept(alpn, n.engine->handler());
  n.router->accept(std::string(platform::gossip::kGossipAlpn), n.gossip->handler());
  n.router->accept(std::string(blobs::transfer::kBlobsAlpn), std::make_shared<blobs::transfer::Provider>(n.blob_store));
  // Handlers are registered before the accept loop starts. The loop runs as its own task, and its
  // handle is kept so that stop() can wait for its end.
  n.serving = rt::spawn(n.router->run());
  return true;
}

// Shuts down from the top: the engine first, since it uses gossip and the downloader, and the
// router last. Waiting for the router's task at the end keeps it from running on after the
// caller's Node is gone.
Task<void> stop(Node& n) {
  co_await n.engine->shutdown();
  co_await n.gossip->shutdown();
  (void)co_await n.downloader->shutdown();
  co_await n.router->shutdown();
  (void)co_await std::move(*n.serving);
}

// Each value complete here, in `to`/<hash>, for b3sum.
bool dump_values(docs::Doc& doc, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  auto rows = doc.query_prefix({});
  if (!rows) return false;
  for (const docs::Entry& e : *rows) {
    // Asking for one hash at a time keeps a single value in memory rather than the whole
    // document's.
    const std::vector<docs::ContentHash> one(1, e.hash);
    auto value = doc.read_contents_if_complete(one);
    // A value that is not complete is skipped and the result stays true, so it shows only as a
    // file that is not there. False means that the query itself failed.
    if (!value || !(*value)[0]) continue;
    const platform::crypto::Bytes& bytes = *(*value)[0];
    // The name is the content hash, so entries with equal values write the same file again with
    // the same bytes.
    std::ofstream(to / e.hash.to_hex(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return true;
}

std::string try_local_write(docs::Store& store, docs::Doc& doc) {
  auto write = doc.set(*store.default_author(), platform::crypto::as_bytes("mine"), platform::crypto::as_bytes("v"));
  return write ? "taken" : "refused " + std::string(docs::to_string(write.error().code));
}

Task<int> serve(std::filesystem::path dir, std::size_t count) {
  Node n;
  if (!start(n, dir)) co_return 1;
  auto doc = n.store->create_namespace();
  if (!doc) co_return 1;
  for (int a = 0; a < 3; ++a) {
    auto author = n.store->create_author();
    if (!author) co_return 1;
    std::vector<docs::KeyValue> items;
    // Author a takes every third index from a on, so no key has two authors. With count 10, author
    // 0 writes 0, 3, 6 and 9, author 1 writes 1, 4 and 7, and author 2 writes 2, 5 and 8.
    for (std::size_t i = static_cast<std::size_t>(a); i < count; i += 3) {
      const std::string key = fmt::format("k{:05}", i);
      const std::string value = fmt::format("value {} of author {}", i, a);
      items.push_back({{key.begin(), key.end()}, {value.begin(), value.end()}});
    }
    if (!doc->set_durable_batch(author->id(), items)) co_return 1;
    if (a == 1) {
      // The step must stay a multiple of 3, so that each index is one this author wrote. With
      // count 100 the author wrote 33 entries (1, 4, ... 97) and deletes 1, 31, 61 and 91.
      for (std::size_t i = 1; i < count; i += 30) {
        const std::string key = fmt::format("k{:05}", i);
        if (!doc->del(author->id(), platform::crypto::as_bytes(key))) co_return 1;
      }
    }
  }
  std::vector<p2p::EndpointId> no_bootstrap;
  (void)co_await n.engine->join_gossip(*doc, std::move(no_bootstrap));
  // The closing endl flushes, so a process reading this through a pipe gets the tickets while this
  // one waits on stdin.
  std::cout << "address " << n.endpoint->bound_sockets().front() << "\n"
            << "write-ticket " << n.engine->share(*doc, docs::CapabilityKind::write)->to_string() << "\n"
            << "read-ticket " << n.engine->share(*doc, docs::CapabilityKind::read)->to_string() << std::endl;
  // getline blocks its thread, so it runs on the blocking pool and leaves the runtime's two
  // workers free to serve. The lines read are ignored; only the end of input counts.
  co_await rt::spawn_blocking([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  });
  co_await stop(n);
  co_return 0;
}

// The ticket with each peer's address replaced by `via`.
std::string dial_through(docs::DocTicket ticket, const std::string& via) {
  for (std::string& a : ticket.addresses) {
    // Only the place to dial changes: the result is "<id>@<via>" with the peer's own id. An
    // address that does not parse is left as it was.
    if (auto peer = docs::sync::parse_ticket_peer(a)) a = peer->id.to_string() + "@" + via;
  }
  return ticket.to_string();
}

// Limits the silence between two events, not the whole sync: each event starts the wait anew.
constexpr std::chrono::seconds kQuiet{120};

Task<int> join(std::filesystem::path dir, std::string ticket, std::optional<std::string> via) {
  Node n;
  if (!start(n, dir)) co_return 1;
  auto parsed = docs::DocTicket::parse(ticket);
  if (!parsed) {
    std::cerr << parsed.error().message << "\n";
    co_return 1;
  }
  if (via) ticket = dial_through(*parsed, *via);
  // The namespace is imported and subscribed to before import_ticket() is called, so that events
  // from the start of the sync already have a receiver.
  auto pre = n.store->import_namespace(parsed->capability);
  if (!pre) co_return 1;
  auto events = pre->subscribe();
  if (!events) co_return 1;
  std::size_t inserts = 0, missed = 0, ready = 0, all_ready = 0;
  std::optional<docs::SyncFinished> finished;
  // Counts what the document tells, as it comes, until all values are here,
  // the sync failed, or nothing was told for kQuiet (a value never came).
  auto counting = rt::spawn([](rt::broadcast::Receiver<docs::Event>& rx, std::size_t& inserts, std::size_t& missed,
                               std::size_t& ready, std::size_t& all_ready,
                               std::optional<docs::SyncFinished>& finished) -> Task<void> {
    // The lambda captures nothing, because its closure is a temporary that ends with the spawn
    // statement while the coroutine runs on. References passed as parameters name join()'s
    // variables directly.
    for (;;) {
      auto told = co_await rt::timeout(kQuiet, rx.recv());
      if (!told) co_return;
      auto& ev = *told;
      if (!ev) {
        // Lagging means that the receiver fell behind and events were dropped. Their number is
        // kept, since the other counts may then be too low; any other error ends the counting.
        if (!ev.error().is_lagged()) co_return;
        missed += ev.error().skipped;
        continue;
      }
      if (std::holds_alternative<docs::RemoteInsert>(*ev)) ++inserts;
      if (std::holds_alternative<docs::ContentReady>(*ev)) ++ready;
      if (std::holds_alternative<docs::AllPendingContentReady>(*ev)) {
        ++all_ready;
        co_return;
      }
      if (auto* f = std::get_if<docs::SyncFinished>(&*ev)) {
        finished = *f;
        // A sync that went well does not end the loop, as values may still be on their way.
        if (!f->outcome.ok()) co_return;
      }
    }
  }(*events, inserts, missed, ready, all_ready, finished));
  auto doc = co_await n.engine->import_ticket(ticket);
  if (!doc) {
    std::cerr << doc.error().message << "\n";
    co_return 1;
  }
  co_await n.engine->wait_idle();
  (void)co_await counting;
  // The counters are read only after the counting task has ended, so nothing writes them at the
  // same time.
  std::cout << "remote-inserts " << inserts << " missed " << missed << "\n";
  if (finished) {
    std::cout << "sync-finished " << (finished->outcome.ok() ? "ok" : "failed") << " received "
              << finished->outcome.entries_received << " " << finished->outcome.error << "\n";
  }
  std::cout << "content-ready " << ready << "\nall-pending-content-ready " << all_ready << "\n";
  if (!dump_values(*doc, dir / "content")) co_return 1;
  // Only a read replica tries: a write replica's rows stay A's, for the comparison.
  if (doc->capability() == docs::CapabilityKind::read) {
    std::cout << "local-write " << try_local_write(*n.store, *doc) << "\n";
  }
  std::cout << std::flush;
  co_await stop(n);
  // A sync that never reported its end counts as failed, even if entries arrived.
  co_return finished && finished->outcome.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  if (args.size() == 3 && args[0] == "serve") return runtime.block_on(serve(args[1], std::stoul(args[2])));
  if ((args.size() == 3 || args.size() == 4) && args[0] == "join") {
    std::optional<std::string> via;
    if (args.size() == 4) via = args[3];
    return runtime.block_on(join(args[1], args[2], via));
  }
  std::cerr << "usage: docs_sync_node serve DIR ENTRIES | join DIR TICKET [VIA]\n";
  // Wrong usage has its own exit code, apart from the 1 of a run that failed.
  return 2;
}
