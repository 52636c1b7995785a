// The joined timeline: its switch, coalescing, the ring's overwrite, the
// export's rows and summary, the root limit and the one export per capture.
#include "host/media/native_recovery_timeline/joined.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_recovery_timeline::joined_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kKey = 41;

// A text field of a logged line, its quoting undone.
std::string field(const std::string& line, std::string_view key) {
  // The opening quote is part of the pattern, so an unquoted field of the same name does not match
  // and gives an empty string.
  const std::string start = std::string(key) + "=\"";
  const auto at = line.find(start);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + start.size(); i < line.size() && line[i] != '"'; ++i) {
    // A backslash is dropped and the character after it kept as it stands, so an escaped quote
    // becomes a plain one and does not end the loop. There is no decoding beyond that: `\n` would
    // come out as the letter n.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

std::string plain(const std::string& line, std::string_view key) {
  // The leading space keeps a short name from matching the tail of a longer one.
  const std::string start = " " + std::string(key) + "=";
  const auto at = line.find(start);
  if (at == std::string::npos) return {};
  const auto from = at + start.size();
  // For the last field of a line `find` gives npos; the count is then far too large and `substr`
  // cuts it at the line's end.
  return line.substr(from, line.find(' ', from) - from);
}

class Joined : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The log receiver is process-wide, so it is set before a test makes the timeline log and put
    // back in TearDown.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // The exported rows, chunk texts joined.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      // Chunks stay in logging order, which the ring test relies on when it looks at the first and
      // last one.
      if (l.starts_with("native joined recovery rows")) out.push_back(field(l, "rows"));
    }
    return out;
  }
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      if (l.starts_with("native joined recovery timeline")) out.push_back(l);
    }
    return out;
  }

  // The timeline's clock reads this member, so adding to it moves the stamps of later rows without
  // waiting.
  Instant now = Instant(1h);
  std::shared_ptr<JoinedTimeline> timeline = std::make_shared<JoinedTimeline>([this] { return now; });
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

TEST_F(Joined, OnlyTheSwitchExactlyOneRegistersASession) {
  for (const char* value : {"true", "11", "", "1"}) {
    platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string(value));
    // A new timeline for each value, so a root taken in one round cannot affect the next.
    auto t = std::make_shared<JoinedTimeline>([this] { return now; });
    const bool on = std::string_view(value) == "1";
    EXPECT_EQ(t->register_root(kKey, 5), on) << value;
    const std::int64_t facts[] = {1, 2};
    t->record(kKey, 5, 30, facts);
    EXPECT_EQ(t->export_capture(kKey, false).has_value(), on) << value;
  }
  // Four rounds record a row, but only the one with "1" has a capture to export.
  EXPECT_EQ(chunks().size(), 1u);
}

TEST_F(Joined, ARepeatedRowCountsUpAndLanesThatIgnoreAFactCoalesceOverIt) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  ASSERT_TRUE(timeline->register_root(kKey, 5));
  // The two rows differ only in fact 1, so whether they coalesce shows if a lane compares that
  // fact.
  const std::int64_t a[] = {7, 1}, b[] = {7, 2};
  timeline->record(kKey, 5, 30, a);
  now += 3ms;
  timeline->record(kKey, 5, 30, a);  // the same: one row, count 2
  timeline->record(kKey, 4, 19, a);
  timeline->record(kKey, 4, 19, b);  // lane 4 ignores fact 1: count 2, last context 2
  timeline->record(kKey, 6, 29, a);
  timeline->record(kKey, 6, 29, b);  // lane 6 compares it: two rows
  timeline->record(kKey, 6, 140, a);
  const auto summary = timeline->export_capture(kKey, false);
  ASSERT_TRUE(summary);
  // Seven calls leave five rows: one on lane 5, one on lane 4, and three on lane 6.
  EXPECT_EQ(summary->exported, 5u);
  const auto c = chunks();
  ASSERT_EQ(c.size(), 1u);
  const std::string& rows = c[0];
  // Facts the caller did not pass are written as null.
  EXPECT_NE(rows.find("{\"count\":2,\"facts\":[7,1,null"), std::string::npos) << rows;
  // Stamps start at 1, not 0, at the instant of registration, and the anchor of 5 is not added:
  // the first row gets 1 and its repeat 3 ms later gets 3001.
  EXPECT_NE(
      rows.find("\"firstUs\":1,\"lane\":5,\"lastContext\":1,\"lastUs\":3001,\"reason\":\"ClaimObserved\",\"seq\":1}"),
      std::string::npos)
      << rows;
  EXPECT_NE(rows.find("\"lane\":4,\"lastContext\":2,\"lastUs\":3001,\"reason\":\"PlanComposed\",\"seq\":2}"),
            std::string::npos)
      << rows;
  // Sequence numbers count kept rows, not calls. The repeats on lanes 5 and 4 used none, so lane 6
  // starts at 3.
  EXPECT_NE(rows.find("\"reason\":\"GrantAdopt\",\"seq\":3}"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"reason\":\"GrantAdopt\",\"seq\":4}"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"reason\":null,\"seq\":5}"), std::string::npos) << "code 140 has no name: " << rows;
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(plain(summaries()[0], "total_transitions"), "5");
}

