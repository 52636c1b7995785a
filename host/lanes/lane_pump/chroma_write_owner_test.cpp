// A chroma unit's write ownership (its plan's deadline, still-wanted
// predicate and pause record; the wait for a held enhancement layer) and the
// booking of chroma deltas under the session's explicit capacity probe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/testing/chroma_lane_fakes.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::chroma_lane {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using dc_capacity::ProbeKey;

using testing::FakeGate;
using testing::FakeStop;

using Owner = ChromaWriteOwner<FakeGate, FakeStop>;
// A stream id no chain or other test uses, so the process's offer registry is ours.
constexpr std::uint32_t kSid = 4'000'111;

struct Lane {
  std::shared_ptr<std::atomic<bool>> source_current = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FakeStop> stop = std::make_shared<FakeStop>();
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  // The host's chroma offers the lane reads (no vote: no allocation registry).
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers = std::make_shared<adaptive::ChromaOfferRegistry>();

  Owner owner(bool with_gate) const {
    auto current = std::make_shared<const std::function<bool()>>([c = source_current] { return c->load(); });
    std::optional<std::weak_ptr<FakeGate>> g;
    if (with_gate) g = gate;
    return Owner(current, stop, {on, wanted}, g, kSid, {.offers = offers});
  }
};

TEST(ChromaWriteOwnerTest, AKeyWaitsTheWriteTimeoutUpTo15SAndADeltaOneSecond) {
  struct Case {
    std::optional<const char*> timeout_ms;
    std::uint8_t kind;
    rt::Duration after;
  };
  for (const Case c : {Case{std::nullopt, 1, 10s}, Case{std::nullopt, 2, 1s}, Case{"3000", 1, 3s}, Case{"3000", 2, 1s},
                       Case{"30000", 1, 15s}}) {
    SCOPED_TRACE(::testing::Message() << c.timeout_ms.value_or("default") << " kind " << int{c.kind});
    std::optional<platform::env::ScopedVar> var;
    if (c.timeout_ms) var.emplace("TAVRIC_WRITE_TIMEOUT_MS", *c.timeout_ms);
    const Lane lane;
    const rt::Instant received = rt::Instant{} + 100s;
    EXPECT_EQ(lane.owner(false).plan(received, c.kind, "avc1.640033", 64, 32, 0).deadline, received + c.after);
  }
}

TEST(ChromaWriteOwnerTest, AUnitIsNoLongerWantedOnceItsLaneSourceGateOrOfferMovedOn) {
  struct Case {
    const char* name;
    std::function<void(Lane&)> change;
    bool with_gate;
    bool wanted;
  };
  const Case cases[] = {
      {"nothing changed", {}, true, true},
      {"nothing changed, no gate", {}, false, true},
      {"the source moved on", [](Lane& l) { l.source_current->store(false); }, true, false},
      {"the lane stopped", [](Lane& l) { l.stop->trigger(); }, true, false},
      {"the lane is gone", [](Lane& l) { l.stop.reset(); }, true, false},
      {"chroma switched off", [](Lane& l) { l.on->store(false); }, true, false},
      {"chroma no longer wanted", [](Lane& l) { l.wanted->store(false); }, false, false},
      {"the gate refuses chroma", [](Lane& l) { l.gate->admits = false; }, true, false},
      {"the gate is gone", [](Lane& l) { l.gate.reset(); }, true, false},
      {"no gate: its refusal is not asked", [](Lane& l) { l.gate->admits = false; }, false, true},
      {"an HEVC offer was made since the INIT",
       [](Lane& l) {
         const std::uint64_t owner = l.offers->begin_owner(kSid);
         ASSERT_TRUE(l.offers->note(kSid, owner, 64, 32, "hvc1.1.6.L93.B0"));
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    const MediaWritePlan plan = lane.owner(c.with_gate).plan(rt::Instant{}, 2, "avc1.640033", 64, 32, 0);
    if (c.change) c.change(lane);
    ASSERT_TRUE(plan.still_wanted);
    EXPECT_EQ((*plan.still_wanted)(), c.wanted);
    EXPECT_EQ(plan.pause != nullptr, c.with_gate);
  }
}

TEST(ChromaWriteOwnerTest, AnHevcUnitIsWantedOnlyUnderTheOfferItsInitCarried) {
  const Lane lane;
  const std::uint64_t owner = lane.offers->begin_owner(kSid);
  ASSERT_TRUE(lane.offers->note(kSid, owner, 64, 32, "hvc1.1.6.L93.B0"));
  const std::uint64_t token = lane.offers->offer(kSid, 64, 32)->token;
  // H.264 under the current offer's INIT; under an older INIT; HEVC no viewer accepted.
  EXPECT_TRUE((*lane.owner(true).plan(rt::Instant{}, 2, "avc1.640033", 64, 32, token).still_wanted)());
  EXPECT_FALSE((*lane.owner(true).plan(rt::Instant{}, 2, "avc1.640033", 64, 32, 0).still_wanted)());
  EXPECT_FALSE((*lane.owner(true).plan(rt::Instant{}, 2, "hvc1.1.6.L93.B0", 64, 32, token).still_wanted)());
}

TEST(ChromaWriteOwnerTest, ThePauseRecordFollowsTheGatesHoldAndWakesOnItsRelease) {
  const Lane lane;
  const MediaWritePlan plan = lane.owner(true).plan(rt::Instant{}, 2, "avc1.640033", 64, 32, 0);
  ASSERT_TRUE(plan.pause);
  EXPECT_EQ(plan.pause->release(), lane.gate->release);
  EXPECT_FALSE(plan.pause->is_paused_now());
  lane.gate->held = true;
  EXPECT_TRUE(plan.pause->is_paused_now());
  EXPECT_FALSE(plan.pause->paused());
}

TEST(ChromaWriteOwnerTest, WaitForReleaseEndsOnTheReleaseTheFenceOrTheStop) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    bool held, fence, stopped_before;
    std::function<void(Lane&)> later;  // 55 ms in
    bool result;
    rt::Duration took;
  };
  const Case cases[] = {
      {"not held", false, true, true, {}, true, 0ms},
      {"fence down", true, false, false, {}, true, 0ms},
      {"held, already stopped", true, true, true, {}, false, 0ms},
      {"released later", true, true, false,
       [](Lane& l) {
         l.gate->held = false;
         l.gate->release->notify_waiters();
       },
       true, 55ms},
      {"stopped later", true, true, false, [](Lane& l) { l.stop->trigger(); }, false, 55ms},
      // Seen at the next 10 ms look.
      {"fence drops later without a wake", true, true, false, [](Lane& l) { l.gate->fence = false; }, true, 60ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    Lane lane;
    lane.gate->held = c.held;
    lane.gate->fence = c.fence;
    if (c.stopped_before) lane.stop->trigger();
    runtime.block_on([](const Case* c, Lane* lane) -> rt::Task<void> {
      const rt::Instant start = rt::now();
      std::optional<rt::JoinHandle<void>> later;
      if (c->later) {
        later = rt::spawn([](const Case* c, Lane* lane) -> rt::Task<void> {
          co_await rt::sleep(55ms);
          c->later(*lane);
        }(c, lane));
      }
      const bool released = co_await Owner::wait_enhancement_release(lane->gate, lane->stop);
      EXPECT_EQ(released, c->result);
      EXPECT_EQ(rt::now() - start, c->took);
    }(&c, &lane));
  }
}

// A session ready for an explicit capacity probe on stream 0, begun now.
std::shared_ptr<feedback::SessionFeedback> probing_hub(bool frame_probe, ProbeKey probe) {
  auto hub = feedback::SessionFeedback::create();
  if (frame_probe) {
    hub->probe_topology().set_wt_frame_probe_capable(true);
  } else {
    hub->probe_topology().set_dc_probe_capable(true);
  }
  hub->audio_off = true;
  hub->probe_topology().set_wt_capacity_base_only(true);
  hub->capacity_plan().set_plan(feedback::CapacityPlan{7, 8'000'000});
  EXPECT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(
      probe, 7, 8'000'000, std::chrono::steady_clock::now(), frame_probe, false));
  return hub;
}

