/*
 * Prepares a service's contract for the registry and takes its entries back when a node withdraws.
 * Staging stores the contract files as one blob collection and returns the texts for three
 * registry entries; it doesn't write to the registry itself. Retraction first reads the other
 * nodes' leases for the same service and keeps the entries those nodes still need. Lease keys are
 * split and decoded here, and a lease counts only if the entry's author is the endpoint it names.
 * Nothing is shared between calls: state lives in the arguments and in the registry document.
 */
#include "velid/rpc/publish.h"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <set>

#include "platform/blobs/hash.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/registry/records.h"

namespace velid::rpc::publish {

namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
using velid::error::Error;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::string_view kServicesPrefix = "services/";

// The segments of an endpoint-lease key, without its trailing slashes;
// none for any other key.
std::optional<std::vector<std::string_view>> lease_segments(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // Empty segments inside the key are kept, so "a//b" gives three parts and can't pass for a
  // shorter key. "services/S/contracts/C/endpoints/E/" gives six, with the service at index 1, the
  // contract at 3 and the endpoint at 5.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The count is tested first, so the indexing behind it stays in range. The views returned point
  // into the caller's key and live no longer than it does.
  if (parts.size() != 6 || parts[0] != "services" || parts[2] != "contracts" || parts[4] != "endpoints") {
    return std::nullopt;
  }
  return parts;
}

// The lead byte sets the length and the bytes after it must have the form 10xxxxxx. For C3 A9, C3
// >> 5 is 6, so n is 2, and A9 >> 6 is 2, so it passes; C3 alone fails. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if ((c >> 5) == 0x6) {
      n = 2;
    } else if ((c >> 4) == 0xE) {
      n = 3;
    } else if ((c >> 3) == 0x1E) {
      n = 4;
    } else {
      return false;
    }
    // Must come before the loop below, or a sequence cut off at the end would be read past the
    // text.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// The endpoint a lease key names.
std::optional<std::string> lease_key_endpoint(std::string_view key) {
  if (!valid_utf8(key)) return std::nullopt;
  auto parts = lease_segments(key);
  if (!parts) return std::nullopt;
  // Key segments are stored encoded, so the endpoint has to be decoded before it can be compared
  // with an author.
  return registry::decode_key_segment((*parts)[5]);
}

Result<platform::blobs::Hash> add_collection_job_body(const std::shared_ptr<platform::blobs::Store>& blobs,
                                                      const std::vector<File>& collection) {
  std::vector<std::pair<std::string, platform::crypto::ByteView>> files;
  files.reserve(collection.size());
  // Only views of the file bytes are passed on, so the collection must stay alive until
  // add_collection returns.
  for (const auto& [name, bytes] : collection) files.emplace_back(name, bytes);
  auto hash = blobs->add_collection(files);
  if (!hash) return std::unexpected(Error::transport(hash.error().message));
  return *hash;
}

// The closure owns the store pointer and the files, so the job doesn't depend on the life of the
// coroutine that queued it.
auto add_collection_job(std::shared_ptr<platform::blobs::Store> blobs, std::vector<File> collection) {
  return [blobs = std::move(blobs), collection = std::move(collection)] {
    return add_collection_job_body(blobs, collection);
  };
}

}  // namespace

// The contract entry holds the artifact JSON, the manifest entry the manifest's bytes and the
// version entry just the contract id. The version entry, which refers to the other two by that id,
// comes last.
std::vector<std::pair<Bytes, Bytes>> StagedContract::entries() const {
  std::vector<std::pair<Bytes, Bytes>> out;
  out.reserve(3);
  out.emplace_back(bytes_of(registry::contract_key(contract_id)), artifact);
  out.emplace_back(bytes_of(registry::manifest_key(contract_id)), manifest);
  out.emplace_back(bytes_of(registry::version_key(service, version)), bytes_of(contract_id));
  return out;
}

// Returns a copy of the first file with this name, so the caller may move the collection away
// afterwards.
Result<Bytes> collection_entry(const std::vector<File>& collection, std::string_view name) {
  for (const auto& [n, bytes] : collection) {
    if (n == name) return bytes;
  }
  return std::unexpected(Error(error::InvalidArgument{fmt::format("collection missing {}", name)}));
}

// Gives the decoded contract id, or nothing when the key isn't valid UTF-8 or isn't an
// endpoint-lease key.
std::optional<std::string> lease_key_contract(std::string_view key) {
  if (!valid_utf8(key)) return std::nullopt;
  auto parts = lease_segments(key);
  if (!parts) return std::nullopt;
  return registry::decode_key_segment((*parts)[3]);
}

