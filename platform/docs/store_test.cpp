/*
 * Checks a document store through its public calls: writes, prefix deletes, queries, capabilities,
 * clock stamps, entries from peers, events and content tracking. Most tests share a fixture that
 * opens a store on a scripted clock and an in-memory content store, so a test can choose the stamp
 * of its next write and the moment a value lands. Tests of peer entries sign bytes under a second
 * identity and pass them to insert_remote. Where the order of authors or hashes differs from run
 * to run, the expected result is computed first instead of being written down.
 */
#include "platform/docs/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/docs/testing/scripted_clock.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::docs {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using testing::ScriptedClock;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& v) { return std::string(v.begin(), v.end()); }

// GoogleTest builds a new fixture for each test, so no entry, author or scripted stamp carries
// over from one test to the next.
class DocStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and content members are initialised before SetUp runs. The test keeps its own
    // pointers to both, which lets it steer them after the store has taken them.
    store = std::move(*Store::open({.clock = clock, .content = content}));
    a = *store->default_author();
    other = store->create_author()->id();
    doc.emplace(*store->create_namespace());
  }
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  std::shared_ptr<MemoryContentStore> content = std::make_shared<MemoryContentStore>();
  std::unique_ptr<Store> store;
  // Stays empty until SetUp has an open store to create the namespace in.
  std::optional<Doc> doc;
  AuthorId a, other;
};

TEST_F(DocStore, SetAnswersTheBlake3OfTheValueAsB3sumDoes) {
  const std::string value = "the grant record of one viewer";
  const auto e = doc->set(a, as_bytes("k1"), as_bytes(value));
  ASSERT_TRUE(e);
  // A BLAKE3 hash is 32 bytes, so its hex form has 64 digits. They must be lowercase for the
  // comparison with the tool's output below to hold.
  const std::string hex = e->hash.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(e->len, value.size());
  EXPECT_EQ(e->author, a);
  // Without the tool on this machine only the outside comparison is skipped; the other checks
  // still run.
  if (test_support::tool_available("b3sum")) {
    test_support::ScratchDir dir("tavric-docs");
    const std::string file = dir.write("value", value);
    const auto out = test_support::run_command({"b3sum", "--no-names", file});
    // With --no-names the tool prints just the digest and a line feed.
    EXPECT_EQ(out.out, hex + "\n");
  }
  // Asks for a stored value, the empty value and an unknown one in a single call; answers come
  // back in the order asked.
  const auto back =
      doc->read_contents_if_complete(std::vector{e->hash, empty_content_hash(), content_hash_of(as_bytes("?"))});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], b(value));
  // Nobody stored the empty value, yet it reads as present and empty, while the unknown hash below
  // gives nullopt.
  EXPECT_EQ((*back)[1], Bytes());
  EXPECT_EQ((*back)[2], std::nullopt);
}

TEST_F(DocStore, DeleteRemovesTheAuthorsKeysUnderThePrefixOnly) {
  for (const char* k : {"k1", "k10", "k2"}) ASSERT_TRUE(doc->set(a, as_bytes(k), as_bytes("va")));
  ASSERT_TRUE(doc->set(other, as_bytes("k1"), as_bytes("vb")));
  // The prefix "k1" matches k1 and k10 but not k2, hence 2. The other author's k1 is neither
  // removed nor counted.
  EXPECT_EQ(*doc->del(a, as_bytes("k1")), 2u);

  EXPECT_TRUE(*doc->entry_exists(a, as_bytes("k1")));  // its deletion marker
  EXPECT_EQ(*doc->get_exact(a, as_bytes("k1")), std::nullopt);
  EXPECT_EQ(*doc->get_exact(a, as_bytes("k10")), std::nullopt);
  // The third argument asks for deletion markers too; without it the same lookup gave nullopt
  // above.
  const auto marker = *doc->get_exact(a, as_bytes("k1"), true);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->empty());
  EXPECT_EQ(marker->hash, empty_content_hash());
  EXPECT_TRUE(*doc->get_exact(a, as_bytes("k2")));
  EXPECT_EQ(
      str((*doc->read_contents_if_complete(std::vector{(*doc->get_exact(other, as_bytes("k1")))->hash}))[0].value()),
      "vb");
  // k3 was never written, so there is no marker either: entry_exists tells a deleted key from one
  // that never existed.
  EXPECT_FALSE(*doc->entry_exists(a, as_bytes("k3")));
  // Already deleted: nothing more to remove.
  EXPECT_EQ(*doc->del(a, as_bytes("k1")), 0u);
  // The empty prefix covers everything of the author.
  EXPECT_EQ(*doc->del(a, {}), 1u);
  // The count of 1 above is k2 alone, since k1 is already a marker. Even the empty prefix stays
  // within the deleting author.
  EXPECT_TRUE(*doc->get_exact(other, as_bytes("k1")));
}

