// The outcome rules over the answer slots: a busy state whose every slot is
// consistent passes the whole sweep, and each broken rule is reported with
// its own sentence.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host-control/invariants/checks/check_support.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/invariants/checks/testing/populated.h"

namespace tavric_host_control::invariants::outcome_slots_test {
namespace {

using testing::Populated;
using Answer = TurnResolution::Answer;
using Target = command::CommandOutcomeTarget;

// These numbers have to agree with the reply book's classes listed at ReplyPairing::reply_class.
// All of them lie in the 0-2 range that Answer::SessionRequest covers, so the staged answer for
// reply 11 (class 0) fits its slot.
constexpr std::uint8_t kStreamReplies = 0;
constexpr std::uint8_t kSwapReplies = 1;
constexpr std::uint8_t kSubscriptionReplies = 2;

// Receipt numbers start above 2^48, so receipt(1) is 281474976710657 and cannot coincide with the
// small numbers used for replies here.
ids::ReceiptTarget receipt(std::uint64_t n) { return ids::ReceiptTarget{(std::uint64_t{1} << 48) + n}; }

SlotExpectation reply_expects(std::string op, std::uint64_t session, std::uint8_t reply_class) {
  return {std::move(op), ids::SessionId{session}, reply_class, false};
}
// SlotExpectation compares with a defaulted ==, so the fields a receipt has no use for count too:
// op stays empty and reply_class 0 in every book, or two records of the same receipt would differ.
SlotExpectation receipt_expects(std::uint64_t session, bool catalog) {
  return {std::nullopt, ids::SessionId{session}, 0, catalog};
}

// One slot in each place an answer can be owed:
//  - reply 7: session 5's pending subscription (op "s1"), owned by the state;
//  - receipt 1: a pending catalog operation of session 4, owned by the state;
//  - receipt 2: a commit the servicing turn staged for session 6;
//  - reply 9: a swap request of session 6 still queued towards the actor;
//  - reply 11: the turn in service's own outcome (op "f1" of session 8),
//    answered by its staged decision.
// Every slot has its delivery record; each one the actor took has its
// acceptance, registration and pairing.
struct Slots {
  // With 64 sessions populated() leaves 64 - 64 = 0 free session slots, and sessions 4, 5, 6 and
  // 8, which own the slots below, already exist as Live.
  Populated p = testing::populated(64, 16);
  // check() hands these two lists straight to the slot rules, while run_checks gets just the state
  // and the snapshot. They must therefore be kept in step by hand with the pending subscription
  // and the catalog operation that the constructor puts in the state.
  std::set<Target> state_owned{ids::ReplyTarget{7}, receipt(1)};
  std::vector<ids::ReceiptTarget> catalog{receipt(1)};

