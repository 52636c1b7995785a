/*
 * Applies the loss-tail rule before passing on the caller's quote; without the dependency limit
 * the tail is not looked at.
 */
#include "host/media/native_source_work/discovery/admission.h"

namespace tavric_host::native_source_work::discovery {

std::optional<std::uint64_t> admission_quote(const Snapshot& snapshot, Instant now, const ObservedQuote& observed) {
  if (snapshot.dependency_limit) {
    if (snapshot.loss_tail_kind == kTailUnknown) return std::nullopt;
    std::uint32_t frames = 0;
    // The builtin reports wraparound, so a huge tail plus one unsent frame refuses instead of
    // counting as 0.
    if (snapshot.loss_tail_kind != kTailClean &&
        (__builtin_add_overflow(snapshot.loss_tail_count, snapshot.unsent_frames, &frames) ||
         frames > kCountedFrames)) {
      return std::nullopt;
    }
  }
  if (!observed) return std::nullopt;
  return observed(snapshot, now);
}

}  // namespace tavric_host::native_source_work::discovery
