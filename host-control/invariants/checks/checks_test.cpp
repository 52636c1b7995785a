// The custody invariants: a consistent state passes every check, and each
// broken rule is reported by its own check with its fixed sentence.
#include "host-control/invariants/checks/checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "host-control/invariants/checks/decision_check.h"
#include "host-control/invariants/checks/testing/populated.h"

namespace tavric_host_control::invariants {
namespace {

namespace ph = model::stream::phase;
using model::stream::SourceClaim;
using model::stream::SourceSel;
using testing::Populated;

// Pairings hold the reply class as a plain byte, so the enumerators are cast once here. The same
// constants then serve to build a valid pairing and, in the breaking cases, to put the wrong class
// on one.
constexpr auto kRemoveReplies = static_cast<std::uint8_t>(command::ReplyClass::AddOrRemove);
constexpr auto kSubscriptionReplies = static_cast<std::uint8_t>(command::ReplyClass::SubscriptionOrCapture);
// Two cases depend on this value differing from kRemoveReplies: one writes it onto the pairing of
// reply 30, the other takes it off reply 33. If the two were equal, neither case would break
// anything.
constexpr std::uint8_t kAdmissionReplies = 4;

// Session 5 waits for its subscription (op "s1") to settle, owing reply 7;
// the reply is registered, paired and taken into service.
void owe_subscription_reply(Populated& p) {
  // The lookup uses at(), so a base state without session 5 throws here instead of gaining a blank
  // record that the checks would then judge.
  auto& record = p.state.sessions.at(ids::SessionId{5});
  record.pending_subscription = model::session::PendingSubscription{
      ids::ReplyTarget{7}, ids::ClientOperationId{"s1"}, {}, ids::SubscriptionGeneration{1}, ids::DeadlineId{2}};
  // Deadline 2 is now in use, so the allocator has to move to 3. An id in use must lie below the
  // next one to be handed out, which is the rule the first case of
  // EachBrokenRuleIsReportedByItsCheck breaks for stream ids.
  p.state.next_deadline_id = ids::Monotonic<ids::DeadlineId>(3);
  // The timer carries the same deadline, session and subscription generation as the pending
  // record. Change one side without the other and the timer no longer belongs to what the session
  // is waiting for.
  p.snapshot.timers.emplace_back(ids::DeadlineId{2},
                                 effect::owner::Subscription{ids::SessionId{5}, ids::SubscriptionGeneration{1}});
  // Reply 7 now stands in three places: the session record that owes it, the live list, and the
  // pairing with op "s1" and session 5. The subscription cases for invariant 19 start from this
  // agreement and disturb one part of it.
  p.snapshot.live_replies.push_back(ids::ReplyTarget{7});
  p.snapshot.reply_pairings.push_back({ids::ReplyTarget{7}, "s1", ids::SessionId{5}, kSubscriptionReplies});
}

// Session 2 receives streams 1 and 2 as its subscription yields them: the
// lanes are bound, granted and applied, and nothing is changing.
void deliver_two_lanes(Populated& p) {
  auto& record = p.state.sessions.at(ids::SessionId{2});
  // The epoch advances per lane: stream 1 gets epoch 5 and stream 2 gets epoch 6. The same value
  // goes into the record's binding, the grant and the applied lane, because those three describe
  // one lane and have to agree.
  std::uint64_t epoch = 5;
  for (const ids::StreamId sid : {ids::StreamId{1}, ids::StreamId{2}}) {
    const ids::EgressLaneEpoch lane_epoch{epoch++};
    record.lanes[sid] = model::session::LaneBinding{lane_epoch, ids::Generation{1}};
    p.snapshot.lane_grants.emplace_back(ids::SessionId{2}, sid, ids::Generation{1}, lane_epoch);
    p.snapshot.applied_lanes.emplace_back(ids::SessionId{2}, sid, ids::Generation{1}, lane_epoch);
  }
  // The order of this list matters to its users. Stream 2 comes last, so a case that raises back()
  // to generation 2 and the test that calls pop_back() both act on stream 2 and leave stream 1
  // matching.
  p.snapshot.effective_targets->at(ids::SessionId{2}) = {{ids::StreamId{1}, ids::Generation{1}},
                                                         {ids::StreamId{2}, ids::Generation{1}}};
}

// Control is being handed to session 3, which is still being activated: its
// fence is pending, its task registered, the grant is out under the live
// transfer deadline and bound to the session's task.
void grant_to_activating(Populated& p) {
  auto& record = p.state.sessions.at(ids::SessionId{3});
  record.phase = model::session::SessionPhase::Activating;
  record.incarnation = ids::AuthorizationIncarnation{33};
  // The loop looks for session 3 by id instead of by position, and it changes each entry that
  // names the session. An Activating session with an Open fence would be reported by check 17 as
  // disagreeing with its phase.
  for (auto& [session, fence] : p.snapshot.ingress_fences) {
    if (session == ids::SessionId{3}) fence = IngressFence::Pending;
  }
  // The base state lists a delivery target for session 3 as a Live session. Once the session is
  // only Activating, that entry is taken out along with the phase change.
  p.snapshot.effective_targets->erase(ids::SessionId{3});
  auto& control = p.state.control;
  control.kind = model::host::ControlAuthority::Kind::Transferring;
  control.authority_epoch = ids::AuthorityEpoch{4};
  control.transfer = ids::OperationToken{6};
  control.desired = ids::SessionId{3};
  // Deadline 8 has to be backed by the timer added below, whose owner repeats operation 6 and
  // epoch 4. Emptying the timers while this deadline stands is what makes check 12 report in the
  // gathered-books test.
  control.deadline = ids::DeadlineId{8};
  control.stage = model::host::GrantStage{
      ids::EffectId{9}, ids::InputRouteRevision{2}, ids::SessionId{3}, ids::AuthorityEpoch{4}, {}};
  // The allocators are each set one past the id just used: epoch 4 gives 5, operation 6 gives 7,
  // deadline 8 gives 9 and effect 9 gives 10. Changing an id above means moving its allocator too,
  // or the state stops being consistent.
  p.state.next_authority_epoch = ids::Monotonic<ids::AuthorityEpoch>(5);
  p.state.next_operation = ids::Monotonic<ids::OperationToken>(7);
  p.state.next_deadline_id = ids::Monotonic<ids::DeadlineId>(9);
  p.state.next_effect_id = ids::Monotonic<ids::EffectId>(10);
  p.snapshot.timers.emplace_back(ids::DeadlineId{8},
                                 effect::owner::ControlTransfer{ids::OperationToken{6}, ids::AuthorityEpoch{4}});
  // The binding repeats values set above: incarnation 33 from the record, the transfer pair (6, 4)
  // from the control state and the grant pair (9, 2) from the stage. Task lease 3 is the one
  // registered for session 3. The cases for invariant 11 alter one of these at a time, or remove
  // the binding altogether.
  p.snapshot.admission_grant_bindings = std::vector<AdmissionGrantBinding>{
      {ids::SessionId{3}, ids::AuthorizationIncarnation{33}, ids::SessionTaskLease{3},
       std::pair(ids::OperationToken{6}, ids::AuthorityEpoch{4}),
       std::pair(ids::EffectId{9}, ids::InputRouteRevision{2})}};
}

// The turns the runtime holds answer what they took: the servicing turn a
// stream acknowledgement (reply 30, op "a1"), a catalog (receipt 31) and a
// commit (receipt 32); the fatal turn an admission (reply 33). Each target
// is registered, taken into service and paired.
void turns_hold_answers(Populated& p) {
  using Answer = TurnResolution::Answer;
  // No session record waits for these replies, so the runtime-owned set is what gives them an
  // owner. A target in the live list alone would be reported as a live registration without its
  // owner. The pairings all name session 8.
  const auto reply = [&p](std::uint64_t target, std::optional<std::string> op, std::uint8_t reply_class) {
    p.snapshot.live_replies.push_back(ids::ReplyTarget{target});
    p.snapshot.runtime_owned_replies.insert(ids::ReplyTarget{target});
    p.snapshot.reply_pairings.push_back({ids::ReplyTarget{target}, std::move(op), ids::SessionId{8}, reply_class});
  };
  const auto receipt = [&p](std::uint64_t target) {
    p.snapshot.live_receipts.push_back(ids::ReceiptTarget{target});
    p.snapshot.runtime_owned_receipts.insert(ids::ReceiptTarget{target});
  };
  // The order of these calls is relied on. Reply 30 becomes the front pairing and reply 33 the
  // back one, and cases reach them through front() and back(). That also needs a base state that
  // brings no pairings of its own.
  reply(30, "a1", kRemoveReplies);
  receipt(31);
  // Membership in this set says that a receipt expects a catalog. Receipt 31 is in it and gets a
  // Catalog answer, receipt 32 is not and gets Decided. Clearing the set breaks the first, and
  // inserting 32 breaks the second.
  p.snapshot.catalog_receipts.insert(ids::ReceiptTarget{31});
  receipt(32);
  reply(33, std::nullopt, kAdmissionReplies);
  // The leading flag is true for the fatal turn and false for the servicing turn; it decides
  // whether a finding speaks of a FatalTurn or a servicing-turn resolution. The operations must
  // match the pairings: "a1" for reply 30 and none for reply 33.
  p.snapshot.turn_resolutions = {
      {false, ids::ReplyTarget{30}, Answer::SessionRequest, "a1"},
      {false, ids::ReceiptTarget{31}, Answer::Catalog, std::nullopt},
      {false, ids::ReceiptTarget{32}, Answer::Decided, std::nullopt},
      {true, ids::ReplyTarget{33}, Answer::Admission, std::nullopt},
  };
}

// Sessions 4 and 6 each wait on the removal of one stream: stream 1 is
// stopping with both replies registered, taken into service and paired.
void two_removals(Populated& p) {
  auto& row = p.state.streams.at(ids::StreamId{1});
  ph::StoppingReleased stopping;
  stopping.lease = ids::ChainLease{101};
  // Session 4 gets reply 24 with operation "r4", and session 6 gets reply 26 with "r6". Both
  // replies are joined as waiters of the one stop, which gives them an owner in the state. The
  // result of join is dropped, so a refused waiter would show up only as a reply that nobody owns.
  for (const std::uint64_t session : {4U, 6U}) {
    const ids::ReplyTarget reply{20 + session};
    (void)stopping.waiters.join(model::stream::RemoveWaiter{reply, session});
    p.snapshot.live_replies.push_back(reply);
    p.snapshot.reply_pairings.push_back(
        {reply, "r" + std::to_string(session), ids::SessionId{session}, kRemoveReplies});
  }
  // The phase is moved into the row only after both waiters have joined. A waiter added to the
  // local object after this point would never reach the state.
  row.phase = model::stream::StreamPhase(std::move(stopping));
  // A stopping row is no longer a place input may aim at.
  p.state.input_fence->aimable.erase({ids::StreamId{1}, ids::Generation{1}});
  // The state's input fence and the committed projection are two records of the same aimable rows,
  // so stream 1 must leave both. The fence is erased by stream and generation, the projection by
  // stream alone.
  p.snapshot.committed_input_projection->aimable.erase(ids::StreamId{1});
}

TEST(InvariantChecksTest, AFreshStatePassesAllNineteen) {
  const model::host::HostState fresh{model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
  EXPECT_TRUE(run_checks(fresh, nullptr).empty());
  // Empty books still need full free counts. The conservation rules add what is held to what is
  // free and compare the sum with the capacity, so with nothing held the free count has to equal
  // the capacity, such as 64 session slots.
  CustodyInvariantSnapshot empty_custody;
  empty_custody.optional_free = model::resources::EffectBudget::kOptionalSlots;
  empty_custody.lifecycle_free = model::resources::EffectBudget::kLifecycleSlots;
  empty_custody.result_cells_free = model::resources::EffectBudget::kResultCells;
  empty_custody.session_slots_free = 64;
  EXPECT_TRUE(run_checks(fresh, &empty_custody).empty());

  // The arguments are the number of sessions and the number of secondary streams beside stream 0,
  // so this state has 64 sessions and streams 0 to 16. With 64 sessions no slot is left free,
  // which is why a later case can break slot conservation by claiming one free slot.
  const Populated busy = testing::populated(64, 16);
  EXPECT_TRUE(run_checks(busy.state, &busy.snapshot).empty());
}

// A break may upset more than one rule, and only the first finding is compared. A new case must
// therefore leave the lower-numbered checks content, or its expected number will not be the one at
// the front.
TEST(InvariantChecksTest, EachBrokenRuleIsReportedByItsCheck) {
  struct Case {
    const char* name;
    std::function<void(Populated&)> breaks;
    std::uint8_t invariant;
    std::string detail;
  };
  const Case cases[] = {
      {"a stream id the allocator has not handed out",
       [](Populated& p) { p.state.next_stream_id = ids::Monotonic<ids::StreamId>(16); }, 1,
       "stream id at or above the allocator"},
      {"a demand attempt above the watermark",
       [](Populated& p) {
         // The attempt must not exceed the revision: 4 against 3 is reported. The equal pair, 3
         // and 3, is covered by TheDemandWatermarkItselfIsAllowed, so the two tests together pin
         // the boundary.
         p.state.demand_revision = 3;
         p.state.bootstrap_attempt = 4;
       },
       1, "attempted demand revision above the watermark"},
      {"two rows claiming one window",
       [](Populated& p) {
         // Stream 2 is rewritten to claim window 1, which another row of the base state already
         // claims. One source then has two holders, although each row looks valid when read alone.
         auto& row = p.state.streams.at(ids::StreamId{2});
         row.phase =
             model::stream::StreamPhase(ph::Active{SourceClaim::of(SourceSel::window(1)), ids::ChainLease{102}, true});
       },
       2, "one source held by two custody positions"},
      {"no primary stream", [](Populated& p) { p.state.streams.erase(ids::StreamId{0}); }, 3, "sid 0 absent"},
      {"a secondary permit not accounted for", [](Populated& p) { p.state.secondary_in_use = 15; }, 3,
       "secondary units not conserved (permits + free != cap)"},
      {"a chain without its latch", [](Populated& p) { p.snapshot.chain_latches.pop_back(); }, 4,
       "a held lease without its registered source"},
      {"a result cell gone missing", [](Populated& p) { p.snapshot.result_cells_free = 511; }, 4,
       "result cells not conserved"},
      {"a terminating session still open",
       [](Populated& p) { p.state.sessions.at(ids::SessionId{3}).phase = model::session::SessionPhase::Terminating; },
       5, "terminating session without a Revoked fence"},
      {"an advertised row without a label", [](Populated& p) { p.state.streams.at(ids::StreamId{4}).label.clear(); }, 7,
       "an advertised row without its committed label"},
      {"two lanes without the multistream latch",
       [](Populated& p) {
         // The two lanes are added with default bindings, and the target below uses the default
         // generation so that they match it. No grants or applied lanes are added, since check 8
         // comes before check 9 and its finding is the one compared.
         auto& record = p.state.sessions.at(ids::SessionId{2});
         record.wire_multistream_latched = false;
         record.lanes[ids::StreamId{0}] = {};
         record.lanes[ids::StreamId{1}] = {};
         // Its subscription yields both, so only the latch is wrong.
         p.snapshot.effective_targets->at(ids::SessionId{2}) = {{ids::StreamId{0}, ids::Generation{}},
                                                                {ids::StreamId{1}, ids::Generation{}}};
       },
       8, "multiple lanes without the multistream latch"},
      {"an applied lane the cursor lost",
       [](Populated& p) {
         // The cursor is the lane map in the session's record. Session 1 has no lane for stream 1
         // there, so a lane the runtime says it has applied is left without a counterpart in the
         // state.
         p.snapshot.applied_lanes.emplace_back(ids::SessionId{1}, ids::StreamId{1}, ids::Generation{1},
                                               ids::EgressLaneEpoch{9});
       },
       9, "a runtime-applied lane missing from the cursor"},
      {"an input cache never committed", [](Populated& p) { p.snapshot.committed_input_projection.reset(); }, 10,
       "cached input projection was never committed"},
      {"a controller that is not live",
       [](Populated& p) {
         // Session 99 is written as controller in the control state, the input fence and the
         // committed projection. If the three disagreed, check 10 on the projection could speak
         // first and hide the finding of check 11.
         p.state.control.kind = model::host::ControlAuthority::Kind::Stable;
         p.state.control.controller = ids::SessionId{99};
         p.state.input_fence->controller = ids::SessionId{99};
         p.snapshot.committed_input_projection->controller = ids::SessionId{99};
       },
       11, "stable controller not live and visible"},
      {"a focus on a missing row",
       [](Populated& p) { p.state.sessions.at(ids::SessionId{5}).focus = ids::StreamId{40}; }, 13,
       "focus names an absent row"},
      {"an orphan timer",
       [](Populated& p) {
         // The timer names a row and generation that exist, but stream 1 is not confirming a
         // retarget. A valid-looking owner is not enough: something in the state must be waiting
         // on that deadline.
         p.snapshot.timers.emplace_back(ids::DeadlineId{5},
                                        effect::owner::RetargetConfirm{ids::StreamId{1}, ids::Generation{1}});
       },
       14, "an orphan supervised timer"},
      {"a session slot counted free while a session holds it", [](Populated& p) { p.snapshot.session_slots_free = 1; },
       17, "session slots not conserved"},
      {"an optional slot lost", [](Populated& p) { p.snapshot.optional_free = 255; }, 18,
       "optional slots not conserved"},
      {"an accepted receipt nobody owns",
       [](Populated& p) { p.snapshot.live_receipts.push_back(ids::ReceiptTarget{7}); }, 19,
       "a live registration without its owner"},
      {"a subscription's reply registered without its pairing",
       [](Populated& p) {
         // The helper first builds a state that passes, as
         // AnOwedReplyWithItsPairingKeepsEveryInvariant shows, and only then is the pairing
         // removed. Reply 7 keeps its owner in the session record, so the finding is about the
         // missing pairing and not a missing owner.
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.clear();
       },
       19, "a live reply target without its op pairing"},
      {"a subscription's reply paired without an operation",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().op.reset();
       },
       19, "an incomplete op pairing for an op-carrying owner"},
      {"a subscription's reply paired with another operation",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().op = "s2";
       },
       19, "an op pairing with the wrong operation"},
      {"a subscription's reply paired with another session",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().session = ids::SessionId{6};
       },
       19, "an op pairing with the wrong session"},
  };
  for (const auto& c : cases) {
    // A new state is built for each case, since the breaks edit it in place and damage would
    // otherwise carry over into the next case.
    Populated p = testing::populated(64, 16);
    c.breaks(p);
    const auto found = run_checks(p.state, &p.snapshot);
    // This has to be an ASSERT because the lines after it call front(), which is undefined on an
    // empty vector. A failure here ends the whole test, so the cases after it do not run.
    ASSERT_FALSE(found.empty()) << c.name;
    EXPECT_EQ(found.front().invariant, c.invariant) << c.name;
    EXPECT_EQ(found.front().detail, c.detail) << c.name;
    // Nine characters cover "check_", a two-digit number and an underscore: invariant 4 gives
    // "check_04_" and invariant 14 gives "check_14_". The rest of the check's name is left open,
    // so it can be reworded without touching this test.
    EXPECT_EQ(found.front().check.substr(0, 9),
              "check_" + std::string(c.invariant < 10 ? "0" : "") + std::to_string(c.invariant) + "_")
        << c.name;
  }
}

