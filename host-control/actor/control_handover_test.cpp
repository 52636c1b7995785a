// Control passes to the viewer left behind: however the others leave (their
// tab closed, the connection lost, signed out, the page hidden) and whatever
// the transfer met on the way (a neutralisation that could not be proven, a
// grant slower than its deadline, a survivor that left before its grant), a
// lone live, visible viewer ends up in control and may act; a grant the
// input side refused is not asked again in a loop.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::session::AuthorizationEndReason;
using model::session::SessionEndCause;
using model::session::SessionRootEndReason;

using Leave = std::function<outcome::Decision(Harness&, std::uint64_t)>;

struct Ending {
  std::string name;
  Leave leave;
};

outcome::Decision transport_gone(Harness& h, std::uint64_t id) {
  return h.serve(notification::BackendNotificationEnvelope{
      {}, {}, notification::TransportBinding{ids::SessionId{id}}, std::nullopt, notification::TransportEnded{}});
}

outcome::Decision ended_by(Harness& h, std::uint64_t id, SessionEndCause cause) { return h.end(id, cause); }

// Every way a viewer leaves, as the actor hears of it.
std::vector<Ending> endings() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  return {
      {"tab closed, connection lost or idle-timed out (transport ended)", transport_gone},
      {"signed out", std::bind(ended_by, _1, _2, SessionEndCause::logout())},
      {"sign-in expired", std::bind(ended_by, _1, _2, SessionEndCause::authorization(AuthorizationEndReason::Expired))},
      {"control stream or data channel closed",
       std::bind(ended_by, _1, _2, SessionEndCause::session_root(SessionRootEndReason::ControlEnded))},
      {"media ended", std::bind(ended_by, _1, _2, SessionEndCause::session_root(SessionRootEndReason::MediaEnded))},
      {"session task exited", [](Harness& h, std::uint64_t id) { return h.root_exit(id); }},
      {"page hidden", [](Harness& h, std::uint64_t id) { return h.command(id, command::SessionVisibilityChanged{}); }},
  };
}

// Viewer 1 in control, viewers `others` watching beside it, every effect answered.
void watching(Harness& h, const std::vector<std::uint64_t>& others) {
  make_primary_active(h);
  h.admit(1);
  h.drain();
  ASSERT_TRUE(h.state.control.stable_controller(ids::SessionId{1}));
  for (auto id : others) h.admit(id);
  h.drain();
  for (auto id : others) ASSERT_TRUE(h.session(id).is_live());
}

// Answers the first outstanding R as its port would; false when there is none.
template <typename R>
bool answer(Harness& h) {
  auto taken = h.take<R>();
  if (!taken) return false;
  h.complete(effect::Effect{taken->first, {}, taken->second});
  return true;
}

// What a viewer's add-a-screen request meets: refused unless it is in control.
bool may_open_screens(Harness& h, std::uint64_t id) {
  h.state.workspace_enabled = true;
  auto decision = h.command(id,
                            command::AddStream{ids::ClientOperationId{"add" + std::to_string(h.next_target)},
                                               model::stream::SourceRequest{"display", 2}},
                            true);
  for (const auto& [target, reply] : decision.replies) {
    if (const auto* ack = std::get_if<outcome::StreamAck>(&reply))
      return ack->reason != outcome::WireReason::NotAuthorized;
    if (const auto* ack = std::get_if<outcome::WorkspaceAck>(&reply))
      return ack->reason != outcome::WireReason::NotAuthorized;
  }
  return true;  // not refused at once: the request went on to the catalog
}

TEST(ControlHandover, TheViewerLeftAloneAfterTwoLeaveTakesControl) {
  for (const auto& first : endings()) {
    for (const auto& second : endings()) {
      SCOPED_TRACE("the controller: " + first.name + "; then the other viewer: " + second.name);
      Harness h;
      watching(h, {2, 3});
      // Two viewers remain: nobody is elected.
      first.leave(h, 1);
      h.drain();
      ASSERT_FALSE(h.state.control.is_stable());
      ASSERT_FALSE(may_open_screens(h, 2));
      // Then one of them goes too, and the last one is the only viewer.
      second.leave(h, 3);
      h.drain();
      EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
      EXPECT_TRUE(may_open_screens(h, 2));
    }
  }
}

