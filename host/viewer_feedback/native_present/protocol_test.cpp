#include "host/viewer_feedback/native_present/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_present/testing/fake_watch.h"

namespace tavric_host::native_present {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatch;

constexpr std::string_view kBinding = "00112233445566778899aabbccddeeff";
constexpr Instant kT0 = Instant{} + 100s;
constexpr std::uint32_t kKeyTs = 90000;
constexpr std::uint64_t kEpisode = 12;

// The JSON text of a frame, after checking its 4-byte big-endian length.
std::string frame_json(const PresentFrame& f) {
  EXPECT_GE(f.size(), 4u);
  const std::uint32_t n = (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
  EXPECT_EQ(n, f.size() - 4);
  return std::string(f.begin() + 4, f.end());
}

PresentationReport report(std::string id, std::uint32_t ts, std::optional<std::string> episode = std::nullopt,
                          bool unavailable = false) {
  return PresentationReport{std::string(kBinding), std::move(id), ts, std::move(episode), unavailable};
}

// A negotiated session whose pump wrote the key AU (fid 40) at kT0 and whose
// watch follows episode 12 with a deadline 1.5 s later.
struct Session {
  std::shared_ptr<PresentationProtocol> protocol = std::make_shared<PresentationProtocol>(std::string(kBinding));
  NativePresentation ledger{protocol};
  std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>(kEpisode);
  IdleAnchor key{.src_gen = 7, .fid = 40, .ordinal = 1};
  Instant deadline = kT0 + 1500ms;

  explicit Session(bool negotiate = true, bool anchored = true) {
    ledger.begin_pump(7);
    ledger.begin_au(kKeyTs);
    ledger.sent_au(7, 40, kKeyTs, kT0);
    if (negotiate) {
      protocol->ready(1, kBinding, kT0);
      protocol->take_frame();
    }
    if (anchored) {
      EXPECT_TRUE(ledger.observe_recovery_write(kEpisode, key, watch, deadline));
      protocol->sync_owner(kT0 + 250ms, false);
    }
  }
  std::string slot(OutboxSlot s) {
    const auto pending = protocol->pending();
    const auto it = pending.find(static_cast<std::uint8_t>(s));
    return it == pending.end() ? std::string() : it->second;
  }
};

std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PresentationProtocolTest, MessagesMatchTheGoldenFileByteForByte) {
  Session s(false, false);
  std::string out = s.protocol->capability() + "\n";
  const auto drain = [&] {
    while (auto f = s.protocol->take_frame()) out += frame_json(*f) + "\n";
  };
  s.protocol->ready(1, kBinding, kT0);
  drain();
  ASSERT_TRUE(s.ledger.observe_recovery_write(kEpisode, s.key, s.watch, s.deadline));
  s.protocol->sync_owner(kT0 + 250ms, false);
  drain();
  s.watch->verdict_on_evidence = WatchOutcome::Presented;
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs), kT0 + 300ms), "settled");
  drain();
  s.protocol->sync_owner(kT0 + 300ms, false);
  drain();
  EXPECT_EQ(s.ledger.report(report("3", kKeyTs, "12"), kT0 + 400ms), "already-settled");
  drain();
  s.protocol->retire();
  drain();
  EXPECT_EQ(out, read_golden("protocol_messages.golden"));
}

TEST(PresentationProtocolTest, CanonicalDecimal) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"5", 5}, {"18446744073709551615", UINT64_MAX}, {"0", {}},  {"01", {}}, {"+1", {}}, {"-1", {}},
               {"", {}}, {"18446744073709551616", {}},         {"1a", {}}, {" 1", {}}};
  for (const auto& c : cases) EXPECT_EQ(decimal(c.text), c.value) << c.text;
}

TEST(PresentationProtocolTest, SilentRefusalsSendNothing) {
  const struct {
    const char* name;
    bool negotiate;
    PresentationReport report;
  } cases[] = {
      {"foreign binding", true, {"ffffffffffffffffffffffffffffffff", "2", kKeyTs, std::nullopt, false}},
      {"before negotiation", false, report("2", kKeyTs)},
      {"id 0", true, report("0", kKeyTs)},
      {"id 01", true, report("01", kKeyTs)},
      {"id +1", true, report("+1", kKeyTs)},
      {"episode 012", true, report("3", kKeyTs, "012")},
  };
  for (const auto& c : cases) {
    Session s(c.negotiate, false);
    s.protocol->take_frame();
    EXPECT_EQ(s.ledger.report(c.report, kT0 + 10ms), "unverifiable") << c.name;
    EXPECT_TRUE(s.protocol->pending().empty()) << c.name;
  }
}

