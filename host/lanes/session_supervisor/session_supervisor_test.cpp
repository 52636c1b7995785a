/*
 * Drives supervise_session on virtual time with a fake carrier and scripted media and control
 * children, and checks fold_control_end on its own with a table. Each Case describes the two
 * children, an outside trigger and the expected ending, error and duration; drive builds the
 * session from it and measures the time. The children watch the carrier's closed token, so the
 * supervisor's close is what sets their teardown going. The log is recorded as well, because the
 * chosen ending shows only there.
 */
#include "host/lanes/session_supervisor/session_supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Outcome = stream_supervisor::ChildOutcome<Result>;

// Two separate tokens keep the directions apart: close() cancels the one the children watch, while
// the peer token stands for the far side, so the supervisor's own close is not taken for a peer's.
class FakeCarrier final : public SupervisedCarrier {
 public:
  void close() override {
    closes += 1;
    closed.cancel();
  }
  rt::Task<void> peer_closed() override { return wait(peer); }
  // Static, with the token taken by value, so the coroutine's frame holds all it needs and does
  // not depend on the carrier's lifetime.
  static rt::Task<void> wait(rt::CancellationToken t) { co_await t.cancelled(); }

  int closes = 0;
  rt::CancellationToken closed;
  rt::CancellationToken peer;
};

class FixedStreams final : public session_shutdown::OwnedStreams {
 public:
  explicit FixedStreams(std::vector<stream_mgr::StreamId> ids) : ids_(std::move(ids)) {}
  // Hands the ids over once; a second release finds none.
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t) override { return std::exchange(ids_, {}); }
  void settle(std::uint64_t) override {}

 private:
  std::vector<stream_mgr::StreamId> ids_;
};

// The children's behaviours: each waits for the carrier's close (or not) and
// then ends as told.
rt::Task<Result> after_close(rt::CancellationToken closed, rt::Duration teardown, Result end) {
  co_await closed.cancelled();
  co_await rt::sleep(teardown);
  co_return end;
}
rt::Task<Result> at_once(Result end) { co_return end; }
rt::Task<Result> never() {
  // Much longer than the supervisor's 5-second bounds, so within a test this child ends only by
  // being dropped or cancelled.
  co_await rt::sleep(1h);
  co_return Result{};
}

enum class Trigger { None, Peer, Revoke, HostStop };

// The ending is the text as the log prints it, quotes and escapes included. The duration covers
// the whole of drive, so it includes the 10 ms before a trigger fires.
struct Case {
  const char* name;
  std::function<rt::Task<Result>(const rt::CancellationToken&)> media;
  std::function<rt::Task<Result>(const rt::CancellationToken&)> control;
  Trigger trigger;
  std::string ending;
  std::optional<std::string> error;  // none: success
  rt::Duration took;
  std::vector<std::string> also_logged;
};

rt::Task<void> after(rt::Duration d, std::function<void()> act) {
  co_await rt::sleep(d);
  act();
}

rt::Task<Result> drive(const Case& c, std::shared_ptr<FakeCarrier> carrier, session_shutdown::SessionShutdown shutdown,
                       rt::CancellationToken host_stop, rt::Duration& took) {
  const rt::Instant start = rt::now();
  // With Trigger::None the action stays empty and one of the children has to end the session.
  std::function<void()> act = [] {};
  if (c.trigger == Trigger::Peer) act = [carrier] { carrier->peer.cancel(); };
  if (c.trigger == Trigger::Revoke) act = [shutdown] { shutdown.signal(); };
  if (c.trigger == Trigger::HostStop) act = [host_stop] { host_stop.cancel(); };
  // The delay lets the supervisor reach its selection first, and the task is detached because
  // nobody waits for it.
  rt::spawn(after(10ms, act)).detach();
  // The media body is handed over as a task that has not been spawned, so it moves only while the
  // supervisor polls it; the control task is spawned and runs by itself.
  SessionParts parts{carrier,
                     shutdown,
                     stream_supervisor::LaneReaper{},
                     c.media(carrier->closed),
                     rt::spawn(c.control(carrier->closed)),
                     FakeCarrier::wait(host_stop)};
  Result r = co_await supervise_session(std::move(parts));
  took = rt::now() - start;
  co_return r;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

// The durations follow from the waits. In the peer case the close comes at 10 ms and media needs
// another 100, which gives 110; control ended at 20 ms and adds nothing. In the case that ignores
// the close, the revocation at 10 ms is followed by the full 5-second bound. A control task that
// never ends adds no time, as it is cancelled at its reap.
TEST_F(SupervisorTest, TheFirstEndDecidesAndTheTeardownFoldsOneResult) {
  const Result ok{};
  const Result lost = stream_supervisor::fail("encoder lost");
  const std::string ending_line = "session ending — closing the carrier, then awaiting teardown ending=";
  const std::vector<Case> cases = {
      {"control ends first",
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 10ms, ok); },
       [ok](const rt::CancellationToken&) { return at_once(ok); },
       Trigger::None,
       "\"Control(Ok(()))\"",
       "control lane ended — the session cannot continue without it",
       10ms,
       {}},
      {"the media body fails first",
       [lost](const rt::CancellationToken&) { return at_once(lost); },
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 1ms, ok); },
       Trigger::None,
       "\"Pump(Err(\\\"encoder lost\\\"))\"",
       "encoder lost",
       0ms,
       {}},
      {"the peer closes, both children wind down by themselves",
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 100ms, ok); },
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 10ms, ok); },
       Trigger::Peer,
       "\"PeerClosed\"",
       std::nullopt,
       110ms,
       {"control task ended during teardown — its own shutdown, not a session failure"}},
      {"the media body ignores the close",
       [](const rt::CancellationToken&) { return never(); },
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 0ms, ok); },
       Trigger::Revoke,
       "\"Revoked\"",
       "session media did not complete teardown within its bound",
       10ms + kTeardownBound,
       {"the media future did not finish its teardown within the bound after the carrier closed"}},
      {"the host stops; the control task is cancelled at its reap",
       [ok](const rt::CancellationToken& closed) { return after_close(closed, 0ms, ok); },
       [](const rt::CancellationToken&) { return never(); },
       Trigger::HostStop,
       "\"Stopped\"",
       std::nullopt,
       10ms,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps the counts below from including lines of earlier cases.
    TearDown();
    SetUp();
    // A new runtime too, so that tasks and the clock of one case do not carry over into the next.
    rt::Runtime runtime = rt::Runtime::virtual_time();
    auto carrier = std::make_shared<FakeCarrier>();
    // With no owned streams the sweep comes back empty, which is why no release line is expected
    // below.
    session_shutdown::SessionShutdown shutdown(std::make_shared<FixedStreams>(std::vector<stream_mgr::StreamId>{}));
    rt::Duration took{};
    const Result r = runtime.block_on(drive(c, carrier, shutdown, rt::CancellationToken{}, took));
    if (c.error) {
      // Stops the test on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      // The streamed error text is evaluated only when the check fails, so it is not read from a
      // success.
      EXPECT_TRUE(r) << r.error().text;
    }
    EXPECT_EQ(took, c.took);
    EXPECT_EQ(carrier->closes, 1);
    EXPECT_EQ(log_->count(ending_line + c.ending), 1u);
    for (const auto& line : c.also_logged) EXPECT_EQ(log_->count(line), 1u) << line;
    EXPECT_EQ(log_->count("session ending — released its owned streams"), 0u);  // none claimed
  }
}

