// The diagnostic capture shows the host state as the turns left it: the
// sessions with their delivery cursors and fences, the stream rows, the
// lanes and what waits single-flight, and the settler's counts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace dump = journal::dump;

// Both readings advance the one counter, so no two timestamps from a clock are equal and each is
// later than the one before; the first is 1001.
class CaptureClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 1'000;
};

// The runtime's own fatal causes are shown by name; a reducer's fatal
// disposition is shown with its reason.
TEST(DiagnosticCaptureTest, ShowsTheRuntimesOwnFatalCausesByName) {
  struct Case {
    const char* name;
    FatalDisposition::Cause cause;
    dump::HaltCause shown;
    // Whether the capture has to carry the very reason recorded with the halt, or has to show
    // something else.
    bool with_reason;
  };
  const Case cases[] = {
      {"a reducer's disposition", FatalDisposition::Cause::Disposition, dump::HaltCause::Disposition, true},
      {"a second session end", FatalDisposition::Cause::TrustedIngressDefect, dump::HaltCause::TrustedIngressDefect,
       false},
      {"a terminal its mailbox would not take back", FatalDisposition::Cause::NotificationTerminalUnplaceable,
       dump::HaltCause::NotificationTerminalUnplaceable, false},
  };
  // Each case gets its own ports and runtime, so a halt recorded for one case cannot be what the
  // next one's capture shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                           std::make_shared<CaptureClock>(), ports->bundle());
    const outcome::FatalReason reason = outcome::FatalReason::invariant_violation("probe");
    // The halt is written straight into the engine and no round is run, so the capture depends on
    // nothing but this record.
    runtime->engine().record_halt(FatalDisposition{reason, c.cause});
    const auto capture = runtime->diagnostic_capture();
    ASSERT_TRUE(capture.sections.halt.has_value());
    EXPECT_FALSE(capture.sections.halt->shutdown);
    EXPECT_EQ(capture.sections.halt->cause, c.shown);
    // This compares two booleans, so a false with_reason is a demand too: showing "probe" for one
    // of the runtime's own causes fails the test just as leaving it out for a reducer's
    // disposition does.
    EXPECT_EQ(capture.sections.halt->reason == reason, c.with_reason);
  }
}

