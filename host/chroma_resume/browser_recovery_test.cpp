// A viewer session's chroma recovery bookings: which requests book, how a
// lane takes them and how a written chroma key serves them.
#include "host/chroma_resume/browser_recovery.h"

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
    std::optional<std::pair<Kind, std::uint32_t>> before;  // an accepted booking first
    Kind kind;
    std::uint32_t sid, epoch;
    bool right_token;
    std::uint32_t revision;
    bool booked;
  };
  const Case cases[] = {
      {"the lane's request", std::nullopt, plain, 2, 5, true, 1, true},
      {"revision 0 first", std::nullopt, watchdog, 2, 5, true, 0, true},
      {"a stream without entry", std::nullopt, plain, 3, 5, true, 1, false},
      {"another epoch", std::nullopt, plain, 2, 4, true, 1, false},
      {"another token", std::nullopt, decoder, 2, 5, false, 1, false},
      {"the same revision again", std::pair{plain, 7u}, plain, 2, 5, true, 7, false},
      {"an older revision", std::pair{plain, 7u}, plain, 2, 5, true, 6, false},
      {"the next revision", std::pair{plain, 7u}, plain, 2, 5, true, 8, true},
      {"0 after the largest", std::pair{decoder, 0xFFFF'FFFFu}, decoder, 2, 5, true, 0, true},
      {"half the circle ahead", std::pair{decoder, 0u}, decoder, 2, 5, true, 0x8000'0000u, false},
      {"kinds keep their own revisions", std::pair{plain, 7u}, watchdog, 2, 5, true, 5, true},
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

  {
    auto moved = std::move(newer);
    ASSERT_TRUE(t.book->request(2, 6, moved.token(), 2));
  }
  EXPECT_FALSE(t.book->pending(2)) << "the last lease's drop removes the entry";
  EXPECT_FALSE(t.book->request(2, 6, newer.token(), 3));
}

}  // namespace
}  // namespace tavric_host::chroma_resume