// Only the result, the log line and the release state are checked here; the case's ending and
// duration fields are not compared.
TEST_F(SupervisorTest, StreamsReleasedAtTheDecisionAreLoggedWithTheirOwner) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto carrier = std::make_shared<FakeCarrier>();
  session_shutdown::SessionShutdown shutdown(std::make_shared<FixedStreams>(
      std::vector<stream_mgr::StreamId>{stream_mgr::StreamId(2), stream_mgr::StreamId(3)}));
  shutdown.owner().store(9);
  const Case c{"revoked",
               [](const rt::CancellationToken& closed) { return after_close(closed, 0ms, Result{}); },
               [](const rt::CancellationToken& closed) { return after_close(closed, 0ms, Result{}); },
               Trigger::Revoke,
               "\"Revoked\"",
               std::nullopt,
               0ms,
               {}};
  rt::Duration took{};
  EXPECT_TRUE(runtime.block_on(drive(c, carrier, shutdown, rt::CancellationToken{}, took)));
  EXPECT_EQ(log_->count("session ending — released its owned streams at the decision swept=\"[2, 3]\" owner=9"), 1u);
  // drive worked on a copy, so seeing the release through this object shows that copies share one
  // state.
  EXPECT_EQ(shutdown.release_state(), session_shutdown::SessionShutdown::ReleaseState::Released);
}

TEST(FoldControlEndTest, AControlTaskThatEndedBeforeTheCloseIsAFailure) {
  const Result ok{};
  const Result broke = stream_supervisor::fail("reset by peer");
  struct Row {
    Outcome outcome;
    bool before_close;
    std::optional<std::string> error;
  };
  // The before_close flag changes the answer only for completed tasks, so those appear with both
  // values: "reset by peer" is an error before the close and a success after it. The first three
  // kinds are tried with true, the value that would turn a completed task into a failure.
  const std::vector<Row> rows = {
      {Outcome::not_run(), true, std::nullopt},
      {Outcome::consumed(), true, std::nullopt},
      {Outcome::cancelled(), true, std::nullopt},
      {Outcome::completed(broke), true, "control lane ended (observed at teardown): reset by peer"},
      {Outcome::completed(broke), false, std::nullopt},
      {Outcome::completed(ok), true,
       "control lane ended (observed at teardown) — the session cannot continue without it"},
      {Outcome::completed(ok), false, std::nullopt},
      {Outcome::panicked("boom"), false, "the session's control task panicked: boom"},
      {Outcome::wedged(), false,
       "the session's control task did not stop within the teardown bound; its handle is parked for the final reap"},
  };
  for (const Row& row : rows) {
    const Result r = fold_control_end(row.outcome, row.before_close);
    // A success is mapped to an empty optional, so one comparison covers both the presence of an
    // error and its text.
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().text), row.error)
        << static_cast<int>(row.outcome.kind) << " " << row.before_close;
  }
}

}  // namespace
}  // namespace tavric_host::session_supervisor
