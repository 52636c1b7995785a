#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/lanes/lane_pump/native_pump/ladder.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

namespace rt = platform::runtime;
namespace media = platform::webrtc::media;

TEST(NativeLadder, RungFollowsTheTargetRate) {
  auto [tx, rx] = rt::watch::channel(NativeLadderState{});
  struct Case {
    std::uint64_t rung;
    std::uint32_t bps;
    std::uint32_t kbps;
  } cases[] = {{7, 0, 400},
               {7, 749'999, 400},
               {6, 750'000, 750},
               {1, 23'999'999, 15000},
               {0, 24'000'000, 24000},
               {0, 4'000'000'000u, 24000}};
  for (const auto& c : cases) {
    push_native_ladder(tx, NativeCodec::Hevc, c.bps, {.fps_cap = 60, .sharp = true});
    const NativeLadderState want{.rung_index = c.rung,
                                 .last_rung = 7,
                                 .reserved = 0,
                                 .rung_kbps = c.kbps,
                                 .top_kbps = 24000,
                                 .fps_cap = 60,
                                 .codec = 1,
                                 .sharp = 1,
                                 .software = 0};
    EXPECT_EQ(*rx.borrow_and_update(), want) << c.bps;
  }
  // Nobody listening: nothing written.
  auto [lonely, gone] = rt::watch::channel(NativeLadderState{});
  { auto drop = std::move(gone); }
  push_native_ladder(lonely, NativeCodec::H264, 24'000'000, {});
  EXPECT_EQ(lonely.borrow()->rung_kbps, 0u);
}

// With the primary's hints, each push shows the sharpness flag as the
// capture path last set it, whatever the fixed fact says.
TEST(NativeLadder, SharpnessIsThePrimarysFlagAtEachPush) {
  auto [tx, rx] = rt::watch::channel(NativeLadderState{});
  auto hints = std::make_shared<chain_api::ChainHints>();
  const LadderFacts facts{.sharp = true, .hints = hints};
  push_native_ladder(tx, NativeCodec::H264, 3'000'000, facts);
  EXPECT_EQ(rx.borrow_and_update()->sharp, 0);
  hints->host_sharp.store(true);
  push_native_ladder(tx, NativeCodec::H264, 3'000'000, facts);
  EXPECT_EQ(rx.borrow_and_update()->sharp, 1);
  hints->host_sharp.store(false);
  push_native_ladder(tx, NativeCodec::H264, 3'000'000, facts);
  EXPECT_EQ(rx.borrow_and_update()->sharp, 0);
}

struct CountingWriter final : media::RtpWriter {
  std::vector<platform::webrtc::rtp::Packet> sent;
  rt::Task<platform::webrtc::Result<std::size_t>> write(platform::webrtc::rtp::Packet p) override {
    sent.push_back(std::move(p));
    co_return std::size_t{12345};
  }
};

TEST(TrackRtpWriter, PassesTheStacksOutcomeThrough) {
  auto track = std::make_shared<media::StaticRtpTrack>(media::CodecParameters{});
  auto wire = std::make_shared<CountingWriter>();
  TrackRtpWriter writer(track);
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](TrackRtpWriter& w, std::shared_ptr<media::StaticRtpTrack> t,
                      std::shared_ptr<CountingWriter> sink) -> rt::Task<void> {
    platform::webrtc::rtp::Packet p;
    p.header.sequence_number = 9;
    auto refused = co_await w.write_packet(p);
    EXPECT_EQ(refused.error(), "The video track is not bound to a negotiated stream.");

    EXPECT_TRUE(t->bind({.info = {.mime_type = "video/H264", .ssrc = 77, .payload_type = 96}, .writer = sink}));
    auto ok = co_await w.write_packet(p);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sink->sent.size(), 1u);
    if (!sink->sent.empty()) EXPECT_EQ(sink->sent[0].header.ssrc, 77u);
  }(writer, track, wire));
}

// Only a track that was bound and is no longer has lost its media: one not
// yet bound (the writer made before the answer) has not.
TEST(TrackRtpWriter, SaysTheMediaEndedOnlyOnceABoundTrackIsUnbound) {
  auto sink = std::make_shared<CountingWriter>();
  const media::TrackBinding binding{.info = {.mime_type = "video/H264", .ssrc = 77, .payload_type = 96},
                                    .writer = sink};
  auto unbound = std::make_shared<media::StaticRtpTrack>(media::CodecParameters{});
  const TrackRtpWriter early(unbound);
  EXPECT_FALSE(early.media_ended());
  auto bound = std::make_shared<media::StaticRtpTrack>(media::CodecParameters{});
  EXPECT_TRUE(bound->bind(binding));
  const TrackRtpWriter writer(bound);
  EXPECT_FALSE(writer.media_ended());
  bound->unbind();
  EXPECT_TRUE(writer.media_ended());
  // Bound after the writer was made and never written through (in release
  // mode the originals go out through the controller), then unbound.
  EXPECT_TRUE(unbound->bind(binding));
  EXPECT_FALSE(early.media_ended());
  unbound->unbind();
  EXPECT_TRUE(early.media_ended());
  // Bound again by a new negotiation: its media runs again.
  EXPECT_TRUE(unbound->bind(binding));
  EXPECT_FALSE(early.media_ended());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
