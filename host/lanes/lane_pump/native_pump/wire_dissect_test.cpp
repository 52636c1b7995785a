// What the pump puts on the wire besides its media, read back by tshark's
// RTP dissector: the key's tail pad and an RTX repair parse as RTP, nothing
// malformed, with the fields a viewer acts on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_payload/testing/pcap.h"
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
namespace fs = std::filesystem;

// Returns the raw status from std::system, which callers compare only with 0. A missing program
// makes the shell exit nonzero, so one check covers both an absent tshark and a failed run.
int dissect_shell(const std::string& cmd) {
  return std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread runs children
}

// Records each media packet and reports success at once, so no write ever fails or waits here. The
// vector is mutable because the overridden write_packet is const.
struct DissectTrack final : NativeRtpWriter {
  mutable std::vector<rtp::Packet> sent;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.push_back(p);
    co_return std::expected<void, PumpError>{};
  }
};

// Records each repair and reports its full marshalled size as written.
struct DissectRtx final : platform::webrtc::media::RtpWriter {
  std::vector<rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

video_au::BaseAu dissect_unit(std::size_t bytes, bool key, rt::Instant at) {
  return testing::h264_unit({.bytes = bytes, .key = key, .at = at, .codec = "avc1.42e01f"});
}

// Splits at each semicolon and keeps empty fields, so n separators give n + 1 fields: "1003;;0"
// becomes "1003", "" and "0". A row ending in a semicolon yields a last empty field, which is how
// an empty malformed column shows up.
std::vector<std::string> dissect_fields(const std::string& row) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (std::size_t next = row.find(';'); next != std::string::npos; next = row.find(';', at)) {
    f.push_back(row.substr(at, next - at));
    at = next + 1;
  }
  f.push_back(row.substr(at));
  return f;
}

TEST(WireDissect, TsharkReadsTheTailPadAndTheRtxRepairAsRtp) {
  if (dissect_shell("tshark --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<rtp::Packet> media, repairs;
  auto runtime = rt::Runtime::virtual_time();
  // The lambda captures nothing and takes its outputs as parameters, because a coroutine frame
  // keeps its parameters but not the closure's captures. The feed lambda below does the same.
  runtime.block_on([](std::vector<rtp::Packet>& media, std::vector<rtp::Packet>& repairs) -> rt::Task<void> {
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
    auto track = std::make_shared<DissectTrack>();
    auto rtx = std::make_shared<DissectRtx>();
    auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
    slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0x1111, .payload_type = 113});
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = track,
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 1000};
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    deps.rtx = slot;
    // The RTX writes this case counts are its own.
    deps.first_packet_twice = false;
    auto pump = LocalPump::create(std::move(deps), ingress).value();
    auto feed = [](rt::broadcast::Sender<video_au::BaseAu>& tx, native_nack_inbox::Sender& nacks) -> rt::Task<void> {
      const auto t0 = rt::now();
      (void)tx.send(dissect_unit(3000, true, t0));  // 1000..1002, then the pad 1003
      co_await rt::sleep(30ms);
      // The NACK has to follow the key's writes, since it asks for 1002 again; the sleep before it
      // gives the pump time to send. On virtual time these waits follow the runtime's clock.
      EXPECT_TRUE(nacks.try_send({1002}));
      co_await rt::sleep(30ms);
      (void)tx.send(dissect_unit(500, false, t0 + 60ms));
      co_await rt::sleep(30ms);
      // Moves the sender into a local that dies when this coroutine ends. The outer ch.first would
      // otherwise keep the channel open, and nothing else here tells run() to finish.
      auto closing = std::move(tx);
    };
    auto feeding = rt::spawn(feed(ch.first, nack_tx));
    EXPECT_TRUE(co_await pump->run());
    co_await std::move(feeding);
    media = track->sent;
    repairs = rtx->written;
  }(media, repairs));
  // These counts are asserted because the row indexes below rest on them: media fills rows 0 to 4
  // and the single repair is row 5.
  ASSERT_EQ(media.size(), 5u) << "three key packets, the pad, the delta";
  ASSERT_EQ(repairs.size(), 1u);

  std::vector<rtp::Bytes> datagrams;
  for (auto p : media) {
    // The loop variable is a copy, so the recorded packet keeps its own header.
    p.header.ssrc = 0x1111;  // as the track stamps it
    datagrams.push_back(p.marshal().value());
  }
  for (const auto& p : repairs) datagrams.push_back(p.marshal().value());
  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tavric_wire_dissect_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto pcap = dir / "wire.pcap", rows_file = dir / "wire.txt";
  native_payload::testing::write_pcap(datagrams, pcap);
  // Port 5004 is decoded as RTP, and the rtp filter drops whatever tshark did not read that way.
  // Taking the first occurrence gives one value per requested field, so a row has seven columns,
  // indexed 0 to 6 in the order of the -e options.
  ASSERT_EQ(dissect_shell("tshark -r " + pcap.string() +
                          " -d udp.port==5004,rtp -T fields -e rtp.seq -e rtp.p_type -e rtp.marker"
                          " -e rtp.padding.count -e rtp.ssrc -e rtp.payload -e _ws.malformed"
                          " -E separator=';' -E occurrence=f -Y rtp > " +
                          rows_file.string() + " 2>/dev/null"),
            0);
  std::vector<std::vector<std::string>> rows;
  {
    std::ifstream in(rows_file);
    for (std::string line; std::getline(in, line);) rows.push_back(dissect_fields(line));
  }
  // A datagram the filter dropped would leave this count short.
  ASSERT_EQ(rows.size(), datagrams.size());
  for (const auto& f : rows) {
    ASSERT_EQ(f.size(), 7u);
    EXPECT_TRUE(f[6].empty()) << "malformed: " << f[0];
  }
  // The pad: the next number after the key's last packet (which carries
  // the marker), no marker of its own, four padding bytes, no payload.
  EXPECT_EQ(rows[2][0], "1002");
  EXPECT_EQ(rows[2][2], "1");
  EXPECT_EQ(rows[3][0], "1003");
  EXPECT_EQ(rows[3][2], "0");
  EXPECT_EQ(rows[3][3], "4");
  EXPECT_TRUE(rows[3][5].empty());
  EXPECT_EQ(rows[4][0], "1004") << "the delta follows the pad without a gap";
  // The repair of 1002: RTX payload type and stream, the original number
  // (03:ea) ahead of the original payload, the original's marker.
  const auto& r = rows[5];
  EXPECT_EQ(r[1], "113");
  EXPECT_EQ(r[4], "0x00007777");
  EXPECT_EQ(r[2], "1");
  // 0x03ea is 3 * 256 + 234 = 1002. The payload column is accepted with or without colons between
  // bytes.
  EXPECT_TRUE(r[5].starts_with("03:ea:") || r[5].starts_with("03ea")) << r[5];
  // After a failed check the directory stays, with the capture and tshark's rows in it.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
