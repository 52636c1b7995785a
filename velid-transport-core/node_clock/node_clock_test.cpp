/*
 * Checks how a node's hybrid logical clock starts from the mark saved in hlc.mark, how the docs
 * store's clock refuses and logs, and what the health task reports. Most tests simulate time twice
 * over: a ManualClock supplies the wall time, while a virtual-time runtime makes sleeps pass at
 * once and measures them exactly. The fixture sends log records to a recording receiver, so log
 * lines are asserted like return values. The last test uses the real clock and a real worker
 * thread instead, because it is about blocking.
 */
#include "velid-transport-core/node_clock/node_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include "platform/docs/store.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"

namespace velid_transport_core::node_clock {
namespace {

using namespace std::chrono_literals;
using hlc::testing::ManualClock;
using platform::log::testing::RecordingReceiver;
namespace rt = platform::runtime;

// In microseconds, like the timestamps and marks compared with it: adding 1'500'000 means 1.5 s
// later.
constexpr std::uint64_t kWall = 1'700'000'000'000'000ULL;
// Has to follow the logged wording. If the two drift apart, the cases that expect no warning still
// pass and only the 2.5 s case fails.
constexpr std::string_view kBehind =
    "the wall clock is behind the last timestamp this node issued; the hybrid logical clock continues from that "
    "timestamp";

// The log receiver is global to the process, so it is installed before each test and reset after
// it; the scratch directory belongs to one test's fixture object.
class NodeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // A status without error figures that claims synchronization, which the health task judges
  // healthy.
  static clock::LocalClockStatus synced() {
    return {std::nullopt, std::nullopt, clock::LocalClockStatus::Sync::synchronized};
  }

