// The session root: how each way a session ends is reported to the actor,
// the bounds of the monitor and the carrier close in virtual time, the root
// that never gets its transport, and the root under the roots book's
// shutdown.
#include "host/sessions/session_root_adapter/root_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/reduce_motion/reduce_motion.h"
#include "host/sessions/session_root_adapter/testing/root_rig.h"
#include "platform/env/env.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;
using testing::AudioEnd;
using testing::root_cause;
using testing::RootRig;
using session_model = tavric_host_control::model::session::SessionEndCause;
using Reason = SessionRootEndReason;

// One way to end a session and the traces it must leave. Both functions may be empty: a failed
// activation ends the root by itself and needs no trigger. `causes` is compared as a whole, so an
// empty list asserts that nothing was reported to the actor.
struct EndingCase {
  const char* name;
  std::function<void(RootRig&)> script;   // before the root starts
  std::function<void(RootRig&)> trigger;  // once the children run
  const char* ending;
  const char* stop_source;
  std::vector<session_model> causes;
  // Kept apart from `causes`: in the cases below it is 1 where the carrier's close decides the
  // ending and 0 elsewhere.
  int transport_notices;
};

// Takes each case through the whole of `run_root` and then compares the logged ending, the
// reported causes, the carrier closes and both completers. A fresh rig per case keeps the counts
// from adding up.
TEST(RootTask, EachWayASessionEndsIsReportedOnce) {
  const std::vector<EndingCase> cases = {
      {"viewer closes the carrier", {}, [](RootRig& r) { r.carrier.peer_close(); }, "Carrier", "none", {}, 1},
      {"session stop", {}, [](RootRig& r) { r.task->stop.set(); }, "Stop", "session-stop", {}, 0},
      {"listener stop", {}, [](RootRig& r) { r.roots_stop->trigger(); }, "Stop", "listener-stop", {}, 0},
      {"control ends cleanly",
       {},
       [](RootRig& r) { r.control.open(ss::Result{}); },
       "Control",
       "none",
       {root_cause(Reason::ControlEnded)},
       0},
      {"control fails",
       {},
       [](RootRig& r) { r.control.open(ss::fail("control lease closed")); },
       "Control",
       "none",
       {root_cause(Reason::ControlEnded)},
       0},
      {"media fails",
       {},
       [](RootRig& r) { r.media.open(ss::fail("encoder gone")); },
       "Media",
       "none",
       {root_cause(Reason::MediaEnded)},
       0},
      {"a transport task fails while another ended cleanly",
       [](RootRig& r) { r.script.transports = 2; },
       [](RootRig& r) { r.transport.open(ss::fail("peer connection failed")); },
       "Media",
       "none",
       {root_cause(Reason::MediaEnded)},
       0},
      {"audio lane fails",
       {},
       [](RootRig& r) { r.audio.open(AudioEnd::lane_failed("socket")); },
       "Media",
       "none",
       {root_cause(Reason::MediaEnded)},
       0},
      {"audio source closes, then the viewer closes",
       {},
       [](RootRig& r) {
         // A closed source ends just the audio child, and `supervise` goes round again. Settling
         // in between lets it take that join on its own, so the Carrier ending afterwards shows
         // that the session had carried on.
         r.audio.open(AudioEnd::source_closed());
         r.runtime.block_on(testing::settle());
         r.carrier.peer_close();
       },
       "Carrier",
       "none",
       {},
       1},
      {"authorisation revoked",
       {},
       [](RootRig& r) { r.monitor.open(MonitorEnd::Revoked); },
       "Stop",
       "authorization-revoked",
       {},
       0},
      {"monitor ends quietly",
       {},
       [](RootRig& r) { r.monitor.open(MonitorEnd::Quiet); },
       "Monitor",
       "none",
       {root_cause(Reason::SupervisorLost)},
       0},
      {"stop and carrier close in the same wake: the stop wins",
       {},
       [](RootRig& r) {
         // Both happen before the runtime runs again. The stop stands before the carrier in the
         // select, so it wins although the close was called first, and no transport notice is
         // counted.
         r.carrier.peer_close();
         r.task->stop.set();
       },
       "Stop",
       "session-stop",
       {},
       0},
      {"activation fails",
       [](RootRig& r) { r.script.activation_fails = true; },
       {},
       "Control",
       "none",
       {root_cause(Reason::ControlEnded)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootRig rig;
    // Comes before `start`, so the root finds the script in place from its first step.
    if (c.script) c.script(rig);
    auto root = rig.start();
    rig.attach();
    // Lets the activation finish and the children start. A trigger pulled sooner could be answered
    // by the activation's select instead of by `supervise`.
    rig.runtime.block_on(testing::settle());
    if (c.trigger) c.trigger(rig);
    // The handle is passed as a parameter and so lives in the coroutine's own frame. The check
    // demands that `run_root` itself returned, even in the cases where a child failed.
    rig.runtime.block_on(
        [](rt::JoinHandle<void> h) -> rt::Task<void> { EXPECT_TRUE((co_await h).has_value()); }(std::move(root)));
    // The quotes are part of the text searched for, so an ending name has to match in full.
    EXPECT_NE(rig.ending_line().find(std::string("ending=\"") + c.ending + "\""), std::string::npos)
        << rig.ending_line();
    EXPECT_NE(rig.ending_line().find(std::string("stop_source=\"") + c.stop_source + "\""), std::string::npos);
    EXPECT_EQ(rig.causes(), c.causes);
    EXPECT_EQ(*rig.transport_notices, c.transport_notices);
    EXPECT_EQ(rig.closes, 1);  // every attached root closes its carrier
    // Both tasks were joined with a value, so both completers fired.
    EXPECT_EQ(rig.task->root_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Outcome);
    EXPECT_EQ(rig.task->monitor_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Outcome);
  }
}

// The monitor ignores the children's stop, which leaves the timer in `run_root` as the only way
// out of its loop.
TEST(RootTask, AWedgedMonitorIsLostFiveSecondsAfterTheBodyEnds) {
  RootRig rig;
  rig.script.monitor_ignores_stop = true;
  auto root = rig.start();
  rig.attach();
  rig.runtime.block_on([](RootRig& r, rt::JoinHandle<void> h) -> rt::Task<void> {
    co_await testing::settle();
    // Read after settling, so the start of the session is not measured. The body ends without time
    // passing, and virtual time allows an exact comparison: the whole difference is the 5 s of
    // grace.
    const rt::Instant stopped = rt::now();
    r.roots_stop->trigger();  // an ending that reports nothing itself
    co_await h;
    EXPECT_EQ(rt::now() - stopped, kMonitorGrace);
  }(rig, std::move(root)));
  // The listener stop gives no cause, so this single entry comes from the timer branch.
  EXPECT_EQ(rig.causes(), std::vector<session_model>{root_cause(Reason::SupervisorLost)});
  // The aborted monitor's completer never fires; the body's does.
  EXPECT_EQ(rig.task->monitor_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Lost);
  EXPECT_EQ(rig.task->root_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Outcome);
}

// The activation panics inside the body task, whose join then fails. The report has to come from
// `run_root`, because the body never gets as far as its own ending.
TEST(RootTask, AFailedBodyIsReportedAsALostSupervisor) {
  // Declared ahead of the rig and therefore destroyed after it, so the capture covers the rig's
  // whole life.
  platform::runtime::testing::PanicCapture capture;
  RootRig rig;
  rig.script.activation_panics = true;
  auto root = rig.start();
  rig.attach();
  rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
  EXPECT_EQ(rig.causes(), std::vector<session_model>{root_cause(Reason::SupervisorLost)});
  // The failed body's completer never fires; the monitor, stopped, ends quietly.
  EXPECT_EQ(rig.task->root_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Lost);
  EXPECT_EQ(rig.task->monitor_exit.join().kind, dispatch::Joined<dispatch::Exited>::Kind::Outcome);
}

// Separates two things the bound could mean: the loss is reported when it expires, but the root
// does not return until the close has really finished.
TEST(RootTask, AWedgedCarrierCloseIsLostAfterFiveSecondsAndWaitedForAtTheEnd) {
  RootRig rig;
  rig.script.close_wedges = true;
  auto root = rig.start();
  rig.attach();
  rig.runtime.block_on([](RootRig& r, rt::JoinHandle<void> h) -> rt::Task<void> {
    co_await testing::settle();
    r.carrier.peer_close();
    // Stops 1 ms short of the 5 s bound, where no cause may be held yet. The last millisecond lets
    // the bound expire, and settling gives the report time to reach the cell.
    co_await rt::sleep(kRootChildBound - std::chrono::milliseconds(1));
    EXPECT_FALSE(r.cell->holds_cause());
    co_await rt::sleep(std::chrono::milliseconds(1));
    co_await testing::settle();
    EXPECT_TRUE(r.cell->holds_cause());  // lost, while the close still runs
    // Another 60 s, twelve times the bound, and the root is still waiting.
    co_await rt::sleep(std::chrono::seconds(60));
    EXPECT_FALSE(h.is_finished());
    // Only now can the close return and the join below complete.
    r.close_gate.open(1);
    co_await h;
  }(rig, std::move(root)));
  EXPECT_EQ(rig.causes(), std::vector<session_model>{root_cause(Reason::SupervisorLost)});
  EXPECT_EQ(*rig.transport_notices, 1);  // the carrier's own end came first
}

// Each case takes the early return of `run_root_body`, where there is no carrier to close and
// nothing to tell the actor.
TEST(RootTask, ARootWithoutTransportEndsQuietlyAndGivesItsReservationBack) {
  struct Case {
    const char* name;
    std::function<void(RootRig&)> end;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"attachment sender dropped", [](RootRig& r) { r.attachment_tx.reset(); }, "attachment-channel-closed"},
      {"listener stop", [](RootRig& r) { r.roots_stop->trigger(); }, "listener-stop"},
      {"session stop", [](RootRig& r) { r.task->stop.set(); }, "session-stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // That early return logs only with the switch on, and the log line is the one place where its
    // reason can be read.
    platform::env::ScopedVar diag("TAVRIC_ACTOR_ROOT_DIAG", "1");
    RootRig rig;
    auto root = rig.start();
    // Brings the root to its first select, so each end meets a root that is already waiting.
    rig.runtime.block_on(testing::settle());
    c.end(rig);
    rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
    // The 3 and the 7 are the rig's lease and session. The reason's closing quote is left out of
    // the text, so this matches by prefix.
    EXPECT_EQ(rig.log->count(std::string("Actor root ended before attachment task=3 session=7 reason=\"") + c.reason),
              1u);
    EXPECT_TRUE(rig.causes().empty());
    EXPECT_EQ(rig.closes, 0);
    EXPECT_TRUE(rig.egress.second.reserve(rig.session, rig.lease).has_value());  // released
  }
}

// The stop wins the first select, yet the queued attachment is still taken out after the channel
// is closed. The root then passes through the activation's select, where the stop that is still
// set wins again, and ends by closing the carrier once.
TEST(RootTask, AStopWithTheAttachmentQueuedStillClosesTheCarrier) {
  RootRig rig;
  auto root = rig.start();
  // Both are there before the root first runs.
  rig.attach();
  rig.roots_stop->trigger();
  rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
  EXPECT_NE(rig.ending_line().find("stop_source=\"listener-stop\""), std::string::npos);
  // The activation is the last branch of its select, so a stop that is already set keeps it from
  // running.
  EXPECT_FALSE(rig.activated);
  EXPECT_EQ(rig.closes, 1);
  EXPECT_TRUE(rig.causes().empty());
}

// The transport is there from the start, so the only thing holding the root back is the activation
// flag.
TEST(RootTask, ActivationWaitsForTheActorsCommit) {
  RootRig rig;
  auto in = rig.inputs();  // activation not allowed yet
  auto root = rig.runtime.spawn(run_root(std::move(in)));
  rig.attach();
  rig.runtime.block_on([](RootRig& r) -> rt::Task<void> {
    // The wait has no time limit of its own: after 30 s of virtual time the root is still waiting
    // and has not given up.
    co_await rt::sleep(std::chrono::seconds(30));
    EXPECT_FALSE(r.activated);
    r.task->activation.set();
    co_await testing::settle();
    EXPECT_TRUE(r.activated);
    r.carrier.peer_close();
  }(rig));
  rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
  EXPECT_EQ(*rig.transport_notices, 1);
}

TEST(RootTask, ReducedMotionIsHeldFromASuccessfulActivationUntilTheRootReturns) {
  // The count belongs to the whole process and is compared with fixed numbers, so no other session
  // may be held while this test runs.
  const auto& motion = reduce_motion::Sessions::process();
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "activation fails" : "activation succeeds");
    RootRig rig;
    rig.script.activation_fails = fails;
    // Uses `inputs` rather than `start`, which leaves the activation flag for the test to set.
    auto in = rig.inputs();
    auto root = rig.runtime.spawn(run_root(std::move(in)));
    rig.attach();
    rig.runtime.block_on(testing::settle());
    EXPECT_EQ(motion->count(), 0u);  // not before the actor's commit
    rig.task->activation.set();
    rig.runtime.block_on(testing::settle());
    // After a failure the guard is gone although the test has not yet joined the root; after a
    // success the body goes on holding it.
    EXPECT_EQ(motion->count(), fails ? 0u : 1u);
    // The failed activation has already ended its root, so only the running one needs a push.
    if (!fails) rig.carrier.peer_close();
    rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
    EXPECT_EQ(motion->count(), 0u);
  }
}

