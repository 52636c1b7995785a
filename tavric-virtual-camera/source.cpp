// The source stream's idle-frame timer and its fills.
#include <array>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tavric-virtual-camera/extension.h"

namespace tavric_virtual_camera {
namespace {

enum class Fallback : std::uint8_t { RealFramesRecent = 0, IdleFrames = 1, Unknown = 2 };

struct TimerContext {
  std::shared_ptr<cmio::Stream> stream;
  cv::PixelBufferPool pool;
  cmio::FormatDescriptionRef format;
  LastRealFrame last_real_frame;
  std::uint64_t ticks = 0;
  Fallback state = Fallback::Unknown;
};

bool test_pattern_fallback() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, and nothing here sets the environment
  static const bool on = test_pattern_switch(std::getenv("TAVRIC_VCAM_TEST_PATTERN"));
  return on;
}

constexpr std::uint8_t BARS[8][3] = {{192, 192, 192}, {0, 192, 192}, {192, 192, 0}, {0, 192, 0},
                                     {192, 0, 192},   {0, 0, 192},   {192, 0, 0},   {0, 0, 0}};

template <typename Row>
bool fill(cv::PixelBufferRef buffer, Row&& row) {
  if (cv::lock_base_address(buffer, 0) != cv::kReturnSuccess) return false;
  const std::size_t w = cv::width(buffer);
  const std::size_t h = cv::height(buffer);
  const std::size_t b = cv::bytes_per_row(buffer);
  std::uint8_t* base = cv::base_address(buffer);
  const bool ok = w != 0 && h != 0 && base != nullptr && b >= 4 * w;
  if (ok) {
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* p = base + (y * b);
      row(p, y, w, h);
      if (b > 4 * w) std::memset(p + (4 * w), 0, b - (4 * w));
    }
  }
  cv::unlock_base_address(buffer, 0);
  return ok;
}

void emit(TimerContext& c, std::uint64_t n, const cmio::Time& now, std::uint64_t now_ns, bool may_log) {
  cv::PixelBufferRef raw = nullptr;
  const cv::CVReturn status = c.pool.create_pixel_buffer(&raw);
  if (status != cv::kReturnSuccess) {
    if (may_log) cam_log("emit: pool status=" + std::to_string(status));
    return;
  }
  if (raw == nullptr) {
    if (may_log) cam_log("emit: pool returned null");
    return;
  }
  const auto image = cv::PixelBufferHandle::adopt(raw);
  const bool filled = test_pattern_fallback() ? fill_test_pattern(raw, n) : fill_black(raw);
  if (!filled && may_log) cam_log("emit: fill failed");
  cmio::SampleBufferRef sample;
  const auto s = cmio::sample_buffer_create_ready_with_image_buffer(raw, c.format, {FRAME_DURATION, now, {}}, &sample);
  if (s != 0) {
    if (may_log) cam_log("emit: sbuf status=" + std::to_string(s));
  } else if (!sample) {
    if (may_log) cam_log("emit: sbuf returned null");
  } else {
    c.stream->send_sample_buffer(sample, 0, now_ns);
    if (may_log) cam_log("emit: sent n=" + std::to_string(n) + " host_ns=" + std::to_string(now_ns));
  }
}

void timer_event(TimerContext& c) {
  const std::uint64_t n = c.ticks++;
  const bool may_log = n % 30 == 0;
  const cmio::Time now = cmio::host_clock_now();
  const std::uint64_t now_ns = host_ns(now);
  const std::uint64_t last = c.last_real_frame->load(std::memory_order_acquire);
  if (last == 0) {
    if (c.state != Fallback::IdleFrames) {
      cam_log("source timer fallback to black");
      c.state = Fallback::IdleFrames;
    }
    emit(c, n, now, now_ns, may_log);
    return;
  }
  const bool stale = (now_ns > last ? now_ns - last : 0) >= STALE_NS;
  const bool changes = c.state == Fallback::Unknown || (c.state == Fallback::RealFramesRecent && stale) ||
                       (c.state == Fallback::IdleFrames && !stale);
  if (changes) {
    if (stale) {
      cam_log("source timer fallback to black");
      c.state = Fallback::IdleFrames;
    } else {
      cam_log("source timer skips fallback (real frame recent)");
      c.state = Fallback::RealFramesRecent;
      return;
    }
  }
  if (stale) emit(c, n, now, now_ns, may_log);
}

}  // namespace

