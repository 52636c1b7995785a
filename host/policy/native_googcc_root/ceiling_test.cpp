/*
 * Checks the ceiling arithmetic, its none and error results, and when a new ceiling is staged. The
 * Policy helper reserves a session policy from a book with a chosen codec and payload share, and
 * primary_only builds an intent with one primary lane. The test that uses protection turns on both
 * codec switches before it builds a Policy. Expected totals there are the video's wire rate plus
 * 80,000 bit/s for audio and control.
 */
#include "host/policy/native_googcc_root/ceiling.h"

#include <gtest/gtest.h>

#include "host/policy/native_policy/switches.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_root {
namespace {

using ladder_alloc::NativeLaneIntent;
using ladder_alloc::NativeSourceIntent;
using ladder_alloc::network::VideoProjection;
using native_policy::NativeCodec;
using platform::env::Switch;

struct Policy {
  std::shared_ptr<native_policy::Book> book = native_policy::Book::make();
  native_policy::Cells cells{std::make_shared<std::atomic<std::uint32_t>>(2'000'000),
                             std::make_shared<std::atomic<std::uint32_t>>(1'000'000),
                             std::make_shared<std::atomic<bool>>(false)};
  std::optional<native_policy::SessionPolicy> session;

  Policy(NativeCodec codec, bool protect, std::uint32_t share = 1'000'000) {
    // The share is stored before reserve, so the policy is built from cells that already hold it.
    cells.payload_share_ppm->store(share);
    auto r = book->reserve(codec == NativeCodec::Hevc, codec == NativeCodec::H264, cells);
    session.emplace(std::move(*r));
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    if (protect) EXPECT_TRUE(session->policy()->enable_protection());
  }
  std::shared_ptr<native_policy::ReservedPolicy> get() const { return session->policy(); }
};

// primary_share stays at its default, so the lane adds no secondary demand and the sources need no
// geometry.
NativeSourceIntent primary_only(std::uint32_t base_bps) {
  return NativeSourceIntent{.lanes = {NativeLaneIntent{.sid = 0, .epoch = 1, .bps = base_bps, .frame_rate = 60}},
                            .nominal_bps = base_bps};
}

TEST(NetworkCeiling, PrimaryIpCarriesTheProtectionAndPayloadShares) {
  Switch<bool>::ScopedOverride hevc(native_policy::kHevcFlexfecSwitch, true);
  Switch<bool>::ScopedOverride h264(native_policy::kH264FlexfecSwitch, true);
  struct Case {
    NativeCodec codec;
    bool protect;
    std::uint32_t share;
    std::uint32_t base;
    std::uint32_t total;  // audio 64,000 and control 16,000 included
  };
  for (const Case& c : {
           Case{NativeCodec::Hevc, true, 1'000'000, 15'000'000, 19'080'000},  // 15 M × 19 / 15 = 19 M
           Case{NativeCodec::H264, true, 1'000'000, 7'000'000, 8'080'000},    // 7 M × 8 / 7
           Case{NativeCodec::H264, false, 1'000'000, 7'000'000, 7'080'000},
           Case{NativeCodec::H264, false, 400'000, 1'000'000, 2'080'000},  // read as 500,000
       }) {
    // In the 400,000 ppm case 1,000,000 / 0.5 = 2,000,000, plus 80,000 gives 2,080,000. The
    // unprotected 7,000,000 case shows that the default protection fraction adds nothing.
    const Policy policy(c.codec, c.protect, c.share);
    const CeilingSources in{.demand = AudioControlDemand{64'000, 16'000},
                            .policy = policy.get(),
                            .intent = primary_only(c.base),
                            .secondary_geometry = {},
                            .explicit_max_bps = {}};
    const auto ceiling = requested_network_ceiling(in);
    ASSERT_TRUE(ceiling.has_value()) << ceiling.error();
    ASSERT_TRUE(ceiling->has_value());
    EXPECT_EQ((*ceiling)->first, c.total) << c.base;
    EXPECT_EQ((*ceiling)->second.protection_shaped, c.protect);
    EXPECT_EQ((*ceiling)->second.codec, c.codec);
  }
}

TEST(NetworkCeiling, AnAbsentInputGivesNoCeilingAndAnOverflowAnError) {
  Policy policy(NativeCodec::H264, false);
  // Each call builds fresh sources, so an edit does not leak into the next check; the policy is
  // shared between the calls.
  const auto with = [&](auto edit) {
    CeilingSources in{.demand = AudioControlDemand{64'000, 16'000},
                      .policy = policy.get(),
                      .intent = primary_only(1'000'000),
                      .secondary_geometry = {},
                      .explicit_max_bps = {}};
    edit(in);
    return requested_network_ceiling(in);
  };
  EXPECT_EQ(with([](CeilingSources&) {}).value()->first, 1'080'000u);
  EXPECT_FALSE(with([](CeilingSources& in) { in.demand.reset(); }).value());
  EXPECT_FALSE(with([](CeilingSources& in) { in.policy.reset(); }).value());
  EXPECT_FALSE(with([](CeilingSources& in) { in.intent.reset(); }).value());
  const auto geometry = [](std::uint32_t, const std::vector<NativeLaneIntent>&) {
    // Adds no overhead: the total checked below is 1,000,000 + 500,000 + 80,000 = 1,580,000.
    return VideoProjection::make(std::nullopt, 0, 1, 1, 1);
  };
  // A secondary lane with demand but no frame rate: no geometry, no ceiling at all.
  EXPECT_FALSE(with([&](CeilingSources& in) {
                 // The zero frame rate makes secondary_geometry return none before it calls the
                 // source, though one is set.
                 in.intent->lanes.push_back({.sid = 1, .epoch = 1, .bps = 500'000, .frame_rate = 0});
                 in.secondary_geometry = geometry;
               }).value());
  EXPECT_EQ(with([&](CeilingSources& in) {
              in.intent->lanes.push_back({.sid = 1, .epoch = 1, .bps = 500'000, .frame_rate = 30});
              in.secondary_geometry = geometry;
            })
                .value()
                ->first,
            1'580'000u);
  // Audio plus control is 4,294,016,000 and still fits; adding the primary 1,000,000 passes
  // 4,294,967,295.
  EXPECT_EQ(with([](CeilingSources& in) { in.demand->audio_ip_bps = 4'294'000'000u; }).error(),
            "aggregate native ceiling exceeds representable wire rate");
  // The primary alone is exactly the 32-bit maximum, so its own conversion succeeds and the error
  // comes from the sum.
  EXPECT_EQ(with([](CeilingSources& in) { in.intent = primary_only(4'294'967'295u); }).error(),
            "aggregate native ceiling exceeds representable wire rate");
  { native_policy::SessionPolicy ended = std::move(*policy.session); }
  // Has to stay last: the session moved into the scope above is destroyed there, and with it the
  // live policy the earlier checks rely on.
  EXPECT_FALSE(with([](CeilingSources&) {}).value()) << "an ended policy gives no ceiling";
}

TEST(NetworkCeiling, RestagesOnlyWhenAnInputMoved) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  // Seeded with a maximum that no restage has stored, so the first log row shows 24,000,000 as
  // previous while its inputs are none.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(StagedCeiling::word(kDefaultMaxNativeBps));
  StagedCeiling staged(cell);
  CeilingInputs inputs{.base_top_bps = 200'000};
  EXPECT_TRUE(staged.restage({300'000, inputs}, std::nullopt));
  EXPECT_EQ(cell->load(), (std::uint64_t{400'000} << 32) | 400'000u) << "never below the floor";
  EXPECT_FALSE(staged.restage({900'000, inputs}, std::nullopt)) << "a new total alone never restages";
  EXPECT_EQ(staged.staged_max_bps(), 400'000u);
  inputs.base_top_bps = 9'000'000;
  EXPECT_TRUE(staged.restage({9'000'000, inputs}, 2'000'000));
  EXPECT_EQ(staged.staged_max_bps(), 2'000'000u) << "held to the explicit top";
  // Moves one input by the smallest step so that the compare lets the new limit through.
  inputs.audio_ip_bps = 1;
  EXPECT_TRUE(staged.restage({9'000'000, inputs}, 100'000));
  EXPECT_EQ(staged.staged_max_bps(), 400'000u) << "an explicit top below the floor reads as the floor";
  const auto lines = log->lines();
  // Three rows for four calls: the restage with unchanged inputs logs nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(
      "native ceiling restaged: a real ceiling input moved staged_max_bps=400000 previous_max_bps=24000000 "
      "inputs_before=\"none\""))
      << lines[0];
  EXPECT_NE(lines[1].find("previous_max_bps=400000 inputs_before=\"CeilingInputs { base_top_bps: 200000,"),
            std::string::npos)
      << lines[1];
  platform::log::testing::reset_global();
}

TEST(NetworkCeiling, SourcePlanCapReadsTheShareAsTheProjectionDoes) {
  const Policy low(NativeCodec::H264, false, 400'000);
  const Policy eight(NativeCodec::H264, false, 800'000);
  // 1,000,000 × 1,000,000 / 500,000 = 2,000,000. The next line ties the cap to the projection:
  // both must read the share alike.
  EXPECT_EQ(source_plan_network_cap(1'000'000, low.get().get()), 2'000'000u) << "400,000 ppm reads as 500,000";
  EXPECT_EQ(primary_projection(*low.get()).payload_numerator, 500'000u);
  // The exact quotient is 1,250,001.25.
  EXPECT_EQ(source_plan_network_cap(1'000'001, eight.get().get()), 1'250'002u) << "rounded up";
  EXPECT_FALSE(source_plan_network_cap(std::nullopt, eight.get().get()));
  EXPECT_FALSE(source_plan_network_cap(1'000'000, nullptr));
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
