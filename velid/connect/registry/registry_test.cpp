// The registry cache over a document of a bare in-memory store (no node), on
// virtual time: lease keys, listing, freshness, the memo and the loaded flag.
#include "velid/connect/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/connect/registry/testing/blob_docs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::connect::registry {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace core = velid_transport_core::registry;
using rpc::testing::BareDocs;

using testing::BlobDocs;

docs::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return s;
}

// The lease names contract "c1" whatever key it is stored under; accept_lease() compares the
// service and the endpoint, not the contract. It lives for 30 seconds from its update, longer than
// the sleeps of the tests below.
EndpointLease lease(std::string endpoint, std::string service, std::int64_t seq) {
  EndpointLease l;
  l.endpoint_id = std::move(endpoint);
  l.contract_id = "c1";
  l.service = std::move(service);
  l.version = 1;
  l.lease_seq = seq;
  l.alpn = "velid/1";
  l.velid_version = "1";
  l.health_status = "ready";
  l.updated_at_epoch_ms = core::now_epoch_ms();
  l.lease_expires_epoch_ms = l.updated_at_epoch_ms + 30'000;
  return l;
}

std::string json(const EndpointLease& l) {
  std::string out;
  core::write_lease(l, out);
  return out;
}

// The coroutine keeps references to the document and the key. Callers await it within the same
// expression, so a key built from temporaries lives until the write is done.
rt::Task<void> put(const docs::Doc& doc, std::string author, const std::string& key, std::string value) {
  auto done = co_await doc.set_bytes(std::move(author), bytes_of(key), bytes_of(value));
  rt::assert_that(done.has_value(), "a test write succeeds");
}

TEST(RegistryKeysTest, PrefixEscapesAndLeaseKeysHaveSixSegments) {
  EXPECT_EQ(service_prefix("a/b%c"), "services/a%2Fb%25c/contracts/");
  // The last key is 33 ASCII characters followed by the byte 0xff. It splits into six segments
  // with the right words, so only the UTF-8 check turns it down.
  const struct {
    std::string key;
    bool lease;
  } cases[] = {
      {"services/s/contracts/c/endpoints/e", true},
      {"services/s/contracts/c/endpoints/e/", true},
      {"services/s/contracts/c/endpoints/e///", true},
      {"services//contracts//endpoints/e", true},
      {"services/s/contracts/c/endpoints", false},
      {"services/s/contracts/c/endpoints/e/x", false},
      {"Services/s/contracts/c/endpoints/e", false},
      {"services/s/contracts/c/manifest/e", false},
      {std::string("services/s/contracts/c/endpoints/\xff", 34), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lease_key(bytes_of(c.key)), c.lease) << c.key;
}

// Random values, and broken copies of a lease: a lease or nothing, never a crash.
TEST(RegistryKeysTest, RandomValuesAreSkippedOrAccepted) {
  // A fixed seed gives the same sequence of values on each run, so a failure can be repeated.
  std::mt19937 gen(146);
  const std::string good = json(lease("abc", "svc", 1));
  for (int i = 0; i < 3000; ++i) {
    std::string value = good;
    // Every third value is cut to a length from zero to the full text, which covers the empty
    // value as well.
    if (i % 3 == 0) value.resize(gen() % (good.size() + 1));
    for (char& c : value) {
      if (gen() % 16 == 0) c = static_cast<char>(gen());
    }
    const auto bytes = bytes_of(value);
    auto accepted = accept_lease("ABC", "svc", bytes);
    // A damaged copy may still parse, so acceptance is allowed; what must hold is that the service
    // survived unchanged.
    if (accepted) EXPECT_EQ(accepted->service, "svc");
  }
  // The undamaged lease is accepted for its own author and refused for another, which shows that
  // the loop starts from a good value.
  EXPECT_TRUE(accept_lease("abc", "svc", bytes_of(good)).has_value());
  EXPECT_FALSE(accept_lease("abd", "svc", bytes_of(good)).has_value());
}

TEST(RegistryCacheTest, ListingKeepsOwnWellFormedLeasesOnePerEndpoint) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = BlobDocs::open();
    docs::Doc doc = bare.create();
    const std::string& a = bare.author();
    const std::string b = BareDocs::another_author(*bare.store);
    const std::string svc = "a/b%c";
    const std::string p = service_prefix(svc);
    // A under two contracts: the higher lease_seq stays.
    co_await put(doc, a, p + "c1/endpoints/" + a + "/", json(lease(a, svc, 9)));
    // This entry has the lower lease_seq, so it must not replace the 9 by coming later.
    co_await put(doc, a, p + "c2/endpoints/" + a + "/", json(lease(a, svc, 7)));
    // B's endpoint id in two letter cases is one endpoint.
    co_await put(doc, b, p + "c1/endpoints/" + b + "/", json(lease(upper(b), svc, 3)));
    co_await put(doc, b, p + "c2/endpoints/" + b + "/", json(lease(b, svc, 3)));
    // B forging A's lease, a lease of another service, withdrawn and broken values, a manifest.
    co_await put(doc, b, p + "c3/endpoints/" + a + "/", json(lease(a, svc, 100)));
    // The author is right and only the service differs. The sequence number 100 is above A's 9, so
    // a wrongly accepted lease would take A's place and show up in the lease_seq check below.
    co_await put(doc, a, p + "c3/endpoints/" + a + "/", json(lease(a, "other", 100)));
    co_await put(doc, a, p + "c4/endpoints/x/", "null");
    co_await put(doc, a, p + "c5/endpoints/y/", "not json {");
    // Valid JSON with a number where the endpoint id is text, unlike the line above, which is not
    // JSON at all.
    co_await put(doc, a, p + "c6/endpoints/z/", "{\"endpoint_id\":1}");
    // The value is a good lease written by A; the key alone, with "manifest" and five segments,
    // keeps it out.
    co_await put(doc, a, p + "c1/manifest/", json(lease(a, svc, 100)));
    // Nothing was written under this key before: the delete must still succeed, and it must add
    // nothing to the listing.
    CO_ASSERT((co_await doc.del(a, bytes_of(p + "c7/endpoints/w/"))).has_value());

    RegistryCache cache(doc, 0);
    auto listed = co_await cache.list(svc);
    CO_ASSERT(listed.has_value());
    CO_ASSERT(listed->size() == 2);
    // The listing comes out of a hash map in no set order. Sorting by lease_seq puts B's 3 before
    // A's 9.
    std::ranges::sort(*listed, {}, [](const EndpointLease& l) { return l.lease_seq; });
    // B's two leases tie at 3, so the one under c2 stays, and with it the id as B's author text
    // spells it.
    EXPECT_EQ((*listed)[0].endpoint_id, b);
    EXPECT_EQ((*listed)[1].endpoint_id, a);
    EXPECT_EQ((*listed)[1].lease_seq, 9);
    EXPECT_FALSE(cache.is_loaded());  // listing alone never marks the cache

    // Equal lease_seq: the entry the query answers later stays.
    auto later = lease(a, "eq", 5);
    // The two leases have the same lease_seq, so the alpn is what tells them apart.
    later.alpn = "later";
    co_await put(doc, a, service_prefix("eq") + "c1/endpoints/" + a + "/", json(lease(a, "eq", 5)));
    co_await put(doc, a, service_prefix("eq") + "c2/endpoints/" + a + "/", json(later));
    auto eq = co_await cache.list("eq");
    CO_ASSERT(eq.has_value() && eq->size() == 1);
    EXPECT_EQ(eq->front().alpn, "later");

    // A service without entries is an empty list, not an error.
    auto none = co_await cache.list("absent");
    CO_ASSERT(none.has_value());
    EXPECT_TRUE(none->empty());
  }());
}

