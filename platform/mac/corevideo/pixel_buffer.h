// Pixel buffers in the shape the capture and encoder code expects of CoreVideo.
//
// A buffer is a reference-counted object handed around as a raw `PixelBufferRef`
// (the creator holds one reference; `retain` and `release` are thread-safe on
// any thread). Its bytes are reachable only between `lock_base_address` and the
// matching `unlock_base_address`, so a caller that forgets the lock reads a null
// address instead of pixels. Buffers made by a pool, or asked to be
// surface-backed, carry a `Surface` with a process-unique id.
//
// A pool recycles: when the last reference to one of its buffers goes while
// the pool lives, the buffer's storage returns to the pool, and a later buffer
// reuses it as it was left (a pool buffer's bytes are undefined until
// written), so a stream of same-sized frames allocates and clears nothing.
//
// Tests script the failures the callers must survive: a lock that fails, a
// buffer whose base address is null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::mac::corevideo {

using OSType = std::uint32_t;
using CVReturn = std::int32_t;

inline constexpr CVReturn kReturnSuccess = 0;
inline constexpr CVReturn kReturnError = -6660;
inline constexpr CVReturn kReturnInvalidArgument = -6661;
inline constexpr CVReturn kReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kReturnUnlockMismatch = -6690;

// Four-character pixel format codes.
inline constexpr OSType kPixelFormat32BGRA = 0x42475241;                        // 'BGRA'
inline constexpr OSType kPixelFormat420YpCbCr8BiPlanarVideoRange = 0x34323076;  // '420v'
inline constexpr OSType kPixelFormat420YpCbCr8BiPlanarFullRange = 0x34323066;   // '420f'

// Lock flags: 0 locks for writing.
using LockFlags = std::uint64_t;
inline constexpr LockFlags kLockReadOnly = 1;

using SurfaceId = std::uint32_t;

// The shared-memory surface behind a buffer. Only its id is visible.
class Surface {
 public:
  explicit Surface(SurfaceId id) : id_(id) {}
  SurfaceId id() const noexcept { return id_; }

 private:
  SurfaceId id_;
};

struct PixelBufferAttributes {
  // Bytes per row of plane 0; 0 picks the natural row size rounded up to 64.
  std::size_t bytes_per_row = 0;
  bool surface_backed = false;
};

class PixelBuffer;
using PixelBufferRef = PixelBuffer*;

// Creates a buffer holding one reference for the caller.
CVReturn create(std::uint32_t width, std::uint32_t height, OSType format, const PixelBufferAttributes& attributes,
                PixelBufferRef* out);

// Adds a reference; returns the buffer. Null is ignored.
PixelBufferRef retain(PixelBufferRef buffer) noexcept;
// Drops a reference; the last one frees the buffer. Null is ignored.
void release(PixelBufferRef buffer) noexcept;
// Current reference count (0 for null). For diagnostics and tests.
std::uint64_t retain_count(PixelBufferRef buffer) noexcept;

CVReturn lock_base_address(PixelBufferRef buffer, LockFlags flags) noexcept;
CVReturn unlock_base_address(PixelBufferRef buffer, LockFlags flags) noexcept;

// Null unless the buffer is locked (or scripted to report null).
std::uint8_t* base_address(PixelBufferRef buffer) noexcept;
std::uint8_t* base_address_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept;

std::uint32_t width(PixelBufferRef buffer) noexcept;
std::uint32_t height(PixelBufferRef buffer) noexcept;
OSType pixel_format(PixelBufferRef buffer) noexcept;
std::size_t bytes_per_row(PixelBufferRef buffer) noexcept;
// 0 for a single-plane format.
std::size_t plane_count(PixelBufferRef buffer) noexcept;
std::size_t bytes_per_row_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept;
std::size_t height_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept;
std::size_t width_of_plane(PixelBufferRef buffer, std::size_t plane) noexcept;

// The bytes behind a buffer (`storage`, never 0 for a buffer and never
// reused, though a pool hands the same bytes to buffer after buffer) and how
// many write locks they have seen. Not CoreVideo's: a producer filling pooled
// buffers with the same picture compares a new buffer's mark with the one it
// recorded after its own last write to those bytes, and when they are equal
// the bytes still hold that picture, so only what changed since is copied.
struct StorageMark {
  std::uint64_t storage = 0;
  std::uint64_t writes = 0;
  friend bool operator==(const StorageMark&, const StorageMark&) = default;
};
StorageMark storage_mark(PixelBufferRef buffer) noexcept;

