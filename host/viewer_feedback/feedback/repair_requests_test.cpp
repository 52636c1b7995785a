// The hub's side of a lane's chunk repair: the "dc_repair_lane" notice and
// the checks a whole-unit request passes before the lane's handle takes it.
#include "host/viewer_feedback/feedback/repair_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {
namespace {

// Stands in for the viewer's carrier: it keeps the text of each frame it accepts, and can be
// switched to refuse them.
class Outbox final : public ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (full) return false;
    // The first four bytes come before the text and are skipped, so a frame must hold at least
    // four.
    texts.emplace_back(frame.begin() + 4, frame.end());
    return true;
  }
  bool full = false;
  std::vector<std::string> texts;
};

// A lane handle that records what reached it.
class RecordingHandle final : public dc_repair::Handle {
 public:
  bool is_closed() const noexcept override { return closed; }
  dc_repair::Identity identity() const override { return id; }
  bool versioned() const override { return v2; }
  bool whole_enabled() const override { return whole; }
  std::pair<std::uint16_t, dc_repair::ReplayStart> wire_request_whole(std::uint64_t generation,
                                                                      std::uint32_t seq) override {
    // Recording the arguments lets a test prove both that a request arrived with the right values
    // and that a refused one never did.
    asked.push_back({generation, seq});
    // A count of 4 differs from the 0 that the hub returns with its own refusals, so a caller can
    // tell which side answered.
    return {4, dc_repair::Refusal::Missing};
  }
  dc_repair::Identity id;
  bool closed = false, v2 = true, whole = true;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> asked;
};

// The first notice leaves both switches unset and must end at the source generation, without
// "chunk_version" or "whole" keys.
TEST(RepairLaneNotice, CarriesTheLanesNamesAndOnlyTheSwitchesThatAreSet) {
  EXPECT_EQ(repair_lane_notice(
                {.session = 42, .lane_inc = 3, .dc_id = 7, .label = "video-0", .sid = 0, .epoch = 1, .source_gen = 5}),
            R"({"t":"dc_repair_lane","session":"42","clock":"42","lane_inc":"3","dc_id":7,"label":"video-0",)"
            R"("sid":0,"epoch":1,"source_gen":"5"})");
  // The largest u64 must survive digit for digit, and the quote and newline in the label must come
  // out as JSON escapes. Fields not set here show their defaults of 0.
  EXPECT_EQ(
      repair_lane_notice(
          {.session = 18446744073709551615ULL, .lane_inc = 1, .label = "a\"b\n", .versioned = true, .whole = true}),
      R"({"t":"dc_repair_lane","session":"18446744073709551615","clock":"18446744073709551615",)"
      R"("lane_inc":"1","dc_id":0,"label":"a\"b\u000a","sid":0,"epoch":0,"source_gen":"0",)"
      R"("chunk_version":2,"whole":true})");
}

TEST(RepairLaneNotice, IsQueuedOnTheRepairOutboxOrDropped) {
  auto hub = SessionFeedback::create();
  RecordingHandle handle;
  handle.id = {.feedback_inc = hub->context().reporter_id, .lane_inc = 9, .source_gen = 2, .sid = 0, .epoch = 1};
  // Without an outbox the announcement reports false and is not kept for later: after the outbox
  // is set, exactly one text arrives, from the second call.
  EXPECT_FALSE(hub->repair_requests().announce_dc_repair(handle, 3, "video-0"));  // no outbox yet
  auto outbox = std::make_shared<Outbox>();
  ASSERT_TRUE(hub->carriers().set_dc_repair_outbox(outbox));
  EXPECT_TRUE(hub->repair_requests().announce_dc_repair(handle, 3, "video-0"));
  ASSERT_EQ(outbox->texts.size(), 1u);
  EXPECT_NE(outbox->texts[0].find(R"("lane_inc":"9")"), std::string::npos);
  // A refusing outbox makes the announcement return false, so the caller can tell that the viewer
  // was not told.
  outbox->full = true;
  EXPECT_FALSE(hub->repair_requests().announce_dc_repair(handle, 3, "video-0"));
}

