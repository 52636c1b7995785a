// A session root's teardown: which report reaches the actor when children
// misbehave while the root ends, the bounds that hold in virtual time, and
// the session-end announcement to the viewer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/session_root_adapter/root_task.h"
#include "host/sessions/session_root_adapter/testing/root_rig.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;
using testing::AudioEnd;
using testing::root_cause;
using testing::RootRig;
using testing::ScriptedAnnouncer;
using Cause = tavric_host_control::model::session::SessionEndCause;
using Reason = SessionRootEndReason;
using namespace std::chrono_literals;

struct TeardownCase {
  const char* name;
  std::function<void(RootRig&)> script;
  // Runs once the children run; the root ends afterwards on its own.
  std::function<rt::Task<void>(RootRig&)> drive;
  std::vector<Cause> causes;
  std::vector<const char*> logged;  // each exactly once
  rt::Duration ends_after;          // from the first trigger, virtual time
};

rt::Task<void> close_by_viewer(RootRig& r) {
  r.carrier.peer_close();
  co_return;
}

TEST(RootEnding, TeardownReportsWhatWentWrongFirst) {
  const std::vector<TeardownCase> cases = {
      {"control had ended on its own when the session stopped",
       [](RootRig& r) { r.script.control_last_act = [&r] { r.task->stop.set(); }; },
       [](RootRig& r) -> rt::Task<void> {
         r.control.open(ss::Result{});  // same wake as the stop: the stop wins
         co_return;
       },
       {root_cause(Reason::ControlEnded)},
       {"Actor root ending before carrier close task=3 session=7 ending=\"Stop\" stop_source=\"session-stop\""},
       0s},
      {"a transport task failed as the session stopped",
       [](RootRig& r) { r.script.transport_last_act = [&r] { r.task->stop.set(); }; },
       [](RootRig& r) -> rt::Task<void> {
         r.transport.open(ss::fail("ice failed"));  // same wake as the stop: the stop wins
         co_return;
       },
       {root_cause(Reason::MediaEnded)},
       {"Actor root ending before carrier close task=3 session=7 ending=\"Stop\" stop_source=\"session-stop\""},
       0s},
      {"media does not stop within its bound",
       [](RootRig& r) { r.script.media_ignores_stop = true; },
       [](RootRig& r) -> rt::Task<void> {
         r.carrier.peer_close();
         co_await rt::sleep(8s);
         r.media.open(ss::fail("encoder wedged"));
       },
       {root_cause(Reason::MediaEnded)},
       {"Actor media child failed after the root ended error=\"encoder wedged\""},
       8s},
      {"audio does not stop within its bound and then ends cleanly",
       [](RootRig& r) { r.script.audio_ignores_stop = true; },
       [](RootRig& r) -> rt::Task<void> {
         r.carrier.peer_close();
         co_await rt::sleep(7s);
         r.audio.open(AudioEnd::source_closed());
       },
       {root_cause(Reason::MediaEnded)},
       {},
       7s},
      {"audio fails within its bound during teardown",
       [](RootRig& r) { r.script.audio_ignores_stop = true; },
       [](RootRig& r) -> rt::Task<void> {
         r.carrier.peer_close();
         co_await rt::sleep(1s);
         r.audio.open(AudioEnd::lane_failed("socket"));
       },
       {root_cause(Reason::MediaEnded)},
       {},
       1s},
      {"a media ending and a wedged close: the actor sees the first",
       [](RootRig& r) { r.script.close_wedges = true; },
       [](RootRig& r) -> rt::Task<void> {
         r.media.open(ss::fail("encoder gone"));
         co_await rt::sleep(20s);
         r.close_gate.open(1);
       },
       {root_cause(Reason::MediaEnded)},
       {"Actor media child failed error=\"encoder gone\""},
       20s},
      {"a clean carrier close adds no cause", {}, close_by_viewer, {}, {}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootRig rig;
    if (c.script) c.script(rig);
    auto root = rig.start();
    rig.attach();
    rig.runtime.block_on(testing::settle());
    rig.runtime.block_on([](const TeardownCase& tc, RootRig& r, rt::JoinHandle<void> h) -> rt::Task<void> {
      const rt::Instant from = rt::now();
      co_await tc.drive(r);
      co_await h;
      EXPECT_EQ(rt::now() - from, tc.ends_after);
    }(c, rig, std::move(root)));
    EXPECT_EQ(rig.causes(), c.causes);
    for (const char* line : c.logged) EXPECT_EQ(rig.log->count(line), 1u) << line;
  }
}

TEST(RootEnding, ASupersededMediaEndIsAnnouncedToTheViewerFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    std::optional<SessionEndAnnouncer::Announced> outcome;
    std::vector<std::string> frames;
    const char* logged;
    rt::Duration ends_after;
  };
  const std::vector<Case> cases = {
      {"announced",
       "superseded",
       SessionEndAnnouncer::Announced::Announced,
       {"superseded"},
       "Actor root announced session end reason=\"superseded\"",
       0ms},
      {"outbox refused",
       "superseded",
       SessionEndAnnouncer::Announced::OutboxRefused,
       {},
       "Actor root could not announce session end: control outbox refused the frame reason=\"superseded\"",
       0ms},
      {"lane never opened",
       "superseded",
       std::nullopt,
       {},
       "Actor root could not announce session end: control lane never opened reason=\"superseded\" bound_ms=250",
       250ms},
      {"another reason", "source-lost", SessionEndAnnouncer::Announced::Announced, {}, nullptr, 0ms},
      {"a longer text", "superseded!", SessionEndAnnouncer::Announced::Announced, {}, nullptr, 0ms},
      {"no reason", std::nullopt, SessionEndAnnouncer::Announced::Announced, {}, nullptr, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootRig rig;
    rig.script.announcer = std::make_shared<ScriptedAnnouncer>();
    rig.script.announcer->reason = c.reason;
    rig.script.announcer->outcome = c.outcome;
    auto root = rig.start();
    rig.attach();
    rig.runtime.block_on(testing::settle());
    rig.runtime.block_on([](const Case& tc, RootRig& r, rt::JoinHandle<void> h) -> rt::Task<void> {
      const rt::Instant from = rt::now();
      r.media.open(ss::fail("source closed"));
      co_await h;
      EXPECT_EQ(rt::now() - from, tc.ends_after);
    }(c, rig, std::move(root)));
    EXPECT_EQ(rig.script.announcer->announced, c.frames);
    if (c.logged != nullptr) EXPECT_EQ(rig.log->count(c.logged), 1u);
    EXPECT_EQ(rig.causes(), std::vector<Cause>{root_cause(Reason::MediaEnded)});
  }
}

TEST(RootEnding, TheRetirementOfControlReportsControlEndedOnce) {
  RootRig rig;
  std::shared_ptr<control_liveness::Retirement> retirement;
  auto root = rig.start();
  RootAttachment attachment = rig.attachment();
  auto inner = std::move(attachment.activate);
  attachment.activate = [&retirement, inner = std::move(inner)](
                            egress_adapter::ReservedEgress reserved, std::shared_ptr<ss::StopSignal> stop,
                            std::shared_ptr<control_liveness::Retirement> given) mutable {
    retirement = given;
    return inner(std::move(reserved), std::move(stop), std::move(given));
  };
  (void)std::exchange(rig.attachment_tx, std::nullopt)->send(std::move(attachment));
  rig.runtime.block_on(testing::settle());
  ASSERT_NE(retirement, nullptr);
  retirement->retire();  // the lease expired: control retires first
  rig.media.open(ss::fail("encoder gone"));
  rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
  EXPECT_EQ(rig.causes(), std::vector<Cause>{root_cause(Reason::ControlEnded)});
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
