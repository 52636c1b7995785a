// The host stop: its rows, its deadline and the replies its waiters get.
#include "host-control/actor/host_policy.h"
#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::stream::SourceClaim;
using model::stream::SourceSel;

void add_secondary(Harness& h, std::uint32_t sid, model::stream::StreamPhase phase) {
  h.state.streams.insert_or_assign(
      ids::StreamId{sid}, model::stream::StreamRecord{std::nullopt, SourceSel::window(sid), std::move(phase), "w",
                                                      ids::StreamId{sid}, ids::Generation{1}});
}

model::stream::StreamPhase running(std::uint32_t lease) {
  return ph::Active{SourceClaim::of(SourceSel::window(lease)), ids::ChainLease{lease}, true};
}

outcome::Decision stop(Harness& h, std::optional<command::CommandOutcomeTarget> outcome) {
  return h.serve(LifecycleEnvelope{command::HostStop{}, outcome});
}

const outcome::StopFinished* finished_for(const outcome::Decision& decision, std::uint64_t target) {
  for (const auto& [to, reply] : decision.replies) {
    if (to.value() == target) return std::get_if<outcome::StopFinished>(&reply);
  }
  return nullptr;
}

std::optional<bool> published_stopping(const outcome::Decision& decision) {
  std::optional<bool> last;
  for (const auto& publication : decision.publications) {
    if (const auto* status = std::get_if<outcome::publication::HostStatus>(&publication)) {
      last = status->stopping;
    }
  }
  return last;
}

// Lands the chain stop the stop asked for on `sid`.
outcome::Decision settle(Harness& h, std::uint32_t sid) {
  for (auto it = h.outstanding.begin(); it != h.outstanding.end(); ++it) {
    const auto* request = std::get_if<effect::request::StopChain>(&it->request);
    if (request == nullptr || request->sid != ids::StreamId{sid}) continue;
    const effect::completion::ChainStopped done{it->id, request->sid, request->lease};
    h.budget.release(it->registration);
    h.outstanding.erase(it);
    return h.serve(effect::Completion{done});
  }
  ADD_FAILURE() << "no chain stop for sid " << sid;
  return {};
}

TEST(HostStop, WithOnlyThePrimaryItIsAnsweredAtOnceUnderANewEpoch) {
  Harness h;
  auto decision = stop(h, ids::ReplyTarget{7});
  const auto* finished = finished_for(decision, 7);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stopped, 0U);
  EXPECT_TRUE(finished->remaining.empty());
  EXPECT_TRUE(decision.effects.empty());
  EXPECT_FALSE(h.state.stop.is_stopping());
  EXPECT_EQ(h.state.stop.epoch, ids::StopEpoch{1});
  EXPECT_EQ(h.state.streams.size(), 1U);

  auto again = stop(h, ids::ReplyTarget{8});
  ASSERT_NE(finished_for(again, 8), nullptr);
  EXPECT_NE(finished_for(again, 8)->operation, finished->operation);
  EXPECT_EQ(h.state.stop.epoch, ids::StopEpoch{2});
}