TEST_F(DocStore, PrefixRangesHoldAtByteEdges) {
  // Keys with 0xff bytes and a prefix that is all 0xff have no simple upper bound.
  const Bytes ff{0xff}, ff0{0xff, 0x00}, ffff{0xff, 0xff}, fe{0xfe}, zero{0x00};
  // The empty key is written last and is a prefix of all the others, yet six entries are counted
  // below: a plain set replaces its exact key and leaves longer ones in place.
  for (const Bytes& k : {ff, ff0, ffff, fe, zero, Bytes()}) ASSERT_TRUE(doc->set(a, k, as_bytes("v")));
  // Matches ff, ff 00 and ff ff. Raising the last byte to get an upper bound would overflow here,
  // so the range has to run to the end of the author's keys.
  EXPECT_EQ(doc->query_prefix(ff)->size(), 3u);
  EXPECT_EQ(doc->query_prefix(ffff)->size(), 1u);
  // Here the bound is simple, fe raised to ff, and it must shut out the three keys that start with
  // ff.
  EXPECT_EQ(doc->query_prefix(fe)->size(), 1u);
  EXPECT_EQ(doc->query_prefix({})->size(), 6u);
  EXPECT_EQ(doc->query_latest_prefix(ff)->size(), 3u);
  EXPECT_TRUE(*doc->query_latest_exact(Bytes()));
}

TEST_F(DocStore, PrefixQueryOrdersByAuthorThenKeySkipsEmptiesAndLimits) {
  ASSERT_TRUE(doc->set(a, as_bytes("p/b"), as_bytes("1")));
  ASSERT_TRUE(doc->set(other, as_bytes("p/a"), as_bytes("2")));
  ASSERT_TRUE(doc->set(a, as_bytes("p/a"), as_bytes("3")));
  ASSERT_TRUE(doc->set(a, as_bytes("p/c"), as_bytes("4")));
  ASSERT_TRUE(doc->set(a, as_bytes("q/a"), as_bytes("5")));
  // Leaves a marker at p/c, which is what makes the plain count 3 and the include_empty count 4
  // below.
  ASSERT_EQ(*doc->del(a, as_bytes("p/c")), 1u);

  // Author ids differ between runs, so which of the two sorts first has to be worked out here.
  const AuthorId first = std::min(a, other), second = std::max(a, other);
  std::vector<std::pair<AuthorId, std::string>> want;
  for (const auto& [who, key] : std::vector<std::pair<AuthorId, std::string>>{{a, "p/a"}, {a, "p/b"}, {other, "p/a"}}) {
    want.emplace_back(who, key);
  }
  // Author comes before key: if a is the smaller id the order is a p/a, a p/b, other p/a;
  // otherwise the other author's p/a leads.
  std::sort(want.begin(), want.end(),
            [](const auto& x, const auto& y) { return std::tie(x.first, x.second) < std::tie(y.first, y.second); });
  const auto rows = *doc->query_prefix(as_bytes("p/"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].author, want[i].first);
    EXPECT_EQ(str(rows[i].key), want[i].second);
  }
  EXPECT_EQ(doc->query_prefix(as_bytes("p/"), {.include_empty = true})->size(), 4u);
  // The limit must cut the sorted rows, so the single row left belongs to the smaller author id.
  const auto one = *doc->query_prefix(as_bytes("p/"), {.limit = 1});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].author, first);
  EXPECT_NE(first, second);
  // The empty prefix: every author's non-empty entries, or the first with a limit.
  EXPECT_EQ(doc->query_prefix({})->size(), 4u);
  // Four entries remain: p/a, p/b and q/a of one author and p/a of the other. The limited query
  // must return the same first row as the full one.
  const auto top = *doc->query_prefix({}, {.limit = 1});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], (*doc->query_prefix({}))[0]);
}

