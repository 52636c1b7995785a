/*
 * Checks the decoding books with scripted times, so the freshness, ACK and coalescing limits can
 * be hit to the microsecond without waiting. The tables build new books for each row, feed them
 * through the public calls and compare the minimum or the recovery outcome. Other tests cover
 * generation changes, epoch matching and per-stream tallies, and the last one runs reporters
 * against a generation writer on several threads.
 */
#include "host/policy/adaptive/decoded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavric_host::adaptive {
namespace {

// Large enough that subtracting an age of some seconds cannot wrap below zero.
constexpr std::uint64_t kT = 1'700'000'000'000'000ull;

TEST(DecodedFrames, ReportsBelowTheWatermarkAreDropped) {
  DecodedFrames books;
  // Frame 99 is one below the watermark and must leave no entry behind; frame 100 sits on it and
  // is accepted.
  books.note_chain_generation(4, 2, 100);
  EXPECT_FALSE(books.report_fid(1, 4, 1, 99, kT));
  EXPECT_FALSE(books.report(1, 4).has_value());
  EXPECT_TRUE(books.report_fid(1, 4, 1, 100, kT));
  const auto r = books.report(1, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fid, 100u);
  // A report-created entry is a reference, not registered, not blocked.
  EXPECT_TRUE(r->reference);
  EXPECT_FALSE(r->registered);
  EXPECT_FALSE(r->blocked);
  // Other streams have no watermark.
  EXPECT_TRUE(books.report_fid(1, 5, 1, 0, kT));
}

TEST(DecodedFrames, NewChainGenerationClearsWhatWasKnown) {
  DecodedFrames books;
  books.register_reporter(1, 0, 3, kT);
  books.report_fid(1, 0, 3, 50, kT);
  books.report_fid(2, 0, 3, 60, kT);  // unregistered
  books.report_fid(2, 1, 3, 70, kT);  // another stream
  // Registration left the reference mark off, so without this call the strict minimum below would
  // be none instead of 50, the lower of 50 and 60.
  books.reference_lane(1, 0, 3, true);
  ASSERT_EQ(books.minimum(0, true, kT), 50u);

  // Reporter 1 is registered and keeps its entry without a frame id, reporter 2 loses its entry in
  // stream 0, and its entry in stream 1 is untouched.
  books.note_chain_generation(0, 7, 1000);
  EXPECT_EQ(books.source_generation(0), 7u);
  const auto kept = books.report(1, 0);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->fid.has_value());
  EXPECT_TRUE(kept->reference);
  EXPECT_FALSE(books.report(2, 0).has_value());
  EXPECT_EQ(books.report(2, 1)->fid, 70u);
  // Reporter 1 is still fresh but has no frame from the new chain, which is enough to withhold the
  // strict minimum.
  EXPECT_EQ(books.minimum(0, true, kT), std::nullopt);

  books.report_fid(1, 0, 3, 1000, kT);
  books.note_chain_generation(0, 7, 5000);  // same generation: nothing changes
  EXPECT_EQ(books.report(1, 0)->fid, 1000u);
  // Frame 1001 tells the two watermarks apart: it passes 1000 but would be dropped below 5000.
  EXPECT_TRUE(books.report_fid(1, 0, 3, 1001, kT));  // the watermark stayed 1000
}

