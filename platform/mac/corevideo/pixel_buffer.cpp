#include "platform/mac/corevideo/pixel_buffer.h"

#include <utility>

namespace platform::mac::corevideo {
namespace {

std::atomic<SurfaceId> next_surface_id{1};
std::atomic<std::uint64_t> live{0};
std::atomic<std::uint64_t> next_storage_id{1};

std::size_t round_up_64(std::size_t n) { return (n + 63) / 64 * 64; }

struct Plane {
  std::size_t offset = 0;
  std::size_t bytes_per_row = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

struct Layout {
  std::vector<Plane> planes;
  std::size_t bytes = 0;
};

// The planes of a buffer and the bytes it needs, or the error `create` reports.
CVReturn layout_of(std::uint32_t width, std::uint32_t height, OSType format, std::size_t bytes_per_row_asked,
                   Layout* out) {
  if (format == kPixelFormat32BGRA) {
    const std::size_t row = std::size_t{4} * width;
    const std::size_t stride = bytes_per_row_asked != 0 ? bytes_per_row_asked : round_up_64(row);
    if (stride < row) {
      return kReturnInvalidArgument;
    }
    out->planes.push_back({0, stride, width, height});
    out->bytes = stride * height;
    return kReturnSuccess;
  }
  if (format == kPixelFormat420YpCbCr8BiPlanarVideoRange || format == kPixelFormat420YpCbCr8BiPlanarFullRange) {
    const std::size_t luma_stride = bytes_per_row_asked != 0 ? bytes_per_row_asked : round_up_64(width);
    if (luma_stride < width) {
      return kReturnInvalidArgument;
    }
    const std::size_t chroma_width = (std::size_t{width} + 1) / 2;
    const std::size_t chroma_height = (std::size_t{height} + 1) / 2;
    const std::size_t chroma_stride = round_up_64(chroma_width * 2);
    out->planes.push_back({0, luma_stride, width, height});
    out->planes.push_back({luma_stride * height, chroma_stride, chroma_width, chroma_height});
    out->bytes = luma_stride * height + chroma_stride * chroma_height;
    return kReturnSuccess;
  }
  return kReturnInvalidPixelFormat;
}

// A buffer's bytes, with what identifies them across a pool's reuse.
struct Storage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t id = 0;
  std::uint64_t writes = 0;

  static Storage fresh(std::size_t size) {
    return {std::vector<std::uint8_t>(size), next_storage_id.fetch_add(1, std::memory_order_relaxed), 0};
  }
};

}  // namespace

// What the copies of one pool share: its buffers' layout and the storage of
// released buffers waiting for reuse.
struct PixelBufferPool::Shared {
  CVReturn layout_status = kReturnSuccess;
  Layout layout;
  std::mutex mutex;
  std::vector<Storage> free;
  // Buffers made and not yet released.
  std::atomic<std::size_t> in_use{0};

  // Storage for a new buffer: a released one as it was left, else fresh.
  Storage take() {
    in_use.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard guard(mutex);
      if (!free.empty()) {
        Storage storage = std::move(free.back());
        free.pop_back();
        return storage;
      }
    }
    return Storage::fresh(layout.bytes);
  }

  // Beyond kMaxFree the storage is simply freed by the caller's copy going.
  void give_back(Storage&& storage) noexcept {
    in_use.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard guard(mutex);
    if (free.size() < kMaxFree && storage.bytes.size() == layout.bytes) {
      free.push_back(std::move(storage));  // reserved: never allocates
    }
  }
};

class PixelBuffer {
 public:
  PixelBuffer(std::uint32_t width, std::uint32_t height, OSType format, std::vector<Plane> planes, Storage storage,
              bool surface_backed, std::weak_ptr<PixelBufferPool::Shared> pool = {})
      : width_(width),
        height_(height),
        format_(format),
        planes_(std::move(planes)),
        pool_(std::move(pool)),
        storage_(std::move(storage)) {
    if (surface_backed) {
      surface_.emplace(next_surface_id.fetch_add(1, std::memory_order_relaxed));
    }
    live.fetch_add(1, std::memory_order_relaxed);
  }
  ~PixelBuffer() {
    // The last reference is gone, so nobody else can reach the storage: it
    // goes back to its pool if the pool still lives.
    if (const auto pool = pool_.lock()) {
      pool->give_back(std::move(storage_));
    }
    live.fetch_sub(1, std::memory_order_relaxed);
  }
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
      ++storage_.writes;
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
  StorageMark storage_mark() const noexcept {
    std::lock_guard guard(mutex_);
    return {storage_.id, storage_.writes};
  }
  void set_note(PictureNote note) {
    std::lock_guard guard(mutex_);
    note_ = std::move(note);
    note_writes_ = storage_.writes;
  }
  std::optional<PictureNote> note() const {
    std::lock_guard guard(mutex_);
    if (!note_ || note_writes_ != storage_.writes) return std::nullopt;
    return note_;
  }

