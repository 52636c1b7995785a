#include "host/capture/capture_mac/pixels.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac::pixels {
namespace {

bool is_biplanar_420(cv::OSType format) {
  return format == cv::kPixelFormat420YpCbCr8BiPlanarVideoRange ||
         format == cv::kPixelFormat420YpCbCr8BiPlanarFullRange;
}

// Plane 0 of the locked buffer: BGRA pixels or the luma plane.
struct Plane0 {
  std::uint8_t* address = nullptr;
  std::size_t stride = 0;
  bool bgra = false;
};

std::optional<Plane0> plane0(cv::PixelBufferRef pb) {
  const cv::OSType format = cv::pixel_format(pb);
  if (format == cv::kPixelFormat32BGRA) {
    return Plane0{cv::base_address(pb), cv::bytes_per_row(pb), true};
  }
  if (is_biplanar_420(format)) {
    return Plane0{cv::base_address_of_plane(pb, 0), cv::bytes_per_row_of_plane(pb, 0), false};
  }
  return std::nullopt;
}

}  // namespace

RetainedPixelBuffer::RetainedPixelBuffer(cv::PixelBufferRef pb, std::uint32_t fid_in, std::uint64_t gen_in,
                                         std::uint64_t lease)
    : sample_time(std::chrono::steady_clock::now()), fid(fid_in), gen(gen_in), pb_(pb), recorder_lease_(lease) {}

RetainedPixelBuffer RetainedPixelBuffer::retain(cv::PixelBufferRef pb, std::uint32_t fid, std::uint64_t gen,
                                                std::source_location site) {
  cv::retain(pb);
  std::uint64_t lease = 0;
  if (source_recorder::enabled()) {
    lease =
        source_recorder::retain(recorder_surface_id(pb), fid, gen, site.line(), reinterpret_cast<std::uintptr_t>(pb));
  }
  return RetainedPixelBuffer(pb, fid, gen, lease);
}

RetainedPixelBuffer RetainedPixelBuffer::retain_av1_copy(std::source_location site) const {
  RetainedPixelBuffer copy = retain(pb_, fid, gen, site);
  copy.sample_time = sample_time;
  copy.av1_capture_us = av1_capture_us;
  return copy;
}

namespace {

// Copies every plane of `src` into `dst` (of the same size and format);
// false when either cannot be locked or their planes do not match.
bool copy_pixels(cv::PixelBufferRef src, cv::PixelBufferRef dst) {
  const std::uint32_t h = cv::height(src);
  if (cv::lock_base_address(src, KCV_LOCK_READ_ONLY) != cv::kReturnSuccess) return false;
  bool copied = false;
  if (cv::lock_base_address(dst, 0) == cv::kReturnSuccess) {
    copied = true;
    const std::size_t planes = cv::plane_count(src);
    // One pass per plane (a single-plane format is its own plane 0).
    for (std::size_t p = 0; p < std::max<std::size_t>(planes, 1) && copied; ++p) {
      const std::uint8_t* from = planes == 0 ? cv::base_address(src) : cv::base_address_of_plane(src, p);
      std::uint8_t* to = planes == 0 ? cv::base_address(dst) : cv::base_address_of_plane(dst, p);
      const std::size_t from_row = planes == 0 ? cv::bytes_per_row(src) : cv::bytes_per_row_of_plane(src, p);
      const std::size_t to_row = planes == 0 ? cv::bytes_per_row(dst) : cv::bytes_per_row_of_plane(dst, p);
      const std::size_t rows = planes == 0 ? h : cv::height_of_plane(src, p);
      if (from == nullptr || to == nullptr || rows != (planes == 0 ? h : cv::height_of_plane(dst, p))) {
        copied = false;
        break;
      }
      const std::size_t row = std::min(from_row, to_row);
      for (std::size_t y = 0; y < rows; ++y) std::memcpy(to + y * to_row, from + y * from_row, row);
    }
    cv::unlock_base_address(dst, 0);
  }
  cv::unlock_base_address(src, KCV_LOCK_READ_ONLY);
  return copied;
}

}  // namespace

