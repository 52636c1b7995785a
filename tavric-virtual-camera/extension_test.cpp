#include "tavric-virtual-camera/extension.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mac/coreaudio/darwin.h"

namespace tavric_virtual_camera {
namespace {

namespace darwin = platform::mac::darwin;

constexpr std::uint64_t T0 = 1'000'000'000'000;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (const auto& l : darwin::testing::log_lines()) {
    EXPECT_EQ(l.priority, LOG_NOTICE);
    out.push_back(l.text);
  }
  return out;
}

long count(const std::vector<std::string>& lines, const std::string& text) { return std::ranges::count(lines, text); }

cmio::SampleBufferRef frame(std::uint32_t w, std::uint32_t h) {
  auto image = cv::make(w, h, cv::kPixelFormat32BGRA);
  cmio::FormatDescriptionRef format;
  EXPECT_EQ(cmio::video_format_description_create(cmio::kCodecType32BGRA, static_cast<std::int32_t>(w),
                                                  static_cast<std::int32_t>(h), &format),
            0);
  cmio::SampleBufferRef out;
  EXPECT_EQ(cmio::sample_buffer_create_ready_with_image_buffer(image->get(), format, {{1, 60}, {5, 60}, {}}, &out), 0);
  return out;
}

class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    darwin::testing::capture_log();
    darwin::testing::clear_log();
    dispatch::testing::script_clock(T0);
    provider_source_ = ProviderSource::create();
    ASSERT_NE(provider_source_, nullptr);
    provider_ = provider_source_->provider();
    ASSERT_NE(provider_, nullptr);
    ASSERT_EQ(provider_->devices().size(), 1U);
    device_ = provider_->devices()[0];
    ASSERT_EQ(device_->streams().size(), 2U);
    source_ = device_->streams()[0];
    sink_ = device_->streams()[1];
  }
  void TearDown() override {
    if (source_ && source_->source() != nullptr) (void)source_->source()->stop_stream();
    if (sink_ && sink_->source() != nullptr) (void)sink_->source()->stop_stream();
    // A consumption still asked for holds the sink source: the service answers it.
    while (sink_ && sink_->fail_next_consumption({"CMIOExtensionErrorDomain", -1})) {
    }
    ::platform::mac::dispatch::testing::drain(*provider_source_->device_source().source->queue());
  }

  // Ticks of the idle timer from now on, each run before the next.
  void tick(std::uint64_t ns) { dispatch::testing::advance(ns); }

  std::unique_ptr<ProviderSource> provider_source_;
  std::shared_ptr<cmio::Provider> provider_;
  std::shared_ptr<cmio::Device> device_;
  std::shared_ptr<cmio::Stream> source_;
  std::shared_ptr<cmio::Stream> sink_;
};

TEST_F(Camera, OneDeviceWithTheSourceStreamThenTheSinkEachWithOneFormat) {
  EXPECT_EQ(device_->name(), "Tavric Desktop Camera");
  EXPECT_EQ(device_->id(), "7E5F4A9E-19B8-4B78-8C9D-0D7A1B2C3D4E");
  EXPECT_FALSE(device_->legacy_id().has_value());
  EXPECT_EQ(source_->name(), "Tavric Desktop Camera");
  EXPECT_EQ(source_->id(), "E2D8A6C4-0F73-4A21-91B5-6C7D8E9F1023");
  EXPECT_EQ(source_->direction(), cmio::Direction::Source);
  EXPECT_EQ(sink_->name(), "Tavric Desktop Camera Sink");
  EXPECT_EQ(sink_->id(), "C4A7B918-6D2E-4F50-A3B1-8E9D0C2F7465");
  EXPECT_EQ(sink_->direction(), cmio::Direction::Sink);
  for (const auto& s : {source_, sink_}) {
    EXPECT_EQ(s->clock_type(), cmio::ClockType::HostTime);
    const auto formats = s->source()->formats();
    ASSERT_EQ(formats.size(), 1U);
    EXPECT_EQ(formats[0].format->codec, 0x42475241U);
    EXPECT_EQ(formats[0].format->width, 1280);
    EXPECT_EQ(formats[0].format->height, 720);
    for (const auto& t : {formats[0].min_frame_duration, formats[0].max_frame_duration}) {
      EXPECT_EQ(t.value, 1);
      EXPECT_EQ(t.timescale, 30);
    }
    ASSERT_EQ(formats[0].valid_frame_durations.size(), 1U);
    const auto props = s->source()->stream_properties({"anything"});
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->active_format_index, 0U);
    EXPECT_EQ(props->frame_duration->timescale, 30);
    EXPECT_TRUE(s->source()->set_stream_properties({5, cmio::Time{1, 5}, 9, 9}).has_value());
    EXPECT_EQ(s->source()->stream_properties({})->active_format_index, 0U);
  }
  EXPECT_EQ(sink_->source()->stream_properties({})->sink_buffer_queue_size, 3U);
  EXPECT_EQ(sink_->source()->stream_properties({})->sink_buffers_required_for_startup, 1U);
  EXPECT_EQ(source_->source()->available_properties().size(), 2U);
  EXPECT_EQ(sink_->source()->available_properties().size(), 4U);
  const auto dp = device_->source()->device_properties({});
  EXPECT_EQ(dp->model, "Tavric Desktop Camera");
  EXPECT_EQ(dp->transport_type, 0x76697274U);
  EXPECT_EQ(provider_->source()->provider_properties({})->manufacturer, "Tavric");
  EXPECT_EQ(logged(), (std::vector<std::string>{"TAVRICCAM streamsource new 1280 x 720",
                                                "TAVRICCAM create_format_description: Some",
                                                "TAVRICCAM create_pixel_buffer_pool: Some"}));
}

