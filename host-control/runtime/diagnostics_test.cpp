/*
 * Checks the diagnostics' plain projections, and with them the release order of receipts and the
 * egress admission snapshot, on hand-built values without starting a runtime. The decision built
 * by `full_decision` serves both the outcome and the receipt tests, so its target numbers are
 * repeated in their expectations. The egress test changes one host state step by step, and its
 * checks depend on that order.
 */
#include "host-control/runtime/diagnostics.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "host-control/handles/books.h"
#include "host-control/runtime/projection.h"
#include "host-control/runtime/release.h"

namespace tavric_host_control::runtime {
namespace {

using diagnostics::OwedOutcomeRecord;
using ids::ReceiptTarget;
using ids::ReplyTarget;
using Kind = OwedOutcomeRecord::Kind;

// One answer of each kind with its own number. The receipt and the delivery share a target type,
// so 2 and 3 are what tell them apart in the results.
outcome::Decision full_decision() {
  outcome::Decision decision;
  decision.replies.push_back({ReplyTarget{1}, outcome::Reply{}});
  decision.receipts.push_back({ReceiptTarget{2}, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, {}}});
  decision.catalog_deliveries.push_back({ReceiptTarget{3}, {}, ids::SessionId{7}});
  return decision;
}

// The views refer to the labels' string literals, which outlive the records they are read from.
std::vector<std::string_view> reasons(const std::vector<OwedOutcomeRecord>& records) {
  std::vector<std::string_view> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.reason);
  return out;
}

TEST(TurnOutcomeResolutions, OneRecordPerAnswerThenTheAcceptedOutcomeOnce) {
  const auto& labels = diagnostics::kReducerFatalLabels;
  EXPECT_TRUE(diagnostics::turn_outcome_resolutions({}, std::nullopt, labels).empty());
  // With an empty decision the accepted outcome stands alone, even though its target is a receipt.
  EXPECT_EQ(diagnostics::turn_outcome_resolutions({}, ReceiptTarget{9}, labels),
            (std::vector<OwedOutcomeRecord>{{Kind::Accepted, ReceiptTarget{9}, std::nullopt, labels.accepted}}));

  const auto decision = full_decision();
  // Reply 4 matches none of the targets 1, 2 and 3, so the accepted outcome is added as a fourth
  // record.
  const auto all = diagnostics::turn_outcome_resolutions(decision, ReplyTarget{4}, labels);
  EXPECT_EQ(reasons(all),
            (std::vector<std::string_view>{
                "a reducer-fatal decision's staged reply", "a reducer-fatal decision's staged internal receipt",
                "a reducer-fatal decision's staged catalog delivery", "the reducer-fatal turn's accepted outcome"}));
  // Index 1 is the receipt, since replies come first and the decision has one.
  EXPECT_EQ(all[1].receipt_class, outcome::ReceiptOutcome::Kind::Refused);
  // An accepted outcome a reply already answers is not owed twice; a receipt
  // with the same number is another target.
  EXPECT_EQ(diagnostics::turn_outcome_resolutions(decision, ReplyTarget{1}, labels).size(), 3U);
  EXPECT_EQ(diagnostics::turn_outcome_resolutions(decision, ReceiptTarget{1}, labels).size(), 4U);
}