TEST(DiagnosticCaptureTest, ShowsSessionsStreamsLanesAndWhatWaitsOnThem) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<CaptureClock>(), ports->bundle());
  // This refers to the runtime's own state. The test writes the rows in place and runs no round,
  // so no reducer can change them before the capture.
  auto& state = runtime->state();
  // Session 2: live on the multistream wire, receiving sid 0, a subscription
  // answer owed and a reconcile in flight. Session 5: still activating.
  auto& live = state.sessions[ids::SessionId{2}];
  live.phase = model::session::SessionPhase::Live;
  live.wire_multistream_latched = true;
  // With the latch set above, this 3 becomes the effective stream count expected below. Session 5
  // sets neither field and is expected to show 1.
  live.advertised_max_streams = 3;
  live.pending_subscription = model::session::PendingSubscription{
      ids::ReplyTarget{70}, {}, {}, ids::SubscriptionGeneration{4}, ids::DeadlineId{9}};
  // Effect 31 is looked for twice: in the session's own row and in the list of reconciles in
  // flight under the lanes.
  live.in_flight_reconcile =
      model::session::PendingReconcile{{}, {}, ids::EffectId{31}, ids::SubscriptionGeneration{4}};
  // The applied lane is expected as session, stream and generation 1; the epoch 6 is not part of
  // that tuple.
  live.lanes[ids::kPrimaryStream] = model::session::LaneBinding{ids::EgressLaneEpoch{6}, ids::Generation{1}};
  // No phase is set here, so the Activating expected below is the one a newly made session row
  // starts with.
  auto& activating = state.sessions[ids::SessionId{5}];
  activating.visible = false;
  activating.dirty_delivery = model::session::DirtyDesired{};
  // Fences live in the books and not in the state, and only session 2 gets an entry. The fence is
  // left as constructed, which the capture has to show as Pending.
  runtime->books().sessions[ids::SessionId{2}].fence = std::make_shared<handles::SessionIngressFence>(
      ids::SessionId{2}, ids::SessionTaskLease{8}, ids::AuthorizationIncarnation{3}, ids::AuthorizationRevision{1});
  // This row joins the primary stream's, which the runtime has from the start; that is why two
  // streams are expected after a single insert.
  state.streams.insert_or_assign(
      ids::StreamId{1},
      model::stream::StreamRecord{ids::SessionId{2}, model::stream::SourceSel::window(7),
                                  model::stream::phase::FailedHeld{}, "Editor", ids::StreamId{1}, ids::Generation{3}});

  const auto capture = runtime->diagnostic_capture();
  const auto& sections = capture.sections;

  // Rows are checked by position: session 2 comes before session 5. The size is asserted first,
  // because indexing a shorter vector would be undefined behaviour.
  ASSERT_EQ(sections.sessions.size(), 2U);
  const auto& first = sections.sessions[0];
  EXPECT_EQ(first.session, ids::SessionId{2});
  EXPECT_EQ(first.phase, dump::SessionPhaseTag::Live);
  EXPECT_EQ(first.effective_max_streams, 3U);
  ASSERT_TRUE(first.pending_subscription.has_value());
  EXPECT_EQ(first.pending_subscription->deadline, ids::DeadlineId{9});
  // The row's outcome field holds the reply target the subscription's answer is owed to, here 70.
  EXPECT_EQ(first.pending_subscription->outcome, ids::ReplyTarget{70});
  EXPECT_EQ(first.in_flight_reconcile, ids::EffectId{31});
  EXPECT_EQ(first.ingress_fence, dump::IngressFenceTag::Pending);
  const auto& second = sections.sessions[1];
  EXPECT_EQ(second.phase, dump::SessionPhaseTag::Activating);
  EXPECT_EQ(second.effective_max_streams, 1U) << "one stream until the multistream wire is latched";
  EXPECT_FALSE(second.visible);
  EXPECT_TRUE(second.dirty_delivery);
  EXPECT_FALSE(second.ingress_fence.has_value()) << "no books, no fence";

  // One fence for two sessions: a session without books adds no row here.
  ASSERT_EQ(sections.fences.ingress.size(), 1U);
  EXPECT_EQ(sections.fences.ingress[0].task, ids::SessionTaskLease{8});
  EXPECT_EQ(sections.fences.ingress[0].authorization_incarnation, ids::AuthorizationIncarnation{3});

  ASSERT_EQ(sections.streams.size(), 2U);
  EXPECT_EQ(sections.streams[0].sid, ids::kPrimaryStream);
  // The primary row has no owner, as no session was given it; session 2 has only a lane on it.
  EXPECT_FALSE(sections.streams[0].owner.has_value());
  EXPECT_EQ(sections.streams[1].phase, "FailedHeld");
  EXPECT_EQ(sections.streams[1].owner, ids::SessionId{2});
  EXPECT_EQ(sections.streams[1].generation, ids::Generation{3});

  using Lane = std::tuple<ids::SessionId, ids::StreamId, ids::Generation>;
  EXPECT_EQ(sections.lanes.applied, (std::vector<Lane>{{ids::SessionId{2}, ids::kPrimaryStream, ids::Generation{1}}}));
  EXPECT_EQ(sections.lanes.inflight_reconciles,
            (std::vector<std::pair<ids::SessionId, ids::EffectId>>{{ids::SessionId{2}, ids::EffectId{31}}}));
  // Session 2's owed subscription answer comes first, then session 5's dirty delivery. The
  // reconcile in flight adds no third entry; it is listed with the lanes.
  ASSERT_EQ(sections.deferred.single_flight.size(), 2U);
  EXPECT_EQ(sections.deferred.single_flight[0].kind, dump::SingleFlight::Kind::PendingSubscription);
  EXPECT_EQ(sections.deferred.single_flight[1].kind, dump::SingleFlight::Kind::DirtyDelivery);
  EXPECT_EQ(sections.deferred.single_flight[1].session, ids::SessionId{5});

  EXPECT_EQ(sections.counts.sessions, 2U);
  EXPECT_EQ(sections.counts.streams, 2U);
  // The document carries the sections and parses as one object.
  const std::string text = dump::to_json(dump::render(capture));
  // The search includes the quotes, so it matches the phase as a whole JSON string and not as part
  // of a longer name.
  EXPECT_NE(text.find("\"FailedHeld\""), std::string::npos);
}