// A runtime that keeps no such book hands over its lists empty: marked not
// gathered, the rules that would read the empty list as lost custody pass,
// and the same lists emptied in a gathered snapshot still fail.
TEST(InvariantChecksTest, BooksTheRuntimeDoesNotGatherAreNotReadAsLostCustody) {
  struct Case {
    const char* name;
    // This step puts something into the state that the books must account for. Without the two
    // lanes or the transfer deadline, emptying the lists would lose nothing and the middle step of
    // the loop would find no fault.
    std::function<void(Populated&)> state;
    std::function<void(CustodyInvariantSnapshot&)> empty_books;
    // A pointer to the flag lets one loop body clear a different flag for each case. The three
    // flags are separate, so marking one kind of book as not gathered leaves the rules on the
    // others in force.
    bool CustodyInvariantSnapshot::*gathered;
    std::uint8_t invariant;
  };
  const Case cases[] = {
      {"chain source books", [](Populated&) {},
       [](CustodyInvariantSnapshot& s) {
         s.chain_latches.clear();
         s.runtime_mailboxes.clear();
         s.supervisor_sources.clear();
       },
       &CustodyInvariantSnapshot::chain_books_gathered, 4},
      {"egress lane books", deliver_two_lanes,
       [](CustodyInvariantSnapshot& s) {
         s.lane_grants.clear();
         s.applied_lanes.clear();
       },
       &CustodyInvariantSnapshot::lane_books_gathered, 9},
      {"deadline books", grant_to_activating, [](CustodyInvariantSnapshot& s) { s.timers.clear(); },
       &CustodyInvariantSnapshot::deadline_books_gathered, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Populated p = testing::populated(64, 16);
    c.state(p);
    // The three runs depend on their order. The state first passes with full books, then fails
    // with emptied ones, and passes again once the flag is cleared. The middle failure shows that
    // the last pass comes from the flag and not from a rule that ignores the lists.
    ASSERT_TRUE(run_checks(p.state, &p.snapshot).empty());
    c.empty_books(p.snapshot);
    const auto found = run_checks(p.state, &p.snapshot);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().invariant, c.invariant);
    p.snapshot.*c.gathered = false;
    EXPECT_TRUE(run_checks(p.state, &p.snapshot).empty());
  }
}