TEST_F(DocStore, NewestPerKeyFollowsTheClocksStamps) {
  // Each scripted value is the stamp handed to the next write.
  clock->script(100);
  ASSERT_TRUE(doc->set(a, as_bytes("x"), as_bytes("a-old")));
  clock->script(200);
  ASSERT_TRUE(doc->set(other, as_bytes("x"), as_bytes("other")));
  // Lower than the 200 just used on another key, so the order of writing and the order of stamps
  // differ.
  clock->script(150);
  ASSERT_TRUE(doc->set(a, as_bytes("y"), as_bytes("a-y")));

  // Key x now has one entry per author, stamped 100 and 200; the later stamp decides, whoever
  // wrote it.
  auto x = *doc->query_latest_exact(as_bytes("x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->author, other);
  EXPECT_EQ(x->timestamp, 200u);

  // Replaces the author's own entry of 100 and also passes the other author's 200.
  clock->script(300);
  ASSERT_TRUE(doc->set(a, as_bytes("x"), as_bytes("a-new")));
  x = *doc->query_latest_exact(as_bytes("x"));
  EXPECT_EQ(x->author, a);
  EXPECT_EQ(x->hash, content_hash_of(as_bytes("a-new")));

  const auto latest = *doc->query_latest_prefix({});
  // One row per key, sorted by key and not by stamp. Author does not matter, so the two entries
  // under x collapse into the one stamped 300.
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(str(latest[0].key), "x");
  EXPECT_EQ(latest[0].timestamp, 300u);
  EXPECT_EQ(str(latest[1].key), "y");
  EXPECT_EQ(doc->query_latest_prefix({}, {.limit = 1})->size(), 1u);

  // The newest entry under a key is a deletion: the key is gone for readers.
  clock->script(400);
  // The marker is stamped 400 against the entry's 150, so it is the newest under y. Older values
  // must not show through it, which leaves only x.
  ASSERT_EQ(*doc->del(a, as_bytes("y")), 1u);
  EXPECT_EQ(*doc->query_latest_exact(as_bytes("y")), std::nullopt);
  EXPECT_EQ(doc->query_latest_prefix({})->size(), 1u);
}

TEST_F(DocStore, ReadAccessRefusesWritesUntilTheSecretIsImported) {
  const auto secret = *NamespaceSecret::generate();
  // A read capability is made from the namespace id alone; the secret stays with the test.
  auto reader = *store->import_namespace(Capability::read(secret.id()));
  EXPECT_EQ(reader.capability(), CapabilityKind::read);
  EXPECT_EQ(reader.set(a, as_bytes("k"), as_bytes("v")).error().code, ErrorCode::read_only);
  const KeyValue kv{b("k"), b("v")};
  // The pointer and count form a batch of one, so the batch path is tested for the same refusal as
  // the single write.
  EXPECT_EQ(reader.set_durable_batch(a, {&kv, 1}).error().code, ErrorCode::read_only);
  EXPECT_EQ(reader.del(a, as_bytes("k")).error().code, ErrorCode::read_only);
  // Reading works with a read capability, and the emptiness shows that the refused writes left
  // nothing behind.
  EXPECT_TRUE(reader.query_prefix({})->empty());

  auto listed = *store->list_namespaces();
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::pair{secret.id(), CapabilityKind::read}), listed.end());

  auto writer = *store->import_namespace(Capability::write(secret));
  // The older handle gains write access as well: the capability belongs to the namespace in the
  // store, not to the handle it was imported through.
  EXPECT_EQ(reader.capability(), CapabilityKind::write);
  EXPECT_TRUE(writer.set(a, as_bytes("k"), as_bytes("v")));
  // A read capability never takes the secret away again.
  ASSERT_TRUE(store->import_namespace(Capability::read(secret.id())));
  EXPECT_EQ(writer.capability(), CapabilityKind::write);
  listed = *store->list_namespaces();
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::pair{secret.id(), CapabilityKind::write}), listed.end());

  // An unknown namespace is a successful answer holding nullopt, not an error.
  EXPECT_EQ(*store->open_namespace(NamespaceSecret::generate()->id()), std::nullopt);
  // This document is writable, so the refusal comes from the author being one the store does not
  // hold.
  EXPECT_EQ(doc->set(AuthorId{}, as_bytes("k"), as_bytes("v")).error().code, ErrorCode::unknown_author);
}

