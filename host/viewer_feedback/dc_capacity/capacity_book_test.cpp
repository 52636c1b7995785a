/*
 * Drives a capacity book through its public calls and checks which ones it accepts, which ones end
 * it and what evidence it yields. A unit normally goes through reserve_inner, start, complete and
 * receipt, and evidence() then turns the recorded instants and sizes into a demonstrated rate.
 * Instants are offsets from kT0, so results do not depend on the real clock and edges can be hit
 * to the microsecond. The last tests cover the trial's time window and the audio allowance, which
 * need no book.
 */
#include "host/viewer_feedback/dc_capacity/capacity_book.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavric_host::dc_capacity {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
// NOLINTNEXTLINE(cert-err58-cpp): a time point is built without throwing
const Instant kT0 = Instant{} + std::chrono::hours(1);

// Dereferences the result unchecked, so the target must be nonzero. Trial 77 and probe 9 reappear
// in the evidence test.
DcCapacityBook book(std::uint32_t target = 8'000'000) { return *DcCapacityBook::create({0, 1, 9}, 77, target); }

TEST(DcCapacityBook, CreateRefusesWhatCannotBeAProbe) {
  EXPECT_FALSE(DcCapacityBook::create({0, 1, 1}, 0, 1).has_value());
  EXPECT_FALSE(DcCapacityBook::create({0, 1, 1}, 1, 0).has_value());
  // The trial number and target are valid here, so the refusal comes from the leading 1 in the
  // triple; an all-zero triple passes below.
  EXPECT_FALSE(DcCapacityBook::create({1, 1, 1}, 1, 1).has_value());
  EXPECT_TRUE(DcCapacityBook::create({0, 0, 0}, 1, 1).has_value());
}

TEST(DcCapacityBook, ReservationBounds) {
  auto b = book();
  EXPECT_FALSE(b.reserve_inner(UnitId::media(1), 0, kT0, kT0));
  // One byte above the largest accepted unit. The limit applies to the single unit, not the sum:
  // the 10-byte chroma unit still fits after 4,000,000 bytes are reserved.
  EXPECT_FALSE(b.reserve_inner(UnitId::media(1), 4'000'001, kT0, kT0));
  EXPECT_TRUE(b.reserve_inner(UnitId::media(1), 4'000'000, kT0, kT0));
  EXPECT_FALSE(b.reserve_inner(UnitId::media(1), 10, kT0, kT0));  // same id
  EXPECT_TRUE(b.reserve_inner(UnitId::chroma(1), 10, kT0, kT0));  // same payload, other kind
  // Two units are already held, so these 254 bring the book to 256 entries; refused reservations
  // above took no slot and no bytes.
  for (std::uint16_t m = 0; m < 254; ++m) ASSERT_TRUE(b.reserve_inner(UnitId::marker(m), 1, kT0, kT0));
  EXPECT_FALSE(b.reserve_inner(UnitId::marker(999), 1, kT0, kT0));  // the 257th
  EXPECT_EQ(b.reserved_bytes(), 4'000'000u + 10 + 254);
}