  std::uint8_t* address(std::size_t offset) noexcept {
    if (null_base_.load(std::memory_order_relaxed) || locks() == 0 || storage_.bytes.empty()) {
      return nullptr;
    }
    return storage_.bytes.data() + offset;
  }

  std::uint32_t width_;
  std::uint32_t height_;
  OSType format_;
  std::vector<Plane> planes_;
  std::optional<Surface> surface_;
  std::atomic<bool> lock_fails_{false};
  std::atomic<bool> null_base_{false};

 private:
  std::weak_ptr<PixelBufferPool::Shared> pool_;
  std::atomic<std::uint64_t> refs_{1};
  mutable std::mutex mutex_;
  std::uint32_t locks_ = 0;
  std::uint64_t write_locks_taken_ = 0;
  Storage storage_;
  // The producer's note, and the storage's writes when it was made.
  std::optional<PictureNote> note_;
  std::uint64_t note_writes_ = 0;
};

CVReturn create(std::uint32_t width, std::uint32_t height, OSType format, const PixelBufferAttributes& attributes,
                PixelBufferRef* out) {
  if (out == nullptr) {
    return kReturnInvalidArgument;
  }
  *out = nullptr;
  Layout layout;
  if (const CVReturn status = layout_of(width, height, format, attributes.bytes_per_row, &layout);
      status != kReturnSuccess) {
    return status;
  }
  *out = new PixelBuffer(width, height, format, std::move(layout.planes), Storage::fresh(layout.bytes),
                         attributes.surface_backed);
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

StorageMark storage_mark(PixelBufferRef buffer) noexcept {
  return buffer == nullptr ? StorageMark{} : buffer->storage_mark();
}

std::uint64_t new_picture_source() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void note_picture(PixelBufferRef buffer, PictureNote note) {
  if (buffer != nullptr) buffer->set_note(std::move(note));
}

std::optional<PictureNote> picture_note(PixelBufferRef buffer) {
  return buffer == nullptr ? std::nullopt : buffer->note();
}

std::optional<std::vector<RowBand>> rows_changed_since(const PictureNote& note, std::uint64_t held) {
  if (note.source == 0 || held > note.picture) return std::nullopt;
  std::vector<RowBand> rows;
  if (held == note.picture) return rows;
  // Every step after `held` up to the note's picture must be there.
  std::uint64_t expected = held + 1;
  for (const auto& step : note.steps) {
    if (step.picture <= held) continue;
    if (step.picture != expected || step.whole) return std::nullopt;
    rows.insert(rows.end(), step.rows.begin(), step.rows.end());
    ++expected;
  }
  if (expected != note.picture + 1) return std::nullopt;
  return rows;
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
    : width_(width), height_(height), format_(format), shared_(std::make_shared<Shared>()) {
  shared_->free.reserve(kMaxFree);
  shared_->layout_status = layout_of(width, height, format, 0, &shared_->layout);
}

CVReturn PixelBufferPool::create_pixel_buffer(PixelBufferRef* out) const {
  if (shared_ == nullptr) {
    return create(width_, height_, format_, {.surface_backed = true}, out);
  }
  if (out == nullptr) {
    return kReturnInvalidArgument;
  }
  *out = nullptr;
  if (shared_->layout_status != kReturnSuccess) {
    return shared_->layout_status;
  }
  *out = new PixelBuffer(width_, height_, format_, shared_->layout.planes, shared_->take(), true, shared_);
  return kReturnSuccess;
}

std::size_t PixelBufferPool::in_use() const noexcept {
  return shared_ == nullptr ? 0 : shared_->in_use.load(std::memory_order_relaxed);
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

std::size_t pooled_storage(const PixelBufferPool& pool) noexcept {
  const auto& shared = pool.shared_;
  if (shared == nullptr) {
    return 0;
  }
  std::lock_guard guard(shared->mutex);
  return shared->free.size();
}

}  // namespace testing
}  // namespace platform::mac::corevideo
