/*
 * Runs whole syncs between two replicas through sync_pair, and plays a misbehaving peer by handing
 * made-up turns to a single Reconciler. The SyncPair fixture gives both replicas one namespace and
 * the same three authors; the edge-case table and the bad-peer tests build on it. Counters are
 * checked beside the final entries because a sync that resends everything would converge too. In a
 * result, a and b mean the first and second argument of sync_pair, not the replicas of those
 * names.
 */
#include "platform/docs/sync/reconcile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "platform/docs/sync/testing/pair.h"
#include "tests/support/scratch_dir.h"

namespace platform::docs::sync {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using testing::Replica;
using testing::sync_pair;

// Numbers are not padded, so k1 is a prefix of k10 and k100, which the prefix deletions rely on.
// Byte order also differs from number order: k10 comes before k2.
Bytes key_of(std::string_view prefix, std::size_t i) {
  const std::string s = std::string(prefix) + std::to_string(i);
  return Bytes(s.begin(), s.end());
}

class SyncPair : public ::testing::Test {
 protected:
  void SetUp() override {
    secret.emplace(*NamespaceSecret::generate());
    // The clocks start apart, a's ahead, so stamps differ between the replicas; the test that
    // needs equal stamps scripts both clocks.
    a = Replica::open(Capability::write(*secret), 0xa1, 5'000'000);
    b = Replica::open(Capability::write(*secret), 0xb2, 1'000'000);
    for (int i = 0; i < 3; ++i) {
      // Both stores hold each author's secret, so either side can write the same (author, key)
      // position and conflicts can arise.
      authors.push_back(*Author::generate());
      ASSERT_TRUE(a.store->import_author(authors.back()));
      ASSERT_TRUE(b.store->import_author(authors.back()));
    }
  }
  // `count` entries "<prefix><i>" by each of the three authors.
  static void fill(Replica& r, const std::vector<Author>& authors, std::string_view prefix, std::size_t count) {
    for (const Author& author : authors) {
      std::vector<KeyValue> items;
      for (std::size_t i = 0; i < count; ++i) {
        // The value names the author, so one key written by two authors gets different content. A
        // failed ASSERT in this helper ends the helper, not the test that called it.
        items.push_back({key_of(prefix, i), key_of("value of " + author.id().to_hex().substr(0, 6), i)});
      }
      ASSERT_TRUE(r.doc->set_durable_batch(author.id(), items));
    }
  }
  void expect_converged() {
    const auto in_a = a.all();
    const auto in_b = b.all();
    // The size check above is fatal because the loop below indexes both lists by positions of the
    // first.
    ASSERT_EQ(in_a.size(), in_b.size());
    EXPECT_EQ(in_a, in_b);
    // The signatures crossed too: a third replica could take them from either.
    for (std::size_t i = 0; i < in_a.size(); i += 97) {
      // Samples every 97th entry: of 10,002 that is 104 lookups on each side.
      EXPECT_EQ(*a.doc->signed_entry(in_a[i].author, in_a[i].key), *b.doc->signed_entry(in_b[i].author, in_b[i].key));
    }
  }

