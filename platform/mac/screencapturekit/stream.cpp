#include "platform/mac/screencapturekit/stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/mac/screencapturekit/x_source.h"
#include "platform/runtime/thread.h"

namespace platform::mac::screencapturekit {

namespace cg = coregraphics;

struct Stream::State {
  ContentFilter filter;
  StreamConfiguration config;
  std::shared_ptr<StreamDelegate> delegate;

  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, std::shared_ptr<dispatch::Queue>>> screen;
  std::optional<std::pair<audiotap::OutputHandler, std::shared_ptr<dispatch::Queue>>> audio;
  bool started = false;
  bool stopped = false;
  std::uint64_t ticks = 0;
  std::optional<PatternSource> pattern;
  // Set instead of `pattern` when the stream shows an X display.
  std::unique_ptr<XSource> x;
  // When the X stream last delivered a picture (the epoch: never).
  std::chrono::steady_clock::time_point x_painted{};
};

namespace {

struct Service {
  std::mutex mu;
  std::vector<std::weak_ptr<Stream::State>> running;
  // Counts stream starts, so a frame clock with nothing to tick sleeps until
  // the next one (a stream that is not running gets no callbacks).
  std::uint64_t starts = 0;
  std::condition_variable started;
  PatternScript pattern;
  std::optional<Error> start_error;
  std::uint32_t hang_next = 0;
  std::uint64_t hung = 0;
  std::vector<Stream::Completion> hung_completions;
  bool refuse_screen = false;
  bool refuse_audio = false;
  std::uint32_t failing_queries = 0;
  Error query_error;
};

Service& service() {
  static Service* s = new Service();  // capture threads may outlive main's statics
  return *s;
}

std::vector<std::shared_ptr<Stream::State>> live_streams() {
  auto& s = service();
  std::lock_guard lock(s.mu);
  std::vector<std::shared_ptr<Stream::State>> out;
  std::erase_if(s.running, [](const auto& w) { return w.expired(); });
  for (const auto& w : s.running)
    if (auto st = w.lock()) out.push_back(std::move(st));
  return out;
}

bool source_present(const ContentFilter& f) {
  if (f.kind() == ContentFilter::Kind::Window) return cg::testing::window(f.window_id()).has_value();
  return cg::display_is_online(f.display_id());
}

bool source_visible(const ContentFilter& f) {
  if (f.kind() != ContentFilter::Kind::Window) return true;
  const auto w = cg::testing::window(f.window_id());
  return w && w->spec.on_screen;
}

// Tells the delegates of stopped streams, off this thread, as the capture
// service does.
void tell_stopped(const std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& told) {
  if (told.empty()) return;
  std::thread t([&] {
    for (const auto& [d, error] : told) d->did_stop_with_error(error);
  });
  t.join();
}

// Stops the streams `pick` selects and tells their delegates, off this thread.
template <typename Pick>
void fail_streams(const Error& error, Pick pick) {
  std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>> told;
  for (const auto& st : live_streams()) {
    std::lock_guard lock(st->mu);
    if (!st->started || st->stopped || !pick(*st)) continue;
    st->stopped = true;
    if (st->delegate) told.emplace_back(st->delegate, error);
  }
  tell_stopped(told);
}

// The content of the selected X display.
std::expected<ShareableContent, Error> x_content() {
  auto displays = cg::x_desktop::displays();
  if (!displays) return std::unexpected(Error{kErrorConnectionInterrupted, displays.error()});
  auto windows = cg::x_desktop::windows();
  if (!windows) return std::unexpected(Error{kErrorConnectionInterrupted, windows.error()});
  ShareableContent content;
  for (const auto& d : *displays) content.displays.push_back({d.id, d.pixel_width, d.pixel_height});
  for (const auto& w : *windows) {
    Window win;
    win.window_id = w.id;
    win.frame = w.spec.bounds;
    win.on_screen = w.spec.on_screen;
    win.window_layer = w.spec.layer;
    win.title = w.spec.title;
    if (w.spec.has_owner) win.owning_application = RunningApplication{w.spec.owner_pid, w.spec.owner_name};
    content.windows.push_back(std::move(win));
  }
  return content;
}

}  // namespace

std::expected<ShareableContent, Error> get_shareable_content() {
  {
    auto& s = service();
    std::lock_guard lock(s.mu);
    if (s.failing_queries > 0) {
      --s.failing_queries;
      return std::unexpected(s.query_error);
    }
  }
  if (!cg::preflight_screen_capture_access())
    return std::unexpected(
        Error{kErrorUserDeclined, "The user declined TCCs for application, window, display capture"});
  if (cg::x_desktop::selected()) return x_content();
  ShareableContent content;
  for (const auto& d : cg::testing::displays()) {
    content.displays.push_back({d.id, static_cast<std::uint32_t>(std::max(0.0, d.bounds.width)),
                                static_cast<std::uint32_t>(std::max(0.0, d.bounds.height))});
  }
  for (const auto& w : cg::testing::windows()) {
    Window win;
    win.window_id = w.id;
    win.frame = w.spec.bounds;
    win.on_screen = w.spec.on_screen;
    win.window_layer = w.spec.layer;
    win.title = w.spec.title;
    if (w.spec.has_owner) win.owning_application = RunningApplication{w.spec.owner_pid, w.spec.owner_name};
    content.windows.push_back(std::move(win));
  }
  return content;
}

ContentFilter ContentFilter::display_excluding_applications(const Display& display) {
  ContentFilter f;
  f.kind_ = Kind::DisplayAll;
  f.display_id_ = display.display_id;
  return f;
}

ContentFilter ContentFilter::display_excluding_windows(const Display& display,
                                                       const std::vector<Window>& /*excluded*/) {
  ContentFilter f;
  f.kind_ = Kind::DisplayExcludingWindows;
  f.display_id_ = display.display_id;
  return f;
}

ContentFilter ContentFilter::desktop_independent_window(const Window& window) {
  ContentFilter f;
  f.kind_ = Kind::Window;
  f.window_id_ = window.window_id;
  return f;
}

std::shared_ptr<Stream> Stream::create(const ContentFilter& filter, const StreamConfiguration& config,
                                       std::shared_ptr<StreamDelegate> delegate) {
  auto state = std::make_shared<State>();
  state->filter = filter;
  state->config = config;
  state->delegate = std::move(delegate);
  return std::shared_ptr<Stream>(new Stream(std::move(state)));
}

Stream::~Stream() {
  // Dropping a stream ends its delivery; nothing waits.
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
}

std::expected<void, Error> Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                     std::shared_ptr<dispatch::Queue> queue) {
  {
    auto& s = service();
    std::lock_guard lock(s.mu);
    if (type == OutputType::screen ? s.refuse_screen : s.refuse_audio)
      return std::unexpected(Error{kErrorInternal, "The stream output could not be added."});
  }
  if (type != OutputType::screen) return std::unexpected(Error{kErrorInternal, "Use the audio output handler."});
  std::lock_guard lock(state_->mu);
  state_->screen.emplace_back(std::move(output), std::move(queue));
  return {};
}