TEST(RepairRequests, AWholeRequestReachesTheHandleOnlyWhenItNamesTheLaneExactly) {
  auto hub = SessionFeedback::create();
  auto handle = std::make_shared<RecordingHandle>();
  handle->id = {.feedback_inc = hub->context().reporter_id, .lane_inc = 9, .source_gen = 2, .sid = 0, .epoch = 1};
  // The hub holds the handle weakly, so the local shared pointer is what keeps it bound for the
  // rest of the test.
  ASSERT_TRUE(hub->repair_owners().bind_repair_owner(9, handle));
  // The request stores views, not copies, so this string has to outlive each request built from
  // it.
  const std::string me = std::to_string(hub->context().reporter_id);
  // The baseline that passes every check. Each case below changes one field of it, so a refusal
  // can be blamed on that field alone.
  const DcRepairAsk ask{.chunk_version = 2,
                        .session = me,
                        .clock = me,
                        .lane_inc = "9",
                        .sid = 0,
                        .epoch = 1,
                        .source_gen = "2",
                        .wire_gen = "4",
                        .seq = 11,
                        .request = 1};
  const auto [count, started] = hub->repair_requests().dc_repair_request_whole(ask);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(handle->asked.size(), 1u);
  // The handle gets the wire generation as a number, "4" having become 4, along with the sequence
  // 11 unchanged.
  EXPECT_EQ(handle->asked[0], (std::pair<std::uint64_t, std::uint32_t>{4, 11}));

  // Both spell the right number in a form that is not canonical, which shows that the text itself
  // is checked and not just its value. They are named variables because the cases keep views of
  // them.
  const std::string padded = "0" + me, plus = "+" + me;
  struct Case {
    const char* name;
    DcRepairAsk ask;
  };
  std::vector<Case> cases;
  const auto with = [&](const char* name, auto change) {
    // The copy leaves the baseline untouched, so changes do not pile up from case to case.
    DcRepairAsk a = ask;
    change(a);
    cases.push_back({name, a});
  };
  with("chunk version 1", [](auto& a) { a.chunk_version = 1; });
  // This route has no default version, so leaving it out is refused like version 1.
  with("no chunk version", [](auto& a) { a.chunk_version.reset(); });
  with("a session with a leading zero", [&](auto& a) { a.session = padded; });
  with("a signed session", [&](auto& a) { a.session = plus; });
  with("an empty session", [](auto& a) { a.session = ""; });
  // No handle is bound under 10, so the owner lookup itself refuses this one. The stream and
  // source generation cases below get past that lookup and fail against the handle's identity.
  with("another lane", [](auto& a) { a.lane_inc = "10"; });
  with("another stream", [](auto& a) { a.sid = 1; });
  with("another source generation", [](auto& a) { a.source_gen = "3"; });
  // This is 2^64, one more than a u64 can hold, so parsing fails on overflow.
  with("a wire generation past 64 bits", [](auto& a) { a.wire_gen = "18446744073709551616"; });
  with("request 0", [](auto& a) { a.request = 0; });
  for (const auto& c : cases) {
    const auto [n, r] = hub->repair_requests().dc_repair_request_whole(c.ask);
    EXPECT_EQ(n, 0u) << c.name;
    // std::get throws if the result holds a started replay instead of a refusal, so that outcome
    // fails the test too.
    EXPECT_EQ(std::get<dc_repair::Refusal>(r), dc_repair::Refusal::Owner) << c.name;
  }
  // A lane without whole-unit repair, or closed, takes none either.
  handle->whole = false;
  EXPECT_EQ(std::get<dc_repair::Refusal>(hub->repair_requests().dc_repair_request_whole(ask).second),
            dc_repair::Refusal::Owner);
  // Switched back on so that the closed flag is the sole reason for the next refusal.
  handle->whole = true;
  handle->closed = true;
  EXPECT_EQ(std::get<dc_repair::Refusal>(hub->repair_requests().dc_repair_request_whole(ask).second),
            dc_repair::Refusal::Owner);
  // Still the one request from the start: none of the refused ones reached the handle.
  EXPECT_EQ(handle->asked.size(), 1u);
}

// The formatter does no checking of its own. A lane name with a quote in it would never pass the
// owner lookup, but it must still give valid JSON here.
TEST(RepairClock, TextEchoesTheViewersNamesEscaped) {
  EXPECT_EQ(repair_clock_text({.session = "42",
                               .clock = "42",
                               .lane_inc = "a\"b",
                               .nonce = 7,
                               .host_now_us = 1'500'000,
                               .rate_bps = 8'000'000,
                               .rate_valid_until_us = 2'000'000}),
            R"({"t":"dc_repair_clock","session":"42","clock":"42","lane_inc":"a\"b","nonce":7,)"
            R"("host_now_us":"1500000","rate_bps":8000000,"rate_valid_until_us":"2000000"})");
}

