// Source mailboxes and the sinks that feed them: one place per kind, armed
// readiness episodes, terminal events that close a source, claims.
#include "host-control/handles/mailbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host-control/handles/sinks.h"

namespace tavric_host_control::handles {
namespace {

namespace nt = notification;
using model::stream::BackendPauseReason;
using model::stream::ChainActivity;
using model::stream::FailureReason;

// A chain source with its sink, built fresh for each test. Members initialise in declaration
// order, so wake must stay ahead of mailbox, whose initialiser reads it, and sink must come after
// the gates, mailbox and episodes it takes.
struct ChainFixture {
  std::shared_ptr<RuntimeWake> wake = std::make_shared<RuntimeWake>();
  std::shared_ptr<IngressGates> gates = IngressGates::open();
  // Minting starts at 10, which keeps minted episodes apart from the ids 1 and 4 that the tests
  // arm by hand.
  std::shared_ptr<EpisodeAllocator> episodes = std::make_shared<EpisodeAllocator>(10);
  std::shared_ptr<SourceMailbox> mailbox = [this] {
    auto box = std::make_shared<SourceMailbox>(ids::NotificationSourceId{5}, wake);
    box->bind_chain(ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3});
    return box;
  }();
  ChainNotificationSink sink{gates, mailbox, episodes};
};

// The result must hold a refusal, since error() has nothing to give on success. Checks on
// resume_running call error() themselves, because its success carries an episode id.
SinkRefusal refusal_of(const SinkResult& result) { return result.error(); }

TEST(MailboxTest, ActivityKeepsOnlyTheNewest) {
  ChainFixture f;
  ASSERT_TRUE(f.sink.activity(ChainActivity::paused(BackendPauseReason::Minimized)));
  ASSERT_TRUE(f.sink.activity(ChainActivity::paused(BackendPauseReason::NotVisible)));
  // Besides arming an episode, resume_running posts a running activity, which is the third event
  // here.
  ASSERT_TRUE(f.sink.resume_running());
  SourceMailbox::Slot slot;
  ASSERT_TRUE(f.mailbox->take_activity(slot));
  EXPECT_EQ(std::get<nt::ChainPauseStateChanged>(slot->event).activity, ChainActivity::running());
  // Minimized took sequence 0, NotVisible 1 and running 2: a replaced activity keeps the number it
  // used up.
  EXPECT_EQ(slot->sequence, ids::NotificationSequence{2});
  SourceMailbox::Slot again;
  EXPECT_FALSE(f.mailbox->take_activity(again));
  // Each accepted event signals the actor, even one that overwrites an activity nobody has taken;
  // taking an activity adds no signal.
  EXPECT_EQ(f.wake->count(), 3U);
}

TEST(MailboxTest, ReadinessNeedsItsArmedEpisode) {
  ChainFixture f;
  EXPECT_EQ(refusal_of(f.sink.producing()), SinkRefusal::Unarmed);
  auto episode = f.sink.resume_running();
  ASSERT_TRUE(episode);
  EXPECT_EQ(*episode, ids::ReadinessEpisodeId{10});
  EXPECT_TRUE(f.sink.producing_is_armed());
  // A second resume cannot replace the armed episode; the first request would otherwise lose the
  // readiness tied to it.
  EXPECT_EQ(f.sink.resume_running().error(), SinkRefusal::EpisodeHeld);
  ASSERT_TRUE(f.sink.producing());
  // The envelope carries the episode that was armed when it was placed, so the actor can match it
  // to the resume that asked for it.
  EXPECT_EQ(f.mailbox->peek_readiness()->episode, episode);
  EXPECT_EQ(refusal_of(f.sink.producing()), SinkRefusal::Occupied);  // one readiness waits at a time
  // A pause closes the resume: episode disarmed, the waiting readiness dropped.
  ASSERT_TRUE(f.sink.activity(ChainActivity::paused(BackendPauseReason::Minimized)));
  EXPECT_FALSE(f.mailbox->armed());
  EXPECT_FALSE(f.mailbox->peek_readiness());
}

TEST(MailboxTest, KeyframeProvenanceMustMatchUnlessAny) {
  struct Case {
    std::uint64_t expected, observed;
    bool accepted;
  };
  // Each row gives the armed generation, the observed one and whether it is accepted: armed 7
  // refuses 8, while armed 0 takes the same 8.
  for (const Case c : std::vector<Case>{{7, 7, true}, {7, 8, false}, {0, 8, true}}) {
    // Every row needs its own mailbox, because an accepted readiness stays in the slot and would
    // make the next one Occupied.
    ChainFixture f;
    f.mailbox->arm(ids::ReadinessEpisodeId{1}, ArmKind::Keyframe, ids::CaptureSourceGeneration{c.expected});
    auto result = f.sink.keyframe_observed(ids::CaptureSourceGeneration{c.observed});
    EXPECT_EQ(result.has_value(), c.accepted) << c.expected << " " << c.observed;
    if (!c.accepted) {
      EXPECT_EQ(result.error(), SinkRefusal::Disqualified);
    }
  }
  ChainFixture f;
  // Armed with 0, so a generation mismatch cannot be the cause of the refusal below.
  f.mailbox->arm(ids::ReadinessEpisodeId{1}, ArmKind::Keyframe, ids::CaptureSourceGeneration{0});
  EXPECT_EQ(refusal_of(f.sink.producing()), SinkRefusal::Disqualified);  // the wrong kind of readiness
}

TEST(MailboxTest, TerminalClosesTheSourceForGood) {
  ChainFixture f;
  ASSERT_TRUE(f.sink.resume_running());
  ASSERT_TRUE(f.sink.producing());
  ASSERT_TRUE(f.sink.terminated(FailureReason::of(FailureReason::Kind::WindowGone)));
  // resume_running left an activity and an armed episode, and producing filled the readiness slot;
  // accepting the terminal event clears all three.
  EXPECT_FALSE(f.mailbox->has_activity());
  EXPECT_FALSE(f.mailbox->peek_readiness());
  EXPECT_FALSE(f.mailbox->armed());
  EXPECT_EQ(refusal_of(f.sink.activity(ChainActivity::running())), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.paused_producing(ids::SecureEpoch{1})), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.producing()), SinkRefusal::Closed);
  // The held terminal event decides the answer here: a second one gets Occupied, not Closed, and
  // the first reason stays in place.
  EXPECT_EQ(refusal_of(f.sink.terminated(FailureReason::of(FailureReason::Kind::CaptureFailed))),
            SinkRefusal::Occupied);
  EXPECT_TRUE(f.mailbox->has_unreduced_terminal());
  auto drained = f.mailbox->drain_for_halt();
  ASSERT_EQ(drained.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<nt::ChainTerminated>(drained[0].event));
}

