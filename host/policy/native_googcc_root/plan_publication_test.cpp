#include "host/policy/native_googcc_root/plan_publication.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/native_policy/adaptive_book.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Replies the controller gave in the link simulation: the configuration
// reply and the first three transport-feedback replies.
std::vector<std::string> recorded_replies() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/cc_sim_replies.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A recorded reply through the controller's own reader, after `edit`.
PlanReply read(const std::string& text, const std::function<void(nlohmann::json&)>& edit = {}) {
  auto json = nlohmann::json::parse(text);
  if (edit) edit(json);
  const auto reply = tavric_googcc::Response::parse(json.dump());
  EXPECT_TRUE(reply.has_value()) << "the controller's reader refused the reply";
  return reply ? plan_reply_of(*reply) : PlanReply{};
}

constexpr Instant kEpoch{std::chrono::hours(2)};

// Rows as text, with their ages since the session's epoch.
class TextTimeline final : public native_recovery_timeline::Timeline {
 public:
  void record(std::uint64_t, std::uint8_t channel, std::uint8_t code, std::span<const std::int64_t> values) override {
    std::ostringstream row;
    row << "row " << int{channel} << " " << int{code};
    for (const std::int64_t v : values) {
      if (v == kAbsent) {
        row << " -";
      } else {
        row << " " << v;
      }
    }
    lines.push_back(row.str());
  }
  std::optional<std::int64_t> stamp(std::uint64_t, native_recovery_timeline::Instant at) override {
    return std::chrono::duration_cast<microseconds>(at - kEpoch).count();
  }
  void freeze(std::uint64_t) override {}
  std::vector<std::string> lines;
};

class Ports final : public PlanPorts {
 public:
  explicit Ports(std::vector<std::string>& out) : out_(out) {}
  Instant at = kEpoch;
  Instant now() override { return at; }
  std::expected<Instant, std::string> instant_at(std::uint64_t us) override {
    if (us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(std::string("timestamp exceeds native range"));
    }
    return kEpoch + microseconds(us);
  }
  std::uint64_t wallclock_us() override { return 70'000'000; }
  void publish_source_service(const SourceService& s) override {
    std::ostringstream line;
    line << "service " << s.revision << " " << (s.since - kEpoch) / 1us << " " << (s.until - kEpoch) / 1us << " "
         << s.budget_bps;
    out_.push_back(line.str());
  }

 private:
  std::vector<std::string>& out_;
};

