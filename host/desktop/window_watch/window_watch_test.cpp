#include "host/desktop/window_watch/window_watch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::window_watch {
namespace {

namespace rt = platform::runtime;
using State = stream_mgr::StreamState;
using K = Applied::Kind;

// A stream table with the conditional transitions the stream manager makes.
class FakePorts final : public WatchPorts {
 public:
  std::uint32_t add(std::uint64_t window, State state, std::uint32_t gen = 1) {
    std::lock_guard lock(mu);
    const std::uint32_t sid = next_sid++;
    stream_mgr::StreamDesc d;
    d.source = stream_mgr::SourceSel::window(window);
    d.sid = stream_mgr::StreamId(sid);
    d.state = std::move(state);
    d.confirm_gen = gen;
    streams[sid] = d;
    return sid;
  }
  State state(std::uint32_t sid) {
    std::lock_guard lock(mu);
    return streams.at(sid).state;
  }

  std::vector<stream_mgr::StreamDesc> snapshot() override {
    std::lock_guard lock(mu);
    ++sweeps;
    if (sweep_throws) throw std::runtime_error("window server gone");
    std::vector<stream_mgr::StreamDesc> out;
    out.reserve(streams.size());
    for (const auto& [sid, d] : streams) out.push_back(d);
    return out;
  }
  WindowObservation observe(std::uint64_t window) override {
    std::lock_guard lock(mu);
    auto it = seen.find(window);
    return it == seen.end() ? WindowObservation{Missing{}} : it->second;
  }
  bool pause_if_gen(std::uint32_t sid, std::uint32_t gen, PauseReason reason) override {
    return move(sid, gen, State::Kind::Active, State::paused(static_cast<std::uint8_t>(reason)));
  }
  bool resume_to_starting_if_gen(std::uint32_t sid, std::uint32_t gen) override {
    return move(sid, gen, State::Kind::Paused, State::starting());
  }
  bool resume_active_if_gen(std::uint32_t sid, std::uint32_t gen) override {
    return move(sid, gen, State::Kind::Starting, State::active());
  }
  bool mark_failed_inner(std::uint32_t sid, const std::string& reason, std::uint32_t gen) override {
    std::lock_guard lock(mu);
    auto it = streams.find(sid);
    if (it == streams.end() || it->second.confirm_gen != gen) return false;
    const auto k = it->second.state.kind;
    if (k != State::Kind::Starting && k != State::Kind::Active && k != State::Kind::Paused) return false;
    it->second.state = State::failed(reason);
    return true;
  }
  std::uint64_t last_base_au_us(std::uint32_t sid) override {
    std::lock_guard lock(mu);
    return last_frame.contains(sid) ? last_frame[sid] : 0;
  }
  std::uint64_t wallclock_us() override { return wall; }
  AimRefresh refresh_aim_bounds(std::uint32_t sid, std::uint32_t gen, std::uint64_t, const ObservedRect& r) override {
    std::lock_guard lock(mu);
    auto it = streams.find(sid);
    if (it == streams.end() || it->second.confirm_gen != gen) return AimRefresh::NotApplicable;
    auto& known = aim[sid];
    if (known == r) return AimRefresh::Unchanged;
    known = r;
    return AimRefresh::Changed;
  }
  void advance_workspace() override { ++workspace_gen; }

  std::mutex mu;
  std::map<std::uint32_t, stream_mgr::StreamDesc> streams;
  std::map<std::uint64_t, WindowObservation> seen;
  std::map<std::uint32_t, std::uint64_t> last_frame;
  std::map<std::uint32_t, ObservedRect> aim;
  std::uint64_t wall = 10'000'000;
  std::uint32_t next_sid = 1;
  int workspace_gen = 0;
  int sweeps = 0;
  bool sweep_throws = false;

