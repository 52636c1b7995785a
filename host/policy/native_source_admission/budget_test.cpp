/*
 * Checks the admission arithmetic against numbers worked by hand. Most quote cases start from one
 * budget and one service and change what the case is about, often in pairs on either side of a
 * limit, so a wrong comparison shows up as a wrong outcome. The other tests cover rounding, the
 * discovery limit and the choice among pushbacks, using real Work objects where publishing or
 * releasing matters.
 */
#include "host/policy/native_source_admission/budget.h"

#include <gtest/gtest.h>

#include "host/media/native_source_work/testing/fakes.h"
#include "host/media/native_source_work/testing/reserve.h"

namespace tavric_host::native_source_admission {
namespace {

using native_source_work::Snapshot;
using native_source_work::Work;
using native_source_work::pushback::Pushback;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace fakes = native_source_work::testing;

constexpr Instant kNow = Instant(std::chrono::seconds(1'000));

// With the 2,000,000 bit/s service this gives 5,000 bytes per 20 ms frame and a window of 10,000
// over 40 ms. The service age limit is 100 ms, so cases about 250 ms set their own.
Budget worked() { return Budget{milliseconds(20), milliseconds(40), milliseconds(100), milliseconds(10), 6}; }

TEST(Budget, TheWorkedQuote) {
  Work work;
  fakes::publish_service(work, kNow, 2'000'000, 5'000'000);
  {
    // 100,000 bytes exceed the 10,000 byte window. The inner scope matters: leaving it gives the
    // bytes back, and the same Work then passes.
    auto independent = work.independent_packet(100'000);
    EXPECT_EQ(worked().quote_observed_capped(work.snapshot(), kNow, false, 0, std::nullopt).error(),
              AdmissionOutcome::QueueFull);
  }
  // The pacer rate is above the encoder's, so 2,000,000 bit/s sets both figures: 5 × 5,000 +
  // 10,000 = 35,000.
  EXPECT_EQ(worked().quote_observed_capped(work.snapshot(), kNow, false, 0, std::nullopt), (Quote{5'000, 35'000}));
}

using Change = std::function<void(Budget&, Snapshot&)>;

// One snapshot per case: the worked service, then the change the case makes.
struct Case {
  // Just the name, the change and the code are required; the cap and the deadline matter to the
  // one case that passes them.
  Case(const char* name, Change change, std::optional<AdmissionOutcome> code, bool capped = false,
       std::uint64_t cap = 0, std::optional<Instant> deadline = std::nullopt)
      : change(std::move(change)), deadline(deadline), name(name), cap(cap), code(code), capped(capped) {}
  Change change;
  std::optional<Instant> deadline;
  const char* name;
  std::uint64_t cap;
  std::optional<AdmissionOutcome> code;  // none: passes
  bool capped;
};

TEST(Budget, EachCodeFromItsInput) {
  using O = AdmissionOutcome;
  const auto service = native_source_work::Service{kNow, 2'000'000, 5'000'000, std::nullopt};
  const Case cases[] = {
      {"zero recheck", [](Budget& b, Snapshot&) { b.recheck = {}; }, O::InvalidBudget},
      {"zero encodes", [](Budget& b, Snapshot&) { b.max_encodes = 0; }, O::InvalidBudget},
      {"closed", [](Budget&, Snapshot& s) { s.closed = true; }, O::Closed},
      {"six open encodings", [](Budget&, Snapshot& s) { s.open_encodings = 6; }, O::TooManyEncodes},
      {"five open encodings", [](Budget&, Snapshot& s) { s.open_encodings = 5; }, std::nullopt},
      {"no service", [](Budget&, Snapshot& s) { s.source_service.reset(); }, O::MissingService},
      {"service from the future", [](Budget&, Snapshot& s) { s.source_service->observed_at = kNow + nanoseconds(1); },
       O::FromTheFuture},
      {"exactly 250 ms old",
       [](Budget& b, Snapshot& s) {
         // Raised from the worked 100 ms, which would already refuse this age.
         b.max_service_age = milliseconds(250);
         s.source_service->observed_at = kNow - milliseconds(250);
       },
       std::nullopt},
      {"1 ns older",
       [](Budget& b, Snapshot& s) {
         b.max_service_age = milliseconds(250);
         s.source_service->observed_at = kNow - milliseconds(250) - nanoseconds(1);
       },
       O::Stale},
      {"stale but a capped deadline ahead",
       [](Budget& b, Snapshot& s) {
         // The deadline is 1 ms ahead, so the 300 ms age is not judged and the rate is the cap
         // alone. The zero encoder rate proves it: taking the smaller of the two would end in
         // ZeroRate.
         b.max_service_age = milliseconds(250);
         s.source_service->observed_at = kNow - milliseconds(300);
         s.source_service->encoder_bps = 0;
       },
       std::nullopt, true, 1'000'000, kNow + milliseconds(1)},
      {"zero pacer", [](Budget&, Snapshot& s) { s.source_service->pacer_bps = 0; }, O::ZeroRate},
      {"rate overflows",
       [](Budget& b, Snapshot& s) {
         // An hour multiplies the rate by 450 to give bytes, so the largest 64-bit rate cannot fit
         // in the result.
         s.source_service->encoder_bps = UINT64_MAX;
         b.frame_interval = std::chrono::hours(1);
       },
       O::Overflow},
      {"uncommitted equal to the window", [](Budget&, Snapshot& s) { s.uncommitted = 10'000; }, std::nullopt},
      {"one byte more", [](Budget&, Snapshot& s) { s.uncommitted = 10'001; }, O::QueueFull},
      {"drop 2, admitted 30 ms ago",
       [](Budget&, Snapshot& s) {
         // The two cases bracket the hold for a divisor of 2 and 20 ms frames: 30 ms after the
         // last admission is too soon, 40 ms is enough.
         s.pushback = Pushback::with_divisor(2);
         s.last_admitted_at = kNow - milliseconds(30);
       },
       O::PushbackHold},
      {"drop 2, admitted 40 ms ago",
       [](Budget&, Snapshot& s) {
         s.pushback = Pushback::with_divisor(2);
         s.last_admitted_at = kNow - milliseconds(40);
       },
       std::nullopt},
      {"admitted in the future",
       [](Budget&, Snapshot& s) {
         s.pushback = Pushback::with_divisor(2);
         s.last_admitted_at = kNow + milliseconds(1);
       },
       O::FromTheFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Budget and snapshot are rebuilt for each case, so no change carries over.
    Budget b = worked();
    Snapshot s;
    s.source_service = service;
    c.change(b, s);
    const auto q = b.quote_observed_capped(s, kNow, c.capped, c.cap, c.deadline);
    if (c.code) {
      // The assertion has to stop the test here, since error() may not be called on a quote that
      // holds a value.
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error(), *c.code);
    } else {
      EXPECT_TRUE(q);
    }
  }
}

TEST(Budget, AOneBitRateStillCostsAByte) {
  Snapshot s;
  // 1 bit/s over 20 ms is a tiny fraction of a byte; rounding down would make the frame free.
  s.source_service = native_source_work::Service{kNow, 1, 5'000'000, std::nullopt};
  EXPECT_EQ(worked().quote_observed_capped(s, kNow, false, 0, std::nullopt)->quantum, 1u);
}

TEST(Budget, DiscoveryRetargetLimit) {
  Work work;
  const auto a = fakes::allowance(kNow - milliseconds(1), kNow + milliseconds(100), 2'000'000, 1'500'000);
  fakes::publish_allowance(work, a, 3'000'000);
  fakes::publish_service(work, kNow, 8'000'000, 5'000'000);
  // The interval is 16,666 µs, so the quantum is 4,166.5 rounded up. Five of those plus the window
  // make 5 × 4,167 + 15,000 = 35,835, which is below the 62,500 of the quarter second.
  const Budget b = Budget{nanoseconds(16'666'000), milliseconds(60), milliseconds(250), milliseconds(10), 6};
  // r = 2,000,000: quantum 4,167, window 15,000; min(35,835, 2,000,000 / 32).
  EXPECT_EQ(b.discovery_retarget_limit(work.snapshot(), kNow), 35'835u);
  // The allowance ends at this very instant and no longer counts. The service is 100 ms old, well
  // within its 250 ms, so the allowance alone decides.
  EXPECT_EQ(b.discovery_retarget_limit(work.snapshot(), kNow + milliseconds(100)), std::nullopt) << "not current";
  // Here the quarter second is the smaller limit: quantum and window both round up to 1, making 5
  // + 1 = 6, against 1.
  fakes::publish_allowance(work, fakes::allowance(kNow - milliseconds(1), kNow + milliseconds(100), 200'000, 1), 1);
  EXPECT_EQ(b.discovery_retarget_limit(work.snapshot(), kNow), 1u) << "what 1 bit/s carries in 250 ms";
}

TEST(Pushbacks, TheStrongestFreshOneWins) {
  Work a;
  Work b;
  Work stale;
  // The rates play no part here, only the ages: 250 ms still counts as fresh and 251 ms does not.
  fakes::publish_service(a, kNow, 1, 1);
  fakes::publish_service(b, kNow - milliseconds(250), 1, 1);
  fakes::publish_service(stale, kNow - milliseconds(251), 1, 1);
  a.with_state([](auto& s) { s.pushback = Pushback::with_divisor(3); });
  b.with_state([](auto& s) { s.pushback = Pushback::with_divisor(2); });
  stale.with_state([](auto& s) { s.pushback = Pushback::with_divisor(2); });
  // The smaller divisor is the stronger pushback, so 2 wins over 3.
  EXPECT_EQ(primary_pushback({a, b, stale}, kNow), Pushback::with_divisor(2));
  // With no fresh work left the answer is no pushback, whatever the stale one holds.
  EXPECT_EQ(primary_pushback({stale}, kNow), Pushback::off());
  EXPECT_EQ(reserved_pushback({fakes::reserve(a, 1, std::nullopt, nullptr, Pushback::with_divisor(4)),
                               fakes::reserve(a, 1, std::nullopt, nullptr, Pushback::with_divisor(3))}),
            Pushback::with_divisor(3));
  // An empty list is valid and means no pushback.
  EXPECT_EQ(reserved_pushback({}), Pushback::off());
}

}  // namespace
}  // namespace tavric_host::native_source_admission