// Compares the count of diagnostic lines for each value. A word like "true" and a 1 with a blank
// before it count as off, because the text is compared without trimming.
TEST(RootTask, DiagnosticEventsNeedTheSwitchExactlyOne) {
  struct Case {
    std::optional<const char*> value;
    std::size_t events;
  };
  const std::vector<Case> cases = {{std::nullopt, 0}, {"0", 0}, {"true", 0}, {" 1", 0}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Without a value nothing is set, so the first case relies on the variable being unset where
    // the tests run.
    std::optional<platform::env::ScopedVar> diag;
    if (c.value) diag.emplace("TAVRIC_ACTOR_ROOT_DIAG", *c.value);
    RootRig rig;
    auto root = rig.start();
    rig.attach();
    rig.runtime.block_on(testing::settle());
    rig.carrier.peer_close();
    rig.runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(root)));
    EXPECT_EQ(rig.log->count("Actor root attachment received"), c.events);
    EXPECT_EQ(rig.log->count("Actor root activated"), c.events);
    EXPECT_EQ(rig.log->count("Actor root ending before carrier close"), 1u);  // never switched
  }
}

// Runs the real root under a real book and follows the order of `shutdown`: stop the roots, wait
// for the custodies, join the drivers.
TEST(RootTask, ShutdownWaitsForCustodiesThenJoinsTheRootsAndNothingIsLeftRunning) {
  RootRig rig;
  RootsHandle owner = RootsHandle::create();
  auto egress = rig.egress.second;
  ProductionRoots roots(egress, owner, std::nullopt, [](RootInputs in) { return run_root(std::move(in)); });
  rig.runtime.block_on([](RootRig& r, ProductionRoots& production, RootsHandle& book) -> rt::Task<void> {
    auto actor_half = production.register_root({r.session, r.lease, std::nullopt});
    // Allowed before the transport arrives; the flag is already set when the root comes to wait
    // for it.
    actor_half.activation.set();
    // Kept in an optional so that the test can give the custody back at a moment of its choosing.
    std::optional<RootsHandle> custody = book.accept().value();
    auto driver = co_await custody->attach(r.session, r.attachment());
    EXPECT_TRUE(driver.has_value());
    co_await testing::settle();
    EXPECT_TRUE(r.activated);

    auto shutdown = rt::spawn(book.shutdown());
    // The shared stop was triggered at once, but the book does not turn to its drivers while one
    // custody is counted, however long that takes.
    co_await rt::sleep(std::chrono::seconds(30));
    EXPECT_FALSE(shutdown.is_finished());  // the custody is still out
    // Drops the last share of the custody, which lowers the count to 0 and wakes the book.
    custody.reset();
    auto done = co_await shutdown;
    // The first value is the join of the spawned task, the second the result of `shutdown` itself.
    EXPECT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(book.driver_count(), 0u);
    EXPECT_EQ(book.registered_count(), 0u);
    EXPECT_EQ(book.accepted_count(), 0u);
    EXPECT_EQ(book.task_count(), 0u);
    EXPECT_EQ(r.closes, 1);
    EXPECT_TRUE(r.seen_children_stop->is_set());
    (void)actor_half;
  }(rig, roots, owner));
  // The stop of the book is what the root knows as its listener stop.
  EXPECT_NE(rig.ending_line().find("stop_source=\"listener-stop\""), std::string::npos);
  EXPECT_TRUE(egress.reserve(rig.session, rig.lease).has_value());  // the media task is gone
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
