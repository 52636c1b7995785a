// A published contract: its collection staged in the blob store (tagged
// "velid-collection/" + 16 hex digits of the collection hash), its three
// registry entries (contract, manifest, version), and their retraction,
// which keeps what another node's fresh lease still relies on.
//
//   auto staged = co_await stage_collection(files, blobs, author, "S", 1, now_ms);
//   for (auto& [key, value] : staged->entries()) co_await doc.set_bytes(author, key, value);
//   co_await retract_shared(keys, services, doc, author, 60, /*shared=*/true);   // version keys first
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/node.h"

namespace velid::rpc::publish {

using Bytes = std::vector<std::uint8_t>;
using File = std::pair<std::string, Bytes>;
template <typename T>
using Result = std::expected<T, error::Error>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One contract whose manifest entries were written.
struct PublishedService {
  std::string service;
  std::string contract_id;
  std::int32_t version = 0;
  friend bool operator==(const PublishedService&, const PublishedService&) = default;
};

struct StagedContract {
  std::string contract_id;
  std::string collection_hash;
  std::string service;
  Bytes artifact;  // the artifact reference, compact JSON
  Bytes manifest;  // "manifest.json" as given
  std::int32_t version = 0;

  // (contract key, artifact), (manifest key, manifest), (version key, contract id).
  std::vector<std::pair<Bytes, Bytes>> entries() const;
};

Result<Bytes> collection_entry(const std::vector<File>& collection, std::string_view name);
std::optional<std::string> lease_key_contract(std::string_view key);
error::Error json_err(std::string_view context, std::string_view message);

platform::runtime::Task<Result<StagedContract>> stage_collection(std::vector<File> collection,
                                                                 std::shared_ptr<platform::blobs::Store> blobs,
                                                                 std::string author, std::string service,
                                                                 std::int32_t version, std::int64_t published_at_ms);

struct OtherLease {
  std::string contract_id;
  std::optional<std::int32_t> version;  // none: the record is not here yet
  friend bool operator==(const OtherLease&, const OtherLease&) = default;
};

// The lifetime a lease without an expiry is trusted for, here.
inline constexpr std::int32_t kRetractLeaseSecs = 180;

platform::runtime::Task<Result<std::vector<OtherLease>>> other_fresh_leases(const docs::Doc& registry,
                                                                            std::string service,
                                                                            std::int32_t leeway_secs,
                                                                            std::string self_id);
// The same at a given wall-clock time.
platform::runtime::Task<Result<std::vector<OtherLease>>> other_fresh_leases_at(
    const docs::Doc& registry, std::string service, std::int32_t leeway_secs, std::string self_id, std::int64_t now_ms);
// Version keys ("services/…") first, then the rest; every key is tried; the first failure.
platform::runtime::Task<Result<void>> retract_keys(std::vector<Bytes> keys, const docs::Doc& registry,
                                                   std::string author);
platform::runtime::Task<Result<void>> retract_shared(std::vector<Bytes> keys, std::vector<PublishedService> services,
                                                     const docs::Doc& registry, std::string author,
                                                     std::int32_t leeway_secs, bool shared);

}  // namespace velid::rpc::publish
