// The transport core's handle on the node's replicated document store: join
// a namespace a peer shares, learn whether a namespace is held and how, and
// work on open documents (delete by prefix, query by prefix, sign registry
// hints, synchronise with replicas under a time limit).
//
//   CoreDocsClient client{.docs = store, .engine = engine, .blobs = blobs, .endpoint = ep, .address_book = book};
//   auto [doc, events] = *co_await client.join_and_subscribe_namespace(ns_hex, peer_id_text);
//   auto entries = *co_await doc.query_key_prefix(as_bytes("services/"), std::nullopt);
//   co_await doc.sync_with_timeout({peer_id_text}, 5s);   // every replica synced once, or an error
//
// A join learns the peer's addresses from the node's address book (or, when
// the book knows nothing of the peer, this node's relay) and merges them back
// into the book, so rejoining adds nothing. Each document handle has one sync
// keeper, made by its first sync and shared by its copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/docs/entry.h"
#include "platform/docs/events.h"
#include "platform/docs/keys.h"
#include "platform/docs/store.h"
#include "platform/docs/sync/engine.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/registry/hints.h"

namespace velid_transport_core {

enum class NamespaceAccess : std::uint8_t { Read, Write };

// A document entry as the layers above read it: plain values, no store.
struct CoreDocEntry {
  std::string author;  // 64 lowercase hex
  std::vector<std::uint8_t> key;
  std::string content_hash;  // 64 lowercase hex
  std::uint64_t content_len = 0;
  std::uint64_t timestamp = 0;

  static CoreDocEntry from(const platform::docs::Entry& entry);
  friend bool operator==(const CoreDocEntry&, const CoreDocEntry&) = default;
};

// One subscription to a document's live events; one reader at a time.
class CoreDocEventReceiver {
 public:
  using Item = std::expected<platform::docs::Event, platform::runtime::broadcast::RecvError>;
  explicit CoreDocEventReceiver(platform::runtime::broadcast::Receiver<platform::docs::Event> rx);
  platform::runtime::Task<Item> recv() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

class CoreDoc {
 public:
  struct KeeperCell;
  using StartSyncFn = std::function<std::expected<void, std::string>(const platform::docs::Doc&,
                                                                     const std::vector<platform::p2p::EndpointId>&)>;

  CoreDoc(platform::docs::Doc doc, std::shared_ptr<platform::blobs::Store> blobs, platform::p2p::SecretKey node_key,
          StartSyncFn start);

  platform::runtime::Task<Result<std::uint64_t>> del(std::string author, std::vector<std::uint8_t> prefix) const;
  platform::runtime::Task<Result<std::vector<CoreDocEntry>>> query_key_prefix(std::vector<std::uint8_t> prefix,
                                                                              std::optional<std::uint64_t> limit) const;
  std::string doc_id() const;
  std::expected<registry::SignedHint, registry::HintError> sign_registry_hint(const registry::GossipEvent& event,
                                                                              std::int64_t lease_seq) const;
  // Until every named replica has finished one successful sync round, or
  // the time limit passes.
  platform::runtime::Task<Result<void>> sync_with_timeout(std::vector<std::string> peers,
                                                          std::chrono::nanoseconds timeout) const;
  platform::runtime::Task<Result<void>> start_sync(std::vector<std::string> peers) const;

  const platform::docs::Doc& doc() const { return doc_; }
  const std::shared_ptr<platform::blobs::Store>& blobs() const { return blobs_; }

 private:
  platform::runtime::Task<Result<void>> await_replicas(std::vector<platform::p2p::EndpointId> awaited) const;

  platform::docs::Doc doc_;
  std::shared_ptr<platform::blobs::Store> blobs_;
  std::shared_ptr<KeeperCell> sync_keeper_;
  platform::p2p::SecretKey node_key_;
  StartSyncFn start_;
};

// The client of the node's document store: clones share everything. The
// engine must be shut down before the store goes.
struct CoreDocsClient {
  std::shared_ptr<platform::docs::Store> docs;
  std::shared_ptr<platform::docs::sync::Engine> engine;
  std::shared_ptr<platform::blobs::Store> blobs;
  std::shared_ptr<platform::p2p::Endpoint> endpoint;
  std::optional<address_book::AddressBook> address_book;
  // This node's relay, which a peer the book does not know is tried through.
  std::function<std::optional<std::string>()> own_relay_url;

  platform::runtime::Task<Result<std::pair<CoreDoc, CoreDocEventReceiver>>> join_and_subscribe_namespace(
      std::string namespace_id, std::string peer) const;
  platform::runtime::Task<Result<std::optional<NamespaceAccess>>> stored_access(platform::docs::NamespaceId id) const;
};

// The node's document author: its signing key is the node's secret key, so
// its id is the node id.
Result<platform::docs::Author> node_docs_author(const std::array<std::uint8_t, 32>& node_secret);

}  // namespace velid_transport_core
