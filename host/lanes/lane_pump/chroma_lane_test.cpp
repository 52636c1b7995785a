#include "host/lanes/lane_pump/chroma_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::chroma_lane {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using dc_pump::AbandonReceipt;
using dc_pump::LaneIoError;

// A data-channel writer stand-in: takes plans, may pause the write, fail it,
// retire it or never finish it.
class PlanWriter {
 public:
  enum class Mode { Takes, FailsOnWrite, Retires, Wedges, PausesThenTakes };

  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    ++writes;
    if (mode == Mode::FailsOnWrite && writes == fail_at_write) co_return std::unexpected(LaneIoError{"reset", false});
    if (mode == Mode::Retires) co_return std::unexpected(LaneIoError{"no longer wanted", true});
    if (mode == Mode::Wedges) co_await rt::pending();
    if (mode == Mode::PausesThenTakes && plan && plan->pause && writes == 1) {
      plan->pause->begin(rt::now());
      co_await rt::sleep(pause_for);
      plan->pause->end(rt::now());
    }
    taken.insert(taken.end(), bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  rt::Task<std::expected<void, LaneIoError>> flush() {
    ++flushes;
    co_return std::expected<void, LaneIoError>{};
  }
  void prepare_media_write(MediaWritePlan p) { plan = std::move(p); }
  std::optional<AbandonReceipt> abandon_inflight() {
    ++abandons;
    return receipt;
  }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return std::nullopt; }

  Mode mode = Mode::Takes;
  int fail_at_write = 1;
  rt::Duration pause_for{};
  std::optional<AbandonReceipt> receipt;
  std::optional<MediaWritePlan> plan;
  std::vector<std::uint8_t> taken;
  int writes = 0, flushes = 0, abandons = 0;
};
static_assert(AbandonWrite<PlanWriter>);

class PlannedWriteTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  rt::Runtime rt_ = rt::Runtime::virtual_time();
};

constexpr std::array<std::uint8_t, 7> kInit = {0, 0, 0, 0, 2, '{', '}'};
constexpr std::array<std::uint8_t, 6> kUnit = {2, 0, 0, 0, 1, 9};

TEST_F(PlannedWriteTest, DirectModeWritesEachMessageBoundedAndNamesTheFailingOne) {
  struct Case {
    const char* name;
    bool with_prefix;
    int fail_at_write;  // 0: never
    MediaWriteOutcome::Kind kind;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"prefix and unit", true, 0, MediaWriteOutcome::Kind::Handed, {}},
      {"prefix fails",
       true,
       1,
       MediaWriteOutcome::Kind::Failed,
       {"B3 stream write failed — ending pump what=\"media-prefix\" error=\"reset\""}},
      {"unit only fails",
       false,
       1,
       MediaWriteOutcome::Kind::Failed,
       {"B3 stream write failed — ending pump what=\"media-au\" error=\"reset\""}},
  };
  for (const Case& c : cases) {
    SetUp();
    rt_.block_on([](const Case* c) -> rt::Task<void> {
      PlanWriter w;
      if (c->fail_at_write != 0) {
        w.mode = PlanWriter::Mode::FailsOnWrite;
        w.fail_at_write = c->fail_at_write;
      }
      std::vector<std::span<const std::uint8_t>> prefix;
      if (c->with_prefix) prefix.emplace_back(kInit);
      MediaWriteOutcome out = co_await write_media_with_plan(w, prefix, kUnit, std::nullopt);
      EXPECT_EQ(out.kind, c->kind) << c->name;
      if (out.kind == MediaWriteOutcome::Kind::Handed) {
        // Copied in place: g++ 12 at -O3 misreads a vector insert here as out of bounds.
        std::vector<std::uint8_t> want(kInit.size() + kUnit.size());
        std::copy(kUnit.begin(), kUnit.end(), std::copy(kInit.begin(), kInit.end(), want.begin()));
        EXPECT_EQ(w.taken, want) << c->name;
        EXPECT_EQ(w.flushes, 1) << c->name;
      }
    }(&c));
    EXPECT_EQ(log_->lines(), c.lines) << c.name;
    TearDown();
  }
}

