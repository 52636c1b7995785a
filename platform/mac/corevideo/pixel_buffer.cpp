#include "platform/mac/corevideo/pixel_buffer.h"

#include <utility>

namespace platform::mac::corevideo {
namespace {

std::atomic<SurfaceId> next_surface_id{1};
std::atomic<std::uint64_t> live{0};

std::size_t round_up_64(std::size_t n) { return (n + 63) / 64 * 64; }

struct Plane {
  std::size_t offset = 0;
  std::size_t bytes_per_row = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

}  // namespace

class PixelBuffer {
 public:
  PixelBuffer(std::uint32_t width, std::uint32_t height, OSType format, std::vector<Plane> planes, std::size_t bytes,
              bool surface_backed)
      : width_(width), height_(height), format_(format), planes_(std::move(planes)), storage_(bytes) {
    if (surface_backed) {
      surface_.emplace(next_surface_id.fetch_add(1, std::memory_order_relaxed));
    }
    live.fetch_add(1, std::memory_order_relaxed);
  }
  ~PixelBuffer() { live.fetch_sub(1, std::memory_order_relaxed); }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // True when that was the last reference.
  bool drop_ref() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint64_t refs() const noexcept { return refs_.load(std::memory_order_acquire); }

  CVReturn lock(LockFlags flags) noexcept {
    if (lock_fails_.load(std::memory_order_relaxed)) {
      return kReturnError;
    }
    std::lock_guard guard(mutex_);
    ++locks_;
    if ((flags & kLockReadOnly) == 0) {
      ++write_locks_taken_;
    }
    return kReturnSuccess;
  }
  CVReturn unlock(LockFlags) noexcept {
    std::lock_guard guard(mutex_);
    if (locks_ == 0) {
      return kReturnUnlockMismatch;
    }
    --locks_;
    return kReturnSuccess;
  }
  std::uint32_t locks() const noexcept {
    std::lock_guard guard(mutex_);
    return locks_;
  }
  std::uint64_t write_locks_taken() const noexcept {
    std::lock_guard guard(mutex_);
    return write_locks_taken_;
  }

  std::uint8_t* address(std::size_t offset) noexcept {
    if (null_base_.load(std::memory_order_relaxed) || locks() == 0 || storage_.empty()) {
      return nullptr;
    }
    return storage_.data() + offset;
  }

  std::uint32_t width_;
  std::uint32_t height_;
  OSType format_;
  std::vector<Plane> planes_;
  std::optional<Surface> surface_;
  std::atomic<bool> lock_fails_{false};
  std::atomic<bool> null_base_{false};