TEST(DcCapacityBook, MarkerBudgetInTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t marker_bytes;
    Micros at;
    bool accepted, invalidated;
  };
  // 100,000 bit/s: (250,000 + 5,000) µs hold 3,187 bytes.
  const Case cases[] = {
      {"187 bytes fit", 187, Micros{250'000}, true, false},
      {"200 bytes overrun", 200, Micros{250'000}, false, true},
      {"at the window end", 1, Micros{300'000}, false, false},
  };
  // The 3,000 media bytes count against the same budget: 3,000 + 187 = 3,187 just fits, while
  // 3,200 overruns and invalidates the book. A marker at the window end is merely refused, and the
  // book stays live.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = book(100'000);
    b.set_budget_window_start(kT0);
    ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 3'000, kT0, kT0));
    EXPECT_EQ(b.reserve_inner(UnitId::marker(1), c.marker_bytes, kT0 + c.at, kT0), c.accepted);
    EXPECT_EQ(b.invalidated(), c.invalidated);
    EXPECT_EQ(b.is_live(), !c.invalidated);
  }
}

TEST(DcCapacityBook, FrameWindowEdges) {
  auto b = book();
  b.set_frame_window(kT0);
  const Instant end = kT0 + kWindow;
  // Without a start instant in the third argument, the unit must go through start() before it can
  // complete. A unit reserved with an instant counts as started.
  ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 100, std::nullopt, kT0));
  ASSERT_TRUE(b.reserve_inner(UnitId::media(2), 100, std::nullopt, kT0));
  EXPECT_TRUE(b.start(UnitId::media(1), end - microseconds(1)));
  EXPECT_FALSE(b.start(UnitId::media(1), end - microseconds(1)));  // already started
  EXPECT_TRUE(b.complete(UnitId::media(1), end));                  // exactly at the end: fine
  EXPECT_TRUE(b.is_live());
  // The window end is exclusive for starting but inclusive for completing. The refused start also
  // drops this unit and ends the book, while the completed unit stays on record.
  EXPECT_FALSE(b.start(UnitId::media(2), end));  // exactly at the end: fails the unit
  EXPECT_FALSE(b.is_live());
  EXPECT_FALSE(b.contains(UnitId::media(2)));
  EXPECT_TRUE(b.contains(UnitId::media(1)));
}

TEST(DcCapacityBook, CompleteAndReceiptRules) {
  auto b = book();
  ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 100, std::nullopt, kT0));
  EXPECT_FALSE(b.complete(UnitId::media(1), kT0));  // not started
  ASSERT_TRUE(b.start(UnitId::media(1), kT0));
  EXPECT_FALSE(b.complete(UnitId::media(1), kT0 - microseconds(1)));  // before its start
  EXPECT_TRUE(b.receipt(UnitId::media(1), 5, kT0));                   // no completion needed
  EXPECT_FALSE(b.receipt(UnitId::media(1), 6, kT0));                  // second receipt
  EXPECT_FALSE(b.receipt(UnitId::media(2), 6, kT0));                  // unknown unit
  ASSERT_TRUE(b.reserve_inner(UnitId::media(3), 100, kT0, kT0));
  EXPECT_FALSE(b.receipt(UnitId::media(3), 0, kT0));  // stamp 0
  // Completes without start() because the reservation carried an instant. The refused zero stamp
  // left no receipt, so this unit is the one reported missing; unit 1 has a receipt and is not
  // listed.
  ASSERT_TRUE(b.complete(UnitId::media(3), kT0));
  EXPECT_EQ(b.missing_handed_units(), std::vector<UnitId>{UnitId::media(3)});
}

