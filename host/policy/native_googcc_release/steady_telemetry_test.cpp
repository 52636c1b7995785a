/*
 * Feeds the steady padding telemetry hand-built controller responses and made-up times, then
 * checks its counters, the permit and packets it is tracking, and the text of the row it logs. The
 * fixture swaps the global log for a recording receiver, so a row written by `emit` can be read
 * back as an event. The cases follow one permit from generation to expiry, overfill the pending
 * table, and run the row cadence past its quota. Times are plain arguments, so nothing waits on a
 * clock.
 */
#include "host/policy/native_googcc_release/steady_telemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/policy/native_googcc_release/packet_class.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_release::steady_telemetry {
namespace {

tavric_googcc::Emission padding(std::int64_t packet, std::uint64_t emission, std::int64_t permit) {
  tavric_googcc::Emission e;
  e.emission_id = emission;
  e.packet_id = packet;
  e.type = emission_type::kPacerPadding;
  e.size_ip_bytes = 300;
  e.optional_permit_id = permit;
  return e;
}

// The charged size (310) differs from the IP size (300) so that a mix-up of the two byte counters
// shows in the expected values.
tavric_googcc::Sent written(std::int64_t packet, std::uint64_t type, std::int64_t ssrc = 0) {
  return {.packet_id = packet,
          .size_ip_bytes = 300,
          .type = static_cast<std::int64_t>(type),
          .ssrc = ssrc,
          .pacer_charged_ip_bytes = 310};
}

class SteadyTelemetry : public ::testing::Test {
 protected:
  // The filter has to let INFO through, because the telemetry's row is logged at that level.
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(SteadyTelemetry, FollowsAPermitFromItsGeneratedPacketsToItsEnd) {
  Telemetry t(0);
  t.opportunity(5, 10);
  t.opportunity(12, 20);
  t.permit_sent(7, true);
  EXPECT_EQ(t.active_permit(), 7U);

  tavric_googcc::Response out;
  out.actual_pacer_bps = 2'500'000;
  out.other["paddingBps"] = 400'000;
  // Two of the three emissions carry permit 7, which gives 2 generated packets and 2 × 300 = 600
  // bytes.
  out.emissions = {padding(-1, 100, 7), padding(-2, 101, 7), padding(-3, 102, 8)};  // the last: another permit
  // Packet -1 matches a pending emission, -9 matches none, and 55 is media whose SSRC 0x4321
  // appears in the row as 17185.
  out.sends = {written(-1, emission_type::kPacerPadding), written(-9, emission_type::kPacerPadding),
               written(55, emission_type::kMedia, 0x4321)};
  // Emission 101 is packet -2. With -1 written and -2 returned, both of the permit's packets are
  // settled and none stays pending.
  out.returned_emission_ids = {101};
  // The other permit's outcome comes first, so it would show up in `complete` if it were wrongly
  // taken for permit 7's.
  out.padding_events = {{.id = 8, .state = "complete"}, {.id = 7, .state = "expired"}};
  t.observe(out);
  // A reference to the live counts, not a copy: they must be checked before `emit`, which starts
  // them again.
  const Counts& c = t.window();
  EXPECT_EQ(c.opportunities[5], 1U);
  EXPECT_EQ(c.opportunities[12], 1U);
  EXPECT_EQ(c.native_accepted, 1U);
  EXPECT_EQ(c.generated_packets, 2U);
  EXPECT_EQ(c.generated_ip_bytes, 600U);
  EXPECT_EQ(c.physical_packets, 1U) << "a padding write that matches nothing changes nothing";
  EXPECT_EQ(c.physical_charged_bytes, 310U);
  EXPECT_EQ(c.returned_generated, 1U);
  EXPECT_EQ(c.expired, 1U);
  EXPECT_EQ(c.complete, 0U) << "another permit's outcome";
  EXPECT_FALSE(t.active_permit().has_value());
  EXPECT_EQ(t.pending_generated(), 0U);

  ASSERT_TRUE(t.emit(500'000, {.queued_media = 2, .ready_emissions = 1, .recovery_padding_blocked = true}));
  const std::string row = log_->events().back().payload;
  for (const std::string part :
       {"media_ssrc=\"Some(17185)\"", "requested_padding_bps=\"Some(400000)\"", "pacer_bps=2500000",
        "latest_stage=\"Some(12)\"", "latest_opportunity_us=\"Some(20)\"", "active_steady_permit=\"None\"",
        "queued_media=2", "recovery_padding_blocked=true",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one expected row, split across lines to fit
        "Counts { opportunities: [0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1], native_accepted: 1, native_rejected: 0, "
        "generated_packets: 2, generated_ip_bytes: 600, physical_packets: 1, physical_ip_bytes: 300, "
        "physical_charged_bytes: 310, complete: 0, failed: 0, expired: 1, withdrawn: 0, other_terminal: 0, "
        "correlation_conflicts: 0, returned_generated: 1 }"}) {
    EXPECT_NE(row.find(part), std::string::npos) << part << " in " << row;
  }
  EXPECT_EQ(t.window().generated_packets, 0U) << "the window's counts start again";
}

TEST_F(SteadyTelemetry, SixtyFourPendingPacketsAtMostTheRestAreConflicts) {
  Telemetry t(0);
  t.permit_sent(1, true);
  tavric_googcc::Response out;
  // Packet ids run from -1 to -70, all distinct. The first 64 fill the table and the remaining 70
  // - 64 = 6 count as conflicts.
  for (std::int64_t i = 0; i < 70; ++i) out.emissions.push_back(padding(-1 - i, static_cast<std::uint64_t>(i), 1));
  t.observe(out);
  EXPECT_EQ(t.pending_generated(), kPendingSlots);
  EXPECT_EQ(t.window().correlation_conflicts, 6U);
  t.permit_sent(2, false);
  EXPECT_EQ(t.window().native_rejected, 1U);
  EXPECT_EQ(t.active_permit(), 1U) << "a refused permit leaves the active one";
}

TEST_F(SteadyTelemetry, OneRowAHalfSecondAndThreeHundredAndSixtyInAll) {
  Telemetry t(1'000);
  EXPECT_FALSE(t.emit(500'999, {}));
  EXPECT_TRUE(t.emit(501'000, {}));
  // The next window runs from the last row, not from a fixed grid: 501'000 + 500'000 = 1'001'000,
  // so 801'000 is too early.
  EXPECT_FALSE(t.emit(801'000, {}));
  std::uint64_t at = 1'001'000;
  // One row is already written, so 359 of these 400 calls write one and the last 41 meet the spent
  // quota.
  for (int i = 0; i < 400; ++i, at += kWindowUs) (void)t.emit(at, {});
  EXPECT_EQ(t.rows(), kMaxRows);
  EXPECT_EQ(log_->count("native steady padding admission window"), kMaxRows);
  EXPECT_NE(log_->events().back().payload.find("quota_exhausted=true"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::native_googcc_release::steady_telemetry
