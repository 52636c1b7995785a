/*
 * Drives capture streams against a scripted desktop and checks what reaches the sample output and
 * the delegate. The fixture registers one display and one window, and most tests start a stream on
 * either and call `testing::tick()` for each frame they want. Samples go through the dispatch
 * queue into a shared recorder, and stop errors go to a shared delegate, both guarded by a mutex.
 * The tests read the results straight after a tick without waiting, so they rely on delivery being
 * finished when it returns.
 */
#include "platform/mac/screencapturekit/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::mac::screencapturekit {
namespace {

namespace cg = coregraphics;
namespace cv = corevideo;

// Keeps each sample it is given, so the picture buffers stay in use until a test erases them; the
// queue depth test depends on that. `queue` must be set before a stream delivers, because the
// callback dereferences it.
struct Recorder : StreamOutput {
  std::shared_ptr<dispatch::Queue> queue;
  std::mutex mu;
  std::vector<cv::SampleBuffer> samples;
  std::atomic<int> off_queue{0};
  void did_output_sample_buffer(const cv::SampleBuffer& sample, OutputType) override {
    // Counted rather than asserted here, so that the test body can check for zero once delivery is
    // done.
    if (!queue->is_current()) off_queue.fetch_add(1);
    std::lock_guard lock(mu);
    samples.push_back(sample);
  }
};

// Collects the errors that end streams. One instance serves every stream of a test, so the counts
// add up across streams.
struct Delegate : StreamDelegate {
  std::mutex mu;
  std::vector<Error> errors;
  void did_stop_with_error(const Error& e) override {
    std::lock_guard lock(mu);
    errors.push_back(e);
  }
  void stream_stopped(const std::string&) override {}
};

// Blocks until the completion handler has run and returns its error; an empty result means the
// stream started. A start that never completes would block here forever, and a handler run twice
// would throw from `set_value`.
std::optional<Error> start(Stream& s) {
  std::promise<std::optional<Error>> p;
  s.start_capture([&](std::optional<Error> e) { p.set_value(std::move(e)); });
  return p.get_future().get();
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State scripted by an earlier test is cleared first, so the display and window added below
    // are the only ones.
    cg::testing::reset();
    testing::reset();
    // Two pixels to a point: 320x180 points are 640x360 pixels, which is also the default stream
    // size below.
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 320, 180}, .pixel_width = 640, .pixel_height = 360});
    window_ = cg::testing::add_window(
        {.owner_pid = 7, .owner_name = "Editor", .title = "notes.txt", .bounds = {10, 10, 200, 100}});
    queue_ = dispatch::Queue::create("com.ilvex.tavric.sck.zc", dispatch::Qos::UserInteractive);
    recorder_->queue = queue_;
  }
  void TearDown() override {
    testing::reset();
    cg::testing::reset();
  }

  // Returns a running stream that feeds `recorder_`. The caller must keep the pointer, since
  // dropping it ends delivery. The checks are EXPECT ones because ASSERT can't be used in a
  // function that returns a value.
  std::shared_ptr<Stream> started_display_stream(std::uint32_t w = 640, std::uint32_t h = 360) {
    auto content = get_shareable_content();
    EXPECT_TRUE(content);
    auto stream = Stream::create(ContentFilter::display_excluding_applications(content->displays.at(0)),
                                 {.width = w, .height = h}, delegate_);
    EXPECT_TRUE(stream->add_stream_output(recorder_, OutputType::screen, queue_));
    EXPECT_FALSE(start(*stream));
    return stream;
  }

  cg::WindowId window_ = 0;
  std::shared_ptr<dispatch::Queue> queue_;
  // GoogleTest builds a new fixture for each test, so every test begins with an empty recorder and
  // delegate.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

TEST_F(ScreenCaptureTest, ContentListsDisplaysInPointsAndWindowsWithOwners) {
  const auto content = get_shareable_content();
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  // Points, not the display's 640 pixels.
  EXPECT_EQ(content->displays[0].width, 320u);
  ASSERT_EQ(content->windows.size(), 1u);
  EXPECT_EQ(content->windows[0].window_id, window_);
  EXPECT_EQ(content->windows[0].owning_application->application_name, "Editor");
  EXPECT_EQ(content->windows[0].title, "notes.txt");

  cg::testing::set_screen_capture_access(false);
  const auto denied = get_shareable_content();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, kErrorUserDeclined);

  cg::testing::set_screen_capture_access(true);
  // Only one query is scripted to fail: the first call below takes the error and the second
  // succeeds.
  testing::fail_content_queries(1, {kErrorInternal, "boom"});
  EXPECT_FALSE(get_shareable_content());
  EXPECT_TRUE(get_shareable_content());
}