TEST(InvariantChecksTest, AnOwedReplyWithItsPairingKeepsEveryInvariant) {
  Populated p = testing::populated(64, 16);
  owe_subscription_reply(p);
  // Comparing with an empty vector, instead of asking empty(), lets a failure print the violations
  // that were found.
  EXPECT_EQ(run_checks(p.state, &p.snapshot), std::vector<Violation>{});
}

// Busy states that keep the delivery, controller and outcome rules, and the
// breakages of each that trip exactly its rule.
TEST(InvariantChecksTest, DeliveryGrantAndRemovalCustodyHoldUntilBroken) {
  struct Case {
    const char* name;
    // This step must leave a state that passes all the checks; the loop confirms it before
    // applying the breakage. A finding can then be put down to the breakage alone.
    std::function<void(Populated&)> keeps;
    std::function<void(Populated&)> breaks;
    std::uint8_t invariant;
    std::string detail;
  };
  const auto none = [](Populated&) {};
  const Case cases[] = {
      {"idle lanes missing one stream of the target", deliver_two_lanes,
       [](Populated& p) {
         // The lane is taken out of the record, the applied lanes and the grants together. Those
         // three still agree afterwards, and only the effective target names stream 2, which is
         // the single difference check 8 is meant to see.
         auto& record = p.state.sessions.at(ids::SessionId{2});
         record.lanes.erase(ids::StreamId{2});
         // Element 1 of the tuple is the stream. The session is not compared, so this would also
         // drop another session's lane on stream 2 if the state had one.
         std::erase_if(p.snapshot.applied_lanes,
                       [](const auto& lane) { return std::get<1>(lane) == ids::StreamId{2}; });
         std::erase_if(p.snapshot.lane_grants, [](const auto& lane) { return std::get<1>(lane) == ids::StreamId{2}; });
       },
       8, "idle Live delivery differs from its effective target"},
      {"idle lanes on an older generation", deliver_two_lanes,
       [](Populated& p) { p.snapshot.effective_targets->at(ids::SessionId{2}).back().second = ids::Generation{2}; }, 8,
       "idle Live delivery differs from its effective target"},
      {"a lane the subscription never asked for", none,
       [](Populated& p) {
         // The lane is bound, granted and applied with the same epoch 3 and generation 0, so the
         // lane books agree with the record. What is wrong is that session 7's target does not
         // list stream 0: extra delivery counts as a difference just as missing delivery does.
         p.state.sessions.at(ids::SessionId{7}).lanes[ids::StreamId{0}] =
             model::session::LaneBinding{ids::EgressLaneEpoch{3}, ids::Generation{0}};
         p.snapshot.lane_grants.emplace_back(ids::SessionId{7}, ids::StreamId{0}, ids::Generation{0},
                                             ids::EgressLaneEpoch{3});
         p.snapshot.applied_lanes.emplace_back(ids::SessionId{7}, ids::StreamId{0}, ids::Generation{0},
                                               ids::EgressLaneEpoch{3});
       },
       8, "idle Live delivery differs from its effective target"},
      {"a grant bound to another task", grant_to_activating,
       [](Populated& p) { p.snapshot.admission_grant_bindings->front().task = ids::SessionTaskLease{4}; }, 11,
       "activating desired controller without its admission grant binding"},
      {"a grant bound to an earlier incarnation", grant_to_activating,
       [](Populated& p) {
         p.snapshot.admission_grant_bindings->front().incarnation = ids::AuthorizationIncarnation{32};
       },
       11, "activating desired controller without its admission grant binding"},
      {"a grant bound for an earlier transfer epoch", grant_to_activating,
       [](Populated& p) { p.snapshot.admission_grant_bindings->front().transfer->second = ids::AuthorityEpoch{3}; }, 11,
       "activating desired controller without its admission grant binding"},
      {"a grant bound to another grant stage", grant_to_activating,
       [](Populated& p) { p.snapshot.admission_grant_bindings->front().grant.reset(); }, 11,
       "activating desired controller without its admission grant binding"},
      {"no binding at all", grant_to_activating, [](Populated& p) { p.snapshot.admission_grant_bindings->clear(); }, 11,
       "activating desired controller without its admission grant binding"},
      {"a binding left after the session went live", none,
       [](Populated& p) {
         // Session 3 is Live in the base state, so no binding should remain for it. This is the
         // reverse of the invariant 11 cases, where an Activating session lacks a proper binding,
         // and it is check 17 that reports it.
         p.snapshot.admission_grant_bindings =
             std::vector<AdmissionGrantBinding>{{ids::SessionId{3}, {}, ids::SessionTaskLease{3}, {}, {}}};
       },
       17, "an admission grant binding outside its window"},
      {"a reply paired twice", owe_subscription_reply,
       [](Populated& p) { p.snapshot.reply_pairings.push_back(p.snapshot.reply_pairings.front()); }, 19,
       "one reply target paired twice"},
      {"a subscription's reply paired as a removal's", owe_subscription_reply,
       [](Populated& p) { p.snapshot.reply_pairings.front().reply_class = kRemoveReplies; }, 19,
       "an op pairing with the wrong reply class"},
      {"a staged reply the book never took", turns_hold_answers,
       [](Populated& p) { std::erase(p.snapshot.live_replies, ids::ReplyTarget{30}); }, 19,
       "a servicing-turn reply without exactly one registration"},
      {"a staged reply the book never paired", turns_hold_answers,
       [](Populated& p) {
         // Only the pairing goes; reply 30 stays registered and owned by the runtime. The case
         // before it does the opposite, and the two findings have different sentences.
         std::erase_if(p.snapshot.reply_pairings, [](const auto& pairing) { return pairing.reply.value() == 30; });
       },
       19, "a servicing-turn reply without its pairing"},
      {"a stream acknowledgement for an admission's reply", turns_hold_answers,
       [](Populated& p) { p.snapshot.reply_pairings.front().reply_class = kAdmissionReplies; }, 19,
       "a servicing-turn resolution diverging from its registration"},
      {"a stream acknowledgement for another operation", turns_hold_answers,
       [](Populated& p) { p.snapshot.turn_resolutions.front().op = "a2"; }, 19,
       "a servicing-turn resolution diverging from its pairing"},
      {"a staged receipt the book never took", turns_hold_answers,
       [](Populated& p) { std::erase(p.snapshot.live_receipts, ids::ReceiptTarget{32}); }, 19,
       "a servicing-turn receipt without exactly one registration"},
      {"a catalog for a receipt that expects none", turns_hold_answers,
       [](Populated& p) { p.snapshot.catalog_receipts.clear(); }, 19,
       "a servicing-turn receipt diverging from its acceptance"},
      {"a commit for a receipt that expects a catalog", turns_hold_answers,
       [](Populated& p) { p.snapshot.catalog_receipts.insert(ids::ReceiptTarget{32}); }, 19,
       "a servicing-turn receipt diverging from its acceptance"},
      {"the fatal turn's admission answer for a stream reply", turns_hold_answers,
       [](Populated& p) { p.snapshot.reply_pairings.back().reply_class = kRemoveReplies; }, 19,
       "a FatalTurn resolution diverging from its registration"},
      {"the fatal turn's reply the book never took", turns_hold_answers,
       [](Populated& p) { std::erase(p.snapshot.live_replies, ids::ReplyTarget{33}); }, 19,
       "a FatalTurn reply without exactly one registration"},
  };
  for (const auto& c : cases) {
    Populated p = testing::populated(64, 16);
    c.keeps(p);
    // This is an EXPECT, so a starting state that already fails is reported and the breakage is
    // still tried. The findings that follow may then come from the starting state and should be
    // read with that in mind.
    EXPECT_EQ(run_checks(p.state, &p.snapshot), std::vector<Violation>{}) << c.name << ": the busy state keeps it";
    c.breaks(p);
    const auto found = run_checks(p.state, &p.snapshot);
    ASSERT_FALSE(found.empty()) << c.name;
    EXPECT_EQ(found.front().invariant, c.invariant) << c.name;
    EXPECT_EQ(found.front().detail, c.detail) << c.name;
  }
}

