/*
 * Checks the switch rules and the hex test as plain functions, then the recorded stages through
 * the JSON file, the table and the log. The fixture gives each test that uses it a scratch folder
 * and a recording log receiver. Those tests create their own ActorWtTrace instead of using the
 * process-wide one, so request numbers start at 1 for each trace. Inner scopes make guards and
 * lifetimes end at a known point, so that what they record on drop can be checked.
 */
#include "host/web/web_app/wt_trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::web_app {
namespace {

using nlohmann::json;

// The near misses show that the value is compared whole, with no trimming and no other word for
// true.
TEST(WtTraceSwitch, OnlyExactlyOneTurnsTheTraceOn) {
  struct Case {
    std::optional<std::string> raw;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"true", false}, {"01", false},         {"1 ", false},   {" 1", false},
      {"", false}, {"0", false},    {std::nullopt, false}, {"\xff", false},  // not text counts as unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt_connect_trace_on(platform::env::Value::of(c.raw)), c.on) << c.raw.value_or("<unset>");
  }
}

TEST(WtTraceSwitch, SnapshotFileOnlyForAnAbsolutePath) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> file;
  };
  // Relative, empty and unset values all give no file; "./trace.json" is still relative despite
  // its directory part.
  const std::vector<Case> cases = {
      {"/var/tmp/trace.json", "/var/tmp/trace.json"},
      {"trace.json", std::nullopt},
      {"./trace.json", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = wt_connect_trace_file(platform::env::Value::of(c.raw));
    EXPECT_EQ(got.has_value(), c.file.has_value()) << c.raw.value_or("<unset>");
    if (got && c.file) EXPECT_EQ(got->string(), *c.file);
  }
}