std::expected<void, Error> Stream::add_audio_output(audiotap::OutputHandler handler,
                                                    std::shared_ptr<dispatch::Queue> queue) {
  {
    auto& s = service();
    std::lock_guard lock(s.mu);
    if (s.refuse_audio) return std::unexpected(Error{kErrorInternal, "The stream output could not be added."});
  }
  std::lock_guard lock(state_->mu);
  state_->audio.emplace(std::move(handler), std::move(queue));
  return {};
}

void Stream::start_capture(Completion completion) {
  // Lock order: a stream's lock is never taken under the service's lock and
  // the service's never under a stream's.
  auto& s = service();
  std::optional<Error> error;
  PatternScript script;
  {
    std::lock_guard lock(s.mu);
    if (s.hang_next > 0) {
      --s.hang_next;
      ++s.hung;
      s.hung_completions.push_back(std::move(completion));
      return;
    }
    error = s.start_error;
    script = s.pattern;
  }
  if (!error) {
    std::lock_guard lock(state_->mu);
    if (state_->started) {
      error = Error{kErrorAttemptToStartStreamState, "The stream is already running."};
    } else if (cg::x_desktop::selected()) {
      auto source = XSource::open(state_->filter, state_->config.width, state_->config.height);
      if (source) {
        state_->started = true;
        state_->x = std::move(*source);
      } else {
        error = std::move(source.error());
      }
    } else if (!source_present(state_->filter)) {
      error = Error{kErrorNoCaptureSource, "The display or window to capture is not available."};
    } else {
      state_->started = true;
      const std::uint32_t seed = state_->filter.kind() == ContentFilter::Kind::Window ? state_->filter.window_id()
                                                                                      : state_->filter.display_id();
      state_->pattern.emplace(std::max<std::uint32_t>(state_->config.width, 2),
                              std::max<std::uint32_t>(state_->config.height, 2), seed, std::move(script));
    }
  }
  if (!error) {
    {
      std::lock_guard lock(s.mu);
      s.running.push_back(state_);
      ++s.starts;
    }
    s.started.notify_all();
  }
  completion(std::move(error));
}