TEST(DcCapacityBook, AudioCompletions) {
  auto b = book();
  b.complete_audio(10, kT0);  // nothing pending
  EXPECT_TRUE(b.invalidated());

  auto c = book();
  c.set_budget_window_start(kT0);
  // Offers and completions are matched by count, not size: two 100-byte offers are settled by two
  // 90-byte completions, and the byte total is 2 × 90 = 180.
  c.note_audio_offer(100);
  c.note_audio_offer(100);
  c.complete_audio(90, kT0 + microseconds(299'999));
  EXPECT_FALSE(c.invalidated());
  // The late completion invalidates the book yet is still counted, which is why the pending count
  // below is back to zero.
  c.complete_audio(90, kT0 + kWindow);  // after the budget window
  EXPECT_TRUE(c.invalidated());
  const auto d = c.diagnostic_counts();
  EXPECT_EQ(d.audio_offered_units, 2u);
  EXPECT_EQ(d.audio_completed_units, 2u);
  EXPECT_EQ(d.audio_completed_bytes, 180u);
  EXPECT_EQ(d.audio_pending, 0u);
}

// A 300 ms train at exactly 8 Mbit/s: ten 10,000-byte units, one every
// 30 ms, receipted 1 ms after completion (stamps in µs).
TEST(DcCapacityBook, EvidenceOfAFullTrain) {
  auto b = book(8'000'000);
  for (std::uint32_t i = 0; i < 10; ++i) {
    const Instant s = kT0 + microseconds(i * 30'000);
    const Instant done = s + microseconds(30'000);
    ASSERT_TRUE(b.reserve_inner(UnitId::media(i), 10'000, std::nullopt, kT0));
    ASSERT_TRUE(b.start(UnitId::media(i), s));
    ASSERT_TRUE(b.complete(UnitId::media(i), done));
    ASSERT_TRUE(b.receipt(UnitId::media(i), 1'000'000 + (i + 1) * 30'000, done + milliseconds(1)));
  }
  const auto e = b.evidence();
  EXPECT_TRUE(e.all_receipts);
  EXPECT_TRUE(e.feedback_timely);
  // One of the ten units is left out of the byte count, matching the nine gaps between first and
  // last receipt: 1,300,000 - 1,030,000 = 270,000 µs. The rate divides by the longer send span,
  // 90,000 × 8 / 0.3 s = 2,400,000 bit/s. Dividing by 270 ms would give about 2,667,000.
  EXPECT_EQ(e.completed_bytes, 90'000u);
  EXPECT_EQ(e.receipted_bytes, 90'000u);
  EXPECT_EQ(e.send_span_us, 300'000u);
  EXPECT_EQ(e.receive_span_us, 270'000u);
  EXPECT_EQ(e.delay_growth_us, 0u);
  EXPECT_EQ(e.trial_id, 77u);
  EXPECT_EQ(e.probe_id, 9u);
  EXPECT_EQ(e.demonstrated_bps(), 2'400'000u);  // 90,000 bytes over 300 ms

  // Works on a copy so that the extra marker leaves the original book complete for the finish()
  // check below. A single unit without a receipt is enough to withhold the rate.
  auto missing = b;
  ASSERT_TRUE(missing.reserve_inner(UnitId::marker(1), 10, kT0, kT0));
  EXPECT_FALSE(missing.evidence().all_receipts);
  EXPECT_FALSE(missing.evidence().demonstrated_bps().has_value());

  const auto live = b.live();
  const auto finished = std::move(b).finish();
  EXPECT_EQ(finished.completed_bytes, e.completed_bytes);
  // The weak pointer is dereferenced without a check, so the flag must still exist after finish()
  // and read false.
  EXPECT_FALSE(live.lock()->load());
}

TEST(DcCapacityBook, LateReceiptIsNotTimely) {
  auto b = book();
  ASSERT_TRUE(b.reserve_inner(UnitId::media(1), 10, kT0, kT0));
  ASSERT_TRUE(b.complete(UnitId::media(1), kT0));
  // Lateness is measured from completion. The receipt is still accepted and counted, so only the
  // timeliness flag changes.
  ASSERT_TRUE(b.receipt(UnitId::media(1), 1, kT0 + microseconds(1'000'001)));
  EXPECT_TRUE(b.evidence().all_receipts);
  EXPECT_FALSE(b.evidence().feedback_timely);
}

TEST(TrialWindow, Instants) {
  const auto w = TrialWindow::starting_at(kT0);
  EXPECT_EQ(w.frames_end - kT0, milliseconds(300));
  EXPECT_EQ(w.end - kT0, milliseconds(1500));
}

TEST(AudioOfferHistory, Allowance) {
  AudioOfferHistory h;
  EXPECT_FALSE(h.allowance(kT0).has_value());  // disabled
  h.enabled = true;
  h.note(kT0, 0, kT0);  // a reset
  EXPECT_FALSE(h.allowance(kT0 + milliseconds(599)).has_value());
  EXPECT_EQ(h.allowance(kT0 + milliseconds(600)), 0u);  // no offers

  // One 100-byte offer every 20 ms from t0 to t0 + 640 ms.
  for (int ms = 0; ms <= 640; ms += 20) h.note(kT0 + milliseconds(ms), ms == 320 ? 400 : 100, kT0);
  const Instant now = kT0 + milliseconds(650);
  // Window [50, 650]: older half 60..340 (15 offers, one of 400), newer 360..640 (15 offers).
  EXPECT_EQ(h.allowance(now), 1800u + 400u);
  // The latest offer, at 640 ms, is now 71 ms old; at 650 ms it was 10 ms old and the allowance
  // held.
  EXPECT_FALSE(h.allowance(now + milliseconds(61)).has_value());  // the offers stopped
}

}  // namespace
}  // namespace tavric_host::dc_capacity
