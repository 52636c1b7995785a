#include "host/web/source_discovery/listing.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::source_discovery {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The host's catalog and the browser's channel, scripted: the catalog
// serves `sources` entries honouring $skip and $top (or a forced answer),
// the browser answers each "done" with its next scripted message and closes
// once the script is spent.
struct World {
  std::size_t sources = 0;
  std::optional<CatalogAnswer> forced;
  rt::Duration read_delay{};
  std::vector<std::string> requests;
  std::vector<std::string> sent;
  std::deque<std::string> after_done;
  bool allowed = true;
  bool revoke_during_read = false;
  std::uint64_t now = 1000;
  std::optional<rt::mpsc::Sender<platform::crypto::Bytes>> browser;

  static std::string entry(std::size_t i) {
    return R"({ "label": "Display )" + std::to_string(i) + R"(", "kind": "display", "id": )" + std::to_string(i) +
           R"(, "source_kind": "screen", "can_resize": false })";
  }
  CatalogAnswer page(const std::string& path) const {
    const auto at = path.find("$skip=");
    const std::size_t skip = std::stoul(path.substr(at + 6));
    std::string body = R"({"@odata.context": "$metadata#CaptureSources", "value": [)";
    for (std::size_t i = skip; i < sources && i < skip + kPageSize; ++i) body += (i == skip ? "" : ",") + entry(i);
    return {.status = 200, .body = body + "]}"};
  }
};

struct Run {
  Result<void> result;
  rt::Duration took{};
};

Run run(World& w, std::optional<PeerSlot>& slot, rt::CancellationToken closed = {}) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto [tx, rx] = rt::mpsc::channel<platform::crypto::Bytes>(1);
  w.browser.emplace(std::move(tx));
  ListingInputs in{
      .send = [&w](std::string text) -> rt::Task<Result<void>> {
        w.sent.push_back(text);
        if (text == "done") {
          if (w.after_done.empty()) {
            w.browser.reset();
          } else {
            const auto& next = w.after_done.front();
            (void)w.browser->try_send(platform::crypto::Bytes(next.begin(), next.end()));
            w.after_done.pop_front();
          }
        }
        co_return Result<void>{};
      },
      .read_catalog = [&w](std::string path) -> rt::Task<Result<CatalogAnswer>> {
        w.requests.push_back(path);
        if (w.read_delay > rt::Duration{}) co_await rt::sleep(w.read_delay);
        if (w.revoke_during_read) w.allowed = false;
        co_return w.forced ? *w.forced : w.page(path);
      },
      .unix_now = [&w] { return w.now; },
      .policy =
          [&w](std::string_view subject) {
            return PolicyDecision{w.allowed && subject == "alice", 5000};
          },
      .inbound = &rx,
      .closed = std::move(closed),
      .slot = &*slot,
      .subject = "alice",
      .identity_expiry = 2000,
  };
  Run out{.result = Result<void>{}};
  out.result = runtime.block_on([](ListingInputs in, rt::Duration& took) -> rt::Task<Result<void>> {
    const auto start = rt::now();
    auto r = co_await run_listing(std::move(in));
    took = rt::now() - start;
    co_return r;
  }(std::move(in), out.took));
  return out;
}

std::size_t entries_in(const std::string& page) {
  std::size_t n = 0;
  for (auto at = page.find("\"kind\""); at != std::string::npos; at = page.find("\"kind\"", at + 1)) ++n;
  return n;
}