TEST(PresentationProtocolTest, ParityMismatchAnswersUnverifiable) {
  for (const auto& r : {report("2", kKeyTs, "12"), report("3", kKeyTs)}) {
    Session s(true, false);
    EXPECT_EQ(s.ledger.report(r, kT0 + 10ms), "unverifiable");
    const std::string sent = s.slot(r.episode ? OutboxSlot::PinnedResult : OutboxSlot::Result);
    EXPECT_NE(sent.find(R"("result":"unverifiable")"), std::string::npos) << sent;
  }
}

TEST(PresentationProtocolTest, RepeatsAnswerFromTheCache) {
  Session s(true, false);
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs), kT0 + 10ms), "settled");
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs), kT0 + 20ms), "already-settled");
  EXPECT_NE(s.slot(OutboxSlot::Result).find("already-settled"), std::string::npos);
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs + 1), kT0 + 30ms), "unverifiable") << "same id, another picture";
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs), kT0 + 40ms), "already-settled") << "the cache is unchanged";
}

TEST(PresentationProtocolTest, StaleReportIsPendingOnlyWhileItsPictureIsBeingWritten) {
  Session s(true, false);
  EXPECT_EQ(s.ledger.report(report("4", kKeyTs), kT0 + 10ms), "settled");
  s.ledger.begin_au(kKeyTs + 3000);
  s.protocol->take_frame();
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs + 3000), kT0 + 20ms), "pending");
  EXPECT_TRUE(s.protocol->pending().empty()) << "pending sends nothing";
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs + 6000), kT0 + 20ms), "unverifiable");
}

TEST(PresentationProtocolTest, ReadyNegotiatesOnlyVersionOneWithTheBinding) {
  Session s(false, true);
  s.protocol->take_frame();
  s.protocol->ready(2, kBinding, kT0);
  s.protocol->ready(1, "00112233445566778899aabbccddeefe", kT0);
  EXPECT_FALSE(s.protocol->negotiated());
  EXPECT_TRUE(s.protocol->pending().empty());
  for (int round = 0; round < 2; ++round) {
    s.protocol->ready(1, kBinding, kT0 + 500ms);
    EXPECT_TRUE(s.protocol->negotiated());
    EXPECT_NE(s.slot(OutboxSlot::Capability).find("native_present_bound"), std::string::npos) << round;
    EXPECT_NE(s.slot(OutboxSlot::Episode).find(R"("remaining_ms":1000)"), std::string::npos) << round;
    while (s.protocol->take_frame()) {
    }
  }
}

TEST(PresentationProtocolTest, AnchorRetiredBeforeTheOutboxRanSendsOnlyRetired) {
  Session s;
  EXPECT_NE(s.slot(OutboxSlot::Episode).find("native_present_anchor"), std::string::npos);
  s.watch->verdict = WatchOutcome::Expired;
  s.protocol->sync_owner(kT0 + 2s, true);
  const auto pending = s.protocol->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(
      pending.begin()->second,
      R"({"binding":"00112233445566778899aabbccddeeff","episode":"12","result":"terminal","t":"native_present_retired"})");
}

TEST(PresentationProtocolTest, RemainingTimeStopsAtZero) {
  PresentationAnchor a{.deadline = kT0 + 1999999us, .episode = 7};
  EXPECT_NE(PresentationProtocol::anchor_message(kBinding, a, kT0).find(R"("remaining_ms":1999)"), std::string::npos);
  EXPECT_NE(PresentationProtocol::anchor_message(kBinding, a, kT0 + 3s).find(R"("remaining_ms":0)"), std::string::npos);
  EXPECT_NE(PresentationProtocol::anchor_message(kBinding, a, kT0).find(R"("episode":"7")"), std::string::npos);
}

