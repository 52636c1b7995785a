/*
 * Checks the audio reservation against a real Work whose service and allocation come from the
 * AudioViewer fixture. The tests vary one condition at a time, such as packet size, geometry,
 * settings generation, window or closing, and watch whether a reservation or permit still holds.
 */
#include "host/media/native_source_work/audio/permit.h"

#include <gtest/gtest.h>

#include "host/media/native_source_work/testing/fakes.h"

namespace tavric_host::native_source_work::audio {
namespace {

// Starts at the generation that allocation() writes, so raising it makes installed allocations
// stale.
struct Control final : SettingsSource {
  std::uint64_t settings_generation() const override { return generation; }
  std::uint64_t generation = 3;
};

// The service is published first because reserve_audio refuses without a non-zero pacer rate. The
// constructor body runs after all member initializers, so allocation() can already use control and
// scope.
struct AudioViewer {
  AudioViewer() {
    testing::publish_service(work, present(), 1, 1'000'000);
    set_audio_allocation(work, allocation());
  }
  // Each call makes a new live flag but shares the viewer's scope and control, which is why a
  // permit survives the installation of a second allocation with the same geometry.
  Allocation allocation(Geometry g = Geometry{{12, 0, 0}, 0, {0, 0}}) const {
    Allocation a;
    a.allowance.live = ladder_alloc::network::new_live_flag();
    a.allowance.scope = scope;
    a.allowance.audio_ip_bps = 64'000;
    a.allowance.total_ip_bps = 80'000;
    a.control = control;
    a.settings_generation = 3;
    a.geometry = g;
    a.demand_bps = 64'000;
    a.ceiling_bps = 100'000;
    a.max_audio_packet_bytes = 300;
    return a;
  }
  Work work;
  std::shared_ptr<Control> control = std::make_shared<Control>();
  // The null fence leaves the scope's live flag as its only condition.
  std::shared_ptr<ladder_alloc::network::AudioScope> scope =
      std::make_shared<ladder_alloc::network::AudioScope>(nullptr);
};

TEST(AudioPermit, PacketBytesUpToTheLargestPacket) {
  AudioViewer v;
  const auto g = *audio_geometry(v.work);
  EXPECT_FALSE(reserve_audio(v.work, 0, g));
  EXPECT_FALSE(reserve_audio(v.work, 301, g));
  auto r = reserve_audio(v.work, 300, g);
  ASSERT_TRUE(r);
  EXPECT_EQ(v.work.snapshot().total, 300u);
}

TEST(AudioPermit, OnePermitAtATimeWithTheNextSerial) {
  AudioViewer v;
  const auto g = *audio_geometry(v.work);
  auto first = reserve_audio(v.work, 100, g);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second->serial(), 1u);
  EXPECT_TRUE(first->second->current());
  EXPECT_FALSE(reserve_audio(v.work, 100, g)) << "the first permit is outstanding";
  // Dropping the permit frees the slot for serial 2, though first still owns the packet and its
  // 100 bytes.
  first->second.reset();
  EXPECT_TRUE(first->first.cost() == 100) << "the packet still holds its bytes";
  auto second = reserve_audio(v.work, 100, g);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second->serial(), 2u);
  first.reset();
  second.reset();
  EXPECT_EQ(v.work.snapshot().total, 0u);
}

TEST(AudioPermit, ANewGeometryEndsThePermit) {
  AudioViewer v;
  auto r = reserve_audio(v.work, 100, *audio_geometry(v.work));
  ASSERT_TRUE(r);
  set_audio_allocation(v.work, v.allocation(Geometry{{16, 0, 0}, 0, {0, 0}}));
  EXPECT_FALSE(r->second->current());
  set_audio_allocation(v.work, v.allocation());
  EXPECT_TRUE(r->second->current()) << "the same allocation again";
  // The allocation keeps generation 3, so the control no longer matches it.
  v.control->generation = 4;
  EXPECT_FALSE(r->second->current()) << "the settings moved on";
}

TEST(AudioPermit, CurrentAllocation) {
  AudioViewer v;
  const Instant t = present();
  Allocation a = v.allocation();
  EXPECT_TRUE(a.current(t)) << "no window: any instant";
  EXPECT_TRUE(a.current(t + std::chrono::hours(100)));
  // One above audio_ip_bps, though still under the total of 80,000 and the ceiling of 100,000.
  a.demand_bps = 64'001;
  EXPECT_FALSE(a.current(t)) << "above the smallest cap";
  a.demand_bps = 64'000;
  a.allowance.grant = ladder_alloc::network::NetworkAllowance{t, t + std::chrono::seconds(1), 1, 1, 1};
  EXPECT_TRUE(a.current(t));
  // The window is half-open, so its end instant is refused.
  EXPECT_FALSE(a.current(t + std::chrono::seconds(1)));
  // Clearing the shared scope ends an allocation whose own live flag is untouched.
  v.scope->clear();
  EXPECT_FALSE(a.current(t));
}

TEST(AudioPermit, ClosedOrUnallocatedWorksGiveNothing) {
  AudioViewer v;
  const auto g = *audio_geometry(v.work);
  set_audio_allocation(v.work, std::nullopt);
  EXPECT_FALSE(audio_geometry(v.work));
  EXPECT_FALSE(reserve_audio(v.work, 10, g));
  set_audio_allocation(v.work, v.allocation());
  v.work.close_because("explicit-or-lifecycle");
  EXPECT_FALSE(audio_geometry(v.work));
}

}  // namespace
}  // namespace tavric_host::native_source_work::audio