// A host with no sessions and no stop has nothing in the way; a session
// that is ending while its root still runs shows that, and each stream row
// it still owns as stream work.
TEST(DiagnosticCaptureTest, ShowsWhatKeepsAnEndingSessionFromGoing) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<CaptureClock>(), ports->bundle());
  EXPECT_TRUE(runtime->diagnostic_capture().sections.blockers.empty());

  auto& state = runtime->state();
  // Indexing creates the session and sets its phase in one step. Its root_joined stays at its
  // default, which the first blocker expected below depends on.
  state.sessions[ids::SessionId{4}].phase = model::session::SessionPhase::Terminating;
  // Stream 3 goes in before stream 1, so the expected order of 1 and then 3 shows that blockers
  // follow the stream id and not the order of insertion.
  for (const std::uint32_t sid : {3U, 1U}) {
    state.streams.insert_or_assign(
        ids::StreamId{sid},
        model::stream::StreamRecord{ids::SessionId{4}, model::stream::SourceSel::window(sid),
                                    model::stream::phase::FailedHeld{}, "w", ids::StreamId{sid}, ids::Generation{1}});
  }
  std::vector<std::pair<std::string_view, std::optional<ids::StreamId>>> shown;
  for (const auto& b : runtime->diagnostic_capture().sections.blockers) {
    EXPECT_FALSE(b.stop);
    EXPECT_EQ(b.session, ids::SessionId{4});
    shown.emplace_back(b.blocker, b.sid);
  }
  // The unjoined root comes first and names no stream; then each owned row gives one entry with
  // its sid.
  EXPECT_EQ(
      shown,
      (std::vector<std::pair<std::string_view, std::optional<ids::StreamId>>>{
          {"root not joined", std::nullopt}, {"stream work", ids::StreamId{1}}, {"stream work", ids::StreamId{3}}}));

  // All three causes are removed while the session stays in the state as Terminating, so the phase
  // alone must not count as a blocker.
  state.sessions[ids::SessionId{4}].root_joined = true;
  state.streams.erase(ids::StreamId{1});
  state.streams.erase(ids::StreamId{3});
  EXPECT_TRUE(runtime->diagnostic_capture().sections.blockers.empty()) << "joined and owning nothing";
}

// A host stop under way shows as a blocker with its rows and waiters, its
// waiter's registration as a stop reply, and each mailbox once.
TEST(DiagnosticCaptureTest, ShowsAHostStopItsWaitersAndTheMailboxes) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<CaptureClock>(), ports->bundle());
  // The reply is minted for no session and no operation and is expected to show as Stop; the mint
  // in the last test names both and shows as Admission.
  auto minted = runtime->books().replies->mint(handles::ReplyExpectation{std::nullopt, std::nullopt, 3});
  ASSERT_TRUE(minted.has_value());
  model::policy::Stopping stopping;
  // Besides being checked, this call does the joining: without it the stop would have no waiter to
  // count.
  EXPECT_FALSE(stopping.waiters.join(minted->target));
  // No stream records exist for 4 and 6, so the capture has to take these ids from the stop
  // itself.
  stopping.pending = {ids::StreamId{4}, ids::StreamId{6}};
  // The state gets a copy, so the waiter and the pending rows have to be in place before this
  // assignment.
  runtime->state().stop.stopping = stopping;
  auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{12}, runtime->wake());
  runtime->books().mailboxes.emplace(ids::NotificationSourceId{12}, mailbox);
  // The books share this mailbox, so closing it here closes the one the capture reads. It stays in
  // the books and is expected to be listed as closed.
  mailbox->close();

  const auto capture = runtime->diagnostic_capture();
  const auto& sections = capture.sections;
  ASSERT_FALSE(sections.blockers.empty());
  // The stop is looked for at the end of the list, and other blockers may stand before it, so the
  // test asserts no exact size.
  const auto& stop = sections.blockers.back();
  EXPECT_TRUE(stop.stop);
  EXPECT_EQ(stop.pending_rows, (std::vector<ids::StreamId>{ids::StreamId{4}, ids::StreamId{6}}));
  EXPECT_EQ(stop.waiters, 1U);
  ASSERT_EQ(sections.targets.replies.size(), 1U);
  EXPECT_EQ(sections.targets.replies[0].reply, minted->target);
  EXPECT_EQ(sections.targets.replies[0].reply_class, dump::ReplyClass::Stop);
  ASSERT_EQ(sections.mailboxes.size(), 1U);
  EXPECT_EQ(sections.mailboxes[0].source, ids::NotificationSourceId{12});
  EXPECT_TRUE(sections.mailboxes[0].closed);
  EXPECT_TRUE(sections.owed_terminals.owed.empty());
  const std::string text = dump::to_json(dump::render(capture));
  // The match is on exact text: the ids must be written as bare numbers, in order and without
  // spaces.
  EXPECT_NE(text.find("\"pending_rows\":[4,6]"), std::string::npos) << text;
}