  std::optional<NamespaceSecret> secret;
  Replica a, b;
  std::vector<Author> authors;
};

TEST_F(SyncPair, AnEmptyReplicaTakesEveryEntryDeletionsIncludedWhicheverSideDials) {
  fill(a, authors, "k", 400);
  ASSERT_EQ(*a.doc->del(authors[1].id(), as_bytes("k1")), 111u);  // k1, k10..k19, k100..k199
  // Deleted entries remain as markers and are counted here, so 3 * 400 = 1200 are held.
  const std::size_t held = a.all().size();
  for (bool a_dials : {true, false}) {
    SCOPED_TRACE(a_dials ? "a dials" : "b dials");
    Replica fresh = Replica::open(Capability::write(*secret), 0xc3);
    auto t = a_dials ? sync_pair(a, fresh) : sync_pair(fresh, a);
    ASSERT_TRUE(t) << t.error().message;
    const SessionStats& taker = a_dials ? t->b : t->a;
    const SessionStats& giver = a_dials ? t->a : t->b;
    EXPECT_EQ(taker.entries_received, held);
    EXPECT_EQ(giver.entries_sent, held);
    EXPECT_EQ(taker.entries_sent, 0u);
    EXPECT_EQ(taker.entries_stale, 0u);
    EXPECT_EQ(fresh.all(), a.all());
    // The query leaves markers out by default, so only the two other authors' 111 keys each
    // remain.
    EXPECT_EQ(fresh.doc->query_prefix(as_bytes("k1"))->size(), 2u * 111u);  // the deleted ones stay deleted
  }
}

TEST_F(SyncPair, EqualReplicasExchangeUnder4KiBEachWayAndNoEntry) {
  fill(a, authors, "k", 3334);  // 10,002 entries
  // Makes the replicas equal; the sync after it is the one measured.
  ASSERT_TRUE(sync_pair(a, b));
  auto t = sync_pair(a, b);
  ASSERT_TRUE(t);
  EXPECT_LT(t->bytes_a_to_b, 4096u);
  EXPECT_LT(t->bytes_b_to_a, 4096u);
  EXPECT_EQ(t->a.entries_sent + t->b.entries_sent, 0u);
  // One fingerprint over everything, answered by an empty turn because it matches.
  EXPECT_EQ(t->turns, 2u);
  expect_converged();
}

TEST_F(SyncPair, AfterTenChangesOnlyThoseTenCross) {
  fill(a, authors, "k", 3334);
  ASSERT_TRUE(sync_pair(a, b));
  std::set<std::pair<AuthorId, Bytes>> changed;
  for (std::size_t i = 0; i < 10; ++i) {
    const AuthorId& who = authors[i % 3].id();
    // The largest index is 9 * 331 = 2979, below 3334, so each write changes a key both sides
    // hold, spread over the key range and the three authors.
    const Bytes key = key_of("k", i * 331);
    ASSERT_TRUE(a.doc->set(who, key, as_bytes("changed")));
    changed.emplace(who, key);
  }
  // Subscribed after the first sync, so the events read below stem from the second alone.
  auto sub = *b.doc->subscribe();
  // b dials here, so t->a holds b's counters and t->b holds a's.
  auto t = sync_pair(b, a);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->a.entries_received, 10u);
  EXPECT_EQ(t->a.entries_stale, 0u);
  EXPECT_EQ(t->b.entries_sent, 10u);
  EXPECT_EQ(t->a.entries_sent, 0u);
  std::set<std::pair<AuthorId, Bytes>> seen;
  while (auto ev = sub.try_recv()) {
    const auto* ri = std::get_if<RemoteInsert>(&*ev);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->from, a.peer);
    seen.emplace(ri->author, ri->key);
  }
  EXPECT_EQ(seen, changed);
  expect_converged();
}

TEST_F(SyncPair, BothWritingOneKeyConvergeOnTheNewerStampAndTiesOnTheLargerHash) {
  const AuthorId& who = authors[0].id();
  ASSERT_TRUE(b.doc->set(who, as_bytes("x"), as_bytes("older, from b")));
  ASSERT_TRUE(a.doc->set(who, as_bytes("x"), as_bytes("newer, from a")));  // a's clock runs ahead
  ASSERT_TRUE(sync_pair(b, a));
  expect_converged();
  EXPECT_EQ(b.doc->get_exact(who, as_bytes("x"))->value().hash, content_hash_of(as_bytes("newer, from a")));

  // With both clocks at the same reading the stamps tie, and the hash alone must pick the winner,
  // the same on both sides.
  a.clock->script(9'000'000);
  b.clock->script(9'000'000);
  ASSERT_TRUE(a.doc->set(who, as_bytes("tie"), as_bytes("one")));
  ASSERT_TRUE(b.doc->set(who, as_bytes("tie"), as_bytes("two")));
  const ContentHash one = content_hash_of(as_bytes("one"));
  const ContentHash two = content_hash_of(as_bytes("two"));
  ASSERT_TRUE(sync_pair(a, b));
  expect_converged();
  EXPECT_EQ(a.doc->get_exact(who, as_bytes("tie"))->value().hash, std::max(one, two));
}

