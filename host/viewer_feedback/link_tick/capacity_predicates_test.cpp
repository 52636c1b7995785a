/*
 * Drives the capacity predicates with a fake book and checks both the answer and the exact
 * questions asked, in order. The fake's topology and audio answers default to yes, so a case turns
 * off just the one it is about. Tests that reach the audio questions run inside a runtime, because
 * the predicates take the current time from it. The geometry test needs neither book nor runtime
 * and calls its function directly.
 */
#include "host/viewer_feedback/link_tick/capacity_predicates.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tavric_host::link_tick {
namespace {

// Topology and audio questions leave their name in `asked`; the capability and mixed-stream
// getters leave none. An empty `asked` therefore shows that neither topology nor audio was
// consulted, not that the book was untouched.
class FakeBook final : public CapacityBook {
 public:
  bool wt_probe_capable() const override { return wt; }
  bool dc_probe_capable() const override { return dc; }
  bool wt_frame_probe_capable() const override { return frame; }
  bool wt_single_mixed_receipts() const override { return mixed_receipts; }
  bool wt_single_mixed_tracking_enabled() const override { return mixed_tracking; }
  bool explicit_capacity_topology_current() override {
    asked.emplace_back("explicit-topology");
    return explicit_topology;
  }
  bool wt_single_base_only() override {
    asked.emplace_back("base-only");
    return base_only;
  }
  bool explicit_audio_ready(std::chrono::steady_clock::time_point) override {
    asked.emplace_back("explicit-audio");
    return explicit_audio;
  }
  bool wt_single_audio_ready(std::chrono::steady_clock::time_point) override {
    asked.emplace_back("single-audio");
    return single_audio;
  }