// Three running rows: 9 s of deadline; two settle, then the deadline
// elapses and every waiter hears 2 stopped with the third still stopping.
// When all three settle first, the waiters hear at once and the deadline is
// cancelled; its late firing is stale.
TEST(HostStop, WaitersHearWhenTheLastRowSettlesOrTheDeadlineElapses) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> settled;
    bool deadline_fires;
    std::uint64_t stopped;
    std::vector<ids::StreamId> remaining;
  };
  const std::vector<Case> cases{
      {"two settle, then the deadline", {3, 5}, true, 2, {ids::StreamId{7}}},
      {"none settles", {}, true, 0, {ids::StreamId{3}, ids::StreamId{5}, ids::StreamId{7}}},
      {"all three settle", {7, 3, 5}, false, 3, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    for (std::uint32_t sid : {3U, 5U, 7U}) add_secondary(h, sid, running(sid));
    auto first = stop(h, ids::ReplyTarget{41});
    EXPECT_TRUE(first.replies.empty()) << c.name;
    EXPECT_EQ(count_effects<effect::request::StopChain>(first), 3U) << c.name;
    EXPECT_EQ(published_stopping(first), std::optional<bool>(true)) << c.name;
    ASSERT_TRUE(h.state.stop.is_stopping()) << c.name;
    const auto stopping = *h.state.stop.stopping;
    EXPECT_EQ(stopping.pending.size(), 3U) << c.name;
    EXPECT_EQ(stopping.total, 3U) << c.name;
    EXPECT_EQ(h.state.stop.epoch, stopping.stop_epoch) << c.name;
    auto schedule = h.take<effect::request::ScheduleDeadline>();
    ASSERT_TRUE(schedule.has_value()) << c.name;
    EXPECT_EQ(schedule->second.due, ids::Timestamp{kStart + 9'000'000}) << c.name;
    const effect::DeadlineOwner owner = effect::owner::HostStop{stopping.operation, stopping.stop_epoch};
    EXPECT_EQ(schedule->second.owner, owner) << c.name;

    EXPECT_TRUE(stop(h, ids::ReplyTarget{42}).replies.empty()) << c.name << ": a second stop joins";
    EXPECT_EQ(h.state.stop.stopping->waiters.size(), 2U) << c.name;

    outcome::Decision last;
    for (std::size_t i = 0; i < c.settled.size(); ++i) {
      last = settle(h, c.settled[i]);
      if (i + 1 < c.settled.size()) {
        EXPECT_TRUE(last.replies.empty()) << c.name;
      }
    }
    if (c.deadline_fires) {
      effect::Effect issued{ids::EffectId{900}, {}, schedule->second};
      last = h.complete(issued);
    } else {
      const effect::SupervisorDirective cancel = effect::directive::CancelDeadline{stopping.deadline};
      EXPECT_NE(std::find(last.directives.begin(), last.directives.end(), cancel), last.directives.end()) << c.name;
    }
    for (std::uint64_t waiter : {41U, 42U}) {
      const auto* finished = finished_for(last, waiter);
      ASSERT_NE(finished, nullptr) << c.name << " waiter " << waiter;
      EXPECT_EQ(*finished, (outcome::StopFinished{stopping.operation, c.stopped, c.remaining})) << c.name;
    }
    EXPECT_FALSE(h.state.stop.is_stopping()) << c.name;
    EXPECT_EQ(h.state.stop.epoch, stopping.stop_epoch) << c.name;
    EXPECT_EQ(published_stopping(last), std::optional<bool>(false)) << c.name;

    if (!c.deadline_fires) {
      auto late = h.serve(effect::Completion{
          effect::completion::DeadlineElapsed{ids::EffectId{900}, stopping.deadline, schedule->second.owner}});
      EXPECT_TRUE(late.replies.empty()) << c.name;
      EXPECT_EQ(late.diagnostics,
                (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "HostStop deadline"}}))
          << c.name;
    }
  }
}

// The 65th waiter is answered at once, with the rows still stopping as
// remaining: never a finished stop while streams are still stopping.
TEST(HostStop, TheSixtyFifthWaiterIsAnsweredAtOnceWithTheRowsStillStopping) {
  Harness h;
  add_secondary(h, 3, running(3));
  add_secondary(h, 4, running(4));
  for (std::uint64_t target = 1; target <= 64; ++target) {
    EXPECT_TRUE(stop(h, ids::ReplyTarget{target}).replies.empty()) << target;
  }
  settle(h, 4);
  auto extra = stop(h, ids::ReplyTarget{65});
  const auto* finished = finished_for(extra, 65);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(*finished, (outcome::StopFinished{h.state.stop.stopping->operation, 1, {ids::StreamId{3}}}));
  EXPECT_EQ(extra.diagnostics,
            (std::vector<outcome::DiagnosticNote>{
                {outcome::NoteKind::UnderWay, "Stop waiter cap exceeded past the handle reservation"}}));
  EXPECT_EQ(h.state.stop.stopping->waiters.size(), 64U);

  auto last = settle(h, 3);
  EXPECT_EQ(last.replies.size(), 64U);
}

