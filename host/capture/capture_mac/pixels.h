// Captured surfaces held beyond the capture callback, and the per-frame
// instruments applied to the buffer about to be encoded.
//
// A `RetainedPixelBuffer` holds one reference on a captured pixel buffer,
// with the frame id and source generation it belongs to and the tags the
// sink's recovery and start-up paths attach. Retaining is a reference-count
// increment, never a pixel copy; the value has one owner at a time and may be
// moved to and dropped on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "media-core/frame/frame.h"
#include "platform/mac/corevideo/pixel_buffer.h"

namespace tavric_host::measure_pin {
class MeasurePin;
}  // namespace tavric_host::measure_pin

namespace tavric_host::capture_mac::pixels {

namespace cv = platform::mac::corevideo;

// Largest total damage area, in square pixels, that damage verification hashes.
inline constexpr std::uint64_t VERIFY_AREA_BUDGET = std::uint64_t{1024} * 1024;
inline constexpr cv::LockFlags KCV_LOCK_READ_ONLY = cv::kLockReadOnly;

class RetainedPixelBuffer {
 public:
  // Takes a new reference on `pb` (the caller keeps its own), opens a recorder
  // lease when the source recorder is on, stamps sample_time with now and
  // leaves every tag empty.
  static RetainedPixelBuffer retain(cv::PixelBufferRef pb, std::uint32_t fid, std::uint64_t gen,
                                    std::source_location site = std::source_location::current());

  RetainedPixelBuffer(RetainedPixelBuffer&& other) noexcept;
  RetainedPixelBuffer& operator=(RetainedPixelBuffer&& other) noexcept;
  RetainedPixelBuffer(const RetainedPixelBuffer&) = delete;
  RetainedPixelBuffer& operator=(const RetainedPixelBuffer&) = delete;
  // Releases the buffer and closes the recorder lease.
  ~RetainedPixelBuffer();

  // Another retention of the same buffer, fid and generation, keeping
  // sample_time and av1_capture_us.
  RetainedPixelBuffer retain_av1_copy(std::source_location site = std::source_location::current()) const;
  // The same pixels, fid, generation, sample_time and av1_capture_us in a
  // surface of its own, created for the copy and belonging to no pool: a
  // holder keeping a picture for long holds this, so the capture source's
  // pool never waits on it. None when the buffer cannot be locked or copied.
  std::optional<RetainedPixelBuffer> private_copy(std::source_location site = std::source_location::current()) const;
  // The same, written into the surface of `spare` (an earlier private copy,
  // about to be replaced by this newer picture) where `spare` is that
  // surface's only holder and it has this buffer's size, format and rows: no
  // surface is made, faulted in and cleared for each picture. `spare` then
  // gives up its surface (it is left empty), as it does when writing into it
  // failed; in any other case it stays as it was and this is private_copy.
  std::optional<RetainedPixelBuffer> private_copy_reusing(
      RetainedPixelBuffer* spare, std::source_location site = std::source_location::current()) const;

  // Width and height, without locking or touching pixels.
  std::pair<std::uint32_t, std::uint32_t> dims() const noexcept;
  cv::PixelBufferRef as_ptr() const noexcept { return pb_; }
  std::uint64_t recorder_lease() const noexcept { return recorder_lease_; }

  // One copy of the pixels, whole strides included; none when the buffer
  // cannot be locked or holds no pixels.
  std::optional<media_core::frame::Frame> readback() const;

  // True for a copy of pixels already captured, staged to be encoded once
  // more (a refresh, a recovery or start-up key, a swap's key, an idle PLI
  // trial's fallback key): such a copy is a new picture on the wire, not these
  // pixels waiting for their turn.
  bool reencodes_captured() const noexcept {
    return ll_swap_epoch || startup_handoff || warm_startup_token || idle_refresh || idle_source_us ||
           refinement_token || trial_fallback;
  }

  // Preserved while these exact pixels wait or are retried.
  std::chrono::steady_clock::time_point sample_time;
  std::uint32_t fid = 0;
  std::uint64_t gen = 0;

  // Tags of the sink's recovery and start-up paths.
  std::optional<std::uint64_t> ll_swap_epoch;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> startup_handoff;  // reservation, key-request fid
  std::optional<std::uint64_t> warm_startup_token;
  bool idle_refresh = false;
  std::optional<std::uint64_t> idle_source_us;
  std::optional<std::uintptr_t> idle_vt_session;
  std::optional<std::uint64_t> refinement_token;
  // The newest pixels an idle PLI trial saw (most likely sent already, as the
  // trial's delta or a unit after it), staged as its fallback key.
  bool trial_fallback = false;
  std::optional<std::uint64_t> av1_capture_us;

 private:
  RetainedPixelBuffer(cv::PixelBufferRef pb, std::uint32_t fid, std::uint64_t gen, std::uint64_t lease);
  void reset() noexcept;

  cv::PixelBufferRef pb_ = nullptr;
  std::uint64_t recorder_lease_ = 0;
};

// A shared slot holding at most one retained buffer.
class SettleStash {
 public:
  // Replaces the content; the previous buffer is released outside the lock.
  void put(RetainedPixelBuffer buffer);
  std::optional<RetainedPixelBuffer> take();
  // Takes the buffer only when it carries this fid and generation; anything
  // else stays (a mismatch must not drop the candidate).
  std::optional<RetainedPixelBuffer> take_matching(std::uint32_t fid, std::uint64_t gen);
  // Takes the buffer only when `wanted` accepts it (asked under the lock).
  std::optional<RetainedPixelBuffer> take_if(const std::function<bool(const RetainedPixelBuffer&)>& wanted);
  bool has() const;
  // Another retention of the buffer held (it stays held), if any.
  std::optional<RetainedPixelBuffer> retain_copy() const;
  // Frame id of the buffer held, if any.
  std::optional<std::uint32_t> fid() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RetainedPixelBuffer> slot_;
};

using SharedSettleStash = std::shared_ptr<SettleStash>;

// IOSurface id of the buffer's backing surface; 0 for null or no surface.
std::uint32_t recorder_surface_id(cv::PixelBufferRef pb) noexcept;

// Hands the pixels about to be encoded to the dumps of `pin` (the chain's;
// none: nothing) when a sample is due at now_us.
void measure_sample_pb(cv::PixelBufferRef pb, std::uint32_t fid, std::uint64_t now_us, measure_pin::MeasurePin* pin);

// Burns the capture time strip into the buffer about to be encoded, when the
// strip is switched on.
void burn_time_code_strip(cv::PixelBufferRef pb, std::uint64_t timestamp_us);

}  // namespace tavric_host::capture_mac::pixels
