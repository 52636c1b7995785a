// Lease state, rewrite, renewal, healing and retraction on a bare in-memory
// document store: no node, so the renewal runs on virtual time.
#include "velid/rpc/leases.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/rpc/publication.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::leases {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
using publish::Bytes;
using publish::PublishedService;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using testing::Logs;

rt::Task<std::vector<EndpointLease>> stored_leases(const docs::Doc& doc) {
  std::vector<EndpointLease> out;
  auto entries = co_await doc.query_key_prefix(bytes_of("services/"));
  if (!entries) co_return out;
  std::vector<velid_transport_core::CoreDocEntry> leases;
  for (auto& e : *entries) {
    const std::string key(e.key.begin(), e.key.end());
    if (publish::lease_key_contract(key) && e.content_len > 0) leases.push_back(e);
  }
  auto contents = co_await doc.read_entry_contents_if_complete(leases);
  if (!contents) co_return out;
  for (auto& c : *contents) {
    if (!c) continue;
    auto l = registry::read_lease(std::string_view(reinterpret_cast<const char*>(c->data()), c->size()));
    if (l) out.push_back(*l);
  }
  co_return out;
}

std::vector<ManifestEntries> no_manifests() { return {}; }

// A publisher over a document of a bare store; made inside the runtime.
struct PublisherSetup {
  explicit PublisherSetup(LeaseTiming timing) : pub(LeasePublisher::create(identity, timing)) {}
  testing::BareDocs bare = testing::BareDocs::open();
  docs::Doc doc = bare.create();
  std::shared_ptr<baseline::NodeIdentityHandle> identity =
      std::make_shared<baseline::NodeIdentityHandle>(baseline::NodeIdentity{});
  std::shared_ptr<LeasePublisher> pub;
};

LeaseSpec spec(std::string service, std::string contract) {
  return LeaseSpec::rpc(PublishedService{std::move(service), std::move(contract), 1});
}

TEST(LeaseKeyTest, ContractOfALeaseKey) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows{
      {"services/a/contracts/b/endpoints/c/", "b"},
      {"services/a/contracts/b/endpoints/c", "b"},
      {"services/a/contracts/b/endpoints/c//", "b"},
      {"services/a/contracts/b%2Fx/endpoints/c/", "b/x"},
      {"services/a/contracts/b/endpoints", std::nullopt},
      {"services/s/versions/v1/", std::nullopt},
      {"services/a/contracts/b%zz/endpoints/c/", std::nullopt},
      {std::string("services/a/contracts/\xff/endpoints/c/"), std::nullopt},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(publish::lease_key_contract(key), want) << key;
}

TEST(LeaseTimingTest, Limits) {
  using publication::LeaseTiming;
  const std::vector<std::tuple<std::optional<rt::Duration>, std::optional<rt::Duration>, std::string>> rows{
      {60s, 60s, "invalid argument: endpoint_lease_ttl (60s) must be longer than endpoint_lease_refresh (60s)"},
      {60s, 3600500ms, "invalid argument: endpoint_lease_ttl (3600.5s) must be at most 3600s"},
      {0s, std::nullopt, "invalid argument: endpoint_lease_refresh must be greater than zero"},
      {60s, 3600s, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& [refresh, ttl, want] : rows) {
    auto t = LeaseTiming::from_settings(refresh, ttl);
    EXPECT_EQ(t ? std::string() : t.error().display(), want);
  }
  auto d = LeaseTiming::from_settings(std::nullopt, std::nullopt).value();
  EXPECT_EQ(d.refresh, 60s);
  EXPECT_EQ(d.ttl, 180s);
}

TEST(LeaseStateTest, ALeaseOfAnotherEndpointWritesNothing) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = testing::BareDocs::open();
    docs::Doc doc = bare.create();
    EndpointLease mine;
    mine.endpoint_id = bare.author;
    mine.service = "S";
    mine.contract_id = "c1";
    EndpointLease theirs = mine;
    theirs.contract_id = "c2";
    theirs.endpoint_id = std::string(64, 'a');
    std::vector<EndpointLease> records{mine, theirs};
    auto r = co_await publish_leases(doc, bare.author, records, std::nullopt);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "a lease for endpoint " + std::string(64, 'a') + " cannot be written by author " +
                                       bare.author + ": a node publishes only its own lease, under its default author");
    EXPECT_TRUE((co_await stored_leases(doc)).empty());

    // Letter case does not make another endpoint.
    EndpointLease upper = mine;
    for (char& c : upper.endpoint_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<EndpointLease> ok{mine, upper};
    EXPECT_TRUE((co_await publish_leases(doc, bare.author, ok, std::nullopt)).has_value());
  }());
}