// Only a reply can carry StopFinished. A receipt is refused rather than left
// waiting; with no target at all the stop is only noted. Neither stops a row.
TEST(HostStop, WithoutAReplyTargetNothingStops) {
  struct Case {
    const char* name;
    std::optional<command::CommandOutcomeTarget> outcome;
    std::size_t receipts;
  };
  const std::vector<Case> cases{{"a receipt", command::CommandOutcomeTarget{ids::ReceiptTarget{9}}, 1},
                                {"no target", std::nullopt, 0}};
  for (const auto& c : cases) {
    Harness h;
    add_secondary(h, 3, running(3));
    auto decision = stop(h, c.outcome);
    EXPECT_EQ(decision.receipts.size(), c.receipts) << c.name;
    if (!decision.receipts.empty()) {
      EXPECT_EQ(decision.receipts[0].second.refusal, outcome::Refusal::OutcomeMismatch) << c.name;
    }
    EXPECT_EQ(decision.diagnostics,
              (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::Bookkeeping, "Stop without a reply target"}}))
        << c.name;
    EXPECT_TRUE(decision.effects.empty()) << c.name;
    EXPECT_TRUE(h.state.streams.at(ids::StreamId{3}).phase.is<ph::Active>()) << c.name;
    EXPECT_EQ(h.state.stop.epoch, ids::StopEpoch{0}) << c.name;
  }
}

// Rows whose end needs no chain stop leave at once: the stop is answered in
// its own turn with every row counted.
TEST(HostStop, RowsThatEndAtOnceAreAnsweredInTheSameTurn) {
  Harness h;
  add_secondary(h, 3,
                ph::FailedHeld{model::stream::Hold::Terminal, ids::ChainLease{3},
                               model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)});
  auto decision = stop(h, ids::ReplyTarget{5});
  const auto* finished = finished_for(decision, 5);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stopped, 1U);
  EXPECT_TRUE(finished->remaining.empty());
  EXPECT_FALSE(h.state.streams.contains(ids::StreamId{3}));
  EXPECT_FALSE(h.state.stop.is_stopping());
  EXPECT_EQ(count_effects<effect::request::ScheduleDeadline>(decision), 0U);
}

// A stop sweeps the selection queued behind the starting primary: its
// receipt is refused, never left waiting for a primary the stop outlives.
TEST(HostStop, SweepsTheQueuedPrimarySelection) {
  Harness h;
  ph::PrimaryStarting starting;
  starting.selection = model::stream::PendingPrimarySelection{
      SourceClaim::of(SourceSel::display(2)), model::stream::OwedOutcome{ids::ReceiptTarget{77}, std::nullopt},
      ids::StopEpoch{0}, ids::SecureEpoch{0}, "Display 2"};
  h.state.primary().phase = std::move(starting);
  auto decision = stop(h, ids::ReplyTarget{5});
  ASSERT_EQ(decision.receipts.size(), 1U);
  EXPECT_EQ(decision.receipts[0].first, ids::ReceiptTarget{77});
  EXPECT_EQ(decision.receipts[0].second.kind, outcome::ReceiptOutcome::Kind::Refused);
  EXPECT_FALSE(h.state.primary().phase.get_if<ph::PrimaryStarting>()->selection.has_value());
}

// A state that cannot mint the stop's identifiers is a fatal decision that
// changed nothing.
TEST(HostStop, AnExhaustedCounterIsFatalBeforeAnyChange) {
  struct Case {
    const char* name;
    void (*exhaust)(HostState&);
    std::string_view what;
  };
  const std::vector<Case> cases{
      {"stop epochs", [](HostState& s) { s.next_stop_epoch = ids::Monotonic<ids::StopEpoch>{UINT64_MAX}; },
       "StopEpoch"},
      {"deadline ids", [](HostState& s) { s.next_deadline_id = ids::Monotonic<ids::DeadlineId>{UINT64_MAX}; },
       "DeadlineId"},
      {"effect ids", [](HostState& s) { s.next_effect_id = ids::Monotonic<ids::EffectId>{UINT64_MAX}; }, "EffectId"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.allow_findings = true;
    add_secondary(h, 3, running(3));
    c.exhaust(h.state);
    auto decision = stop(h, ids::ReplyTarget{5});
    ASSERT_TRUE(decision.fatal.has_value()) << c.name;
    EXPECT_EQ(decision.fatal->text, c.what) << c.name;
    EXPECT_TRUE(h.state.streams.at(ids::StreamId{3}).phase.is<ph::Active>()) << c.name;
    EXPECT_FALSE(h.state.stop.is_stopping()) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
