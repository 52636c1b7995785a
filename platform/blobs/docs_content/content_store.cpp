/*
 * Adapts a blob store to the content interface of the document store, converting hashes, errors
 * and download states on the way. The two callbacks the document store installs live in a shared,
 * mutex-guarded block: the blob store's completion hook reads one of them, and the function from
 * protector() reads the other. Each is looked up at call time, so a callback installed later still
 * takes effect.
 */
#include "platform/blobs/docs_content/content_store.h"

#include <utility>

namespace platform::blobs::docs_content {

namespace {

// Codes other than closed and invalid_input become io; the message keeps the detail.
docs::Error to_docs(const Error& e) {
  switch (e.code) {
    case ErrorCode::closed: return {docs::ErrorCode::closed, e.message};
    case ErrorCode::invalid_input: return {docs::ErrorCode::invalid_input, e.message};
    default: return {docs::ErrorCode::io, e.message};
  }
}

Hash to_blob(const docs::ContentHash& h) { return h.bytes; }

docs::ContentHash to_content(const Hash& h) { return docs::ContentHash{h}; }

}  // namespace

BlobContentStore::BlobContentStore(std::shared_ptr<Store> store) : store_(std::move(store)) {
  // Held weakly, so the hook left in the blob store does not itself keep the callbacks alive.
  const std::weak_ptr<Hooks> weak = hooks_;
  store_->set_on_completed([weak](const Hash& h) {
    const auto hooks = weak.lock();
    if (!hooks) return;
    docs::ReadyFn ready;
    {
      // Copied under the lock and called after it is released, so a callback may replace itself
      // without deadlocking on this mutex.
      std::lock_guard lock(hooks->mu);
      ready = hooks->on_ready;
    }
    if (ready) ready(to_content(h));
  });
}

BlobContentStore::~BlobContentStore() { store_->set_on_completed({}); }

docs::Result<docs::ContentHash> BlobContentStore::put(crypto::ByteView value) {
  auto h = store_->add_bytes(value);
  if (!h) return std::unexpected(to_docs(h.error()));
  return to_content(*h);
}

docs::Result<std::optional<crypto::Bytes>> BlobContentStore::read_if_complete(const docs::ContentHash& hash) {
  const Hash h = to_blob(hash);
  auto answers = store_->get_complete({&h, 1});
  if (!answers) return std::unexpected(to_docs(answers.error()));
  // One hash was asked for, so the single answer is at the front.
  return std::move(answers->front());
}

docs::Result<docs::ContentStatus> BlobContentStore::status(const docs::ContentHash& hash) {
  const Hash h = to_blob(hash);
  auto got = store_->statuses({&h, 1});
  if (!got) return std::unexpected(to_docs(got.error()));
  const std::optional<BlobStatus>& s = got->front();
  if (!s) return docs::ContentStatus::missing;
  if (s->status == DownloadStatus::complete) return docs::ContentStatus::complete;
  // Queued or given up with nothing here yet is not partly here.
  if (s->local_bytes > 0 || s->status == DownloadStatus::downloading) return docs::ContentStatus::partial;
  return docs::ContentStatus::missing;
}

void BlobContentStore::set_protect(docs::ProtectFn protect) {
  std::lock_guard lock(hooks_->mu);
  hooks_->protect = std::move(protect);
}

void BlobContentStore::set_on_ready(docs::ReadyFn on_ready) {
  std::lock_guard lock(hooks_->mu);
  hooks_->on_ready = std::move(on_ready);
}

ProtectFn BlobContentStore::protector() const {
  // Captures the shared block and not `this`, which lets the returned function outlive the object.
  return [hooks = hooks_](const Hash& h) {
    docs::ProtectFn protect;
    {
      std::lock_guard lock(hooks->mu);
      protect = hooks->protect;
    }
    return protect && protect(to_content(h));
  };
}

Result<CollectReport> BlobContentStore::collect_garbage() { return store_->collect_garbage(protector()); }

}  // namespace platform::blobs::docs_content
