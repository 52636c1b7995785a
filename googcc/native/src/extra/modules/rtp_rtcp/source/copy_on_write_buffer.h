// A byte buffer whose copies share storage until one of them writes: the
// writer first takes a private copy. Reference counts are atomic, so copies
// may be released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {

class CopyOnWriteBuffer {
 public:
  CopyOnWriteBuffer() = default;
  // `size` bytes (zeroed), in storage of exactly that capacity.
  explicit CopyOnWriteBuffer(size_t size) : CopyOnWriteBuffer(size, size) {}
  CopyOnWriteBuffer(size_t size, size_t capacity);

  const uint8_t* cdata() const { return storage_ ? storage_->bytes.data() + offset_ : nullptr; }
  // Unshares first.
  uint8_t* MutableData();
  size_t size() const { return size_; }
  // Bytes available from the offset on.
  size_t capacity() const { return storage_ ? storage_->bytes.size() - offset_ : 0; }
  // Grows the capacity to at least `size` when needed, then sets the size.
  void SetSize(size_t size);
  void UnshareAndEnsureCapacity(size_t new_capacity);
  bool IsShared() const { return storage_ && storage_.use_count() > 1; }

 private:
  struct Storage {
    std::vector<uint8_t> bytes;  // size() is the capacity
  };

  std::shared_ptr<Storage> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace webrtc
