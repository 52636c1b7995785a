// The demonstration program end to end: a scripted display captured for two
// seconds, checked by the probe itself and decoded by ffprobe.
#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::source {
namespace {

using test_support::run_command;

TEST(CaptureProbe, TwoReceiversGetADecodableStream) {
  if (!test_support::tool_available("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  test_support::ScratchDir dir;
  const std::string out = (dir.path() / "probe.h264").string();
  // A receiver that falls more than the channel's four units behind lags by
  // design; on a loaded machine its task can be kept off the CPU that long, so
  // a run whose only fault is lag is tried again (at most three runs).
  test_support::CommandResult probe;
  for (int run = 0; run < 3; ++run) {
    probe = run_command({CAPTURE_PROBE_PATH, "--seconds", "2", "--fps", "30", "--size", "320x180", "--out", out});
    const bool only_lagged = probe.exit_code == 1 && probe.out.find("lagged=0 ") == std::string::npos &&
                             probe.out.find("first_is_key=yes fids_rising=yes") != std::string::npos;
    if (!only_lagged) break;
  }
  ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("first_is_key=yes fids_rising=yes receivers_identical=yes"), std::string::npos) << probe.out;
  const auto decoded =
      run_command({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,nb_read_frames", "-of", "default=nw=1", out});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_TRUE(decoded.err.empty()) << decoded.err;
  EXPECT_NE(decoded.out.find("codec_name=h264"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("width=320"), std::string::npos) << decoded.out;
}

}  // namespace
}  // namespace tavric_host::source
