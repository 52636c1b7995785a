// The pump's release mode end to end over the real congestion controller:
// an original written through the tapped native track is paced by the
// coordinator, written once, and retired through the lease it hands over.
#include "host/lanes/native_rtp/release.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "googcc/src/session_test_support.h"
#include "host/lanes/native_rtp/bound_track.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "host/policy/native_googcc_coordinator/testing/stop_log.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_transport/tap.h"

namespace tavric_host::native_rtp {
namespace {

namespace gs = tavric_googcc::session;
namespace media = platform::webrtc::media;
using native_googcc_release::testing::kTwccId;
using platform::runtime::Task;

// A native track bound through the stages the controller needs (the send
// book's observer, transport-wide sequence numbers, the tap) onto a physical
// writer that keeps what goes out.
struct TappedStream {
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes = std::make_shared<native_googcc_wire::ActiveWrites>();
  std::shared_ptr<native_googcc_release::testing::Physical> physical = [this] {
    auto p = std::make_shared<native_googcc_release::testing::Physical>();
    p->writes = writes;
    return p;
  }();
  media::StageRegistry registry;

  bool bind(const std::shared_ptr<adaptive::NativeTxStats>& stats, BoundTrack& track) {
    registry.add(std::make_shared<native_rtp_feedback::Observer>(stats->send_book(), writes));
    registry.add(std::make_shared<media::TransportWideSequenceStage>());
    registry.add(native_googcc_transport::Tap(stats).build());
    const media::StreamInfo info{"video/H264", 0xA, 96, 90'000, {{kTwccId, std::string(media::kTransportWideCcUri)}}};
    return track.bind({info, registry.bind_local_stream(info, physical)}).has_value();
  }
};

// The real congestion controller owning SSRC 0xA over `writes`, its
// coordinator prepared (not yet spawned); none where the session did not start.
Task<std::optional<native_googcc_coordinator::Prepared>> start_controller(
    std::shared_ptr<native_googcc_wire::ActiveWrites> writes) {
  auto created = co_await gs::Session::create();
  EXPECT_TRUE(created.has_value());
  if (!created) co_return std::nullopt;
  tavric_googcc::command::Configure configure{
      .start_bps = 2'000'000, .min_bps = 400'000, .max_bps = 24'000'000, .transport_overhead = 44, .ip_mtu = 1'500};
  configure.owned_ssrcs.push_back(0xA);
  auto first = co_await created->submit(*tavric_googcc::prepare(configure, gs::testing::At(created->now())));
  EXPECT_TRUE(first.has_value());
  if (!first) co_return std::nullopt;
  native_googcc_release::ReleaseOwner owner(*created, *first, nullptr);
  owner.set_active_writes(std::move(writes));
  co_return native_googcc_coordinator::prepare(std::move(owner), *created,
                                               std::make_unique<native_googcc_coordinator::testing::NullSink>());
}

TEST(CoordinatorRelease, AnOriginalIsPacedWrittenOnceAndRetired) {
  native_googcc_release::testing::run([]() -> Task<void> {
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    auto track =
        BoundTrack::make(std::make_shared<media::StaticRtpTrack>(media::CodecParameters{"video/H264", 90'000, 0, {}}));
    CoordinatorRelease release(stats, track->track());
    const platform::webrtc::rtp::Packet early = native_googcc_release::testing::media_packet(1);
    lane_pump::native_pump::OriginalScope none;
    auto refused = co_await release.write_original(std::move(none), early);
    EXPECT_EQ(refused.error(), "native sender not installed");

    TappedStream tapped;
    CO_ASSERT_TRUE(tapped.bind(stats, *track));

    auto started = co_await start_controller(tapped.writes);
    CO_ASSERT_TRUE(started.has_value());
    auto& prepared = *started;
    auto coordinator = platform::runtime::spawn(std::move(prepared.future));
    EXPECT_FALSE(release.active()) << "no coordinator yet: the pump paces itself";
    stats->install_coordinator(prepared.handle.inner());
    EXPECT_TRUE(release.active());

    platform::webrtc::rtp::Packet packet = native_googcc_release::testing::media_packet(100, 800, true);
    lane_pump::native_pump::OriginalScope scope{.fid = 1, .key = true, .first = true, .last = true};
    auto receipt = co_await release.write_original(std::move(scope), packet);
    CO_ASSERT_TRUE(receipt.has_value(), receipt.error());
    auto* written = std::get_if<lane_pump::native_pump::OriginalWritten>(&*receipt);
    CO_ASSERT_TRUE(written != nullptr && written->lease != nullptr);
    EXPECT_EQ(tapped.physical->count(), 1U);
    EXPECT_TRUE(co_await written->lease->retire(false));
    EXPECT_FALSE(prepared.handle.stop().token.is_cancelled());
    prepared.handle.request_stop("explicit-stop");
    co_await coordinator;
  });
}

// The controller probes and pads only with an original it still retains
// (its commands name the original by the lease's identity), so the release
// hands a written original's lease to the pump's history, which retires it
// when it evicts or clears the original.
TEST(CoordinatorRelease, AWrittenOriginalsLeaseIsHandedToTheHistoryUnretired) {
  native_googcc_release::testing::run([]() -> Task<void> {
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    auto track =
        BoundTrack::make(std::make_shared<media::StaticRtpTrack>(media::CodecParameters{"video/H264", 90'000, 0, {}}));
    CoordinatorRelease release(stats, track->track());
    TappedStream tapped;
    CO_ASSERT_TRUE(tapped.bind(stats, *track));
    auto started = co_await start_controller(tapped.writes);
    CO_ASSERT_TRUE(started.has_value());
    auto& prepared = *started;
    auto coordinator = platform::runtime::spawn(std::move(prepared.future));
    stats->install_coordinator(prepared.handle.inner());

    platform::webrtc::rtp::Packet packet = native_googcc_release::testing::media_packet(100, 800, true);
    lane_pump::native_pump::OriginalScope scope{.fid = 1, .key = true, .first = true, .last = true};
    auto receipt = co_await release.write_original(std::move(scope), packet);
    CO_ASSERT_TRUE(receipt.has_value(), receipt.error());
    auto* written = std::get_if<lane_pump::native_pump::OriginalWritten>(&*receipt);
    CO_ASSERT_TRUE(written != nullptr);
    CO_ASSERT_TRUE(written->lease != nullptr, "the receipt hands the lease over");
    EXPECT_EQ(written->lease->sequence(), 100);
    EXPECT_EQ(written->lease->ssrc(), 0xAU);
    EXPECT_TRUE(written->lease->deadline(platform::runtime::now()).has_value());
    EXPECT_GT(written->lease->original_id(), 0U) << "the controller's identity of the original";
    EXPECT_FALSE(written->lease->empty_padding());
    // The history's eviction retires it with the controller.
    auto retired = co_await written->lease->retire(false);
    EXPECT_TRUE(retired.has_value());
    EXPECT_FALSE(prepared.handle.stop().token.is_cancelled());
    prepared.handle.request_stop("explicit-stop");
    co_await coordinator;
  });
}

}  // namespace
}  // namespace tavric_host::native_rtp
