// The node's replicated documents: `Docs`, the node's handle on its document
// store, and `Doc`, the handle on one document (a namespace) that the
// server's publication, the registry cache and the lease advertiser read
// and write through. Store calls run on the blocking pool.
//
//   auto docs = node.docs();
//   auto doc = co_await docs.create();                      // a new namespace, written by this node
//   co_await doc->set_bytes(*docs.default_author(), key, value);
//   auto latest = co_await doc->query_latest_exact(key);     // none when the key holds nothing
//
// Deleting takes a prefix: `del(author, key)` also removes the author's
// entries whose keys extend `key` ("k1" removes "k10"); end a key with a
// separator to delete one entry only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/docs/keys.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/docs_client/docs_client.h"
#include "velid/error/error.h"
#include "velid/id/id.h"

namespace velid::docs {

using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Result = std::expected<T, velid::error::Error>;
using velid_transport_core::CoreDocEntry;

// One document of the node's replicated store.
class Doc {
 public:
  Doc(velid_transport_core::CoreDoc core, velid_transport_core::CoreDocsClient client, std::string signer)
      : core_(std::move(core)), client_(std::move(client)), signer_(std::move(signer)) {}

  platform::docs::NamespaceId id() const { return core_.doc().id(); }
  const velid_transport_core::CoreDoc& registry_core() const { return core_; }
  const velid_transport_core::CoreDocsClient& client() const { return client_; }
  // The id of the key that signs this handle's registry hints.
  const std::string& signer() const { return signer_; }

  // The document's id as the framework names namespaces.
  Result<id::NamespaceId> namespace_id() const;

  // The value's content hash (64 lower-case hex).
  platform::runtime::Task<Result<std::string>> set_bytes(std::string author, Bytes key, Bytes value) const;
  // Every pair in one durable write; none of them when it fails.
  platform::runtime::Task<Result<void>> set_bytes_many_durable(std::string author,
                                                               std::vector<std::pair<Bytes, Bytes>> items) const;
  // Deletes the author's entries under the prefix; how many.
  platform::runtime::Task<Result<std::uint64_t>> del(std::string author, Bytes prefix) const;
  platform::runtime::Task<Result<std::vector<CoreDocEntry>>> query_key_prefix(Bytes prefix) const;
  // The latest entry of any author under exactly this key; deletions count as none.
  platform::runtime::Task<Result<std::optional<CoreDocEntry>>> query_latest_exact(Bytes key) const;
  // For each key under the prefix, the newest entry among all authors.
  platform::runtime::Task<Result<std::vector<CoreDocEntry>>> query_latest_prefix(Bytes prefix) const;
  platform::runtime::Task<Result<std::vector<std::optional<Bytes>>>> read_entry_contents_if_complete(
      std::vector<CoreDocEntry> entries) const;
  // One slot per hash, in order: the bytes of a blob complete here, none for
  // one missing or partly here. Never starts a download. A hash that is not
  // 64 hex characters fails the whole call before anything is asked.
  platform::runtime::Task<Result<std::vector<std::optional<Bytes>>>> read_entry_contents_if_complete(
      std::vector<id::Hash> hashes) const;
  // The author's value under exactly `key`; `ContentPending` while its blob
  // is not complete here.
  platform::runtime::Task<Result<std::optional<Bytes>>> get_exact(std::string author, Bytes key) const;
  // Whether the author has an entry under exactly `key`, a deletion included.
  platform::runtime::Task<Result<bool>> entry_exists(std::string author, Bytes key) const;
  // The peers this node synced the document with.
  Result<std::vector<std::string>> sync_peers() const;

 private:
  velid_transport_core::CoreDoc core_;
  velid_transport_core::CoreDocsClient client_;
  std::string signer_;
};

// One document's live events; copies take turns receiving.
class DocEvents {
 public:
  explicit DocEvents(velid_transport_core::CoreDocEventReceiver rx);
  platform::runtime::Task<velid_transport_core::CoreDocEventReceiver::Item> recv() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The node's document client.
class Docs {
 public:
  explicit Docs(velid_transport_core::CoreDocsClient client) : client_(std::move(client)) {}

  Result<std::string> default_author() const;
  platform::runtime::Task<Result<Doc>> create() const;
  // None when the store does not hold the namespace.
  platform::runtime::Task<Result<std::optional<Doc>>> open(platform::docs::NamespaceId id) const;
  // Imports the ticket's capability, learns its peers' addresses and starts
  // a sync with them.
  platform::runtime::Task<Result<Doc>> join(std::string ticket) const;
  // Write access to the secret's namespace, opened or created.
  platform::runtime::Task<Result<Doc>> open_or_import_write_namespace(id::NamespaceSecret secret) const;
  // Syncs the namespace with the peer that holds it and subscribes to its events.
  platform::runtime::Task<Result<std::pair<Doc, DocEvents>>> join_and_subscribe_namespace(id::NamespaceId ns,
                                                                                          std::string peer) const;
  const velid_transport_core::CoreDocsClient& client() const { return client_; }

 private:
  Doc wrap(platform::docs::Doc doc) const;
  Doc wrap_core(velid_transport_core::CoreDoc core) const;
  velid_transport_core::CoreDocsClient client_;
};

}  // namespace velid::docs