TEST(MailboxTest, ClosedGatesRefuseEveryMethodWithoutTouchingTheMailbox) {
  ChainFixture f;
  f.gates->close();
  // Taken after the gates close, so any difference in the later snapshot comes from the refused
  // calls alone.
  const MailboxSnapshot before = f.mailbox->observe();
  EXPECT_EQ(refusal_of(f.sink.activity(ChainActivity::running())), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.paused_producing(ids::SecureEpoch{1})), SinkRefusal::Closed);
  EXPECT_EQ(f.sink.resume_running().error(), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.producing()), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.keyframe_observed(ids::CaptureSourceGeneration{0})), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.primary_registered(model::stream::SourceSel::display(1), "Main")), SinkRefusal::Closed);
  EXPECT_EQ(refusal_of(f.sink.terminated(FailureReason::of(FailureReason::Kind::WindowGone))), SinkRefusal::Closed);
  EXPECT_FALSE(f.sink.producing_is_armed());
  const MailboxSnapshot after = f.mailbox->observe();
  // A refusal at the gates uses up no sequence number, so the numbering shows no gap for events
  // that never entered.
  EXPECT_EQ(after.next_sequence, before.next_sequence);
  EXPECT_EQ(after.armed, before.armed);
  EXPECT_EQ(f.wake->count(), 0U);
  // The lane sink gets a mailbox of its own behind the same gates, so its refusal comes from the
  // gates and not from anything the chain's mailbox holds.
  auto lane_box = std::make_shared<SourceMailbox>(ids::NotificationSourceId{6}, f.wake);
  lane_box->set_binding(nt::EgressLaneBinding{});
  EgressLaneNotificationSink lane(f.gates, lane_box);
  EXPECT_EQ(refusal_of(lane.lane_terminated({})), SinkRefusal::Closed);
  EXPECT_FALSE(lane_box->has_unreduced_terminal());
}