TEST(LeaseRenewalTest, EveryTickRewritesWithGrowingSequences) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    PublisherSetup set(LeaseTiming{1s, 3s});
    auto& [bare, doc, identity, pub] = set;
    std::vector<LeaseSpec> specs{spec("S", "c1"), spec("T", "c2")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, specs, no_manifests())).has_value());
    auto first = co_await stored_leases(doc);
    CO_ASSERT(first.size() == 2U);
    for (const auto& l : first) {
      EXPECT_EQ(l.velid_version, "0.3.2532");
      EXPECT_EQ(l.lease_expires_epoch_ms, l.updated_at_epoch_ms + 3000);
      EXPECT_EQ(l.health_status, "starting");
      EXPECT_EQ(l.endpoint_id, bare.author);
    }
    EXPECT_EQ(first[0].updated_at_epoch_ms, first[1].updated_at_epoch_ms) << "one batch per document";
    std::int64_t last_seq = std::max(first[0].lease_seq, first[1].lease_seq);
    for (int tick = 0; tick < 3; ++tick) {
      co_await rt::sleep(1s);
      co_await rt::sleep(10ms);
      auto now = co_await stored_leases(doc);
      CO_ASSERT(now.size() == 2U);
      EXPECT_GT(std::min(now[0].lease_seq, now[1].lease_seq), last_seq) << "tick " << tick;
      last_seq = std::max(now[0].lease_seq, now[1].lease_seq);
      auto st = co_await pub->state()->lock();
      for (const auto& held : st->advertisements.front().leases) {
        EXPECT_LT(held.lease_seq, last_seq + 1) << "the stored copy is later than the held one";
      }
    }
  }());
}

TEST(LeaseRenewalTest, AStatusChangeRewritesOnceAndNotWithinASecond) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    PublisherSetup set(LeaseTiming{10s, 30s});
    auto& [bare, doc, identity, pub] = set;
    std::vector<LeaseSpec> specs{spec("S", "c1")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, specs, no_manifests())).has_value());
    const rt::Instant written = rt::now();
    co_await rt::sleep(200ms);
    identity->set_status(baseline::NodeStatus::Starting);  // the status the records carry: nothing
    co_await rt::sleep(100ms);
    identity->set_status(baseline::NodeStatus::Ready);
    co_await rt::sleep(500ms);
    EXPECT_EQ((co_await stored_leases(doc)).front().health_status, "starting") << "not within 1 s";
    co_await rt::sleep(400ms);
    auto after = co_await stored_leases(doc);
    EXPECT_EQ(after.front().health_status, "ready");
    std::optional<rt::Instant> rewritten;
    {
      auto st = co_await pub->state()->lock();
      rewritten = st->last_rewrite;
    }
    CO_ASSERT(rewritten.has_value());
    EXPECT_GE(*rewritten - written, 1s);
    EXPECT_LT(*rewritten - written, 1100ms);
    const std::int64_t seq = after.front().lease_seq;
    co_await rt::sleep(5s);
    EXPECT_EQ((co_await stored_leases(doc)).front().lease_seq, seq) << "one rewrite for one change";
  }());
}

// A stopping server withdraws its leases while the renewal waits out the
// second after the last rewrite for a status change: the withdrawal goes on
// at once (the wait does not hold the lease state), and the renewal, when its
// second is over, puts nothing back.
TEST(LeaseRenewalTest, AWithdrawalDoesNotWaitForARateLimitedRewrite) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    PublisherSetup set(LeaseTiming{10s, 30s});
    auto& [bare, doc, identity, pub] = set;
    std::vector<LeaseSpec> specs{spec("S", "c1")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, specs, no_manifests())).has_value());
    const rt::Instant written = rt::now();
    co_await rt::sleep(100ms);
    identity->set_status(baseline::NodeStatus::Draining);  // a rewrite due at written + 1 s
    co_await rt::sleep(100ms);
    std::vector<PublishedService> services{{"S", "c1", 1}};
    CO_ASSERT((co_await pub->withdraw(doc, services)).has_value());
    EXPECT_LT(rt::now(), written + 1s) << "the withdrawal waited for the renewal's second";
    EXPECT_TRUE((co_await stored_leases(doc)).empty());
    co_await rt::sleep(2s);
    EXPECT_TRUE((co_await stored_leases(doc)).empty()) << "the renewal wrote a withdrawn lease back";
    auto st = co_await pub->state()->lock();
    EXPECT_TRUE(st->advertisements.empty());
    EXPECT_EQ(st->last_rewrite, written) << "nothing was left to rewrite";
  }());
}