TEST(WtTraceHex, SixtyFourHexEitherCase) {
  EXPECT_TRUE(is_hex_64(std::string(64, 'a')));
  EXPECT_TRUE(is_hex_64(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(is_hex_64(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_64(std::string(65, 'a')));
  // 63 + 1 characters give the right length, so only the character check can reject this one.
  EXPECT_FALSE(is_hex_64(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hex_64(""));
}

// Replaces the global log receiver for one test and resets it afterwards, so events can be
// counted; the "info" level lets the trace's INFO and WARN events through.
class WtTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  json snapshot() const {
    const std::string text = test_support::read_file(file_);
    // With exceptions turned off, bad JSON comes back as a discarded value and the test can print
    // the text.
    auto parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  test_support::ScratchDir dir_{"tavric-wt-trace"};
  // Declared after dir_, because members are initialised in that order and this one needs the
  // folder's path.
  std::filesystem::path file_ = dir_.path() / "trace.json";
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(WtTraceTest, SnapshotIsCompactSortedAndFollowsTheStages) {
  auto trace = ActorWtTrace::create(file_);
  {
    // Declared before the guards, so it is destroyed after them and final_flush becomes the last
    // stage written.
    ActorWtTraceLifetime serving(trace);
    json first = snapshot();
    EXPECT_EQ(first["last_stage"], "trace_enabled");
    EXPECT_TRUE(first["last_seq"].is_null());
    EXPECT_EQ(first["entry_count"], 0);
    EXPECT_TRUE(first["serving_leaf_sha256"].is_null());
    EXPECT_EQ(first["trace_enabled"], true);
    EXPECT_EQ(first["run"], trace->run());

    auto g1 = trace->entry("CONNECT", "/wt", "HTTP/3.0", true);
    // A path other than exactly "/wt" is replaced; the query text is there for the search for
    // "secret" below.
    auto g2 = trace->entry("GET", "/wt/../x?ticket=secret", "HTTP/2", false);
    auto g3 = trace->entry("CONNECT", "/wt", "HTTP/3.0", true);
    EXPECT_EQ(g1.seq(), 1U);
    // ticket_detail() writes no file itself; both shapes reach it through the finish and stage
    // calls that follow.
    g1.ticket_detail(true, true, std::string(64, 'b'), auth::TicketClass::unknown);
    g2.ticket_detail(false, false, "", auth::TicketClass::empty);
    g1.finish(kStageTicketRefused403);
    g3.stage(kStageIngressAccepted);

    json s = snapshot();
    // Compact with keys in byte order: exactly what a sorted compact dump gives.
    EXPECT_EQ(s.dump(), test_support::read_file(file_));
    EXPECT_EQ(s["entry_count"], 3);
    // The latest call was made by g3, so its number and stage head the snapshot, although g1
    // changed too.
    EXPECT_EQ(s["last_seq"], 3);
    EXPECT_EQ(s["last_stage"], "ingress_accepted");
    ASSERT_EQ(s["requests"].size(), 3U);
    const json& r1 = s["requests"][0];
    EXPECT_EQ(r1["seq"], 1);
    EXPECT_EQ(r1["stage"], "ticket_refused_403");
    EXPECT_EQ(r1["active"], false);
    EXPECT_EQ(r1["path"], "/wt");
    EXPECT_EQ(r1["method"], "CONNECT");
    EXPECT_EQ(r1["http_version"], "HTTP/3.0");
    EXPECT_EQ(r1["quic_present"], true);
    EXPECT_EQ(r1["ticket"], json::parse(R"({"hex_64":true,"len":64,"outcome":"unknown","query_present":true,
                                             "ticket_present":true})"));
    const json& r2 = s["requests"][1];
    EXPECT_EQ(r2["path"], "<other>");
    EXPECT_EQ(r2["active"], true);
    EXPECT_EQ(r2["ticket"], json::parse(R"({"hex_64":false,"len":0,"outcome":"empty","query_present":false,
                                             "ticket_present":false})"));
    EXPECT_TRUE(s["requests"][2]["ticket"].is_null());
    EXPECT_EQ(test_support::read_file(file_).find("secret"), std::string::npos);
  }
  json last = snapshot();
  EXPECT_EQ(last["last_stage"], "final_flush");
  EXPECT_TRUE(last["last_seq"].is_null());
  // Requests 2 and 3 were dropped unfinished by the end of the scope.
  EXPECT_EQ(last["requests"][1]["stage"], "handler_dropped");
  EXPECT_EQ(last["requests"][2]["stage"], "handler_dropped");
}

TEST_F(WtTraceTest, DroppedGuardRecordsItsOwnTerminalStage) {
  struct Case {
    std::vector<std::string_view> stages;
    std::optional<std::string_view> finish;
    std::string_view recorded;
  };
  // A drop looks only at the latest stage: ending on upgrade_begin gives upgrade_cancelled, but a
  // following upgrade_success makes it handler_dropped. After finish() the given stage stands and
  // the drop adds nothing.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "handler_dropped"},
      {{kStageIngressAccepted, kStageTicketAccepted, kStageUpgradeBegin}, std::nullopt, "upgrade_cancelled"},
      {{kStageUpgradeBegin, kStageUpgradeSuccess}, std::nullopt, "handler_dropped"},
      {{kStageUpgradeBegin}, kStageUpgradeError400, "upgrade_error_400"},
      {{kStageStartDirectAccepted}, kStageRootFinished, "root_finished"},
  };
  auto trace = ActorWtTrace::create(std::nullopt);
  for (const auto& c : cases) {
    std::uint64_t seq = 0;
    {
      auto g = trace->entry("CONNECT", "/wt", "HTTP/3.0", true);
      seq = g.seq();
      for (auto st : c.stages) g.stage(st);
      if (c.finish) g.finish(*c.finish);
    }
    const auto reqs = trace->requests();
    // All cases share one trace, so the record is found by its number.
    const auto it = std::find_if(reqs.begin(), reqs.end(), [&](const auto& r) { return r.seq == seq; });
    ASSERT_NE(it, reqs.end());
    EXPECT_EQ(it->stage, c.recorded);
    EXPECT_FALSE(it->active);
  }
  // A finished guard records nothing more when dropped.
  const auto before = log_->count("Actor WT handler trace");
  {
    auto g = trace->entry("CONNECT", "/wt", "HTTP/3.0", true);
    g.finish(kStageRootError);
  }
  // One line comes from entry() and one from finish(); a drop that recorded would make it three.
  // The "handler entry" event has another message and is not counted.
  EXPECT_EQ(log_->count("Actor WT handler trace"), before + 2);
}

TEST_F(WtTraceTest, KeepsSixtyFourNewestFinishedButEveryRunningRequest) {
  auto trace = ActorWtTrace::create(file_);
  // Each temporary guard finishes at once, so from the 65th entry on each new request pushes out
  // the oldest: 70 - 64 = 6 are gone and 7 is the first left.
  for (int i = 0; i < 70; ++i) trace->entry("CONNECT", "/wt", "HTTP/3.0", true).finish(kStageRootFinished);
  json s = snapshot();
  ASSERT_EQ(s["requests"].size(), 64U);
  EXPECT_EQ(s["requests"][0]["seq"], 7);
  EXPECT_EQ(s["requests"][63]["seq"], 70);
  EXPECT_EQ(s["entry_count"], 70);

  auto running_trace = ActorWtTrace::create(file_);
  std::vector<ActorWtTraceGuard> running;
  running.reserve(70);
  for (int i = 0; i < 70; ++i) running.push_back(running_trace->entry("CONNECT", "/wt", "HTTP/3.0", true));
  // All 70 are active, so pruning finds nothing to erase and stops above the limit.
  EXPECT_EQ(snapshot()["requests"].size(), 70U);
  // Finishing the oldest lets pruning take it at the next write.
  running.front().finish(kStageRootFinished);
  // The finish call prunes before it writes: request 1 goes, 70 - 1 = 69 stay, and the loop stops
  // because the rest are running.
  json after = snapshot();
  ASSERT_EQ(after["requests"].size(), 69U);
  EXPECT_EQ(after["requests"][0]["seq"], 2);
  // A stage for a pruned number changes no record but still writes and logs.
  const auto lines = log_->count("Actor WT handler trace");
  running_trace->emit(1, kStageRootError, true);
  // last_seq repeats the argument of the call and need not match a record in the table.
  EXPECT_EQ(snapshot()["last_seq"], 1);
  EXPECT_EQ(snapshot()["requests"].size(), 69U);
  EXPECT_EQ(log_->count("Actor WT handler trace"), lines + 1);
}

TEST_F(WtTraceTest, ServingLeafKeepsTheFirstValidFingerprint) {
  auto trace = ActorWtTrace::create(file_);
  const std::string first(64, 'a');
  const std::string second = std::string(32, 'B') + std::string(32, '1');
  // 32 + 32 = 64 characters with upper case, so it is valid and differs from the first; it is
  // emitted but must not replace the first.
  trace->record_serving_leaf("not-a-fingerprint");
  EXPECT_EQ(log_->count("Actor WT trace serving leaf fingerprint invalid"), 1U);
  EXPECT_FALSE(trace->serving_leaf().has_value());
  trace->record_serving_leaf(first);
  trace->record_serving_leaf(second);
  EXPECT_EQ(trace->serving_leaf(), first);
  json s = snapshot();
  EXPECT_EQ(s["last_stage"], "serving_leaf");
  EXPECT_EQ(s["serving_leaf_sha256"], first);
  // One character short: it is refused with a second warning and leaves the kept value alone.
  trace->record_serving_leaf(std::string(63, 'c'));
  EXPECT_EQ(trace->serving_leaf(), first);
  EXPECT_EQ(log_->count("Actor WT trace serving leaf fingerprint invalid"), 2U);
}

TEST_F(WtTraceTest, FailedSnapshotWritesAreCountedAndTracingGoesOn) {
  // The "folder" is a plain file, so every write fails.
  const std::string blocker = dir_.write("not-a-folder", "x");
  auto broken = ActorWtTrace::create(std::filesystem::path(blocker) / "trace.json");
  auto g = broken->entry("CONNECT", "/wt", "HTTP/3.0", true);
  g.stage(kStageIngressAccepted);
  // entry() and stage() each call emit() once, which makes two failed writes.
  EXPECT_EQ(broken->snapshot_errors(), 2U);
  EXPECT_EQ(log_->count("Actor WT trace snapshot write failed"), 2U);
  EXPECT_EQ(log_->count("Actor WT handler trace"), 2U);
  EXPECT_EQ(json::parse(broken->snapshot_json(g.seq(), "x"))["snapshot_errors"], 2);
  // The table is updated before the write, so a failure loses no stage.
  EXPECT_EQ(broken->requests().front().stage, "ingress_accepted");
}

TEST_F(WtTraceTest, EventsCarryTheirFieldsUnderTheEndpointTarget) {
  auto trace = ActorWtTrace::create(std::nullopt);
  {
    ActorWtTraceLifetime serving(trace);
    auto g = trace->entry("CONNECT", "/wt", "HTTP/3.0", false);
    g.ticket_detail(true, true, "abc", auth::TicketClass::exhausted);
    g.finish(kStageTicketRefused403);
  }
  std::vector<std::string> payloads;
  for (const auto& e : log_->events()) {
    EXPECT_EQ(e.target, "tavric_host::carrier_web_wt");
    payloads.push_back(e.payload);
  }
  // In order: trace_enabled, the entry event, the entry stage, the ticket classification, the
  // refusal and final_flush. The guard is finished, so its drop adds no seventh.
  ASSERT_EQ(payloads.size(), 6U);
  EXPECT_TRUE(payloads[0].starts_with("Actor WT handler trace")) << payloads[0];
  // Process-level stages belong to no request, so the field is left out altogether.
  EXPECT_EQ(payloads[0].find("seq="), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[0].find("stage=\"trace_enabled\""), std::string::npos) << payloads[0];
  EXPECT_TRUE(payloads[1].starts_with("Actor WT handler entry")) << payloads[1];
  EXPECT_NE(payloads[1].find("quic_present=false"), std::string::npos) << payloads[1];
  EXPECT_NE(payloads[2].find("seq=1"), std::string::npos) << payloads[2];
  EXPECT_TRUE(payloads[3].starts_with("Actor WT ticket classification")) << payloads[3];
  EXPECT_NE(payloads[3].find("outcome=\"exhausted\""), std::string::npos) << payloads[3];
  EXPECT_NE(payloads[3].find("ticket_len=3"), std::string::npos) << payloads[3];
  EXPECT_NE(payloads[4].find("stage=\"ticket_refused_403\""), std::string::npos) << payloads[4];
  EXPECT_NE(payloads[5].find("stage=\"final_flush\""), std::string::npos) << payloads[5];
}

}  // namespace
}  // namespace tavric_host::web_app
