#include "host/viewer_control/webdata/reader.h"

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/clock.h"

namespace tavric_host::webdata {

namespace rt = platform::runtime;
using control::authority::WebDataAnswer;

namespace {

// Gives back a query's place when the blocking job ends or is dropped.
class Release {
 public:
  explicit Release(std::shared_ptr<WebDataService> s) : service_(std::move(s)) {}
  Release(Release&& o) noexcept : service_(std::move(o.service_)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  Release& operator=(Release&&) = delete;
  ~Release() {
    if (service_) service_->in_flight().fetch_sub(1);
  }

 private:
  std::shared_ptr<WebDataService> service_;
};

}  // namespace

WebData::WebData(const std::shared_ptr<catalog_adapter::CatalogProvider>& provider)
    : WebData([provider] { return from_provider_snapshot(provider->snapshot()); },
              [](CacheHandle c) { return WebDataService::start(std::move(c)); }) {}

WebData::WebData(Snapshot snapshot, Start start, Spawn spawn)
    : snapshot_(std::move(snapshot)),
      start_(std::move(start)),
      spawn_(spawn ? std::move(spawn) : Spawn([](rt::Task<void> t) { rt::spawn(std::move(t)).detach(); })),
      cache_(new_cache(rt::Instant{})) {}  // stale at once

// Ends a refresh however its task ends, even one dropped before it first
// ran: the flag drops and the waiters wake. Holding the `WebData` keeps the
// flag and the notification alive as long as the claim.
class WebData::RefreshClaim {
 public:
  explicit RefreshClaim(std::shared_ptr<WebData> wd) : wd_(std::move(wd)) {}
  RefreshClaim(RefreshClaim&& o) noexcept : wd_(std::move(o.wd_)) {}
  RefreshClaim(const RefreshClaim&) = delete;
  RefreshClaim& operator=(const RefreshClaim&) = delete;
  RefreshClaim& operator=(RefreshClaim&&) = delete;
  ~RefreshClaim() {
    if (!wd_) return;  // moved from
    wd_->refreshing_.store(false);
    wd_->refresh_done_.notify_waiters();
  }

 private:
  std::shared_ptr<WebData> wd_;
};

std::expected<std::shared_ptr<WebDataService>, std::string> WebData::service() {
  std::call_once(started_, [&] {
    service_ = start_(cache_);
    service_ready_.store(true, std::memory_order_release);
  });
  return *service_;
}

rt::Task<void> WebData::refresh_task([[maybe_unused]] RefreshClaim claim) {
  auto job = rt::spawn_blocking([snapshot = snapshot_] { return snapshot(); });
  auto rows = co_await std::move(job);
  auto guard = cache_->lock();
  if (!guard) co_return;  // a poisoned cache is left as it is
  if (rows) {
    (*guard)->update(std::move(*rows), rt::now());
  } else {
    (*guard)->refreshed_at = rt::now();
  }
}

rt::Task<std::expected<void, std::string>> WebData::ensure_fresh() {
  for (;;) {
    auto done = refresh_done_.notified();
    done.enable();
    bool stale = false;
    {
      auto guard = cache_->lock();
      if (!guard) co_return std::unexpected(std::string("catalog cache poisoned"));
      stale = (*guard)->stale(rt::now());
    }
    if (!stale) co_return std::expected<void, std::string>{};
    bool idle = false;
    if (refreshing_.compare_exchange_strong(idle, true)) {
      spawn_(refresh_task(RefreshClaim(shared_from_this())));
    }
    co_await done;
  }
}

rt::Task<std::expected<WebDataAnswer, std::string>> WebData::read_catalog(std::string target) {
  auto self = shared_from_this();  // kept for the whole read
  std::expected<std::shared_ptr<WebDataService>, std::string> outcome;
  if (service_ready_.load(std::memory_order_acquire)) {
    outcome = *service_;
  } else {
    auto starting = rt::spawn_blocking([self] { return self->service(); });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected("webdata service start: " + started.error().text());
    outcome = std::move(*started);
  }
  if (!outcome) co_return std::unexpected("webdata service start: " + outcome.error());
  std::shared_ptr<WebDataService> svc = std::move(*outcome);

  auto freshening = ensure_fresh();
  auto fresh = co_await std::move(freshening);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));

  if (svc->in_flight().fetch_add(1) > kMaxInFlight - 1) {
    svc->in_flight().fetch_sub(1);
    co_return std::unexpected(std::string("catalog busy"));
  }
  auto querying = rt::spawn_blocking(
      [svc, release = std::make_shared<Release>(svc), target = std::move(target)] { return svc->query(target); });
  auto answered = co_await std::move(querying);
  if (!answered) co_return std::unexpected("webdata query: " + answered.error().text());
  co_return WebDataAnswer{answered->status, std::move(answered->body)};
}

}  // namespace tavric_host::webdata
