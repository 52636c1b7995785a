// Screen capture in the shape the host expects of ScreenCaptureKit:
// shareable content, content filters, stream configurations and streams that
// deliver IOSurface-backed BGRA sample buffers on the caller's serial queue.
//
// The content comes from the window-server stand-in (coregraphics), so
// displays and windows agree with what CoreGraphics answers. Pictures come
// from a `PatternSource` per stream. Nothing runs by itself: `testing::tick`
// renders the next frame of every running stream and waits until each was
// delivered, so tests step frames deterministically; a `testing::FrameClock`
// ticks in real time for demonstrations.
//
// As on macOS: a start reports through a completion; an error stop reaches
// the delegate on another thread; a dropped stream simply stops delivering
// (the host never calls stop, because a stop can wait for ever when the
// capture service is interrupted).
//
// Scripted faults: content queries failing or permission missing (the
// window-server access flag), starts that fail or never complete, refused
// outputs, an error stop of every running stream, a display or window that
// goes away under a running stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/audiotap/audio_tap.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/corevideo/sample_buffer.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/pattern.h"

namespace platform::mac::screencapturekit {

// The capture service's error codes the host meets.
inline constexpr std::int64_t kErrorUserDeclined = -3801;
inline constexpr std::int64_t kErrorFailedToStart = -3802;
inline constexpr std::int64_t kErrorAttemptToStartStreamState = -3807;
inline constexpr std::int64_t kErrorConnectionInterrupted = -3805;
inline constexpr std::int64_t kErrorNoCaptureSource = -3815;
inline constexpr std::int64_t kErrorInternal = -3812;

struct Error {
  std::int64_t code = 0;
  std::string text;
};

struct Display {
  std::uint32_t display_id = 0;
  // Points.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RunningApplication {
  std::int32_t process_id = 0;
  std::string application_name;
};

struct Window {
  std::uint32_t window_id = 0;
  coregraphics::Rect frame;  // points
  bool on_screen = false;
  std::int64_t window_layer = 0;
  std::optional<std::string> title;
  std::optional<RunningApplication> owning_application;
};

struct ShareableContent {
  std::vector<Display> displays;  // system order
  std::vector<Window> windows;    // front to back
};

// Blocking from the caller's view.
std::expected<ShareableContent, Error> get_shareable_content();

class ContentFilter {
 public:
  enum class Kind : std::uint8_t { DisplayAll, DisplayExcludingWindows, Window };

  // The whole display, excluding no applications and excepting no windows.
  static ContentFilter display_excluding_applications(const Display& display);
  // The whole display minus the windows listed; with an empty list the real
  // service delivers callbacks without images, and so does this stand-in.
  static ContentFilter display_excluding_windows(const Display& display, const std::vector<Window>& excluded);
  static ContentFilter desktop_independent_window(const Window& window);

  Kind kind() const noexcept { return kind_; }
  std::uint32_t display_id() const noexcept { return display_id_; }
  std::uint32_t window_id() const noexcept { return window_id_; }

 private:
  Kind kind_ = Kind::DisplayAll;
  std::uint32_t display_id_ = 0;
  std::uint32_t window_id_ = 0;
};

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = kPixelFormatBGRA;
  corevideo::Time minimum_frame_interval{1, 60};
  std::uint32_t queue_depth = 3;
  bool ignore_shadows_display = false;
  bool shows_cursor = true;
  std::string color_space_name{};
  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  std::uint32_t sample_rate = 48'000;
  std::uint32_t channel_count = 2;
};

enum class OutputType : std::uint8_t { screen, audio };

// The stream-output-handler role.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(const corevideo::SampleBuffer& sample, OutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // Any thread.
  virtual void did_stop_with_error(const Error& error) = 0;
  virtual void stream_stopped(const std::string& message) = 0;
};

class Stream {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  static std::shared_ptr<Stream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Screen output; refused when scripted.
  std::expected<void, Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                               std::shared_ptr<dispatch::Queue> queue);
  std::expected<void, Error> add_audio_output(audiotap::OutputHandler handler, std::shared_ptr<dispatch::Queue> queue);
  // Calls `completion` once the stream runs (on the calling thread here), or
  // never when a hang is scripted.
  void start_capture(Completion completion);
  void stop_capture(const Completion& completion);

  const ContentFilter& filter() const noexcept;
  const StreamConfiguration& configuration() const noexcept;

  struct State;

 private:
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The host clock of display times: mach absolute ticks with its timebase.
std::uint64_t mach_absolute_time() noexcept;
struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};
Timebase mach_timebase_info() noexcept;

namespace testing {

// Forgets every stream and script; releases starts left hanging.
void reset();
// Renders the next frame of every running stream, delivers it on the
// stream's queue and returns once every delivery ran. Never call on a
// stream's queue.
void tick();
// Delivers at once a frame of each X-backed stream that has something drawn
// and whose last frame is at least `spacing` old; streams with nothing new
// get no callback. The frame clock calls it between its ticks.
void deliver_drawn(std::chrono::nanoseconds spacing);
// Frames rendered so far per running stream, by start order.
std::uint64_t running_streams();
// Pictures of streams started from now on.
void set_pattern(PatternScript script);
// Starts fail with this error (none: succeed).
void set_start_error(std::optional<Error> error);
// The next `n` starts never complete.
void hang_next_starts(std::uint32_t n);
// Starts that were left hanging so far.
std::uint64_t hung_starts();
void refuse_outputs(OutputType type, bool refuse);
// Every running stream stops with this error (on another thread) and delivers
// nothing more; returns once every delegate was told.
void fail_running_streams(const Error& error);
// Removes the display from the window server; its streams stop with an error.
void remove_display(std::uint32_t display_id);
// Removes the window; its streams stop with an error.
void close_window(std::uint32_t window_id);
// The next `n` content queries fail with this error.
void fail_content_queries(std::uint32_t n, Error error);
// Delivers `n` audio buffers of silence to every running stream's audio output.
void pump_audio(std::uint32_t n);

// Ticks in real time at `fps` until destroyed.
class FrameClock {
 public:
  explicit FrameClock(std::uint32_t fps);
  ~FrameClock();
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing

}  // namespace platform::mac::screencapturekit