// Not CoreVideo's either: what the producer of a buffer's picture knows of
// how it came about, for a consumer that keeps the picture before it (an
// encoder comparing each picture with the last). `source` is the
// producer's own number (never 0, see new_picture_source), `picture` the
// picture's. `steps` are its last few pictures' changes, oldest first, the
// last one `picture`'s own: each the rows where that picture may differ
// from the one before it (all of them when `whole`). A note holds until
// the buffer's bytes are next locked for writing; after that none is read.
struct RowBand {
  std::uint32_t first = 0;
  std::uint32_t end = 0;  // one past the last row
  friend bool operator==(const RowBand&, const RowBand&) = default;
};
struct PictureStep {
  std::uint64_t picture = 0;
  bool whole = true;
  std::vector<RowBand> rows;
};
struct PictureNote {
  std::uint64_t source = 0;
  std::uint64_t picture = 0;
  std::vector<PictureStep> steps;
};
std::uint64_t new_picture_source() noexcept;
void note_picture(PixelBufferRef buffer, PictureNote note);
std::optional<PictureNote> picture_note(PixelBufferRef buffer);
// The rows where picture `note.picture` may differ from the same source's
// picture `held`: none when it is that picture; none at all (nullopt) when
// the note does not reach back that far, or a step between was whole.
std::optional<std::vector<RowBand>> rows_changed_since(const PictureNote& note, std::uint64_t held);

// The backing surface, null when the buffer has none. Borrowed.
const Surface* io_surface(PixelBufferRef buffer) noexcept;

// One reference owned by a C++ value: the usual way to hold a buffer.
class PixelBufferHandle {
 public:
  PixelBufferHandle() = default;
  // Adopts a reference the caller already owns.
  static PixelBufferHandle adopt(PixelBufferRef buffer) noexcept { return PixelBufferHandle(buffer); }
  // Takes a new reference.
  static PixelBufferHandle share(PixelBufferRef buffer) noexcept { return PixelBufferHandle(retain(buffer)); }

  PixelBufferHandle(const PixelBufferHandle& other) noexcept : ref_(retain(other.ref_)) {}
  PixelBufferHandle(PixelBufferHandle&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  PixelBufferHandle& operator=(PixelBufferHandle other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~PixelBufferHandle() { release(ref_); }

  PixelBufferRef get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

 private:
  explicit PixelBufferHandle(PixelBufferRef ref) noexcept : ref_(ref) {}
  PixelBufferRef ref_ = nullptr;
};

// Convenience for code that creates and owns a buffer in one step.
std::optional<PixelBufferHandle> make(std::uint32_t width, std::uint32_t height, OSType format,
                                      const PixelBufferAttributes& attributes = {});

class PixelBufferPool;
namespace testing {
std::size_t pooled_storage(const PixelBufferPool& pool) noexcept;
}  // namespace testing

// A pool of surface-backed buffers of one size and format. Copies share one
// pool (as references to it would); the storage of released buffers waits in
// a short free list for the next `create_pixel_buffer`, which does not clear
// it. Each buffer handed out is a new buffer with its own surface id and no
// lock or scripted state; buffers still out when the last copy of the pool
// goes free their storage themselves. Thread-safe.
class PixelBufferPool {
 public:
  // Released buffers kept for reuse; storage beyond this is freed.
  static constexpr std::size_t kMaxFree = 4;

  PixelBufferPool(std::uint32_t width, std::uint32_t height, OSType format);
  CVReturn create_pixel_buffer(PixelBufferRef* out) const;
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  OSType format() const noexcept { return format_; }
  // Buffers this pool made that are still alive (0 for a moved-from pool).
  std::size_t in_use() const noexcept;

  struct Shared;

 private:
  friend std::size_t testing::pooled_storage(const PixelBufferPool& pool) noexcept;

  std::uint32_t width_;
  std::uint32_t height_;
  OSType format_;
  // Null only in a moved-from pool, which then makes buffers without reuse.
  std::shared_ptr<Shared> shared_;
};

namespace testing {
// Scripted behaviour of one buffer.
void set_lock_fails(PixelBufferRef buffer, bool fails) noexcept;
void set_null_base_address(PixelBufferRef buffer, bool null) noexcept;
// Number of locks held now (read-only and writing together).
std::uint32_t lock_count(PixelBufferRef buffer) noexcept;
// Locks ever taken for writing.
std::uint64_t write_locks_taken(PixelBufferRef buffer) noexcept;
// Buffers alive in the process; lets tests see that nothing leaked. Storage
// waiting in a pool's free list is not a buffer.
std::uint64_t live_buffers() noexcept;
// Storage a pool holds for reuse now.
std::size_t pooled_storage(const PixelBufferPool& pool) noexcept;
}  // namespace testing

}  // namespace platform::mac::corevideo