TEST(ListingTest, PagesOf32ThenDoneWithReusableOnTheFirstOnly) {
  struct Case {
    std::size_t sources;
    std::vector<std::size_t> pages;
  };
  const Case cases[] = {{0, {0}}, {1, {1}}, {32, {32, 0}}, {33, {32, 1}}, {65, {32, 32, 1}}};
  for (const auto& c : cases) {
    auto pool = PeerPool::create();
    auto slot = pool->reserve();
    World w{.sources = c.sources};
    auto r = run(w, slot);
    EXPECT_EQ(r.result.error().message, "source channel closed") << c.sources;
    ASSERT_EQ(w.sent.size(), c.pages.size() + 1) << c.sources;
    EXPECT_EQ(w.sent.back(), "done");
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(entries_in(w.sent[i]), c.pages[i]) << c.sources << " page " << i;
      EXPECT_EQ(w.sent[i].find("\"reusable\":true") != std::string::npos, i == 0) << c.sources << " page " << i;
      EXPECT_EQ(w.requests[i], page_request(i * kPageSize));
    }
    EXPECT_EQ(pool->idle_flags(), std::vector<bool>{true}) << "idle after done";
  }
}

TEST(ListingTest, APageIsCompactWithEveryObjectsKeysSorted) {
  auto pool = PeerPool::create();
  auto slot = pool->reserve();
  World w{.sources = 1};
  (void)run(w, slot);
  EXPECT_EQ(w.sent.at(0),
            R"({"@odata.context":"$metadata#CaptureSources","reusable":true,"value":[{"can_resize":false,"id":0,)"
            R"("kind":"display","label":"Display 0","source_kind":"screen"}]})");
  EXPECT_EQ(w.requests.at(0),
            "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=0&$top=32");
}

TEST(ListingTest, RefreshStartsANewPassAndAnythingElseEndsThePeer) {
  struct Case {
    std::deque<std::string> script;
    std::size_t passes;
    std::string end;
  };
  const Case cases[] = {
      {{"refresh"}, 2, "source channel closed"},
      {{"refresh", "refresh"}, 3, "source channel closed"},
      {{"Refresh"}, 1, "unknown source request"},
      {{"refresh "}, 1, "unknown source request"},
      {{"refresh", "{\"q\":1}"}, 2, "unknown source request"},
  };
  for (const auto& c : cases) {
    auto pool = PeerPool::create();
    auto slot = pool->reserve();
    World w{.sources = 33, .after_done = c.script};
    auto r = run(w, slot);
    EXPECT_EQ(r.result.error().message, c.end) << c.script.front();
    EXPECT_EQ(w.sent.size(), c.passes * 3) << c.script.front();
    for (std::size_t p = 0; p < c.passes && p * 3 < w.sent.size(); ++p)
      EXPECT_NE(w.sent[p * 3].find("\"reusable\":true"), std::string::npos) << "pass " << p;
  }
}

// A pass whose admission fails says "denied" and ends at most a second
// later (sooner when the browser closes); one that fails after a page was
// read ends silently.
TEST(ListingTest, ARefusedPassIsDeniedAndEndsWithinASecond) {
  for (const bool browser_closes : {false, true}) {
    auto pool = PeerPool::create();
    auto slot = pool->reserve();
    World w{.sources = 2, .allowed = false};
    rt::CancellationToken closed;
    if (browser_closes) closed.cancel();
    auto r = run(w, slot, closed);
    EXPECT_TRUE(r.result.has_value());
    EXPECT_EQ(w.sent, std::vector<std::string>{"denied"});
    EXPECT_TRUE(w.requests.empty());
    EXPECT_EQ(r.took, browser_closes ? rt::Duration{} : rt::Duration{1s});
  }
  // The identity expired: the same.
  auto pool = PeerPool::create();
  auto slot = pool->reserve();
  World w{.sources = 2, .now = 2000};
  auto r = run(w, slot);
  EXPECT_TRUE(r.result.has_value());
  EXPECT_EQ(w.sent, std::vector<std::string>{"denied"});

  World revoked{.sources = 2, .revoke_during_read = true};
  auto slot2 = pool->reserve();
  auto r2 = run(revoked, slot2);
  EXPECT_EQ(r2.result.error().message, "source list unavailable");
  EXPECT_TRUE(revoked.sent.empty());
}