void Stream::stop_capture(const Completion& completion) {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  if (state_->delegate) state_->delegate->stream_stopped("The stream was stopped.");
  completion(std::nullopt);
}

const ContentFilter& Stream::filter() const noexcept { return state_->filter; }
const StreamConfiguration& Stream::configuration() const noexcept { return state_->config; }

std::uint64_t mach_absolute_time() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Timebase mach_timebase_info() noexcept { return {1, 1}; }

namespace testing {

void reset() {
  auto& s = service();
  std::vector<Stream::Completion> hung;
  std::vector<std::weak_ptr<Stream::State>> running;
  {
    std::lock_guard lock(s.mu);
    running.swap(s.running);
    s.pattern = {};
    s.start_error.reset();
    s.hang_next = 0;
    s.hung = 0;
    hung.swap(s.hung_completions);
    s.refuse_screen = false;
    s.refuse_audio = false;
    s.failing_queries = 0;
  }
  for (const auto& w : running)
    if (auto st = w.lock()) {
      std::lock_guard slock(st->mu);
      st->stopped = true;
    }
  for (auto& c : hung) c(Error{kErrorConnectionInterrupted, "The capture service connection was reset."});
}

namespace {

// The next frame of a stream showing an X display; false when there is
// nothing to deliver (a dropped tick, or the stream stopped with an error,
// which is added to `failed`).
bool next_x_frame(Stream::State& st, corevideo::SampleBuffer& sample,
                  std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& failed) {
  XSource::Frame frame;
  auto outcome = st.x->next(st.config.queue_depth, &frame);
  if (!outcome) {
    st.stopped = true;
    st.x.reset();
    if (st.delegate) failed.emplace_back(st.delegate, std::move(outcome.error()));
    return false;
  }
  if (*outcome == XSource::Outcome::dropped) return false;
  if (*outcome == XSource::Outcome::idle) {
    sample.status = corevideo::FrameStatus::idle;
    return true;
  }
  sample.status = corevideo::FrameStatus::complete;
  // Excluding an empty list of windows shows nothing, as on macOS.
  if (st.filter.kind() == ContentFilter::Kind::DisplayExcludingWindows) return true;
  sample.image = std::move(frame.image);
  sample.dirty_rects = std::move(frame.dirty);
  return true;
}

// Whether an X stream delivered a picture less than `spacing` ago.
bool x_recent(const Stream::State& st, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds spacing) {
  return st.x_painted != std::chrono::steady_clock::time_point{} && now - st.x_painted < spacing;
}

// Stops an X stream whose source failed; its delegate is added to `failed`.
void x_failed(Stream::State& st, Error error, std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& failed) {
  st.stopped = true;
  st.x.reset();
  if (st.delegate) failed.emplace_back(st.delegate, std::move(error));
}

// Whether an X stream has a picture to deliver now: something drawn, and
// its last picture at least `spacing` ago. What was drawn is taken either
// way, so the server's reports never wait on the connection's socket.
// `settled`: after a round trip to the server. False when it stopped with an
// error, which is added to `failed`.
bool x_due(Stream::State& st, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds spacing, bool settled,
           std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& failed) {
  auto drawn = settled ? st.x->drawn() : st.x->reported();
  if (!drawn) {
    x_failed(st, std::move(drawn.error()), failed);
    return false;
  }
  return *drawn && !x_recent(st, now, spacing);
}

// How often the frame clock looks at an X stream whose drawing waits for
// something other than the server (a buffer consumers still hold).
constexpr std::chrono::milliseconds kLook{3};

// When an X stream wants the next pass: none while nothing is drawn; once
// its spacing has passed when its last picture is younger; soon otherwise.
// Takes the reports that reached the connection meanwhile (a capture reads
// them off the socket with its replies).
std::optional<std::chrono::steady_clock::time_point> x_wake(
    Stream::State& st, std::chrono::nanoseconds spacing,
    std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& failed) {
  if (!st.x || st.stopped) return std::nullopt;
  auto drawn = st.x->reported();
  if (!drawn) {
    x_failed(st, std::move(drawn.error()), failed);
    return std::nullopt;
  }
  if (!*drawn) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  return x_recent(st, now, spacing) ? st.x_painted + spacing : now + kLook;
}

// The stream's next sample into `sample`; false when there is none to
// deliver (a dropped frame, or the stream stopped with an error).
bool take_sample(Stream::State& st, std::chrono::steady_clock::time_point now, corevideo::SampleBuffer& sample,
                 std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>>& failed) {
  const std::uint64_t counter = st.ticks++;
  sample.display_time = mach_absolute_time();
  sample.presentation_time = {static_cast<std::int64_t>(counter), 60};
  if (st.x) {
    if (!next_x_frame(st, sample, failed)) return false;
    if (sample.status == corevideo::FrameStatus::complete) st.x_painted = now;
    return true;
  }
  if (st.pattern->script().idle_at(counter) || !source_visible(st.filter)) {
    sample.status = corevideo::FrameStatus::idle;
    return true;
  }
  sample.status = corevideo::FrameStatus::complete;
  if (st.filter.kind() == ContentFilter::Kind::DisplayExcludingWindows) return true;
  // Every surface of the queue is still held downstream: this frame is
  // dropped, as the capture service does, rather than painted into yet more
  // memory while the consumer falls behind.
  if (st.pattern->frames_held() >= std::max<std::uint32_t>(1, st.config.queue_depth)) return false;
  std::vector<corevideo::DirtyRect> dirty;
  sample.image = st.pattern->render(counter, &dirty);
  sample.dirty_rects = std::move(dirty);
  return true;
}

// One pass over the running streams. `drawn_only`: only X streams with a
// picture due (x_due; `settled` as there), and no idle callbacks. Otherwise
// every stream ticks, except that an X stream whose last picture is younger
// than `spacing` keeps what was drawn for a later pass rather than paint it
// now. Answers the earliest time an X stream wants another pass (x_wake).
std::optional<std::chrono::steady_clock::time_point> deliver(bool drawn_only, std::chrono::nanoseconds spacing,
                                                             bool settled = true) {
  std::vector<std::shared_ptr<dispatch::Queue>> queues;
  std::vector<std::pair<std::shared_ptr<StreamDelegate>, Error>> failed;
  std::optional<std::chrono::steady_clock::time_point> wake;
  for (const auto& st : live_streams()) {
    corevideo::SampleBuffer sample;
    std::vector<std::pair<std::shared_ptr<StreamOutput>, std::shared_ptr<dispatch::Queue>>> outputs;
    {
      std::lock_guard lock(st->mu);
      if (!st->started || st->stopped || (!st->pattern && !st->x)) continue;
      const auto now = std::chrono::steady_clock::now();
      bool go = true;
      if (drawn_only)
        go = st->x && x_due(*st, now, spacing, settled, failed);
      else if (st->x)
        go = !x_recent(*st, now, spacing);
      if (go && take_sample(*st, now, sample, failed)) outputs = st->screen;
      if (auto w = x_wake(*st, spacing, failed); w && (!wake || *w < *wake)) wake = w;
    }
    for (auto& [out, queue] : outputs) {
      queue->async([out, sample] { out->did_output_sample_buffer(sample, OutputType::screen); });
      if (std::find(queues.begin(), queues.end(), queue) == queues.end()) queues.push_back(queue);
    }
  }
  for (const auto& q : queues) dispatch::testing::drain(*q);
  tell_stopped(failed);
  return wake;
}

// The sockets of the running X streams' connections.
std::vector<int> x_sockets() {
  std::vector<int> out;
  for (const auto& st : live_streams()) {
    std::lock_guard lock(st->mu);
    if (!st->started || st->stopped || !st->x) continue;
    if (const int fd = st->x->connection_fd(); fd >= 0) out.push_back(fd);
  }
  return out;
}

}  // namespace

void tick() { (void)deliver(false, std::chrono::nanoseconds{0}); }

void deliver_drawn(std::chrono::nanoseconds spacing) { (void)deliver(true, spacing); }

std::uint64_t running_streams() {
  std::uint64_t n = 0;
  for (const auto& st : live_streams()) {
    std::lock_guard lock(st->mu);
    if (st->started && !st->stopped) ++n;
  }
  return n;
}

void set_pattern(PatternScript script) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  s.pattern = std::move(script);
}

