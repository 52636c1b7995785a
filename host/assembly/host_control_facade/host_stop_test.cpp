#include "host/assembly/host_control_facade/host_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/handles/books.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/lifecycle.h"
#include "host-control/handles/wake.h"
#include "host-control/runtime/host_runtime.h"
#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/mode.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace tavric_host::host_stop {
namespace {

namespace hc = tavric_host_control;
namespace rt = platform::runtime;
using host_control_facade::HostControlMode;

Row row(std::uint32_t sid, std::string label, std::uint8_t state = 5) {
  Row r;
  r.sid = StreamId{sid};
  r.label = std::move(label);
  r.state = state;
  return r;
}

std::vector<StreamId> ids(std::initializer_list<std::uint32_t> values) {
  std::vector<StreamId> out;
  for (const auto v : values) out.push_back(StreamId{v});
  return out;
}

TEST(ActorStopOutcome, LeftOpenStreamsAreNamedAfterTheStopElseBeforeItElseByNumber) {
  const std::vector<Row> before = {row(0, "Display 0"), row(2, "Display 2"), row(3, "Notes")};
  const std::vector<Row> after = {row(0, "Display 0"), row(3, "Notes, moved")};
  struct Case {
    std::string what;
    std::uint64_t stopped;
    std::vector<StreamId> remaining;
    std::vector<std::string> labels;
  } cases[] = {
      {"everything stopped", 2, {}, {}},
      {"only the primary is left, which is never named", 2, ids({0}), {}},
      {"one left: its label after the stop", 1, ids({0, 3}), {"Notes, moved"}},
      {"gone by the end: its label before", 1, ids({2}), {"Display 2"}},
      {"in neither list", 0, ids({9, 2}), {"stream 9", "Display 2"}},
  };
  for (const auto& c : cases) {
    const auto got = actor_stop(before, c.stopped, c.remaining, after);
    EXPECT_EQ(got.remaining, c.labels) << c.what;
    EXPECT_EQ(got.stopped, c.stopped) << c.what;
    EXPECT_EQ(got.complete, c.labels.empty()) << c.what;
  }
}

TEST(ActorStopOutcome, EachRowIsListedWithItsState) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {5, "Notes"},
      {4, "Notes (starting)"},
      {0, "Notes (paused: capture-paused)"},
      {1, "Notes (paused: minimized)"},
      {2, "Notes (paused: not-visible)"},
      {3, "Notes (paused: secure-desktop)"},
      {7, "Notes (not responding)"},
      {8, "Notes (stopping)"},
  };
  for (const auto& [state, label] : cases) EXPECT_EQ(row_label(row(4, "Notes", state)), label) << int(state);
}

// The process's log from info up, while it lives.
class RecordedLog {
 public:
  RecordedLog() { platform::log::testing::replace_global(log_, platform::log::Filter(platform::log::Level::info)); }
  ~RecordedLog() { platform::log::testing::reset_global(); }
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;

  std::size_t count(std::string_view prefix) const { return log_->count(prefix); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_->events()) {
      if (e.level == platform::log::Level::warn) out.push_back(e.payload);
    }
    return out;
  }

 private:
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

// Each suite runs in a process of its own (as ctest runs them), so it starts
// with the mode and the capability slot unset.
TEST(HostStopBeforeTheCapability, TheActorModeAnswersNotComplete) {
  const RecordedLog log;
  {
    platform::env::ScopedVar actor(std::string(host_control_facade::kModeVariable), "actor");
    ASSERT_EQ(host_control_facade::select_host_control_mode(), HostControlMode::Actor);
  }
  if (host_control_facade::actor_stop() != nullptr) GTEST_SKIP() << "a capability is installed in this process";
  // Nothing was asked to stop: that is no success.
  const stream_mgr::StopOutcome outcome = stop_extra_streams();
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.stopped, 0U);
  EXPECT_TRUE(outcome.remaining.empty());
  EXPECT_EQ(log.count("host Stop ok=false stopped=0"), 1U);
  EXPECT_TRUE(log.warnings().empty());
  EXPECT_TRUE(extra_stream_labels().empty());
}