TEST_F(PlannedWriteTest, PlannedModeEndsHandedRetiredOrFailed) {
  using M = PlanWriter::Mode;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    M mode;
    rt::Duration pause_for;
    std::optional<AbandonReceipt> receipt;
    MediaWriteOutcome::Kind kind;
    rt::Duration took;
    int abandons;
    std::size_t warn_lines;
  };
  const AbandonReceipt receipt{20, 12, 7, 3};
  const Case cases[] = {
      {"handed", M::Takes, {}, std::nullopt, MediaWriteOutcome::Kind::Handed, 0s, 0, 0},
      // Paused for 3 s under a 1 s deadline: the timer is re-armed past the
      // paused time instead of abandoning at the 1 s mark.
      {"paused past the deadline", M::PausesThenTakes, 3s, std::nullopt, MediaWriteOutcome::Kind::Handed, 3s, 0, 0},
      {"retired by the writer", M::Retires, {}, receipt, MediaWriteOutcome::Kind::Retired, 0s, 1, 0},
      {"deadline with a unit in flight", M::Wedges, {}, receipt, MediaWriteOutcome::Kind::Retired, 1s, 1, 0},
      {"deadline with nothing in flight", M::Wedges, {}, std::nullopt, MediaWriteOutcome::Kind::Failed, 1s, 1, 0},
      {"other write error", M::FailsOnWrite, {}, receipt, MediaWriteOutcome::Kind::Failed, 0s, 0, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    rt_.block_on([](const Case* c) -> rt::Task<void> {
      PlanWriter w;
      w.mode = c->mode;
      w.pause_for = c->pause_for;
      w.receipt = c->receipt;
      const rt::Instant start = rt::now();
      MediaWritePlan plan{std::make_shared<MediaWritePause>(), nullptr, start + 1s};
      std::vector<std::span<const std::uint8_t>> prefix{kInit};  // g++ 12: no braced list inside co_await
      MediaWriteOutcome out = co_await write_media_with_plan(w, std::move(prefix), kUnit, plan);
      EXPECT_EQ(out.kind, c->kind) << c->name;
      EXPECT_EQ(rt::now() - start, c->took) << c->name;
      EXPECT_EQ(w.abandons, c->abandons) << c->name;
      EXPECT_TRUE(w.plan.has_value()) << c->name;  // the plan went to the writer
      if (out.kind == MediaWriteOutcome::Kind::Retired) {
        EXPECT_EQ(out.retired->admitted_bytes, 12u) << c->name;
      }
    }(&c));
    EXPECT_EQ(log_->count("media physical write failed"), c.warn_lines) << c.name;
    TearDown();
  }
}

// A writer that does not enforce the plan (over WebTransport) is not left
// writing a unit its owner gave up: under a cap a chroma key could otherwise
// go on filling the link for the whole 10 s bound after the ladder withdrew
// chroma.
TEST_F(PlannedWriteTest, AWedgedWriteIsGivenUpSoonAfterItsUnitIsNoLongerWanted) {
  struct Case {
    const char* name;
    std::optional<AbandonReceipt> receipt;
    MediaWriteOutcome::Kind kind;
  };
  const Case cases[] = {
      {"the writer gives the unit up", AbandonReceipt{20, 12, 7, 3, false}, MediaWriteOutcome::Kind::Retired},
      {"the writer cannot give it up", std::nullopt, MediaWriteOutcome::Kind::Failed},
  };
  for (const Case& c : cases) {
    rt_.block_on([](const Case* c) -> rt::Task<void> {
      PlanWriter w;
      w.mode = PlanWriter::Mode::Wedges;
      w.receipt = c->receipt;
      auto wanted = std::make_shared<std::atomic<bool>>(true);
      const rt::Instant start = rt::now();
      MediaWritePlan plan{nullptr, std::make_shared<const std::function<bool()>>([wanted] { return wanted->load(); }),
                          start + 10s};
      rt::spawn([](std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
        co_await rt::sleep(2'050ms);
        flag->store(false);  // chroma withdrawn
      }(wanted))
          .detach();
      std::vector<std::span<const std::uint8_t>> prefix;
      MediaWriteOutcome out = co_await write_media_with_plan(w, std::move(prefix), kUnit, plan);
      EXPECT_EQ(out.kind, c->kind) << c->name;
      EXPECT_GE(rt::now() - start, 2'050ms) << c->name;
      EXPECT_LE(rt::now() - start, 2'150ms) << c->name << ": given up long after the unit was unwanted";
      EXPECT_EQ(w.abandons, 1) << c->name;
    }(&c));
  }
}

// A unit its owner gave up before its write began (chroma withdrawn while it
// waited for the base lane's release) is never started: a writer that takes a
// whole unit into its buffer at once would hand it over before the race with
// the owner's question could end the write. It is retired unwritten, whether
// or not the writer could give an in-flight unit up.
TEST_F(PlannedWriteTest, AUnitNoLongerWantedWhenItsWriteWouldBeginIsRetiredUnwritten) {
  struct Case {
    const char* name;
    std::optional<AbandonReceipt> receipt;
  };
  const Case cases[] = {
      {"the writer gives units up", AbandonReceipt{20, 12, 7, 3, false}},
      {"the writer cannot give them up", std::nullopt},
  };
  for (const Case& c : cases) {
    // The write and the owner's question race with no side preferred: asked
    // often enough, a write begun at all would be handed at least once.
    for (int round = 0; round < 16; ++round) {
      rt_.block_on([](const Case* c) -> rt::Task<void> {
        PlanWriter w;
        w.receipt = c->receipt;
        MediaWritePlan plan{nullptr, std::make_shared<const std::function<bool()>>([] { return false; }),
                            rt::now() + 10s};
        std::vector<std::span<const std::uint8_t>> prefix{kInit};  // g++ 12: no braced list inside co_await
        MediaWriteOutcome out = co_await write_media_with_plan(w, std::move(prefix), kUnit, plan);
        EXPECT_EQ(out.kind, MediaWriteOutcome::Kind::Retired) << c->name;
        EXPECT_EQ(w.writes, 0) << c->name << ": the unwanted unit was written";
        EXPECT_TRUE(w.taken.empty()) << c->name;
        EXPECT_EQ(w.abandons, 0) << c->name << ": nothing was in flight to give up";
        if (out.retired) {
          EXPECT_EQ(out.retired->framed_bytes, kInit.size() + kUnit.size()) << c->name;
          EXPECT_EQ(out.retired->admitted_bytes, 0U) << c->name;
        }
      }(&c));
    }
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::chroma_lane
