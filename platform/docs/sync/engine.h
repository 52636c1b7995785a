// The document engine's sync half: syncs started on request or from a
// ticket, the peers each document has synced with, and the handler a
// node's router serves on both sync ALPNs.
//
//   Engine engine(endpoint, *store, {});
//   router.accept(std::string(kSyncAlpnV1), engine.handler()).accept(std::string(kSyncAlpnV2), engine.handler());
//   DocTicket t = engine.share(doc, CapabilityKind::read);    // this node's id and addresses
//   Doc joined = *co_await engine.import_ticket(text);         // imports, then syncs with the ticket's peers
//   (void)engine.start_sync(doc, {peer});                      // accepted now; SyncFinished later
//   co_await engine.shutdown();
//
// A ticket's address names its peer as "<64 hex endpoint id>@<address>"; an
// address without an id is kept in the ticket but not dialled. Call from
// tasks of one runtime; start_sync spawns the syncs there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/docs/store.h"
#include "platform/docs/sync/handler.h"
#include "platform/docs/ticket.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::docs::sync {

// Fetches one value from a peer into the node's content store (the node
// wires its blob downloader here); true once the value is complete.
using FetchFn = std::function<runtime::Task<bool>(ContentHash, p2p::EndpointId)>;

struct EngineOptions {
  SyncOptions sync;
  // None: values are not fetched (a content store that fills itself).
  FetchFn fetch_content;
  // How long a burst of local writes gathers before one hint goes out.
  std::chrono::milliseconds hint_delay{50};
  // A value whose fetch fails or outlasts fetch_timeout is asked for again,
  // fetch_attempts times in all, each round of retries after a longer pause
  // (fetch_retry_delay times the round); a lossy path loses a fetch now and then.
  std::size_t fetch_attempts = 3;
  std::chrono::nanoseconds fetch_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds fetch_retry_delay{500};
};

// The gossip topic of a document: derived from its namespace id.
crypto::Bytes gossip_topic_of(const NamespaceId& doc);

// A ticket address: "<id hex>@<address>". None when it names no peer.
struct TicketPeer {
  p2p::EndpointId id;
  std::string address;
};
std::optional<TicketPeer> parse_ticket_peer(std::string_view text);

class Engine {
 public:
  struct Shared;
  // The store must outlive the engine.
  Engine(std::shared_ptr<p2p::Endpoint> endpoint, Store& store, EngineOptions options = {},
         std::shared_ptr<gossip::Gossip> gossip = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // What the router serves on kSyncAlpnV1 and kSyncAlpnV2.
  std::shared_ptr<p2p::ProtocolHandler> handler() const { return handler_; }

  // Accepted once the syncs are under way, one per peer, each ending in a
  // SyncFinished on the document; refused (closed) for a closed document or
  // after shutdown. After a sync (either side dialling) the values its
  // entries name that are not here are fetched from that peer; the content
  // store's ContentReady follows each, and AllPendingContentReady the last
  // of a document's. A document's first sync in this engine also fetches the
  // values of entries held from before (a node stopped before they came).
  Result<void> start_sync(const Doc& doc, const std::vector<p2p::EndpointId>& peers);
  // The peers this node synced the document with (either side dialling), by id.
  std::vector<p2p::EndpointId> sync_peers(const NamespaceId& doc) const;

  // A ticket for `doc` naming this node (its id at each bound socket).
  // Write tickets need the document held for writing.
  Result<DocTicket> share(const Doc& doc, CapabilityKind kind) const;
  // Parses the ticket, imports its capability, learns its peers' addresses
  // and starts a sync with them. Answers the document at once.
  runtime::Task<Result<Doc>> import_ticket(std::string ticket_text);

  // Joins the document's gossip topic (with the gossip layer given at
  // construction): each neighbour is a NeighbourUp/Down on the document and
  // is synced with when it comes; this node's writes are hinted there (one
  // hint per burst), and a hint from the swarm starts a sync with whoever
  // sent or relayed it.
  runtime::Task<Result<void>> join_gossip(Doc doc, std::vector<p2p::EndpointId> bootstrap);

  // Waits for every sync started so far.
  runtime::Task<void> wait_idle();
  // Refuses new syncs, leaves the gossip topics and waits for the syncs in flight.
  runtime::Task<void> shutdown();

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  Store& store_;
  EngineOptions options_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncHandler> handler_;
  std::shared_ptr<gossip::Gossip> gossip_;

  runtime::Task<void> watch_topic(Doc doc, gossip::Topic topic, runtime::broadcast::Receiver<gossip::Event> events);
};

}  // namespace platform::docs::sync
