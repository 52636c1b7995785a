#include "host/media/quic_path/path_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::quic_path {
namespace {

constexpr std::uint64_t kSec = 1'000'000;

RemoteAddress v4(std::uint8_t last, std::uint16_t port = 4433) {
  RemoteAddress a;
  a.ip = {192, 0, 2, last};
  a.port = port;
  return a;
}

QuicPathSample at(std::uint64_t us, std::uint64_t lost, std::uint64_t ce, std::uint64_t rtt,
                  RemoteAddress remote = v4(1)) {
  return QuicPathSample{remote, us, lost, ce, rtt, rtt / 2};
}

TEST(PathWindow, ReadingOverAThreeSecondWindow) {
  PathWindow w;
  w.record(at(0, 0, 0, 90'000));
  w.record(at(1 * kSec, 2, 1, 80'000));
  w.record(at(2 * kSec, 5, 1, 30'000));
  w.record(at(3'500'000, 7, 2, 50'000));
  w.record(at(4 * kSec, 9, 3, 40'000));
  // Base: the sample at 1.0 s; the 90 ms and 80 ms samples are not after it.
  EXPECT_EQ(w.reading(3 * kSec), (PathReading{7, 2, 50'000, 20'000, 3 * kSec}));
  // A 4 s window reaches back to the sample at 0.
  EXPECT_EQ(w.reading(4 * kSec)->span_us, 4 * kSec);
  EXPECT_FALSE(w.reading(5 * kSec).has_value());  // newest time below the window
}

TEST(PathWindow, NoBaseOrNothingAfterIt) {
  PathWindow w;
  EXPECT_FALSE(w.reading(0).has_value());
  w.record(at(10 * kSec, 0, 0, 1));
  w.record(at(11 * kSec, 0, 0, 1));
  EXPECT_FALSE(w.reading(3 * kSec).has_value());  // every sample younger than the window
  EXPECT_FALSE(w.reading(0).has_value());         // the base is the newest itself
  EXPECT_TRUE(w.reading(1 * kSec).has_value());
}

TEST(PathWindow, RecordTable) {
  struct Case {
    const char* name;
    QuicPathSample next;
    std::size_t size_after;
  };
  RemoteAddress v6;
  v6.v6 = true;
  RemoteAddress v6_scoped = v6;
  v6_scoped.scope_id = 2;
  const Case cases[] = {
      {"unchanged path appends", at(5 * kSec, 10, 5, 1), 5},
      {"older sample ignored", at(3 * kSec, 10, 5, 1), 4},
      {"same time appends", at(4 * kSec, 4, 4, 1), 5},
      {"lost count going back restarts", at(5 * kSec, 3, 9, 1), 1},
      {"congestion count going back restarts", at(5 * kSec, 9, 3, 1), 1},
      {"other address restarts", at(5 * kSec, 10, 5, 1, v4(2)), 1},
      {"other port restarts", at(5 * kSec, 10, 5, 1, v4(1, 443)), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathWindow w;
    for (std::uint64_t i = 1; i <= 4; ++i) w.record(at(i * kSec, i, i, 1));
    w.record(c.next);
    EXPECT_EQ(w.size(), c.size_after);
  }
  PathWindow w;
  w.record(at(1, 0, 0, 1, v6));
  w.record(at(2, 0, 0, 1, v6_scoped));
  EXPECT_EQ(w.size(), 1u);
}

TEST(PathWindow, SeventeenthSampleDropsTheOldest) {
  PathWindow w;
  for (std::uint64_t i = 0; i < 17; ++i) w.record(at(i * kSec, i, 0, 1));
  EXPECT_EQ(w.size(), 16u);
  // The oldest left is at 1 s: a 15 s window reaches it, a 16 s one does not.
  EXPECT_EQ(w.reading(15 * kSec)->lost_packets, 15u);
  EXPECT_FALSE(w.reading(16 * kSec).has_value());
}

}  // namespace
}  // namespace tavric_host::quic_path
