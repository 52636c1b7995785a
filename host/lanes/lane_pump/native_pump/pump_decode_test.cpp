// Independent depacketizers on what the pump sends: x264 and x265 clips go
// through the pump to a track that keeps nothing, and out by the loopback
// RTP tap to ffmpeg, whose frames match a direct decode of the clip, frame
// for frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lanes/lane_pump/native_payload/testing/ffmpeg_clip.h"
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace clip = native_payload::testing;
using native_payload::NativeCodec;

// Reports success for each write and drops the packet, so whatever ffmpeg decodes can only have
// come through the tap.
struct DiscardingTrack final : NativeRtpWriter {
  rt::Task<std::expected<void, PumpError>> write_packet(const platform::webrtc::rtp::Packet&) const override {
    co_return std::expected<void, PumpError>{};
  }
};

// One codec's case: how the clip is encoded and how the SDP then describes the stream to the
// decoder.
struct PumpClip {
  NativeCodec codec;
  const char* encoder;
  const char* params;
  const char* sdp_codec;
  const char* fmtp;
};

// Wraps one access unit of the clip as the pump expects it, with the key flag read from the
// bitstream itself.
video_au::BaseAu clip_unit(const clip::Bytes& bytes, NativeCodec codec, rt::Instant at) {
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(clip::Bytes(bytes));
  const bool hevc = codec == NativeCodec::Hevc;
  // An IDR (H.264 type 5; HEVC types 19 and 20) makes the unit a key.
  bool key = false;
  // Looks for the 00 00 01 start code; a four-byte start code matches on its last three bytes. The
  // bound keeps the NAL header byte at `i + 3` inside the buffer.
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    // HEVC keeps the type in six bits above the lowest one, H.264 in the low five: 0x26 gives
    // (0x26 >> 1) & 0x3F = 19, and 0x65 & 0x1F = 5.
    const unsigned type = hevc ? (bytes[i + 3] >> 1) & 0x3F : bytes[i + 3] & 0x1F;
    // Once set, the flag stays set, so other NAL units before or after the IDR do not change the
    // result.
    key = key || (hevc ? type == 19 || type == 20 : type == 5);
  }
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.sample_time = at;
  u.codec = hevc ? "hvc1.1.6.L93.B0" : "avc1.42e01f";
  return u;
}

// The clip's units at 25 fps through the pump; then its first unit again
// (an IDR pushes out what the decoder holds) until ffmpeg has every frame.
rt::Task<void> feed_clip(rt::broadcast::Sender<video_au::BaseAu>& tx, const std::vector<clip::Bytes>& units,
                         NativeCodec codec, const fs::path& out, std::size_t want) {
  const auto t0 = rt::now();
  std::size_t n = 0;
  // The lambda lives in this coroutine's frame while each send is awaited, so its references stay
  // valid. Unit n is stamped 40 ms times n after `t0`: the fourth, n = 3, at 120 ms.
  const auto send = [&](const clip::Bytes& u) -> rt::Task<void> {
    (void)tx.send(clip_unit(u, codec, t0 + 40ms * n++));
    // Moves the virtual clock on by one frame and lets the pump take the unit; the real sleep
    // after it is for ffmpeg, which does not follow that clock.
    co_await rt::sleep(40ms);
    // ffmpeg reads in real time: give it a moment per unit.
    std::this_thread::sleep_for(5ms);
  };
  for (const auto& u : units) co_await send(u);
  // The limit is on the steady clock because it waits for another process, and the virtual clock
  // says nothing about real time.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (clip::frame_hashes(out).size() < want && std::chrono::steady_clock::now() < deadline) {
    // `n` keeps counting through the repeats, so their timestamps go on rising after the clip's
    // last unit.
    co_await send(units.front());
    std::this_thread::sleep_for(20ms);
  }
  // Takes the sender out of the caller's variable and drops it here, which closes the channel so
  // that the pump's `run()` can return.
  auto closing = std::move(tx);
}