TEST_F(ScreenCaptureTest, FramesArriveOnTheQueueAsSurfaceBackedBgraWithTheCounter) {
  auto stream = started_display_stream();
  for (int i = 0; i < 3; ++i) testing::tick();
  std::lock_guard lock(recorder_->mu);
  ASSERT_EQ(recorder_->samples.size(), 3u);
  EXPECT_EQ(recorder_->off_queue.load(), 0);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& s = recorder_->samples[i];
    EXPECT_EQ(s.status, cv::FrameStatus::complete);
    ASSERT_TRUE(s.image);
    EXPECT_EQ(cv::pixel_format(s.image.get()), cv::kPixelFormat32BGRA);
    EXPECT_NE(cv::io_surface(s.image.get()), nullptr);
    EXPECT_EQ(cv::width(s.image.get()), 640u);
    ASSERT_TRUE(s.dirty_rects);
    EXPECT_FALSE(s.dirty_rects->empty());
    ASSERT_TRUE(s.display_time);
    ASSERT_EQ(cv::lock_base_address(s.image.get(), cv::kLockReadOnly), cv::kReturnSuccess);
    // The number is read back out of the pixels, starting at 0 on the first tick, so a repeated,
    // lost or reordered frame shows up as a mismatch. The buffer has to be locked while its base
    // address is read.
    EXPECT_EQ(PatternSource::read_counter(cv::base_address(s.image.get()), cv::bytes_per_row(s.image.get()), 640, 360),
              i);
    cv::unlock_base_address(s.image.get(), cv::kLockReadOnly);
  }
}

// The frame clock sleeps while no stream runs (a host nobody watches is not
// woken thirty times a second) and wakes for the first stream that starts,
// without catching up on the ticks it slept through.
TEST_F(ScreenCaptureTest, TheFrameClockSleepsUntilAStreamStartsAndOwesNoTicks) {
  // Counts without keeping the samples, so held buffers can't be what limits the number of frames.
  struct Counter : StreamOutput {
    std::atomic<int> frames{0};
    void did_output_sample_buffer(const cv::SampleBuffer&, OutputType) override { frames.fetch_add(1); }
  };
  // Declared before the stream pointer, so it is destroyed after it.
  const testing::FrameClock clock(100);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a hundred ticks' worth with nothing to tick
  auto content = get_shareable_content();
  ASSERT_TRUE(content);
  auto counter = std::make_shared<Counter>();
  auto stream = Stream::create(ContentFilter::display_excluding_applications(content->displays.at(0)),
                               {.width = 64, .height = 32}, delegate_);
  ASSERT_TRUE(stream->add_stream_output(counter, OutputType::screen, queue_));
  ASSERT_FALSE(start(*stream));
  // An upper limit for a slow machine; the loop ends at the first frame.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counter->frames.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(counter->frames.load(), 0) << "a stream started after the clock gets frames";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 ms at 100 ticks a second is about 10 frames, while catching up on the slept second would
  // add about 100. A limit of 50 tells the two apart and leaves room for a sleep that runs long.
  EXPECT_LT(counter->frames.load(), 50) << "the ticks slept through are not delivered at once";
}

TEST_F(ScreenCaptureTest, AConsumerHoldingTheWholeQueueMissesFramesUntilItLetsOneGo) {
  auto content = get_shareable_content();
  ASSERT_TRUE(content);
  auto stream = Stream::create(ContentFilter::display_excluding_applications(content->displays.at(0)),
                               {.width = 64, .height = 32, .queue_depth = 2}, delegate_);
  ASSERT_TRUE(stream->add_stream_output(recorder_, OutputType::screen, queue_));
  ASSERT_FALSE(start(*stream));
  // The recorder holds every sample it gets: two frames fill the queue and
  // the next ticks deliver nothing.
  for (int i = 0; i < 5; ++i) testing::tick();
  {
    // Released before the next tick, because the recorder's callback takes the same mutex.
    std::lock_guard lock(recorder_->mu);
    ASSERT_EQ(recorder_->samples.size(), 2u);
    // Letting one frame go frees a surface for the next tick's frame, which
    // carries the time of its own tick.
    recorder_->samples.erase(recorder_->samples.begin());
  }
  testing::tick();
  testing::tick();
  std::lock_guard lock(recorder_->mu);
  ASSERT_EQ(recorder_->samples.size(), 2u);
  // Ticks count from 0: 0 and 1 are kept, and 2 to 4 find the queue full. After frame 0 is erased,
  // tick 5 delivers and tick 6 finds it full again, leaving 1 and 5.
  EXPECT_EQ(recorder_->samples[1].presentation_time.value, 5);
}

TEST_F(ScreenCaptureTest, ScriptedIdleAndEmptyExclusionListGiveImagelessCallbacks) {
  // The end of the range is exclusive: ticks 1 and 2 are idle, and tick 3 has a picture again.
  testing::set_pattern({.idle = {{1, 3}}});
  auto stream = started_display_stream();
  for (int i = 0; i < 4; ++i) testing::tick();
  {
    std::lock_guard lock(recorder_->mu);
    ASSERT_EQ(recorder_->samples.size(), 4u);
    EXPECT_TRUE(recorder_->samples[0].image);
    EXPECT_EQ(recorder_->samples[1].status, cv::FrameStatus::idle);
    EXPECT_FALSE(recorder_->samples[1].image);
    EXPECT_FALSE(recorder_->samples[2].image);
    EXPECT_TRUE(recorder_->samples[3].image);
    recorder_->samples.clear();
  }
  const auto content = get_shareable_content();
  // An empty window exclusion list is the case under test: the stream starts and calls back, but
  // without an image.
  auto bare = Stream::create(ContentFilter::display_excluding_windows(content->displays[0], {}),
                             {.width = 64, .height = 64}, delegate_);
  ASSERT_TRUE(bare->add_stream_output(recorder_, OutputType::screen, queue_));
  // Both streams share the recorder, so the first must be gone before the tick or its sample would
  // be counted too.
  stream.reset();
  ASSERT_FALSE(start(*bare));
  testing::tick();
  std::lock_guard lock(recorder_->mu);
  ASSERT_EQ(recorder_->samples.size(), 1u);
  EXPECT_FALSE(recorder_->samples[0].image);
}