Error json_err(std::string_view context, std::string_view message) {
  return Error::transport(fmt::format("{}: {}", context, message));
}

rt::Task<Result<StagedContract>> stage_collection(std::vector<File> collection,
                                                  std::shared_ptr<platform::blobs::Store> blobs, std::string author,
                                                  std::string service, std::int32_t version,
                                                  std::int64_t published_at_ms) {
  // Both files are looked up before the store is touched, so an incomplete collection leaves no
  // blobs or tags behind. The copies are also needed because the collection is moved into the job
  // below.
  auto contract = collection_entry(collection, "contract.bin");
  if (!contract) co_return std::unexpected(contract.error());
  auto manifest = collection_entry(collection, "manifest.json");
  if (!manifest) co_return std::unexpected(manifest.error());
  std::string contract_id = velid_transport_core::contract::compute_contract_id(*contract);
  contract->clear();
  // Storing can block, so it runs on the blocking pool and not on a runtime thread.
  auto joined = co_await rt::spawn_blocking(add_collection_job(std::move(blobs), std::move(collection)));
  // There are two layers of failure: the job itself not finishing, and the store reporting an
  // error from within it.
  if (!joined) co_return std::unexpected(Error::transport("the collection store did not finish"));
  if (!*joined) co_return std::unexpected((*joined).error());
  const std::string collection_hash = platform::blobs::to_hex(**joined);
  registry::ArtifactRef ref{.contract_id = contract_id,
                            .collection_hash = collection_hash,
                            .provider_endpoint_id = std::nullopt,
                            .relay_url = std::nullopt,
                            .ticket = std::nullopt,
                            .published_by = std::move(author),
                            .published_at_epoch_ms = published_at_ms,
                            .collection_format = "index"};
  std::string json;
  registry::write_artifact(ref, json);
  co_return StagedContract{.contract_id = std::move(contract_id),
                           .collection_hash = collection_hash,
                           .service = std::move(service),
                           .artifact = bytes_of(json),
                           .manifest = std::move(*manifest),
                           .version = version};
}

// Reads the clock once and passes it on, so that every lease in the call is judged against the
// same moment.
rt::Task<Result<std::vector<OtherLease>>> other_fresh_leases(const docs::Doc& registry, std::string service,
                                                             std::int32_t leeway_secs, std::string self_id) {
  co_return co_await other_fresh_leases_at(registry, std::move(service), leeway_secs, std::move(self_id),
                                           registry::now_epoch_ms());
}

namespace {

// Whether a lease entry may speak for another node: its key names the
// entry's author as the endpoint, and that author is not this node.
bool another_nodes_entry(const velid_transport_core::CoreDocEntry& e, std::string_view self_id) {
  const std::string_view key(reinterpret_cast<const char*>(e.key.data()), e.key.size());
  auto endpoint = lease_key_endpoint(key);
  return endpoint && registry::is_own_lease(*endpoint, e.author) && !registry::is_own_lease(e.author, self_id);
}

// Decides whether one entry shows another node serving the service. Readable content is judged by
// the lease inside it; without content, only the entry's age and its key remain.
std::optional<OtherLease> judge(const velid_transport_core::CoreDocEntry& e, const std::string& contract,
                                const std::optional<Bytes>& content, const std::string& service,
                                std::int32_t leeway_secs, std::int64_t now_ms) {
  if (content) {
    auto lease =
        registry::read_lease(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    // The record has to agree with where it was found: the same service, and an endpoint equal to
    // the entry's author. A lease copied under another node's name is dropped.
    if (!lease || lease->service != service || !registry::is_own_lease(lease->endpoint_id, e.author)) {
      return std::nullopt;
    }
    if (!registry::is_fresh_at(*lease, kRetractLeaseSecs, leeway_secs, now_ms)) return std::nullopt;
    return OtherLease{lease->contract_id, lease->version};
  }
  // The timestamp is in microseconds, so 5,000,000 becomes 5000 ms. Content that hasn't arrived
  // may still be a live lease, so a recent entry counts; ignoring it could delete entries another
  // node needs.
  const std::int64_t written_ms = static_cast<std::int64_t>(e.timestamp / 1000);
  // A negative leeway counts as zero here. An entry exactly as old as the window still counts, as
  // does one dated in the future.
  const std::int64_t window_ms = (std::int64_t{kRetractLeaseSecs} + std::max(leeway_secs, 0)) * 1000;
  if (now_ms - written_ms > window_ms) return std::nullopt;
  // The contract comes from the key, but the version is unknown, which retract_shared takes as a
  // possible match for each version.
  return OtherLease{contract, std::nullopt};
}

}  // namespace

rt::Task<Result<std::vector<OtherLease>>> other_fresh_leases_at(const docs::Doc& registry, std::string service,
                                                                std::int32_t leeway_secs, std::string self_id,
                                                                std::int64_t now_ms) {
  // The name is encoded as in the keys, and the slash after it keeps a query for "Echo" from also
  // finding "Echo2".
  const std::string prefix = fmt::format("services/{}/contracts/", registry::key_segment(service));
  auto entries = co_await registry.query_key_prefix(bytes_of(prefix));
  if (!entries) co_return std::unexpected(entries.error());
  std::vector<velid_transport_core::CoreDocEntry> kept;
  std::vector<std::string> contracts;
  for (auto& e : *entries) {
    auto contract = lease_key_contract(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()));
    if (!contract || !another_nodes_entry(e, self_id)) continue;
    // contracts and kept grow together, and the contents read below are matched to them by index,
    // so a skipped entry must be left out of both.
    contracts.push_back(std::move(*contract));
    kept.push_back(std::move(e));
  }
  auto contents = co_await registry.read_entry_contents_if_complete(kept);
  // A failed read is reported rather than treated as "no other leases", which would let the caller
  // delete shared entries.
  if (!contents) co_return std::unexpected(contents.error());
  std::vector<OtherLease> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (auto lease = judge(kept[i], contracts[i], (*contents)[i], service, leeway_secs, now_ms)) {
      out.push_back(std::move(*lease));
    }
  }
  co_return out;
}

