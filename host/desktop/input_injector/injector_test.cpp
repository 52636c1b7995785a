/*
 * Checks the folding of bursts, its running log summary, and the injector's thread from a sink's
 * offer to what the platform receives. The tests of bursts and of a full queue share one scheme:
 * start the thread, hold it inside a first post at a shut gate, queue input behind it, open the
 * gate, wait for a known final post and compare. The gate's state is shared by the test's and the
 * injector's threads under one mutex. The gate has to open before the injector is dropped, since
 * dropping it joins a thread that may still be waiting there.
 */
#include "host/desktop/input_injector/injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/desktop/input_dispatch/testing/scripted_backend.h"
#include "host/desktop/input_mac/mac_input_dispatch.h"
#include "host/platform/input_telemetry/counters.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

namespace tavric_host::input {
namespace {

using input_dispatch::testing::ScriptedBackend;
using M = ClientMessage;
using namespace std::chrono_literals;
namespace tel = input_telemetry;
namespace cg_events = platform::mac::coregraphics;

ClientMessage pmove(double x = 1) { return ClientMessage(M::PointerMove{x, 1, 2, 2}); }
ClientMessage pbutton(std::uint32_t b, std::uint32_t s) { return ClientMessage(M::PointerButton{b, s}); }
ClientMessage key(std::uint32_t c, std::uint32_t s) { return ClientMessage(M::Key{c, s}); }
InjectorItem raw(ClientMessage m, std::uint64_t stamp) {
  return InjectorItem{InjectorItem::Input{std::move(m), stamp}};
}
// The generation and stamp are what the fold compares; with a button the batch holds two
// operations and no longer counts as moves alone.
InjectorItem moves(std::uint32_t gen, std::uint64_t stamp, bool with_button = false) {
  std::vector<ClientMessage> ops;
  ops.push_back(pmove());
  if (with_button) ops.push_back(pbutton(272, 1));
  return InjectorItem{RoutedPointerBatch{std::move(ops), 1, gen, false, stamp}};
}

// What a kept list is, in short: "mv@stamp x", "b272@1", "batch gen@stamp".
std::vector<std::string> shape(const std::vector<InjectorItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* i = std::get_if<InjectorItem::Input>(&item.value)) {
      std::string s = ScriptedBackend::text_of(i->message) + "@" + std::to_string(i->stamp);
      // A move's text carries no position, so x is added here: it tells which of two folded moves
      // was kept.
      if (const auto* m = i->message.get_if<M::PointerMove>()) s += " " + std::to_string(static_cast<int>(m->x));
      out.push_back(s);
    } else if (const auto* b = std::get_if<RoutedPointerBatch>(&item.value)) {
      out.push_back("batch " + std::to_string(b->confirm_gen) + "@" + std::to_string(b->stamp) + " n" +
                    std::to_string(b->ops.size()));
    }
  }
  return out;
}

