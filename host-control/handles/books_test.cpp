// The reply and receipt books: slots minted before queueing, answered once,
// closed unanswered at halt, and answers nobody took kept for diagnosis.
#include "host-control/handles/books.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace tavric_host_control::handles {
namespace {

using outcome::Refusal;

// True only when the sender went away without sending. A delivered value gives false and is
// consumed by the check, and a slot still waiting gives false as well.
template <typename T>
bool closed_unanswered(oneshot::Receiver<T>& receiver) {
  auto got = receiver.try_recv();
  return !got && got.error() == oneshot::TryRecvError::closed;
}

TEST(ReceiptBookTest, TargetsSitAboveTheReplyRangeAndRunOutBeforeTheTop) {
  auto unclaimed = std::make_shared<UnclaimedReplies>();
  ReceiptBook first(unclaimed);
  auto minted = first.register_receipt({});
  ASSERT_TRUE(minted);
  // Number 0 plus the offset 2^48.
  EXPECT_EQ(minted->target.value(), 281'474'976'710'656ULL);

  // The start is kNumberLimit - 1, the last number that may be minted. Adding 2^48 gives 2^64 - 2,
  // and the next registration finds the counter at the limit.
  ReceiptBook last(unclaimed, 18'446'462'598'732'840'958ULL);
  auto final_one = last.register_receipt({});
  ASSERT_TRUE(final_one);
  EXPECT_EQ(final_one->target.value(), 18'446'744'073'709'551'614ULL);
  EXPECT_EQ(last.register_receipt({}).error(), MintRefusal::Exhausted);
}

TEST(ReceiptBookTest, FiresOnceAndOnlyWhatFits) {
  ReceiptBook book(std::make_shared<UnclaimedReplies>());
  auto plain = book.register_receipt({false, ids::SessionId{1}});
  auto catalog = book.register_receipt({true, ids::SessionId{1}});
  ASSERT_TRUE(plain && catalog);
  struct Case {
    bool catalog_receipt;
    CommitAck ack;
    bool fits;
  };
  // Each row pairs a receipt kind with an answer. The two misfits are successes of the wrong kind;
  // refusals are accepted by both kinds.
  const std::vector<Case> cases = {
      {false, DecidedIntent::committed(), true},
      {false, DecidedIntent::completed(), true},
      {false, CatalogAnswer{}, false},
      {false, DecidedIntent::refused(Refusal::RateLimited), true},
      {true, CatalogAnswer{effect::CatalogSnapshot{}}, true},
      {true, DecidedIntent::committed(), false},
      {true, DecidedIntent::refused(Refusal::NotAuthorized), true},
      {true, UncommittedAck{}, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own book and slot, so no result depends on what an earlier case fired.
    ReceiptBook scratch(std::make_shared<UnclaimedReplies>());
    auto minted = scratch.register_receipt({c.catalog_receipt, ids::SessionId{1}});
    EXPECT_EQ(scratch.fire(minted->target, c.ack), c.fits ? ReceiptBook::Fire::Fired : ReceiptBook::Fire::DoesNotFit);
  }

  EXPECT_EQ(book.fire(plain->target, DecidedIntent::committed()), ReceiptBook::Fire::Fired);
  EXPECT_EQ(book.fire(plain->target, DecidedIntent::refused(Refusal::RateLimited)), ReceiptBook::Fire::AlreadyDecided);
  auto got = plain->receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<DecidedIntent>(*got), DecidedIntent::committed());  // the second fire sent nothing
  // Target 3 lies below the 2^48 offset, so a receipt book cannot have minted it.
  EXPECT_EQ(book.fire(ids::ReceiptTarget{3}, UncommittedAck{}), ReceiptBook::Fire::NoSuchTarget);

  auto retired = book.retire(plain->target);
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->disposition, 1);  // answered and taken
  EXPECT_EQ(retired->summary, DecidedIntent::kCommitted);
  // The cases above used scratch books, so this slot is still pending. Retiring it destroys its
  // sender, which the receiver then sees as closed.
  EXPECT_EQ(book.retire(catalog->target)->disposition, 2);  // never answered: now closed
  EXPECT_TRUE(closed_unanswered(catalog->receiver));
  EXPECT_FALSE(book.retire(ids::ReceiptTarget{12345}));
}

