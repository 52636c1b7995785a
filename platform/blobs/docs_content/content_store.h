// The blob store behind the document store's content interface: entry values
// go into a platform::blobs::Store (persistent or in memory) and are read
// back from it, so documents and the blobs peers fetch share one store.
//
//   std::shared_ptr<blobs::Store> blobs = ...;
//   auto content = std::make_shared<BlobContentStore>(blobs);
//   auto docs = docs::Store::open({.dir = dir, .content = content});
//   blobs->run_collection(interval, content->protector(), stop);  // keeps what entries name
//
// A blob is partly here while a download holds a verified prefix of it (or
// is writing it); the document store's on_ready hears of each blob a
// download or push completes in the blob store. Collection of the blob store
// keeps what the document store's protect callback keeps only when the pass
// is given protector() (or runs through collect_garbage() here).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/blobs/store.h"
#include "platform/docs/content.h"

namespace platform::blobs::docs_content {

class BlobContentStore final : public docs::ContentStore {
 public:
  // Installs itself as the store's completion hook (one content store per blob store).
  explicit BlobContentStore(std::shared_ptr<Store> store);
  ~BlobContentStore() override;
  BlobContentStore(const BlobContentStore&) = delete;
  BlobContentStore& operator=(const BlobContentStore&) = delete;

  docs::Result<docs::ContentHash> put(crypto::ByteView value) override;
  docs::Result<std::optional<crypto::Bytes>> read_if_complete(const docs::ContentHash& hash) override;
  docs::Result<docs::ContentStatus> status(const docs::ContentHash& hash) override;
  void set_protect(docs::ProtectFn protect) override;
  void set_on_ready(docs::ReadyFn on_ready) override;

  // A blob-store protect callback that asks the document store's (none
  // installed: keeps nothing). It stays valid after this object is gone.
  ProtectFn protector() const;
  // One collection pass of the blob store with protector().
  Result<CollectReport> collect_garbage();

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  struct Hooks {
    std::mutex mu;
    docs::ProtectFn protect;
    docs::ReadyFn on_ready;
  };
  std::shared_ptr<Store> store_;
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

}  // namespace platform::blobs::docs_content