void check_pump_clip(const PumpClip& c) {
  // The process id and codec in the name keep concurrent runs and the two tests out of each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / ("tavric_pump_decode_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(static_cast<int>(c.codec)));
  fs::create_directories(dir);
  const auto es = dir / "clip.es", direct = dir / "direct.md5", via = dir / "rtp.md5", sdp = dir / "clip.sdp";
  const std::string enc = clip::encode_clip_command(c.codec == NativeCodec::Hevc, c.encoder, c.params, es);
  ASSERT_EQ(clip::shell(enc), 0) << enc;
  ASSERT_EQ(clip::shell("ffmpeg -hide_banner -loglevel error -y -i " + es.string() + " -f framemd5 " + direct.string()),
            0);
  const auto want = clip::frame_hashes(direct);
  ASSERT_EQ(want.size(), 20u);
  // The encoder's `aud=1` puts a delimiter before each picture, which this split relies on to get
  // one unit per frame.
  const auto units = clip::split_at_delimiters(clip::read_all(es), c.codec == NativeCodec::Hevc);
  ASSERT_EQ(units.size(), 20u);

  const std::uint16_t port = clip::free_udp_port();
  clip::write_rtp_sdp(sdp, port, c.sdp_codec, c.fmtp);
  const pid_t child = clip::start_rtp_decoder(sdp, via);
  // Datagrams sent before the decoder has bound its port would be lost, so nothing is fed until
  // then or until the limit passes.
  const auto bound_by = std::chrono::steady_clock::now() + 60s;
  while (!clip::port_bound(port) && std::chrono::steady_clock::now() < bound_by) std::this_thread::sleep_for(10ms);

  std::shared_ptr<const RtpTap> tap = RtpTap::from_text("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(tap) << "a loopback tap";
  std::uint64_t sent = 0;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](const PumpClip& c, const std::vector<clip::Bytes>& units, std::shared_ptr<const RtpTap> tap,
                      const fs::path& out, std::size_t want, std::uint64_t& sent) -> rt::Task<void> {
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = c.codec},
                       .writer = std::make_shared<DiscardingTrack>(),
                       .target_bps = [] { return 24'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .tap = std::move(tap),
                       .first_sequence = 7};
    auto pump = LocalPump::create(std::move(deps), ingress).value();
    auto feeding = rt::spawn(feed_clip(ch.first, units, c.codec, out, want));
    EXPECT_TRUE(co_await pump->run());
    // The feed holds references to `ch`, `units` and `out`, so it has to finish before this
    // coroutine ends.
    co_await std::move(feeding);
    sent = pump->counters().aus_sent;
  }(c, units, tap, via, want.size(), sent));
  clip::stop_ffmpeg(child);
  // At least, not exactly: the first unit may have been sent again several times to flush the
  // decoder.
  EXPECT_GE(sent, units.size()) << "every unit of the clip went through the pump";
  auto got = clip::frame_hashes(via);
  ASSERT_GE(got.size(), want.size());
  // The repeats decode to extra frames at the end, so only the first 20 are compared.
  got.resize(want.size());
  EXPECT_EQ(got, want);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept for a look when it failed
}

TEST(PumpDecode, FfmpegDecodesTheX264ClipThePumpMirroredFrameForFrame) {
  if (!clip::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // `bframes=0` keeps decode order equal to display order, which the steadily rising sample times
  // assume. Packetization mode 1 is the H.264 mode that allows a NAL unit to be fragmented over
  // several packets.
  check_pump_clip({NativeCodec::H264, "libx264", "-x264-params aud=1:bframes=0:keyint=10", "H264",
                   "a=fmtp:102 packetization-mode=1\n"});
}

TEST(PumpDecode, FfmpegDecodesTheX265ClipThePumpMirroredFrameForFrame) {
  if (!clip::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  check_pump_clip({NativeCodec::Hevc, "libx265", "-x265-params aud=1:bframes=0:keyint=10:log-level=none", "H265", ""});
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