// The lane's delivery rate holds for a second after its last sample: the
// reply carries it with the time it is valid until, and after that a rate of
// 0 valid until the host's now.
TEST(RepairClock, ReportsTheLanesRateForASecondAfterItsLastSample) {
  auto hub = SessionFeedback::create();
  auto handle = std::make_shared<RecordingHandle>();
  // The stream and epoch have to match the lane published below, because the hub finds the ledger
  // through the handle's identity.
  handle->id = {.feedback_inc = hub->context().reporter_id, .lane_inc = 9, .source_gen = 2, .sid = 3, .epoch = 1};
  ASSERT_TRUE(hub->repair_owners().bind_repair_owner(9, handle));
  const SharedLedger ledger = hub->publish_lane(3, 1);
  const std::string me = std::to_string(hub->context().reporter_id);
  const auto origin = hub->context().created;
  const auto sampled = origin + std::chrono::seconds(5);
  {
    // The inner scope drops the ledger's lock before dc_repair_clock_at takes it.
    auto locked = ledger->lock();
    // The half byte shows that the rate is multiplied before it is truncated: 125,000.5 × 8 is
    // 1,000,004, while truncating first would give 1,000,000.
    locked.ledger.feedback().delivery_rate = 125'000.5;  // bytes per second
    locked.ledger.feedback().rate_instant = sampled;
  }
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    std::uint64_t rate_bps;
    std::uint64_t valid_until_us;  // 0: the host's now
  };
  const Case cases[] = {
      {"at the sample", std::chrono::milliseconds(0), 1'000'004, 6'000'000},
      {"999 ms later", std::chrono::milliseconds(999), 1'000'004, 6'000'000},
      {"a second later", std::chrono::milliseconds(1'000), 0, 0},
  };
  for (const Case& c : cases) {
    const auto now = sampled + c.after;
    const auto answer = hub->repair_requests().dc_repair_clock_at(me, me, "9", 77, now);
    ASSERT_TRUE(answer) << c.name;
    // For the three cases this comes to 5,000,000, 5,999,000 and 6,000,000 µs.
    const auto host_now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
    EXPECT_EQ(*answer, (RepairClock{.session = me,
                                    .clock = me,
                                    .lane_inc = "9",
                                    .nonce = 77,
                                    .host_now_us = host_now,
                                    .rate_bps = c.rate_bps,
                                    .rate_valid_until_us = c.valid_until_us == 0 ? host_now : c.valid_until_us}))
        << c.name;
  }
  // A rate without a sample instant, or no rate at all, is not valid.
  {
    auto locked = ledger->lock();
    // The stored rate is still positive here, so the missing instant alone makes the reply 0.
    locked.ledger.feedback().rate_instant.reset();
  }
  EXPECT_EQ(hub->repair_requests().dc_repair_clock_at(me, me, "9", 1, sampled)->rate_bps, 0u);
  {
    auto locked = ledger->lock();
    locked.ledger.feedback().rate_instant = sampled;
    // The reverse case: the sample is fresh, but a rate of 0 fails the test for a positive value.
    locked.ledger.feedback().delivery_rate = 0.0;
  }
  EXPECT_EQ(hub->repair_requests().dc_repair_clock_at(me, me, "9", 1, sampled)->rate_bps, 0u);
  // Only this session's clock and a live handle's lane get an answer.
  EXPECT_FALSE(hub->repair_requests().dc_repair_clock_at("0" + me, me, "9", 1, sampled));
  // An added digit keeps the clock canonical in form but makes it differ from the session, so it
  // is refused.
  EXPECT_FALSE(hub->repair_requests().dc_repair_clock_at(me, me + "1", "9", 1, sampled));
  EXPECT_FALSE(hub->repair_requests().dc_repair_clock_at(me, me, "8", 1, sampled));
  // The handle is still bound and alive, so being closed is enough by itself to end the answers.
  handle->closed = true;
  EXPECT_FALSE(hub->repair_requests().dc_repair_clock_at(me, me, "9", 1, sampled));
}

}  // namespace
}  // namespace tavric_host::feedback
