// The control loop's "dc_repair" answers: their shape and identity fields,
// the requests refused on the spot, the deferred answers once a receipt
// comes (or its sender goes), the limit of 8 pending, a session that loses
// its video right, and the end of the loop.
#include "host/viewer_control/control/repair_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using dc_repair::Refusal;
using Repair = input::ClientMessage::DcRepair;

Repair versioned(std::uint32_t seq) {
  return Repair{.chunk_version = 2,
                .session = "7",
                .clock = "7",
                .lane_inc = "3",
                .sid = 0,
                .epoch = 1,
                .source_gen = "0",
                .wire_gen = "1",
                .seq = seq,
                .count = 3,
                .missing = std::vector<std::uint16_t>{1},
                .request = 1};
}

nlohmann::json answer(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

TEST(RepairAnswers, AnswersCarryTheRequestsIdentityAndTheOutcome) {
  Repair r = versioned(9);
  const std::string sent = dc_repair_answer(r, 3, dc_repair::Receipt{.sent_bytes = 16'384});
  // Keys in byte order, compact.
  EXPECT_EQ(sent.rfind(R"({"accepted":true,"accepted_bytes":16384,"chunk_version":2,"clock":"7","count":3,)", 0), 0u)
      << sent;
  const auto j = answer(sent);
  EXPECT_EQ(j["t"], "dc_repair_result");
  EXPECT_EQ(j["reason"], "sent");
  EXPECT_EQ(j["gone"], false);
  EXPECT_EQ(j["seq"], 9);
  EXPECT_EQ(j["wire_gen"], "1");
  EXPECT_FALSE(j.contains("whole"));

  struct Case {
    Refusal refusal;
    bool gone;
  };
  for (const auto& [refusal, gone] : {Case{Refusal::Expired, true}, Case{Refusal::Budget, false},
                                      Case{Refusal::Missing, true}, Case{Refusal::Owner, false}}) {
    const auto k = answer(dc_repair_answer(r, 3, dc_repair::Receipt{.outcome = refusal}));
    EXPECT_EQ(k["accepted"], false);
    EXPECT_EQ(k["gone"], gone) << dc_repair::refusal_name(refusal);
    EXPECT_EQ(k["reason"], std::string(dc_repair::refusal_name(refusal)));
  }
  // Chunk version 1 writes no "chunk_version"; a hostile text is written back escaped.
  r.chunk_version = 1;
  r.session = "\"}\x01\xff";
  const auto k = answer(dc_repair_answer(r, 3, dc_repair::Receipt{.outcome = Refusal::Owner}));
  ASSERT_TRUE(k.is_object());
  EXPECT_FALSE(k.contains("chunk_version"));
}

TEST(RepairAnswers, MalformedRequestsAreAnsweredAtOnceWithoutReachingTheBook) {
  {
    testing::FakeFeedbackBook book;
    testing::FixedPermissions permissions;
    RepairRequests repairs(&book, &permissions);
    struct Case {
      const char* name;
      Repair request;
      int count;
    };
    Repair whole_with_count = versioned(1);
    whole_with_count.whole = 1;
    whole_with_count.missing.reset();
    Repair whole_two = versioned(2);
    whole_two.whole = 2;
    whole_two.count.reset();
    whole_two.missing.reset();
    Repair no_missing = versioned(3);
    no_missing.missing.reset();
    Repair no_count = versioned(4);
    no_count.count.reset();
    const Case cases[] = {{"a whole request with a count", whole_with_count, 0},
                          {"whole 2", whole_two, 0},
                          {"no missing list", no_missing, 3},
                          {"no count", no_count, 0}};
    for (const auto& c : cases) {
      book.answers.clear();
      repairs.handle(c.request);
      EXPECT_EQ(book.answers.size(), 1u) << c.name;
      if (book.answers.empty()) continue;
      const auto j = answer(book.answers[0]);
      EXPECT_EQ(j["reason"], "InvalidIndexes") << c.name;
      EXPECT_EQ(j["count"], c.count) << c.name;
    }
    EXPECT_TRUE(book.calls.empty());
    EXPECT_EQ(repairs.pending(), 0u);

    // A whole request goes to the whole path and answers the unit's count.
    Repair whole = versioned(5);
    whole.whole = 1;
    whole.count.reset();
    whole.missing.reset();
    book.repair_refusal = Refusal::Missing;
    book.whole_count = 0;
    book.answers.clear();
    repairs.handle(whole);
    ASSERT_EQ(book.calls.size(), 1u);
    EXPECT_EQ(book.calls[0], "repair_whole 5");
    ASSERT_EQ(book.answers.size(), 1u);
    EXPECT_EQ(answer(book.answers[0])["whole"], 1);
    EXPECT_EQ(answer(book.answers[0])["gone"], true);
  }
}

TEST(RepairAnswers, DeferredAnswersComeWithTheReceiptAndAtMostEightWait) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::FakeFeedbackBook book;
    testing::FixedPermissions permissions;
    RepairRequests repairs(&book, &permissions);
    for (std::uint32_t seq = 0; seq < 8; ++seq) repairs.handle(versioned(seq));
    EXPECT_EQ(repairs.pending(), 8u);
    EXPECT_TRUE(book.answers.empty());
    // The ninth is answered at once, without reaching the book.
    repairs.handle(versioned(8));
    EXPECT_EQ(book.calls.size(), 8u);
    EXPECT_EQ(book.answers.size(), 1u);
    if (!book.answers.empty()) EXPECT_EQ(answer(book.answers[0])["reason"], "Budget");

    // One receipt sent, one sender gone.
    (void)book.repair_senders[0].send(dc_repair::Receipt{.sent_bytes = 16'384, .charged_unconfirmed_bytes = 18});
    { auto gone = std::move(book.repair_senders[1]); }
    co_await rt::sleep(1ms);
    EXPECT_EQ(book.answers.size(), 3u);
    for (std::size_t i = 1; i < book.answers.size(); ++i) {
      const auto j = answer(book.answers[i]);
      if (j["seq"] == 0) {
        EXPECT_EQ(j["reason"], "sent");
        EXPECT_EQ(j["accepted_bytes"], 16'384);
        EXPECT_EQ(j["uncertain_bytes"], 18);
      } else {
        EXPECT_EQ(j["seq"], 1);
        EXPECT_EQ(j["reason"], "Closed");
        EXPECT_EQ(j["accepted"], false);
      }
    }
    // The finished ones are reaped: the next request is decided normally.
    repairs.handle(versioned(9));
    EXPECT_EQ(book.calls.size(), 9u);
    EXPECT_EQ(repairs.pending(), 7u);

    // A session that lost its video right gets no answer, nor any new request.
    permissions.video = false;
    (void)book.repair_senders[2].send(dc_repair::Receipt{});
    co_await rt::sleep(1ms);
    repairs.handle(versioned(10));
    EXPECT_EQ(book.answers.size(), 3u);
    EXPECT_EQ(book.calls.size(), 9u);

    // The loop's end: pending answers are never sent.
    permissions.video = true;
    repairs.end();
    (void)book.repair_senders[3].send(dc_repair::Receipt{});
    co_await rt::sleep(1ms);
    repairs.handle(versioned(11));
    EXPECT_EQ(book.answers.size(), 3u);
    EXPECT_EQ(repairs.pending(), 0u);
  }());
}

// A repair clock is answered at once with the book's reply, only while the
// session may receive video; the lane trace logs the first 8 replies.
TEST(RepairAnswers, ARepairClockIsAnsweredWithTheBooksReply) {
  struct Case {
    std::optional<std::string> trace;
    std::size_t logged;
  } cases[] = {{std::nullopt, 0}, {"1", 8}};
  for (const Case& c : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    platform::env::ScopedVar trace("TAVRIC_LANE_TRACE", c.trace);
    testing::FakeFeedbackBook book;
    testing::FixedPermissions permissions;
    RepairRequests repairs(&book, &permissions);
    const input::ClientMessage::DcRepairClock ask{.session = "7", .clock = "7", .lane_inc = "3", .nonce = 5};
    repairs.clock(ask);  // the book names no such lane: no answer
    EXPECT_TRUE(book.answers.empty());
    book.clock_reply = FeedbackBook::RepairClockReply{.text = R"({"t":"dc_repair_clock"})", .host_now_us = 12};
    for (int i = 0; i < 9; ++i) repairs.clock(ask);
    EXPECT_EQ(book.answers, std::vector<std::string>(9, R"({"t":"dc_repair_clock"})"));
    EXPECT_EQ(log->count("repair clock created"), c.logged);
    permissions.video = false;
    book.calls.clear();
    repairs.clock(ask);
    EXPECT_TRUE(book.calls.empty());
    EXPECT_EQ(book.answers.size(), 9u);
    platform::log::testing::reset_global();
  }
}

// A "skew" probe gets the host's clock back at once, its t0 unchanged to the
// last bit; the answer's keys are in byte order, and no permission gates it.
TEST(RepairAnswers, ASkewProbeIsAnsweredWithTheHostsClock) {
  testing::FakeFeedbackBook book;
  testing::FixedPermissions permissions;
  permissions.video = false;
  RepairRequests repairs(&book, &permissions);
  repairs.skew(input::ClientMessage::Skew{.t0 = 18446744073709551615ULL}, 1'234);
  ASSERT_EQ(book.answers.size(), 1u);
  EXPECT_EQ(book.answers[0], R"({"host_t_us":1234,"t":"skew","t0":18446744073709551615})");
  EXPECT_EQ(book.answers[0].rfind(R"({"host_t_us":)", 0), 0u);
  repairs.end();
  repairs.skew(input::ClientMessage::Skew{.t0 = 1}, 1);  // the loop ended
  EXPECT_EQ(book.answers.size(), 1u);
}

}  // namespace
}  // namespace tavric_host::control
