#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using capture_mac::testing::test_chains;

using native_source_admission::pushback::Pushback;

// Restores the wire's codec on the primary chain's hints, which the
// fixture's chain shares.
struct ScopedWire {
  explicit ScopedWire(std::uint8_t codec) { test_chains()->primary_chain()->hints().active_codec.store(codec); }
  ~ScopedWire() { test_chains()->primary_chain()->hints().active_codec.store(0); }
};

class EventRecorder final : public source_recorder::Recorder {
 public:
  std::uint64_t retain(std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, std::uintptr_t) override {
    return 1;
  }
  void release(std::uint64_t) override {}
  void event(std::uint64_t kind, std::uint64_t, std::uint64_t a, std::uint64_t b, std::uint64_t c,
             std::uint64_t d) override {
    std::lock_guard lock(mu);
    events.push_back({kind, a, b, c, d});
  }
  std::vector<std::array<std::uint64_t, 5>> of(std::uint64_t kind) {
    std::lock_guard lock(mu);
    std::vector<std::array<std::uint64_t, 5>> out;
    for (const auto& e : events) {
      if (e[0] == kind) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::array<std::uint64_t, 5>> events;
};

class SubmitInterval : public capture_mac::testing::SinkFixture {};

TEST_F(SubmitInterval, CoreCombinesRungGuardAndRequests) {
  struct Case {
    const char* name;
    std::uint32_t target_bps;
    std::optional<std::uint64_t> rung;
    bool request;
    bool game;
    std::optional<std::uint64_t> want;
  };
  // 1216 × 800 coded pixels: the guard at 750 kbit/s is 58,368 µs.
  const std::vector<Case> cases = {
      {"fast link follows the rung", 24'000'000, 33'333, false, false, 33'333},
      {"fast link, no rung: no throttle", 24'000'000, std::nullopt, false, false, std::nullopt},
      {"a request bypasses the rung", 24'000'000, 33'333, true, false, std::nullopt},
      {"guard stricter than the rung", 750'000, 20'000, false, false, 58'368},
      {"rung stricter than the guard", 750'000, 100'000, false, false, 100'000},
      {"a request never bypasses the guard", 750'000, 100'000, true, false, 58'368},
      {"game mode sheds resolution, not frames", 750'000, std::nullopt, true, true, std::nullopt},
  };
  chain_->set_target_dims(chain_->generation(), 1216, 800);
  auto sink = build(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWire wire(0);
    game_->set(c.game);
    hooks_->target_bps = c.target_bps;
    hooks_->rung_interval_us = c.rung;
    EXPECT_EQ(sink->cadence.base_interval_us_core(c.request, false, std::nullopt), c.want);
    EXPECT_EQ(sink->cadence.submit_interval_us(c.request), c.want);
  }
  // The rung is asked about the coded size of the target, not the capture size.
  hooks_->rung_interval_us.reset();
  sink->cadence.base_interval_us_core(false, true, 500'000);
  ASSERT_TRUE(hooks_->last_rung_query);
  EXPECT_EQ(hooks_->last_rung_query->first, 1216u * 800u);
  EXPECT_EQ(hooks_->last_rung_query->second, 500'000u);
}

TEST_F(SubmitInterval, PushbackStretchesEvenRequests) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> rung;
    std::uint32_t drop;
    std::uint32_t cap;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"drop 4 of 30 ms", 30'000, 4, 0, 40'000},
      {"no interval: the cap's frame interval", std::nullopt, 4, 30, 44'444},
      {"drop 3 of 10 ms", 10'000, 3, 0, 15'000},
  };
  auto sink = build(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->rung_interval_us = c.rung;
    hooks_->cap = c.cap;
    hooks_->pushback = Pushback::with_divisor(c.drop);
    EXPECT_EQ(sink->cadence.submit_interval_us(false), c.want);
  }
  // A request skips the rung but is still stretched.
  hooks_->pushback = Pushback::with_divisor(4);
  hooks_->cap = 0;
  hooks_->rung_interval_us = 30'000;
  EXPECT_EQ(sink->cadence.submit_interval_us(true), 22'222);
}

TEST_F(SubmitInterval, AllNoneWhileAv1OwnsTheWire) {
  ScopedWire wire(chain_api::kActiveCodecAv1);
  hooks_->rung_interval_us = 30'000;
  hooks_->target_bps = 500'000;
  auto sink = build(1);
  EXPECT_EQ(sink->cadence.submit_interval_us(false), std::nullopt);
  EXPECT_EQ(sink->cadence.submit_interval_us(true), std::nullopt);
  EXPECT_EQ(sink->cadence.decimation_interval_with_control(Pushback::off(), 500'000), std::nullopt);
  EXPECT_EQ(sink->cadence.intended_cadence_interval_us(), 16'666u);  // 60 fps without a cap
}

TEST_F(SubmitInterval, CapturePathCallersRecordAdmission) {
  auto recorder = std::make_shared<EventRecorder>();
  hooks_->rung_interval_us = 30'000;
  auto sink = build(7);
  {
    const source_recorder::testing::ScopedRecorder scoped(recorder);
    sink->cadence.submit_interval_us(true);
    sink->cadence.base_interval_us_unpushed(false, false, std::nullopt);
    sink->cadence.base_interval_us_unpushed(false, true, std::nullopt);  // the encoder's own call records nothing
    sink->cadence.intended_cadence_interval_us();                        // nor does the intended cadence
  }
  const auto rows = recorder->of(source_recorder::ADMISSION);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::array<std::uint64_t, 5>{source_recorder::ADMISSION, 0, 1, 7, sink->built_gen}));
  EXPECT_EQ(rows[1], (std::array<std::uint64_t, 5>{source_recorder::ADMISSION, 30'000, 0, 7, sink->built_gen}));
}

TEST_F(SubmitInterval, CadenceHint) {
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  chain_ =
      std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.native_policy = native_policy::Policy(policy)});
  auto sink = build(1);
  struct Case {
    const char* name;
    std::uint32_t allocation;
    std::optional<std::uint64_t> rung;
    std::uint64_t last_submit_us;  // 0 = none yet
    bool bounded_h264;
    std::optional<std::uint64_t> want;
  };
  const std::uint64_t now = 10'000'000;
  // 320 × 240 coded pixels: at 999,999 bit/s the guard is 3,456 µs.
  const std::vector<Case> cases = {
      {"below the guard: the 15 fps floor", 999'999, std::nullopt, now - 100'000, false, 66'667},
      {"bounded H.264 sender keeps its interval", 999'999, std::nullopt, now - 100'000, true, 3'456},
      {"bounded H.264 sender, planned", 999'999, 40'000, now - 100'000, true, 40'000},
      {"fast link after a pause: the intended cadence", 24'000'000, std::nullopt, now - 2'000'000, false, 16'666},
      {"fast link, no gap known", 24'000'000, std::nullopt, 0, false, std::nullopt},
      {"fast link, planned", 24'000'000, 33'333, now - 20'000, false, 33'333},
  };
  chain_->set_target_dims(chain_->generation(), 320, 240);
  queue_->run_until(now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy->codec = c.bounded_h264 ? native_policy::NativeCodec::H264 : native_policy::NativeCodec::Hevc;
    hooks_->bounded_owners = c.bounded_h264;
    hooks_->rung_interval_us = c.rung;
    hooks_->target_bps = c.allocation;
    sink->cadence.last_scaled_submit_us.store(c.last_submit_us);
    EXPECT_EQ(sink->cadence.decimation_interval_with_control(Pushback::off(), c.allocation), c.want);
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