  std::shared_ptr<RecordingReceiver> log_;
  test_support::ScratchDir dir_{"node-clock"};
};

// The 2 s limit is inclusive: a mark exactly 2 s ahead is waited for without a warning, while one
// 2.5 s ahead costs no wait but logs the warning.
TEST_F(NodeClockTest, StartWaitsForAMarkUpToTwoSecondsAheadAndContinuesFromAFartherOne) {
  struct Case {
    std::int64_t ahead_us;
    rt::Duration waited;
    bool warned;
  };
  for (const Case& c :
       {Case{0, 0s, false}, Case{1'500'000, 1500ms, false}, Case{2'000'000, 2s, false}, Case{2'500'000, 0s, true}}) {
    // A new receiver for each case, so the count at the end of the loop covers this case alone.
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
    const std::uint64_t mark = kWall + static_cast<std::uint64_t>(c.ahead_us);
    dir_.write("hlc.mark", std::to_string(mark));
    auto runtime = rt::Runtime::virtual_time();
    auto physical = std::make_shared<ManualClock>(kWall);
    // State goes in as parameters, which the coroutine frame copies; captures would stay in the
    // lambda object, which the coroutine does not keep alive.
    runtime.block_on([](std::filesystem::path dir, std::shared_ptr<ManualClock> physical, Case c,
                        std::uint64_t mark) -> rt::Task<void> {
      const rt::Instant before = rt::now();
      // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
      NodeClock::Options options{.physical = physical, .status = synced};
      std::optional<std::filesystem::path> where = dir;
      ClockSettings settings;
      auto nc = co_await NodeClock::start(settings, where, std::move(options));
      EXPECT_TRUE(nc.has_value());
      // ASSERT_TRUE would expand to a plain return, which a coroutine may not contain.
      if (!nc) co_return;
      EXPECT_EQ(rt::now() - before, c.waited) << c.ahead_us;
      // Waited or not, the first timestamp is one past the mark, even when mark and wall clock are
      // equal, so no timestamp up to the mark is issued twice.
      const std::uint64_t first = *nc->hlc()->try_now();
      EXPECT_EQ(first, mark + 1) << c.ahead_us;
    }(dir_.path(), physical, c, mark));
    EXPECT_EQ(log_->count(std::string(kBehind)), c.warned ? 1u : 0u) << c.ahead_us;
  }
}

TEST_F(NodeClockTest, AnUnreadableMarkStopsTheStartWithItsText) {
  for (const char* content : {"", "12a"}) {
    const std::string path = dir_.write("hlc.mark", content);
    auto runtime = rt::Runtime::virtual_time();
    auto r = runtime.block_on(NodeClock::start({}, dir_.path()));
    ASSERT_FALSE(r.has_value());
    // The reason is taken from load itself, so this pins only the text that start puts around it.
    EXPECT_EQ(r.error(), "cannot read the hybrid logical clock mark " + path + ": " +
                             hlc::HighWaterMark::load(path).error().message +
                             "; deleting the file restarts the clock from the wall clock");
  }
  // The file must go first, since a directory cannot be created over it. The reason for this
  // failure may come from the system, so only the start of the message is compared.
  std::filesystem::remove(dir_.path() / "hlc.mark");
  std::filesystem::create_directory(dir_.path() / "hlc.mark");
  auto runtime = rt::Runtime::virtual_time();
  auto r = runtime.block_on(NodeClock::start({}, dir_.path()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot read the hybrid logical clock mark ")) << r.error();
}

TEST_F(NodeClockTest, SwitchedOffOrInMemoryNeedsNoMark) {
  // Does not parse as a mark, so a start that read it would fail; the last check shows it was not
  // overwritten either.
  dir_.write("hlc.mark", "not a mark");
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::filesystem::path dir) -> rt::Task<void> {
    NodeClock::Options synced_only{.status = synced};
    std::optional<std::filesystem::path> where = dir;
    ClockSettings off_settings{.hlc_enabled = false};
    auto off = co_await NodeClock::start(off_settings, where, std::move(synced_only));
    EXPECT_TRUE(off.has_value());
    EXPECT_EQ(off->hlc(), nullptr);
    EXPECT_EQ(off->docs(), nullptr);
    // Lets the spawned health task run its first tick before its result is read.
    co_await rt::sleep(1ms);
    EXPECT_EQ(off->health(), clock::ClockHealth::healthy()) << "the health task runs without the clock";

    auto physical = std::make_shared<ManualClock>(kWall);
    NodeClock::Options manual{.physical = physical, .status = synced};
    std::optional<std::filesystem::path> nowhere;
    ClockSettings settings;
    auto memory = co_await NodeClock::start(settings, nowhere, std::move(manual));
    EXPECT_TRUE(memory.has_value());
    // Exactly the wall clock, not one more: without a directory there is no mark to stay above.
    EXPECT_EQ(*memory->hlc()->try_now(), kWall);
  }(dir_.path()));
  EXPECT_EQ(dir_.read("hlc.mark"), "not a mark");
}

TEST_F(NodeClockTest, DocsClockSharesOneWarningAMinuteAndBoundsTheFuture) {
  auto physical = std::make_shared<ManualClock>(kWall);
  auto hlc = std::make_shared<hlc::Hlc>(
      hlc::Hlc(physical, 500ms, 0)
          .with_reservation(std::make_shared<hlc::HighWaterMark>(dir_.path() / "hlc.mark"), 0, 1s));
  DocsClock docs(hlc, physical);
  EXPECT_EQ(docs.max_future_shift(), 1'000'000u);

  // The first value is 1 microsecond past the bound. All five refusals fall within the same minute
  // of the manual clock, so one line is logged.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(docs.observe(kWall + 1'000'001 + i));
  EXPECT_EQ(log_->count("refused a remote docs entry"), 1u);

  // A directory under this name makes saving the mark fail, so now returns an error; once it is
  // removed, the same clock works again.
  std::filesystem::create_directory(dir_.path() / "hlc.mark.tmp");
  auto failed = docs.now();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("clock unavailable: ")) << failed.error();
  EXPECT_EQ(log_->count("cannot issue a hybrid logical clock timestamp"), 0u) << "the limiter is shared";

  // A full minute lets one more warning through. The failing now uses it up, so the refusal after
  // it stays silent and its count remains 1.
  physical->advance(60s);
  EXPECT_FALSE(docs.now().has_value());
  EXPECT_EQ(log_->count("cannot issue a hybrid logical clock timestamp"), 1u);
  EXPECT_FALSE(docs.observe(~std::uint64_t{0}));
  EXPECT_EQ(log_->count("refused a remote docs entry"), 1u);
  std::filesystem::remove(dir_.path() / "hlc.mark.tmp");
  EXPECT_TRUE(docs.now().has_value());
  // Equal to the wall clock after the 60 s advance, so no longer in the future.
  EXPECT_TRUE(docs.observe(kWall + 60'000'000));
}

