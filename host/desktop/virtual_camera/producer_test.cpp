#include "host/desktop/virtual_camera/producer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::cam_sink::producer {
namespace {

namespace cv = platform::mac::corevideo;
using std::chrono::milliseconds;

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client::testing::reset();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    // The bytes are filled by row stride, not by width times four, so any row padding is written
    // too. The base address may be used only between lock and unlock.
    image_ = *cv::make(64, 48, cv::kPixelFormat32BGRA);
    cv::lock_base_address(image_.get(), 0);
    for (std::size_t i = 0; i < cv::bytes_per_row(image_.get()) * 48; ++i) {
      cv::base_address(image_.get())[i] = static_cast<std::uint8_t>(i);
    }
    cv::unlock_base_address(image_.get(), 0);
  }
  void TearDown() override { client::testing::reset(); }

  // The clock callback reads now_ through the fixture at each call, so assigning now_ later
  // changes the time an existing producer sees. The producer must not outlive the fixture.
  std::unique_ptr<Producer> make() {
    return std::make_unique<Producer>(Producer::Options{.now = [this] { return now_; }});
  }
  // Direction 0 is the sink the producer feeds, direction 1 the other way. The sink is second, so
  // tests reach it as streams_of(camera)[1], and `capacity` bounds its queue.
  client::ObjectID add_camera(std::int32_t capacity = 8) {
    return client::testing::add_device(
        {.uid = std::string(DEVICE_UID), .streams = {{.direction = 1}, {.direction = 0, .capacity = capacity}}});
  }

  // The one logged line that starts with `prefix`, or "" when there is not exactly one.
  std::string line(std::string_view prefix) const {
    std::string found;
    int n = 0;
    for (const std::string& l : log_->lines()) {
      if (l.starts_with(prefix)) {
        found = l;
        ++n;
      }
    }
    return n == 1 ? found : std::string();
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  Clock::time_point now_{};
  cv::PixelBufferHandle image_;
};