TEST(CoalesceBurst, FoldsOnlyConsecutiveMovesOfOneStampOrRoute) {
  struct Case {
    const char* name;
    std::vector<InjectorItem> (*burst)();
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a later move of one stamp replaces the earlier; a button stays between",
       [] {
         std::vector<InjectorItem> v;
         v.push_back(raw(pmove(1), 1));
         v.push_back(raw(pmove(2), 1));
         v.push_back(raw(pbutton(272, 1), 1));
         v.push_back(raw(pmove(4), 1));
         return v;
       },
       {"mv@1 2", "b272 1@1", "mv@1 4"}},
      {"moves of two stamps are both kept",
       [] {
         std::vector<InjectorItem> v;
         v.push_back(raw(pmove(1), 1));
         v.push_back(raw(pmove(2), 2));
         return v;
       },
       {"mv@1 1", "mv@2 2"}},
      {"move batches of one route fold; another confirm generation or a button does not",
       [] {
         // Five batches leave four: the first two share generation 1 and stamp 1 and fold, the
         // button batch does not take the place of the move batch before it, and the last follows
         // a batch with a button.
         std::vector<InjectorItem> v;
         v.push_back(moves(1, 1));
         v.push_back(moves(1, 1));
         v.push_back(moves(2, 1));
         v.push_back(moves(2, 1, true));
         v.push_back(moves(2, 1));
         return v;
       },
       {"batch 1@1 n1", "batch 2@1 n1", "batch 2@1 n2", "batch 2@1 n1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(coalesce_burst(c.burst())), c.kept) << c.name;
}

class LogTest : public ::testing::Test {
 protected:
  // The receiver is installed process-wide, so each test of this fixture starts with a new one and
  // TearDown puts the global state back.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

using CoalescingSummaryTest = LogTest;

TEST_F(CoalescingSummaryTest, EveryTwoHundredFortiethBurstLogsAndStartsOver) {
  CoalescingSummary summary;
  summary.note(5, 2);
  for (int i = 0; i < 238; ++i) summary.note(1, 1);
  EXPECT_EQ(log_->count("input: pmove coalescing"), 0U);
  summary.note(3, 2);
  ASSERT_EQ(log_->count("input: pmove coalescing"), 1U);
  // Folded away: 5 - 2 = 3 from the first burst, 0 from the 238 single ones and 3 - 2 = 1 from the
  // last, 4 together; the largest burst held 5.
  EXPECT_EQ(log_->lines().back(), "input: pmove coalescing coalesced_away=4 burst_max=5");
  for (int i = 0; i < 240; ++i) summary.note(1, 1);
  // The totals began again from zero, and a burst of one item does not raise burst_max.
  EXPECT_EQ(log_->lines().back(), "input: pmove coalescing coalesced_away=0 burst_max=0");
}

// A scripted backend whose first post waits for the test's gate, so the
// queue can be filled behind it; every post is announced.
struct GatedWorld {
  // Guards the gate and the record of posts; the injector's thread writes the record in pass while
  // the test's thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t posts = 0;
  std::vector<std::string> posted;  // every post, kept under `mu`
  // Borrowed: the unique_ptr the factory hands out owns the backend, so this is valid only while
  // that backend lives, and null until the factory has run.
  ScriptedBackend* backend = nullptr;

  BackendFactory factory() {
    return [this] {
      auto b = std::make_unique<ScriptedBackend>();
      backend = b.get();
      // Runs on a post, so a shut gate blocks the injector's thread inside the platform call, as a
      // slow platform would.
      b->answer = [this](const std::string& text) {
        pass(text);
        return input_dispatch::DispatchOutcome::Applied;
      };
      return b;
    };
  }
  // Counts a post and waits at the gate while it is shut.
  void pass(const std::string& text) {
    // The post is recorded before the wait, so a test can see that the thread has arrived while it
    // is still held. Waiting gives up the mutex, which lets release take it; once open, later
    // posts pass straight through.
    std::unique_lock lock(mu);
    ++posts;
    posted.push_back(text);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_posts(std::size_t n) {
    // The 10-second limit turns a stuck thread into a failed test instead of a hang. The
    // comparison is at least n because further posts may arrive before this thread wakes.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return posts >= n; })) << "posts seen: " << posts;
  }
  // Waits until `text` is the latest post.
  void wait_last(const std::string& text) {
    // Name the burst's final post here: were another to follow it, the match could be gone before
    // this thread looked.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !posted.empty() && posted.back() == text; })) << posts;
  }
  std::size_t posted_count(const std::string& text) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(posted.begin(), posted.end(), text));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Shut again, with nothing counted, for a new thread.
  void shut() {
    // Called between two injectors, after the earlier thread has been joined, so no post is lost
    // from the record.
    std::lock_guard lock(mu);
    open = false;
    posts = 0;
    posted.clear();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return backend->seen;
  }
};

class InjectorTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    stream_mgr::testing::reset();
    platform::mac::coregraphics::testing::reset();
    platform::mac::coregraphics::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}, .main = true});
  }
  void start(InjectorOptions options = {}) {
    if (!options.backend) options.backend = world_.factory();
    injector_ = Injector::spawn(authority_, std::move(options));
  }
  // Holds the thread inside its first post of a move.
  void hold_thread() {
    // Once the post is seen, the move has left the queue, so all 1,024 places are free and
    // whatever is queued next waits together as one burst.
    ASSERT_EQ(injector_->sink().send(pmove()), EnqueueOutcome::Queued);
    world_.wait_posts(1);
  }
  void TearDown() override {
    // Open the gate first: reset joins the thread, which would otherwise wait in pass forever.
    world_.release();
    injector_.reset();
    LogTest::TearDown();
  }

  // Members are destroyed in reverse order, so the authority and the gate outlive the injector
  // that refers to them.
  input_authority::Authority authority_;
  GatedWorld world_;
  std::shared_ptr<Injector> injector_;
};