TEST(RegistryCacheTest, FreshnessCapsTheExpiryAndAddsTheLeeway) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = BlobDocs::open();
    const std::int64_t now = core::now_epoch_ms();
    // The first argument is an age in milliseconds, the second an absolute time, with 0 for a
    // lease that has no expiry.
    auto at = [&](std::int64_t updated_ago_ms, std::int64_t expires) {
      auto l = lease("e", "s", 1);
      l.updated_at_epoch_ms = now - updated_ago_ms;
      l.lease_expires_epoch_ms = expires;
      return l;
    };
    // Without an expiry the limit is 45 seconds after the update: 40 is inside, 50 is outside, and
    // a leeway of 10 moves the limit to 55. The two-hour leases are 3540 + 3660 = 7200 seconds
    // long, yet they stop being fresh about an hour after the update: 3540 seconds passes, 3610
    // fails, and a leeway of 20 lets 3610 pass again.
    const struct {
      EndpointLease lease;
      std::int32_t leeway;
      bool fresh;
      const char* what;
    } cases[] = {
        {at(40'000, 0), 0, true, "no expiry, updated 40 s ago"},
        {at(50'000, 0), 0, false, "no expiry, updated 50 s ago"},
        {at(50'000, 0), 10, true, "no expiry, 50 s ago, leeway 10 s"},
        {at(3'540'000, now + 3'660'000), 0, true, "2 h expiry, updated 59 min ago"},
        {at(3'610'000, now + 3'590'000), 0, false, "2 h expiry, updated 60 min 10 s ago"},
        {at(3'610'000, now + 3'590'000), 20, true, "2 h expiry, 60 min 10 s ago, leeway 20 s"},
        {at(10'000, now - 5'000), 10, true, "expired 5 s ago, leeway 10 s"},
        {at(10'000, now - 5'000), 0, false, "expired 5 s ago, leeway 0"},
    };
    for (const auto& c : cases) {
      // The leeway is set at construction, so each case needs its own cache. The document stays
      // empty, as fresh() does not read it.
      const RegistryCache cache(bare.create(), c.leeway);
      EXPECT_EQ(cache.fresh(std::span(&c.lease, 1)).size(), c.fresh ? 1U : 0U) << c.what;
    }
    co_return;
  }());
}

TEST(RegistryCacheTest, TheMemoAnswersForFiveSecondsAndTheFirstLeaseLoads) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = BlobDocs::open();
    docs::Doc doc = bare.create();
    const std::string& a = bare.author();
    RegistryCache cache(doc, 0);

    // This empty answer is remembered, and the five seconds count from here.
    auto empty = co_await cache.read("svc");
    CO_ASSERT(empty.has_value() && empty->empty());
    EXPECT_FALSE(cache.is_loaded());
    co_await put(doc, a, service_prefix("svc") + "c1/endpoints/" + a + "/", json(lease(a, "svc", 1)));
    co_await rt::sleep(4900ms);
    auto memo = co_await cache.read("svc");  // still the empty memo
    CO_ASSERT(memo.has_value());
    EXPECT_TRUE(memo->empty());
    EXPECT_FALSE(cache.is_loaded());
    // 4900 + 100 ms makes exactly five seconds, the first moment at which the memo is too old. The
    // read lists again and finds the lease written earlier.
    co_await rt::sleep(100ms);
    auto listed = co_await cache.read("svc");
    CO_ASSERT(listed.has_value());
    EXPECT_EQ(listed->size(), 1U);
    EXPECT_TRUE(cache.is_loaded());
    // Loaded for every service, at once.
    const auto before = rt::now();
    EXPECT_TRUE(co_await cache.wait_loaded(2s));
    // The clock has not moved, so the wait returned on the flag and not on its time-out.
    EXPECT_EQ(rt::now(), before);
  }());
}