TEST(MailboxTest, PutActivityBackYieldsToNewerActivity) {
  ChainFixture f;
  ASSERT_TRUE(f.sink.activity(ChainActivity::paused(BackendPauseReason::Minimized)));
  SourceMailbox::Slot taken;
  ASSERT_TRUE(f.mailbox->take_activity(taken));
  ASSERT_TRUE(f.sink.activity(ChainActivity::running()));
  // The running activity already fills the slot. Putting the older pause back over it would leave
  // the actor with a stale state as its newest news.
  EXPECT_EQ(f.mailbox->put_activity_back(taken), PutBack::NewerArrived);
  EXPECT_TRUE(taken.has_value());  // stays with the caller
  SourceMailbox::Slot newest;
  ASSERT_TRUE(f.mailbox->take_activity(newest));
  EXPECT_EQ(std::get<nt::ChainPauseStateChanged>(newest->event).activity, ChainActivity::running());
  // Nothing was accepted since this one was taken and the slot is empty, so the activity returns
  // to it.
  EXPECT_EQ(f.mailbox->put_activity_back(newest), PutBack::Stored);
  SourceMailbox::Slot empty;
  EXPECT_EQ(f.mailbox->put_activity_back(empty), PutBack::NothingToPut);
}

TEST(MailboxTest, DrainForHaltReturnsWhatIsHeldInSlotOrder) {
  // A terminal event drops activity and readiness, so the three slots are
  // never full together; the order is terminal, activity, readiness.
  ChainFixture g;
  // Armed by hand to get a known episode, 4, without the activity that resume_running would post.
  g.mailbox->arm(ids::ReadinessEpisodeId{4}, ArmKind::Producing, ids::CaptureSourceGeneration{0});
  // A running activity leaves the episode armed. A paused one would disarm it, and the producing
  // call below would be refused.
  ASSERT_TRUE(g.sink.activity(ChainActivity::running()));
  ASSERT_TRUE(g.sink.producing());
  auto snapshot = g.mailbox->observe();
  ASSERT_TRUE(snapshot.activity_full && snapshot.readiness_full);
  SourceMailbox::Slot claimed;
  // Claiming moves the envelope into the caller's slot, so the mailbox's own readiness slot is
  // empty until the claim is restored.
  auto token = g.mailbox->claim_readiness(claimed);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->episode, ids::ReadinessEpisodeId{4});
  g.mailbox->restore_claim(*token, std::move(*claimed));  // still armed: back in its slot
  auto drained = g.mailbox->drain_for_halt();
  ASSERT_EQ(drained.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<nt::ChainPauseStateChanged>(drained[0].event));
  EXPECT_TRUE(std::holds_alternative<nt::ChainProducing>(drained[1].event));
  // Draining also closes the source and disarms its episode, so no later activity or readiness can
  // follow the drained ones.
  EXPECT_TRUE(g.mailbox->observe().closed);
  EXPECT_FALSE(g.mailbox->armed());
}