TEST_F(InjectorTest, AFullQueueDropsAMoveRefusesUnderAnAdmissionAndOtherwiseWaits) {
  std::promise<void> blocked;
  start({.on_block = [&] { blocked.set_value(); }});
  hold_thread();
  InputSink sink = injector_->sink();
  // Exactly fills the queue, since the held move no longer takes a place in it.
  for (std::size_t i = 0; i < kInjectorQueue; ++i) ASSERT_EQ(sink.send(key(30, i % 2)), EnqueueOutcome::Queued) << i;

  const auto dropped = tel::value(tel::Counter::QueueDroppedFull);
  EXPECT_EQ(sink.send(pmove()), EnqueueOutcome::Coalesced);
  EXPECT_EQ(tel::value(tel::Counter::QueueDroppedFull), dropped + 1);

  auto live = std::make_shared<std::atomic<bool>>(true);
  int waits = 0;
  InputSink admitted = sink.with_control_admission(
      live,
      [] {
        return AdmissionVerdict{1, AdmissionVerdict::kAdmit};
      },
      [&] { ++waits; });
  // The probe admits and liveness is true, so a full queue refuses at once and calls on_wait,
  // instead of blocking the session.
  EXPECT_EQ(admitted.send(key(31, 1)), EnqueueOutcome::DeadlineExpired);
  EXPECT_EQ(waits, 1);

  // Sent from another thread because it blocks; this one has to stay free to open the gate.
  auto waiting = std::async(std::launch::async, [&] { return sink.send(key(32, 1)); });
  // on_block has run by then, so the producer has found the queue full; with the gate still shut
  // nothing can make room before the check.
  blocked.get_future().wait();
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready) << "a key waits for room";
  world_.release();
  EXPECT_EQ(waiting.get(), EnqueueOutcome::Queued);
}

