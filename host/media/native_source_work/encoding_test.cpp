/*
 * Drives the byte ledger of a `Work` through the life of an encoded unit and checks the totals
 * after each step. A reservation is pending bytes until it is completed into an `Encoded`, which
 * can be repriced, carved into packets and finished, or put with other viewers' units into a
 * `Publication` and claimed from there. The holders return their bytes when dropped, so many tests
 * end a scope or reset a variable in a chosen order and read `snapshot()` in between. The refusal
 * texts are compared literally, which ties these tests to the exact wording.
 */
#include "host/media/native_source_work/encoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/media/native_source_work/testing/reserve.h"

namespace tavric_host::native_source_work {
namespace {

using Branch = NativeOutputRefusalBranch;
using std::chrono::milliseconds;
using testing::reserve;

// One fixed instant for all completions, so no result here depends on the real clock.
constexpr Instant kT0 = Instant(std::chrono::seconds(100));

// The checks look at the length alone; the fill value plays no part in a charge.
std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0xAB); }

TEST(Encoding, PlainFramesAreChargedTheLargerOfReservationAndPayload) {
  Work work;
  struct Case {
    std::uint64_t reserved;
    std::size_t payload;
    std::uint64_t charged;
  };
  // The charge is max(reserved, payload): an output smaller than its reservation keeps 5,000, and
  // one that outgrows it raises the total to 7,000.
  for (const Case c : {Case{5'000, 3'000, 5'000}, Case{5'000, 7'000, 7'000}}) {
    auto encoded = encoded_payload_with_context(reserve(work, c.reserved), bytes(c.payload), nullptr, kT0);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->cost(), c.charged);
    const Snapshot s = work.snapshot();
    EXPECT_EQ(s.total, c.charged);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.open_encodings, 0u);
    EXPECT_EQ(s.unsent_frames, 1u);
  }
  // Each `encoded` died with its loop iteration, so both charges have gone back by now.
  EXPECT_EQ(work.snapshot().total, 0u);
  EXPECT_EQ(work.snapshot().unsent_frames, 0u);
  EXPECT_FALSE(encoded_payload_with_context(reserve(work, 5), {}, nullptr, kT0)) << "empty output";
  EXPECT_EQ(work.snapshot().total, 0u) << "the refused reservation is back";
}