// The answer a turn owes is the one its envelope was accepted with, for
// every kind of envelope; what no producer awaits owes nothing.
TEST(FormTurnOutcome, IsTheTargetTheEnvelopeCarries) {
  using Target = std::optional<command::CommandOutcomeTarget>;
  struct Case {
    const char* name;
    actor::Envelope envelope;
    Target owed;
  };
  // Number 7 is used as a reply and as a receipt, so a result that kept the number but changed the
  // kind would fail. The same maintenance command appears with and without a target: the
  // envelope's outcome decides, not the command.
  const std::vector<Case> cases = {
      {"session command",
       command::SessionCommandEnvelope{ids::SessionId{2}, ids::Timestamp{1}, command::ClaimControl{}, ReplyTarget{7}},
       ReplyTarget{7}},
      {"lifecycle command with a receipt",
       actor::LifecycleEnvelope{command::PrimaryMaintenance{}, command::CommandOutcomeTarget{ReceiptTarget{7}}},
       ReceiptTarget{7}},
      {"lifecycle command nobody awaits", actor::LifecycleEnvelope{command::PrimaryMaintenance{}, std::nullopt},
       std::nullopt},
      {"effect completion",
       effect::Completion{effect::completion::DeadlineElapsed{ids::EffectId{1}, ids::DeadlineId{2}, {}}}, std::nullopt},
      {"backend notification", notification::BackendNotificationEnvelope{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::form_turn_outcome(c.envelope), c.owed) << c.name;
  }
}

TEST(ReleaseReceipts, EveryReceiptThenEveryDeliveryPerDecisionInCommitOrder) {
  std::vector<StagedDecision> staged(2);
  staged[0].decision = full_decision();
  // The second decision has a receipt and no delivery, which makes the order across decisions
  // visible.
  staged[1].decision.receipts.push_back({ReceiptTarget{5}, outcome::ReceiptOutcome{}});
  const auto owed = release::receipts_of(staged);
  std::vector<command::CommandOutcomeTarget> targets;
  targets.reserve(owed.size());
  for (const auto& r : owed) targets.push_back(r.target);
  // The first decision gives 2 and then 3 before the second gives 5. Collecting the receipts of
  // both decisions first would give 2, 5, 3. Reply 1 is absent because it is not a receipt.
  EXPECT_EQ(targets,
            (std::vector<command::CommandOutcomeTarget>{ReceiptTarget{2}, ReceiptTarget{3}, ReceiptTarget{5}}));
  // The retirement plan has to name the same targets in the same order, here as bare receipt
  // targets.
  EXPECT_EQ(RetirementPlan::of(staged).receipts,
            (std::vector<ReceiptTarget>{ReceiptTarget{2}, ReceiptTarget{3}, ReceiptTarget{5}}));
}

TEST(UnclaimedProjection, CopiesTheTableInQueueOrder) {
  handles::UnclaimedReplies table;
  const auto empty = diagnostics::unclaimed_projection(table);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.retained, 0U);
  EXPECT_EQ(empty.total, 0U);

  // Default expectations and summaries are enough, because the checks look at order, target and
  // kind of record.
  table.append({ReplyTarget{4}, handles::ReplyExpectation{}, handles::ReplySummary{}, false});
  table.append({ReceiptTarget{6}, handles::ReceiptExpectation{}, std::uint8_t{0}, false});
  const auto two = diagnostics::unclaimed_projection(table);
  ASSERT_EQ(two.entries.size(), 2U);
  EXPECT_EQ(two.retained, 2U);
  // A reply target marks an entry as wire; the receipt appended after it must not be marked.
  EXPECT_TRUE(two.entries[0].wire);
  EXPECT_EQ(two.entries[0].target, 4U);
  EXPECT_FALSE(two.entries[1].wire);
  EXPECT_EQ(two.entries[1].target, 6U);
}

TEST(EgressAdmissionSnapshot, FollowsTheSessionRecordTheSecureDesktopAndTheLanes) {
  using ids::EgressLaneEpoch;
  using ids::StreamId;
  using projection::EgressAdmissionSnapshot;
  // One state is used for the whole test, so each step starts from what the steps before it left.
  model::host::HostState state{model::host::BootFacts{}};
  const ids::SessionId session{3};
  // The epoch given for a stream is the one its lane must have: 10, 11 and 12.
  const std::map<StreamId, EgressLaneEpoch> candidates = {
      {StreamId{0}, EgressLaneEpoch{10}}, {StreamId{1}, EgressLaneEpoch{11}}, {StreamId{2}, EgressLaneEpoch{12}}};
  const std::set<StreamId> every{StreamId{0}, StreamId{1}, StreamId{2}};

  EXPECT_EQ(EgressAdmissionSnapshot::for_session(state, session, candidates).admitted, every) << "no record";
  // `operator[]` inserts a default record, so the check without a record has to come before this
  // line. The reference lets later changes reach the state directly.
  auto& record = state.sessions[session];
  EXPECT_EQ(EgressAdmissionSnapshot::for_session(state, session, candidates).admitted, every) << "one-stream wire";

  record.wire_multistream_latched = true;
  record.lanes[StreamId{0}] = {EgressLaneEpoch{10}, ids::Generation{1}};
  // Stream 1 has a lane at epoch 99 where 11 is expected, and stream 2 has no lane, so stream 0
  // with its matching 10 is the one left.
  record.lanes[StreamId{1}] = {EgressLaneEpoch{99}, ids::Generation{1}};
  EXPECT_EQ(EgressAdmissionSnapshot::for_session(state, session, candidates).admitted,
            (std::set<StreamId>{StreamId{0}}))
      << "lanes at the expected epoch";

  // Streams 1 and 2 are now admitted in spite of their lanes; stream 0 still gets in through its
  // matching epoch.
  state.secure_desktop_active = true;
  EXPECT_EQ(EgressAdmissionSnapshot::for_session(state, session, candidates).admitted, every);
  // With 9 against the expected 10, stream 0 drops out, which shows that the secure desktop does
  // not lift the lane check for it.
  record.lanes[StreamId{0}].lane_epoch = EgressLaneEpoch{9};
  EXPECT_EQ(EgressAdmissionSnapshot::for_session(state, session, candidates).admitted,
            (std::set<StreamId>{StreamId{1}, StreamId{2}}))
      << "the primary only through its lane";
}

}  // namespace
}  // namespace tavric_host_control::runtime
