/*
 * Runs hand-written packet payloads through the scanner and compares the stream ids and codes it
 * appends, in order, with those expected. Each payload is raw frame bytes without a packet header,
 * so a case can be traced by eye: 0x05, 0x04, 0x09 is a STOP_SENDING for stream 4 with code 9.
 */
#include "platform/p2p/internal/frame_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::p2p::internal {
namespace {

// Takes ints so that hex values and character literals can share one list; each is cut to its low
// eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<StopSending> scan(const std::vector<std::uint8_t>& payload) {
  std::vector<StopSending> out;
  scan_stop_sending(payload, out);
  return out;
}

// The STOP_SENDING frames are found behind every frame a packet may carry
// before them, whatever the varint lengths; the scan stops at what it
// cannot walk over and never reports a frame cut short.
TEST(FrameScan, FindsStopSendingBehindOtherFramesAndStopsAtWhatItCannotWalk) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::vector<std::pair<std::int64_t, std::uint64_t>> want;
  };
  // The top two bits of a varint's first byte give its length: 0x40, 0x44 is two bytes with value
  // 0x44, and 0xc0 opens an eight-byte one. In the case with a length past the end, 0x3f claims 63
  // bytes where three remain, so the skip fails and the STOP_SENDING-like bytes behind it stay
  // unread.
  const std::vector<Case> cases = {
      {"alone", bytes({0x05, 0x04, 0x09}), {{4, 9}}},
      {"two-byte id, eight-byte code", bytes({0x05, 0x40, 0x44, 0xc0, 0, 0, 0, 0, 0, 0, 0x2a}), {{0x44, 0x2a}}},
      {"after padding, ping, an ACK with a range and an ECN ACK",
       bytes({0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x01, 0x02, 0x01, 0x03, 0x03,
              0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x05, 0x08, 0x07}),
       {{8, 7}}},
      {"after a STREAM frame with a length",
       bytes({0x0e, 0x00, 0x05, 0x03, 'a', 'b', 'c', 0x05, 0x00, 0x01}),
       {{0, 1}}},
      {"after RESET_STREAM, MAX_DATA, MAX_STREAM_DATA, NEW_CONNECTION_ID",
       bytes({0x04, 0x01, 0x02, 0x03, 0x10, 0x44, 0x00, 0x11, 0x01, 0x02, 0x18, 0x01, 0x00, 0x02, 0xaa, 0xbb, 0,   0,
              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x05, 0x0c, 0x0d}),
       {{12, 13}}},
      {"two of them, after a CONNECTION_CLOSE",
       bytes({0x1d, 0x05, 0x01, 'x', 0x05, 0x01, 0x02, 0x05, 0x03, 0x04}),
       {{1, 2}, {3, 4}}},
      {"a STREAM frame to the end hides what follows", bytes({0x08, 0x00, 0x05, 0x04, 0x09}), {}},
      {"cut short: the code is missing", bytes({0x05, 0x04}), {}},
      {"cut short: a varint longer than the rest", bytes({0x05, 0x04, 0x80, 0x01}), {}},
      {"an unknown frame type stops the scan", bytes({0x21, 0x05, 0x04, 0x09}), {}},
      {"a length past the end", bytes({0x06, 0x00, 0x3f, 0x05, 0x04, 0x09}), {}},
  };
  for (const auto& c : cases) {
    const auto got = scan(c.payload);
    // Must be an ASSERT: the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].stream_id, c.want[i].first) << c.what;
      EXPECT_EQ(got[i].code, c.want[i].second) << c.what;
    }
  }
}

}  // namespace
}  // namespace platform::p2p::internal
