#include "host/encode/av1_worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavric_host::av1_worker {
namespace {

constexpr std::uint64_t kInterval = 16'000;

// A platform on a virtual clock; what it answers is set by the test.
class FakeAdapter final : public Av1LoopAdapter {
 public:
  Av1Slot& slot() override { return slot_; }
  std::optional<Av1Work> accept_staged(Av1Work work) override {
    if (!accept) return std::nullopt;
    return work;
  }
  std::uint64_t current_generation() override { return gen; }
  bool producer_live() override { return live.load(); }
  bool codec_current() override { return codec.load(); }
  void clear_retained() override { ++cleared; }
  std::uint64_t last_stage_us() override { return last_stage.load(); }
  void set_last_stage_us(std::uint64_t us) override { last_stage = us; }
  std::uint64_t take_interval_us(const media_core::frame::Frame&) override { return kInterval; }
  std::uint64_t now_us() override { return now; }

  void stage(std::uint32_t fid, bool key, std::vector<media_core::frame::DamageRect> damage = {}) {
    media_core::frame::Frame f;
    f.width = 64;
    f.height = 32;
    f.damage_rects = std::move(damage);
    slot_.stage(key, now, kInterval, last_stage.load(), [&] { return Av1Work::normal(fid, std::move(f), key, gen); });
  }

  Av1Slot slot_;
  bool accept = true;
  std::uint64_t gen = 1;
  std::atomic<bool> live{true};
  std::atomic<bool> codec{true};
  int cleared = 0;
  std::atomic<std::uint64_t> last_stage{0};
  std::uint64_t now = 1'000'000;
};

class FakeBackend final : public EncoderBackend {
 public:
  bool prepare(const WorkerInput&) override { return ready; }
  SubmitOutcome submit(WorkerInput input) override {
    std::lock_guard lock(mu);
    submitted.push_back({input.fid, input.want_kf});
    gathered.push_back(input.gathered);
    damage.push_back(input.frame.damage_rects);
    cv.notify_all();
    return outcome;
  }
  void submit_failed(const WorkerInput& input, const std::string& error) override {
    failures.push_back({input.fid, error});
  }
  std::optional<std::chrono::microseconds> quiet(std::uint64_t now_us) override {
    quiet_at.push_back(now_us);
    return quiet_wait;
  }