// What a host stop goes through to the actor, each part of which a case can
// break, and the actor's workspace rows. `answer` stands in for the actor.
struct StopDoorWorld {
  StopDoorWorld() { publish(rows); }

  void publish(std::vector<Row> now) {
    workspace.first.send_replace(hc::outcome::publication::Workspace{.rows = std::move(now), .revision = {}});
  }
  host_control_facade::HostStopCapability capability() const {
    return host_control_facade::HostStopCapability{
        .runtime = runtime.handle(),
        .lifecycle = hc::handles::LocalLifecycleHandle(std::make_shared<std::atomic<bool>>(false), wake),
        .watches = hc::runtime::HostWatches{.workspace = workspace.second, .host_status = status.second},
        .door = hc::actor_loop::StopDoor{gates, replies, policy.first, wake}};
  }
  // The actor takes the stop intent, publishes its rows `after` and replies
  // with `reply`; without one it closes its reply book unanswered.
  void answer(std::optional<hc::outcome::StopFinished> reply, std::vector<Row> after) {
    (void)runtime.spawn([](rt::mpsc::Receiver<hc::runtime::PolicyIntent> rx, StopDoorWorld& w,
                           std::shared_ptr<hc::handles::ReplyBook> book, std::optional<hc::outcome::StopFinished> reply,
                           std::vector<Row> after) -> rt::Task<void> {
      auto intent = co_await rx.recv();
      if (!intent || !intent->outcome) co_return;
      const auto* target = std::get_if<hc::ids::ReplyTarget>(&*intent->outcome);
      if (target == nullptr) co_return;
      if (!reply) {
        book->close();
        co_return;
      }
      w.publish(std::move(after));
      (void)book->release(*target, *reply);
    }(std::move(*policy_rx), *this, replies, std::move(reply), std::move(after)));
    policy_rx.reset();
  }

  RecordedLog log;
  std::vector<Row> rows = {row(0, "Main"), row(3, "Left"), row(5, "Right")};
  std::pair<rt::watch::Sender<std::optional<hc::outcome::publication::Workspace>>,
            rt::watch::Receiver<std::optional<hc::outcome::publication::Workspace>>>
      workspace = rt::watch::channel<std::optional<hc::outcome::publication::Workspace>>(std::nullopt);
  std::pair<rt::watch::Sender<std::optional<hc::outcome::publication::HostStatus>>,
            rt::watch::Receiver<std::optional<hc::outcome::publication::HostStatus>>>
      status = rt::watch::channel<std::optional<hc::outcome::publication::HostStatus>>(std::nullopt);
  std::shared_ptr<hc::handles::IngressGates> gates = hc::handles::IngressGates::open();
  std::shared_ptr<hc::handles::ReplyBook> replies =
      std::make_shared<hc::handles::ReplyBook>(std::make_shared<hc::handles::UnclaimedReplies>());
  std::shared_ptr<hc::handles::RuntimeWake> wake = std::make_shared<hc::handles::RuntimeWake>();
  std::pair<rt::mpsc::Sender<hc::runtime::PolicyIntent>, rt::mpsc::Receiver<hc::runtime::PolicyIntent>> policy =
      rt::mpsc::channel<hc::runtime::PolicyIntent>(4);
  std::optional<rt::mpsc::Receiver<hc::runtime::PolicyIntent>> policy_rx{std::move(policy.second)};
  // Last: stopped first, so no task outlives the parts it uses.
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
};