  Slots() {
    auto& s = p.snapshot;
    // emplace() turns "not kept" into "kept, so far empty", which is what makes the rules read
    // these books at all. The references name the vectors, not elements, so they survive the
    // push_backs below.
    auto& deliveries = s.deliveries.emplace();
    auto& acceptances = s.acceptances.emplace();
    // Writes the same expectation to the delivery record and the acceptance, marked taken and not
    // yet answered. Reply 9 bypasses this helper because a queued slot must have no acceptance.
    const auto taken = [&](Target target, const SlotExpectation& expects) {
      deliveries.push_back({target, true, false, expects});
      acceptances.push_back({target, expects});
    };

    // Session 5, subscription generation 1 and deadline 2 recur in the timer entry below.
    // deadline_books_gathered is true by default, so the sweep compares the timers with the state
    // and the two must agree.
    p.state.sessions.at(ids::SessionId{5}).pending_subscription = model::session::PendingSubscription{
        ids::ReplyTarget{7}, ids::ClientOperationId{"s1"}, {}, ids::SubscriptionGeneration{1}, ids::DeadlineId{2}};
    // Deadline 2 is now in use, so the next one to issue moves to 3; the operation counter below
    // moves to 2 for the same reason.
    p.state.next_deadline_id = ids::Monotonic<ids::DeadlineId>(3);
    s.timers.emplace_back(ids::DeadlineId{2},
                          effect::owner::Subscription{ids::SessionId{5}, ids::SubscriptionGeneration{1}});
    s.live_replies.push_back(ids::ReplyTarget{7});
    taken(ids::ReplyTarget{7}, reply_expects("s1", 5, kSubscriptionReplies));

    p.state.catalog_operations[ids::OperationToken{1}] =
        model::host::PendingCatalogOperation{ids::SessionId{4}, Target{receipt(1)}};
    p.state.next_operation = ids::Monotonic<ids::OperationToken>(2);
    s.live_receipts.push_back(receipt(1));
    // A receipt's catalog expectation is stated in several places: this set, the acceptance, the
    // delivery record, each capture and the catalog list of the fixture. Receipt 1 says true in
    // all of them, receipt 2 is false or absent.
    s.catalog_receipts.insert(receipt(1));
    taken(receipt(1), receipt_expects(4, true));
    // Two positions captured the same receipt, which is fine as long as catalog flag and session
    // agree. The position text is a string_view, so it must outlive the snapshot; a literal does.
    s.receipt_captures.push_back({receipt(1), true, ids::SessionId{4}, "book"});
    s.receipt_captures.push_back({receipt(1), true, ids::SessionId{4}, "acceptance"});

    s.live_receipts.push_back(receipt(2));
    s.runtime_owned_receipts.insert(receipt(2));
    // Decided fits a receipt that expects no catalog, hence the false in the expectation and the
    // capture of receipt 2.
    s.turn_resolutions.push_back({false, receipt(2), Answer::Decided, std::nullopt});
    taken(receipt(2), receipt_expects(6, false));
    s.receipt_captures.push_back({receipt(2), false, ids::SessionId{6}, "book"});

    // Still queued: no live registration, no acceptance and no owner in the actor. It does have a
    // pairing below, which its expectation must match.
    deliveries.push_back({ids::ReplyTarget{9}, false, false, reply_expects("q1", 6, kSwapReplies)});

    s.live_replies.push_back(ids::ReplyTarget{11});
    s.runtime_owned_replies.insert(ids::ReplyTarget{11});
    s.turn_resolutions.push_back({false, ids::ReplyTarget{11}, Answer::SessionRequest, "f1"});
    taken(ids::ReplyTarget{11}, reply_expects("f1", 8, kStreamReplies));
    // Reply 11 is claimed both by this formation and by runtime_owned_replies. Because resolved is
    // true, the staged decision is the formation's own answer and the two claims do not count as
    // two owners.
    s.formation = ServicingFormation{ids::ReplyTarget{11}, true, true, reply_expects("f1", 8, kStreamReplies), true};

    // The list must ascend by target, here 7, 9, 11; the cases that add a pairing use 14 and so
    // can append it. Receipts have no pairings.
    s.reply_pairings = {{ids::ReplyTarget{7}, "s1", ids::SessionId{5}, kSubscriptionReplies},
                        {ids::ReplyTarget{9}, "q1", ids::SessionId{6}, kSwapReplies},
                        {ids::ReplyTarget{11}, "f1", ids::SessionId{8}, kStreamReplies}};
  }