TEST_F(ScreenCaptureTest, DroppedStreamStopsDeliveringWithoutStop) {
  auto stream = started_display_stream();
  testing::tick();
  // Drops the test's reference without any stop call; the sample from the first tick must stay the
  // only one.
  stream.reset();
  testing::tick();
  std::lock_guard lock(recorder_->mu);
  EXPECT_EQ(recorder_->samples.size(), 1u);
}

TEST_F(ScreenCaptureTest, ScriptedStartFaults) {
  const auto content = get_shareable_content();
  const auto filter = ContentFilter::display_excluding_applications(content->displays[0]);

  testing::set_start_error(Error{kErrorFailedToStart, "no"});
  auto failing = Stream::create(filter, {.width = 64, .height = 64}, delegate_);
  const auto failed = start(*failing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, kErrorFailedToStart);
  // Cleared so that the starts below aren't given this error.
  testing::set_start_error(std::nullopt);

  testing::hang_next_starts(1);
  auto hanging = Stream::create(filter, {.width = 64, .height = 64}, delegate_);
  std::atomic<bool> completed{false};
  // Called directly, since `start()` would wait forever on a hung start. The handler refers to the
  // local `completed`, so it has to be released before the test ends.
  hanging->start_capture([&](const std::optional<Error>&) { completed = true; });
  EXPECT_FALSE(completed.load());
  EXPECT_EQ(testing::hung_starts(), 1u);
  auto next = Stream::create(filter, {.width = 64, .height = 64}, delegate_);
  EXPECT_FALSE(start(*next));  // a later stream starts normally
  testing::reset();            // releases the hung start
  EXPECT_TRUE(completed.load());

  testing::refuse_outputs(OutputType::screen, true);
  auto refused = Stream::create(filter, {.width = 64, .height = 64}, delegate_);
  // The refusal is per output type: screen is turned down while audio on the same stream is
  // accepted.
  EXPECT_FALSE(refused->add_stream_output(recorder_, OutputType::screen, queue_));
  EXPECT_TRUE(refused->add_audio_output([](audiotap::OutputType, const audiotap::AudioSampleBuffer&) {}, queue_));
}

TEST_F(ScreenCaptureTest, ErrorStopsReachTheDelegateAndEndDelivery) {
  auto stream = started_display_stream();
  testing::fail_running_streams({kErrorConnectionInterrupted, "interrupted"});
  testing::tick();
  {
    std::lock_guard lock(delegate_->mu);
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].code, kErrorConnectionInterrupted);
  }
  auto second = started_display_stream();
  // The first stream has already ended with its own error, so removing the display adds one error,
  // not two.
  testing::remove_display(1);
  std::lock_guard lock(delegate_->mu);
  ASSERT_EQ(delegate_->errors.size(), 2u);
  EXPECT_EQ(delegate_->errors[1].code, kErrorNoCaptureSource);
  EXPECT_TRUE(get_shareable_content()->displays.empty());
}

TEST_F(ScreenCaptureTest, WindowStreamFollowsTheWindowAndEndsWhenItCloses) {
  const auto content = get_shareable_content();
  auto stream = Stream::create(ContentFilter::desktop_independent_window(content->windows.at(0)),
                               {.width = 400, .height = 200}, delegate_);
  ASSERT_TRUE(stream->add_stream_output(recorder_, OutputType::screen, queue_));
  ASSERT_FALSE(start(*stream));
  testing::tick();
  // Only the position changes; the size stays 200x100, and the next sample must still have an
  // image.
  cg::testing::move_window(window_, {300, 300, 200, 100});
  testing::tick();
  cg::testing::set_window_on_screen(window_, false);  // minimised: nothing to show
  testing::tick();
  testing::close_window(window_);
  testing::tick();
  std::lock_guard lock(recorder_->mu);
  // One sample each for the first tick, the moved window and the hidden window, the last without
  // an image. The tick after closing adds none; the delegate gets one error instead.
  ASSERT_EQ(recorder_->samples.size(), 3u);
  EXPECT_TRUE(recorder_->samples[1].image);
  EXPECT_FALSE(recorder_->samples[2].image);
  std::lock_guard dlock(delegate_->mu);
  EXPECT_EQ(delegate_->errors.size(), 1u);
}

}  // namespace
}  // namespace platform::mac::screencapturekit
