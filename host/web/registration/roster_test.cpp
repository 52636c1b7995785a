#include "host/web/registration/roster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid/config/velid_config.h"
#include "velid/docs/docs.h"
#include "velid/node/node.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Entries = std::vector<velid_transport_core::CoreDocEntry>;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

velid_transport_core::CoreDocEntry entry(std::string_view key, std::uint64_t len = 3) {
  return {.author = std::string(64, 'a'),
          .key = bytes_of(key),
          .content_hash = std::string(64, 'b'),
          .content_len = len,
          .timestamp = 1};
}

struct Roster {
  Roster() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ~Roster() { platform::log::testing::replace_global(nullptr, platform::log::Filter()); }

  std::set<std::string> members() {
    return runtime.block_on(
        [](AdmittedSet s) -> rt::Task<std::set<std::string>> { co_return *co_await s->read(); }(set));
  }
  void reload(const std::optional<Entries>& entries) {
    RosterQuery query = [entries](Bytes prefix) -> rt::Task<std::expected<Entries, std::string>> {
      EXPECT_EQ(prefix, bytes_of("edge/"));
      if (!entries) co_return std::unexpected(std::string("the document is unreachable"));
      co_return *entries;
    };
    runtime.block_on(reload_set(set, stamp, query, ready_fn(), wall_fn()));
  }
  EdgeReady ready_fn() {
    return [r = ready](bool v) { *r = v; };
  }
  WallSeconds wall_fn() {
    return [w = wall]() -> std::optional<std::uint64_t> { return *w; };
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  AdmittedSet set = new_set();
  SyncStamp stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<bool> ready = std::make_shared<bool>(false);
  std::shared_ptr<std::optional<std::uint64_t>> wall = std::make_shared<std::optional<std::uint64_t>>(1'800'000'000);
};

TEST(RosterTest, AReloadPublishesTheListedEdgesAndLogsOnlyChanges) {
  Roster r;
  r.reload(Entries{entry("edge/A"), entry("edge/B"), entry("other/C"), entry("edg"), entry("edge/D", 0)});
  EXPECT_EQ(r.members(), (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(*r.ready);
  EXPECT_EQ(r.log->count("edge roster synced"), 1U);
  EXPECT_EQ(r.stamp->load(), 1'800'000'000U);

  *r.wall = 1'800'000'100;
  r.reload(Entries{entry("edge/B"), entry("edge/A")});
  EXPECT_EQ(r.log->count("edge roster synced"), 1U) << "the same roster logs nothing";
  EXPECT_EQ(r.stamp->load(), 1'800'000'100U) << "but refreshes the stamp";

  r.reload(std::nullopt);  // a failed query keeps everything
  EXPECT_EQ(r.members(), (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(*r.ready);
  EXPECT_EQ(r.log->count("edge roster query failed"), 1U);
  EXPECT_EQ(r.stamp->load(), 1'800'000'100U);

  r.reload(Entries{entry("edge/A", 0)});  // the only entry deleted
  EXPECT_TRUE(r.members().empty());
  EXPECT_FALSE(*r.ready);

  std::vector<std::uint8_t> bad = bytes_of("edge/");
  bad.push_back(0xC0);  // not UTF-8
  auto invalid = entry("edge/");
  invalid.key = bad;
  r.reload(Entries{entry("edge/"), invalid});
  EXPECT_EQ(r.members(), (std::set<std::string>{""})) << "\"edge/\" alone admits the empty id";
}

TEST(RosterTest, TheWatchdogClearsAStaleRosterOnceAndAnUnreadableClockNever) {
  Roster r;
  r.reload(Entries{entry("edge/A")});
  auto watchdog = r.runtime.spawn(staleness_watchdog(r.set, r.stamp, r.ready_fn(), r.wall_fn()));
  // The wall clock moves with the runtime's.
  auto step = [&](std::chrono::seconds by) {
    **r.wall += static_cast<std::uint64_t>(by.count());
    r.runtime.advance(by);
    r.runtime.block_on([]() -> rt::Task<void> { co_return; }());
  };
  for (int minute = 1; minute <= 20; ++minute) step(60s);  // 1,200 s: not yet stale
  EXPECT_EQ(r.members(), (std::set<std::string>{"A"}));
  step(60s);
  EXPECT_TRUE(r.members().empty());
  EXPECT_FALSE(*r.ready);
  const std::string warning = "edge roster stale past deadline — clearing admitted set (fail closed)";
  EXPECT_EQ(r.log->count(warning), 1U);
  step(60s);
  step(60s);
  EXPECT_EQ(r.log->count(warning), 1U) << "silent while empty";

  // A clock before 1970: the stamp is still set (1), and a watchdog that cannot read the clock clears nothing.
  *r.wall = std::nullopt;
  r.reload(Entries{entry("edge/B")});
  EXPECT_EQ(r.stamp->load(), 1U);
  step(0s);
  for (int minute = 0; minute < 30; ++minute) r.runtime.advance(60s);
  r.runtime.block_on([]() -> rt::Task<void> { co_return; }());
  EXPECT_EQ(r.members(), (std::set<std::string>{"B"})) << "no reading of the clock, no clearing";
  watchdog.abort();
}

// A roster never refreshed (last refresh 0) has no age: the watchdog leaves it, however long the host runs.
TEST(RosterTest, TheWatchdogLeavesARosterThatWasNeverRefreshed) {
  Roster r;
  r.runtime.block_on([](AdmittedSet set) -> rt::Task<void> {
    auto admitted = co_await set->write();
    admitted->insert("A");
  }(r.set));
  *r.ready = true;
  auto watchdog = r.runtime.spawn(staleness_watchdog(r.set, r.stamp, r.ready_fn(), r.wall_fn()));
  for (int minute = 0; minute < 48 * 60; ++minute) {
    **r.wall += 60;
    r.runtime.advance(60s);
    r.runtime.block_on([]() -> rt::Task<void> { co_return; }());
  }
  EXPECT_EQ(r.members(), (std::set<std::string>{"A"}));
  EXPECT_TRUE(*r.ready);
  EXPECT_EQ(r.log->count("edge roster stale past deadline"), 0U);
  watchdog.abort();
}

TEST(RosterTest, ReadsTheRosterFromARealDocument) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto config = velid::config::VelidConfig::builder()
                      .relay(velid::config::RelayMode::disabled())
                      .bind_addr("127.0.0.1:0")
                      .build();
    auto starting = velid::node::Node::start_with_alpns(std::move(config), {"velid/1"});
    auto node = co_await std::move(starting);
    rt::assert_that(node.has_value(), "a loopback node starts");
    auto docs = (*node)->docs();
    auto doc = co_await docs.create();
    rt::assert_that(doc.has_value(), "a document is made");
    const std::string author = *docs.default_author();
    auto edge_a = bytes_of("edge/A");
    auto edge_b = bytes_of("edge/B");
    auto other = bytes_of("other/C");
    auto v1 = bytes_of("v1");
    auto v2 = bytes_of("v2");
    (void)co_await doc->set_bytes(author, edge_a, v1);
    (void)co_await doc->set_bytes(author, edge_b, v1);
    (void)co_await doc->set_bytes(author, edge_b, v2);  // the newer entry of the key is the one read
    (void)co_await doc->set_bytes(author, other, v1);
    // A second author's newer, empty entry for "edge/C" is the one that counts: C is not listed.
    const std::string second_author = docs.client().docs->create_author()->id().to_hex();
    auto edge_c = bytes_of("edge/C");
    (void)co_await doc->set_bytes(author, edge_c, v1);
    Bytes empty;
    (void)co_await doc->set_bytes(second_author, edge_c, std::move(empty));
    AdmittedSet set = new_set();
    SyncStamp stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool ready = false;
    co_await reload_set(set, stamp, *doc, [&ready](bool v) { ready = v; });
    const std::set<std::string> both{"A", "B"};  // out of the co_await: g++ 12 and braced lists
    const std::set<std::string> first = *co_await set->read();
    EXPECT_EQ(first, both);
    EXPECT_TRUE(ready);
    EXPECT_GT(stamp->load(), 0U);
    (void)co_await doc->del(author, edge_a);
    co_await reload_set(set, stamp, *doc, [&ready](bool v) { ready = v; });
    const std::set<std::string> only_b{"B"};
    const std::set<std::string> second = *co_await set->read();
    EXPECT_EQ(second, only_b);
    co_await (*node)->shutdown();
  }());
}

}  // namespace
}  // namespace tavric_host::registration
