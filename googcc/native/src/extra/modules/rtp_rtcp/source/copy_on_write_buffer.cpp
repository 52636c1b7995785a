/*
 * Gives a buffer its own storage before a write, so that others sharing the old storage keep their
 * bytes.
 */
#include "googcc/native/src/extra/modules/rtp_rtcp/source/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>

namespace webrtc {

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity) : size_(size) {
  capacity = std::max(size, capacity);
  if (capacity > 0) storage_ = std::make_shared<Storage>(Storage{std::vector<uint8_t>(capacity, 0)});
}

uint8_t* CopyOnWriteBuffer::MutableData() {
  UnshareAndEnsureCapacity(capacity());
  return storage_ ? storage_->bytes.data() + offset_ : nullptr;
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  // Shrinking only narrows this view, so the storage can stay shared; growing needs a private
  // copy.
  if (size > size_) UnshareAndEnsureCapacity(std::max(capacity(), size));
  size_ = size;
}

void CopyOnWriteBuffer::UnshareAndEnsureCapacity(size_t new_capacity) {
  if (storage_ && storage_.use_count() == 1 && capacity() >= new_capacity) return;
  if (new_capacity == 0 && !storage_) return;
  auto fresh = std::make_shared<Storage>(Storage{std::vector<uint8_t>(std::max(new_capacity, size_), 0)});
  // Only the visible bytes are copied, to the front of the new storage, hence the offset of zero
  // below.
  if (storage_ && size_ > 0) std::memcpy(fresh->bytes.data(), storage_->bytes.data() + offset_, size_);
  storage_ = std::move(fresh);
  offset_ = 0;
}

}  // namespace webrtc