TEST_F(Camera, SinkStartBeforeAnyClientFailsWithCodeTwoAndStaysStopped) {
  const auto started = sink_->source()->start_stream();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().domain, "com.tavric.desktop.virtual-camera");
  EXPECT_EQ(started.error().code, 2);
  EXPECT_EQ(sink_->pending_consumptions(), 0U);
  // Still stopped: a start once a client asked goes through.
  EXPECT_TRUE(sink_->source()->authorized_to_start_stream_for_client(std::make_shared<cmio::SinkClient>("app")));
  EXPECT_TRUE(sink_->source()->start_stream().has_value());
  EXPECT_EQ(sink_->pending_consumptions(), 1U);
  EXPECT_TRUE(sink_->source()->start_stream().has_value());  // already running: nothing more
  EXPECT_EQ(sink_->pending_consumptions(), 1U);
}

TEST_F(Camera, EnqueuedFramesArriveOnTheSourceAsTheSameImagesRetimedWithANoticeEach) {
  auto first = std::make_shared<cmio::SinkClient>("first");
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink_->source()->authorized_to_start_stream_for_client(first);
  sink_->source()->authorized_to_start_stream_for_client(app);  // replaces the first
  ASSERT_TRUE(sink_->source()->start_stream().has_value());
  std::vector<cmio::SampleBufferRef> pushed;
  for (int i = 0; i < 3; ++i) {
    pushed.push_back(frame(i == 2 ? 1280 : 64, i == 2 ? 720 : 64));
    app->enqueue(pushed.back(), i == 1 ? 1U : 0U);
  }
  first->enqueue(frame(8, 8));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_->pending_consumptions(), 1U);  // one in flight at a time
    dispatch::testing::advance(1'000);
    ASSERT_TRUE(sink_->complete_next_consumption(true));
  }
  EXPECT_FALSE(sink_->complete_next_consumption());  // the queue is empty; the request waits
  const auto sent = source_->sent();
  ASSERT_EQ(sent.size(), 3U);
  const auto notices = sink_->notices();
  ASSERT_EQ(notices.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t at = T0 + (1'000 * (i + 1));
    EXPECT_EQ(sent[i].buffer->image.get(), pushed[i]->image.get());  // no copy
    EXPECT_EQ(sent[i].buffer->format, pushed[i]->format);
    EXPECT_EQ(sent[i].buffer->timing.presentation.value, static_cast<std::int64_t>(at));
    EXPECT_EQ(sent[i].buffer->timing.presentation.timescale, 1'000'000'000);
    EXPECT_EQ(sent[i].buffer->timing.duration.value, 1);
    EXPECT_EQ(sent[i].buffer->timing.duration.timescale, 30);
    EXPECT_FALSE(sent[i].buffer->timing.decode.valid());
    EXPECT_EQ(sent[i].host_time_ns, at);
    EXPECT_EQ(sent[i].discontinuity, i == 1 ? 1U : 0U);
    EXPECT_EQ(notices[i].sequence_number, i + 1);
    EXPECT_EQ(notices[i].host_time_ns, at);
  }
}

TEST_F(Camera, AConsumptionOutstandingAtStopIsAcknowledgedNotRelayed) {
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink_->source()->authorized_to_start_stream_for_client(app);
  ASSERT_TRUE(sink_->source()->start_stream().has_value());
  app->enqueue(frame(64, 64));
  ASSERT_TRUE(sink_->source()->stop_stream().has_value());
  ASSERT_TRUE(sink_->complete_next_consumption());
  EXPECT_TRUE(source_->sent().empty());
  ASSERT_EQ(sink_->notices().size(), 1U);
  EXPECT_EQ(sink_->notices()[0].sequence_number, 1U);
  EXPECT_EQ(sink_->pending_consumptions(), 0U);  // nothing new asked for
}

TEST_F(Camera, AConsumptionErrorIsLoggedAndTheNextBufferAskedFor) {
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink_->source()->authorized_to_start_stream_for_client(app);
  ASSERT_TRUE(sink_->source()->start_stream().has_value());
  ASSERT_TRUE(sink_->fail_next_consumption({"CMIOExtensionErrorDomain", 7}));
  EXPECT_TRUE(source_->sent().empty());
  EXPECT_TRUE(sink_->notices().empty());
  EXPECT_EQ(sink_->pending_consumptions(), 1U);
  const auto lines = logged();
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& l) { return l.starts_with("TAVRICCAM sink consume error=0x"); }));
}