constexpr PacketShape kPacket{1'188, 58};

// The encoder's share of a target, with its packets' overhead added back,
// fits the target, and no larger share would: a table of targets (the
// floor, a capped link, a LAN session, the 32-bit top) and packets (the
// plain and the FlexFEC packetization, SRTP tags of 10 and 16 bytes, IPv4
// and IPv6, a path of small packets).
TEST(EncoderShare, ThePayloadAndItsPacketsOverheadFitTheControllersTarget) {
  const std::uint32_t targets[] = {400'000, 2'000'000, 24'000'000, 4'294'967'295U};
  const PacketShape shapes[] = {{1'188, 58}, {1'188, 64}, {1'144, 64}, {1'188, 84}, {188, 58}};
  for (const std::uint32_t target : targets) {
    for (const PacketShape& shape : shapes) {
      const std::uint64_t share = encoder_share_bps(target, shape);
      const std::uint64_t packet = std::uint64_t{shape.payload_bytes} + shape.overhead_bytes;
      const auto at = std::to_string(target) + " bit/s in " + std::to_string(shape.payload_bytes) + "+" +
                      std::to_string(shape.overhead_bytes) + "-byte packets";
      // share / payload packets a second, each payload + overhead on the wire.
      EXPECT_LE(share * packet, std::uint64_t{target} * shape.payload_bytes) << at << ": " << share;
      EXPECT_GT((share + 1) * packet, std::uint64_t{target} * shape.payload_bytes) << at << ": room left";
      // Whole packets of a second's share: their wire bits within the target.
      const std::uint64_t packets = share / (std::uint64_t{8} * shape.payload_bytes);
      EXPECT_LE(packets * packet * 8, target) << at;
    }
  }
  EXPECT_EQ(encoder_share_bps(24'000'000, {1'188, 58}), 22'882'825U) << "about 0.953 of the target";
  EXPECT_EQ(encoder_share_bps(24'000'000, {188, 58}), 18'341'463U) << "small packets pay more";
  EXPECT_EQ(encoder_share_bps(24'000'000, {1'188, 0}), 24'000'000U);
  EXPECT_EQ(encoder_share_bps(24'000'000, {}), 24'000'000U) << "no payload known: the whole target";
}

class PlanPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native_recovery_timeline::install(timeline);
    ASSERT_TRUE(stats.reserve_codec(0, 1).has_value());
    // The session asks for a primary lane of 1.5 Mbit/s at 30 fps.
    allocator.publish_inner_with_intent(1'500'000, {{0, 1}}, 0, 1'500'000, false, false, true, 70'000'000, 0,
                                        ladder_alloc::NativeIntent{1'500'000, 0, 30, false});
    root = *allocator.bind_native_root();
  }
  void TearDown() override { native_recovery_timeline::install(nullptr); }

  // Publishes `reply` at `now_us` on the session clock; the log line for it.
  std::expected<void, std::string> publish(const PlanReply& reply, std::uint64_t now_us) {
    ports.at = kEpoch + microseconds(now_us);
    timeline->lines.push_back("reply " + std::to_string(reply.time_us) + " at " + std::to_string(now_us));
    auto result = publish_plan_response(reply, session, tracker, evidence);
    if (!result) timeline->lines.push_back("error " + result.error());
    return result;
  }

  std::optional<std::uint32_t> network_grant() {
    return registry.with_session(allocator.id(), false, 0, [](ladder_alloc::StoredSession* s) {
      return s && s->network && s->network->active ? std::optional(s->network->allocation.allowance.ip_bps)
                                                   : std::nullopt;
    });
  }

  std::shared_ptr<TextTimeline> timeline = std::make_shared<TextTimeline>();
  std::shared_ptr<native_policy::Book> book = native_policy::Book::make();
  adaptive::NativeTxStats stats{native_policy::adaptive_book(book)};
  ladder_alloc::AllocRegistry registry;
  ladder_alloc::SessionAllocator allocator{registry, 70'000'000};
  std::shared_ptr<std::atomic<bool>> root;
  Ports ports{timeline->lines};
  // The session's H.264 packets: 1,188 payload bytes under a 20-byte RTP
  // header (transport-wide sequence extension), a 10-byte SRTP tag and 28
  // bytes of UDP/IPv4.
  PlanSession session{
      .tx_stats = stats, .allocator = &allocator, .ports = &ports, .secondary_geometry = {}, .packet = kPacket};
  FeedbackTracker tracker;
  SourceEvidence evidence;
  const std::vector<std::string> replies = recorded_replies();
};

TEST_F(PlanPublicationTest, SourceEvidenceComesOnlyFromFreshAcceptedFeedback) {
  ASSERT_EQ(replies.size(), 4u);
  const auto no_target = [](nlohmann::json& j) { j["encoderTargetBps"] = 0; };
  ASSERT_TRUE(publish(read(replies[0]), 0));  // configuration: no feedback
  EXPECT_EQ(stats.target_bps(), 953'451u) << "without audio the target applies at once, less the packets' overhead";
  ASSERT_TRUE(publish(read(replies[1]), 350'000));             // fresh feedback: published
  ASSERT_TRUE(publish(read(replies[1]), 360'000));             // the same reader instant again: (0, 5)
  ASSERT_TRUE(publish(read(replies[2]), 700'000));             // observed 300 ms before: (0, 6)
  ASSERT_TRUE(publish(read(replies[3], no_target), 450'000));  // no target: a zero service, once
  ASSERT_TRUE(publish(read(replies[3], no_target), 460'000));  // (0, 1)
  EXPECT_EQ(tracker.last_target, 1'928'761u);
  EXPECT_TRUE(tracker.feedback_seen);
  EXPECT_FALSE(stats.rate_decreased()) << "the target only rose";
  EXPECT_FALSE(network_grant()) << "no negotiated audio: no network allocation";
  EXPECT_EQ(timeline->lines, (std::vector<std::string>{
                                 "reply 0 at 0",
                                 "row 0 2 1000000 0 - -",
                                 "row 1 9 1000000 - 0",
                                 "reply 350000 at 350000",
                                 "service 1 350000 600000 954404",
                                 "row 0 8 1 350000 600000 954404 0 350000 1001000",
                                 "row 1 9 1001000 350000 0",
                                 "reply 350000 at 360000",
                                 "row 0 5 1001000 1 350000 954404",
                                 "row 1 9 1001000 350000 0",
                                 "reply 400000 at 700000",
                                 "row 0 6 1928761 1 350000 954404",
                                 "row 1 9 1928761 350000 0",
                                 "reply 450000 at 450000",
                                 "service 2 350000 600000 0",
                                 "row 0 0 2 350000 600000 0 0 450000 0",
                                 "row 1 9 0 350000 0",
                                 "reply 450000 at 460000",
                                 "row 0 1 0 2 350000 0",
                                 "row 1 9 0 350000 0",
                             }));
}

TEST_F(PlanPublicationTest, AllocationsAndRowsMatchTheGoldenFile) {
  evidence.negotiated = [] { return std::optional(AudioControlDemand{104'000, 64'000}); };
  ASSERT_TRUE(publish(read(replies[0]), 0));
  EXPECT_EQ(network_grant(), std::nullopt) << "no feedback yet: configured video";
  for (std::size_t i = 1; i < replies.size(); ++i) {
    const auto observed = read(replies[i]).reader_observed_at_us;
    ASSERT_TRUE(publish(read(replies[i]), observed + 10'000));
    timeline->lines.push_back("grant " + std::to_string(network_grant().value_or(0)) + " target " +
                              std::to_string(stats.target_bps()) + " staged " +
                              std::to_string(evidence.staged.staged_max_bps()));
  }
  std::ifstream golden(std::string(TAVRIC_TEST_DATA_DIR) + "/plan_golden.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(golden, line);) expected.push_back(line);
  std::ostringstream actual;
  for (const auto& line : timeline->lines) actual << line << "\n";
  EXPECT_EQ(timeline->lines, expected) << actual.str();
}

TEST_F(PlanPublicationTest, ALowerTargetAfterFeedbackAndTheLossStateAreRecorded) {
  ASSERT_TRUE(publish(read(replies[2]), 410'000));
  const auto lower = read(replies[3], [](nlohmann::json& j) {
    j["encoderTargetBps"] = 1'500'000;
    j["lossState"] = {{"atUs", 450'000}, {"target", 1'500'000}, {"state", 2}, {"in_alr", true}};
  });
  ASSERT_TRUE(publish(lower, 460'000));
  EXPECT_TRUE(stats.rate_decreased());
  const auto& lines = timeline->lines;
  EXPECT_NE(std::ranges::find(lines, "row 40 131 450000 1500000 - - - - 2 - - 1 - - - -"), lines.end());
}

// The encoder gets its share; the controller's own target stays what the
// rows, the rate-decrease check and the source service see.
TEST_F(PlanPublicationTest, TheEncoderGetsTheControllersTargetLessItsPacketsOverhead) {
  const auto target = [&](std::uint64_t bps) {
    return read(replies[1], [bps](nlohmann::json& j) { j["encoderTargetBps"] = bps; });
  };
  ASSERT_TRUE(publish(target(24'000'000), 350'000));
  EXPECT_EQ(stats.target_bps(), 22'882'825U);
  EXPECT_EQ(tracker.last_target, 24'000'000U);
  EXPECT_NE(std::ranges::find(timeline->lines, "row 1 9 24000000 350000 0"), timeline->lines.end());
  session.packet.reset();
  ASSERT_TRUE(publish(target(24'000'000), 360'000));
  EXPECT_EQ(stats.target_bps(), 24'000'000U) << "without a packet shape the encoder gets the whole target";
  session.packet = kPacket;
  ASSERT_TRUE(publish(target(23'000'000), 370'000));
  EXPECT_EQ(stats.target_bps(), 21'929'373U);
  EXPECT_TRUE(stats.rate_decreased()) << "judged on the controller's targets";
}

TEST_F(PlanPublicationTest, ATargetPastThirtyTwoBitsEndsBeforeAnyAllocation) {
  evidence.negotiated = [] { return std::optional(AudioControlDemand{104'000, 64'000}); };
  const auto huge = read(replies[1], [](nlohmann::json& j) { j["encoderTargetBps"] = 5'000'000'000ULL; });
  const auto result = publish(huge, 350'000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "encoder target 5000000000 bit/s is out of the 32-bit rate range");
  EXPECT_FALSE(network_grant());
  EXPECT_EQ(stats.target_bps(), 2'000'000u) << "the target is untouched";
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