// A rewrite made while the renewal waits (another contract added) starts the
// second again: a status change that came after it is written a second after
// that rewrite, not at the end of the first wait.
TEST(LeaseRenewalTest, ARewriteDuringTheWaitStartsTheSecondAgain) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    PublisherSetup set(LeaseTiming{10s, 30s});
    auto& [bare, doc, identity, pub] = set;
    std::vector<LeaseSpec> first{spec("S", "c1")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, first, no_manifests())).has_value());
    const rt::Instant written = rt::now();
    co_await rt::sleep(100ms);
    identity->set_status(baseline::NodeStatus::Ready);
    co_await rt::sleep(400ms);
    std::vector<LeaseSpec> second{spec("T", "c2")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, second, no_manifests())).has_value());  // written ready
    const rt::Instant added = rt::now();
    EXPECT_LT(added, written + 1s) << "adding waited for the renewal's second";
    co_await rt::sleep(100ms);
    identity->set_status(baseline::NodeStatus::Draining);
    co_await rt::sleep(600ms);  // past the first wait's end
    const auto within = co_await stored_leases(doc);
    for (const auto& l : within) EXPECT_EQ(l.health_status, "ready") << "within 1 s of a rewrite";
    co_await rt::sleep(500ms);
    auto after = co_await stored_leases(doc);
    CO_ASSERT(after.size() == 2U);
    for (const auto& l : after) EXPECT_EQ(l.health_status, "draining");
    auto st = co_await pub->state()->lock();
    CO_ASSERT(st->last_rewrite.has_value());
    EXPECT_GE(*st->last_rewrite - added, 1s);
    EXPECT_LT(*st->last_rewrite - added, 1100ms);
  }());
}

TEST(LeaseHealTest, AManifestAnotherServerRetractedComesBack) {
  Logs logs;
  rt::Runtime::virtual_time().block_on([](const Logs& logs) -> rt::Task<void> {
    auto bare = testing::BareDocs::open();
    docs::Doc doc = bare.create();
    const std::string c_author = testing::BareDocs::another_author(*bare.store);
    const Bytes key = bytes_of(registry::manifest_key("c1"));
    const Bytes value = bytes_of("{\"manifest\":1}");
    CO_ASSERT((co_await doc.set_bytes(bare.author, key, value)).has_value());
    ManifestEntries m{"S", "c1", bare.author, {{key, value}}};
    auto identity = std::make_shared<baseline::NodeIdentityHandle>(baseline::NodeIdentity{});
    auto pub = LeasePublisher::create(identity, LeaseTiming{1s, 3s});
    std::vector<LeaseSpec> specs{spec("S", "c1")};
    std::vector<ManifestEntries> manifests{m};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, specs, manifests)).has_value());
    EXPECT_EQ(logs.count("re-advertising a manifest another server retracted"), 0U);

    // C published the same manifest, then retracted it: its deletion is the newest entry.
    CO_ASSERT((co_await doc.set_bytes(c_author, key, value)).has_value());
    CO_ASSERT((co_await doc.del(c_author, key)).has_value());
    CO_ASSERT(!(co_await doc.query_latest_exact(key)).value().has_value());
    co_await rt::sleep(1100ms);
    EXPECT_TRUE((co_await doc.query_latest_exact(key)).value().has_value());
    EXPECT_EQ(logs.count("re-advertising a manifest another server retracted"), 1U);
  }(logs));
}

TEST(LeaseWithdrawTest, WithdrawnRecordsLeaveAndTheAdvertisementGoes) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    PublisherSetup set(LeaseTiming{1s, 3s});
    auto& [bare, doc, identity, pub] = set;
    std::vector<LeaseSpec> specs{spec("S", "c1"), spec("T", "c2")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, specs, no_manifests())).has_value());
    std::vector<LeaseSpec> again{spec("S", "c1")};
    CO_ASSERT((co_await pub->add_specs(nullptr, doc, again, no_manifests())).has_value());
    {
      auto st = co_await pub->state()->lock();
      EXPECT_EQ(st->advertisements.size(), 1U);
      EXPECT_EQ(st->advertisements.front().leases.size(), 2U) << "the same contract replaces its record";
    }
    std::vector<std::pair<std::string, std::string>> none{{"X", "c9"}};
    CO_ASSERT((co_await pub->withdraw_keys(doc, none)).has_value());
    EXPECT_EQ((co_await stored_leases(doc)).size(), 2U);
    std::vector<PublishedService> both{{"S", "c1", 1}, {"T", "c2", 1}};
    CO_ASSERT((co_await pub->withdraw(doc, both)).has_value());
    EXPECT_TRUE((co_await stored_leases(doc)).empty());
    auto st = co_await pub->state()->lock();
    EXPECT_TRUE(st->advertisements.empty());
  }());
}