TEST(ControlHandover, AViewerLeftAloneWhileTheTransferRunsTakesControlWhenItEnds) {
  for (const auto& ending : endings()) {
    SCOPED_TRACE(ending.name);
    Harness h;
    watching(h, {2, 3});
    transport_gone(h, 1);  // two remain: the clean-up runs towards nobody
    ASSERT_TRUE(h.state.control.is_transferring());
    ending.leave(h, 3);  // while the routes are still being revoked
    h.drain();
    EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
  }
}

TEST(ControlHandover, AnUnprovenNeutralisationStillHandsControlToTheSurvivor) {
  // The retiring controller's input side is gone before its held input is
  // released (its session ended first): the neutralisation cannot be proven.
  Harness h;
  watching(h, {2});
  transport_gone(h, 1);
  ASSERT_EQ(h.state.control.desired, ids::SessionId{2});
  auto revoke = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revoke);
  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  auto neutralize = h.take<r::NeutralizeInputAuthority>();
  ASSERT_TRUE(neutralize);
  h.serve(effect::Completion{c::InputNeutralized{neutralize->first, ids::SessionId{1}, neutralize->second.operation,
                                                 neutralize->second.authority_epoch,
                                                 effect::InputNeutralizationDisposition::AuthorityQuarantined}});
  h.drain();
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
  EXPECT_TRUE(may_open_screens(h, 2));
}

TEST(ControlHandover, AGrantSlowerThanItsDeadlineIsAskedAgain) {
  Harness h;
  watching(h, {2});
  transport_gone(h, 1);
  ASSERT_TRUE(answer<r::ReconcileInputRoutes>(h));  // the revocation
  ASSERT_TRUE(answer<r::NeutralizeInputAuthority>(h));
  auto slow = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(slow && slow->second.grant);
  ASSERT_EQ(slow->second.controller, ids::SessionId{2});
  // The grant's deadline elapses before the input side answers it.
  auto timer = std::find_if(h.outstanding.begin(), h.outstanding.end(), [&](const auto& e) {
    const auto* due = std::get_if<r::ScheduleDeadline>(&e.request);
    return due && due->deadline == h.state.control.deadline;
  });
  ASSERT_NE(timer, h.outstanding.end());
  const effect::Effect elapsed = *timer;
  h.outstanding.erase(timer);
  h.budget.release(elapsed.registration);
  h.complete(elapsed);
  EXPECT_FALSE(h.state.control.desired);
  // Its late answer changes nothing; the routes revoked at the timeout come back.
  h.serve(effect::Completion{
      c::InputRoutesApplied{slow->first, slow->second.revision, slow->second.authority_epoch, slow->second.operation}});
  h.drain();
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ControlHandover, TheSurvivorLeavingBeforeItsGrantHandsControlToTheViewerAdmittedMeanwhile) {
  Harness h;
  watching(h, {2});
  transport_gone(h, 1);
  ASSERT_EQ(h.state.control.desired, ids::SessionId{2});
  h.admit(3);  // live at once: someone is already desired
  ASSERT_TRUE(h.session(3).is_live());
  h.end(2, SessionEndCause::logout());
  h.drain();
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{3}));
}

TEST(ControlHandover, AClaimantHidingBeforeItsGrantLeavesControlWithTheViewerStillWatching) {
  Harness h;
  watching(h, {2});
  h.command(2, command::ClaimControl{});
  ASSERT_TRUE(answer<r::ReconcileInputRoutes>(h));  // viewer 1's routes revoked
  h.command(2, command::SessionVisibilityChanged{});
  h.drain();
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{1}));
}

TEST(ControlHandover, AGrantTheInputSideRefusedIsNotAskedAgain) {
  Harness h;
  watching(h, {2});
  transport_gone(h, 1);
  ASSERT_TRUE(answer<r::ReconcileInputRoutes>(h));  // the revocation
  ASSERT_TRUE(answer<r::NeutralizeInputAuthority>(h));
  auto grant = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(grant && grant->second.grant);
  h.serve(effect::Completion{c::EffectFailed{
      grant->first,
      effect::binding::InputRoutes{grant->second.revision, grant->second.authority_epoch, grant->second.operation},
      effect::EffectFailureReason::PortContractViolation}});
  h.drain();
  EXPECT_TRUE(h.state.control.is_vacant());
  EXPECT_FALSE(std::any_of(h.outstanding.begin(), h.outstanding.end(), [](const auto& e) {
    return std::holds_alternative<r::ReconcileInputRoutes>(e.request);
  })) << "no grant asked again";
  // The viewer can still be given control the ordinary ways.
  h.command(2, command::ClaimControl{});
  h.drain();
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

}  // namespace
}  // namespace tavric_host_control::actor