rt::Task<Result<void>> retract_keys(std::vector<Bytes> keys, const docs::Doc& registry, std::string author) {
  // Keys under services/ go first, so the contract and manifest entries are still there while
  // something may lead to them. For example contracts/C, services/S, manifests/C becomes
  // services/S, contracts/C, manifests/C.
  std::stable_partition(keys.begin(), keys.end(), [](const Bytes& k) {
    return std::string_view(reinterpret_cast<const char*>(k.data()), k.size()).starts_with(kServicesPrefix);
  });
  // One failed deletion doesn't stop the rest. The remaining keys are still tried, and the first
  // error is returned at the end.
  std::optional<Error> first;
  for (auto& key : keys) {
    auto r = co_await registry.del(author, std::move(key));
    if (!r && !first) first = r.error();
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result<void>{};
}

rt::Task<Result<void>> retract_shared(std::vector<Bytes> keys, std::vector<PublishedService> services,
                                      const docs::Doc& registry, std::string author, std::int32_t leeway_secs,
                                      bool shared) {
  // In a registry that isn't shared, all the keys go at once and no leases are read.
  if (!shared) co_return co_await retract_keys(std::move(keys), registry, std::move(author));
  // Holds the leases found per service name, so two versions of one service cost a single query.
  std::map<std::string, std::vector<OtherLease>> cache;
  std::set<std::string> kept;  // texts: g++ 12 at -O3 misreads a set of byte vectors
  for (const auto& svc : services) {
    auto it = cache.find(svc.service);
    if (it == cache.end()) {
      auto others = co_await other_fresh_leases(registry, svc.service, leeway_secs, author);
      // Returns before anything is deleted: without knowing the other leases, no key can be ruled
      // out as shared.
      if (!others) co_return std::unexpected(others.error());
      it = cache.emplace(svc.service, std::move(*others)).first;
    }
    const auto& others = it->second;
    // Contract and manifest depend on the contract id, the version entry on the version number. If
    // another node serves the same version under a different contract, the version entry stays
    // while this node's contract and manifest entries go.
    if (std::any_of(others.begin(), others.end(),
                    [&](const OtherLease& o) { return o.contract_id == svc.contract_id; })) {
      kept.insert(registry::contract_key(svc.contract_id));
      kept.insert(registry::manifest_key(svc.contract_id));
    }
    if (std::any_of(others.begin(), others.end(),
                    [&](const OtherLease& o) { return !o.version || *o.version == svc.version; })) {
      kept.insert(registry::version_key(svc.service, svc.version));
    }
  }
  if (!kept.empty()) {
    TAVRIC_DEBUG(kServerTarget, "registry entries kept: another node still serves them", {"kept", kept.size()});
  }
  // Only contract, manifest and version keys can be in kept, so this node's own lease keys are
  // deleted in either case.
  std::erase_if(keys, [&](const Bytes& k) { return kept.contains(std::string(k.begin(), k.end())); });
  co_return co_await retract_keys(std::move(keys), registry, std::move(author));
}

}  // namespace velid::rpc::publish