// Retraction in a shared registry: C's fresh lease of the same contract in
// another version keeps the contract and manifest entries.
TEST(RetractionTest, AnotherNodesFreshLeaseKeepsWhatItUses) {
  Logs logs;
  rt::Runtime::virtual_time().block_on([](const Logs& logs) -> rt::Task<void> {
    auto bare = testing::BareDocs::open();
    docs::Doc doc = bare.create();
    const std::string c_author = testing::BareDocs::another_author(*bare.store);
    publish::StagedContract staged{"c1", std::string(64, '0'), "S", bytes_of("{}"), bytes_of("{}"), 1};
    std::vector<Bytes> keys;
    for (auto& [k, v] : staged.entries()) {
      keys.push_back(k);
      CO_ASSERT((co_await doc.set_bytes(bare.author, k, v)).has_value());
    }
    auto write_lease = [&](std::string author, std::string endpoint, std::int32_t version) -> rt::Task<bool> {
      EndpointLease l;
      l.endpoint_id = endpoint;
      l.service = "S";
      l.contract_id = "c1";
      l.version = version;
      l.updated_at_epoch_ms = registry::now_epoch_ms();
      l.lease_expires_epoch_ms = l.updated_at_epoch_ms + 60'000;
      std::string json;
      registry::write_lease(l, json);
      auto w = co_await doc.set_bytes(author, bytes_of(registry::lease_key("S", "c1", endpoint)), bytes_of(json));
      co_return w.has_value();
    };
    // This node's own fresh lease does not keep anything; a record naming another endpoint than its writer neither.
    CO_ASSERT(co_await write_lease(bare.author, bare.author, 1));
    CO_ASSERT(co_await write_lease(c_author, std::string(64, 'b'), 1));
    auto others = co_await publish::other_fresh_leases(doc, "S", 60, bare.author);
    CO_ASSERT(others.has_value());
    EXPECT_TRUE(others->empty());

    CO_ASSERT(co_await write_lease(c_author, c_author, 2));
    std::vector<PublishedService> services{{"S", "c1", 1}};
    CO_ASSERT((co_await publish::retract_shared(keys, services, doc, bare.author, 60, true)).has_value());
    EXPECT_TRUE((co_await doc.query_latest_exact(bytes_of(registry::contract_key("c1")))).value().has_value());
    EXPECT_TRUE((co_await doc.query_latest_exact(bytes_of(registry::manifest_key("c1")))).value().has_value());
    EXPECT_FALSE((co_await doc.query_latest_exact(bytes_of(registry::version_key("S", 1)))).value().has_value());
    EXPECT_EQ(logs.count("kept=2"), 1U);

    // Not shared: everything goes.
    CO_ASSERT((co_await publish::retract_shared(keys, services, doc, bare.author, 60, false)).has_value());
    EXPECT_FALSE((co_await doc.query_latest_exact(bytes_of(registry::contract_key("c1")))).value().has_value());
    EXPECT_FALSE((co_await doc.query_latest_exact(bytes_of(registry::manifest_key("c1")))).value().has_value());
  }(logs));
}

// Version pointers go before the contract and manifest entries they name.
TEST(RetractionTest, VersionKeysAreDeletedFirst) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    auto bare = testing::BareDocs::open();
    docs::Doc doc = bare.create();
    publish::StagedContract staged{"c1", std::string(64, '0'), "S", bytes_of("{}"), bytes_of("{}"), 1};
    std::vector<Bytes> keys;
    for (auto& [k, v] : staged.entries()) {
      keys.push_back(k);
      CO_ASSERT((co_await doc.set_bytes(bare.author, k, v)).has_value());
    }
    CO_ASSERT((co_await publish::retract_keys(keys, doc, bare.author)).has_value());
    std::map<std::string, std::uint64_t> deleted_at;
    const auto author = platform::docs::parse_author_id(bare.author).value();
    platform::docs::Doc raw = doc.registry_core().doc();
    for (const auto& key : keys) {
      auto marker = raw.get_exact(author, key, /*include_empty=*/true);
      CO_ASSERT(marker && marker->has_value() && (*marker)->empty());
      const std::string text(key.begin(), key.end());
      deleted_at[text.substr(0, text.find('/') + 1)] = (*marker)->timestamp;
    }
    EXPECT_LT(deleted_at["services/"], deleted_at["contracts/"]);
    EXPECT_LT(deleted_at["contracts/"], deleted_at["manifests/"]);
  }());
}

}  // namespace
}  // namespace velid::rpc::leases