// Answers whose receivers had gone are kept in the order they were given
// up: a refused admission's reply with its pairing, a refused intent's
// receipt with its refusal.
TEST(DiagnosticCaptureTest, ShowsTheAnswersWhoseReceiversHadGone) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<CaptureClock>(), ports->bundle());
  EXPECT_TRUE(runtime->diagnostic_capture().sections.targets.unclaimed.entries.empty());

  auto reply =
      runtime->books().replies->mint(handles::ReplyExpectation{ids::SessionId{3}, ids::ClientOperationId{"add-1"}, 4});
  auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, ids::SessionId{3}});
  ASSERT_TRUE(reply.has_value() && receipt.has_value());
  // The targets are copied out now because they are needed to answer after the receivers have been
  // moved away.
  const auto reply_target = reply->target;
  const auto receipt_target = receipt->target;
  {
    // The receivers are gone before the answers come.
    auto gone_reply = std::move(reply->receiver);
    // Moving into locals of this block ties both receivers to its closing brace, where they are
    // destroyed; left inside reply and receipt, they would live to the end of the test.
    auto gone_receipt = std::move(receipt->receiver);
  }
  (void)runtime->books().replies->release(reply_target, outcome::AdmissionRefused{outcome::Refusal::HostStopping});
  (void)runtime->books().receipts->fire(
      receipt_target, handles::DecidedIntent{static_cast<std::uint8_t>(outcome::Refusal::SessionTerminal)});

  // The reply was released before the receipt was fired, so it has to be entry 0 and the receipt
  // entry 1.
  const auto unclaimed = runtime->diagnostic_capture().sections.targets.unclaimed;
  EXPECT_EQ(unclaimed.retained, 2U);
  EXPECT_EQ(unclaimed.total, 2U);
  EXPECT_EQ(unclaimed.dropped, 0U);
  ASSERT_EQ(unclaimed.entries.size(), 2U);
  const auto& wire = unclaimed.entries[0];
  EXPECT_TRUE(wire.wire);
  // Replies and receipts share this field, so it holds the bare number of the target; the wire
  // flag tells which kind it belongs to.
  EXPECT_EQ(wire.target, reply_target.value());
  ASSERT_TRUE(wire.pairing.has_value());
  EXPECT_EQ(wire.pairing->op, std::optional<std::string>("add-1"));
  EXPECT_EQ(wire.pairing->reply_class, dump::ReplyClass::Admission);
  EXPECT_EQ(wire.summary.kind, journal::ReplyKind::Kind::AdmissionRefused);
  EXPECT_EQ(wire.summary.refusal, outcome::Refusal::HostStopping);
  const auto& intent = unclaimed.entries[1];
  EXPECT_FALSE(intent.wire);
  EXPECT_EQ(intent.target, receipt_target.value());
  EXPECT_EQ(intent.session, std::optional(ids::SessionId{3}));
  // The receipt was fired with the refusal as a plain byte; the capture has to turn it back into
  // the named refusal.
  EXPECT_EQ(intent.receipt_summary.kind, journal::delivery::ReceiptReleaseSummary::Kind::IntentRefused);
  EXPECT_EQ(intent.receipt_summary.refusal, outcome::Refusal::SessionTerminal);
}

}  // namespace
}  // namespace tavric_host_control::runtime