// One write (or, with no value, a deletion of the exact key) by author `who`.
struct Op {
  int who;
  std::string key;
  std::optional<std::string> value;
};

// Writes made to a and b before they sync. No counts are given, since the test works them out with
// owed().
struct EdgeCase {
  std::string name;
  std::vector<Op> a, b;
};

// Keys run from `from` up to, but not including, `to`, so 300 to 600 continues 0 to 300 without
// overlap.
std::vector<Op> many(int who, std::string_view prefix, std::size_t from, std::size_t to, std::string_view value) {
  std::vector<Op> ops;
  for (std::size_t i = from; i < to; ++i) {
    ops.push_back({who, std::string(prefix) + std::to_string(i), std::string(value)});
  }
  return ops;
}
std::vector<Op> operator+(std::vector<Op> x, const std::vector<Op>& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

class SyncEdgeCases : public SyncPair, public ::testing::WithParamInterface<EdgeCase> {
 protected:
  void apply(Replica& r, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      const AuthorId& who = authors[static_cast<std::size_t>(op.who)].id();
      if (op.value) {
        ASSERT_TRUE(r.doc->set(who, as_bytes(op.key), as_bytes(*op.value)));
      } else {
        // Deletes exactly the key: a prefix deletion would take its extensions too.
        ASSERT_TRUE(r.doc->set(who, as_bytes(op.key), {}));
      }
    }
  }
  // How many entries `from` holds that `to` lacks or holds older.
  static std::size_t owed(Replica& from, Replica& to) {
    // An independent reckoning of what must cross, by the reconciler's own rule: later stamp, then
    // larger hash. The comparison is strict, so equal versions owe nothing.
    std::map<std::pair<AuthorId, Bytes>, std::tuple<std::uint64_t, ContentHash>> theirs;
    for (const Entry& e : to.all()) theirs[{e.author, e.key}] = {e.timestamp, e.hash};
    std::size_t n = 0;
    for (const Entry& e : from.all()) {
      auto it = theirs.find({e.author, e.key});
      if (it == theirs.end() || std::tuple(e.timestamp, e.hash) > it->second) ++n;
    }
    return n;
  }
};

TEST_P(SyncEdgeCases, ConvergeSendingOnlyWhatTheOtherLacks) {
  apply(a, GetParam().a);
  apply(b, GetParam().b);
  // Both counts must be taken before the sync; afterwards neither side owes anything.
  const std::size_t a_owes = owed(a, b);
  const std::size_t b_owes = owed(b, a);
  auto t = sync_pair(a, b);
  ASSERT_TRUE(t) << t.error().message;
  expect_converged();
  EXPECT_EQ(t->a.entries_sent, a_owes);
  EXPECT_EQ(t->b.entries_received, a_owes);
  EXPECT_EQ(t->b.entries_sent, b_owes);
  EXPECT_EQ(t->a.entries_received, b_owes);
  EXPECT_EQ(t->a.entries_stale + t->b.entries_stale, 0u);
  // A second sync finds nothing to do.
  auto again = sync_pair(b, a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->a.entries_sent + again->b.entries_sent, 0u);
}