std::array<std::uint8_t, 4> pixel(cv::PixelBufferRef b, std::size_t x, std::size_t y) {
  cv::lock_base_address(b, cv::kLockReadOnly);
  const std::uint8_t* p = cv::base_address(b) + (y * cv::bytes_per_row(b)) + (4 * x);
  std::array<std::uint8_t, 4> out{p[0], p[1], p[2], p[3]};
  cv::unlock_base_address(b, cv::kLockReadOnly);
  return out;
}

TEST_F(Camera, IdleFramesFromTheFirstTickUntilARealFrameThenAfterHalfASecond) {
  ASSERT_TRUE(source_->source()->start_stream().has_value());
  EXPECT_TRUE(source_->source()->start_stream().has_value());  // already running
  tick(0);
  tick(3 * TICK_NS);
  auto sent = source_->sent();
  ASSERT_EQ(sent.size(), 4U);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].host_time_ns, T0 + (i * TICK_NS));
  EXPECT_EQ(pixel(sent[0].buffer->image.get(), 640, 360), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(cv::width(sent[0].buffer->image.get()), 1280U);
  auto lines = logged();
  EXPECT_EQ(count(lines, "TAVRICCAM source timer fallback to black"), 1);
  EXPECT_EQ(count(lines, "TAVRICCAM start_timer: timer already active"), 1);
  EXPECT_EQ(count(lines, "TAVRICCAM emit: sent n=0 host_ns=" + std::to_string(T0)), 1);
  EXPECT_EQ(count(lines, "TAVRICCAM emit: sent n=1 host_ns=" + std::to_string(T0 + TICK_NS)), 0);  // 1 in 30

  // A real frame half-way to the next tick.
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink_->source()->authorized_to_start_stream_for_client(app);
  ASSERT_TRUE(sink_->source()->start_stream().has_value());
  tick(TICK_NS / 2);
  const std::uint64_t real_at = dispatch::now_ns();
  app->enqueue(frame(64, 64));
  ASSERT_TRUE(sink_->complete_next_consumption());
  const std::size_t after_real = source_->sent().size();
  // Ticks strictly before real_at + 0.5 s send nothing.
  const std::uint64_t next_tick = T0 + (4 * TICK_NS);
  const std::uint64_t quiet_ticks = ((real_at + STALE_NS - next_tick) / TICK_NS) + 1;
  tick(real_at + STALE_NS - dispatch::now_ns() - 1);
  EXPECT_EQ(source_->sent().size(), after_real);
  lines = logged();
  EXPECT_EQ(count(lines, "TAVRICCAM source timer skips fallback (real frame recent)"), 1);
  EXPECT_EQ(count(lines, "TAVRICCAM source timer fallback to black"), 1);
  tick(TICK_NS);
  sent = source_->sent();
  ASSERT_EQ(sent.size(), after_real + 1);
  EXPECT_EQ(sent.back().host_time_ns, next_tick + (quiet_ticks * TICK_NS));
  EXPECT_GE(sent.back().host_time_ns - real_at, STALE_NS);
  EXPECT_EQ(count(logged(), "TAVRICCAM source timer fallback to black"), 2);

  ASSERT_TRUE(source_->source()->stop_stream().has_value());
  tick(10 * TICK_NS);
  EXPECT_EQ(source_->sent().size(), after_real + 1);
  // A restart starts a fresh timer; the old real frame is long stale.
  ASSERT_TRUE(source_->source()->start_stream().has_value());
  tick(0);
  EXPECT_EQ(source_->sent().size(), after_real + 2);
}