// Covers the three states a slot can be in at close: pending with a listening receiver, pending
// with the receiver gone, and already fired.
TEST(ReceiptBookTest, CloseAnswersEveryPendingSlotUncommitted) {
  auto unclaimed = std::make_shared<UnclaimedReplies>();
  ReceiptBook book(unclaimed);
  auto waiting = book.register_receipt({});
  auto gone = book.register_receipt({});
  auto answered = book.register_receipt({});
  ASSERT_EQ(book.fire(answered->target, DecidedIntent::completed()), ReceiptBook::Fire::Fired);
  { auto drop = std::move(gone->receiver); }
  book.close();
  auto got = waiting->receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<UncommittedAck>(*got));
  // Closed is checked before the number range, so a closed book refuses with this reason.
  EXPECT_EQ(book.register_receipt({}).error(), MintRefusal::Closed);
  // Only the dropped receiver counts: the waiting one took its UncommittedAck, and the fired one
  // had been sent to a live receiver before the close.
  EXPECT_EQ(unclaimed->snapshot().appended, 1U);            // the session that left
  EXPECT_EQ(book.retire(waiting->target)->disposition, 4);  // closed unanswered
  // Close skipped this entry because it was no longer pending, so it keeps the completed code and
  // not the uncommitted one.
  EXPECT_EQ(book.retire(answered->target)->summary, DecidedIntent::kCompleted);
  // Three slots less the two retired leaves the one whose receiver was dropped; closing alone
  // removes nothing.
  EXPECT_EQ(book.live().size(), 1U);
}

TEST(ReplyBookTest, ReleaseToAGoneSessionIsRecordedUnclaimed) {
  auto unclaimed = std::make_shared<UnclaimedReplies>();
  ReplyBook book(unclaimed);
  auto minted = book.mint({ids::SessionId{2}, ids::ClientOperationId("op"), 0});
  ASSERT_TRUE(minted);
  { auto drop = std::move(minted->receiver); }
  const outcome::Reply reply = outcome::StreamAck{ids::ClientOperationId("op"), true, {ids::StreamId{1}}, {}};
  // Released is expected although the receiver is gone, because the slot is decided either way.
  // That is also why the second release below reports AlreadyDecided.
  EXPECT_EQ(book.release(minted->target, reply), ReplyBook::Release::Released);
  const auto snapshot = unclaimed->snapshot();
  ASSERT_EQ(snapshot.records.size(), 1U);
  EXPECT_FALSE(snapshot.records[0].receiver_accepted);
  // The list keeps a summary instead of the reply, so the expected value is computed from the same
  // reply.
  EXPECT_EQ(std::get<ReplySummary>(snapshot.records[0].summary), ReplySummary::of(reply));
  EXPECT_EQ(book.release(minted->target, reply), ReplyBook::Release::AlreadyDecided);
  EXPECT_EQ(book.release(ids::ReplyTarget{99}, reply), ReplyBook::Release::NoSuchTarget);
}

TEST(ReplyBookTest, CloseRefusesMintingAndClosesWaitingRoutes) {
  ReplyBook book(std::make_shared<UnclaimedReplies>());
  auto waiting = book.mint({});
  auto answered = book.mint_with({std::nullopt, std::nullopt, kAdmissionReplyClass}, 1);
  book.note_accepted(waiting->target);
  ASSERT_EQ(book.release(answered->target, outcome::AdmissionAccepted{ids::SessionId{3}}),
            ReplyBook::Release::Released);
  book.close();
  // A reply slot is closed without any message, whereas a receipt slot would have been sent
  // UncommittedAck.
  EXPECT_TRUE(closed_unanswered(waiting->receiver));
  EXPECT_EQ(book.mint({}).error(), MintRefusal::Closed);
  const auto live = book.live();
  ASSERT_EQ(live.size(), 2U);
  // Entries come back in number order, so index 0 is the waiting slot and index 1 the answered
  // one. The accepted mark survives the close.
  EXPECT_TRUE(live[0].first.accepted);
  EXPECT_EQ(live[0].first.phase, DeliveryPhase::Closed);
  EXPECT_EQ(live[1].first.phase, DeliveryPhase::Released);
  EXPECT_EQ(book.retire(waiting->target)->phase, DeliveryPhase::Closed);
  // The first retire erased the entry, so the same target is now unknown.
  EXPECT_FALSE(book.retire(waiting->target));
}

TEST(UnclaimedRepliesTest, TheRingEvictsItsOldest) {
  UnclaimedReplies ring;
  // The bound is inclusive, so this appends 4097 records, numbered 0 to 4096, one more than the
  // ring holds.
  for (std::uint64_t i = 0; i <= UnclaimedReplies::kCapacity; ++i) {
    ring.append(UnclaimedOutcome{ids::ReplyTarget{i}, ReplyExpectation{}, ReplySummary{}, false});
  }
  const auto snapshot = ring.snapshot();
  EXPECT_EQ(snapshot.records.size(), UnclaimedReplies::kCapacity);
  EXPECT_EQ(snapshot.evicted, 1U);
  EXPECT_EQ(snapshot.appended, UnclaimedReplies::kCapacity + 1);
  // Record 0 made room for record 4096, which leaves 1 as the oldest.
  EXPECT_EQ(std::get<ids::ReplyTarget>(snapshot.records.front().target), ids::ReplyTarget{1});
}

}  // namespace
}  // namespace tavric_host_control::handles