 private:
  std::atomic<std::uint64_t> refs_{1};
  mutable std::mutex mutex_;
  std::uint32_t locks_ = 0;
  std::uint64_t write_locks_taken_ = 0;
  std::vector<std::uint8_t> storage_;
};

CVReturn create(std::uint32_t width, std::uint32_t height, OSType format, const PixelBufferAttributes& attributes,
                PixelBufferRef* out) {
  if (out == nullptr) {
    return kReturnInvalidArgument;
  }
  *out = nullptr;
  std::vector<Plane> planes;
  std::size_t bytes = 0;
  if (format == kPixelFormat32BGRA) {
    const std::size_t row = std::size_t{4} * width;
    const std::size_t stride = attributes.bytes_per_row != 0 ? attributes.bytes_per_row : round_up_64(row);
    if (stride < row) {
      return kReturnInvalidArgument;
    }
    planes.push_back({0, stride, width, height});
    bytes = stride * height;
  } else if (format == kPixelFormat420YpCbCr8BiPlanarVideoRange || format == kPixelFormat420YpCbCr8BiPlanarFullRange) {
    const std::size_t luma_stride = attributes.bytes_per_row != 0 ? attributes.bytes_per_row : round_up_64(width);
    if (luma_stride < width) {
      return kReturnInvalidArgument;
    }
    const std::size_t chroma_width = (std::size_t{width} + 1) / 2;
    const std::size_t chroma_height = (std::size_t{height} + 1) / 2;
    const std::size_t chroma_stride = round_up_64(chroma_width * 2);
    planes.push_back({0, luma_stride, width, height});
    planes.push_back({luma_stride * height, chroma_stride, chroma_width, chroma_height});
    bytes = luma_stride * height + chroma_stride * chroma_height;
  } else {
    return kReturnInvalidPixelFormat;
  }
  *out = new PixelBuffer(width, height, format, std::move(planes), bytes, attributes.surface_backed);
  return kReturnSuccess;
}

PixelBufferRef retain(PixelBufferRef buffer) noexcept {
  if (buffer != nullptr) {
    buffer->add_ref();
  }
  return buffer;
}

void release(PixelBufferRef buffer) noexcept {
  if (buffer != nullptr && buffer->drop_ref()) {
    delete buffer;
  }
}

std::uint64_t retain_count(PixelBufferRef buffer) noexcept { return buffer == nullptr ? 0 : buffer->refs(); }

CVReturn lock_base_address(PixelBufferRef buffer, LockFlags flags) noexcept {
  return buffer == nullptr ? kReturnInvalidArgument : buffer->lock(flags);
}

CVReturn unlock_base_address(PixelBufferRef buffer, LockFlags flags) noexcept {
  return buffer == nullptr ? kReturnInvalidArgument : buffer->unlock(flags);
}

std::uint8_t* base_address(PixelBufferRef buffer) noexcept { return buffer == nullptr ? nullptr : buffer->address(0); }

std::uint8_t* base_address_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept {
  if (buffer == nullptr || buffer->planes_.size() < 2 || plane >= buffer->planes_.size()) {
    return nullptr;
  }
  return buffer->address(buffer->planes_[plane].offset);
}

std::uint32_t width(PixelBufferRef buffer) noexcept { return buffer == nullptr ? 0 : buffer->width_; }
std::uint32_t height(PixelBufferRef buffer) noexcept { return buffer == nullptr ? 0 : buffer->height_; }
OSType pixel_format(PixelBufferRef buffer) noexcept { return buffer == nullptr ? 0 : buffer->format_; }

std::size_t bytes_per_row(PixelBufferRef buffer) noexcept {
  return buffer == nullptr || buffer->planes_.empty() ? 0 : buffer->planes_[0].bytes_per_row;
}

std::size_t plane_count(PixelBufferRef buffer) noexcept {
  return buffer == nullptr || buffer->planes_.size() < 2 ? 0 : buffer->planes_.size();
}

std::size_t bytes_per_row_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept {
  return plane < plane_count(buffer) ? buffer->planes_[plane].bytes_per_row : 0;
}

std::size_t height_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept {
  return plane < plane_count(buffer) ? buffer->planes_[plane].height : 0;
}

std::size_t width_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept {
  return plane < plane_count(buffer) ? buffer->planes_[plane].width : 0;
}

const Surface* io_surface(PixelBufferRef buffer) noexcept {
  return buffer == nullptr || !buffer->surface_ ? nullptr : &*buffer->surface_;
}

std::optional<PixelBufferHandle> make(std::uint32_t width, std::uint32_t height, OSType format,
                                      const PixelBufferAttributes& attributes) {
  PixelBufferRef ref = nullptr;
  if (create(width, height, format, attributes, &ref) != kReturnSuccess) {
    return std::nullopt;
  }
  return PixelBufferHandle::adopt(ref);
}

PixelBufferPool::PixelBufferPool(std::uint32_t width, std::uint32_t height, OSType format)
    : width_(width), height_(height), format_(format) {}

CVReturn PixelBufferPool::create_pixel_buffer(PixelBufferRef* out) const {
  PixelBufferAttributes attributes;
  attributes.surface_backed = true;
  return create(width_, height_, format_, attributes, out);
}

namespace testing {

void set_lock_fails(PixelBufferRef buffer, bool fails) noexcept {
  if (buffer != nullptr) {
    buffer->lock_fails_.store(fails, std::memory_order_relaxed);
  }
}

void set_null_base_address(PixelBufferRef buffer, bool null) noexcept {
  if (buffer != nullptr) {
    buffer->null_base_.store(null, std::memory_order_relaxed);
  }
}

std::uint32_t lock_count(PixelBufferRef buffer) noexcept { return buffer == nullptr ? 0 : buffer->locks(); }

std::uint64_t write_locks_taken(PixelBufferRef buffer) noexcept {
  return buffer == nullptr ? 0 : buffer->write_locks_taken();
}

std::uint64_t live_buffers() noexcept { return live.load(std::memory_order_relaxed); }

}  // namespace testing
}  // namespace platform::mac::corevideo