// A controller's second Remove of a row already stopping joins that stop
// (the workspace reducer's own state): the host must not halt on it. Ten
// thousand commands from a page reached it and halted the host when this was
// counted as a custody fault.
TEST(InvariantChecksTest, OneSessionsRemovesJoiningOneStopAreNoViolation) {
  Populated p = testing::populated(64, 16);
  two_removals(p);
  // Only the pairings change: replies 24 and 26 now both name session 4, still with operations
  // "r4" and "r6". The waiters stay as they were joined, so one stop has two waiters from one
  // session, told apart by reply and operation.
  for (auto& pairing : p.snapshot.reply_pairings) {
    if (pairing.reply_class == kRemoveReplies) pairing.session = ids::SessionId{4};
  }
  EXPECT_EQ(run_checks(p.state, &p.snapshot), std::vector<Violation>{});
}

// Session records against the runtime's task registrations and fences,
// whether the runtime lists them in order, once each, or not.
TEST(InvariantChecksTest, RecordsTasksAndFencesCorrespondOneToOne) {
  using Check = Finding (*)(const HostState&, Snapshot);
  struct Case {
    const char* name;
    std::function<void(Populated&)> changes;
    // Each case calls a single check directly, so the result does not depend on what
    // lower-numbered checks make of the same change. A change may upset other rules without
    // affecting the case.
    Check check;
    std::optional<std::string> detail;  // none: the change keeps the rule
  };
  // Putting the entry at the front makes it the first one for that session, and the first entry is
  // the one that counts. The same Revoked entry for session 3 is harmless when appended at the
  // end, as the backwards-fences case shows.
  const auto fence_first = [](Populated& p, std::uint64_t session, IngressFence fence) {
    p.snapshot.ingress_fences.insert(p.snapshot.ingress_fences.begin(), {ids::SessionId{session}, fence});
  };
  const Case cases[] = {
      {"tasks registered in another order",
       [](Populated& p) { std::reverse(p.snapshot.task_leases.begin(), p.snapshot.task_leases.end()); },
       check_17_session_custody, std::nullopt},
      {"a record whose task is not registered",
       [](Populated& p) { p.snapshot.task_leases[4] = ids::SessionTaskLease{500}; }, check_17_session_custody,
       "a record without exactly one registered task"},
      {"a task registered twice", [](Populated& p) { p.snapshot.task_leases.push_back(ids::SessionTaskLease{5}); },
       check_17_session_custody, "a record without exactly one registered task"},
      {"a registered task with no record",
       [](Populated& p) { p.snapshot.task_leases.push_back(ids::SessionTaskLease{99}); }, check_17_session_custody,
       "a registered task without its record"},
      {"a registered task of an admission not yet recorded",
       [](Populated& p) {
         // Lease 99 has no session record, which alone would be reported, as the case before
         // shows. The reservation for session 99 with that same lease accounts for it until the
         // record exists.
         p.snapshot.task_leases.push_back(ids::SessionTaskLease{99});
         p.snapshot.reserved_admissions.emplace_back(ids::SessionId{99}, ids::SessionTaskLease{99});
       },
       check_17_session_custody, std::nullopt},
      {"a live session fenced as still activating",
       [](Populated& p) { p.snapshot.ingress_fences[2].second = IngressFence::Pending; }, check_17_session_custody,
       "ingress fence disagrees with the session phase"},
      {"fences listed backwards, a later second entry ignored",
       [](Populated& p) {
         std::reverse(p.snapshot.ingress_fences.begin(), p.snapshot.ingress_fences.end());
         p.snapshot.ingress_fences.emplace_back(ids::SessionId{3}, IngressFence::Revoked);
       },
       check_17_session_custody, std::nullopt},
      {"a session's first fence entry disagreeing",
       [fence_first](Populated& p) { fence_first(p, 3, IngressFence::Revoked); }, check_17_session_custody,
       "ingress fence disagrees with the session phase"},
      {"a fence for no session",
       [](Populated& p) { p.snapshot.ingress_fences.emplace_back(ids::SessionId{99}, IngressFence::Open); },
       check_17_session_custody, "an ingress fence without its session"},
      {"a focused live session whose first fence is still pending",
       [fence_first](Populated& p) {
         // Check 13 looks at the fence only because the session is focused, so the focus has to be
         // set as well. The base state's Open entry for session 5 is still in the list, but the
         // Pending one now stands ahead of it.
         p.state.sessions.at(ids::SessionId{5}).focus = ids::StreamId{1};
         fence_first(p, 5, IngressFence::Pending);
       },
       check_13_feedback_binding, "a live focused session without an Open fence"},
      {"a focused live session with its fence open, listed out of order",
       [](Populated& p) {
         p.state.sessions.at(ids::SessionId{5}).focus = ids::StreamId{1};
         std::reverse(p.snapshot.ingress_fences.begin(), p.snapshot.ingress_fences.end());
       },
       check_13_feedback_binding, std::nullopt},
  };
  for (const auto& c : cases) {
    Populated p = testing::populated(64, 16);
    c.changes(p);
    const Finding found = c.check(p.state, &p.snapshot);
    // The finding is reduced to its optional sentence, so one comparison covers both kinds of
    // case. No finding equals an empty detail, and an unexpected finding prints its sentence.
    EXPECT_EQ(found ? std::optional(found->detail) : std::nullopt, c.detail) << c.name;
  }
}

