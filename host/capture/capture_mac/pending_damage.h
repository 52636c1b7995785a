// The damage of frames skipped or coalesced before the next submission,
// carried to the next emitted access unit. Bounded: past the limits it
// degrades to full/unknown, which the viewer treats as "everything changed".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media-core/frame/frame.h"
#include "platform/mac/corevideo/sample_buffer.h"

namespace tavric_host::capture_mac::cadence {

// Most rectangles taken from one capture sample.
inline constexpr std::size_t MAX_RECTS = 64;
// More pending rectangles than this become full/unknown.
inline constexpr std::size_t PENDING_DAMAGE_LIMIT = 512;

struct PendingDamage {
  bool full = false;
  std::vector<media_core::frame::DamageRect> rects;

  // Folds one sample's reported dirty rectangles in, clamped to the capture
  // size (those that clamp to nothing are dropped). No list, an empty list or
  // more than MAX_RECTS rectangles means the sample's damage is unknown.
  void note(std::optional<std::span<const platform::mac::corevideo::DirtyRect>> sample, std::uint32_t width,
            std::uint32_t height);
  // Takes the accumulated damage for the unit being emitted.
  PendingDamage take();
};

}  // namespace tavric_host::capture_mac::cadence