// The explicit length in std::string("a\0", 2) keeps the zero byte, which a plain literal would
// lose. In the last case a writes 2000 keys twice while b writes them once and 40 of them again,
// so differing versions of each key meet; stamps and hashes decide who wins, not the wording of
// the values.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncEdgeCases,
    ::testing::Values(
        EdgeCase{"BothEmpty", {}, {}}, EdgeCase{"OneEntryOnTheDiallersSide", {{0, "k", "v"}}, {}},
        EdgeCase{"OneEntryOnTheAnswerersSide", {}, {{0, "k", "v"}}},
        EdgeCase{"OneKeyTwoVersions", {{0, "k", "from a"}}, {{0, "k", "from b"}}},
        EdgeCase{"EmptyKeyAndKeysThatArePrefixesOfEachOther",
                 {{0, "", "e"}, {0, "a", "1"}, {0, std::string("a\0", 2), "2"}, {1, "ab", "3"}},
                 {{0, "\xff", "4"}, {1, "a", "5"}, {2, "", "6"}}},
        EdgeCase{"JustOverTheListingThreshold", many(0, "k", 0, 17, "v"), many(0, "k", 0, 16, "v")},
        EdgeCase{"JustUnderTheListingThreshold", many(0, "k", 0, 16, "v"), many(0, "k", 0, 15, "v")},
        EdgeCase{"InterleavedHalvesOfThreeAuthors", many(0, "e", 0, 300, "v") + many(1, "e", 0, 300, "v"),
                 many(1, "e", 300, 600, "w") + many(2, "e", 0, 300, "w")},
        EdgeCase{"DeletionMarkersCrossLikeWrites",
                 many(0, "k", 0, 50, "v") + std::vector<Op>{{0, "k3", std::nullopt}, {0, "k30", std::nullopt}},
                 many(1, "k", 0, 20, "w") + std::vector<Op>{{1, "k7", std::nullopt}}},
        EdgeCase{"OneSidedThousandOnEachSide", many(2, "a", 0, 1000, "v"), many(1, "b", 0, 1000, "w")},
        EdgeCase{"OverwrittenVersionsOnBothSides", many(0, "k", 0, 2000, "v") + many(0, "k", 0, 2000, "v2"),
                 many(0, "k", 0, 2000, "v") + many(0, "k", 1000, 1040, "newer in b")}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(SyncPair, PersistentReplicasConvergeAndKeepWhatTheyTookAcrossAReopen) {
  test_support::ScratchDir dir_a("tavric-docs-sync");
  test_support::ScratchDir dir_b("tavric-docs-sync");
  Replica pa = Replica::open(Capability::write(*secret), 0xa1, 5'000'000, dir_a.path() / "docs");
  Replica pb = Replica::open(Capability::write(*secret), 0xb2, 1'000'000, dir_b.path() / "docs");
  for (const Author& author : authors) {
    ASSERT_TRUE(pa.store->import_author(author));
    ASSERT_TRUE(pb.store->import_author(author));
  }
  fill(pa, authors, "k", 300);
  ASSERT_EQ(*pa.doc->del(authors[0].id(), as_bytes("k2")), 111u);
  fill(pb, {authors[1]}, "b", 40);
  auto t = sync_pair(pb, pa);
  ASSERT_TRUE(t) << t.error().message;
  // All 3 * 300 entries cross, the 111 deleted ones as markers.
  EXPECT_EQ(t->a.entries_received, 900u);
  EXPECT_EQ(t->b.entries_received, 40u);
  const auto held = pa.all();
  EXPECT_EQ(pb.all(), held);
  // Both handles are dropped before the directory is opened again, so what is compared below comes
  // from the reopened store and not from live state.
  pb.doc.reset();
  pb.store.reset();
  auto reopened = *Store::open({.dir = dir_b.path() / "docs", .clock = pb.clock});
  auto doc = **reopened->open_namespace(secret->id());
  EXPECT_EQ(*doc.query_prefix({}, {.limit = std::nullopt, .include_empty = true}), held);
}

TEST_F(SyncPair, DeletionsAfterASyncReachTheOtherReplica) {
  fill(a, authors, "k", 50);
  ASSERT_TRUE(sync_pair(a, b));
  ASSERT_EQ(*a.doc->del(authors[2].id(), as_bytes("k2")), 11u);  // k2, k20..k29
  auto t = sync_pair(b, a);
  ASSERT_TRUE(t);
  // Eleven deletions cross as eleven markers; the other 139 entries are equal and stay put.
  EXPECT_EQ(t->a.entries_received, 11u);
  EXPECT_EQ(b.doc->query_prefix(as_bytes("k2"))->size(), 2u * 11u);
  expect_converged();
}

TEST_F(SyncPair, ATurnBudgetSmallerThanTheDifferenceStillConverges) {
  fill(a, authors, "k", 700);
  fill(b, {authors[0]}, "j", 700);
  SessionLimits tight;
  // A reply has room for a single split; further large ranges go back whole with this side's
  // fingerprint, and the sync must still move forward.
  tight.max_ranges_per_turn = 20;  // just over one split
  auto t = sync_pair(a, b, tight);
  ASSERT_TRUE(t) << t.error().message;
  expect_converged();
}

// What a dishonest or broken peer's turn does to the session and the store.
class BadPeer : public SyncPair {
 protected:
  // Signs a well-formed entry under key k with a one-byte value, so that a case fails only for
  // what it changes: namespace, signature or stamp.
  SignedEntry signed_by(const NamespaceSecret& ns, const Author& who, std::uint64_t ts) {
    Entry e{ns.id(), who.id(), Bytes{'k'}, content_hash_of(as_bytes("v")), 1, ts};
    return *sign_entry(e, ns, who);
  }
  // B takes one turn holding `parts`; answers its end.
  Result<void> b_takes(std::vector<Part> parts, SessionLimits limits = {}) {
    // Each call opens its own session, so the snapshot and the counters start afresh. An error
    // from the parts and one from the end of the turn come back alike.
    auto rb = Reconciler::open(*b.doc, a.peer, limits);
    if (!rb) return std::unexpected(rb.error());
    if (auto r = rb->receive(std::move(parts)); !r) return r;
    auto reply = rb->end_of_turn();
    if (!reply) return std::unexpected(reply.error());
    return {};
  }
};

TEST_F(BadPeer, ARefusedEntryEndsTheSessionWithItsReasonAndChangesNothing) {
  fill(b, {authors[0]}, "held", 3);
  const auto before = b.all();
  const NamespaceSecret other = *NamespaceSecret::generate();
  SignedEntry forged = signed_by(*secret, authors[0], 2'000'000);
  // One bit is flipped after signing; everything else in the entry stays as signed.
  forged.author_signature[5] ^= 1;
  const std::uint64_t two_s_ahead = SystemClock::wall_micros() + 2'000'000;
  struct Case {
    std::string name;
    SignedEntry entry;
    bool refuse_observe;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another namespace", signed_by(other, authors[0], 2'000'000), false, "another namespace"},
      {"forged signature", forged, false, "signature"},
      {"stamped 2 s ahead", signed_by(*secret, authors[0], two_s_ahead), false, "too far ahead"},
      {"the clock says no", signed_by(*secret, authors[0], 2'000'000), true, "clock refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case. The last one sends an entry with nothing wrong in it and leaves the
    // refusal to the clock.
    b.clock->refuse_observed(c.refuse_observe);
    auto r = b_takes({EntryPart{encode_signed_entry(c.entry)}});
    ASSERT_FALSE(r);
    // The store's refusal reaches the caller unchanged, unlike a breach of the protocol, which is
    // invalid_input.
    EXPECT_EQ(r.error().code, ErrorCode::refused);
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    EXPECT_EQ(b.all(), before);
  }
}

TEST_F(BadPeer, ATurnPastTheLimitsIsCutOff) {
  fill(b, authors, "k", 100);
  SessionLimits limits;
  limits.max_ranges_per_turn = 4;
  // The fifth range trips the limit inside receive, before any is answered.
  std::vector<Part> five(5, Part{FingerprintPart{Bound::start(), Bound::end(), {}}});
  auto r = b_takes(five, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_input);

  limits = {};
  limits.max_range_bytes = 1000;
  // The bounds weigh 2000 + 40 and 0 + 40, so 2080 exceeds 1000 although the turn holds a single
  // range.
  const Bound long_key = Bound::point(authors[0].id(), Bytes(2000, 'x'));
  r = b_takes({FingerprintPart{Bound::start(), long_key, {}}}, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
}

TEST_F(BadPeer, APeerThatNeverAgreesRunsOutOfTurns) {
  fill(b, authors, "k", 100);
  SessionLimits limits;
  limits.max_turns = 8;
  auto rb = *Reconciler::open(*b.doc, a.peer, limits);
  std::optional<Error> failure;
  for (int turn = 0; turn < 100 && !failure; ++turn) {
    // Always the whole range again, with a fingerprint that matches nothing.
    ASSERT_TRUE(rb.receive({FingerprintPart{Bound::start(), Bound::end(), {}}}));
    auto reply = rb.end_of_turn();
    if (!reply) failure = reply.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, ErrorCode::invalid_input);
  // The counter is raised before it is compared, so the refused ninth turn is counted.
  EXPECT_EQ(rb.stats().turns, 9u);
}

TEST_F(BadPeer, WantsForSlotsNeverListedAndRepeatedWantsSendNothingTwice) {
  fill(b, {authors[0]}, "k", 3);
  auto rb = *Reconciler::open(*b.doc, a.peer);
  const Digest held = slot_digest(authors[0].id(), key_of("k", 1));
  // authors[1] wrote nothing to b, so this slot is not in b's snapshot.
  const Digest unknown = slot_digest(authors[1].id(), key_of("k", 1));
  ASSERT_TRUE(rb.receive({WantPart{{held, unknown, held}}}));
  auto reply = rb.end_of_turn();
  ASSERT_TRUE(reply && *reply);
  ASSERT_EQ((*reply)->size(), 1u);
  ASSERT_TRUE(rb.receive({WantPart{{held}}}));
  reply = rb.end_of_turn();
  ASSERT_TRUE(reply && *reply);
  // The second want does get a reply, but an empty one: the session remembers across turns what it
  // has sent.
  EXPECT_TRUE((*reply)->empty());
  EXPECT_EQ(rb.stats().entries_sent, 1u);
}

TEST(SnapshotFingerprints, AnyRangeEqualsTheFingerprintOfItsEntriesAlone) {
  std::vector<Entry> entries;
  AuthorId x, y;
  x.bytes.fill(1);
  y.bytes.fill(2);
  entries.reserve(40);
  for (int i = 0; i < 40; ++i) {
    // Odd i go to x and even i to y, so the input is out of order and of_entries has to sort it
    // into 20 entries of x, then 20 of y.
    entries.push_back(
        Entry{{}, i % 2 ? x : y, key_of("k", static_cast<std::size_t>(i)), {}, 1, static_cast<std::uint64_t>(i)});
  }
  const Snapshot all = Snapshot::of_entries(entries);
  for (std::size_t from : {0u, 1u, 17u, 39u}) {
    for (std::size_t to : {from, from + 1, std::size_t{40}}) {
      if (to > 40) continue;
      std::vector<Entry> part;
      // Read back through the snapshot, because its indexes follow the sorted order and not that
      // of `entries`.
      for (std::size_t i = from; i < to; ++i) part.push_back(all.at(i).entry);
      const Snapshot alone = Snapshot::of_entries(part);
      EXPECT_EQ(all.fingerprint(from, to), alone.fingerprint(0, alone.size())) << from << ".." << to;
    }
  }
  EXPECT_NE(all.fingerprint(0, 0), all.fingerprint(0, 1));
  EXPECT_EQ(all.lower_bound(Bound::start()), 0u);
  EXPECT_EQ(all.lower_bound(Bound::end()), 40u);
  EXPECT_EQ(all.lower_bound(Bound::point(x, {})), 0u);
  // y's empty key sorts after all 20 entries of x.
  EXPECT_EQ(all.lower_bound(Bound::point(y, {})), 20u);
  EXPECT_EQ(all.lower_bound(all.bound_at(25)), 25u);
}

}  // namespace
}  // namespace platform::docs::sync