// A host stop under way names only rows that exist and keeps its waiters
// within the reserved 64; the waiter list itself refuses a 65th.
TEST(InvariantChecksTest, AHostStopNamesExistingRowsWithinItsWaiterBound) {
  Populated p = testing::populated(4, 2);
  model::policy::Stopping stopping;
  stopping.operation = ids::OperationToken{1};
  stopping.stop_epoch = ids::StopEpoch{1};
  // With two secondary streams the state has rows 0, 1 and 2, so both pending ids exist. The total
  // counts the rows the stop began with and matches the two that are still pending.
  stopping.pending = {ids::StreamId{1}, ids::StreamId{2}};
  stopping.total = 2;
  stopping.deadline = ids::DeadlineId{1};
  for (std::uint64_t target = 1; target <= model::policy::StopWaiters::kCapacity; ++target) {
    // join returns something that tests true when it refuses a waiter, so false here means
    // accepted. The loop fills the list with targets 1 to 64, and target 65 is the first to be
    // turned away.
    ASSERT_FALSE(stopping.waiters.join(ids::ReplyTarget{target}));
  }
  EXPECT_TRUE(stopping.waiters.join(ids::ReplyTarget{65}));  // refused: answered at once instead
  p.state.stop.stopping = stopping;
  EXPECT_EQ(check_15_stop_completeness(p.state, &p.snapshot), std::nullopt);

  // The state holds its own copy of the stop by now, so the change has to go through p.state;
  // editing the local object would have no effect. The check runs without a snapshot this time, as
  // it can find a missing row from the state alone.
  p.state.stop.stopping->pending.insert(ids::StreamId{40});
  const auto found = check_15_stop_completeness(p.state, nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->detail, "stop pending names an absent row");
}