void set_start_error(std::optional<Error> error) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  s.start_error = std::move(error);
}

void hang_next_starts(std::uint32_t n) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  s.hang_next = n;
}

std::uint64_t hung_starts() {
  auto& s = service();
  std::lock_guard lock(s.mu);
  return s.hung;
}

void refuse_outputs(OutputType type, bool refuse) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  (type == OutputType::screen ? s.refuse_screen : s.refuse_audio) = refuse;
}

void fail_running_streams(const Error& error) {
  fail_streams(error, [](const Stream::State&) { return true; });
}

void remove_display(std::uint32_t display_id) {
  cg::testing::remove_display(display_id);
  fail_streams(Error{kErrorNoCaptureSource, "The display was disconnected."}, [display_id](const Stream::State& st) {
    return st.filter.kind() != ContentFilter::Kind::Window && st.filter.display_id() == display_id;
  });
}

void close_window(std::uint32_t window_id) {
  cg::testing::remove_window(window_id);
  fail_streams(Error{kErrorNoCaptureSource, "The window was closed."}, [window_id](const Stream::State& st) {
    return st.filter.kind() == ContentFilter::Kind::Window && st.filter.window_id() == window_id;
  });
}

void fail_content_queries(std::uint32_t n, Error error) {
  auto& s = service();
  std::lock_guard lock(s.mu);
  s.failing_queries = n;
  s.query_error = std::move(error);
}