TEST(Encoding, CompletingAfterCloseIsRefusedAndReleased) {
  Work work;
  // Kept in a named variable because the refused completion must not be the last owner: the 4,000
  // bytes stay pending while this copy lives.
  auto encoding = reserve(work, 4'000);
  work.close_because("explicit-or-lifecycle");
  const auto r = Encoded::complete_result(encoding, Completion{10, {}, 10, {}}, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().branch, Branch::WorkClosed);
  EXPECT_EQ(r.error().reserved_bytes, 4'000u);
  EXPECT_EQ(work.snapshot().pending, 4'000u) << "a copy still holds the reservation";
  // Overwriting the variable with a bare label drops the last reference to the reservation, and
  // that returns the 4,000 bytes.
  encoding = Encoding(0);
  EXPECT_EQ(work.snapshot().total, 0u);
}

TEST(Encoding, CopiesShareOneReservation) {
  Work work;
  auto a = reserve(work, 100);
  auto b = a;  // NOLINT(performance-unnecessary-copy-initialization): copies sharing one reservation is the point
  auto encoded = Encoded::complete_result(a, Completion{100, {}, 100, {}}, kT0);
  ASSERT_TRUE(encoded);
  // Completion empties the record that `a` and `b` share, so `b` sees the reservation as spent
  // although it was not passed in.
  EXPECT_EQ(b.cost(), 0u) << "completed through a copy";
  const auto again = Encoded::complete_result(b, Completion{100, {}, 100, {}}, kT0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().branch, Branch::MissingFrame) << "the frame moved with the first completion";
  // The refused second completion charges nothing: one 100-byte unit is counted, not 200.
  EXPECT_EQ(work.snapshot().total, 100u);
}

// Holders made under a Work's mutex are counted there, not in the handle
// count: the ledger lives while a handle or a holder refers to it.
TEST(Holders, KeepTheirLedgerAfterTheLastWorkHandle) {
  // Declared outside the inner scope so that they outlive the `Work` variable and are the only
  // things left referring to the ledger.
  std::optional<Packet> packet;
  std::optional<Encoding> reservation;
  std::optional<Encoded> unit;
  std::shared_ptr<SourceFrame> frame;
  {
    Work work;
    packet = work.independent_packet(10);
    reservation = reserve(work, 100);
    unit = encoded_payload_with_context(reserve(work, 1'000), bytes(1'000), nullptr, kT0);
    frame = reservation->source_frame();
  }
  ASSERT_TRUE(packet && unit && frame);
  {
    const Work again = packet->work();  // a handle made again from a holder
    // 10 for the packet, 100 for the open reservation and 1,000 for the encoded unit.
    EXPECT_EQ(again.snapshot().total, 1'110u);
  }
  packet.reset();
  EXPECT_EQ(unit->work().snapshot().total, 1'100u);
  reservation.reset();
  EXPECT_EQ(unit->work().snapshot().total, 1'000u);
  // The two are the frame taken from the dropped reservation and the one inside `unit`.
  EXPECT_EQ(frame->work().snapshot().unsent_frames, 2u) << "the frame outlives its reservation";
  unit.reset();
  // A frame is counted but carries no bytes, so the total reaches 0 while `frame` still keeps the
  // ledger alive.
  EXPECT_EQ(frame->work().snapshot().total, 0u);
  frame.reset();  // the last reference: the ledger and its spare records go with it
}

// Follows one unit of 1,000 bytes: repriced to 1,400, carved into a packet of 1,000 with 400 left,
// the packet rebound to 1,100 and dropped, and the last 400 returned by the finish. The refused
// calls in between must leave the amounts as they were, because the later figures build on them.
TEST(Encoded, TransitionsFollowTheirOrder) {
  Work work;
  auto encoded = encoded_payload_with_context(reserve(work, 1'000), bytes(1'000), nullptr, kT0);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->packetized_cost(0).error(), "invalid AU cost transition");
  ASSERT_TRUE(encoded->packetized_cost(1'400));
  EXPECT_EQ(work.snapshot().total, 1'400u);
  EXPECT_EQ(encoded->finish_original(true).error(), "original AU still has pre-wire owners") << "nothing carved";
  auto carved = encoded->carve_original(1'000);
  ASSERT_TRUE(carved);
  std::optional<Packet> first(std::move(*carved));
  // Repricing is over once a packet has been carved, since the split between packet and remainder
  // rests on the 1,400 already set.
  EXPECT_EQ(encoded->packetized_cost(1'500).error(), "invalid AU cost transition") << "original set";
  // 1,400 less the carved 1,000 leaves 400, so 401 is the smallest quote that is too large.
  EXPECT_EQ(encoded->carve_original(401).error(), "source frame packet transfer exceeded quote");
  EXPECT_EQ(encoded->carve_original(0).error(), "source frame packet transfer exceeded quote") << "a zero quote";
  EXPECT_EQ(work.snapshot().total, 1'400u) << "carving moves bytes between holders";
  EXPECT_EQ(encoded->finish_original(true).error(), "original AU still has pre-wire owners")
      << "a packet still shares the frame";
  // The packet now carries 1,100 and gives back exactly that when it is reset, which leaves the
  // uncarved 400 untouched.
  ASSERT_TRUE(first->bind_cost(1'100));
  EXPECT_EQ(first->bind_cost(0).error(), "empty bound packet cost");
  first.reset();
  EXPECT_EQ(encoded->finish_original(false).error(), "original AU still has pre-wire owners") << "400 remain";
  // Sets a known tail of 3 so that the finish below can be seen to extend it: the frame handed to
  // the wire makes it 4.
  work.publish_loss_tail(2, 3);
  // With `true` the uncarved 400 no longer block the finish; they are returned and the frame moves
  // from the unsent to the sent count.
  auto frame = encoded->finish_original(true);
  ASSERT_TRUE(frame);
  const Snapshot s = work.snapshot();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.sent_frames, 1u);
  EXPECT_EQ(s.unsent_frames, 0u);
  EXPECT_EQ(s.loss_tail_count, 4u);
  // The sent count falls when the frame itself is destroyed, so both the unit and the returned
  // pointer have to go first.
  encoded.reset();
  frame->reset();
  EXPECT_EQ(work.snapshot().sent_frames, 0u);
}

TEST(Publication, ASinksOutputPricesRealReservationsAndPassesLabelsOn) {
  const auto payload = bytes(3'000);
  {
    Work a;
    Work b;
    // Closed before its reservation is made; the helper still hands one out, and the refusal comes
    // when the output is published.
    b.close_because("explicit-or-lifecycle");
    std::vector<Encoding> work;
    work.push_back(reserve(a, 5'000));
    work.push_back(reserve(b, 5'000));
    const auto publication = publish_output(std::move(work), payload, nullptr, kT0);
    ASSERT_TRUE(publication);
    EXPECT_TRUE(publication->items().empty());
    EXPECT_EQ(publication->size(), 1u) << "the closed viewer's unit is refused";
    EXPECT_EQ(b.snapshot().total, 0u);
    EXPECT_EQ(a.snapshot().total, 5'000u);
    EXPECT_EQ(a.snapshot().pending, 0u);
    auto mine = publication->claim(a);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->cost(), 5'000u);
  }
  {
    // These name a viewer by number and hold no reservation. They come out as `items()`, each with
    // its label and the 3,000 payload bytes, instead of as ledger entries.
    std::vector<Encoding> labels{Encoding{7}, Encoding{9}};
    const auto publication = publish_output(std::move(labels), payload, nullptr, kT0);
    ASSERT_TRUE(publication);
    ASSERT_EQ(publication->items().size(), 2u);
    EXPECT_EQ(publication->items()[1].work_id, 9u);
    EXPECT_EQ(publication->items()[1].bytes, 3'000u);
  }
  {
    Work a;
    std::vector<Encoding> work;
    work.push_back(reserve(a, 5'000));
    // Empty output with a real reservation gives a publication without entries, whereas an empty
    // work list, tried last, gives no publication.
    const auto refused = publish_output(std::move(work), {}, nullptr, kT0);
    ASSERT_TRUE(refused) << "still a managed unit";
    EXPECT_EQ(refused->size(), 0u) << "an empty output is refused";
    EXPECT_EQ(a.snapshot().total, 0u);
    EXPECT_FALSE(publish_output({}, payload, nullptr, kT0));
  }
}

TEST(Publication, DuplicateViewerClosesEveryListedWork) {
  Work a;
  Work b;
  std::vector<Encoded> entries;
  // `a` is listed twice and `b` once, yet both get closed: the error condemns the whole list, and
  // all 30 bytes go back with it.
  for (const Work* w : {&a, &b, &a}) {
    entries.push_back(*encoded_payload_with_context(reserve(*w, 10), bytes(10), nullptr, kT0));
  }
  const auto made = Publication::make(std::move(entries));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "duplicate viewer in source publication");
  EXPECT_EQ(a.close_reason(), "explicit-or-lifecycle");
  EXPECT_EQ(b.close_reason(), "explicit-or-lifecycle");
  EXPECT_EQ(a.snapshot().total + b.snapshot().total, 0u);
}

// Makes a publication with a single entry. Reservation and payload are both `cost`, so the charge
// is exactly `cost`.
std::expected<Publication, std::string_view> publish(const Work& work, std::uint64_t cost) {
  std::vector<Encoded> one;
  one.push_back(*encoded_payload_with_context(reserve(work, cost), bytes(cost), nullptr, kT0));
  return Publication::make(std::move(one));
}

TEST(Publication, TheRegistryHoldsAtMost512LivePublications) {
  Work work;
  std::vector<Publication> live;
  // Holding the publications in `live` matters, because the registry keeps weak references and a
  // dropped publication would free its place.
  for (std::size_t i = 0; i < kPublicationRegistryBound; ++i) live.push_back(*publish(work, 1));
  const auto last = publish(work, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 0u) << "the 513th entry leaves its publication";
  EXPECT_EQ(work.close_reason(), "publication-registry-closed-or-full");
  EXPECT_EQ(work.snapshot().total, 0u) << "closing emptied every publication";
  // Closing reaches into publications that callers still hold and takes out this Work's entries.
  for (const auto& p : live) EXPECT_EQ(p.size(), 0u);

  Work fresh;
  // Makes 520 publications, but each dies at the end of its assertion, so no two are alive
  // together and the bound is not reached.
  for (std::size_t i = 0; i < kPublicationRegistryBound + 8; ++i) {
    ASSERT_TRUE(publish(fresh, 1)) << "dropped publications free their places";
  }
  EXPECT_FALSE(fresh.snapshot().closed);
}

TEST(Publication, ClaimDropsTheOlderUnclaimedEntries) {
  Work work;
  Work other;
  auto make = [&](std::uint64_t cost) {
    std::vector<Encoded> two;
    two.push_back(*encoded_payload_with_context(reserve(work, cost), bytes(cost), nullptr, kT0));
    two.push_back(*encoded_payload_with_context(reserve(other, cost), bytes(cost), nullptr, kT0));
    return *Publication::make(std::move(two));
  };
  // Made from oldest to newest with costs 1, 10 and 100, so a total shows which entries are left:
  // 111 means all three, 100 just the newest.
  auto k2 = make(1);
  auto k1 = make(10);
  auto k = make(100);
  // The claimed entry moves into `claimed`, which keeps its 100 bytes charged after it has left
  // the publication.
  auto claimed = k.claim(work);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->cost(), 100u);
  EXPECT_EQ(work.snapshot().total, 100u) << "k−2 and k−1 dropped their entries of this Work";
  // What remains in `k1` is the entry of `other`.
  EXPECT_EQ(k1.size(), 1u);
  EXPECT_EQ(other.snapshot().total, 111u) << "the other viewer keeps its own";
  EXPECT_FALSE(k1.claim(work)) << "no longer registered";
}

TEST(Publication, CachedStartup) {
  Work work;
  EXPECT_EQ(Publication::cached_startup(work, std::nullopt, 0).error(), "empty cached source work");
  auto fresh = Publication::cached_startup(work, std::nullopt, 3'000);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(work.snapshot().total, 3'000u);
  EXPECT_EQ(work.snapshot().unsent_frames, 1u);
  // Hands in the earlier publication as the one to replace. Its entry is taken over, not charged
  // beside a new one, so the total is max(3,000, 2,000) and not 5,000.
  auto repriced = Publication::cached_startup(work, *fresh, 2'000);
  ASSERT_TRUE(repriced);
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_EQ(work.snapshot().total, 3'000u) << "kept at the larger cost";
  work.close_because("explicit-or-lifecycle");
  EXPECT_EQ(Publication::cached_startup(work, std::nullopt, 1).error(), "cached source owner closed");
  EXPECT_EQ(Publication::cached_startup(work, *repriced, 1).error(), "cached source owner closed");
  // The close emptied `repriced`, and the two refused calls charged nothing.
  EXPECT_EQ(work.snapshot().total, 0u);
}

// The sink's expected receipt is its own link object: it is the frame's
// receipt when it names the same owner, whatever object carries it.
TEST(Encoded, TheExpectedReceiptIsTheOneOfTheSameOwner) {
  struct Case {
    const char* what;
    std::uint64_t expected_owner;
    std::size_t bound;
  };
  // The frame's own receipt has owner 1. An expected receipt with owner 1 is a different object
  // but matches and binds once; owner 2 does not match, and the unit is still accepted, without a
  // binding.
  const Case cases[] = {{"another link of the same receipt", 1, 1}, {"another claim's receipt", 2, 0}};
  for (const Case& c : cases) {
    Work work;
    auto mine = std::make_shared<testing::FakeReceipt>(1);
    auto expected = std::make_shared<testing::FakeReceipt>(c.expected_owner);
    ASSERT_TRUE(encoded_payload_with_context(reserve(work, 1'000, std::nullopt, mine), bytes(500), expected, kT0))
        << c.what;
    EXPECT_EQ(mine->bound.size(), c.bound) << c.what << ": the acceptance binds the receipt's timeline";
  }
}

TEST(Publication, OutputProofHasOneReceiptPerOwner) {
  Work a;
  Work b;
  Work c;
  auto r1 = std::make_shared<testing::FakeReceipt>(1);
  // Same owner as `r1` in a separate object, so a comparison by pointer would wrongly count it as
  // a third receipt.
  auto r1b = std::make_shared<testing::FakeReceipt>(1);
  auto r2 = std::make_shared<testing::FakeReceipt>(2);
  std::vector<Encoded> entries;
  entries.push_back(*encoded_payload_with_context(reserve(a, 1, std::nullopt, r1), bytes(1), nullptr, kT0));
  entries.push_back(*encoded_payload_with_context(reserve(b, 1, std::nullopt, r1b), bytes(1), nullptr, kT0));
  entries.push_back(*encoded_payload_with_context(reserve(c, 1, std::nullopt, r2), bytes(1), nullptr, kT0));
  // The publication is a temporary that ends with this statement; the receipts are read from the
  // value kept in `proof`.
  const auto proof = Publication::make(std::move(entries))->native_output_proof();
  ASSERT_EQ(proof.size(), 2u);
  // The first receipt of an owner is the one kept, and owners stay in entry order.
  EXPECT_EQ(proof[0], r1);
  EXPECT_EQ(proof[1], r2);
}

}  // namespace
}  // namespace tavric_host::native_source_work