  // Capabilities start off, so each test states what its viewer can do.
  bool wt = false, dc = false, frame = false, mixed_receipts = false, mixed_tracking = false;
  bool explicit_topology = true, base_only = true, explicit_audio = true, single_audio = true;
  std::vector<std::string> asked;
};

using Asked = std::vector<std::string>;
namespace rt = platform::runtime;

// The predicates read the runtime's clock, as they do in the estimator's task.
template <typename F>
void on_runtime(F f) {
  auto runtime = rt::Runtime::virtual_time();
  // `f` is passed as a parameter and so moved into the coroutine's frame; the closure itself
  // captures nothing.
  runtime.block_on([](F f) -> rt::Task<void> {
    f();
    co_return;
  }(std::move(f)));
}

TEST(CapacityPredicates, AProbeKindCountsOnlyWhenWantedAndCapable) {
  on_runtime([] {
    struct Case {
      const char* name;
      CapacityWants wants;
      bool wt, dc, frame;
      bool game;
      bool allowed;
      Asked asked;
    };
    // The first three rows must fail with nothing asked: no kind is both wanted and capable, or
    // game mode is on. The others pass, and `asked` tells which pair of tests let them through,
    // which the answer alone would not show.
    const Case cases[] = {
        {"nothing wanted", {false, false, false}, true, true, true, false, false, {}},
        {"wanted, viewer not capable", {true, true, true}, false, false, false, false, false, {}},
        {"game mode", {true, true, true}, true, true, true, true, false, {}},
        {"data channel",
         {false, true, false},
         false,
         true,
         false,
         false,
         true,
         {"explicit-topology", "explicit-audio"}},
        {"frame probes",
         {false, false, true},
         false,
         false,
         true,
         false,
         true,
         {"explicit-topology", "explicit-audio"}},
        // Single-stream without mixed tracking: the single lane's own tests.
        {"single stream", {true, false, false}, true, false, false, false, true, {"base-only", "single-audio"}},
        // Data-channel capability without the wish does not make it explicit.
        {"single stream, dc unwanted",
         {true, false, false},
         true,
         true,
         false,
         false,
         true,
         {"base-only", "single-audio"}},
    };
    for (const Case& c : cases) {
      // A new book for each row keeps `asked` from carrying over.
      FakeBook book;
      book.wt = c.wt;
      book.dc = c.dc;
      book.frame = c.frame;
      EXPECT_EQ(capacity_topology_active(book, c.wants, false, c.game), c.allowed) << c.name;
      EXPECT_EQ(book.asked, c.asked) << c.name;
    }
  });
}

TEST(CapacityPredicates, SingleStreamIsExplicitOnlyWithMixedTrackingAndItsReceipts) {
  on_runtime([] {
    struct Case {
      bool tracking, receipts;
      Asked asked;
    };
    // All three rows are allowed, so the recorded questions alone tell the explicit path from the
    // base-only one. Both flags off is covered by the single-stream row of the test above.
    const Case cases[] = {
        {true, true, {"explicit-topology", "explicit-audio"}},
        {true, false, {"base-only", "single-audio"}},
        {false, true, {"base-only", "single-audio"}},
    };
    for (const Case& c : cases) {
      FakeBook book;
      book.wt = true;
      book.mixed_tracking = c.tracking;
      book.mixed_receipts = c.receipts;
      EXPECT_TRUE(capacity_topology_active(book, {true, false, false}, false, false));
      EXPECT_EQ(book.asked, c.asked) << c.tracking << c.receipts;
    }
  });
}

TEST(CapacityPredicates, AudioIsAskedOnlyAfterTheTopologyPassedAndNeverForTopologyOnly) {
  on_runtime([] {
    FakeBook book;
    book.dc = true;
    book.explicit_topology = false;
    // A failed topology ends the evaluation, so the audio question must be missing from the
    // record.
    EXPECT_FALSE(capacity_topology_active(book, {false, true, false}, false, false));
    EXPECT_EQ(book.asked, (Asked{"explicit-topology"}));

    book.asked.clear();
    book.explicit_topology = true;
    book.explicit_audio = false;
    EXPECT_FALSE(capacity_topology_active(book, {false, true, false}, false, false));
    EXPECT_TRUE(capacity_topology_active(book, {false, true, false}, true, false));  // audio not asked
    // The list spans both calls since the last clear: the refused one asked topology and audio,
    // the topology-only one just topology.
    EXPECT_EQ(book.asked, (Asked{"explicit-topology", "explicit-audio", "explicit-topology"}));

    FakeBook single;
    single.wt = true;
    single.base_only = false;
    // With `topology_only` set, the single-stream answer is `base_only` itself, here false.
    EXPECT_FALSE(capacity_topology_active(single, {true, false, false}, true, false));
    EXPECT_EQ(single.asked, (Asked{"base-only"}));
  });
}

TEST(CapacityPredicates, AnOpenEventRefusesBeforeAnythingIsAsked) {
  on_runtime([] {
    FakeBook book;
    book.dc = true;
    // A non-zero event, here 7, must win over a book that would allow the probe; the same book
    // with event 0 passes.
    EXPECT_FALSE(capacity_event_allowed(book, 7, {false, true, false}, false, false));
    EXPECT_TRUE(book.asked.empty());
    EXPECT_TRUE(capacity_event_allowed(book, 0, {false, true, false}, false, false));
  });
}

// An outcome is judged only on the geometry the data-channel probe was
// offered: a recorded geometry must still have its source attached and
// report the same geometry now.
TEST(DcSourceGeometry, HoldsAnOutcomeToTheGeometryItWasOffered) {
  // An empty `current` stands for a detached source.
  const auto geometry = [](bool present, std::function<bool()> current) {
    dc_capacity::DcSourceGeometry g;
    g.present = present;
    g.current = std::move(current);
    return g;
  };
  struct Case {
    const char* what;
    std::optional<dc_capacity::DcSourceGeometry> geometry;
    bool dc_capable;
    bool current;
  };
  const Case cases[] = {
      {"no data-channel probing", geometry(true, [] { return false; }), false, true},
      {"no geometry recorded", std::nullopt, true, true},
      {"a record without a geometry", geometry(false, {}), true, true},
      {"the same geometry now", geometry(true, [] { return true; }), true, true},
      {"the geometry changed", geometry(true, [] { return false; }), true, false},
      {"its source detached", geometry(true, {}), true, false},
  };
  for (const Case& c : cases) {
    // A missing record becomes a null pointer, which passes just as a record with `present` false
    // does.
    EXPECT_EQ(dc_source_geometry_current(c.dc_capable, c.geometry ? &*c.geometry : nullptr), c.current) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
