// The replay log's records: their order, serials, limits and sessions.
#include "host/policy/native_rtp_feedback/replay_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "host/policy/native_rtp_feedback/switches.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_rtp_feedback {
namespace {

using namespace std::chrono_literals;

// Well away from the clock's zero, so a record that logged absolute time instead of time since the
// start would fail the "us" checks.
constexpr Instant kLogStart = Instant(1h);

class ReplayLogTest : public ::testing::Test {
 protected:
  // Must run before a log is built, because the constructor already writes "begin". The filter has
  // to admit info, the level the records are logged at.
  void SetUp() override {
    platform::log::testing::replace_global(receiver_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // The records' texts logged so far, as written.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    const std::string prefix = "native replay record native_replay=";
    for (const auto& e : receiver_->events()) {
      if (!e.payload.starts_with(prefix)) continue;
      std::string value = e.payload.substr(prefix.size());
      // The payload may show the field as a quoted, escaped string. Parsing that as a JSON string
      // undoes the escaping and gives back the exact text that was logged.
      if (value.starts_with('"')) value = nlohmann::json::parse(value).get<std::string>();
      out.push_back(value);
    }
    return out;
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (const std::string& text : texts()) out.push_back(nlohmann::json::parse(text));
    return out;
  }

  // gtest builds a new fixture for each test, so each one starts with an empty receiver and row
  // counts begin at zero.
  std::shared_ptr<platform::log::testing::RecordingReceiver> receiver_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(ReplayLogTest, BeginIsSerialOneAndKeysComeInByteOrder) {
  NativeReplayLog log(kLogStart);
  log.record(kLogStart + 1500us, "send", nlohmann::json{{"seq", 7}, {"class", "Rtx"}});
  const auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event"], "begin");
  EXPECT_EQ(rows[0]["serial"], 1);
  EXPECT_EQ(rows[0]["us"], 0);
  EXPECT_EQ(rows[0]["data"]["clock"], "controller monotonic; write entry is not network departure");
  EXPECT_TRUE(rows[0]["data"]["pid"].is_number());
  EXPECT_TRUE(rows[0]["data"]["wall_us"].is_number());
  EXPECT_EQ(rows[1]["serial"], 2);
  EXPECT_EQ(rows[1]["us"], 1500);
  const std::string second = texts()[1];
  // Compared as text, since parsing would hide the key order. The input gave "seq" before "class";
  // the output has them sorted.
  EXPECT_EQ(second, R"({"data":{"class":"Rtx","seq":7},"event":"send","serial":2,"session":)" +
                        std::to_string(log.session()) + R"(,"us":1500})");
  // Both records are counted, "begin" included, and the count is of the JSON text alone, without
  // the log message around it.
  EXPECT_EQ(log.bytes(), texts()[0].size() + second.size());
}

TEST_F(ReplayLogTest, PastThreeHundredSecondsTheLogClosesWithLimit) {
  NativeReplayLog log(kLogStart);
  // Exactly on the limit, which still counts as inside it.
  log.record(kLogStart + 300s, "send", nlohmann::json::object());
  EXPECT_FALSE(log.closed());
  const std::uint64_t bytes_before = log.bytes();
  // One microsecond over: this event is dropped and an "end" record takes its place.
  log.record(kLogStart + 300s + 1us, "send", nlohmann::json::object());
  EXPECT_TRUE(log.closed());
  log.record(kLogStart + 300s + 2us, "send", nlohmann::json::object());
  // The log is already closed, so neither the call above nor this one adds a row or replaces the
  // reason "limit".
  log.finish("session-drop", kLogStart + 301s);
  const auto rows = records();
  ASSERT_EQ(rows.size(), 3u);  // begin, the send at 300 s, end
  EXPECT_EQ(rows[2]["event"], "end");
  EXPECT_EQ(rows[2]["data"]["reason"], "limit");
  EXPECT_EQ(rows[2]["data"]["bytes"], bytes_before);
  // Serials stay contiguous: begin is 1, the send is 2, end is 3. The refused events used none.
  EXPECT_EQ(rows[2]["serial"], 3);
  EXPECT_EQ(log.bytes(), bytes_before);  // the end record adds nothing
}

TEST_F(ReplayLogTest, SessionsAreNumberedOneAfterAnother) {
  NativeReplayLog a(kLogStart);
  NativeReplayLog b(kLogStart);
  // The numbers come from a counter shared by the whole process, so other tests may have advanced
  // it; just the difference between two neighbours can be checked.
  EXPECT_EQ(b.session(), a.session() + 1);
}

TEST_F(ReplayLogTest, ABookOpensItsLogWithTheSwitchAndClosesItOnDrop) {
  {
    // The book consults the switch once, in its constructor, so the override has to be in place
    // before the book is declared.
    platform::env::Switch<bool>::ScopedOverride off(kReplayDiag, false);
    SendBook book(kLogStart);
    EXPECT_EQ(book.replay(), nullptr);
  }
  EXPECT_TRUE(records().empty());
  {
    platform::env::Switch<bool>::ScopedOverride on(kReplayDiag, true);
    SendBook book(kLogStart);
    ASSERT_NE(book.replay(), nullptr);
    book.sent(kLogStart + 1ms, 65535, PhysicalClass::Rtx, false, 1000);
  }
  const auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["event"], "send");
  // network_bytes is 1000 RTP bytes plus the book's starting overheads of 16 for SRTP and 28 for
  // transport, giving 1044. The ordinal starts at 0, and with no probe window set all the probe
  // fields are 0.
  EXPECT_EQ(rows[1]["data"], (nlohmann::json{{"class", "Rtx"},
                                             {"cost_booked_to", 0},
                                             {"cost_probe", 0},
                                             {"filler", false},
                                             {"network_bytes", 1044},
                                             {"ordinal", 0},
                                             {"probe", 0},
                                             {"probe_rate_bps", 0},
                                             {"seq", 65535},
                                             {"srtp_bytes", 16},
                                             {"transport_bytes", 28}}));
  EXPECT_EQ(rows[2]["event"], "end");
  // Written by the book's destructor at the end of the inner scope, which is why the rows are read
  // after it.
  EXPECT_EQ(rows[2]["data"]["reason"], "session-drop");
}

TEST_F(ReplayLogTest, ADroppedBookAfterTheLimitWritesNothingMore) {
  platform::env::Switch<bool>::ScopedOverride on(kReplayDiag, true);
  {
    SendBook book(kLogStart);
    // The send never becomes a row: the log holds "begin" and then "end". The destructor's
    // finish() finds the log closed and returns.
    book.sent(kLogStart + 301s, 1, PhysicalClass::Original, false, 100);  // past the limit: closes it
  }
  const auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["data"]["reason"], "limit");
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