void pump_audio(std::uint32_t n) {
  std::vector<std::shared_ptr<dispatch::Queue>> queues;
  for (const auto& st : live_streams()) {
    std::optional<std::pair<audiotap::OutputHandler, std::shared_ptr<dispatch::Queue>>> audio;
    {
      std::lock_guard lock(st->mu);
      if (!st->started || st->stopped) continue;
      audio = st->audio;
    }
    if (!audio) continue;
    for (std::uint32_t i = 0; i < n; ++i) {
      audiotap::AudioSampleBuffer sb;
      sb.buffers = std::vector<audiotap::AudioBuffer>{{2, std::vector<std::uint8_t>(std::size_t{480} * 2 * 4, 0)}};
      audio->second->async([h = audio->first, sb] { h(audiotap::OutputType::audio, sb); });
    }
    queues.push_back(audio->second);
  }
  for (const auto& q : queues) dispatch::testing::drain(*q);
}

struct FrameClock::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stop = false;
  // Readable once the clock is stopped, for a wait on the X sockets.
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  runtime::Thread<void> thread;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (stop_fd >= 0) close(stop_fd);
  }
};

namespace {

// With no stream running, waits for one to start: true when the clock is
// stopped instead.
bool idle_until_a_stream_starts(const FrameClock::State& st) {
  auto& s = service();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(s.mu);
    seen = s.starts;
  }
  if (running_streams() > 0) return st.stop.load();
  std::unique_lock lock(s.mu);
  s.started.wait(lock, [&] { return st.stop.load() || s.starts != seen; });
  return st.stop.load();
}

