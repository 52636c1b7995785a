#include "host/lanes/lane_pump/native_pump/original_writes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

TEST(OriginalWrites, PacketQuoteMustBePositiveAndWithinTheRecord) {
  EXPECT_EQ(remaining_after_quote(5000, 0), std::nullopt);
  EXPECT_EQ(remaining_after_quote(5000, 5001), std::nullopt);
  EXPECT_EQ(remaining_after_quote(5000, 1200), 3800u);
  EXPECT_EQ(remaining_after_quote(1200, 1200), 0u);
}

TEST(OriginalWrites, CopyCreditKeepsHundredthsAndCaps) {
  CopyCredit c;
  c.add_written(100);
  EXPECT_EQ(c.credit(), 5u);
  CopyCredit fractions;
  for (int i = 0; i < 20; ++i) fractions.add_written(1);  // 20 × 0.05
  EXPECT_EQ(fractions.credit(), 1u);
  for (int i = 0; i < 100; ++i) c.add_written(1200);
  EXPECT_EQ(c.credit(), kCopyCreditCap);
  c.add_written(UINT64_MAX);
  EXPECT_EQ(c.credit(), kCopyCreditCap);
  c.spend(400);
  EXPECT_EQ(c.credit(), 2000u);
}

TEST(OriginalWrites, InterleavedPassesSpaceEightPacketsAfterAWrite) {
  {
    InterleaveCounter one;
    EXPECT_FALSE(one.due_after(0, 1, true, false)) << "a one-packet unit gets no pass";
  }
  InterleaveCounter c;
  std::vector<bool> due;
  for (std::size_t i = 0; i < 12; ++i) {
    due.push_back(c.due_after(i, 12, true, false));
    if (i == 0) c.wrote();  // the first pass wrote a repair
  }
  // After packet 0, then 8 packets later (after packet 8), and not after the last.
  const std::vector<bool> want = {true, false, false, false, false, false, false, false, true, true, true, false};
  EXPECT_EQ(due, want);
  InterleaveCounter game;
  EXPECT_FALSE(game.due_after(0, 5, true, true));
  InterleaveCounter off;
  EXPECT_FALSE(off.due_after(0, 5, false, false));
}

TEST(OriginalWrites, KeyFloorClearedByAnEarlierEligiblePacket) {
  RepairFloor f;
  EXPECT_EQ(f.written(1000, true, true), 1000);
  EXPECT_EQ(f.written(1001, true, false), 1000);
  EXPECT_EQ(f.written(65000, true, false), std::nullopt) << "a sequence restart lies before the floor";
  EXPECT_EQ(f.written(5, true, true), 5);
  EXPECT_EQ(f.written(6, false, false), std::nullopt) << "an ineligible packet clears it";
  EXPECT_TRUE(seq_before(65535, 0));
  EXPECT_FALSE(seq_before(0, 65535));
}

TEST(RtpTap, MirrorsOnlyToLoopback) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());

  for (const char* refused : {"192.168.1.20:5004", "[2001:db8::1]:5004", "0.0.0.0:5004"}) {
    EXPECT_EQ(RtpTap::from_text(refused), nullptr) << refused;
  }
  for (const char* off : {"", "localhost:5004", "127.0.0.1", "127.0.0.1:70000", "[::1]5004"}) {
    EXPECT_EQ(RtpTap::from_text(off), nullptr) << off;
  }
  EXPECT_EQ(RtpTap::from_text(std::nullopt), nullptr);
  std::size_t warnings = 0;
  for (const auto& e : log->events()) warnings += e.level == platform::log::Level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 3u) << "each refused address says why";

  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  auto tap = RtpTap::from_text("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_NE(tap, nullptr);
  platform::webrtc::rtp::Packet p;
  p.header = {.marker = true, .payload_type = 102, .sequence_number = 77, .timestamp = 9, .ssrc = 5};
  p.payload = platform::webrtc::rtp::share({1, 2, 3});
  tap->mirror(p);
  std::uint8_t buf[64];
  const auto n = ::recv(rx, buf, sizeof buf, 0);
  ASSERT_EQ(n, 15);
  EXPECT_EQ(buf[3], 77);
  ::close(rx);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
