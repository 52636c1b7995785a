// The damage of frames skipped or coalesced before the next submission,
// carried to the next emitted access unit. Bounded: past the limits it
// degrades to full/unknown, which the viewer treats as "everything changed".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media-core/frame/frame.h"

namespace tavric_host::capture_mac::cadence {

// Most rectangles taken from one capture sample.
inline constexpr std::size_t MAX_RECTS = 64;
// More pending rectangles than this become full/unknown.
inline constexpr std::size_t PENDING_DAMAGE_LIMIT = 512;

// The part of `r` inside a width × height picture; none when nothing is left.
std::optional<media_core::frame::DamageRect> clamp_rect(const media_core::frame::DamageRect& r, std::uint32_t width,
                                                        std::uint32_t height);

struct PendingDamage {
  bool full = false;
  std::vector<media_core::frame::DamageRect> rects;

  // Folds one sample's damage in. No list, an empty list or more than
  // MAX_RECTS rectangles means the sample's damage is unknown.
  void note(std::optional<std::span<const media_core::frame::DamageRect>> sample, std::uint32_t width,
            std::uint32_t height);
  // Takes the accumulated damage for the unit being emitted.
  PendingDamage take();
};

}  // namespace tavric_host::capture_mac::cadence