// What the runtime did not compute or keep is not held against the state.
TEST(InvariantChecksTest, TargetsAndBindingsTheRuntimeDoesNotKeepPass) {
  Populated p = testing::populated(64, 16);
  deliver_two_lanes(p);
  grant_to_activating(p);
  // Emptied and reset mean different things. An empty list says the runtime worked out the answer
  // and there is nothing, which contradicts session 2's two lanes and session 3's activation. A
  // reset optional says the runtime has no answer, so the rules that need one pass.
  p.snapshot.effective_targets->at(ids::SessionId{2}).clear();
  p.snapshot.admission_grant_bindings->clear();
  ASSERT_FALSE(run_checks(p.state, &p.snapshot).empty());
  p.snapshot.effective_targets.reset();
  p.snapshot.admission_grant_bindings.reset();
  EXPECT_EQ(run_checks(p.state, &p.snapshot), std::vector<Violation>{});
  // A delivery change in flight: the lanes may lag the target meanwhile.
  Populated changing = testing::populated(64, 16);
  deliver_two_lanes(changing);
  changing.snapshot.effective_targets->at(ids::SessionId{2}).pop_back();
  // The lanes cover streams 1 and 2 while the target now lists only stream 1. An idle session
  // would be reported for this, but a pending delivery change lifts the comparison until it is
  // done.
  changing.state.sessions.at(ids::SessionId{2}).dirty_delivery.emplace();
  EXPECT_FALSE(check_08_subscription_function(changing.state, &changing.snapshot));
}

