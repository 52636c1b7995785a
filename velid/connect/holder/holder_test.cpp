// The holder cache and authorities on virtual time with a scripted authority.
#include "velid/connect/holder/holder.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid::connect::holder {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// Answers after a delay with the next scripted answer; counts questions.
class Scripted : public HolderAuthority {
 public:
  // Must not be empty, or at() throws. Once the script runs out, its last answer repeats.
  std::vector<std::expected<Resolved, Error>> answers;
  Duration delay = 10ms;
  int asked = 0;
  Task<std::expected<Resolved, Error>> lookup(std::string /*resource*/) override {
    // Counted before the sleep, so a lookup that is later abandoned counts as asked too.
    const std::size_t i = static_cast<std::size_t>(asked++);
    co_await rt::sleep(delay);
    co_return answers.at(std::min(i, answers.size() - 1));
  }
};

Resolved holder(std::string id, std::uint64_t epoch, Duration ttl = 10s) { return Resolved{std::move(id), ttl, epoch}; }
// The 1 s has no effect in the cache, which keeps a known-none answer for kNoneFor.
Resolved nobody(std::uint64_t epoch) { return Resolved{std::nullopt, 1s, epoch}; }

// The first resolver holds the key's gate for the 10 ms of the lookup. The second queues behind it
// and finds the stored answer on its second look, so the authority is asked once.
TEST(HolderCacheTest, ConcurrentResolvesOfOneKeyAskOnce) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    HolderCache cache(16);
    auto authority = std::make_shared<Scripted>();
    authority->answers = {holder("node-b", 7)};
    auto first = rt::spawn(cache.resolve("grantor:g", authority, "job-1", false));
    auto second = rt::spawn(cache.resolve("grantor:g", authority, "job-1", false));
    // The star unwraps the task's join result; what remains is the resolve's own result, checked
    // below.
    auto a = *co_await std::move(first);
    auto b = *co_await std::move(second);
    CO_ASSERT(a.has_value() && b.has_value());
    EXPECT_EQ(*a, (CachedHolder{"node-b", 7}));
    EXPECT_EQ(*b, *a);
    const auto before = rt::now();
    auto third = co_await cache.resolve("grantor:g", authority, "job-1", false);
    // Virtual time moves only when something waits on it, so an unchanged clock shows the answer
    // came straight from the cache.
    EXPECT_EQ(rt::now(), before);  // from memory, no wait
    CO_ASSERT(third.has_value());
    EXPECT_EQ(*third, *a);
    EXPECT_EQ(authority->asked, 1);
  }());
}

TEST(HolderCacheTest, RefreshSkipsAKnownNoneAndStaleEpochsVacate) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    HolderCache cache(16);
    const HolderCache::Key none_key{"grantor:g", "idle"};
    const HolderCache::Key key{"grantor:g", "job-1"};
    EXPECT_EQ(cache.store(none_key, nobody(3)), (CachedHolder{std::nullopt, 3}));
    EXPECT_EQ(cache.cached(none_key, rt::now(), std::nullopt, false), (CachedHolder{std::nullopt, 3}));
    // The entry is still fresh here; refresh alone makes the cache pass over it.
    EXPECT_EQ(cache.cached(none_key, rt::now(), std::nullopt, true), std::nullopt);
    // The expiry instant itself no longer counts, so exactly 500 ms later the answer is gone.
    EXPECT_EQ(cache.cached(none_key, rt::now() + 500ms, std::nullopt, false), std::nullopt);  // 500 ms only

    cache.store(key, holder("node-b", 5));
    // Refresh passes over known-none answers only, so a known holder is still returned.
    EXPECT_EQ(cache.cached(key, rt::now(), std::nullopt, true), (CachedHolder{"node-b", 5}));
    // Epoch 4 is below the stored 5: the caller gets no holder with epoch 5, and node-b is dropped
    // too.
    EXPECT_EQ(cache.store(key, holder("node-a", 4)), (CachedHolder{std::nullopt, 5}));
    EXPECT_EQ(cache.cached(key, rt::now(), std::nullopt, false), std::nullopt);

    // A not-holder refusal vacates only the epoch it came from.
    cache.store(key, holder("node-b", 8));
    // Epoch 7 does not match the stored 8, so nothing changes; the call with 8 below empties the
    // entry.
    cache.vacate(key, 7);
    EXPECT_EQ(cache.cached(key, rt::now(), std::nullopt, false), (CachedHolder{"node-b", 8}));
    cache.vacate(key, 8);
    EXPECT_EQ(cache.cached(key, rt::now(), std::nullopt, false), std::nullopt);
    co_return;
  }());
}

TEST(HolderCacheTest, AHungLookupGivesUpAfterFiveSecondsAndErrorsAreNotKept) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    HolderCache cache(16);
    auto hung = std::make_shared<Scripted>();
    hung->answers = {holder("node-b", 1)};
    // Far beyond the 5 s limit, so the limit is what ends the lookup.
    hung->delay = 1h;
    const auto start = rt::now();
    auto r = co_await cache.resolve("grantor:g", hung, "job-1", false);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "connection error: grantor:g: holder lookup for job-1 timed out");
    // An exact comparison works because the clock is virtual.
    EXPECT_EQ(rt::now() - start, 5s);
    EXPECT_EQ(cache.cached({"grantor:g", "job-1"}, rt::now(), std::nullopt, false), std::nullopt);

    auto failing = std::make_shared<Scripted>();
    // The error comes first and the holder second, so a cached error would show up as a failed
    // second resolve and a count of 1.
    failing->answers = {std::unexpected(Error::rpc(14, "unavailable")), holder("node-c", 2)};
    EXPECT_FALSE((co_await cache.resolve("grantor:g", failing, "job-1", false)).has_value());
    auto again = co_await cache.resolve("grantor:g", failing, "job-1", false);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(*again, (CachedHolder{"node-c", 2}));
    EXPECT_EQ(failing->asked, 2);
  }());
}