// A parked claim goes back to its slot only when that is still sound;
// otherwise the caller gets the notification back, never a silent drop.
TEST(MailboxTest, RestoringAClaimSaysWhereTheNotificationWent) {
  using Kind = RestoreVerdict::Kind;
  struct Case {
    const char* name;
    bool terminal;
    // A plain function pointer, so the lambdas in the table must capture nothing; they reach the
    // mailbox through the fixture passed to them.
    void (*between)(ChainFixture&);  // what happens while the actor holds the claim
    Kind expected;
  };
  const std::vector<Case> cases{
      {"terminal, untouched", true, [](ChainFixture&) {}, Kind::Restored},
      {"readiness, untouched", false, [](ChainFixture&) {}, Kind::Restored},
      {"terminal, mailbox closed", true, [](ChainFixture& f) { f.mailbox->close(); }, Kind::Unplaceable},
      {"readiness, episode invalidated", false,
       [](ChainFixture& f) { (void)f.mailbox->invalidate_episode(ids::ReadinessEpisodeId{4}); }, Kind::Unplaceable},
  };
  for (const auto& c : cases) {
    ChainFixture f;
    // Only the readiness rows need this episode; in the terminal rows, accepting the event clears
    // it.
    f.mailbox->arm(ids::ReadinessEpisodeId{4}, ArmKind::Producing, ids::CaptureSourceGeneration{0});
    ASSERT_TRUE(c.terminal ? f.sink.terminated(FailureReason::of(FailureReason::Kind::WindowGone))
                           : f.sink.producing());
    SourceMailbox::Slot slot;
    auto token = c.terminal ? f.mailbox->claim_terminal(slot) : f.mailbox->claim_readiness(slot);
    ASSERT_TRUE(token && slot) << c.name;
    c.between(f);
    // Passes a copy of the envelope, so slot still has one to offer in the second restore at the
    // end of the loop.
    auto verdict = f.mailbox->restore_claim(*token, *slot);
    EXPECT_EQ(verdict.kind, c.expected) << c.name;
    EXPECT_EQ(verdict.handed_back.has_value(), c.expected != Kind::Restored) << c.name;
    const auto back = c.terminal ? f.mailbox->peek_terminal() : f.mailbox->peek_readiness();
    // Together with the check on handed_back, this shows the notification in exactly one place:
    // its slot when restored, the verdict when not.
    EXPECT_EQ(back.has_value(), c.expected == Kind::Restored) << c.name;
    // A token already spent is not this mailbox's to restore again.
    EXPECT_EQ(f.mailbox->restore_claim(*token, *slot).kind, Kind::Foreign) << c.name;
  }
}

// A claimed notification still occupies its place until the actor settles
// the claim: a second one of the same kind is refused meanwhile, so the
// claim can always be restored and nothing is served twice.
TEST(MailboxTest, AClaimedNotificationKeepsItsPlaceOccupied) {
  struct Case {
    const char* name;
    bool terminal;
  };
  for (const Case c : {Case{"terminal", true}, Case{"readiness", false}}) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    f.mailbox->arm(ids::ReadinessEpisodeId{4}, ArmKind::Producing, ids::CaptureSourceGeneration{0});
    // Used twice per row, so that the second attempt is of the same kind as the one being claimed.
    auto post = [&] {
      return c.terminal ? f.sink.terminated(FailureReason::of(FailureReason::Kind::WindowGone)) : f.sink.producing();
    };
    ASSERT_TRUE(post());
    SourceMailbox::Slot slot;
    auto token = c.terminal ? f.mailbox->claim_terminal(slot) : f.mailbox->claim_readiness(slot);
    ASSERT_TRUE(token && slot);
    EXPECT_EQ(refusal_of(post()), SinkRefusal::Occupied);
    // The slot itself is empty, so the Occupied above comes from the open claim and not from a
    // waiting envelope.
    EXPECT_FALSE(c.terminal ? f.mailbox->peek_terminal() : f.mailbox->peek_readiness());
  }
}

