// The node's blob downloaders: plain, zstd with a plain-lane fallback window
// of 300 s, and zstd only, all with pooled connections kept idle for 60 s and
// 10 s to connect; the two zstd ones share one transform, whose statistics
// are the meter's fetch-side figures.
//
//   auto transport = BlobTransport::create(store, endpoint, zstd_level);   // none: level 3, zstd off
//   co_await transport.zstd_downloader->download(hash, {peer});
//   co_await transport.shutdown();                                         // all three, together
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/blob_meter/blob_meter.h"

namespace velid_transport_core::blob_meter {

inline constexpr std::int32_t kDefaultLevel = 3;

struct BlobTransport {
  std::shared_ptr<platform::blobs::transfer::Downloader> plain_downloader;
  std::shared_ptr<platform::blobs::transfer::Downloader> zstd_downloader;
  std::shared_ptr<platform::blobs::transfer::Downloader> zstd_only_downloader;
  std::shared_ptr<BlobMeter> meter;
  bool zstd_enabled = false;
  std::int32_t level = kDefaultLevel;

  // `zstd_level`: the node's zstd setting, none when it has none.
  static BlobTransport create(const std::shared_ptr<platform::blobs::Store>& store,
                              const std::shared_ptr<platform::p2p::Endpoint>& endpoint,
                              std::optional<std::int32_t> zstd_level);
  // Shuts the three downloaders down together; errors are logged at debug level.
  platform::runtime::Task<void> shutdown() const;
};

}  // namespace velid_transport_core::blob_meter