TEST(RegistryCacheTest, ALapsedLeaseLoadsTheCacheButIsNotHandedOut) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = BlobDocs::open();
    docs::Doc doc = bare.create();
    auto old = lease(bare.author(), "svc", 1);
    // Updated 120 seconds ago with 30 seconds to live, so it ran out 90 seconds ago. list() still
    // returns it, which marks the cache loaded, and fresh() then drops it.
    old.updated_at_epoch_ms -= 120'000;
    old.lease_expires_epoch_ms = old.updated_at_epoch_ms + 30'000;
    co_await put(doc, bare.author(), service_prefix("svc") + "c1/endpoints/" + bare.author() + "/", json(old));
    RegistryCache cache(doc, 0);
    auto read = co_await cache.read("svc");
    CO_ASSERT(read.has_value());
    EXPECT_TRUE(read->empty());
    EXPECT_TRUE(cache.is_loaded());
  }());
}

TEST(RegistryCacheTest, WaitLoadedTimesOutOrEndsWithTheLoad) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = BlobDocs::open();
    docs::Doc doc = bare.create();
    auto cache = std::make_shared<RegistryCache>(doc, 0);
    auto start = rt::now();
    EXPECT_FALSE(co_await cache->wait_loaded(100ms));
    EXPECT_EQ(rt::now() - start, 100ms);
    // A zero time-out makes a deadline of now; the wait must still end, with false.
    EXPECT_FALSE(co_await cache->wait_loaded(0ms));

    // A read that finds a lease ends the wait before its time-out; so does
    // one for a wait too long to form a deadline.
    auto bounded = rt::spawn(cache->wait_loaded(2s));
    auto unbounded = rt::spawn(cache->wait_loaded(Duration::max()));
    // Gives both spawned waits time to start and suspend before the load, so that they are ended
    // by the notification and not by the flag check at their start.
    co_await rt::sleep(50ms);
    co_await put(doc, bare.author(), service_prefix("svc") + "c1/endpoints/" + bare.author() + "/",
                 json(lease(bare.author(), "svc", 1)));
    start = rt::now();
    CO_ASSERT((co_await cache->read("svc")).has_value());
    EXPECT_TRUE(*co_await std::move(bounded));
    EXPECT_TRUE(*co_await std::move(unbounded));
    // Both waits ended at the moment of the read, long before the two seconds of the bounded one.
    EXPECT_EQ(rt::now(), start);
    cache->mark_loaded();  // a second mark changes nothing
    EXPECT_TRUE(co_await cache->wait_loaded(100ms));
  }());
}

}  // namespace
}  // namespace velid::connect::registry