TEST_F(DocStore, LocalEntriesCarryNowAndAClockFailureFailsThatWriteOnly) {
  clock->script(777);
  EXPECT_EQ(doc->set(a, as_bytes("k"), as_bytes("v"))->timestamp, 777u);

  // The clock's own message must reach the caller unchanged, under the clock error code.
  clock->script(std::unexpected(std::string("clock unavailable: the mark file cannot be written")));
  const auto failed = doc->set(a, as_bytes("k"), as_bytes("w"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::clock);
  EXPECT_EQ(failed.error().message, "clock unavailable: the mark file cannot be written");
  // The failed write must leave the earlier entry and its stamp as they were.
  EXPECT_EQ((*doc->get_exact(a, as_bytes("k")))->timestamp, 777u);

  // In a batch the failure takes the whole batch back.
  const std::vector<KeyValue> items{{b("b1"), b("1")}, {b("b2"), b("2")}, {b("b3"), b("3")}};
  // The first entry of the batch takes 800 and the second meets the failure, so b1 must be undone
  // although it had a stamp.
  clock->script(800);
  clock->script(std::unexpected(std::string("clock unavailable: gone")));
  EXPECT_FALSE(doc->set_durable_batch(a, items));
  EXPECT_TRUE(doc->query_prefix(as_bytes("b"))->empty());
  // Both scripted answers are used up, so the same items now go through.
  const auto written = doc->set_durable_batch(a, items);
  ASSERT_TRUE(written);
  EXPECT_EQ(doc->query_prefix(as_bytes("b"))->size(), 3u);
  // An unscripted stamp must still be later than 777, or this write could not replace the first
  // one.
  const Entry w = *doc->set(a, as_bytes("k"), as_bytes("w"));
  EXPECT_EQ((*doc->get_exact(a, as_bytes("k"))).value(), w);
}

TEST_F(DocStore, EveryEntryOfALargeBatchCarriesBothSignatures) {
  std::vector<KeyValue> items;
  items.reserve(41);
  for (int i = 0; i < 41; ++i) items.push_back({b("big/" + std::to_string(i)), b(std::to_string(i))});
  const auto written = doc->set_durable_batch(a, items);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Results follow the order of the input, not of the keys: by bytes big/10 would sort before
    // big/2.
    EXPECT_EQ((*written)[i].key, items[i].key);
    // Every entry gets a stamp of its own, strictly later than the one before it.
    if (i > 0) EXPECT_GT((*written)[i].timestamp, (*written)[i - 1].timestamp);
    const auto s = *doc->signed_entry(a, items[i].key);
    ASSERT_TRUE(s);
    EXPECT_TRUE(verify_entry(*s)) << i;
  }
}

