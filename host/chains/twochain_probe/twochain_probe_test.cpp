// The self-test's own parts: the capture-phase tally and its report line,
// the drain of a probe channel, the sequence numbers it puts into viewer
// lines, and the viewer producer run by node over a module that keeps the
// marker contract (and over one that does not).
#include "host/chains/twochain_probe/twochain_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/media/wire/lane_frame.h"
#include "host/viewer_control/input/decode.h"
#include "platform/env/env.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::twochain_probe {
namespace {

namespace bc = platform::runtime::broadcast;

video_au::BaseAu au(std::uint32_t fid, std::uint8_t kind, std::size_t bytes = 10) {
  video_au::BaseAu a;
  a.fid = fid;
  a.kind = kind;
  a.width = 640;
  a.height = 352;
  a.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 0));
  return a;
}

TEST(TwoChainProbeTest, TheCaptureTallyCountsRegressionsAndReportsInDebugForm) {
  ChainStats s;
  EXPECT_EQ(report_line("chain B", s, 3.0),
            "  chain B: aus=0 (0.0/s)  keyframes=0  bytes=0  fid=None..None  fid_regressions=0  dims=None");
  // A repeated frame id counts as going backwards, as a smaller one does.
  for (const auto& a : {au(5, wire::KIND_KEY, 100), au(6, 0), au(6, 0), au(4, 0), au(7, 4)}) s.note(a);
  EXPECT_EQ(s.aus, 5u);
  EXPECT_EQ(s.keyframes, 1u) << "only kind 1 is a key frame in the capture phase";
  EXPECT_EQ(s.fid_regressions, 2u);
  EXPECT_EQ(report_line("chain A", s, 2.0),
            "  chain A: aus=5 (2.5/s)  keyframes=1  bytes=140  fid=Some(5)..Some(7)  fid_regressions=2  "
            "dims=Some((640, 352))");
}

TEST(TwoChainProbeTest, ADrainTakesWhatIsHeldCountingKeyAndRecoveryKeys) {
  auto [tx, rx] = bc::channel<video_au::BaseAu>(8);
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{2}}) {
    (void)tx.send(au(1, kind));
  }
  EXPECT_EQ(drain_counting(rx), (std::pair<std::uint64_t, std::uint64_t>{4, 2}));
  EXPECT_EQ(drain_counting(rx), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // A receiver that fell behind: the lag ends the drain, the next one goes on
  // from the oldest unit still held.
  auto [small_tx, small_rx] = bc::channel<video_au::BaseAu>(2);
  for (std::uint32_t fid = 0; fid < 5; ++fid) (void)small_tx.send(au(fid, 1));
  EXPECT_EQ(drain_counting(small_rx).first, 0u);
  EXPECT_EQ(drain_counting(small_rx), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
}

TEST(TwoChainProbeTest, TheSequenceNumberFollowsEachCompactLinkFeedbackMember) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"t":"link_fb","rfid":1})", R"({"t":"link_fb","seq":7,"rfid":1})"},
      {R"([{"t":"link_fb"},{"t":"link_fb","sid":2}])", R"([{"t":"link_fb","seq":7},{"t":"link_fb","seq":7,"sid":2}])"},
      // Only the compact form is rewritten; other messages are left alone.
      {R"({"t": "link_fb","rfid":1})", R"({"t": "link_fb","rfid":1})"},
      {R"({"t":"request_keyframe"})", R"({"t":"request_keyframe"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_seq(c.line, 7), c.want) << c.line;
}

std::filesystem::path fixture() {
  return std::filesystem::path(TAVRIC_HOST_SOURCE_DIR) / "host" / "chains" / "twochain_probe" / "testdata" /
         "link_feedback.js";
}

TEST(TwoChainProbeTest, TheViewerProducerRunsTheModuleBetweenItsMarkers) {
  if (!test_support::tool_available("node")) GTEST_SKIP() << "node is not installed";
  platform::env::ScopedVar script("TAVRIC_VIEWER_FEEDBACK_SCRIPT", fixture().string());
  const auto lines = viewer_link_fb(3, 5001, 5000, false);
  ASSERT_EQ(lines.size(), 1u);
  // What the production reader is given decodes as the viewer's report.
  auto decoded = input::decode_client_message(with_seq(lines[0], 1));
  ASSERT_TRUE(decoded.has_value()) << lines[0];
  const auto* fb = decoded->get_if<input::ClientMessage::LinkFeedback>();
  ASSERT_NE(fb, nullptr) << lines[0];
  EXPECT_EQ(fb->sid, 3u);
  EXPECT_EQ(fb->rfid, 5001u);
  EXPECT_EQ(fb->dfid, 5000u);
  EXPECT_EQ(fb->epoch, 1u);
  EXPECT_EQ(fb->seq, 1u);
  EXPECT_EQ(fb->pts, 0u) << "paint time stamp 0 for a stream that is not the primary";
  EXPECT_EQ(viewer_link_fb(0, 10, 10, true).size(), 1u);
}

TEST(TwoChainProbeTest, OneProducerRunGivesEachStepOfASchedule) {
  if (!test_support::tool_available("node")) GTEST_SKIP() << "node is not installed";
  platform::env::ScopedVar script("TAVRIC_VIEWER_FEEDBACK_SCRIPT", fixture().string());
  const std::vector<FeedbackStep> steps = {{5001, 5000}, {5002, 5002}, {7, 6}};
  const auto lines = viewer_link_fb(4, steps, false);
  ASSERT_EQ(lines.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 1u) << "step " << i;
    auto decoded = input::decode_client_message(with_seq(lines[i][0], 1));
    ASSERT_TRUE(decoded.has_value()) << lines[i][0];
    const auto* fb = decoded->get_if<input::ClientMessage::LinkFeedback>();
    ASSERT_NE(fb, nullptr) << lines[i][0];
    EXPECT_EQ(fb->sid, 4u);
    EXPECT_EQ(fb->rfid, steps[i].received_fid) << "step " << i;
    EXPECT_EQ(fb->dfid, steps[i].decoded_fid) << "step " << i;
  }
}

TEST(TwoChainProbeTest, AModuleWithoutItsMarkersGivesNothingAndSaysWhy) {
  if (!test_support::tool_available("node")) GTEST_SKIP() << "node is not installed";
  test_support::ScratchDir dir("tavric-twochain");
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no markers", "window.TavricFeedback = { buildLinkFeedback: () => [{ t: 'link_fb' }] };\n"},
      {"end before begin", "// TAVRIC_FEEDBACK_MODULE_END\n// TAVRIC_FEEDBACK_MODULE_BEGIN\n"},
  };
  for (const auto& c : cases) {
    platform::env::ScopedVar script("TAVRIC_VIEWER_FEEDBACK_SCRIPT", dir.write("module.js", c.text));
    ::testing::internal::CaptureStdout();
    const auto lines = viewer_link_fb(9, 1, 1, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lines.empty()) << c.name;
    EXPECT_NE(out.find("  viewer producer unavailable \u2014 no JS runtime could run it ([node: exit Some(2) markers "
                       "missing] "),
              std::string::npos)
        << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace tavric_host::twochain_probe