 private:
  bool move(std::uint32_t sid, std::uint32_t gen, State::Kind from, State to) {
    std::lock_guard lock(mu);
    auto it = streams.find(sid);
    if (it == streams.end() || it->second.confirm_gen != gen || it->second.state.kind != from) return false;
    it->second.state = std::move(to);
    return true;
  }
};

const ObservedRect kRect{10, 20, 800, 600};

TEST(WindowWatchApply, ObservationsAgainstStreamStates) {
  struct Case {
    const char* what;
    State before;
    WindowObservation seen;
    bool recent;
    Applied outcome;
    State::Kind after;
  };
  const std::vector<Case> cases = {
      {"visible paused resumes", State::paused(2), Visible{kRect}, false, Applied::of(K::Resuming),
       State::Kind::Starting},
      {"visible starting with frames goes active", State::starting(), Visible{kRect}, true, Applied::of(K::Resumed),
       State::Kind::Active},
      {"visible active refreshes the aim", State::active(), Visible{kRect}, true, Applied::moved(kRect),
       State::Kind::Active},
      {"visible starting without frames waits", State::starting(), Visible{kRect}, false, Applied::moved(kRect),
       State::Kind::Starting},
      {"hidden active pauses", State::active(), Hidden{PauseReason::Minimized}, false,
       Applied::paused(PauseReason::Minimized), State::Kind::Paused},
      {"hidden but frames within 2 s: not paused", State::active(), Hidden{PauseReason::NotVisible}, true,
       Applied::of(K::Nothing), State::Kind::Active},
      {"hidden paused with frames resumes fully", State::paused(2), Hidden{PauseReason::NotVisible}, true,
       Applied::of(K::Resumed), State::Kind::Active},
      {"hidden paused stays", State::paused(2), Hidden{PauseReason::NotVisible}, false, Applied::of(K::Nothing),
       State::Kind::Paused},
      {"missing fails", State::active(), Missing{}, false, Applied::of(K::Gone), State::Kind::Failed},
      {"unreadable does nothing", State::active(), Unreadable{}, false, Applied::of(K::Nothing), State::Kind::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePorts ports;
    const auto sid = ports.add(77, c.before);
    if (c.recent) ports.last_frame[sid] = ports.wall - 1'999'999;
    EXPECT_EQ(apply_observation(ports, {77, sid, 1}, c.seen), c.outcome);
    EXPECT_EQ(ports.state(sid).kind, c.after);
  }
}

TEST(WindowWatchApply, FramesOlderThanTwoSecondsOrFromTheFutureCountRight) {
  FakePorts ports;
  const auto sid = ports.add(77, State::active());
  ports.last_frame[sid] = ports.wall - 2'000'000;  // exactly 2 s: not recent
  EXPECT_EQ(apply_observation(ports, {77, sid, 1}, Hidden{}).kind, K::Paused);
  const auto later = ports.add(78, State::active());
  ports.last_frame[later] = ports.wall + 500;  // a clock step back: age 0
  EXPECT_EQ(apply_observation(ports, {78, later, 1}, Hidden{}).kind, K::Nothing);
}

TEST(WindowWatchApply, AStreamReopenedSinceTheSnapshotIsLeftAlone) {
  for (const WindowObservation& seen : std::vector<WindowObservation>{Visible{kRect}, Hidden{}, Missing{}}) {
    FakePorts ports;
    const auto sid = ports.add(77, State::paused(2), /*gen=*/2);
    EXPECT_EQ(apply_observation(ports, {77, sid, 1}, seen).kind, K::Nothing);
    EXPECT_EQ(ports.state(sid).kind, State::Kind::Paused);
  }
}

TEST(WindowWatchApply, RepeatedBoundsAreUnchanged) {
  FakePorts ports;
  const auto sid = ports.add(77, State::active());
  EXPECT_EQ(apply_observation(ports, {77, sid, 1}, Visible{kRect}).kind, K::Moved);
  EXPECT_EQ(apply_observation(ports, {77, sid, 1}, Visible{kRect}).kind, K::Unchanged);
}

TEST(WindowWatchRoutes, OnlyLiveWindowStreams) {
  FakePorts ports;
  ports.add(1, State::starting());
  ports.add(2, State::failed("x"));
  ports.add(3, State::stopping());
  ports.add(4, State::paused(1));
  auto rows = ports.snapshot();
  stream_mgr::StreamDesc display;
  display.source = stream_mgr::SourceSel::display(1);
  display.state = State::active();
  rows.push_back(display);
  const auto r = routes(rows);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (WatchRoute{1, 1, 1}));
  EXPECT_EQ(r[1], (WatchRoute{4, 4, 1}));
}

class PermitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(PermitTest, AStateChangeLogsEveryRouteAndRefreshesTheWorkspaceOnce) {
  FakePorts ports;
  const auto a = ports.add(10, State::active());
  const auto b = ports.add(11, State::active());
  ports.seen[10] = Visible{kRect};
  // Window 11 closed.
  Permit permit;
  const auto out = permit.apply(ports, poll_observe(ports));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].second.kind, K::Moved);
  EXPECT_EQ((*out)[1].second.kind, K::Gone);
  EXPECT_EQ(ports.workspace_gen, 1);
  EXPECT_EQ(log_->count("window watch"), 2u);
  EXPECT_EQ(ports.streams.at(b).state, State::failed("the captured window was closed"));

  // A later sweep no longer watches the failed stream, and a move alone
  // neither logs nor touches the workspace.
  ports.seen[10] = Visible{{11, 20, 800, 600}};
  const auto again = permit.apply(ports, poll_observe(ports));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].first.stream, a);
  EXPECT_EQ(ports.workspace_gen, 1);
  EXPECT_EQ(log_->count("window watch"), 2u);
}

TEST_F(PermitTest, AClosedPermitTouchesNothing) {
  FakePorts ports;
  const auto sid = ports.add(10, State::active());
  Permit permit;
  permit.close();
  EXPECT_EQ(permit.apply(ports, poll_observe(ports)), std::nullopt);
  EXPECT_EQ(ports.state(sid).kind, State::Kind::Active);
}

TEST_F(PermitTest, WatchTaskSweepsEverySecondUntilDropped) {
  auto ports = std::make_shared<FakePorts>();
  const auto sid = ports->add(10, State::active());
  ports->seen[10] = Visible{kRect};
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<FakePorts> p, std::uint32_t s) -> rt::Task<void> {
    {
      auto watch = WindowWatch::start(p);
      co_await rt::sleep(std::chrono::milliseconds(2500));  // ticks at 0, 1 and 2 s
      EXPECT_EQ(p->sweeps, 3);
      p->sweep_throws = true;
      co_await rt::sleep(std::chrono::seconds(1));
      EXPECT_EQ(p->sweeps, 4);
      p->sweep_throws = false;
      p->seen.erase(10);  // the window closes
    }
    // Dropped: the closed window no longer changes the stream.
    co_await rt::sleep(std::chrono::seconds(3));
    EXPECT_EQ(p->sweeps, 4);
    EXPECT_EQ(p->state(s).kind, State::Kind::Active);
  }(ports, sid));
  EXPECT_EQ(log_->count("window watch: sweep failed"), 1u);
}

TEST_F(PermitTest, WakeEndsTheTask) {
  auto ports = std::make_shared<FakePorts>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<FakePorts> p) -> rt::Task<void> {
    auto watch = WindowWatch::start(p);
    co_await rt::sleep(std::chrono::milliseconds(500));
    watch.wake();
    co_await rt::sleep(std::chrono::seconds(5));
    EXPECT_EQ(p->sweeps, 1);
  }(ports));
}

}  // namespace
}  // namespace tavric_host::window_watch