// Sleeps until `wake`, or until an X stream's server sends something (what
// it draws is reported at once): true when the clock is stopped instead.
bool wait_for_x(const FrameClock::State& st, std::chrono::steady_clock::time_point wake) {
  std::vector<pollfd> fds;
  for (const int fd : x_sockets()) fds.push_back({fd, POLLIN, 0});
  if (st.stop_fd >= 0) fds.push_back({st.stop_fd, POLLIN, 0});
  const auto left = std::max(wake - std::chrono::steady_clock::now(), std::chrono::nanoseconds{0});
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{secs.count(), (left - secs).count()};
  // An interrupted or failed wait is only an early pass over the streams.
  (void)ppoll(fds.data(), fds.size(), &timeout, nullptr);
  return st.stop.load();
}

}  // namespace

FrameClock::FrameClock(std::uint32_t fps) : state_(std::make_shared<State>()) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
  // An X display is watched between ticks too, so what is drawn (a typed
  // glyph) goes out as soon as the server reports it instead of waiting up
  // to a period for the next tick; no more pictures than one a period all
  // the same, and the first after a still spell goes at once.
  const bool watch_x = cg::x_desktop::selected().has_value();
  // A tick that wakes a little late must not push the next one's picture
  // out to the pass after it.
  const auto spacing = watch_x ? period - std::min<std::chrono::nanoseconds>(kLook, period / 2) : period * 0;
  state_->thread = runtime::Thread<void>("sck-frame-clock", [st = state_, period, watch_x, spacing] {
    auto next = std::chrono::steady_clock::now();
    // When an X stream wants a pass before the next tick.
    std::optional<std::chrono::steady_clock::time_point> due;
    for (;;) {
      if (running_streams() == 0) {
        if (idle_until_a_stream_starts(*st)) return;
        // No catching up on the ticks slept through.
        next = std::max(next, std::chrono::steady_clock::now());
      }
      if (watch_x) {
        if (wait_for_x(*st, due ? std::min(next, *due) : next)) return;
      } else {
        std::unique_lock lock(st->mu);
        if (st->cv.wait_until(lock, next, [&] { return st->stop.load(); })) return;
      }
      if (std::chrono::steady_clock::now() < next) {
        due = deliver(true, spacing, false);
        continue;
      }
      due = deliver(false, spacing);
      next += period;
    }
  });
}

FrameClock::~FrameClock() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->stop_fd >= 0) (void)eventfd_write(state_->stop_fd, 1);
  {
    std::lock_guard lock(service().mu);  // the idle wait reads `stop` under it
  }
  service().started.notify_all();
  if (state_->thread.joinable()) (void)state_->thread.join();
}

}  // namespace testing
}  // namespace platform::mac::screencapturekit