TEST(PresentationProtocolTest, RetirementIsFinal) {
  Session s;
  s.protocol->retire();
  EXPECT_EQ(s.watch->finished, 1) << "the watched episode is finished";
  const std::string withdrawn =
      R"({"binding":"00112233445566778899aabbccddeeff","on":false,"t":"native_present_cap","version":1})";
  EXPECT_EQ(s.protocol->pending(), (std::map<std::uint8_t, std::string>{{0, withdrawn}}));
  EXPECT_EQ(s.ledger.report(report("2", kKeyTs), kT0 + 10ms), "terminal");
  s.protocol->take_frame();
  s.protocol->ready(1, kBinding, kT0);
  EXPECT_FALSE(s.protocol->negotiated());
  s.protocol->retire();
  EXPECT_EQ(s.watch->finished, 1);
  EXPECT_NE(s.slot(OutboxSlot::Result).find("terminal"), std::string::npos);
  EXPECT_TRUE(s.slot(OutboxSlot::Capability).empty()) << "a second retire queues nothing";
}

TEST(PresentationProtocolTest, ReportsPinningTheRetiredEpisode) {
  const struct {
    const char* name;
    bool settled;
    PresentationReport report;
    Instant at;
    std::string_view outcome;
  } cases[] = {
      {"settled, in time", true, report("3", kKeyTs, "12"), kT0 + 1s, "already-settled"},
      {"settled, unavailable", true, report("3", kKeyTs, "12", true), kT0 + 1s, "terminal"},
      {"settled, other picture", true, report("3", kKeyTs + 1, "12"), kT0 + 1s, "terminal"},
      {"settled, after the deadline", true, report("3", kKeyTs, "12"), kT0 + 1501ms, "terminal"},
      {"not settled", false, report("3", kKeyTs, "12"), kT0 + 1s, "terminal"},
  };
  for (const auto& c : cases) {
    Session s;
    s.protocol->retire_episode(kEpisode, c.settled);
    EXPECT_EQ(s.ledger.report(c.report, c.at), c.outcome) << c.name;
  }
  Session s;
  s.protocol->retire_episode(kEpisode, true);
  s.protocol->expire_retired_anchor(kT0 + 2s);
  EXPECT_EQ(s.ledger.report(report("3", kKeyTs, "12"), kT0 + 2s), "retired") << "the retired anchor expired";
}

TEST(PresentationProtocolTest, WatchVerdictDecidesAnAnchoredReport) {
  const struct {
    WatchOutcome verdict;
    std::string_view outcome;
  } cases[] = {{WatchOutcome::Presented, "settled"},
               {WatchOutcome::Superseded, "retired"},
               {WatchOutcome::Retired, "retired"},
               {WatchOutcome::Expired, "terminal"}};
  for (const auto& c : cases) {
    Session s;
    s.watch->verdict_on_evidence = c.verdict;
    EXPECT_EQ(s.ledger.report(report("3", kKeyTs, "12"), kT0 + 300ms), c.outcome);
    EXPECT_EQ(s.watch->evidence, std::vector<Instant>{kT0 + 300ms});
  }
  Session open;
  EXPECT_EQ(open.ledger.report(report("3", kKeyTs, "12"), kT0 + 300ms), "unverifiable")
      << "evidence recorded, verdict still open and the AU is not being written";
  Session closed;
  closed.watch->verdict = WatchOutcome::Superseded;
  EXPECT_EQ(closed.ledger.report(report("3", kKeyTs, "12"), kT0 + 300ms), "terminal")
      << "the episode retired unsettled before the report";
  Session dead;
  dead.watch.reset();
  EXPECT_EQ(dead.ledger.report(report("3", kKeyTs, "12"), kT0 + 300ms), "terminal")
      << "a dead watch retires the episode";
}

TEST(PresentationProtocolTest, UnavailableReportIsNeverEvidence) {
  Session s;
  s.watch->verdict_on_evidence = WatchOutcome::Presented;
  EXPECT_EQ(s.ledger.report(report("3", kKeyTs, "12", true), kT0 + 300ms), "unverifiable");
  EXPECT_TRUE(s.watch->evidence.empty());
  EXPECT_EQ(s.watch->verdict, WatchOutcome::Open);
  EXPECT_EQ(s.ledger.summary().presented_ordinal, 0u);
}

TEST(PresentationProtocolTest, FreshBindingIs32LowercaseHexDigits) {
  const PresentationProtocol a;
  const PresentationProtocol b;
  ASSERT_EQ(a.binding().size(), 32u);
  EXPECT_EQ(a.binding().find_first_not_of("0123456789abcdef"), std::string::npos) << a.binding();
  EXPECT_NE(a.binding(), b.binding());
}

}  // namespace
}  // namespace tavric_host::native_present