// In a fresh process (the switch is read once, on the first idle frame): the
// first idle frame's pixel at (x, 10), as 0xBBGGRRAA.
[[noreturn]] void first_idle_pixel_exits(const char* value, std::size_t x, std::uint32_t expected) {
  ::setenv("TAVRIC_VCAM_TEST_PATTERN", value, 1);  // NOLINT(concurrency-mt-unsafe): before any stream starts
  dispatch::testing::script_clock(T0);
  auto provider_source = ProviderSource::create();
  auto source = provider_source->provider()->devices()[0]->streams()[0];
  (void)source->source()->start_stream();
  dispatch::testing::advance(0);
  const auto sent = source->sent();
  if (sent.empty()) std::_Exit(2);
  const auto p = pixel(sent[0].buffer->image.get(), x, 10);
  const std::uint32_t got =
      (std::uint32_t{p[0]} << 24U) | (std::uint32_t{p[1]} << 16U) | (std::uint32_t{p[2]} << 8U) | p[3];
  std::_Exit(got == expected ? 0 : 1);
}

TEST(CameraIdleFrames, TestPatternOnlyWhenTheSwitchIsExactlyOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Tick 0: the line covers x 0..3; x 80 is the grey bar.
  EXPECT_EXIT(first_idle_pixel_exits("1", 2, 0xFFFFFFFFU), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(first_idle_pixel_exits("1", 80, 0xC0C0C0FFU), ::testing::ExitedWithCode(0), "");
  for (const char* value : {"true", "01"}) {
    EXPECT_EXIT(first_idle_pixel_exits(value, 2, 0x000000FFU), ::testing::ExitedWithCode(0), "") << value;
    EXPECT_EXIT(first_idle_pixel_exits(value, 80, 0x000000FFU), ::testing::ExitedWithCode(0), "") << value;
  }
}

TEST(CameraFill, TestPatternBarsBandAndMovingLine) {
  cv::PixelBufferRef b = nullptr;
  ASSERT_EQ(cv::create(1280, 720, cv::kPixelFormat32BGRA, {.bytes_per_row = (1280 * 4) + 64}, &b), 0);
  const auto handle = cv::PixelBufferHandle::adopt(b);
  const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
  struct Case {
    std::uint64_t n;
    std::size_t first;
    std::size_t last;
  };
  for (const auto& c : {Case{160, 0, 3}, Case{1, 5, 11}, Case{0, 0, 3}}) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(fill_test_pattern(b, c.n));
    for (std::size_t x = 0; x < 16; ++x) {
      const bool in_line = x >= c.first && x <= c.last;
      EXPECT_EQ(pixel(b, x, 10) == white, in_line) << x;
    }
  }
  const std::array<std::array<std::uint8_t, 4>, 8> bars = {{{192, 192, 192, 255},
                                                            {0, 192, 192, 255},
                                                            {192, 192, 0, 255},
                                                            {0, 192, 0, 255},
                                                            {192, 0, 192, 255},
                                                            {0, 0, 192, 255},
                                                            {192, 0, 0, 255},
                                                            {0, 0, 0, 255}}};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pixel(b, (160 * i) + 80, 100), bars[i]) << i;
  for (const std::size_t y : {540U, 543U}) EXPECT_EQ(pixel(b, 700, y), white) << y;
  EXPECT_EQ(pixel(b, 700, 544), bars[4]);
  EXPECT_EQ(pixel(b, 1280, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // the row's padding
  ASSERT_TRUE(fill_black(b));
  EXPECT_EQ(pixel(b, 5, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  cv::testing::set_lock_fails(b, true);
  EXPECT_FALSE(fill_black(b));
  cv::testing::set_lock_fails(b, false);
  cv::testing::set_null_base_address(b, true);
  EXPECT_FALSE(fill_test_pattern(b, 0));
}

TEST(CameraFill, TestPatternSwitchIsExactlyOne) {
  EXPECT_TRUE(test_pattern_switch("1"));
  for (const char* v : {"true", "01", "", "1 ", "yes", "0"}) EXPECT_FALSE(test_pattern_switch(v)) << v;
  EXPECT_FALSE(test_pattern_switch(nullptr));
}

// A dumped frame read by ffmpeg as raw BGRA shows each bar centre in its colour.
TEST(CameraFill, FfmpegReadsTheBarsOfADumpedFrame) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test thread alone
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  auto b = cv::make(1280, 720, cv::kPixelFormat32BGRA);
  ASSERT_TRUE(fill_test_pattern(b->get(), 80));
  const auto dir = std::filesystem::temp_directory_path();
  const std::string raw = (dir / ("vcam-" + std::to_string(::getpid()) + ".bgra")).string();
  const std::string rgb = raw + ".rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    cv::lock_base_address(b->get(), cv::kLockReadOnly);
    for (std::size_t y = 0; y < 720; ++y) {
      out.write(
          reinterpret_cast<const char*>(cv::base_address(b->get()) + (y * cv::bytes_per_row(b->get()))),  // NOLINT
          1280L * 4);
    }
    cv::unlock_base_address(b->get(), cv::kLockReadOnly);
  }
  const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s 1280x720 -i " + raw +
                          " -f rawvideo -pix_fmt rgb24 " + rgb;
  ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): the test thread alone
  std::ifstream in(rgb, std::ios::binary);
  std::vector<char> px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(px.size(), 1280U * 720 * 3);
  const std::array<std::array<int, 3>, 8> rgb_bars = {
      {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0}, {192, 0, 192}, {192, 0, 0}, {0, 0, 192}, {0, 0, 0}}};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = ((200UL * 1280) + (160 * i) + 80) * 3;
    const std::array<int, 3> got{static_cast<unsigned char>(px[at]), static_cast<unsigned char>(px[at + 1]),
                                 static_cast<unsigned char>(px[at + 2])};
    EXPECT_EQ(got, rgb_bars[i]) << i;
  }
  std::filesystem::remove(raw);
  std::filesystem::remove(rgb);
}