std::optional<RetainedPixelBuffer> RetainedPixelBuffer::private_copy(std::source_location site) const {
  if (pb_ == nullptr) return std::nullopt;
  const std::uint32_t w = cv::width(pb_);
  const std::uint32_t h = cv::height(pb_);
  if (w == 0 || h == 0) return std::nullopt;
  auto made = cv::make(w, h, cv::pixel_format(pb_),
                       cv::PixelBufferAttributes{.bytes_per_row = cv::bytes_per_row(pb_), .surface_backed = true});
  if (!made) return std::nullopt;
  cv::PixelBufferRef dst = made->get();
  if (!copy_pixels(pb_, dst)) return std::nullopt;
  RetainedPixelBuffer copy = retain(dst, fid, gen, site);
  copy.sample_time = sample_time;
  copy.av1_capture_us = av1_capture_us;
  return copy;
}

std::optional<RetainedPixelBuffer> RetainedPixelBuffer::private_copy_reusing(RetainedPixelBuffer* spare,
                                                                             std::source_location site) const {
  const cv::PixelBufferRef into = spare != nullptr ? spare->pb_ : nullptr;
  // Only a surface nobody else holds may be written over, and never the
  // source itself.
  const bool fits = into != nullptr && pb_ != nullptr && into != pb_ && cv::retain_count(into) == 1 &&
                    cv::width(pb_) != 0 && cv::height(pb_) != 0 && cv::width(into) == cv::width(pb_) &&
                    cv::height(into) == cv::height(pb_) && cv::pixel_format(into) == cv::pixel_format(pb_) &&
                    cv::plane_count(into) == cv::plane_count(pb_) && cv::bytes_per_row(into) == cv::bytes_per_row(pb_);
  if (!fits) return private_copy(site);
  if (!copy_pixels(pb_, into)) {
    spare->reset();
    return private_copy(site);
  }
  RetainedPixelBuffer copy = retain(into, fid, gen, site);
  copy.sample_time = sample_time;
  copy.av1_capture_us = av1_capture_us;
  spare->reset();
  return copy;
}

// Starts empty (nothing to release) and takes `other` over as an assignment
// does, so the tags are listed once.
RetainedPixelBuffer::RetainedPixelBuffer(RetainedPixelBuffer&& other) noexcept { *this = std::move(other); }

RetainedPixelBuffer& RetainedPixelBuffer::operator=(RetainedPixelBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    sample_time = other.sample_time;
    fid = other.fid;
    gen = other.gen;
    ll_swap_epoch = other.ll_swap_epoch;
    startup_handoff = other.startup_handoff;
    warm_startup_token = other.warm_startup_token;
    idle_refresh = other.idle_refresh;
    idle_source_us = other.idle_source_us;
    idle_vt_session = other.idle_vt_session;
    refinement_token = other.refinement_token;
    trial_fallback = other.trial_fallback;
    av1_capture_us = other.av1_capture_us;
    pb_ = std::exchange(other.pb_, nullptr);
    recorder_lease_ = std::exchange(other.recorder_lease_, 0);
  }
  return *this;
}

RetainedPixelBuffer::~RetainedPixelBuffer() { reset(); }

void RetainedPixelBuffer::reset() noexcept {
  if (pb_ == nullptr) {
    return;
  }
  if (recorder_lease_ != 0) {
    source_recorder::event(source_recorder::RELEASE_BEGIN, 0, recorder_lease_, 0, 0, 0);
  }
  cv::release(std::exchange(pb_, nullptr));
  source_recorder::release(std::exchange(recorder_lease_, 0));
}

std::pair<std::uint32_t, std::uint32_t> RetainedPixelBuffer::dims() const noexcept {
  return {cv::width(pb_), cv::height(pb_)};
}