  struct Sub {
    std::uint32_t fid;
    bool key;
    friend bool operator==(const Sub&, const Sub&) = default;
  };
  bool ready = true;
  SubmitOutcome outcome = SubmitOutcome::submitted();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sub> submitted;
  // Per submission: the rectangles of the works it replaced, and its own.
  std::vector<std::vector<media_core::frame::DamageRect>> gathered;
  std::vector<std::vector<media_core::frame::DamageRect>> damage;
  std::vector<std::pair<std::uint32_t, std::string>> failures;
  std::optional<std::chrono::microseconds> quiet_wait;
  std::vector<std::uint64_t> quiet_at;
};

// The cadence rule: a delta waits until interval − interval/8 has passed
// since the last stage time; a key never waits.
TEST(Av1Worker, TakesAtTheCadenceSlot) {
  struct Case {
    const char* name;
    std::uint64_t since_last;  // µs since the last stage time
    bool key;
    bool taken;
    std::uint64_t stage_after;  // the new stage time, relative to the last one
  };
  const Case cases[] = {
      {"delta at 0.8 interval waits", kInterval * 8 / 10, false, false, 0},
      {"delta at 0.875 interval keeps the ideal slot", kInterval * 7 / 8, false, true, kInterval},
      {"delta on time", kInterval, false, true, kInterval},
      {"late delta restarts at now", kInterval * 2, false, true, kInterval * 2},
      {"key at once, stamped now", 10, true, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdapter adapter;
    FakeBackend backend;
    adapter.last_stage = 500'000;
    adapter.now = adapter.last_stage.load() + c.since_last;
    adapter.stage(7, c.key);
    Av1Worker worker(adapter, backend);
    const auto wait = worker.turn();
    if (c.taken) {
      EXPECT_EQ(wait, std::nullopt);
      EXPECT_EQ(backend.submitted, (std::vector<FakeBackend::Sub>{{7, c.key}}));
      EXPECT_EQ(adapter.last_stage.load(), 500'000 + c.stage_after);
    } else {
      // It waits exactly until its slot, and is taken there.
      ASSERT_TRUE(wait);
      EXPECT_EQ(static_cast<std::uint64_t>(wait->count()), kInterval - kInterval / 8 - c.since_last);
      EXPECT_TRUE(backend.submitted.empty());
      adapter.now += static_cast<std::uint64_t>(wait->count());
      EXPECT_EQ(worker.turn(), std::nullopt);
      EXPECT_EQ(backend.submitted.size(), 1u);
    }
  }
}

// Two stagings before a turn: only the newer is encoded, carrying the key
// the older asked for and the damage it had.
TEST(Av1Worker, OfTwoStagingsTheNewerIsEncodedWithTheKeyAndDamageItReplaced) {
  using media_core::frame::DamageRect;
  FakeAdapter adapter;
  FakeBackend backend;
  adapter.stage(7, true, {{0, 0, 10, 10}});
  adapter.stage(8, false, {{20, 20, 5, 5}});
  Av1Worker worker(adapter, backend);
  EXPECT_EQ(worker.turn(), std::nullopt);
  EXPECT_EQ(backend.submitted, (std::vector<FakeBackend::Sub>{{8, true}}));
  ASSERT_EQ(backend.gathered.size(), 1u);
  EXPECT_EQ(backend.gathered[0], (std::vector<DamageRect>{{0, 0, 10, 10}}));
  EXPECT_EQ(backend.damage[0], (std::vector<DamageRect>{{20, 20, 5, 5}}));
  EXPECT_TRUE(worker.turn().has_value());
  EXPECT_EQ(backend.submitted.size(), 1u) << "the replaced staging is not encoded";
}

TEST(Av1Worker, NothingStagedWaitsThePoll) {
  FakeAdapter adapter;
  FakeBackend backend;
  Av1Worker worker(adapter, backend);
  EXPECT_EQ(worker.turn(), kWorkerPoll);
  EXPECT_EQ(adapter.cleared, 0);
  EXPECT_TRUE(backend.submitted.empty());
}

// A turn with nothing to take tells the backend (which may push out a held
// picture) and waits no longer than the backend asks; not while AV1 is not
// the codec.
TEST(Av1Worker, AQuietTurnAsksTheBackendAndKeepsItsWait) {
  FakeAdapter adapter;
  FakeBackend backend;
  Av1Worker worker(adapter, backend);
  const std::pair<std::optional<std::chrono::microseconds>, std::chrono::microseconds> cases[] = {
      {std::nullopt, kWorkerPoll},
      {std::chrono::microseconds{5'000}, std::chrono::microseconds{5'000}},
      {std::chrono::microseconds{0}, std::chrono::microseconds{1}},
      {kWorkerPoll * 4, kWorkerPoll},
  };
  for (const auto& [asked, wait] : cases) {
    backend.quiet_wait = asked;
    EXPECT_EQ(worker.turn(), wait);
  }
  EXPECT_EQ(backend.quiet_at, std::vector<std::uint64_t>(4, adapter.now));
  // A frame waiting for its cadence slot: the sooner of the two.
  adapter.last_stage = adapter.now;
  adapter.stage(5, false);
  backend.quiet_wait = std::chrono::microseconds{2'000};
  EXPECT_EQ(worker.turn(), std::chrono::microseconds{2'000});
  backend.quiet_wait = std::nullopt;
  EXPECT_EQ(worker.turn(), std::chrono::microseconds{kInterval - kInterval / 8});
  adapter.codec = false;
  backend.quiet_at.clear();
  EXPECT_EQ(worker.turn(), kWorkerPoll);
  EXPECT_TRUE(backend.quiet_at.empty());
}

// Nothing reaches the encoder that the platform refused, that AV1 no longer
// owns, or that the encoder could not be made for; a failed submission is
// reported once and the next frame goes on.
TEST(Av1Worker, DropsWhatTheEncoderMustNotSee) {
  FakeAdapter adapter;
  FakeBackend backend;
  Av1Worker worker(adapter, backend);

  adapter.accept = false;
  adapter.stage(1, true);
  EXPECT_EQ(worker.turn(), kWorkerPoll);
  EXPECT_TRUE(backend.submitted.empty());
  EXPECT_EQ(adapter.last_stage.load(), 0u);  // a refused work sets no stage time
  adapter.accept = true;

  // AV1 stopped being the codec: the retained frame is forgotten.
  adapter.codec = false;
  EXPECT_EQ(worker.turn(), kWorkerPoll);
  EXPECT_EQ(adapter.cleared, 1);
  adapter.codec = true;

  backend.ready = false;
  adapter.stage(2, true);
  EXPECT_EQ(worker.turn(), std::nullopt);
  EXPECT_TRUE(backend.submitted.empty());
  backend.ready = true;

  backend.outcome = SubmitOutcome::failed("SVT-AV1 send picture: error 0x80001000");
  adapter.stage(3, true);
  worker.turn();
  backend.outcome = SubmitOutcome::skipped();
  adapter.stage(4, true);
  worker.turn();
  EXPECT_EQ(backend.submitted, (std::vector<FakeBackend::Sub>{{3, true}, {4, true}}));
  ASSERT_EQ(backend.failures.size(), 1u);
  EXPECT_EQ(backend.failures[0], (std::pair<std::uint32_t, std::string>{3, "SVT-AV1 send picture: error 0x80001000"}));
}

// A codec switch between the take and the encode drops the staged frame.
class SwitchingBackend final : public EncoderBackend {
 public:
  explicit SwitchingBackend(FakeAdapter& a) : adapter(a) {}
  bool prepare(const WorkerInput&) override { return true; }
  SubmitOutcome submit(WorkerInput input) override {
    fids.push_back(input.fid);
    return SubmitOutcome::submitted();
  }
  void submit_failed(const WorkerInput&, const std::string&) override {}
  FakeAdapter& adapter;
  std::vector<std::uint32_t> fids;
};

TEST(Av1Worker, StagedFrameOfAFormerCodecIsDropped) {
  FakeAdapter adapter;
  SwitchingBackend backend(adapter);
  Av1Worker worker(adapter, backend);
  adapter.codec = false;
  worker.encode(WorkerInput{{}, {}, WorkerInputKind::Staged, 1, 9, true, false});
  EXPECT_TRUE(backend.fids.empty());
  // Other inputs are the worker's own re-encodes and are not checked here
  // (an idle key goes through its arm, so a cadence frame stands for them).
  worker.encode(WorkerInput{{}, {}, WorkerInputKind::Cadence, 1, 10, true, false});
  EXPECT_EQ(backend.fids, (std::vector<std::uint32_t>{10}));
}

// The loop on its own thread: a staged key reaches the encoder, and the loop
// ends once the producer stops and the slot is woken.
TEST(Av1Worker, RunLoopEncodesUntilTheProducerStops) {
  FakeAdapter adapter;
  FakeBackend backend;
  std::thread loop([&] { run_worker(adapter, backend); });
  adapter.stage(5, true);
  {
    std::unique_lock lock(backend.mu);
    ASSERT_TRUE(backend.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !backend.submitted.empty(); }));
    EXPECT_EQ(backend.submitted[0], (FakeBackend::Sub{5, true}));
  }
  adapter.live = false;
  adapter.slot_.notify();
  loop.join();
}

}  // namespace
}  // namespace tavric_host::av1_worker

namespace tavric_host::av1_worker {
namespace {

// What tier selection reads of the AV1 tier: every submission the worker
// makes (not a failed or skipped one) and every unit the output path
// publishes land in the host's ring.
TEST(Av1Worker, RecordsSubmissionsAndPublishedUnitsInTheHostRing) {
  tier_select::Av1Ring ring;
  FakeAdapter adapter;
  FakeBackend backend;
  Av1Worker worker(adapter, backend, &ring);
  adapter.stage(1, true);
  EXPECT_EQ(worker.turn(), std::nullopt);
  backend.outcome = SubmitOutcome::failed("refused");
  adapter.now += kInterval;
  adapter.stage(2, true);
  EXPECT_EQ(worker.turn(), std::nullopt);
  backend.outcome = SubmitOutcome::skipped();
  adapter.now += kInterval;
  adapter.stage(3, true);
  EXPECT_EQ(worker.turn(), std::nullopt);
  ASSERT_EQ(backend.submitted.size(), 3U);

  record_av1_output(ring, {.bytes = 9'000, .age_us = 12'000, .qp = 30, .rate_bps = 600'000, .fps = 62, .key = true},
                    adapter.now);
  record_av1_output(ring, {.bytes = 900, .age_us = 8'000, .qp = 40, .rate_bps = 600'000, .fps = 62}, adapter.now);
  const auto stats = ring.since(0, adapter.now);
  EXPECT_EQ(stats.submitted, 1U);  // the one that was submitted
  EXPECT_EQ(stats.emitted, 2U);
  EXPECT_EQ(stats.deltas, 1U);
  EXPECT_EQ(stats.fps, 62U);
  EXPECT_EQ(ring.key_bytes_since(0, 3), (std::vector<std::uint64_t>{9'000}));
  // The submission carries the worker's cadence: 1 s over the frame interval.
  EXPECT_EQ(ring.size(), 3U);
}

}  // namespace
}  // namespace tavric_host::av1_worker