// A writer store, whose signed entries a second store takes as a peer's.
struct Peer {
  std::unique_ptr<Store> store = std::move(*Store::open({}));
  // The initialisers run for each object, so two Peers have different namespaces and authors.
  NamespaceSecret secret = *NamespaceSecret::generate();
  Author author = *Author::generate();

  // Only the hash and length of the value go into the entry, never its bytes. Equal arguments must
  // give equal bytes, since a test compares a stored entry with a rebuilt one.
  Bytes entry(std::string_view key, std::string_view value, std::uint64_t ts) const {
    const Entry e{secret.id(), author.id(), b(key), content_hash_of(as_bytes(value)), value.size(), ts};
    return encode_signed_entry(*sign_entry(e, secret, author));
  }
};

TEST(RemoteEntries, AreCheckedForSignatureNamespaceAndClock) {
  auto clock = std::make_shared<SystemClock>(std::chrono::milliseconds(500));
  EXPECT_EQ(clock->max_future_shift(), 1'000'000u);
  auto store = std::move(*Store::open({.clock = clock}));
  const Peer peer;
  auto doc = *store->import_namespace(Capability::read(peer.secret.id()));
  const PeerId from{peer.author.id().bytes};
  const std::uint64_t now = SystemClock::wall_micros();

  // Stamps count microseconds, so this one is two seconds ahead, beyond the shift of 1,000,000.
  EXPECT_EQ(doc.insert_remote(from, peer.entry("k", "v", now + 2'000'000)).error().code, ErrorCode::refused);
  EXPECT_TRUE(doc.query_prefix({}, {.include_empty = true})->empty());

  Bytes tampered = peer.entry("k", "v", now);
  // One flipped bit keeps the length, so the bytes still decode; the error is refused, not
  // invalid_input.
  tampered[40] ^= 1;  // inside the author id
  EXPECT_EQ(doc.insert_remote(from, tampered).error().code, ErrorCode::refused);
  Bytes bad_sig = peer.entry("k", "v", now);
  bad_sig.back() ^= 1;
  EXPECT_EQ(doc.insert_remote(from, bad_sig).error().code, ErrorCode::refused);

  // Correctly signed, but for another namespace than the one this document holds.
  const Peer elsewhere;
  EXPECT_EQ(doc.insert_remote(from, elsewhere.entry("k", "v", now)).error().code, ErrorCode::refused);
  // Too short to decode at all, which is reported as bad input and not as a refusal.
  EXPECT_EQ(doc.insert_remote(from, Bytes{1, 2, 3}).error().code, ErrorCode::invalid_input);
  EXPECT_TRUE(doc.query_prefix({}, {.include_empty = true})->empty());

  // 400,000 ahead is within the shift of 1,000,000, so the entry is taken.
  EXPECT_EQ(*doc.insert_remote(from, peer.entry("k", "v", now + 400'000)), RemoteOutcome::inserted);
  // Losing to a newer entry is a normal outcome, not an error. The held value stays "v".
  EXPECT_EQ(*doc.insert_remote(from, peer.entry("k", "older", now)), RemoteOutcome::stale);
  const auto held = *doc.get_exact(peer.author.id(), as_bytes("k"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->hash, content_hash_of(as_bytes("v")));
  // The stored entry keeps its signatures for the next peer.
  const auto again = *doc.signed_entry(peer.author.id(), as_bytes("k"));
  EXPECT_EQ(encode_signed_entry(*again), peer.entry("k", "v", now + 400'000));
  // The clock observed the remote timestamp: what this node writes next is later.
  auto local = *store->import_namespace(Capability::write(peer.secret));
  // The wall clock is still near now, so this can only hold if the accepted stamp pushed the clock
  // forward.
  EXPECT_GT(local.set(*store->default_author(), as_bytes("k"), as_bytes("mine"))->timestamp, now + 400'000);
}

TEST(RemoteEntries, TheInjectedClockHasTheLastWord) {
  auto clock = std::make_shared<ScriptedClock>();
  auto store = std::move(*Store::open({.clock = clock}));
  const Peer peer;
  auto doc = *store->import_namespace(Capability::read(peer.secret.id()));
  // The entry below is validly signed, so the clock's refusal is the only ground for turning it
  // down.
  clock->refuse_observed(true);
  EXPECT_EQ(doc.insert_remote(PeerId{}, peer.entry("k", "v", 5)).error().code, ErrorCode::refused);
  EXPECT_TRUE(doc.query_prefix({})->empty());
  clock->refuse_observed(false);
  EXPECT_EQ(*doc.insert_remote(PeerId{}, peer.entry("k", "v", 5)), RemoteOutcome::inserted);
  // The clock was consulted both times, for the refused attempt as well as the accepted one.
  EXPECT_EQ(clock->observed(), (std::vector<std::uint64_t>{5, 5}));
  // Equal stamps: the larger hash wins on every replica.
  const Bytes x = peer.entry("t", "x", 5);
  const Bytes y = peer.entry("t", "y", 5);
  // Which hash is larger is computed here. The two insert results are ignored because y, arriving
  // second, either replaces x or is dropped depending on it.
  const bool x_wins = content_hash_of(as_bytes("y")) < content_hash_of(as_bytes("x"));
  (void)doc.insert_remote(PeerId{}, x);
  (void)doc.insert_remote(PeerId{}, y);
  EXPECT_EQ((*doc.get_exact(peer.author.id(), as_bytes("t")))->hash, content_hash_of(as_bytes(x_wins ? "x" : "y")));
}

TEST_F(DocStore, ClosedHandlesRefuseEverything) {
  // Copies of a handle share their state: closing this one closes the original too.
  Doc copy = *doc;
  ASSERT_TRUE(doc->set(a, as_bytes("k"), as_bytes("v")));
  copy.close();
  EXPECT_TRUE(doc->is_closed());
  // Generic because the calls below return results of different types.
  const auto closed = [](const auto& r) { return !r && r.error().code == ErrorCode::closed; };
  EXPECT_TRUE(closed(doc->set(a, as_bytes("k"), as_bytes("v"))));
  EXPECT_TRUE(closed(doc->del(a, as_bytes("k"))));
  EXPECT_TRUE(closed(doc->query_prefix({})));
  EXPECT_TRUE(closed(doc->query_latest_exact(as_bytes("k"))));
  EXPECT_TRUE(closed(doc->entry_exists(a, as_bytes("k"))));
  EXPECT_TRUE(closed(doc->subscribe()));
  // Empty bytes would not decode, so getting closed here shows that the handle's state is checked
  // first.
  EXPECT_TRUE(closed(doc->insert_remote(PeerId{}, {})));
  // Other handles on the same namespace stay open until the store closes.
  auto fresh = (*store->open_namespace(doc->id())).value();
  EXPECT_TRUE(fresh.query_prefix({}));
  store->close();
  // Closing the store reaches handles that were opened separately and never closed themselves.
  EXPECT_TRUE(closed(fresh.query_prefix({})));
  EXPECT_TRUE(closed(fresh.set(a, as_bytes("k"), as_bytes("v"))));
  EXPECT_TRUE(closed(store->create_namespace()));
}

TEST_F(DocStore, EachLocalSetGivesOneLocalInsert) {
  auto events = *doc->subscribe();
  clock->script(42);
  const auto e = *doc->set(a, as_bytes("k"), as_bytes("value"));
  // No waiting: the event must already be queued when set returns.
  auto got = events.try_recv();
  ASSERT_TRUE(got);
  const auto* insert = std::get_if<LocalInsert>(&*got);
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->author, a);
  EXPECT_EQ(str(insert->key), "k");
  EXPECT_EQ(insert->hash, e.hash);
  EXPECT_EQ(insert->len, 5u);
  EXPECT_EQ(insert->timestamp, 42u);
  // The queue is empty after one event, so the write was announced exactly once.
  EXPECT_TRUE(events.try_recv().error().is_empty());
}

TEST_F(DocStore, ASubscriberThatFallsBehindIsToldHowMuchItMissed) {
  auto events = *doc->subscribe();
  constexpr int kWrites = 100;
  // More writes than the event buffer holds, with nothing read in between.
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(doc->set(a, as_bytes("k" + std::to_string(i)), as_bytes("v")));
  auto first = events.try_recv();
  ASSERT_FALSE(first);
  // The loss is reported first, as an error; receiving then goes on with the oldest event still
  // kept.
  ASSERT_TRUE(first.error().is_lagged());
  EXPECT_EQ(first.error().skipped, kWrites - kEventBuffer);
  int rest = 0;
  std::string last;
  while (auto e = events.try_recv()) {
    last = str(std::get<LocalInsert>(*e).key);
    ++rest;
  }
  EXPECT_EQ(rest, static_cast<int>(kEventBuffer));
  // The oldest events are the ones dropped, so the final write, k99, is still delivered.
  EXPECT_EQ(last, "k99");
}

TEST_F(DocStore, ContentReadyFollowsWhenARemoteEntrysValueLands) {
  const Peer peer;
  auto remote = *store->import_namespace(Capability::read(peer.secret.id()));
  auto events = *remote.subscribe();
  // Only the entry arrives; the value it names is not in the content store yet.
  ASSERT_EQ(*remote.insert_remote(PeerId{}, peer.entry("k", "later", 7)), RemoteOutcome::inserted);
  const auto inserted = events.try_recv();
  ASSERT_TRUE(inserted);
  ASSERT_TRUE(std::holds_alternative<RemoteInsert>(*inserted));
  const ContentHash h = content_hash_of(as_bytes("later"));
  // A value that is not complete gives nullopt in its slot, while the call itself succeeds.
  EXPECT_EQ((*remote.read_contents_if_complete(std::vector{h}))[0], std::nullopt);
  EXPECT_EQ(*remote.content_status(h), ContentStatus::missing);
  content->mark_partial(h);
  EXPECT_EQ(*remote.content_status(h), ContentStatus::partial);

  // Landing the value is what sends the event, because an entry of this document names its hash.
  ASSERT_TRUE(content->land(as_bytes("later")));
  const auto ready = events.try_recv();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<ContentReady>(*ready));
  EXPECT_EQ(std::get<ContentReady>(*ready).hash, h);
  EXPECT_EQ((*remote.read_contents_if_complete(std::vector{h}))[0], b("later"));
  EXPECT_EQ(*remote.content_status(h), ContentStatus::complete);
  // Content no entry of this document names tells it nothing.
  ASSERT_TRUE(content->land(as_bytes("unrelated")));
  EXPECT_TRUE(events.try_recv().error().is_empty());
}

TEST_F(DocStore, GarbageCollectionKeepsWhatEntriesName) {
  ASSERT_TRUE(doc->set(a, as_bytes("k"), as_bytes("first")));
  // Replaces the entry under k, so no entry names the hash of "first" any longer.
  ASSERT_TRUE(doc->set(a, as_bytes("k"), as_bytes("second")));
  // Put straight into the content store, so no entry ever names it.
  ASSERT_TRUE(content->put(as_bytes("loose")));
  EXPECT_EQ(content->collect_garbage(), 2u);  // "first" and "loose"
  EXPECT_EQ(*content->status(content_hash_of(as_bytes("second"))), ContentStatus::complete);
  EXPECT_EQ(*content->status(content_hash_of(as_bytes("first"))), ContentStatus::missing);
  EXPECT_TRUE(*store->protects(content_hash_of(as_bytes("second"))));
}

}  // namespace
}  // namespace platform::docs