  Finding check() const { return check_support::check_outcome_slots(p.snapshot, state_owned, catalog); }
  // Needs deliveries to be present. The reference points into the vector, so it is good until the
  // next insertion or removal. A target without a record throws, so a mistaken case fails instead
  // of silently breaking nothing.
  DeliveryRecord& delivery(Target target) {
    for (auto& record : *p.snapshot.deliveries) {
      if (record.target == target) return record;
    }
    throw std::logic_error("no such delivery record");
  }
  void forget_acceptance(Target target) {
    std::erase_if(*p.snapshot.acceptances, [&](const Acceptance& a) { return a.target == target; });
  }
  void forget_delivery(Target target) {
    std::erase_if(*p.snapshot.deliveries, [&](const DeliveryRecord& d) { return d.target == target; });
  }
};

TEST(OutcomeSlotsTest, EverySlotHeldInItsPlacePassesTheWholeSweep) {
  const Slots slots;
  // An empty list means that no check in the sweep objected, not just the slot rules that check()
  // runs.
  EXPECT_EQ(run_checks(slots.p.state, &slots.p.snapshot), std::vector<Violation>{});
  // Without the runtime's slot records the same state passes too.
  Slots bare;
  // An absent book makes the rules that read it pass, whereas an empty one would claim that
  // nothing was taken. Registrations, pairings, staged resolutions and owned targets stay in
  // place.
  bare.p.snapshot.deliveries.reset();
  bare.p.snapshot.acceptances.reset();
  bare.p.snapshot.receipt_captures.clear();
  bare.p.snapshot.formation.reset();
  EXPECT_EQ(run_checks(bare.p.state, &bare.p.snapshot), std::vector<Violation>{});
}

TEST(OutcomeSlotsTest, ASlotRecordedTwiceHaltsTheSweepWithItsSentence) {
  Slots slots;
  // Copies an element of the vector into the same vector, which push_back allows even when it has
  // to reallocate.
  slots.p.snapshot.deliveries->push_back(slots.delivery(ids::ReplyTarget{9}));
  EXPECT_EQ(run_checks(slots.p.state, &slots.p.snapshot),
            (std::vector<Violation>{{19, "check_19_outcome_custody", "one target with two delivery records"}}));
}

TEST(OutcomeSlotsTest, EachBrokenSlotRuleIsReportedWithItsSentence) {
  struct Case {
    const char* name;
    // Changes a freshly built fixture in place. It must provoke the expected sentence first,
    // because check() returns a single finding even if the change upsets several rules.
    std::function<void(Slots&)> breaks;
    std::string detail;
  };
  const Target reply7 = ids::ReplyTarget{7};
  const Target reply9 = ids::ReplyTarget{9};
  const Target reply11 = ids::ReplyTarget{11};
  const Target reply12 = ids::ReplyTarget{12};
  const Case cases[] = {
      // What is recorded for a receipt, and what turns stage for one.
      {"the book and the acceptance name different sessions",
       [](Slots& s) {
         s.p.snapshot.receipt_captures.push_back({receipt(1), true, ids::SessionId{5}, "late"});
       },
       "a receipt whose captures disagree"},
      {"a catalog operation's receipt captured as a plain commit",
       [](Slots& s) {
         // Afterwards the captures of receipt 1 agree with each other, both saying false; the
         // disagreement left is with the state, where the receipt belongs to a catalog operation.
         for (auto& capture : s.p.snapshot.receipt_captures) capture.catalog = false;
       },
       "a receipt whose captures disagree"},
      {"a catalog receipt the actor took without recording it", [](Slots& s) { s.forget_acceptance(receipt(1)); },
       "an accepted receipt waiter without its acceptance"},
      {"a staged commit for a receipt already answered", [](Slots& s) { s.delivery(receipt(2)).answered = true; },
       "a staged resolution without its live waiter"},
      {"a staged commit for a receipt still queued", [](Slots& s) { s.delivery(receipt(2)).accepted = false; },
       "a staged resolution for a submitted receipt"},
      {"a staged commit for a receipt the actor never recorded", [](Slots& s) { s.forget_acceptance(receipt(2)); },
       "a staged resolution without its acceptance"},
      {"a receipt recorded as taken but still queued",
       [](Slots& s) {
         s.p.snapshot.acceptances->push_back({receipt(3), receipt_expects(6, false)});
         s.p.snapshot.deliveries->push_back({receipt(3), false, false, receipt_expects(6, false)});
       },
       "an expected receipt still marked submitted"},
      // The delivery records against registrations and acceptances.
      {"one slot recorded twice", [reply9](Slots& s) { s.p.snapshot.deliveries->push_back(s.delivery(reply9)); },
       "one target with two delivery records"},
      {"a taken reply with no record", [reply7](Slots& s) { s.forget_delivery(reply7); },
       "an accepted reply without its delivery phase"},
      {"a registered reply still queued", [reply7](Slots& s) { s.delivery(reply7).accepted = false; },
       "a registered reply still marked submitted"},
      {"a queued reply recorded for another operation",
       [reply9](Slots& s) { s.delivery(reply9).expectation.op = "q2"; },
       "a delivery record diverging from its registration"},
      {"a taken receipt with no record", [](Slots& s) { s.forget_delivery(receipt(1)); },
       "an accepted receipt without its delivery phase"},
      {"a registered receipt still queued",
       [](Slots& s) {
         s.delivery(receipt(1)).accepted = false;
         // With its acceptance left in place the receipt would be both taken and queued, the
         // contradiction that the receipt 3 case above reports under another sentence.
         s.forget_acceptance(receipt(1));
       },
       "a registered receipt still marked submitted"},
      {"a receipt recorded without the catalog it was taken for",
       [](Slots& s) { s.delivery(receipt(1)).expectation.catalog = false; },
       "a delivery record diverging from its acceptance expectation"},
      // Who in the actor holds a slot.
      {"a taken reply nobody holds",
       [reply12](Slots& s) {
         // Reply 12 is unknown to the fixture. This case and the next three vary its custody: no
         // owner, two owners, one owner without registration, then one owner with registration but
         // no pairing.
         s.p.snapshot.deliveries->push_back({reply12, true, false, {}});
       },
       "a delivery phase with no actor owner"},
      {"a taken reply held by a staged decision and the turn in service",
       [reply12](Slots& s) {
         s.p.snapshot.deliveries->push_back({reply12, true, false, {}});
         s.p.snapshot.runtime_owned_replies.insert(ids::ReplyTarget{12});
         // Unlike reply 11's formation, this one has resolved false, so its claim stands beside
         // the staged decision's and makes two owners. Reply 11 keeps its owner through
         // runtime_owned_replies although its formation is replaced.
         s.p.snapshot.formation = ServicingFormation{reply12, true, true, {}, false};
       },
       "a delivery phase with two actor owners"},
      {"a held reply the book does not list as taken",
       [reply12](Slots& s) {
         s.p.snapshot.deliveries->push_back({reply12, true, false, {}});
         s.p.snapshot.runtime_owned_replies.insert(ids::ReplyTarget{12});
       },
       "an accepted delivery record without its registration"},
      {"a held, registered reply with no pairing",
       [reply12](Slots& s) {
         s.p.snapshot.deliveries->push_back({reply12, true, false, {}});
         s.p.snapshot.runtime_owned_replies.insert(ids::ReplyTarget{12});
         s.p.snapshot.live_replies.push_back(ids::ReplyTarget{12});
       },
       "an accepted delivery record without its pairing"},
      {"a queued reply already recorded as taken",
       [reply9](Slots& s) {
         s.p.snapshot.acceptances->push_back({reply9, reply_expects("q1", 6, kSwapReplies)});
       },
       "a submitted target with an acceptance book"},
      {"a queued reply already held by a staged decision",
       [](Slots& s) { s.p.snapshot.runtime_owned_replies.insert(ids::ReplyTarget{9}); },
       "a submitted target with an actor owner"},
      // The turn in service's formation.
      {"a formation for a reply the book never took",
       [](Slots& s) { s.p.snapshot.formation->target = ids::ReplyTarget{13}; },
       "a servicing formation without exactly one registration"},
      {"a reply formed as a receipt", [](Slots& s) { s.p.snapshot.formation->expects_reply = false; },
       "a servicing formation whose expectation shape mismatches its key"},
      {"a formation for another session",
       [](Slots& s) { s.p.snapshot.formation->expectation.session = ids::SessionId{9}; },
       "a servicing formation diverging from its registration"},
      {"a formation for a reply never paired",
       [](Slots& s) {
         s.p.snapshot.live_replies.push_back(ids::ReplyTarget{14});
         s.p.snapshot.formation =
             ServicingFormation{ids::ReplyTarget{14}, true, true, reply_expects("f2", 8, kStreamReplies), false};
       },
       "a servicing formation without its pairing"},
      {"a formation for another operation than its pairing",
       [](Slots& s) {
         s.p.snapshot.live_replies.push_back(ids::ReplyTarget{14});
         s.p.snapshot.reply_pairings.push_back({ids::ReplyTarget{14}, "f2", ids::SessionId{8}, kStreamReplies});
         s.p.snapshot.formation =
             ServicingFormation{ids::ReplyTarget{14}, true, true, reply_expects("f3", 8, kStreamReplies), false};
       },
       "a servicing formation diverging from its pairing"},
      {"a formation for another session than the actor took it for",
       [reply11](Slots& s) {
         // The acceptance changed below would also contradict reply 11's delivery record, which
         // still says session 8. Dropping the delivery book silences that rule and leaves the
         // formation's mismatch to be found.
         s.p.snapshot.deliveries.reset();
         for (auto& accepted : *s.p.snapshot.acceptances) {
           if (accepted.target == reply11) accepted.expectation.session = ids::SessionId{9};
         }
       },
       "a servicing formation diverging from its acceptance"},
      {"the turn's own outcome with nothing to answer it",
       [](Slots& s) {
         s.p.snapshot.formation->resolved = false;
         // Left in the set, reply 11 would have a staged decision beside an unresolved formation,
         // which is the two-owner case of reply 12. Erasing it leaves the formation as the one
         // claim, with no answer behind it.
         s.p.snapshot.runtime_owned_replies.erase(ids::ReplyTarget{11});
       },
       "a servicing-owned formation without its owner resolution"},
      {"a subscription's reply the state holds also answered by the turn",
       [](Slots& s) {
         s.p.snapshot.formation =
             ServicingFormation{ids::ReplyTarget{7}, false, true, reply_expects("s1", 5, kSubscriptionReplies), true};
       },
       "a state-owned formation double-claimed by the servicing owner"},
  };
  for (const auto& c : cases) {
    Slots slots;
    // Proves that the untouched fixture passes, so a finding after breaks() comes from that
    // change. A failing ASSERT ends the whole test at this case, while a failing EXPECT lets the
    // remaining cases run.
    ASSERT_EQ(slots.check(), std::nullopt) << c.name << ": the busy state keeps every slot rule";
    c.breaks(slots);
    const auto found = slots.check();
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->invariant, 19) << c.name;
    EXPECT_EQ(found->check, "check_19_outcome_custody") << c.name;
    EXPECT_EQ(found->detail, c.detail) << c.name;
  }
}

// After the halt handed every owed outcome over, the books may still hold
// answered slots awaiting retirement, never an unanswered one.
TEST(OutcomeSlotsTest, OnlyAnsweredSlotsOutliveTheHaltTransfer) {
  Populated p = testing::populated(4, 1);
  p.snapshot.halt_transferred = true;
  // Neither slot has an owner, a registration or a pairing, and one was never taken by the actor.
  // Being answered is enough for both once halt_transferred is set.
  p.snapshot.deliveries = std::vector<DeliveryRecord>{
      {ids::ReplyTarget{9}, true, true, reply_expects("q1", 2, kSwapReplies)},
      {receipt(4), false, true, receipt_expects(3, false)},
  };
  // Calls the one check instead of the sweep, so no other rule judges this snapshot, in which
  // halting is still false.
  EXPECT_EQ(check_19_outcome_custody(p.state, &p.snapshot), std::nullopt);
  // Reopens receipt 4 alone; one unanswered slot is enough for a finding, although reply 9 is
  // still answered.
  p.snapshot.deliveries->back().answered = false;
  const auto found = check_19_outcome_custody(p.state, &p.snapshot);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->detail, "a delivery phase survived the definitive drain");
}

}  // namespace
}  // namespace tavric_host_control::invariants::outcome_slots_test
