#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/pushback.h"
#include "host/policy/native_source_admission/source_admission.h"

namespace tavric_host::native_source_admission {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(SourceAdmission, EstimatedFrameInterval) {
  EXPECT_EQ(estimated_frame_interval(0), microseconds(16'666));
  EXPECT_EQ(estimated_frame_interval(30), microseconds(33'333));
  EXPECT_EQ(estimated_frame_interval(120), microseconds(8'333));
  EXPECT_EQ(estimated_frame_interval(1000), microseconds(8'333));
}

TEST(Pushback, OffChangesNothing) {
  const auto off = pushback::Pushback::off();
  EXPECT_EQ(off.encoder_bps(1'000'000), 1'000'000u);
  EXPECT_FALSE(off.drop_interval());
  EXPECT_EQ(off.interval(nanoseconds(16'666'667)), nanoseconds(16'666'667));
}

TEST(Pushback, DivisorShapesRateAndInterval) {
  const auto p = pushback::Pushback::with_divisor(4);
  EXPECT_EQ(p.encoder_bps(1'000'000), 750'000u);
  EXPECT_EQ(p.drop_interval(), 4u);
  EXPECT_EQ(p.interval(nanoseconds(3)), nanoseconds(4));
  EXPECT_EQ(p.interval(nanoseconds(10)), nanoseconds(14)) << "40 / 3 rounds up";
  EXPECT_EQ(p.interval(nanoseconds::max()), nanoseconds::max()) << "saturates";
}

TEST(Pushback, TheWorkedIntervals) {
  using std::chrono::milliseconds;
  EXPECT_EQ(pushback::Pushback::with_divisor(2).interval(milliseconds(20)), milliseconds(40));
  EXPECT_EQ(pushback::Pushback::with_divisor(4).interval(milliseconds(15)), milliseconds(20));
  EXPECT_EQ(pushback::Pushback::with_divisor(5).interval(microseconds(16'666)), nanoseconds(20'832'500));
  EXPECT_EQ(pushback::Pushback::with_divisor(3).interval(nanoseconds::max() / 3 * 2 + nanoseconds(10)),
            nanoseconds::max());
}

TEST(Pushback, ADropIntervalBelowTwoIsNotHeld) {
  for (const std::uint32_t n : {0u, 1u}) {
    EXPECT_FALSE(pushback::Pushback::drop_one_in(n));
    EXPECT_EQ(pushback::Pushback::with_divisor(n), pushback::Pushback::off());
    EXPECT_EQ(pushback::Pushback::published(n), pushback::Pushback::off());
  }
  EXPECT_EQ(pushback::Pushback::published(3).drop_interval(), 3u);
}

TEST(SourceAdmission, ObservationsWakeTheirControllers) {
  struct Counting final : Controller {
    void register_wake(ControlWake wake) override { (*wake)(); }
  };
  int woken = 0;
  const ControlObservation empty;
  EXPECT_TRUE(empty.is_empty());
  const ControlObservation two({std::make_shared<Counting>(), std::make_shared<Counting>()});
  two.register_wake(std::make_shared<const std::function<void()>>([&] { ++woken; }));
  EXPECT_EQ(woken, 2);
}

TEST(AdmissionSwitch, OnlyExactlyOneAndReadOnce) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"1", true}, {"true", false}, {"01", false},
      {"1 ", false},         {"", false}, {" 1", false},   {std::string("\xff"), false}};
  for (const auto& [value, want] : cases) {
    // A fresh switch of the same name and rule stands for a fresh process.
    platform::env::ScopedVar var("TAVRIC_NATIVE_SOURCE_ADMISSION", value);
    const platform::env::Switch<bool> fresh("TAVRIC_NATIVE_SOURCE_ADMISSION", detail::parse_switch);
    EXPECT_EQ(fresh.get(), want) << value.value_or("(unset)");
    platform::env::ScopedVar later("TAVRIC_NATIVE_SOURCE_ADMISSION", want ? "0" : "1");
    EXPECT_EQ(fresh.get(), want) << "a later change is ignored";
  }
  const bool before = enabled();
  {
    platform::env::ScopedVar later("TAVRIC_NATIVE_SOURCE_ADMISSION", before ? "0" : "1");
    EXPECT_EQ(enabled(), before);
  }
  platform::env::Switch<bool>::ScopedOverride on(switch_for_tests(), true);
  EXPECT_TRUE(enabled());
}

}  // namespace
}  // namespace tavric_host::native_source_admission