TEST(InvariantChecksTest, RulesThatNeedTheSnapshotPassWithoutIt) {
  Populated p = testing::populated(64, 16);
  // Both changes are known to be reported when a snapshot is given: the phase by check 5 against
  // the fence, and the missing latches by check 4 against the held leases. Without the snapshot
  // there is nothing to compare them with.
  p.state.sessions.at(ids::SessionId{3}).phase = model::session::SessionPhase::Terminating;
  p.snapshot.chain_latches.clear();
  EXPECT_TRUE(run_checks(p.state, nullptr).empty());
}

TEST(InvariantChecksTest, TheDemandWatermarkItselfIsAllowed) {
  Populated p = testing::populated(1, 0);
  p.state.demand_revision = 3;
  p.state.bootstrap_attempt = 3;
  EXPECT_FALSE(check_01_identity_monotonicity(p.state, &p.snapshot));
}

TEST(InvariantChecksTest, AimableStreamsFollowControlAndTheSecureDesktop) {
  Populated p = testing::populated(2, 2);
  // Stream 0 is made Active on a display so that it counts as a candidate. The later steps then
  // remove it, or keep it alone, for the reason under test.
  p.state.streams.at(ids::StreamId{0}).phase =
      model::stream::StreamPhase(ph::Active{SourceClaim::of(SourceSel::display(1)), ids::ChainLease{7}, false});
  using Aimable = std::map<ids::StreamId, ids::Generation>;
  const Aimable all = {{ids::StreamId{0}, ids::Generation{0}},
                       {ids::StreamId{1}, ids::Generation{1}},
                       {ids::StreamId{2}, ids::Generation{1}}};
  EXPECT_EQ(recompute_aimable(p.state), all) << "vacant: every candidate";
  p.state.secure_desktop_active = true;
  EXPECT_EQ(recompute_aimable(p.state), (Aimable{{ids::StreamId{0}, ids::Generation{0}}})) << "secure desktop: sid 0";
  // The steps share one state, so the secure desktop is switched off again before control is set.
  // Left on, it would limit the result to stream 0 and hide the effect of the controller's
  // subscription.
  p.state.secure_desktop_active = false;
  p.state.control.kind = model::host::ControlAuthority::Kind::Stable;
  p.state.control.controller = ids::SessionId{1};
  p.state.primary_capture_enabled = true;
  p.state.sessions.at(ids::SessionId{1}).subscription = model::session::SubscriptionMode::secondaries();
  EXPECT_EQ(recompute_aimable(p.state),
            (Aimable{{ids::StreamId{1}, ids::Generation{1}}, {ids::StreamId{2}, ids::Generation{1}}}))
      << "a controller watching secondaries only";
}

