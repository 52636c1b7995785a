// Fetches blobs from providers over the peer-to-peer endpoint into the
// store, resuming each blob from its verified prefix and moving on to the
// next provider when one fails, is cut off or lies.
//
//   Downloader dl(endpoint, store);
//   auto status = co_await dl.download(hash, {peer_a, peer_b});
//   co_await dl.shutdown();
//
// A caller that shows or meters a download passes a progress callback:
//
//   co_await dl.download(hash, {peer_a}, [&](const DownloadProgress& p) {
//     if (p.event == DownloadEvent::progress) show(p.status.local_bytes, p.status.size);
//   });
//
// Connections are pooled per provider and lane (connection_pool.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/connection_pool.h"
#include "platform/blobs/transfer/fetch.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/zstd_lane.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

struct DownloaderOptions {
  std::string alpn = std::string(kBlobsAlpn);  // the plain lane's; the zstd lane's adds kZstdAlpnSuffix
  PoolOptions pool;
  ReceiveOptions receive;
  // Fetch over the zstd lane through this transform.
  std::optional<ZstdTransform> zstd;
  // With zstd: when a provider's zstd lane fails (it has none, or its
  // connection or stream fails), ask it on the plain lane at once and for
  // this long after. Without: zstd only.
  std::optional<std::chrono::nanoseconds> plain_fallback;
};

// What a download tells its caller, in order: for each provider it asks,
// `asking` (and `plain_fallback` when the zstd lane failed and the plain lane
// is asked instead), a `progress` after each store write of proven bytes, and
// `provider_failed` when that provider's answer ended without the blob; then
// one `done`, with the blob complete or the error that ended the download.
enum class DownloadEvent { asking, plain_fallback, progress, provider_failed, done };

// "asking", "plain_fallback", "progress", "provider_failed", "done".
std::string_view to_string(DownloadEvent event);

struct DownloadProgress {
  DownloadEvent event = DownloadEvent::asking;
  Hash hash{};
  // The provider asked; on `done`, the last one tried (none when none was).
  std::optional<p2p::EndpointId> provider;
  bool zstd = false;  // on the zstd lane
  // The blob here: its state, verified bytes and size (once an answer proved
  // bytes of it, or the store knew it).
  BlobStatus status;
  // Proven bytes this provider's answer has added here so far.
  std::uint64_t fetched = 0;
  // Why the provider failed, or (on `done`) why the download did.
  std::optional<Error> error;
};

// Called on the downloading task, so it must not block; a slow consumer
// hands the update on (a channel's try_send).
using ProgressFn = std::function<void(const DownloadProgress&)>;

class Downloader {
 public:
  Downloader(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Store> store, DownloaderOptions options = {});

  // Fetches `hash` from the first of `providers` that can give it, each
  // asked from where the verified prefix ends. Complete, or the last
  // provider's error with the status no_provider recorded.
  runtime::Task<Result<BlobStatus>> download(Hash hash, std::vector<p2p::EndpointId> providers,
                                             ProgressFn progress = {});
  // Times a provider's zstd lane failed and its plain lane was used instead.
  std::uint64_t plain_fallbacks() const;
  // Closes the pooled connections; later downloads fail with closed.
  runtime::Task<Result<void>> shutdown();
  const ConnectionPool& pool() const { return pool_; }

 private:
  runtime::Task<Result<BlobStatus>> fetch_from(const Hash& hash, const p2p::EndpointId& peer,
                                               const ProgressFn& progress);
  runtime::Task<Result<BlobStatus>> fetch_on(const Hash& hash, const p2p::EndpointId& peer, bool zstd,
                                             const ProgressFn& progress);
  bool use_zstd(const p2p::EndpointId& peer);

  std::shared_ptr<Store> store_;
  DownloaderOptions options_;
  ConnectionPool pool_;
  mutable std::mutex mu_;
  std::map<p2p::EndpointId, runtime::Instant> plain_until_;
  std::uint64_t plain_fallbacks_ = 0;
};

}  // namespace platform::blobs::transfer