TEST(CameraLog, NoticesWithThePrefixAndNulDropsTheMessage) {
  darwin::testing::capture_log();
  darwin::testing::clear_log();
  cam_log("hello");
  cam_log(std::string_view("a\0b", 3));
  EXPECT_EQ(logged(), (std::vector<std::string>{"TAVRICCAM hello"}));
}

TEST(CameraTime, HostNanosecondsOfATime) {
  EXPECT_EQ(host_ns({5, 1}), 5'000'000'000U);
  EXPECT_EQ(host_ns({1, 30}), 33'333'333U);
  EXPECT_EQ(host_ns({-1, 30}), 0U);
  EXPECT_EQ(host_ns({1, 0}), 0U);
  EXPECT_EQ(host_ns({std::numeric_limits<std::int64_t>::max(), 1}), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tavric_virtual_camera

namespace tavric_virtual_camera {
namespace {

TEST(CameraSource, StartWithoutItsStreamObjectFailsWithCodeOne) {
  darwin::testing::capture_log();
  darwin::testing::clear_log();
  cmio::FormatDescriptionRef format;
  ASSERT_EQ(cmio::video_format_description_create(cmio::kCodecType32BGRA, WIDTH, HEIGHT, &format), 0);
  StreamSource source({}, cv::PixelBufferPool(WIDTH, HEIGHT, cv::kPixelFormat32BGRA), format,
                      std::make_shared<std::atomic<std::uint64_t>>(0));
  const auto started = source.start_stream();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().domain, ERROR_DOMAIN);
  EXPECT_EQ(started.error().code, 1);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"TAVRICCAM startStream called", "TAVRICCAM start_timer: stream ivar None"}));
  EXPECT_TRUE(source.stop_stream().has_value());  // no timer: still YES
}

TEST(CameraProgram, StartsTheServiceWithTheProvider) {
  darwin::testing::capture_log();
  darwin::testing::clear_log();
  ASSERT_EQ(run_extension(false), 0);
  const auto provider = cmio::Provider::started_provider();
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(provider->devices().size(), 1U);
  EXPECT_EQ(provider->devices()[0]->id(), DEVICE_ID);
  EXPECT_EQ(logged().back(), "TAVRICCAM provider service started");
}

// The stored properties are numbers made at start-up; one that cannot be made
// ends the program before a camera is offered half described.
TEST(CameraProgram, ANumberThatCannotBeMadeEndsItAtStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cmio::testing::set_number_create_fails(true);
        (void)run_extension(false);
      },
      "failed creating CFNumber");
}

}  // namespace
}  // namespace tavric_virtual_camera
