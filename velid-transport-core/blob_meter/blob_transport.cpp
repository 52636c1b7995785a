#include "velid-transport-core/blob_meter/blob_transport.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "platform/log/log.h"

namespace velid_transport_core::blob_meter {

namespace rt = platform::runtime;
namespace bt = platform::blobs::transfer;

namespace {

constexpr const char* kTarget = "velid_transport_core::blob_meter";

bt::DownloaderOptions pooled() {
  bt::DownloaderOptions o;
  o.pool.idle_timeout = std::chrono::seconds(60);
  o.pool.connect_timeout = std::chrono::seconds(10);
  return o;
}

rt::Task<void> shut(std::shared_ptr<bt::Downloader> d) {
  auto r = co_await d->shutdown();
  if (!r)
    TAVRIC_DEBUG(kTarget, fmt::format("BlobTransport::shutdown: downloader already ended: {}", r.error().message));
}

}  // namespace

BlobTransport BlobTransport::create(const std::shared_ptr<platform::blobs::Store>& store,
                                    const std::shared_ptr<platform::p2p::Endpoint>& endpoint,
                                    std::optional<std::int32_t> zstd_level) {
  BlobTransport t;
  t.level = zstd_level.value_or(kDefaultLevel);
  t.zstd_enabled = zstd_level.has_value();
  bt::ZstdTransform transform;
  transform.level = t.level;
  transform.stats = std::make_shared<CompressionStats>();

  t.plain_downloader = std::make_shared<bt::Downloader>(endpoint, store, pooled());
  bt::DownloaderOptions zstd = pooled();
  zstd.zstd = transform;
  zstd.plain_fallback = std::chrono::seconds(300);
  t.zstd_downloader = std::make_shared<bt::Downloader>(endpoint, store, zstd);
  zstd.plain_fallback.reset();
  t.zstd_only_downloader = std::make_shared<bt::Downloader>(endpoint, store, zstd);
  t.meter = std::make_shared<BlobMeter>(transform.stats);
  return t;
}

rt::Task<void> BlobTransport::shutdown() const {
  std::array<rt::JoinHandle<void>, 3> running = {rt::spawn(shut(plain_downloader)), rt::spawn(shut(zstd_downloader)),
                                                 rt::spawn(shut(zstd_only_downloader))};
  for (auto& h : running) (void)co_await h;
}

}  // namespace velid_transport_core::blob_meter