bool test_pattern_switch(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

bool fill_black(cv::PixelBufferRef buffer) {
  return fill(buffer, [](std::uint8_t* p, std::size_t /*y*/, std::size_t w, std::size_t /*h*/) {
    // B, G, R, A = 0, 0, 0, 255. A 32-bit word a pixel: the C library's wide
    // memset stores them about as fast as memset stores bytes.
    constexpr std::array<std::uint8_t, 4> black{0, 0, 0, 255};
    if constexpr (sizeof(wchar_t) == 4) {
      if (reinterpret_cast<std::uintptr_t>(p) % alignof(wchar_t) == 0) {  // NOLINT(performance-no-int-to-ptr)
        wchar_t word = 0;
        std::memcpy(&word, black.data(), 4);
        std::wmemset(reinterpret_cast<wchar_t*>(p), word, w);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        return;
      }
    }
    for (std::size_t x = 0; x < w; ++x) std::memcpy(p + (4 * x), black.data(), 4);
  });
}

bool fill_test_pattern(cv::PixelBufferRef buffer, std::uint64_t n) {
  const std::size_t w0 = cv::width(buffer);
  const std::uint64_t phase = w0 == 0 ? 0 : (8 * n) % w0;
  return fill(buffer, [phase](std::uint8_t* p, std::size_t y, std::size_t w, std::size_t h) {
    const std::size_t band = (3 * h) / 4;
    if (y >= band && y < band + 4) {
      std::memset(p, 255, 4 * w);
      return;
    }
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* px = p + (4 * x);
      const auto dx = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(phase);
      if (dx > -4 && dx < 4) {
        std::memset(px, 255, 4);
        continue;
      }
      const std::size_t bar = std::min<std::size_t>((8 * x) / w, 7);
      px[0] = BARS[bar][0];
      px[1] = BARS[bar][1];
      px[2] = BARS[bar][2];
      px[3] = 255;
    }
  });
}

StreamSource::StreamSource(std::vector<cmio::StreamFormat> formats, cv::PixelBufferPool pool,
                           cmio::FormatDescriptionRef format, LastRealFrame last_real_frame)
    : formats_(std::move(formats)),
      properties_{static_cast<std::uint64_t>(property_number(0)), FRAME_DURATION, std::nullopt, std::nullopt},
      pool_(std::move(pool)),
      format_(std::move(format)),
      last_real_frame_(std::move(last_real_frame)),
      queue_(dispatch::Queue::create(FRAMES_QUEUE)) {
  if (!queue_) std::abort();
}

StreamSource::~StreamSource() {
  const std::lock_guard lock(timer_mutex_);
  if (timer_) timer_->cancel();
}

cmio::PropertySet StreamSource::available_properties() const {
  return {cmio::kStreamActiveFormatIndex, cmio::kStreamFrameDuration};
}

std::expected<cmio::StreamProperties, cmio::Error> StreamSource::stream_properties(const cmio::PropertySet&) {
  return properties_;
}

void StreamSource::set_stream(std::shared_ptr<cmio::Stream> stream) {
  const std::lock_guard lock(stream_mutex_);
  stream_ = std::move(stream);
}

std::shared_ptr<cmio::Stream> StreamSource::stream() const {
  const std::lock_guard lock(stream_mutex_);
  return stream_;
}

std::expected<void, cmio::Error> StreamSource::start_stream() {
  cam_log("startStream called");
  auto stream = this->stream();
  cam_log(stream ? "start_timer: stream ivar Some" : "start_timer: stream ivar None");
  const std::lock_guard lock(timer_mutex_);
  if (timer_) {
    cam_log("start_timer: timer already active");
    return {};
  }
  if (!stream) return std::unexpected(cmio::Error{ERROR_DOMAIN, 1});
  auto timer = dispatch::TimerSource::create(queue_);
  if (!timer) std::abort();  // no timer source: nothing sensible to run
  auto context = std::make_shared<TimerContext>(TimerContext{stream, pool_, format_, last_real_frame_});
  TimerContext* raw = context.get();
  timer->set_event_handler([raw] { timer_event(*raw); });
  timer->set_cancel_handler([context]() mutable { context.reset(); });
  timer->set_timer(0, TICK_NS, 1'000'000);
  timer->activate();
  timer_ = std::move(timer);
  cam_log("timer started");
  return {};
}

std::expected<void, cmio::Error> StreamSource::stop_stream() {
  cam_log("stopStream called");
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    const std::lock_guard lock(timer_mutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
  return {};
}

}  // namespace tavric_virtual_camera