TEST_F(ProducerTest, AMissingDeviceIsTriedOnceASecondWithOneWarning) {
  auto p = make();
  // This device does offer a sink stream, so a producer that ignored the UID would connect to it
  // at once.
  client::testing::add_device({.uid = "other", .streams = {{.direction = 0}}});
  client::ObjectID camera = 0;
  // Images come every 10 ms, but tries fall at 0, 1000, 2000 and 3000 ms. The camera appears at
  // 2500 ms and is found only by the last one. That same image is also pushed, hence a total of 1.
  for (int t = 0; t <= 3'000; t += 10) {
    now_ = Clock::time_point(milliseconds(t));
    if (t == 2'500) camera = add_camera();
    p->on_decoded(image_.get());
    if (t == 2'990) EXPECT_EQ(log_->count("virtual camera producer: connected"), 0U);  // the next try is at 3 s
  }
  EXPECT_EQ(log_->count("virtual camera producer: Tavric device not found; will retry"), 1U);
  EXPECT_EQ(log_->count("virtual camera producer: connected to output/sink stream"), 1U);
  EXPECT_EQ(log_->count("virtual camera producer: enumerated stream"), 2U);
  EXPECT_TRUE(client::testing::running(client::testing::streams_of(camera)[1]));
  EXPECT_EQ(p->pushed_total(), 1U);
}

TEST_F(ProducerTest, NoSinkStreamAndFailedCallsShareOneWarning) {
  auto p = make();
  client::testing::add_device({.uid = std::string(DEVICE_UID), .streams = {{.direction = 1}, {.direction = 1}}});
  p->on_decoded(image_.get());
  // Two seconds make a new try due. Without them the missing second warning would prove nothing
  // about the shared latch.
  now_ += std::chrono::seconds(2);
  client::testing::set_faults({.list_devices = -50});
  p->on_decoded(image_.get());
  EXPECT_EQ(log_->count("virtual camera producer: Tavric device has no output/sink stream; will retry"), 1U);
  EXPECT_EQ(log_->count("virtual camera producer: CMIO connection failed"), 0U);
  p->teardown();  // clears the latches
  now_ += std::chrono::seconds(2);
  p->on_decoded(image_.get());
  // The fault is still set after teardown, so the next try fails in the device listing and can now
  // warn again.
  EXPECT_NE(line("virtual camera producer: CMIO connection failed; will retry").find("enumerate devices"),
            std::string::npos);
}

TEST_F(ProducerTest, AFullQueueDropsTheNewFrame) {
  const client::ObjectID camera = add_camera(3);
  auto p = make();
  // Three images fill the queue of three and the fourth is the one dropped.
  for (int i = 0; i < 4; ++i) p->on_decoded(image_.get());
  EXPECT_EQ(log_->count("virtual camera producer: frame enqueued pushed=1 "), 1U);
  const std::string dropped = line("virtual camera producer: frame dropped dropped=1");
  EXPECT_NE(dropped.find("queue full"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("status=0"), std::string::npos) << dropped;
  const auto stream = client::testing::streams_of(camera)[1];
  const auto first = client::testing::extension_takes(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image.get(), image_.get());  // wrapped, not copied
  EXPECT_EQ(first->timing.duration.timescale, 30);
  EXPECT_EQ(p->reclaimed_total(), 1U);
  // Of the three pushed frames the extension took one, so the drain finds two and the reclaimed
  // total goes from 1 to 3.
  p->teardown();
  EXPECT_EQ(log_->count("virtual camera producer: sink stream stopped pushed=3 dropped=1 drained=2"), 1U);
  EXPECT_EQ(p->reclaimed_total(), 3U);
  EXPECT_EQ(p->in_flight_total(), 0U);
  EXPECT_FALSE(client::testing::running(stream));
}

TEST_F(ProducerTest, AFailedStopLeavesTheQueueUndrained) {
  add_camera();
  auto p = make();
  p->on_decoded(image_.get());
  // With the stop call failing, the frame must stay in the queue and still count as in flight, so
  // teardown may not drain regardless.
  client::testing::set_faults({.stop = -9});
  p->teardown();
  EXPECT_EQ(log_->count("virtual camera producer: CMIODeviceStopStream failed"), 1U);
  EXPECT_EQ(log_->count("virtual camera producer: residual queue not drained after failed stop"), 1U);
  EXPECT_EQ(p->in_flight_total(), 1U);
}

TEST_F(ProducerTest, DebugSnapshotsAreOwnerOnlyPacedAndRemovedAtTheEnd) {
  test_support::ScratchDir home("tavric-cam-home");
  // Points the home folder at the scratch directory. It is declared after `home`, so the variable
  // is restored before the directory object goes away.
  platform::env::ScopedVar home_var("HOME", home.path().string());
  {
    // Just "1" turns snapshots on; "true" does not.
    platform::env::ScopedVar off("TAVRIC_CAM_DEBUG_PNG", "true");
    auto p = make();
    p->on_decoded(image_.get());
    EXPECT_EQ(p->snapshots(), 0U);
  }
  platform::env::ScopedVar on("TAVRIC_CAM_DEBUG_PNG", "1");
  // A temporary file an earlier run left readable by all.
  std::ofstream(home.path() / SNAPSHOT_TEMP) << "old";
  // The mode of this leftover must not carry over to the finished picture, which is expected to be
  // 0600.
  std::filesystem::permissions(home.path() / SNAPSHOT_TEMP, std::filesystem::perms(0644));
  auto p = make();
  const auto file = home.path() / SNAPSHOT_NAME;
  // A missing file gives 0, so comparing with 0600 also proves that the file exists.
  const auto mode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777U : 0U;
  };
  // Pictures are saved at 0 and 1000 ms. Those at 400, 999 and 1500 ms come less than a second
  // after the last save, which leaves a count of 2.
  for (const int t : {0, 400, 999, 1'000, 1'500}) {
    now_ = Clock::time_point(milliseconds(t));
    p->on_decoded(image_.get());  // no camera device: snapshots all the same
    EXPECT_EQ(mode(), 0600U) << "at " << t << " ms";
  }
  EXPECT_EQ(p->snapshots(), 2U);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(home.path() / SNAPSHOT_TEMP));
  // NOLINTBEGIN(concurrency-mt-unsafe): the test's only thread runs ffprobe
  if (std::system("ffprobe -version > /dev/null 2>&1") == 0) {
    // Error output goes into the same file as the result, so a failed probe shows its reason in
    // the assertion message.
    const std::string probe = "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                              file.string() + "' > '" + (home.path() / "probe.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(probe.c_str()), 0) << test_support::read_file(home.path() / "probe.txt");
    EXPECT_EQ(test_support::read_file(home.path() / "probe.txt"), "png,64,48\n");
  }
  // NOLINTEND(concurrency-mt-unsafe)
  p->decoder_built();
  // A new decoder starts the snapshot count again from zero.
  EXPECT_EQ(p->snapshots(), 0U);
  p->teardown();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tavric_host::cam_sink::producer