// Whether the resolve ended within `d`; dropped unanswered otherwise.
Task<bool> within(Duration d, Task<std::expected<CachedHolder, Error>> resolving) {
  // True also for a resolve that ended with an error; only running out of time gives false.
  co_return (co_await rt::timeout(d, std::move(resolving))).has_value();
}

// The holder path gives up on a lookup when its budget ends (2 s by default,
// under the lookup's own 5 s): abandoned lookups of many resources must not
// pile up in the cache.
TEST(HolderCacheTest, AbandonedLookupsLeaveNothingBehind) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    HolderCache cache(16);
    auto hung = std::make_shared<Scripted>();
    hung->answers = {holder("node-b", 1)};
    hung->delay = 1h;
    for (const std::string resource : {"job-1", "job-2"}) {
      // This one takes the gate and is dropped mid-lookup at 2 s. The next one queues behind it
      // and is dropped at 1 s, while the gate is still in use. Both ways of leaving are covered,
      // and the last to go must remove the gate.
      auto asking = rt::spawn(within(2s, cache.resolve("grantor:g", hung, resource, false)));
      auto waiting = rt::spawn(within(1s, cache.resolve("grantor:g", hung, resource, false)));
      EXPECT_FALSE(*co_await std::move(waiting));  // gave up mid-lookup or queued behind the other
      EXPECT_FALSE(*co_await std::move(asking));
    }
    EXPECT_EQ(cache.inflight_size(), 0U);

    hung->delay = 10ms;
    // Shows that an abandoned key can be asked again: a gate left locked would make this resolve
    // wait without end.
    auto found = co_await cache.resolve("grantor:g", hung, "job-1", false);
    CO_ASSERT(found.has_value());
    EXPECT_EQ(*found, (CachedHolder{"node-b", 1}));
    // A resolve that finishes normally must give up its gate as well.
    EXPECT_EQ(cache.inflight_size(), 0U);
  }());
}

TEST(HolderCacheTest, TheLeastRecentlyUsedEntryGoesFirst) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    // The uses are numbered in order: storing "1" and "2" takes 1 and 2, reading "1" makes it 3,
    // and storing "3" takes 4. Entry "2" then has the lowest number and is evicted, although "1"
    // was stored earlier.
    HolderCache cache(2);
    cache.store({"a", "1"}, holder("n1", 1));
    cache.store({"a", "2"}, holder("n2", 1));
    (void)cache.cached({"a", "1"}, rt::now(), std::nullopt, false);
    cache.store({"a", "3"}, holder("n3", 1));
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_TRUE(cache.cached({"a", "1"}, rt::now(), std::nullopt, false).has_value());
    EXPECT_FALSE(cache.cached({"a", "2"}, rt::now(), std::nullopt, false).has_value());
    co_return;
  }());
}

TEST(HoldersTest, AuthoritiesByKeyAndTheirRefusals) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Holders holders(16);
    auto via = config::connect::HolderVia::parse("grantor:locks");
    CO_ASSERT(via.has_value());
    // Acts as a client that has already closed, so the lookup below fails before any request is
    // made.
    const ClientCall gone = [] { return std::optional<rpc::lease::UnaryCall>(); };
    auto a = holders.authority(*via, "me", gone);
    auto b = holders.authority(*via, "me", gone);
    CO_ASSERT(a.has_value() && b.has_value());
    // Equal pointers show that the second call returned the authority made by the first.
    EXPECT_EQ(a->get(), b->get());
    auto closed = co_await (*a)->lookup("job-1");
    CO_ASSERT(!closed.has_value());
    EXPECT_EQ(closed.error().display(), "connection error: the client closed");
    // The kind alone decides the refusal, so no other field is set.
    config::connect::HolderVia coord;
    coord.kind = config::connect::HolderVia::Kind::Coordination;
    auto refused = holders.authority(coord, "me", gone);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "invalid argument: holder_via coordination: needs velid built with the `coordination-client` feature");
  }());
}

TEST(HoldersTest, OnlyAHeldLeaseWithTimeLeftNamesAHolder) {
  using velid_transport_core::lease::LeaseSnapshot;
  // The rows cover, in order, a held lease with time left, one with no remaining time given, one
  // with zero left, one not held, and one held without a holder. The ttl follows the remaining
  // time even where no holder is named, and 1 s stands in only where it is absent.
  const struct {
    LeaseSnapshot s;
    std::optional<std::string> holder;
    Duration ttl;
  } cases[] = {
      {{"r", "b", 1500ms, 7, true}, "b", 1500ms},           {{"r", "b", std::nullopt, 7, true}, "b", 1s},
      {{"r", "b", 0ms, 7, true}, std::nullopt, 0ms},        {{"r", "b", 3s, 7, false}, std::nullopt, 3s},
      {{"r", std::nullopt, 3s, 7, true}, std::nullopt, 3s},
  };
  for (const auto& c : cases) {
    const Resolved r = resolved_from(c.s);
    EXPECT_EQ(r.holder, c.holder);
    EXPECT_EQ(r.ttl, c.ttl);
    // The epoch is passed on in every case, because the cache needs it to order known-none answers
    // too.
    EXPECT_EQ(r.epoch, 7U);
  }
}

}  // namespace
}  // namespace velid::connect::holder
