// The local blob store: BLAKE3-addressed blobs with their outboards, named
// tags, collections, download state and garbage collection. No network: the
// transfer side fills it through write_proven() with bytes a RangeDecoder
// has proven.
//
// Persistent stores live in a folder of the owner's only (0700):
//   blobs.db   SQLite in WAL mode: one row per blob and per tag. All writes go
//              through one writer thread; each reading thread gets a read
//              connection of its own.
//   data/      complete blobs, <hex> and their outboards <hex>.obao
//   temp/      content being written, and the verified prefixes of downloads
// New content is written to temp/, fsynced and renamed into data/ before its
// row says complete, so after a crash a blob is complete with its right
// content or not complete; opening clears what a crash left half done.
// In-memory stores keep the same rows and the content in memory.
//
//   auto store = Store::open({.dir = path});
//   Hash h = *(*store)->add_bytes(bytes);
//   auto answers = (*store)->get_complete({&h, 1});   // bytes, or nullopt when not complete here
//
// Every call is safe from any thread and blocks until done; call from a
// runtime task through spawn_blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blobs/collection.h"
#include "platform/blobs/error.h"
#include "platform/blobs/hash.h"
#include "platform/blobs/outboard.h"
#include "platform/blobs/verified_range.h"
#include "platform/crypto/bytes.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace platform::blobs {

enum class DownloadStatus { queued, downloading, no_provider, complete };

// "queued", "downloading", "no_provider", "complete".
std::string_view to_string(DownloadStatus status);

struct BlobStatus {
  DownloadStatus status = DownloadStatus::queued;
  std::uint64_t local_bytes = 0;      // the verified prefix held here
  std::optional<std::uint64_t> size;  // when known

  friend bool operator==(const BlobStatus&, const BlobStatus&) = default;
};

struct StoreOptions {
  std::optional<std::filesystem::path> dir;  // none: in memory
  std::uint64_t cache_size = 64ull << 20;    // the database's page cache, in bytes
};

// Whether garbage collection must keep a blob that no tag protects. Called on
// the store's writer thread during the pass: it must not call the store.
using ProtectFn = std::function<bool(const Hash&)>;

// Told the hash of each blob a download or push has just made complete.
using CompletedFn = std::function<void(const Hash&)>;

struct CollectReport {
  std::uint64_t removed = 0;
};

struct TagInfo {
  std::string name;
  Hash hash{};
  bool collection = false;  // the tag protects the blobs the collection names too
};

// A complete blob opened for serving ranges: its outboard, checked against
// its hash, and a reader of its content that goes on working if the blob is
// collected meanwhile (the reader holds the open file).
struct BlobSource {
  Outboard outboard;
  BlobReader read;
};

namespace internal {
class StoreState;
}

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const StoreOptions& options);
  // Syncs and closes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Makes everything written so far durable in the database file itself.
  Result<void> sync();

  // Stores `content` (once, however often it is added); with `tag`, tags it in
  // the same step, so no collection can run between the two.
  Result<Hash> add_bytes(crypto::ByteView content, std::optional<std::string> tag = std::nullopt);
  // Stores each file and the collection naming them, tagged collection_tag(hash).
  Result<Hash> add_collection(std::span<const std::pair<std::string, crypto::ByteView>> files);

  // One answer per hash, in order: the bytes of each blob complete here, else
  // none. Never starts a download. The empty blob needs no lookup.
  Result<std::vector<std::optional<crypto::Bytes>>> get_complete(std::span<const Hash> hashes);
  // The blob, if complete here; none otherwise.
  Result<std::optional<BlobSource>> open_blob(const Hash& hash);
  // Download state; not_found when the store has never heard of the blob.
  Result<BlobStatus> status(const Hash& hash);
  // The same for many blobs in one read: one answer per hash, in order, none
  // for a blob the store has never heard of.
  Result<std::vector<std::optional<BlobStatus>>> statuses(std::span<const Hash> hashes);

  // Download bookkeeping for the transfer side. set_download_status records a
  // blob it means to fetch; write_verified appends proven bytes to its prefix
  // (`offset` must be where the prefix ends) and, once all `size` bytes are
  // here and hash right, makes it complete.
  Result<void> set_download_status(const Hash& hash, DownloadStatus status);
  Result<BlobStatus> write_verified(const Hash& hash, std::uint64_t size, std::uint64_t offset, crypto::ByteView bytes);
  // The same, from a receiver that has checked each group of `bytes` (whole
  // groups from a group boundary; the blob's last may be short) against the
  // tree: `values` are those groups' values, in order. The blob is complete
  // once all of it is here and the values make its hash, without hashing the
  // content again. Values that do not fit the bytes are ignored, and the
  // whole is hashed at the end as for write_verified.
  Result<BlobStatus> write_proven(const Hash& hash, std::uint64_t size, std::uint64_t offset, crypto::ByteView bytes,
                                  std::span<const ChainingValue> values);

  // Installs the hook told each blob write_verified or write_proven makes
  // complete (once per blob, after its row says so), on the writing thread
  // with no store lock held: it may call the store. Replaces the last one;
  // an empty function removes it.
  void set_on_completed(CompletedFn on_completed);

  Result<void> set_tag(const std::string& name, const Hash& hash);
  Result<void> delete_tag(const std::string& name);
  Result<std::optional<TagInfo>> get_tag(const std::string& name);
  Result<std::vector<TagInfo>> list_tags();

  // One pass: removes every blob no tag protects and `protect` does not keep.
  Result<CollectReport> collect_garbage(const ProtectFn& protect = {});
  // Collects every `interval` (the first pass one interval from now) until
  // `stop`. The store must outlive the task.
  runtime::Task<void> run_collection(std::chrono::nanoseconds interval, ProtectFn protect,
                                     runtime::CancellationToken stop);

 private:
  explicit Store(std::unique_ptr<internal::StoreState> state);
  Result<BlobStatus> write_prefix(const Hash& hash, std::uint64_t size, std::uint64_t offset, crypto::ByteView bytes,
                                  std::optional<std::span<const ChainingValue>> values);
  Result<BlobStatus> write_to_prefix(const Hash& hash, std::uint64_t size, std::uint64_t offset, crypto::ByteView bytes,
                                     std::optional<std::span<const ChainingValue>> values, bool& completed);
  std::unique_ptr<internal::StoreState> state_;
};

}  // namespace platform::blobs
