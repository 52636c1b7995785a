// The ledger over a real viewer's feedback: what this stack's media peer
// stamped while sending H.264 and AV1 to headless Chromium, and the
// transport-wide feedback Chromium sent back, replayed in arrival order
// (testdata/README.md says how they were captured).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/webrtc/rtcp/packet.h"

namespace tavric_host::native_rtp_feedback {
namespace {

namespace rtcp = platform::webrtc::rtcp;

std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(SendBookChromium, MatchesEveryWriteChromiumReported) {
  for (const char* run : {"chromium_feedback_h264.jsonl", "chromium_feedback_av1.jsonl"}) {
    SCOPED_TRACE(run);
    std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + run);
    ASSERT_TRUE(in.good());
    const Instant start = Instant(std::chrono::hours(1));
    SendBook book(start);
    DeliveryWindow window;
    std::set<std::uint32_t> video, named;
    std::uint64_t writes = 0, feedbacks = 0;
    Instant last_feedback{};
    std::string line;
    while (std::getline(in, line)) {
      const auto row = nlohmann::json::parse(line);
      const Instant at = start + std::chrono::microseconds(row["us"].get<std::int64_t>());
      if (row.contains("sent")) {
        book.sent(at, row["sent"].get<std::uint16_t>(), PhysicalClass::Original, false,
                  row["bytes"].get<std::uint64_t>());
        video.insert(row["ssrc"].get<std::uint32_t>());
        ++writes;
        continue;
      }
      const auto compound = rtcp::parse_compound(unhex(row["feedback"].get<std::string>()));
      ASSERT_TRUE(compound.has_value()) << line;
      for (const auto& p : *compound) {
        if (const auto* f = std::get_if<rtcp::TransportFeedback>(&p)) {
          named.insert(f->media_ssrc);
          book.observe(*f, at, window);
          ++feedbacks;
          last_feedback = at;
        }
      }
    }
    // Chromium names the video stream's own SSRC as the media SSRC, the one
    // the repair-stream tap keeps out of the native feedback channel.
    EXPECT_EQ(named, video);
    ASSERT_EQ(video.size(), 1U);
    const SendCounters& c = book.counters();
    EXPECT_EQ(c.feedback_accepted, feedbacks);
    EXPECT_EQ(c.feedback_duplicate + c.feedback_stale + c.feedback_malformed, 0U);
    EXPECT_EQ(c.reports_unmatched + c.reports_late, 0U);
    // What stays unmatched was written too late for the last feedback.
    for (std::uint64_t seq = 0; seq < writes; ++seq) {
      if (const Sent* s = book.record(static_cast<std::uint16_t>(seq)))
        EXPECT_GT(s->sent_at, last_feedback - std::chrono::milliseconds(100)) << seq;
    }
    EXPECT_LE(book.records(), 5U);
    const auto evidence = window.take_all(last_feedback);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->received + book.records(), writes);
    EXPECT_EQ(evidence->lost, 0U);
  }
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
