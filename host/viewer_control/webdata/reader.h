// The read path behind "wd": one process-wide `WebData` owns the source
// cache, the once-started service and the refresh machinery, and answers
// `read_catalog` for every session's control authority.
//
//   auto wd = std::make_shared<WebData>(provider);
//   parts.webdata = wd;                      // ActorControl's WebDataSource
//   auto answer = co_await wd->read_catalog("/CaptureSources?$top=32");
//
// Reads run on the runtime; the service start, every query and every
// snapshot run on the blocking pool (once the start has ended, its outcome is
// read without it). A read that finds the cache older than
// 5 s starts one refresh (at most one runs) and waits for it; a failed
// snapshot keeps the old rows for 5 s more. At most 4 queries run at once: a
// 5th read fails "catalog busy" at once. A cache whose lock was poisoned
// fails every read at once with "catalog cache poisoned".
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/webdata/catalog_rows.h"
#include "host/viewer_control/webdata/service.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::webdata {

inline constexpr std::uint32_t kMaxInFlight = 4;

class WebData final : public control::authority::WebDataSource, public std::enable_shared_from_this<WebData> {
 public:
  // The rows of one refresh; may block. The platform's catalog by default.
  using Snapshot = std::function<std::vector<CatalogRow>()>;
  // How the service is built; `WebDataService::start` by default.
  using Start = std::function<std::expected<std::shared_ptr<WebDataService>, std::string>(CacheHandle)>;

  // Hands the refresh task to the runtime; `spawn` (detached) by default. A
  // runtime that is shutting down drops the task without running it.
  using Spawn = std::function<void(platform::runtime::Task<void>)>;

  explicit WebData(const std::shared_ptr<catalog_adapter::CatalogProvider>& provider);
  WebData(Snapshot snapshot, Start start, Spawn spawn = {});

  platform::runtime::Task<std::expected<control::authority::WebDataAnswer, std::string>> read_catalog(
      std::string target) override;

  // The service, started on the first call (blocking) and kept, success or failure.
  std::expected<std::shared_ptr<WebDataService>, std::string> service();
  const CacheHandle& cache() const { return cache_; }
  // Whether a refresh has been claimed and has not ended yet.
  bool refreshing() const { return refreshing_.load(); }

 private:
  class RefreshClaim;

  platform::runtime::Task<std::expected<void, std::string>> ensure_fresh();
  // The claim is a parameter, so it lives in the task's frame from the moment
  // the task is made: a task dropped before it first runs still ends it.
  platform::runtime::Task<void> refresh_task(RefreshClaim claim);

  Snapshot snapshot_;
  Start start_;
  Spawn spawn_;
  CacheHandle cache_;
  std::once_flag started_;
  std::optional<std::expected<std::shared_ptr<WebDataService>, std::string>> service_;
  // Set once `service_` holds the start's outcome: later reads take it
  // without a trip through the blocking pool.
  std::atomic<bool> service_ready_{false};
  std::atomic<bool> refreshing_{false};
  platform::runtime::Notify refresh_done_;
};

}  // namespace tavric_host::webdata