TEST(DecodedFrames, MinimumTable) {
  struct Entry {
    std::uint64_t reporter;
    bool registered;  // register before reporting
    // Without a value no report is sent, leaving just what registration created.
    std::optional<std::uint32_t> fid;
    std::uint64_t age_us;
    // Without a value the mark stays at its default: off for a registered lane, on for an entry
    // created by a report.
    std::optional<bool> reference;  // explicit mark
    bool blocked;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> relaxed, strict;
  };
  // Rows list the relaxed result before the strict one. In the last row the relaxed minimum skips
  // the stale frame 9 and gives 20, while the strict one gives none because the silent lane is
  // registered; the unregistered stale viewer in the row before does not stop it.
  const Case cases[] = {
      {"no entries", {}, std::nullopt, std::nullopt},
      {"report-created entries count as reference", {{1, false, 10, 0, {}, false}, {2, false, 7, 0, {}, false}}, 7, 7},
      {"registered lane not marked reference",
       {{1, true, 10, 0, {}, false}, {2, false, 7, 0, {}, false}},
       7,
       std::nullopt},
      {"registered lane marked reference", {{1, true, 10, 0, true, false}, {2, false, 12, 0, {}, false}}, 10, 10},
      {"blocked reporter", {{1, false, 10, 0, {}, true}}, 10, std::nullopt},
      {"fresh without fid", {{1, true, {}, 0, true, false}, {2, false, 5, 0, {}, false}}, 5, std::nullopt},
      {"4,999,999 µs is fresh", {{1, false, 9, 4'999'999, {}, false}}, 9, 9},
      {"5,000,000 µs is stale and skipped",
       {{1, false, 9, 5'000'000, {}, false}, {2, false, 20, 0, {}, false}},
       20,
       20},
      {"stale registered lane", {{1, true, 9, 5'000'000, true, false}, {2, false, 20, 0, {}, false}}, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedFrames books;
    for (const Entry& e : c.entries) {
      const std::uint64_t at = kT - e.age_us;
      // Registration has to come first because it replaces the entry and would erase the frame id
      // and marks. The marks come last because they apply to an existing entry of the same epoch.
      if (e.registered) books.register_reporter(e.reporter, 3, 1, at);
      if (e.fid) books.report_fid(e.reporter, 3, 1, *e.fid, at);
      if (e.reference) books.reference_lane(e.reporter, 3, 1, *e.reference);
      if (e.blocked) books.block_reference_reporter(e.reporter, 3, 1, true);
    }
    EXPECT_EQ(books.minimum(3, false, kT), c.relaxed);
    EXPECT_EQ(books.minimum(3, true, kT), c.strict);
  }
}

TEST(DecodedFrames, MarksApplyOnlyToTheEntryEpoch) {
  DecodedFrames books;
  books.register_reporter(1, 0, 5, kT);
  // The entry has epoch 5, so both calls with epoch 4 must leave it unmarked.
  books.reference_lane(1, 0, 4, true);
  books.block_reference_reporter(1, 0, 4, true);
  EXPECT_FALSE(books.report(1, 0)->reference);
  EXPECT_FALSE(books.report(1, 0)->blocked);
  books.reference_lane(9, 0, 5, true);  // no entry: nothing created
  EXPECT_FALSE(books.report(9, 0).has_value());

  // The same reporter now has entries in streams 0 and 1. Dropping it from one stream must spare
  // the other, and dropping the reporter removes what is left.
  books.report_fid(1, 1, 5, 3, kT);
  books.drop_reporter_stream(1, 0);
  EXPECT_FALSE(books.report(1, 0).has_value());
  EXPECT_TRUE(books.report(1, 1).has_value());
  books.drop_reporter(1);
  EXPECT_FALSE(books.report(1, 1).has_value());
}

TEST(RecoveryGate, DecisionTable) {
  struct Case {
    const char* name;
    RecoveryGateInput in;
    std::string expect;  // "ltr:<min>", "ltr:none", "coalesced" or the IDR reason
  };
  const std::uint64_t now = kT;
  // Inputs read as LTR available, last ACK, frame in flight, its start time, marker pending. The
  // first row would coalesce if LTR were available, so it shows that the LTR check comes first.
  // Both time limits are inclusive: exactly 2,000,000 and 1,500,000 µs still pass, one more does
  // not.
  const Case cases[] = {
      {"no LTR even with one in flight", {false, now, 40, now, true}, std::string(kNoLtrReason)},
      {"ACK 2,000,001 µs old", {true, now - 2'000'001, {}, 0, false}, std::string(kStaleAckReason)},
      {"ACK 2,000,000 µs old", {true, now - 2'000'000, {}, 0, false}, "ltr:30"},
      {"in flight 1,500,000 µs coalesces", {true, {}, 40, now - 1'500'000, true}, "coalesced"},
      {"in flight 1,500,001 µs refreshes", {true, {}, 40, now - 1'500'001, true}, "ltr:30"},
      {"marker not pending", {true, {}, 40, now, false}, "ltr:30"},
      {"viewers already past the one in flight", {true, {}, 20, now, true}, "ltr:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedFrames books;
    // The single report makes the minimum 30 in every row, so frame 40 in flight is still ahead of
    // the viewers and frame 20 is already behind them.
    books.report_fid(1, 2, 1, 30, kT);
    const auto d = books.recovery_gate(2, now, c.in);
    std::string got;
    if (const auto* ltr = std::get_if<LtrRefresh>(&d)) {
      got = ltr->decoded_minimum ? "ltr:" + std::to_string(*ltr->decoded_minimum) : "ltr:none";
    } else if (std::holds_alternative<Coalesced>(d)) {
      got = "coalesced";
    } else {
      got = std::string(std::get<PreferIdr>(d).reason);
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(RecoveryGate, TalliesPerStream) {
  DecodedFrames books;
  EXPECT_EQ(books.tally(2), RecoveryTally{});
  books.recovery_gate(2, kT, {true, {}, {}, 0, false});
  books.recovery_gate(2, kT, {true, {}, {}, 0, false});
  // Nobody has reported on this stream, so there is no minimum to show that viewers have passed
  // frame 1, and the request coalesces.
  books.recovery_gate(2, kT, {true, {}, 1, kT, true});
  books.recovery_gate(2, kT, {false, {}, {}, 0, false});
  books.recovery_gate(3, kT, {false, {}, {}, 0, false});
  // Two refreshes, one coalesced and one key frame; the fifth call counts for stream 3 alone.
  EXPECT_EQ(books.tally(2), (RecoveryTally{2, 1, 1}));
  EXPECT_EQ(books.tally(3), (RecoveryTally{0, 0, 1}));
}

// Generations, reports and minimum from several threads at once: the nested
// generations-then-reports order must hold (checked under TSan).
TEST(DecodedFrames, ConcurrentReportersAndGenerations) {
  DecodedFrames books;
  std::vector<std::thread> threads;
  for (std::uint64_t reporter = 1; reporter <= 3; ++reporter) {
    threads.emplace_back([&books, reporter] {
      // Each reporter registers once. Generation changes then clear its frame id but keep the
      // entry, which the check after the joins relies on.
      books.register_reporter(reporter, 0, 1, kT);
      for (std::uint32_t fid = 0; fid < 200; ++fid) {
        books.report_fid(reporter, 0, 1, fid, kT);
        // The result depends on timing and is ignored. The call is there to read the reports in
        // both modes while other threads change them.
        books.minimum(0, fid % 2 == 0, kT);
      }
    });
  }
  threads.emplace_back([&books] {
    // The watermark stays 0, so no frame is dropped as too old, and each new number makes the call
    // take both locks. One thread writes the generations in order, so the last one stored is 49.
    for (std::uint64_t gen = 0; gen < 50; ++gen) books.note_chain_generation(0, gen, 0);
  });
  for (auto& t : threads) t.join();
  for (std::uint64_t reporter = 1; reporter <= 3; ++reporter) EXPECT_TRUE(books.report(reporter, 0)->registered);
  EXPECT_EQ(books.source_generation(0), 49u);
}

}  // namespace
}  // namespace tavric_host::adaptive