TEST(ListingTest, ABadCatalogAnswerEndsThePeerWithNothingSent) {
  std::string big = R"({"value":[)";
  for (std::size_t i = 0; i <= kPageSize; ++i) big += (i ? "," : "") + World::entry(i);
  big += "]}";
  struct Case {
    const char* name;
    std::optional<CatalogAnswer> forced;
    rt::Duration delay;
    std::string want;
  };
  const Case cases[] = {
      {"a 6 s read", std::nullopt, 6s, "source list unavailable"},
      {"a 500", CatalogAnswer{.status = 500, .body = "{}"}, {}, "source list unavailable"},
      {"33 entries in a page", CatalogAnswer{.body = big}, {}, "invalid page size"},
      {"value not an array", CatalogAnswer{.body = R"({"value":{}})"}, {}, "invalid catalog"},
      {"no value", CatalogAnswer{.body = R"({"values":[]})"}, {}, "invalid catalog"},
      {"an array at the top", CatalogAnswer{.body = "[]"}, {}, "invalid catalog"},
  };
  for (const auto& c : cases) {
    auto pool = PeerPool::create();
    auto slot = pool->reserve();
    World w{.sources = 3, .forced = c.forced, .read_delay = c.delay};
    auto r = run(w, slot);
    ASSERT_FALSE(r.result.has_value()) << c.name;
    EXPECT_EQ(r.result.error().message, c.want) << c.name;
    EXPECT_TRUE(w.sent.empty()) << c.name;
  }
  auto pool = PeerPool::create();
  auto slot = pool->reserve();
  World w{.forced = CatalogAnswer{.body = "not json"}};
  auto r = run(w, slot);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_FALSE(r.result.error().message.empty());
  EXPECT_TRUE(w.sent.empty());
}

TEST(ListingTest, AnEvictedPeerEndsWhenItMarksItselfBusyForARefresh) {
  auto pool = PeerPool::create();
  std::vector<PeerSlot> others;
  others.reserve(3);
  for (int i = 0; i < 3; ++i) others.push_back(*pool->reserve());
  auto slot = pool->reserve();
  World w{.sources = 1};
  // The listing goes idle after "done"; a newcomer evicts it before the refresh is taken.
  std::optional<PeerSlot> newcomer;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto [tx, rx] = rt::mpsc::channel<platform::crypto::Bytes>(1);
  ListingInputs in{
      .send = [&](std::string text) -> rt::Task<Result<void>> {
        w.sent.push_back(text);
        co_return Result<void>{};
      },
      .read_catalog = [&w](std::string path) -> rt::Task<Result<CatalogAnswer>> { co_return w.page(path); },
      .unix_now = [] { return std::uint64_t{1000}; },
      .policy =
          [](std::string_view) {
            return PolicyDecision{true, 5000};
          },
      .inbound = &rx,
      .slot = &*slot,
      .subject = "alice",
      .identity_expiry = 2000,
  };
  auto r = runtime.block_on([](ListingInputs in, rt::mpsc::Sender<platform::crypto::Bytes> browser,
                               std::shared_ptr<PeerPool> pool, std::optional<PeerSlot>& newcomer,
                               const rt::CancellationToken& evicted) -> rt::Task<Result<void>> {
    auto listing = rt::spawn(run_listing(std::move(in)));
    co_await rt::sleep(1s);  // the pass is done and the peer idle
    newcomer = pool->reserve();
    EXPECT_TRUE(evicted.is_cancelled());
    const std::string refresh(kRefresh);
    (void)browser.try_send(platform::crypto::Bytes(refresh.begin(), refresh.end()));
    auto out = co_await std::move(listing);
    co_return out.value();
  }(std::move(in), std::move(tx), pool, newcomer, slot->evicted()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "source peer evicted");
  EXPECT_TRUE(newcomer.has_value());
}

}  // namespace
}  // namespace tavric_host::source_discovery
