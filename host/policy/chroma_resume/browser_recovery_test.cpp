// A viewer session's chroma recovery bookings: which requests book, how a
// lane takes them and how a written chroma key serves them.
#include "host/policy/chroma_resume/browser_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavric_host::chroma_resume {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

struct Clocked {
  Instant now = Instant(1h);
  std::shared_ptr<BrowserRecoveryBook> book = BrowserRecoveryBook::create([this] { return now; });
};

TEST(BrowserRecoveryBook, ARequestBooksOnlyForTheLanesEpochAndTokenWithANewerRevision) {
  enum Kind { plain, decoder, watchdog };
  struct Case {
    const char* what;
    Kind kind;
    std::uint32_t sid, epoch;
    std::uint32_t revision;
    std::optional<std::pair<Kind, std::uint32_t>> before;  // an accepted booking first
    bool right_token;
    bool booked;
  };
  const Case cases[] = {
      {"the lane's request", plain, 2, 5, 1, std::nullopt, true, true},
      {"revision 0 first", watchdog, 2, 5, 0, std::nullopt, true, true},
      {"a stream without entry", plain, 3, 5, 1, std::nullopt, true, false},
      {"another epoch", plain, 2, 4, 1, std::nullopt, true, false},
      {"another token", decoder, 2, 5, 1, std::nullopt, false, false},
      {"the same revision again", plain, 2, 5, 7, std::pair{plain, 7u}, true, false},
      {"an older revision", plain, 2, 5, 6, std::pair{plain, 7u}, true, false},
      {"the next revision", plain, 2, 5, 8, std::pair{plain, 7u}, true, true},
      {"0 after the largest", decoder, 2, 5, 0, std::pair{decoder, 0xFFFF'FFFFu}, true, true},
      {"half the circle ahead", decoder, 2, 5, 0x8000'0000u, std::pair{decoder, 0u}, true, false},
      {"kinds keep their own revisions", watchdog, 2, 5, 5, std::pair{plain, 7u}, true, true},
  };
  for (const Case& c : cases) {
    Clocked t;
    auto lease = t.book->register_lane(2, 5);
    EXPECT_NE(lease.token(), 0u);
    const auto ask = [&](Kind kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t rev) {
      switch (kind) {
        case plain: return t.book->request(sid, epoch, token, rev);
        case decoder: return t.book->request_decoder(sid, epoch, token, rev);
        case watchdog: return t.book->request_watchdog(sid, epoch, token, rev);
      }
      return false;
    };
    if (c.before) {
      ASSERT_TRUE(ask(c.before->first, 2, 5, lease.token(), c.before->second)) << c.what;
      ASSERT_TRUE(lease.take()) << c.what;
    }
    EXPECT_EQ(ask(c.kind, c.sid, c.epoch, c.right_token ? lease.token() : lease.token() + 1, c.revision), c.booked)
        << c.what;
    EXPECT_EQ(lease.take(), c.booked) << c.what;
  }
}

TEST(BrowserRecoveryBook, ALaneTakesABookingOnceAndAKeyServesWhatCameBeforeIt) {
  Clocked t;
  auto lease = t.book->register_lane(2, 5);
  ASSERT_TRUE(t.book->request(2, 5, lease.token(), 1));
  const Instant first = t.now;
  t.now += 10ms;
  ASSERT_TRUE(t.book->request(2, 5, lease.token(), 2));
  EXPECT_TRUE(lease.take());
  EXPECT_FALSE(lease.take()) << "two bookings, one take";

  ASSERT_TRUE(t.book->request(2, 5, lease.token(), 3));
  lease.discard_booked_before(first);
  EXPECT_TRUE(t.book->pending(2)) << "booked after the key was written";
  lease.discard_booked_before(t.now);
  EXPECT_FALSE(t.book->pending(2));
  EXPECT_FALSE(lease.take());

  // The booking time is the first booking's: a key written between two
  // bookings serves both.
  t.now += 10ms;
  ASSERT_TRUE(t.book->request(2, 5, lease.token(), 4));
  const Instant key_written = t.now + 1ms;
  t.now += 5ms;
  ASSERT_TRUE(t.book->request(2, 5, lease.token(), 5));
  lease.discard_booked_before(key_written);
  EXPECT_FALSE(t.book->pending(2));
}

TEST(BrowserRecoveryBook, ANewerLeaseKeepsTheStreamWhenTheOlderOneGoes) {
  Clocked t;
  std::optional<BrowserRecoveryLease> older(t.book->register_lane(2, 5));
  auto newer = t.book->register_lane(2, 6);
  EXPECT_NE(newer.token(), older->token());
  EXPECT_FALSE(t.book->request(2, 5, older->token(), 1)) << "the older lease's entry was replaced";
  older.reset();
  EXPECT_TRUE(t.book->request(2, 6, newer.token(), 1));
  EXPECT_TRUE(newer.take());

  const std::uint64_t token = newer.token();
  {
    auto moved = std::move(newer);
    ASSERT_TRUE(t.book->request(2, 6, moved.token(), 2));
  }
  EXPECT_FALSE(t.book->pending(2)) << "the last lease's drop removes the entry";
  EXPECT_FALSE(t.book->request(2, 6, token, 3));
}

}  // namespace
}  // namespace tavric_host::chroma_resume
