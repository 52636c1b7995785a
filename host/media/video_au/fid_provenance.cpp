/*
 * Remembers which generation each frame id was reserved under until `resolve` hands it back or
 * `discard` drops it. A growing order number marks age, so entries nobody collects are evicted
 * oldest first.
 */
#include "host/media/video_au/fid_provenance.h"

namespace tavric_host::video_au {

void FidProvenance::reserve(std::uint32_t fid, std::uint64_t generation) {
  std::lock_guard guard(mutex_);
  while (entries_.size() > kBound) {
    evict_oldest();
  }
  entries_.insert_or_assign(fid, Entry{generation, next_order_++});
}

// Works once per reservation: a second call for the same id answers 0, as an unknown id does.
std::uint64_t FidProvenance::resolve(std::uint32_t fid) {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(fid);
  if (it == entries_.end()) {
    return 0;
  }
  const std::uint64_t generation = it->second.generation;
  entries_.erase(it);
  return generation;
}

void FidProvenance::discard(std::uint32_t fid) {
  std::lock_guard guard(mutex_);
  entries_.erase(fid);
}

std::size_t FidProvenance::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

// The caller holds `mutex_`, and the map must not be empty, since erasing `end()` is undefined.
void FidProvenance::evict_oldest() {
  // Only reached when the encoder lost outputs; a linear scan of 257 entries is cheap.
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.order < oldest->second.order) {
      oldest = it;
    }
  }
  entries_.erase(oldest);
}

}  // namespace tavric_host::video_au
