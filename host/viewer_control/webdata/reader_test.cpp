#include "host/viewer_control/webdata/reader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::webdata {
namespace {

namespace rt = platform::runtime;
using ReadAnswer = std::expected<control::authority::WebDataAnswer, std::string>;

constexpr std::string_view kFirstPage =
    "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=0&$top=32";

// A snapshot that counts its calls and fails on demand.
struct CountingSnapshot {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::vector<CatalogRow> rows{{"display", 1, SourceKind::Display, false, "Built-in", "", 1920, 1080}};
};

struct ReadFixture {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::shared_ptr<CountingSnapshot> counting = std::make_shared<CountingSnapshot>();
  std::atomic<int> starts{0};
  std::shared_ptr<WebData> wd;

  explicit ReadFixture(const std::optional<std::string>& start_error = std::nullopt) {
    wd = std::make_shared<WebData>(
        [c = counting] {
          ++c->calls;
          if (c->fail) rt::panic("the catalog is gone");
          return c->rows;
        },
        [this, start_error](CacheHandle cache) -> std::expected<std::shared_ptr<WebDataService>, std::string> {
          ++starts;
          if (start_error) return std::unexpected(*start_error);
          return WebDataService::start(std::move(cache));
        });
  }
  std::vector<ReadAnswer> read(int n, std::string_view target = kFirstPage) {
    std::vector<ReadAnswer> out;
    runtime.block_on([&]() -> rt::Task<void> {
      std::vector<rt::JoinHandle<ReadAnswer>> handles;
      handles.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(wd->read_catalog(std::string(target))));
      for (auto& h : handles) {
        auto r = co_await std::move(h);
        out.push_back(r ? std::move(*r) : std::unexpected(r.error().text()));
      }
    }());
    return out;
  }
  ReadAnswer read_one(std::string_view target = kFirstPage) { return std::move(read(1, target)[0]); }
};

TEST(WebDataReadTest, ReadsShareOneRefreshPerFiveSeconds) {
  ReadFixture x;
  // Ten readers wait for one refresh; past the four queries that may run at
  // once the rest are refused, not queued.
  int answered = 0;
  for (const ReadAnswer& a : x.read(10)) {
    if (a) {
      EXPECT_EQ(a->status, 200) << a->body;
      ++answered;
    } else {
      EXPECT_EQ(a.error(), "catalog busy");
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(x.counting->calls, 1);
  x.runtime.advance(std::chrono::seconds(4));
  ASSERT_TRUE(x.read_one());
  EXPECT_EQ(x.counting->calls, 1);
  x.runtime.advance(std::chrono::seconds(1));
  ASSERT_TRUE(x.read_one());
  EXPECT_EQ(x.counting->calls, 2);

  // A failing snapshot keeps the rows and still counts as a refresh.
  x.counting->fail = true;
  x.runtime.advance(std::chrono::seconds(5));
  const ReadAnswer kept = x.read_one();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->body.find("Built-in"), std::string::npos) << kept->body;
  EXPECT_EQ(x.counting->calls, 3);
  ASSERT_TRUE(x.read_one());
  EXPECT_EQ(x.counting->calls, 3);
  EXPECT_EQ(x.starts, 1);
}

TEST(WebDataReadTest, AFifthConcurrentQueryIsRefused) {
  ReadFixture x;
  ASSERT_TRUE(x.read_one());
  auto svc = x.wd->service();
  ASSERT_TRUE(svc);
  // Four queries hold their places.
  (*svc)->in_flight() += 4;
  const ReadAnswer busy = x.read_one();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "catalog busy");
  EXPECT_EQ((*svc)->in_flight(), 4u);
  (*svc)->in_flight() -= 1;
  EXPECT_TRUE(x.read_one());
  EXPECT_EQ((*svc)->in_flight(), 3u);  // the finished read gave its place back
}

TEST(WebDataReadTest, AFailedStartIsKeptAndNotRetried) {
  ReadFixture x(std::string("the catalog did not resolve"));
  for (const ReadAnswer& a : x.read(3)) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "webdata service start: the catalog did not resolve");
  }
  EXPECT_FALSE(x.read_one());
  EXPECT_EQ(x.starts, 1);
  EXPECT_EQ(x.counting->calls, 0);
}

TEST(WebDataReadTest, APoisonedCacheFailsReadsAtOnce) {
  ReadFixture x;
  ASSERT_TRUE(x.read_one());
  try {
    // The holder fails while it holds the lock.
    auto held = x.wd->cache()->lock();
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  x.runtime.advance(std::chrono::seconds(10));
  const ReadAnswer a = x.read_one();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "catalog cache poisoned");
  EXPECT_EQ(x.counting->calls, 1);
}

TEST(WebDataReadTest, ARefreshDroppedBeforeItRunsLetsTheReadersRefreshAgain) {
  // The first refresh task is dropped unrun, as a runtime that is shutting
  // down drops it; the waiting reader claims the next one.
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto counting = std::make_shared<CountingSnapshot>();
  int spawned = 0;
  auto wd = std::make_shared<WebData>(
      [counting] {
        ++counting->calls;
        return counting->rows;
      },
      [](CacheHandle cache) { return WebDataService::start(std::move(cache)); },
      [&spawned](rt::Task<void> refresh) {
        if (++spawned > 1) rt::spawn(std::move(refresh)).detach();
      });
  const ReadAnswer a = runtime.block_on([](std::shared_ptr<WebData> wd) -> rt::Task<ReadAnswer> {
    // A claim left set would hold the reader until this bound.
    auto r = co_await rt::timeout(std::chrono::seconds(60), wd->read_catalog(std::string(kFirstPage)));
    if (!r) co_return std::unexpected(std::string("the read never ended"));
    co_return std::move(*r);
  }(wd));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(spawned, 2);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_FALSE(wd->refreshing());
}

}  // namespace
}  // namespace tavric_host::webdata