TEST(MailboxTest, ClaimsFinishSettleOrAreInvalidated) {
  ChainFixture f;
  ASSERT_TRUE(f.sink.terminated(FailureReason::of(FailureReason::Kind::WindowGone)));
  SourceMailbox::Slot slot;
  auto token = f.mailbox->claim_terminal(slot);
  ASSERT_TRUE(token && slot);
  SourceMailbox::Slot second;
  EXPECT_FALSE(f.mailbox->claim_terminal(second));  // one claim at a time
  // A claimed terminal event still counts as unreduced, although its envelope has left the slot;
  // only settling the claim ends that.
  EXPECT_TRUE(f.mailbox->has_unreduced_terminal());
  // The order is finish, then settle. Settling a token that is only claimed gives 0 and leaves it
  // as it was; finishing gives 3, then 1 when repeated; settling now gives 3 and spends the token,
  // so a repeat gives 2.
  EXPECT_EQ(f.mailbox->settle_claim(*token), 0);  // only claimed
  EXPECT_EQ(f.mailbox->finish_claim(*token), 3);
  EXPECT_EQ(f.mailbox->finish_claim(*token), 1);
  EXPECT_EQ(f.mailbox->settle_claim(*token), 3);
  EXPECT_EQ(f.mailbox->settle_claim(*token), 2);
  EXPECT_FALSE(f.mailbox->has_unreduced_terminal());

  ChainFixture g;
  auto episode = g.sink.resume_running();
  ASSERT_TRUE(g.sink.producing());
  SourceMailbox::Slot readiness;
  auto claim = g.mailbox->claim_readiness(readiness);
  ASSERT_TRUE(claim);
  // The readiness slot is empty by now, yet the episode is still found, because the open claim
  // carries it too.
  EXPECT_TRUE(g.mailbox->invalidate_episode(*episode));
  EXPECT_EQ(g.mailbox->finish_claim(*claim), 4);  // invalidated meanwhile: spent
  // This copy is already spent, yet both calls below report the other source (5 and 4) and not the
  // spent state (2): the source is checked first.
  ClaimToken foreign = *claim;
  foreign.source = ids::NotificationSourceId{99};
  EXPECT_EQ(g.mailbox->finish_claim(foreign), 5);
  EXPECT_EQ(g.mailbox->settle_claim(foreign), 4);
}

TEST(MailboxTest, ObserverLossIsNotedOnceAndTakenByTheRuntime) {
  auto wake = std::make_shared<RuntimeWake>();
  auto gates = IngressGates::open();
  auto box = std::make_shared<SourceMailbox>(ids::NotificationSourceId{8}, wake);
  // The binding is what take_observer_loss hands to the runtime, so it has to be set before the
  // loss is taken.
  box->set_binding(nt::TransportBinding{ids::SessionId{4}});
  { TransportNotificationSink sink(gates, box); }
  box->note_observer_lost();  // already marked: no second wake
  // The one signal comes from the sink's destruction at the end of the block above, which notes
  // the loss.
  EXPECT_EQ(wake->count(), 1U);
  EXPECT_EQ(box->take_observer_loss(), NotificationBinding(nt::TransportBinding{ids::SessionId{4}}));
  // Taking the loss clears the mark, so the runtime handles it once.
  EXPECT_EQ(box->take_observer_loss(), std::nullopt);
}

TEST(CompletionSinkTest, AFullChannelHandsTheCompletionBack) {
  auto wake = std::make_shared<RuntimeWake>();
  auto gates = IngressGates::open();
  auto [tx, rx] = platform::runtime::mpsc::channel<effect::Completion>(CompletionSink::kCapacity);
  CompletionSink sink(gates, tx, wake);
  const effect::Completion stopped = effect::completion::ChainStopped{ids::EffectId{1}, ids::StreamId{1}, {}};
  for (std::size_t i = 0; i < CompletionSink::kCapacity; ++i) ASSERT_TRUE(sink.try_post(stopped));
  auto full = sink.try_post(stopped);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), stopped);
  // Only stored completions signal the actor; the refused one adds nothing to the count.
  EXPECT_EQ(wake->count(), CompletionSink::kCapacity);
  // Receiving one completion frees one place, which the next post fills again.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_TRUE(sink.try_post(stopped));
  gates->close();
  EXPECT_FALSE(sink.try_post(stopped));
}

}  // namespace
}  // namespace tavric_host_control::handles
