/*
 * Counts references atomically and stops on overflow.
 */
#include "googcc/native/src/rtc_base/ref_counter.h"

#include <limits>

#include "googcc/native/src/rtc_base/checks.h"

namespace webrtc::webrtc_impl {

void RefCounter::IncRef() {
  const int previous = count_.fetch_add(1, std::memory_order_relaxed);
  GOOGCC_CHECK_LT(previous, std::numeric_limits<int>::max());
}

// fetch_sub returns the old count, so 1 means this call released the last reference.
bool RefCounter::DecRef() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

}  // namespace webrtc::webrtc_impl