TEST_F(Joined, TheRingKeepsTheLast16384RowsAndCountsTheOverwrite) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  ASSERT_TRUE(timeline->register_root(kKey, 5));
  // One row more than the ring holds, each with its own fact so that none coalesce. Row i gets
  // sequence i + 1, so the last, 16385, replaces sequence 1, and the export starts at sequence 2
  // with fact 1.
  for (std::int64_t i = 0; i < 16'385; ++i) {
    const std::int64_t facts[] = {i};
    timeline->record(kKey, 9, 130, facts);
  }
  EXPECT_EQ(timeline->counters(kKey)->overwritten, 1u);
  const auto summary = timeline->export_capture(kKey, false);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->window, 16'384u);
  EXPECT_EQ(summary->exported, 16'384u);
  EXPECT_FALSE(summary->truncated);
  const auto c = chunks();
  ASSERT_GT(c.size(), 1u) << "over 64 KiB of rows come in chunks";
  for (const auto& chunk : c) EXPECT_LE(chunk.size(), JoinedTimeline::kChunkCap);
  EXPECT_TRUE(c.front().starts_with("[{\"count\":1,\"facts\":[1,")) << c.front().substr(0, 60);
  EXPECT_NE(c.front().find("\"seq\":2}"), std::string::npos);
  EXPECT_EQ(c.front().find("\"seq\":1}"), std::string::npos);
  EXPECT_NE(c.back().find("\"seq\":16385}]"), std::string::npos);
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(plain(summaries()[0], "overwritten"), "1");
  EXPECT_EQ(plain(summaries()[0], "chunks"), std::to_string(c.size()));
}

TEST_F(Joined, AFifthSessionIsRefusedEvenAfterTheOthersEnded) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  // The free functions and the guards reach the timeline only through the installed slot.
  install(timeline);
  for (std::uint64_t key = 1; key <= 4; ++key) {
    // The guard dies at the end of each pass, and its destructor calls `end`, which exports. The
    // root stays taken all the same, so four ended sessions use up all four.
    auto guard = register_root(key, 0);
    ASSERT_TRUE(guard) << key;
  }  // each guard dropped: its session ended and was exported
  EXPECT_EQ(summaries().size(), 4u);
  EXPECT_FALSE(register_root(5, 0));
  EXPECT_EQ(log->count("native joined timeline root capacity exhausted; capture incomplete"), 1u);
  // A row for a key without a root is only counted.
  record(5, 9, 130, {1});
  EXPECT_EQ(timeline->unregistered(), 1u);
  // The slot would otherwise keep the timeline beyond this test, with a clock that points into the
  // destroyed fixture.
  install(nullptr);
}

TEST_F(Joined, AFailedSessionExportsOnceAndItsDropAddsNothing) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  install(timeline);
  {
    auto guard = register_root(kKey, 77);
    ASSERT_TRUE(guard);
    record(kKey, 27, 81, {1});
    // Failing exports at once. When the guard is dropped at the end of the block, `end` finds the
    // capture already exported and logs nothing more, so a single summary remains, with
    // failed=true.
    guard->fail();
    record(kKey, 27, 81, {2});  // frozen by the export
  }
  const auto s = summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(plain(s[0], "failed"), "true");
  EXPECT_EQ(plain(s[0], "session_anchor_us"), "77");
  EXPECT_EQ(plain(s[0], "exported"), "1");
  EXPECT_EQ(chunks().size(), 1u);
  install(nullptr);
}

TEST_F(Joined, TheWorkingSetIsTakenFromRecentBoundariesAndHeldFromAClaimToItsSettlement) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  ASSERT_TRUE(timeline->register_root(kKey, 0));
  // Records the three boundary rows in order with `spacing` between neighbours, so the whole set
  // spans twice that. The tag marks which set a row came from: it is fact 1 of the middle row and
  // fact 0 of the others.
  const auto boundaries = [this](std::int64_t tag, std::chrono::milliseconds spacing) {
    const std::int64_t permission[] = {tag}, physical[] = {0, tag, 0, 0, 0, 9, 1}, evidence[] = {tag};
    timeline->record(kKey, 8, 23, permission);
    now += spacing;
    timeline->record(kKey, 22, 67, physical);
    now += spacing;
    timeline->record(kKey, 0, 8, evidence);
  };
  boundaries(1, 200ms);  // 400 ms from the first to the last: too far apart
  // Code 30 counts as a claim and code 31 as its success. Nothing is held after the pair, since
  // the boundaries tagged 2 are still taken. With the claim further down this makes two claims and
  // one success.
  timeline->record(kKey, 3, 30, std::span<const std::int64_t>{});
  timeline->record(kKey, 3, 31, std::span<const std::int64_t>{});
  boundaries(2, 100ms);  // within 250 ms: taken
  const std::int64_t claim[] = {5, 5, 5};
  timeline->record(kKey, 5, 30, claim);  // latches the working set
  // The span is only 20 ms, so the time limit would let this set in; the open claim alone keeps it
  // out.
  boundaries(3, 10ms);                   // not taken while latched
  ASSERT_TRUE(timeline->export_capture(kKey, false));
  const auto s = summaries();
  ASSERT_EQ(s.size(), 1u);
  const std::string working = field(s[0], "working");
  // This matches the rows that carry the tag as their first fact; the middle boundary row starts
  // with 0.
  EXPECT_NE(working.find("\"facts\":[2,"), std::string::npos) << working;
  EXPECT_EQ(working.find("\"facts\":[3,"), std::string::npos) << working;
  EXPECT_EQ(plain(s[0], "claims"), "2");
  EXPECT_EQ(plain(s[0], "successes"), "1");
}

}  // namespace
}  // namespace tavric_host::native_recovery_timeline::joined_test
