// The pump's packets read back by an independent depacketizer: ffmpeg
// receives them over loopback RTP and must decode the same pictures, hash
// for hash, as a direct decode of the Annex B clip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lanes/lane_pump/native_payload/media_clock.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_payload/testing/ffmpeg_clip.h"
#include "host/lanes/lane_pump/native_payload/testing/pcap.h"
#include "platform/webrtc/rtp/h264_payloader.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::lane_pump::native_payload {
namespace {

namespace fs = std::filesystem;
using testing::encode_clip_command;
using testing::frame_hashes;
using testing::free_udp_port;
using testing::have_ffmpeg;
using testing::port_bound;
using testing::read_all;
using testing::shell;
using testing::split_at_delimiters;
using testing::start_rtp_decoder;
using testing::stop_ffmpeg;
using testing::write_rtp_sdp;

// A file that cannot be opened gives no lines, which the caller's row count then reports.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Clip;
void check_with_tshark(const std::vector<Bytes>& datagrams, const fs::path& pcap, const Clip& c, std::size_t units);

// One codec as each side needs to hear of it: `codec` picks the packetizer, `encoder` and `params`
// make the clip, `sdp_codec` and `fmtp` describe the stream to the receiver. They must agree, or
// ffmpeg would read the packets as another format.
struct Clip {
  NativeCodec codec;
  const char* encoder;
  const char* params;
  const char* sdp_codec;
  const char* fmtp;
};

void check_clip(const Clip& c) {
  // The process id and codec number keep parallel runs and the two codecs out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tavric_depacketize_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(static_cast<int>(c.codec)));
  fs::create_directories(dir);
  const auto clip = dir / "clip.es", direct = dir / "direct.md5", viaRtp = dir / "rtp.md5", sdp = dir / "clip.sdp";
  const std::string enc = encode_clip_command(c.codec == NativeCodec::Hevc, c.encoder, c.params, clip);
  ASSERT_EQ(shell(enc), 0) << enc;
  ASSERT_EQ(shell("ffmpeg -hide_banner -loglevel error -y -i " + clip.string() + " -f framemd5 " + direct.string()), 0);
  const auto want = frame_hashes(direct);
  ASSERT_EQ(want.size(), 20u);

  // The split relies on a delimiter ahead of each picture, hence `aud=1` in the encoder
  // parameters; 20 pictures must give 20 units.
  const auto units = split_at_delimiters(read_all(clip), c.codec == NativeCodec::Hevc);
  ASSERT_EQ(units.size(), 20u);

  const std::uint16_t port = free_udp_port();
  write_rtp_sdp(sdp, port, c.sdp_codec, c.fmtp);
  const pid_t child = start_rtp_decoder(sdp, viaRtp);
  // One deadline covers both the wait for the decoder to start and the wait for its last pictures.
  // Sending before the port is bound would lose the first packets, since UDP does not resend them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!port_bound(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A first timestamp of 0, with a clock whose first step is 0, puts the first unit at 0, which
  // the tshark check looks for.
  auto pk = make_packetizer({.mtu = kNativeMtu, .codec = c.codec}, platform::webrtc::rtp::Sequencer::starting_at(7), 0)
                .value();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MediaClock clock;
  const MediaClock::Instant t0{std::chrono::seconds(5)};
  std::size_t sent_units = 0;
  std::vector<Bytes> captured;
  bool capturing = true;
  const auto send_unit = [&](const Bytes& unit) {
    // 40 ms at 90 kHz is 3,600 ticks. The count runs on through the repeated units sent later, so
    // the clock never sees an instant twice and refuses none of them.
    const auto at = t0 + std::chrono::milliseconds(40) * sent_units++;
    // The clock alone moves the timestamp: its step is skipped first, then the unit is packetized
    // with 0 samples.
    pk.packetizer->skip_samples(clock.advance(at).value());
    auto packets = pk.packetizer->packetize(unit, 0).value();
    // A unit with an oversized payload comes back as an empty list and not as an error, so this
    // cell is what shows it.
    EXPECT_EQ(*pk.refused, 0u);
    for (auto& p : packets) {
      // The packetizer was created with SSRC 0; the header must be filled in before it is
      // marshalled.
      p.header.ssrc = 0x1234;
      EXPECT_LE(kFixedHeaderSize + p.payload_view().size(), kNativeMtu);
      const auto wire = p.marshal().value();
      if (capturing) captured.push_back(wire);
      ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // A full receive buffer makes UDP drop datagrams silently, and one lost packet would change
      // the hashes. The pause spreads the burst.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_TRUE(packets.back().header.marker);
  };
  for (const auto& u : units) send_unit(u);
  // Only the clip's own packets go to tshark. The repeats below would add markers and timestamps
  // beyond the unit count it checks.
  capturing = false;
  // The decoder holds pictures until later ones push them out: follow the
  // clip with its first unit (an IDR, which flushes what came before) until
  // every picture of the clip is out.
  while (frame_hashes(viaRtp).size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    send_unit(units.front());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  // The child is stopped before the assertions below, which return from this function when they
  // fail and would leave it running.
  stop_ffmpeg(child);
  auto got = frame_hashes(viaRtp);
  ASSERT_GE(got.size(), want.size());
  // The repeated first unit may have been decoded too; only the clip's own pictures are compared.
  got.resize(want.size());
  EXPECT_EQ(got, want);
  check_with_tshark(captured, dir / "clip.pcap", c, units.size());
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept for a look when it failed
}

// tshark's own dissectors read the same packets: nothing malformed, the
// marker on each unit's last packet only, timestamps counted from the first
// unit at 3,600 ticks a picture.
void check_with_tshark(const std::vector<Bytes>& datagrams, const fs::path& pcap, const Clip& c, std::size_t units) {
  // Without tshark this check is passed over, and the hash comparison stands alone.
  if (shell("tshark --version > /dev/null 2>&1") != 0) return;
  testing::write_pcap(datagrams, pcap);
  const std::string proto = c.codec == NativeCodec::Hevc ? "h265" : "h264";
  const auto fields = pcap.string() + ".txt";
  // Neither the port nor a dynamic payload type tells tshark what is inside, so both mappings are
  // spelled out.
  const std::string base = "tshark -r " + pcap.string() + " -d udp.port==5004,rtp -d rtp.pt==102," + proto + " ";
  ASSERT_EQ(shell(base +
                  "-T fields -e rtp.marker -e rtp.timestamp -e _ws.malformed -e frame.protocols "
                  "-E separator=';' -E occurrence=f -Y rtp > " +
                  fields + " 2>/dev/null"),
            0);
  const auto rows = lines_of(fields);
  // The `rtp` filter prints no row for a datagram it cannot read as RTP, so equal counts mean each
  // one was read.
  ASSERT_EQ(rows.size(), datagrams.size());
  std::size_t markers = 0;
  std::set<std::string> stamps;
  for (const auto& row : rows) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t next = row.find(';'); next != std::string::npos; next = row.find(';', at)) {
      f.push_back(row.substr(at, next - at));
      at = next + 1;
    }
    // The text after the last separator is the fourth field. Empty fields are kept: `1;0;;eth:ip`
    // gives four, the third empty, which is how a well-formed packet looks.
    f.push_back(row.substr(at));
    ASSERT_EQ(f.size(), 4u) << row;
    // Wireshark's HEVC dissector trips over its own field tables on
    // parameter sets ("Dissector bug"); those say nothing about the packet.
    EXPECT_TRUE(f[2].empty() || f[2].starts_with("[Dissector bug")) << "malformed: " << row;
    EXPECT_TRUE(f[3].ends_with(":" + proto)) << "the " << proto << " dissector did not read it: " << row;
    if (f[0] == "1") ++markers;
    stamps.insert(f[1]);
  }
  EXPECT_EQ(markers, units);
  EXPECT_EQ(stamps.size(), units);
  EXPECT_TRUE(stamps.contains("0"));
  // For 20 units the last timestamp is 3,600 × 19 = 68,400.
  EXPECT_TRUE(stamps.contains(std::to_string(3600 * (units - 1))));
}

// `bframes=0` keeps coding order equal to display order, so timestamps that rise with each unit
// sent fit the pictures. `keyint=10` puts a further key inside the 20 pictures.
TEST(IndependentDecode, FfmpegDecodesTheHevcPacketsFrameForFrame) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  check_clip({NativeCodec::Hevc, "libx265", "-x265-params aud=1:bframes=0:keyint=10:log-level=none", "H265", ""});
}

TEST(IndependentDecode, FfmpegDecodesTheH264PacketsFrameForFrame) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Mode 1 is what allows aggregated and fragmented H.264 payloads; without it a receiver may
  // expect single NAL units only.
  check_clip({NativeCodec::H264, "libx264", "-x264-params aud=1:bframes=0:keyint=10", "H264",
              "a=fmtp:102 packetization-mode=1\n"});
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_payload