TEST_F(InjectorTest, ABurstPostsOneMovePerStampBetweenOtherInput) {
  start();
  hold_thread();
  InputSink sink = injector_->sink();
  ASSERT_EQ(sink.send(pmove(2)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(pmove(3)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(pbutton(272, 1)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(pmove(5)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(key(30, 1)), EnqueueOutcome::Queued);  // the last post: everything before is in
  world_.release();
  world_.wait_posts(5);
  std::vector<std::string> seen = world_.seen();
  std::erase_if(seen, [](const std::string& s) { return s.starts_with("disp"); });  // the aim, where posted
  // Moves read alike here, so this proves their number and order; which one survived is checked by
  // x in the CoreGraphics test.
  EXPECT_EQ(seen, (std::vector<std::string>{"mv", "mv", "b272 1", "mv", "k30 1"}));
}

// A slow platform never makes the pointer trail a backlog: the thousand
// moves queued behind one post are one burst, and the platform sees the
// newest of them only.
TEST_F(InjectorTest, AThousandMovesQueuedBehindASlowPostReachThePlatformAsOne) {
  start();
  hold_thread();
  InputSink sink = injector_->sink();
  // With the key these are 1,001 items, under the limit of 1,024, so none is dropped for want of
  // room and the fold alone accounts for the result.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sink.send(pmove(10 + i)), EnqueueOutcome::Queued) << i;
  ASSERT_EQ(sink.send(key(30, 1)), EnqueueOutcome::Queued);
  world_.release();
  world_.wait_last("k30 1");
  EXPECT_EQ(world_.posted_count("mv"), 2U) << "the held move and one for the burst";
}

// The macOS backend itself, posting into the CoreGraphics recorder, behind
// the world's gate: its dispatches are counted and wait while the gate is
// shut, so input can be queued behind the first one.
class GatedMac final : public input_dispatch::InputDispatch {
 public:
  GatedMac(input_mac::MacInputDispatch mac, GatedWorld& world) : mac_(std::move(mac)), world_(world) {}
  input_dispatch::DispatchOutcome dispatch(const ClientMessage& m) override {
    // The gate stands before the real dispatch, so a post the world has counted may not have
    // reached the recorder yet; a test has to join the thread before it reads the recorder.
    world_.pass(ScriptedBackend::text_of(m));
    return mac_.dispatch(m);
  }
  input_dispatch::DispatchOutcome dispatch_with_target(const ClientMessage& m,
                                                       const control::AimResolution& aim) override {
    world_.pass(ScriptedBackend::text_of(m));
    return mac_.dispatch_with_target(m, aim);
  }
  input_dispatch::DispatchOutcome dispatch_gnome_window(const ClientMessage& m) override {
    return mac_.dispatch_gnome_window(m);
  }
  input_dispatch::ResizeResult resize_gnome_window(std::uint64_t w, std::uint32_t width,
                                                   std::uint32_t height) override {
    return mac_.resize_gnome_window(w, width, height);
  }
  bool raw_focus_barrier() override { return mac_.raw_focus_barrier(); }
  bool is_supported(const ClientMessage& m) override { return mac_.is_supported(m); }
  input_dispatch::DispatchOutcome raise(const control::AimResolution& aim) override { return mac_.raise(aim); }
  input_dispatch::DispatchOutcome make_reachable(control::AimResolution& aim) override {
    return mac_.make_reachable(aim);
  }
  input_dispatch::ResizeResult resize(const control::AimResolution& aim, std::uint32_t width,
                                      std::uint32_t height) override {
    return mac_.resize(aim, width, height);
  }
  void note_window_resize(const control::AimResolution& aim, std::uint32_t sid, std::uint32_t width,
                          std::uint32_t height) override {
    mac_.note_window_resize(aim, sid, width, height);
  }

 private:
  input_mac::MacInputDispatch mac_;
  GatedWorld& world_;
};

// What the platform was given: the recorder's events in short ("move 1920",
// "drag 4800", "down", "key"), the x of pointer events in points.
std::vector<std::string> posted_shape() {
  std::vector<std::string> out;
  for (const auto& e : cg_events::testing::posted()) {
    const auto x = std::to_string(static_cast<long long>(e.location.x));
    switch (e.type) {
      case cg_events::EventType::MouseMoved: out.push_back("move " + x); break;
      case cg_events::EventType::LeftMouseDragged: out.push_back("drag " + x); break;
      case cg_events::EventType::LeftMouseDown: out.push_back("down"); break;
      case cg_events::EventType::KeyDown: out.push_back("key"); break;
      // An unexpected kind still leaves an entry, so it fails an exact comparison rather than
      // going unseen.
      default: out.push_back("other " + std::to_string(static_cast<int>(e.type)));
    }
  }
  return out;
}

// The same coalescing with the macOS backend's own events: what reaches the
// platform from a burst queued behind a slow post is the last move of each
// stamp between other input, and a long run of moves is a handful of events.
TEST_F(InjectorTest, ABurstReachesTheCoreGraphicsRecorderCoalesced) {
  struct Case {
    const char* name;
    std::vector<double> xs;  // viewer x of each queued item; a negative one is a left press
    std::vector<std::string> posted;
    std::size_t at_most_moves;
  };
  std::vector<double> thousand;
  for (int i = 1; i <= 1000; ++i) thousand.push_back(i);
  // The viewer is 2 wide and the display 1920, so a unit of x is 960 points: the held move at 1
  // gives 960, 3 gives 2880, and 5 gives 4800, a drag because the left button is down. The move to
  // 2 would have been 1920.
  const Case cases[] = {
      {"move, move, press, move: the second, the press, the fourth",
       {2, 3, -1, 5},
       {"move 960", "move 2880", "down", "drag 4800", "key"},
       3},
      {"a thousand moves", thousand, {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cg_events::testing::reset_events();
    // An earlier case leaves the gate open; shut again, it holds the new thread's first move.
    world_.shut();
    start({.backend = [this]() -> std::unique_ptr<input_dispatch::InputDispatch> {
      auto mac = input_mac::MacInputDispatch::create();
      if (!mac) return nullptr;
      return std::make_unique<GatedMac>(std::move(*mac), world_);
    }});
    hold_thread();
    InputSink sink = injector_->sink();
    for (const double x : c.xs) ASSERT_EQ(sink.send(x < 0 ? pbutton(272, 1) : pmove(x)), EnqueueOutcome::Queued);
    ASSERT_EQ(sink.send(key(30, 1)), EnqueueOutcome::Queued);  // the last post: everything before is in
    world_.release();
    world_.wait_last("k30 1");
    injector_.reset();  // the thread has posted the key before it ends
    const auto got = posted_shape();
    // An empty list means the case is judged by its bound and its last two events.
    if (!c.posted.empty()) EXPECT_EQ(got, c.posted);
    const auto moves = std::count_if(
        got.begin(), got.end(), [](const std::string& s) { return s.starts_with("move") || s.starts_with("drag"); });
    EXPECT_LE(static_cast<std::size_t>(moves), c.at_most_moves);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "key");
    // The event before the key is the newest move, x 1000, not an earlier one from the run.
    if (c.posted.empty()) EXPECT_EQ(got.at(got.size() - 2), "move " + std::to_string(1000 * 960));
  }
}

// The same thread and backend on a real X display (a private Xvfb, selected
// as the host selects one): what the burst leaves reaches another client's
// window through XTest, and the pointer rests where the burst's last move
// put it.
class InjectorOnX : public InjectorTest {
 protected:
  void SetUp() override {
    InjectorTest::SetUp();
    auto started = platform::x11::PrivateServer::start({.width = 640, .height = 480});
    if (!started) {
      // Only a missing Xvfb skips; with the tool there, a server that fails to start is a failure.
      // Either way TearDown still runs and finds the optional members empty.
      if (!test_support::tool_available("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/packages.txt)";
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    selected_.emplace("TAVRIC_X11_DISPLAY", server_->display());
    app_.emplace(server_->display());
    // Covers x 100 to 300 and y 50 to 150, so the burst's moves land inside it.
    window_ = app_->window({100, 50, 200, 100}, 0xffffff);
    app_->map(window_);
    app_->listen(window_);
  }
  void TearDown() override {
    InjectorTest::TearDown();  // the thread ends before the display goes
    app_.reset();
    selected_.reset();
    server_.reset();
  }
  std::unique_ptr<platform::x11::PrivateServer> server_;
  std::optional<platform::env::ScopedVar> selected_;
  std::optional<platform::x11::TestClient> app_;
  std::uint32_t window_ = 0;
};

TEST_F(InjectorOnX, ABurstReachesAnXWindowThroughXTest) {
  using Kind = platform::x11::InputEvent::Kind;
  cg_events::testing::reset_events();
  start({.backend = [this]() -> std::unique_ptr<input_dispatch::InputDispatch> {
    auto mac = input_mac::MacInputDispatch::create();
    if (!mac) return nullptr;
    return std::make_unique<GatedMac>(std::move(*mac), world_);
  }});
  hold_thread();  // a move to the middle of the 640 × 480 screen, held
  InputSink sink = injector_->sink();
  // The viewer surface has the screen's own size, so positions map one to one.
  const auto at = [](double x, double y) { return ClientMessage(M::PointerMove{x, y, 640, 480}); };
  ASSERT_EQ(sink.send(at(110, 60)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(at(150, 80)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(pbutton(272, 1)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(pbutton(272, 0)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(key(30, 1)), EnqueueOutcome::Queued);
  ASSERT_EQ(sink.send(key(30, 0)), EnqueueOutcome::Queued);
  world_.release();
  world_.wait_last("k30 0");
  injector_.reset();  // every post is done
  // Reads until 300 ms pass with no event, so an extra one would also end up in the comparison.
  std::vector<platform::x11::InputEvent> got;
  while (auto e = app_->next_input(std::chrono::milliseconds(300))) got.push_back(*e);
  // A is X keycode 38; the window is at (100, 50).
  const std::vector<platform::x11::InputEvent> want = {{Kind::button_press, 1, 50, 30},
                                                       {Kind::button_release, 1, 50, 30},
                                                       {Kind::key_press, 38, 50, 30},
                                                       {Kind::key_release, 38, 50, 30}};
  // Positions are relative to the window: 150 - 100 = 50 and 80 - 50 = 30, the place of the second
  // move.
  EXPECT_EQ(got, want);
  EXPECT_EQ(app_->pointer(), (std::pair<std::int16_t, std::int16_t>{150, 80}));
  const auto posted = posted_shape();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "move 110"), 0) << "the burst's first move was folded";
}

TEST_F(InjectorTest, AdmissionStampsTheEpochItWasAdmittedUnder) {
  start();
  InputSink sink = injector_->sink();
  auto live = std::make_shared<std::atomic<bool>>(true);
  InputSink refused = sink.with_control_admission(
      live,
      [] {
        return AdmissionVerdict{1, 0};
      },
      [] {});
  EXPECT_EQ(refused.send(key(30, 1)), EnqueueOutcome::StaleAuthority);
  live->store(false);
  EXPECT_EQ(refused.send(key(30, 1)), EnqueueOutcome::Queued) << "an admission out of force defers to the authority";
  ASSERT_TRUE(authority_.quarantine(authority_.epoch(), "test"));
  EXPECT_EQ(sink.send(pmove()), EnqueueOutcome::StaleAuthority);
}

TEST_F(InjectorTest, RecoveryRunsOnTheThreadAndOnlyForTheQuarantinedEpoch) {
  start();
  // Opened at once: recover_bounded waits for the thread, and a post held at the gate would use up
  // its deadline.
  world_.release();
  InputSink sink = injector_->sink();
  EXPECT_EQ(sink.try_send_recovery(authority_.epoch(), nullptr, Clock::now() + 1s), EnqueueOutcome::StaleAuthority)
      << "input is admitted: nothing to recover";
  const std::uint64_t epoch = authority_.epoch();
  ASSERT_TRUE(authority_.quarantine(epoch, "test"));
  const auto r = injector_->recover_bounded(epoch, Clock::now() + 10s);
  EXPECT_EQ(r.kind, input_authority::Recovery::Kind::Recovered);
  EXPECT_TRUE(authority_.live());
  // The epoch has already been recovered, so asking again finds it out of date.
  EXPECT_EQ(injector_->recover_bounded(epoch, Clock::now() + 10s).kind, input_authority::Recovery::Kind::Superseded);
}

TEST_F(InjectorTest, RetirementWithNothingHeldQueuesNothing) {
  start();
  world_.release();
  EXPECT_EQ(injector_->issue_route_retirement(1, 1, authority_.epoch()), EnqueueOutcome::Coalesced);
  // An epoch other than the current one answers Superseded; the current one, with nothing held,
  // counts as retired.
  EXPECT_EQ(injector_->retire_route_bounded(1, 1, authority_.epoch() + 1, Clock::now() + 1s),
            input_authority::RetireAnswer::Superseded);
  EXPECT_EQ(injector_->retire_route_bounded(1, 1, authority_.epoch(), Clock::now() + 10s),
            input_authority::RetireAnswer::Retired);
}

TEST_F(InjectorTest, WithoutABackendEveryOfferIsDisconnected) {
  start({.backend = [] { return std::unique_ptr<input_dispatch::InputDispatch>(); }});
  InputSink sink = injector_->sink();
  // Joins the thread, so the answers below do not depend on how soon it ended by itself.
  injector_->shut_down();
  EXPECT_EQ(sink.send(key(30, 1)), EnqueueOutcome::Disconnected);
  // A closed queue is told apart from a full one, where a move would answer Coalesced.
  EXPECT_EQ(sink.send(pmove()), EnqueueOutcome::Disconnected);
}

}  // namespace
}  // namespace tavric_host::input
