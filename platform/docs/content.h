// Where entry values live: a small content interface the document store puts
// values into and reads them back from, by BLAKE3 hash. The node's blob store
// implements it; MemoryContentStore is the in-process one.
//
// The store installs two callbacks when it opens: `protect`, which garbage
// collection asks before dropping a blob (true: an entry still names it), and
// `on_ready`, which the content store calls once a blob becomes complete here
// (a download landed). Neither may be called with a content-store lock held
// that put/read/status take.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/crypto/bytes.h"
#include "platform/docs/error.h"
#include "platform/docs/keys.h"

namespace platform::docs {

enum class ContentStatus { complete, partial, missing };

using ProtectFn = std::function<bool(const ContentHash&)>;
using ReadyFn = std::function<void(const ContentHash&)>;

class ContentStore {
 public:
  virtual ~ContentStore() = default;
  virtual Result<ContentHash> put(crypto::ByteView value) = 0;
  // The bytes when the blob is complete here; none when missing or partial.
  virtual Result<std::optional<crypto::Bytes>> read_if_complete(const ContentHash& hash) = 0;
  virtual Result<ContentStatus> status(const ContentHash& hash) = 0;
  virtual void set_protect(ProtectFn protect) = 0;
  virtual void set_on_ready(ReadyFn on_ready) = 0;
};

class MemoryContentStore : public ContentStore {
 public:
  Result<ContentHash> put(crypto::ByteView value) override;
  Result<std::optional<crypto::Bytes>> read_if_complete(const ContentHash& hash) override;
  Result<ContentStatus> status(const ContentHash& hash) override;
  void set_protect(ProtectFn protect) override;
  void set_on_ready(ReadyFn on_ready) override;

  // A download under way: `hash` is partly here.
  void mark_partial(const ContentHash& hash);
  // A download finished: stores `value` and tells on_ready.
  Result<ContentHash> land(crypto::ByteView value);
  // Drops every blob the protect callback does not keep; answers how many.
  std::size_t collect_garbage();

 private:
  std::mutex mu_;
  std::map<ContentHash, crypto::Bytes> blobs_;
  std::map<ContentHash, bool> partial_;
  ProtectFn protect_;
  ReadyFn on_ready_;
};

}  // namespace platform::docs