// A swap in flight is aimable only while the row it advertises is live: its
// chain was ready and running. A swap taken over a paused chain or a row still
// confirming its last retarget aims at nothing, as the input fence has it.
TEST(InvariantChecksTest, ASwapInFlightIsAimableOnlyOverARunningReadyChain) {
  using Aimable = std::map<ids::StreamId, ids::Generation>;
  struct Case {
    const char* name;
    model::stream::CarriedPrior prior;
    bool aimable;
  };
  const std::vector<Case> cases{
      {"ready and running", model::stream::prior::Ready{}, true},
      {"ready but paused",
       model::stream::prior::Ready{model::stream::ChainActivity::paused(model::stream::BackendPauseReason::Minimized)},
       false},
      {"still confirming", model::stream::prior::Confirming{}, false},
      {"confirmation expired", model::stream::prior::ConfirmExpired{}, false},
      {"resuming", model::stream::prior::Resuming{}, false},
  };
  for (const auto& c : cases) {
    Populated p = testing::populated(2, 1);
    // Stream 0 is Active in each case, so the expected map always holds it. A result that is
    // simply empty can therefore not pass for a swap that is rightly left out.
    p.state.streams.at(ids::StreamId{0}).phase =
        model::stream::StreamPhase(ph::Active{SourceClaim::of(SourceSel::display(1)), ids::ChainLease{7}, false});
    auto& row = p.state.streams.at(ids::StreamId{1});
    ph::PendingSwap swap;
    swap.owner = ids::SessionId{1};
    // The current claim is read from the row's own source, so the swap still holds what the row
    // advertises. The target is window 99, and the row's generation is left alone: when the swap
    // is aimable, it is under the generation already advertised.
    swap.current = SourceClaim::of(row.source);
    swap.target = SourceClaim::of(SourceSel::window(99));
    swap.requested = "window:99";
    swap.operation = ids::OperationToken{1};
    swap.lease = ids::ChainLease{101};
    swap.prior = c.prior;
    swap.secondary = true;
    row.phase = model::stream::StreamPhase(std::move(swap));
    Aimable expected{{ids::StreamId{0}, ids::Generation{0}}};
    if (c.aimable) expected.emplace(ids::StreamId{1}, row.generation);
    EXPECT_EQ(recompute_aimable(p.state), expected) << c.name;
  }
}

// The decision check over a session 1 with the primary (generation 0) and a
// tile 2 (generation 4): a reconcile must carry exactly what the committed
// policy withholds of its target.
TEST(DecisionCheckTest, AReconcileWithholdingOtherThanThePolicyIsReported) {
  using Lanes = std::vector<std::pair<ids::StreamId, ids::Generation>>;
  const Lanes both{{ids::StreamId{0}, ids::Generation{0}}, {ids::StreamId{2}, ids::Generation{4}}};
  std::vector<ids::StreamId> none;
  std::vector<ids::StreamId> all{ids::StreamId{0}, ids::StreamId{2}};
  std::vector<ids::StreamId> tile{ids::StreamId{2}};
  struct Case {
    const char* name;
    std::function<void(model::host::HostState&)> policy;
    // Session 1 is the only record created in the loop, so owner 9 stands for a session that is
    // gone. Its policy is to withhold the whole target; withholding only the tile leaves the
    // primary flowing and is reported.
    std::uint64_t owner;
    std::vector<ids::StreamId> carried;
    bool reported;
  };
  // The carried list must equal the policy's list, so too much is reported as well as too little.
  // On the secure desktop only the tile is withheld: leaving it out fails, and so does adding the
  // primary. A hide counts only at the lane's generation: 4 withholds the tile, 3 does not.
  const Case cases[] = {
      {"visible, nothing withheld", [](auto&) {}, 1, none, false},
      {"visible, a lane withheld for nothing", [](auto&) {}, 1, tile, true},
      {"the page hidden, every lane withheld", [](auto& s) { s.sessions.at(ids::SessionId{1}).visible = false; }, 1,
       all, false},
      {"the page hidden, lanes left flowing", [](auto& s) { s.sessions.at(ids::SessionId{1}).visible = false; }, 1,
       none, true},
      {"a missing session withholds everything", [](auto&) {}, 9, all, false},
      {"a missing session's lanes flowing", [](auto&) {}, 9, tile, true},
      {"the secure desktop, only the tile withheld", [](auto& s) { s.secure_desktop_active = true; }, 1, tile, false},
      {"the secure desktop, the tile flowing", [](auto& s) { s.secure_desktop_active = true; }, 1, none, true},
      {"the secure desktop, the primary withheld too", [](auto& s) { s.secure_desktop_active = true; }, 1, all, true},
      {"the tile hidden at its generation",
       [](auto& s) { s.sessions.at(ids::SessionId{1}).hidden_streams[ids::StreamId{2}] = ids::Generation{4}; }, 1, tile,
       false},
      {"the tile hidden at its generation, flowing",
       [](auto& s) { s.sessions.at(ids::SessionId{1}).hidden_streams[ids::StreamId{2}] = ids::Generation{4}; }, 1, none,
       true},
      {"a hide of an older generation withholds nothing",
       [](auto& s) { s.sessions.at(ids::SessionId{1}).hidden_streams[ids::StreamId{2}] = ids::Generation{3}; }, 1, tile,
       true},
  };
  for (const Case& c : cases) {
    model::host::HostState state{model::host::BootFacts{}};
    state.sessions[ids::SessionId{1}].phase = model::session::SessionPhase::Live;
    c.policy(state);
    // The decision holds two reconciles. The first, for the missing session 9, withholds both
    // lanes and is correct. A check that stopped after the first one would miss the reported
    // cases, and one that flagged it would fail the size comparison.
    outcome::Decision decision;
    // A clean reconcile of another session first: the check reads every one.
    decision.effects.push_back(
        {ids::EffectId{1}, {}, effect::request::ReconcileEgress{ids::SessionId{9}, both, {}, {}, all}});
    decision.effects.push_back(
        {ids::EffectId{2}, {}, effect::request::ReconcileEgress{ids::SessionId{c.owner}, both, {}, {}, c.carried}});
    const auto found = debug_check_decision_after_commit(state, decision);
    if (!c.reported) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    // Exactly one violation is expected, since only the second reconcile can be wrong. The
    // comparison covers the number, the check's name and the sentence, and number 20 lies outside
    // the nineteen that run_checks covers.
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0], (Violation{20, "check_20_egress_withholding",
                                   "egress withholding differs from committed secure/visibility policy"}))
        << c.name;
  }

  // Nothing else in a decision is looked at.
  model::host::HostState state{model::host::BootFacts{}};
  // The decision holds only a chain stop, with no reconcile in it. The empty result shows that the
  // check picks out reconciles and passes over other effects.
  outcome::Decision other;
  other.effects.push_back({ids::EffectId{3}, {}, effect::request::StopChain{ids::StreamId{2}, ids::ChainLease{1}}});
  EXPECT_TRUE(debug_check_decision_after_commit(state, other).empty());
}

}  // namespace
}  // namespace tavric_host_control::invariants
