// The control transfer's timer across the reducers' transfer changes: each
// change that mints a new transfer epoch, or keeps a stage going after its
// timer fired, leaves exactly one running timer for the stored deadline,
// owned by the transfer's current operation and epoch. The decisions are
// replayed into a timer book the way the runtime keeps it, and the custody
// checks of the transfer and of deadline ownership are run on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "host-control/actor/testing/reducer_harness.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/invariants/checks/snapshot.h"

namespace tavric_host_control::runtime {
namespace {

using actor::testing::Harness;
namespace c = effect::completion;
namespace r = effect::request;

// The timers a decision sequence leaves running, as the supervisor runs them.
struct TimerBook {
  std::map<ids::DeadlineId, effect::DeadlineOwner> running;
  std::set<ids::DeadlineId> elapsed;

  void take(const outcome::Decision& decision) {
    for (const auto& directive : decision.directives) {
      if (const auto* cancel = std::get_if<effect::directive::CancelDeadline>(&directive)) {
        running.erase(cancel->deadline);
      }
    }
    for (const auto& issued : decision.effects) {
      if (const auto* schedule = std::get_if<r::ScheduleDeadline>(&issued.request)) {
        running.insert_or_assign(schedule->deadline, schedule->owner);
      }
    }
  }

  // Fires the transfer's current timer and serves its elapse.
  void fire_transfer(Harness& h) {
    const auto deadline = h.state.control.deadline;
    const auto found = std::find_if(h.outstanding.begin(), h.outstanding.end(), [&](const effect::Effect& issued) {
      const auto* schedule = std::get_if<r::ScheduleDeadline>(&issued.request);
      return schedule != nullptr && schedule->deadline == deadline;
    });
    ASSERT_NE(found, h.outstanding.end()) << "no timer scheduled for the transfer's deadline";
    const effect::Effect issued = *found;
    h.outstanding.erase(found);
    h.budget.release(issued.registration);
    const auto& schedule = std::get<r::ScheduleDeadline>(issued.request);
    running.erase(schedule.deadline);
    elapsed.insert(schedule.deadline);
    h.now = std::max(h.now, schedule.due);
    take(h.serve(effect::Completion{c::DeadlineElapsed{issued.id, schedule.deadline, schedule.owner}}));
  }

  // The custody checks that compare the stored deadlines with the timers.
  std::optional<std::string> violation(const model::host::HostState& state) const {
    invariants::CustodyInvariantSnapshot snapshot;
    for (const auto& [deadline, owner] : running) snapshot.timers.emplace_back(deadline, owner);
    snapshot.elapsed_deadlines = elapsed;
    for (const auto check : {invariants::check_12_transfer_agreement, invariants::check_14_deadline_ownership}) {
      if (const auto found = check(state, &snapshot)) return found->check + ": " + found->detail;
    }
    return std::nullopt;
  }
};

// Session 1 holds control; session 2 claims it, so the transfer revokes
// session 1's routes with session 2 as its destination.
void claimed_from_controller(Harness& h, TimerBook& book) {
  actor::testing::put_live(h, 1);
  actor::testing::put_live(h, 2);
  actor::testing::make_stable(h, 1);
  book.take(h.command(2, command::ClaimControl{}));
  ASSERT_TRUE(h.state.control.is_transferring());
  ASSERT_TRUE(std::holds_alternative<model::host::RevocationStage>(h.state.control.stage));
  ASSERT_EQ(h.state.control.desired, ids::SessionId{2});
}

// A live visible session claims a vacant authority: its grant is outstanding.
void granting_to_live(Harness& h, TimerBook& book) {
  actor::testing::put_live(h, 1);
  book.take(h.command(1, command::ClaimControl{}));
  ASSERT_TRUE(h.state.control.grant_outstanding());
}

// The first session admitted is granted control while it still activates.
void granting_to_admitted(Harness& h, TimerBook& book) {
  book.take(h.admit(1));
  ASSERT_TRUE(h.state.control.grant_outstanding());
  ASSERT_EQ(h.session(1).phase, model::session::SessionPhase::Activating);
}

TEST(TransferTimerTest, EveryTransferChangeLeavesOneTimerOwnedByTheCurrentEpoch) {
  using Setup = void (*)(Harness&, TimerBook&);
  using Change = void (*)(Harness&, TimerBook&);
  struct Case {
    const char* name;
    Setup setup;
    Change change;
  };
  const Case cases[] = {
      {"the destination hides during the revocation", claimed_from_controller,
       [](Harness& h, TimerBook& book) { book.take(h.command(2, command::SessionVisibilityChanged{false})); }},
      {"the destination ends during the revocation", claimed_from_controller,
       [](Harness& h, TimerBook& book) {
         book.take(h.end(
             2, model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded)));
       }},
      {"an activating destination ends before its grant applies", granting_to_admitted,
       [](Harness& h, TimerBook& book) {
         book.take(h.end(
             1, model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded)));
       }},
      {"a live destination hides while its grant is outstanding", granting_to_live,
       [](Harness& h, TimerBook& book) { book.take(h.command(1, command::SessionVisibilityChanged{false})); }},
      {"a live destination's grant times out", granting_to_live,
       [](Harness& h, TimerBook& book) { book.fire_transfer(h); }},
      {"an activating destination's grant times out", granting_to_admitted,
       [](Harness& h, TimerBook& book) { book.fire_transfer(h); }},
      {"the revocation times out", claimed_from_controller, [](Harness& h, TimerBook& book) { book.fire_transfer(h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TimerBook book;
    c.setup(h, book);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(book.violation(h.state), std::nullopt);
    const auto epoch = h.state.control.authority_epoch;
    c.change(h, book);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(h.state.control.is_transferring());
    EXPECT_EQ(h.state.control.desired, std::nullopt);
    EXPECT_EQ(book.violation(h.state), std::nullopt)
        << "epoch " << epoch.value() << " -> " << h.state.control.authority_epoch.value();
    // The timer that is left fires for the transfer as it now stands.
    if (!std::holds_alternative<std::monostate>(h.state.control.stage)) {
      const auto timer = book.running.find(h.state.control.deadline);
      if (timer == book.running.end()) {
        ADD_FAILURE() << "the stage has no running timer";
        continue;
      }
      EXPECT_EQ(timer->second,
                (effect::DeadlineOwner{effect::owner::ControlTransfer{
                    h.state.control.transfer.value_or(ids::OperationToken{}), h.state.control.authority_epoch}}));
    }
  }
}

// A stage whose re-armed timer fires again is served as current and armed
// once more: the transfer never stands with a stage and no timer.
TEST(TransferTimerTest, ARevocationThatNeverAppliesKeepsBeingTimed) {
  Harness h;
  TimerBook book;
  claimed_from_controller(h, book);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto before = h.state.control.deadline;
    book.fire_transfer(h);
    ASSERT_EQ(book.violation(h.state), std::nullopt);
    EXPECT_NE(h.state.control.deadline, before);
    EXPECT_EQ(book.running.size(), 1U);
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
