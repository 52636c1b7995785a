// A chroma write on the capacity lane spoils the capacity measurement, but
// only on stream 0's current lane.
#include <gtest/gtest.h>

#include <optional>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
namespace {

constexpr std::uint64_t kNonbaseTrial = 11;
constexpr std::uint32_t kNonbaseTarget = 6'000'000;

TEST(NonbaseWrite, SpoilsOnlyStreamZerosCurrentCapacityLane) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::uint32_t epoch;  // of the write; the lane is stream 0 at epoch 0
    bool probe_running;
    bool spoiled;
  };
  const Case cases[] = {
      {"current lane with a probe", 0, 0, true, true},
      {"current lane without a probe keeps the plan", 0, 0, false, false},
      {"another stream", 1, 0, true, false},
      {"a stale epoch", 0, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = SessionFeedback::create();
    hub->probe_topology().set_dc_probe_capable(true);
    hub->audio_off = true;
    hub->probe_topology().set_wt_capacity_base_only(true);
    const CapacityPlan plan{kNonbaseTrial, kNonbaseTarget};
    hub->capacity_plan().set_plan(plan);
    if (c.probe_running) {
      ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe({0, 0, 1}, kNonbaseTrial, kNonbaseTarget,
                                                                       Instant{}, false, false));
    }
    hub->probe_topology().note_wt_nonbase_write(c.sid, c.epoch);
    const bool has_book = hub->with_capacity_book([](auto& book) { return book.has_value(); });
    if (c.spoiled) {
      EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
      EXPECT_FALSE(has_book);
    } else {
      EXPECT_EQ(hub->capacity_plan().plan(), std::optional<CapacityPlan>(plan));
      EXPECT_EQ(has_book, c.probe_running);
    }
  }
}

}  // namespace
}  // namespace tavric_host::feedback
