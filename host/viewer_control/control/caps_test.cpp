#include "host/viewer_control/control/caps.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::control {
namespace {

struct Reports {
  int negotiated = 0;
  std::vector<std::uint64_t> capable;
  WireLatchHooks hooks() {
    return {[this] { ++negotiated; }, [this](std::uint64_t s) { capable.push_back(s); }};
  }
};

TEST(Caps, FirstCapsLatchesTheMultistreamWire) {
  struct Case {
    std::optional<std::uint64_t> session;
    std::vector<std::uint64_t> capable;
    bool carrier;
    bool viewer;
    bool latched;
  } cases[] = {
      {9, {9}, true, true, true},
      {std::nullopt, {}, true, true, true},
      {9, {}, false, true, false},  // the carrier cannot carry it
      {9, {}, true, false, false},
  };
  for (const Case& c : cases) {
    carrier::WireNegotiation wire;
    Reports r;
    EXPECT_EQ(adopt_negotiated_wire(wire, c.carrier, c.viewer, c.session, r.hooks()), c.latched);
    EXPECT_EQ(wire.latched(), std::optional<bool>(c.latched));
    EXPECT_EQ(r.negotiated, c.latched ? 1 : 0);
    EXPECT_EQ(r.capable, c.capable);
    // The first media lane sees the same wire.
    EXPECT_EQ(wire.latch(), c.latched);
  }
}

TEST(Caps, ALaterCapsCannotChangeTheWire) {
  carrier::WireNegotiation wire;
  Reports r;
  EXPECT_TRUE(adopt_negotiated_wire(wire, true, true, std::nullopt, r.hooks()));
  EXPECT_TRUE(adopt_negotiated_wire(wire, true, false, std::nullopt, r.hooks()));
  carrier::WireNegotiation off;
  EXPECT_FALSE(adopt_negotiated_wire(off, true, false, std::nullopt, r.hooks()));
  EXPECT_FALSE(adopt_negotiated_wire(off, true, true, std::nullopt, r.hooks()));
}

TEST(Caps, HandshakeFlagsOnlyRise) {
  ViewerMediaState state;
  apply_hello({.caps_pending = true}, state.handshake);
  apply_hello({.caps_pending = false, .fps_cap = 30}, state.handshake);
  EXPECT_TRUE(state.handshake.caps_pending.load());
  EXPECT_TRUE(state.handshake.hello.load());
  EXPECT_FALSE(state.handshake.caps_seen.load());
  apply_caps({.av1 = true}, state);
  EXPECT_TRUE(state.viewer_av1.load());
  EXPECT_TRUE(state.handshake.caps_seen.load());
  apply_caps({.av1 = false}, state);
  EXPECT_FALSE(state.viewer_av1.load());  // the latest caps decide the decoder
  EXPECT_TRUE(state.handshake.caps_seen.load());
  apply_quality_ceiling(4, 0, state);
  EXPECT_EQ(state.quality_ceiling_step.load(), 4U);
  EXPECT_TRUE(state.quality_ceiling.load());
}

struct CountingMic final : MicSink {
  int begun = 0;
  int ended = 0;
  std::uint64_t begin_capture() override { return static_cast<std::uint64_t>(++begun) + 40; }
  void end_capture() override { ++ended; }
};

TEST(Caps, MicGuardStartsOneCaptureAndEndsItOnDrop) {
  struct Case {
    std::vector<bool> calls;
    int begun;
    int ended_before_drop;
    std::uint64_t generation;
  } cases[] = {
      {{true, true}, 1, 0, 41},
      {{false}, 0, 0, 0},
      {{true, false, false}, 1, 1, 0},
      {{true, false, true}, 2, 1, 42},
  };
  for (const Case& c : cases) {
    CountingMic mic;
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
      MicCaptureGuard guard(generation, mic);
      for (bool on : c.calls) {
        guard.set(on);
      }
      EXPECT_EQ(mic.begun, c.begun);
      EXPECT_EQ(mic.ended, c.ended_before_drop);
      EXPECT_EQ(generation->load(), c.generation);
    }
    EXPECT_EQ(mic.ended, mic.begun);  // the loop's end stops a running capture
    EXPECT_EQ(generation->load(), 0U);
  }
}

}  // namespace
}  // namespace tavric_host::control