TEST(MixedChromaTest, ADataChannelUnitPaysTheFrameHeaderAndEveryStartedChunk) {
  struct Case {
    std::uint64_t framed, bytes;
  };
  for (const Case c : {Case{0, 22}, Case{16'362, 16'384}, Case{16'363, 16'393}, Case{32'738, 32'768},
                       Case{UINT64_MAX - 3, UINT64_MAX}}) {
    SCOPED_TRACE(c.framed);
    EXPECT_EQ(dc_mixed_chroma_bytes(c.framed), c.bytes);
  }
}

TEST(MixedChromaTest, ADeltaIsBookedUnderTheRunningProbeAtItsWireSize) {
  constexpr ProbeKey kProbe{0, 0, 1};
  const wire::StreamIdent ident{.sid = 0, .epoch = 0};
  struct Case {
    const char* name;
    MixedCarrier carrier;
    std::uint64_t framed, booked;
  };
  for (const Case c : {Case{"data channel, one chunk", MixedCarrier::DataChannel, 16'362, 16'384},
                       Case{"data channel, a second chunk begun", MixedCarrier::DataChannel, 16'363, 16'393},
                       Case{"WebTransport", MixedCarrier::WebTransport, 16'363, 16'377}}) {
    SCOPED_TRACE(c.name);
    const auto hub = probing_hub(c.carrier == MixedCarrier::WebTransport, kProbe);
    const auto r = reserve_mixed_chroma(MixedChroma{hub, c.carrier}, ident, 2, 40, c.framed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, kProbe);
    EXPECT_EQ(r->fid, 40u);
    EXPECT_EQ(r->carrier, c.carrier);
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), c.booked);
  }
}

TEST(MixedChromaTest, KeysAndRefusedDeltasSpoilTheProbeAndBookNothing) {
  constexpr ProbeKey kProbe{0, 0, 1};
  const wire::StreamIdent ident{.sid = 0, .epoch = 0};
  EXPECT_EQ(reserve_mixed_chroma(std::nullopt, ident, 2, 1, 100), std::nullopt);
  {  // another stream's lane sees no probe and spoils nothing
    const auto hub = probing_hub(false, kProbe);
    EXPECT_EQ(reserve_mixed_chroma(MixedChroma{hub}, wire::StreamIdent{.sid = 1}, 1, 1, 100), std::nullopt);
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), 0u);
  }
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint64_t framed;
  };
  // A key; a delta larger than a capacity unit may be.
  for (const Case c : {Case{"key", 1, 100}, Case{"refused delta", 2, 8'000'000}}) {
    SCOPED_TRACE(c.name);
    const auto hub = probing_hub(false, kProbe);
    EXPECT_EQ(reserve_mixed_chroma(MixedChroma{hub}, ident, c.kind, 1, c.framed), std::nullopt);
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), std::nullopt);  // spoiled
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::chroma_lane