// Every way the actor cannot be asked, or does not answer: nothing counts as
// stopped, both extra streams are named (never the primary), the answer is
// no success and one warning says so.
TEST(HostStopThroughTheCapability, AnActorThatCannotBeAskedStopsNothingAndNamesEveryExtraStream) {
  struct Case {
    const char* what;
    std::function<void(StopDoorWorld&)> arrange;
    bool asked;  // the intent reached the actor (its runtime was woken)
  };
  const Case cases[] = {
      {"the actor's ingress is closed", [](StopDoorWorld& w) { w.gates->close(); }, false},
      {"the policy channel is closed", [](StopDoorWorld& w) { w.policy_rx.reset(); }, false},
      {"no reply ticket can be minted", [](StopDoorWorld& w) { w.replies->close(); }, false},
      {"the reply channel closes unanswered", [](StopDoorWorld& w) { w.answer(std::nullopt, {}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopDoorWorld w;
    c.arrange(w);
    const stream_mgr::StopOutcome outcome = stop_through(w.capability());
    EXPECT_EQ(outcome.remaining, (std::vector<std::string>{"Left", "Right"}));
    EXPECT_EQ(outcome.stopped, 0U);
    EXPECT_FALSE(outcome.complete);
    const auto warned = w.log.warnings();
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0], "actor Stop could not close every extra stream remaining=\"Left, Right\" stopped=0");
    EXPECT_EQ(w.wake->count(), c.asked ? 1U : 0U);
  }
}

// The actor's answer, by label: the rows after the stop name what it left
// open, the rows before name a stream that ended meanwhile.
TEST(HostStopThroughTheCapability, TheActorsAnswerIsReportedByLabel) {
  struct Case {
    const char* what;
    std::vector<Row> after;
    std::uint64_t stopped;
    std::vector<std::uint32_t> left_open;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {"everything stopped", {row(0, "Main")}, 2, {}, {}},
      {"only the primary left", {row(0, "Main")}, 2, {0}, {}},
      {"one left open, moved meanwhile", {row(0, "Main"), row(5, "Right, moved")}, 1, {5}, {"Right, moved"}},
      {"one left open that ended meanwhile", {row(0, "Main")}, 1, {3}, {"Left"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopDoorWorld w;
    hc::outcome::StopFinished reply;
    reply.stopped = c.stopped;
    for (const auto sid : c.left_open) reply.remaining.push_back(StreamId{sid});
    w.answer(reply, c.after);
    const stream_mgr::StopOutcome outcome = stop_through(w.capability());
    EXPECT_EQ(outcome.remaining, c.remaining);
    EXPECT_EQ(outcome.stopped, c.stopped);
    EXPECT_EQ(outcome.complete, c.remaining.empty());
    EXPECT_EQ(w.log.warnings().size(), c.remaining.empty() ? 0U : 1U);
    EXPECT_EQ(w.wake->count(), 1U);
  }
}

// A stop made from a task of the host's own runtime would park the thread
// the actor's answer may need: it is refused as a fault.
TEST(HostStopThroughTheCapability, ACallFromTheHostsRuntimeIsAFault) {
  StopDoorWorld w;
  w.gates->close();  // were the call let through, it would come back at once rather than hang
  const host_control_facade::HostStopCapability cap = w.capability();
  try {
    w.runtime.block_on([](const host_control_facade::HostStopCapability& c) -> rt::Task<void> {
      (void)stop_through(c);
      co_return;
    }(cap));
    ADD_FAILURE() << "the stop ran on the host's runtime";
  } catch (const rt::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("from a task of the host's runtime"), std::string::npos) << p.what();
  }
}

// While no reference host serves (none has installed its capability) the
// stop has nothing to stop with. It says so: nothing stopped, and whatever
// the stream registry still lists is named as still open, which is then no
// success.
TEST(HostStopReferenceMode, TheStopSaysWhatItStoppedAndWhatIsStillOpen) {
  const RecordedLog log;
  stream_mgr::testing::reset();
  if (host_control_facade::selected_mode() == HostControlMode::Actor) {
    GTEST_SKIP() << "the actor mode is selected in this process";
  }
  stream_mgr::register_primary(stream_mgr::SourceSel::display(1), "Display 1");
  // Before a mode is selected the host stop acts as the reference mode's.
  stream_mgr::StopOutcome outcome = stop_extra_streams();
  EXPECT_TRUE(outcome.complete) << "only the primary: nothing to stop";
  EXPECT_EQ(outcome.stopped, 0U);
  EXPECT_TRUE(outcome.remaining.empty());
  EXPECT_EQ(log.count("host Stop ok=true stopped=0"), 1U);

  {
    platform::env::ScopedVar reference(std::string(host_control_facade::kModeVariable), "reference");
    ASSERT_EQ(host_control_facade::select_host_control_mode(), HostControlMode::Reference);
  }
  stream_mgr::StreamDesc extra;
  extra.sid = stream_mgr::StreamId(2);
  extra.source = stream_mgr::SourceSel::window(42);
  extra.label = "Notes";
  extra.state = stream_mgr::StreamState::active();
  stream_mgr::testing::insert_row(extra);
  outcome = stop_extra_streams();
  EXPECT_FALSE(outcome.complete) << "a stream it did not stop is no success";
  EXPECT_EQ(outcome.stopped, 0U);
  EXPECT_EQ(outcome.remaining, std::vector<std::string>{"Notes"});
  EXPECT_EQ(log.count("host Stop ok=false stopped=0 remaining=\"Notes\""), 1U);
  EXPECT_EQ(stream_mgr::extra_stream_count(), 1U) << "the answer matches the registry";
  EXPECT_EQ(extra_stream_labels(), std::vector<std::string>{"Notes"});
  stream_mgr::testing::reset();
}

// A reference host's streams over scripted chains, and the capability its
// serving installs while it serves (removed again when the world ends).
struct ReferenceWorld {
  ReferenceWorld() {
    stream_mgr::testing::reset();
    stream_mgr::register_primary(stream_mgr::SourceSel::display(1), "Display 1");
  }
  ~ReferenceWorld() {
    if (installed) host_control_facade::local_host_controls().remove_reference(installed.get());
    stream_mgr::testing::reset();
  }
  ReferenceWorld(const ReferenceWorld&) = delete;
  ReferenceWorld& operator=(const ReferenceWorld&) = delete;

  // Opens an extra stream labelled `label` on window `window`; its id.
  std::uint32_t open(std::uint32_t window, const std::string& label) {
    const auto sid = manager->open_stream_ticketed(stream_mgr::SourceSel::window(window), label, 8'000'000,
                                                   stream_mgr::StreamOwner{7, 1}, stream_mgr::stop_state(), false);
    EXPECT_TRUE(sid.has_value()) << label;
    return sid ? sid->value() : 0;
  }
  void install() {
    installed = std::make_shared<const host_control_facade::ReferenceStopCapability>(
        host_control_facade::ReferenceStopCapability{
            .stop = [manager = manager] { return manager->stop_extra_streams_authoritative(); },
            .labels = [] { return registry_labels(); }});
    ASSERT_TRUE(host_control_facade::local_host_controls().install_reference(installed));
  }

  RecordedLog log;
  std::shared_ptr<stream_mgr::testing::FakeChains> chains = std::make_shared<stream_mgr::testing::FakeChains>();
  std::shared_ptr<stream_mgr::StreamManager> manager =
      std::make_shared<stream_mgr::StreamManager>(chains, std::make_shared<stream_mgr::testing::FakeRoutes>(),
                                                  std::make_shared<stream_mgr::testing::FakeBackend>(chains));
  std::shared_ptr<const host_control_facade::ReferenceStopCapability> installed;
};

void select_reference() {
  platform::env::ScopedVar reference(std::string(host_control_facade::kModeVariable), "reference");
  ASSERT_EQ(host_control_facade::select_host_control_mode(), HostControlMode::Reference);
}

// The tray's stop in the reference mode: through the serving host's
// capability it closes the extra streams and says what it closed and what
// it could not; with none installed it closes nothing and names what is open.
TEST(HostStopReferenceCapability, TheServingHostsStreamsAreClosedAndReported) {
  select_reference();
  struct Case {
    const char* what;
    bool installed;
    bool stuck;  // the second stream's chain does not end
    std::size_t stopped;
    std::vector<std::string> remaining;
    std::size_t left_open;
  };
  const Case cases[] = {
      {"installed: both close", true, false, 2, {}, 0},
      {"installed: one chain does not end", true, true, 1, {"Right"}, 1},
      {"none installed: nothing is stopped", false, false, 0, {"Left", "Right"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceWorld w;
    (void)w.open(42, "Left");
    const std::uint32_t right = w.open(43, "Right");
    if (c.stuck) w.chains->stuck.insert(right);
    if (c.installed) w.install();
    const stream_mgr::StopOutcome outcome = stop_extra_streams();
    EXPECT_EQ(outcome.stopped, c.stopped);
    EXPECT_EQ(outcome.remaining, c.remaining);
    EXPECT_EQ(outcome.complete, c.remaining.empty());
    EXPECT_EQ(stream_mgr::extra_stream_count(), c.left_open) << "the answer matches the registry";
    EXPECT_EQ(w.log.count("host Stop ok=" + std::string(c.remaining.empty() ? "true" : "false") +
                          " stopped=" + std::to_string(c.stopped)),
              1U);
  }
}

// The tray's list in the reference mode: the serving host's extra streams
// with their state, else the registry's labels.
TEST(HostStopReferenceCapability, TheServingHostsStreamsAreListedWithTheirState) {
  select_reference();
  const platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "6");
  struct Case {
    const char* what;
    bool installed;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"installed", true, {"Left", "Middle (failed: capture producer exited)", "Right (stopping)"}},
      {"none installed", false, {"Left", "Middle", "Right"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceWorld w;
    (void)w.open(42, "Left");
    const std::uint32_t middle = w.open(43, "Middle");
    const std::uint32_t right = w.open(44, "Right");
    ASSERT_TRUE(w.manager->mark_failed_inner(stream_mgr::StreamId(middle), "capture producer exited", std::nullopt));
    w.chains->stuck.insert(right);
    ASSERT_TRUE(w.manager->close_stream_inner(stream_mgr::StreamId(right), std::nullopt, false, 0));
    if (c.installed) w.install();
    EXPECT_EQ(extra_stream_labels(), c.labels);
  }
}

// One serving holds the reference controls at a time; letting go of a
// capability that is not the one held changes nothing.
TEST(HostStopReferenceCapability, OneServingHoldsTheControlsUntilItLetsGo) {
  select_reference();
  auto& controls = host_control_facade::local_host_controls();
  const auto first = std::make_shared<const host_control_facade::ReferenceStopCapability>();
  const auto second = std::make_shared<const host_control_facade::ReferenceStopCapability>();
  ASSERT_TRUE(controls.install_reference(first));
  const auto refused = controls.install_reference(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reference local controls are already installed");
  EXPECT_EQ(host_control_facade::reference_stop(), first);
  controls.remove_reference(second.get());
  EXPECT_EQ(host_control_facade::reference_stop(), first);
  controls.remove_reference(first.get());
  EXPECT_EQ(host_control_facade::reference_stop(), nullptr);
  EXPECT_TRUE(controls.install_reference(second)) << "the next serving installs its own";
  controls.remove_reference(second.get());
}

TEST(HostStopReferenceCapabilityInTheActorMode, TheReferenceControlsAreRefused) {
  {
    platform::env::ScopedVar actor(std::string(host_control_facade::kModeVariable), "actor");
    ASSERT_EQ(host_control_facade::select_host_control_mode(), HostControlMode::Actor);
  }
  const auto refused = host_control_facade::local_host_controls().install_reference(
      std::make_shared<const host_control_facade::ReferenceStopCapability>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reference local controls refuse the selected Actor composition");
  EXPECT_EQ(host_control_facade::reference_stop(), nullptr);
}

}  // namespace
}  // namespace tavric_host::host_stop