std::optional<media_core::frame::Frame> RetainedPixelBuffer::readback() const {
  if (pb_ == nullptr || cv::lock_base_address(pb_, KCV_LOCK_READ_ONLY) != cv::kReturnSuccess) {
    return std::nullopt;
  }
  std::optional<media_core::frame::Frame> frame;
  const std::uint8_t* base = cv::base_address(pb_);
  const std::uint32_t width = cv::width(pb_);
  const std::uint32_t height = cv::height(pb_);
  const auto stride = static_cast<std::uint32_t>(cv::bytes_per_row(pb_));
  const std::size_t bytes = std::size_t{stride} * height;
  if (base != nullptr && width != 0 && height != 0 && bytes != 0) {
    frame.emplace();
    frame->order = media_core::frame::ChannelOrder::Bgra;
    frame->pixels = media_core::frame::SharedBytes(std::vector<std::uint8_t>(base, base + bytes));
    frame->width = width;
    frame->height = height;
    frame->stride = stride;
    frame->timestamp = sample_time;
    frame->capture_wallclock_us = av1_capture_us ? *av1_capture_us : media_core::frame::wallclock_us();
  }
  cv::unlock_base_address(pb_, KCV_LOCK_READ_ONLY);
  return frame;
}

void SettleStash::put(RetainedPixelBuffer buffer) {
  std::optional<RetainedPixelBuffer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(slot_, std::move(buffer));
  }
}

std::optional<RetainedPixelBuffer> SettleStash::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

std::optional<RetainedPixelBuffer> SettleStash::take_matching(std::uint32_t fid, std::uint64_t gen) {
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->fid != fid || slot_->gen != gen) return std::nullopt;
  return std::exchange(slot_, std::nullopt);
}

std::optional<RetainedPixelBuffer> SettleStash::take_if(const std::function<bool(const RetainedPixelBuffer&)>& wanted) {
  std::lock_guard lock(mutex_);
  if (!slot_ || !wanted(*slot_)) return std::nullopt;
  return std::exchange(slot_, std::nullopt);
}

bool SettleStash::has() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

std::optional<RetainedPixelBuffer> SettleStash::retain_copy() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->retain_av1_copy();
}

std::optional<std::uint32_t> SettleStash::fid() const {
  std::lock_guard lock(mutex_);
  return slot_ ? std::optional(slot_->fid) : std::nullopt;
}

std::uint32_t recorder_surface_id(cv::PixelBufferRef pb) noexcept {
  const cv::Surface* surface = cv::io_surface(pb);
  return surface == nullptr ? 0 : surface->id();
}

void measure_sample_pb(cv::PixelBufferRef pb, std::uint32_t fid, std::uint64_t now_us, measure_pin::MeasurePin* pin) {
  if (pb == nullptr || pin == nullptr || !pin->sample_due(now_us)) {
    return;
  }
  if (cv::lock_base_address(pb, KCV_LOCK_READ_ONLY) != cv::kReturnSuccess) {
    return;
  }
  if (const auto plane = plane0(pb); plane && plane->address != nullptr) {
    const std::uint32_t height = cv::height(pb);
    pin->dump_source(fid, plane->bgra ? "bgra" : "y8", std::span(plane->address, plane->stride * height), plane->stride,
                     cv::width(pb), height);
  }
  cv::unlock_base_address(pb, KCV_LOCK_READ_ONLY);
}

void burn_time_code_strip(cv::PixelBufferRef pb, std::uint64_t timestamp_us) {
  if (!time_code_strip::enabled() || pb == nullptr) {
    return;
  }
  if (cv::lock_base_address(pb, 0) != cv::kReturnSuccess) {
    return;
  }
  if (const auto plane = plane0(pb); plane && plane->address != nullptr && plane->stride != 0) {
    const std::uint32_t width = cv::width(pb);
    const std::uint32_t height = cv::height(pb);
    const std::span bytes(plane->address, plane->stride * height);
    if (plane->bgra) {
      time_code_strip::draw_into_bgra(bytes, plane->stride, width, height, timestamp_us);
    } else {
      time_code_strip::draw_into_luma(bytes, plane->stride, width, height, timestamp_us);
    }
  }
  cv::unlock_base_address(pb, 0);
}

}  // namespace tavric_host::capture_mac::pixels