TEST_F(NodeClockTest, HealthTaskReportsStepsAndChangesFromItsFirstTick) {
  using Sync = clock::LocalClockStatus::Sync;
  auto runtime = rt::Runtime::virtual_time();
  auto physical = std::make_shared<ManualClock>(kWall);
  // The expected ages follow from maxerror growing by 500 microseconds a second: 2 s / 0.0005 =
  // 4000 s, and 3 s gives 6000 s.
  auto statuses = std::make_shared<std::deque<clock::LocalClockStatus>>(std::deque<clock::LocalClockStatus>{
      {std::nullopt, std::nullopt, Sync::synchronized},
      {2s, std::nullopt, Sync::synchronized},
      {2s, std::nullopt, Sync::synchronized},
      {3s, std::nullopt, Sync::synchronized},
      {std::nullopt, std::nullopt, Sync::unknown},
  });
  auto cell = std::make_shared<HealthCell>();
  runtime.block_on([](std::shared_ptr<ManualClock> physical, std::shared_ptr<HealthCell> cell,
                      std::shared_ptr<std::deque<clock::LocalClockStatus>> statuses) -> rt::Task<void> {
    auto source = [statuses] {
      auto s = statuses->front();
      // The last status is kept and repeated, so the queue never runs empty however often the task
      // asks.
      if (statuses->size() > 1) statuses->pop_front();
      return s;
    };
    rt::AbortOnDrop<void> task(rt::spawn(health_task(500ms, physical, cell, source)));
    co_await rt::sleep(1ms);  // the first tick runs at once
    EXPECT_EQ(cell->get(), clock::ClockHealth::healthy());
    // Ten seconds back, made after the first tick so that the task has an earlier reading to
    // compare with.
    physical->step_wall(-10'000'000);
    co_await rt::sleep(60s);
    EXPECT_EQ(cell->get().kind, clock::ClockHealth::Kind::degraded);
    co_await rt::sleep(180s);
  }(physical, cell, statuses));
  // Text fields are printed quoted. The second "maxerror 2s" assessment logs nothing.
  const std::vector<std::string> want = {
      R"(clock health changed from="Unknown" to="Healthy")",
      R"(the wall clock stepped backward by="10s")",
      R"(clock health degraded reason="maxerror 2s suggests no time-daemon update for ~4000s")",
      R"(clock health detail changed to="Degraded { reason: \"maxerror 3s suggests no time-daemon update for ~6000s\" }")",
      R"(clock health changed from="Degraded { reason: \"maxerror 3s suggests no time-daemon update for ~6000s\" }" to="Unknown")",
  };
  // Compares the whole log in order, so an extra line for a repeated status fails too.
  EXPECT_EQ(log_->lines(), want);
}

// The store's writer thread is the only caller of now: a clock that must
// wait half a second holds that thread, and runtime tasks keep running.
TEST_F(NodeClockTest, AWaitingNowParksNoRuntimeWorker) {
  auto physical = std::make_shared<hlc::SystemClock>();
  auto hlc = std::make_shared<hlc::Hlc>(physical, 500ms, 0);
  // One second ahead less the 500 ms the clock allows leaves about 500 ms to wait.
  ASSERT_TRUE(hlc->observe(physical->wall_micros() + 1'000'000).has_value());  // now must wait ~500 ms
  auto docs = std::make_shared<DocsClock>(hlc, physical);
  auto store = *platform::docs::Store::open({.clock = docs});
  auto doc = *store->create_namespace();
  const auto author = *store->default_author();

  // With a single worker, a wait that held it would keep the other task from finishing.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  runtime.block_on([](platform::docs::Doc doc, platform::docs::AuthorId author) -> rt::Task<void> {
    // The blocking closure and the other task both refer to locals of this coroutine, so both must
    // be awaited before it returns.
    std::atomic<bool> write_done{false};
    const auto started = std::chrono::steady_clock::now();
    auto write = rt::spawn_blocking([&] {
      const std::uint8_t key[] = {'k'};
      auto e = doc.set(author, key, key);
      write_done = true;
      return e.has_value();
    });
    // Runs on the one worker while the write waits for the clock.
    auto other = rt::spawn([](std::atomic<bool>* done) -> rt::Task<bool> {
      // A hundred yields take far less than the wait, so the flag should still be false
      // afterwards.
      for (int i = 0; i < 100; ++i) co_await rt::yield_now();
      co_return !done->load();
    }(&write_done));
    EXPECT_TRUE(*co_await other) << "a task on the only worker finished while the write waited";
    EXPECT_TRUE(*co_await write);
    // Below 500 ms because the time spent opening the store has already used up part of the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  }(doc, author));
}

}  // namespace
}  // namespace velid_transport_core::node_clock
