/*
 * Feeds hand-made pass outcomes to hold_until and compares each returned time with a table; no
 * socket, thread or clock takes part, since the start time is passed in.
 */
#include "platform/quic/transport/driver_wait.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::quic::transport {
namespace {

// Only a busy pass holds the driver back, never past a deadline, and never
// while the socket is full or the driver is done.
TEST(DriverHold, OnlyABusyPassHoldsAndNeverPastADeadline) {
  constexpr ngtcp2_tstamp kStart = 1'000'000'000;
  struct Case {
    const char* what;
    std::uint64_t packets;
    bool socket_full;
    bool finished;
    std::optional<ngtcp2_tstamp> next;
    std::optional<ngtcp2_tstamp> want;
  };
  // The first row and "quiet" pin the threshold: 8 packets hold, 7 do not. A deadline 50'000 ns
  // after the start, inside the 300'000 ns gap, gives 1'000'050'000; one already past comes back
  // unchanged as 999'999'999, not raised to the start.
  const Case cases[] = {
      {"busy, no deadline", kBusyPassPackets, false, false, std::nullopt, kStart + kBusyGapNs},
      {"busy, deadline after the gap", 40, false, false, kStart + 3 * kBusyGapNs, kStart + kBusyGapNs},
      {"busy, deadline within the gap", 40, false, false, kStart + 50'000, kStart + 50'000},
      {"busy, deadline already due", 40, false, false, kStart - 1, kStart - 1},
      {"quiet", kBusyPassPackets - 1, false, false, std::nullopt, std::nullopt},
      {"nothing sent", 0, false, false, kStart + 3 * kBusyGapNs, std::nullopt},
      {"socket full", 40, true, false, std::nullopt, std::nullopt},
      {"finished", 40, false, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PassOutcome pass;
    pass.packets_sent = c.packets;
    pass.socket_full = c.socket_full;
    pass.finished = c.finished;
    pass.next = c.next;
    EXPECT_EQ(hold_until(pass, kStart), c.want) << c.what;
  }
}

}  // namespace
}  // namespace platform::quic::transport
