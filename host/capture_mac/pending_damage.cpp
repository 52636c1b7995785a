/*
 * Clips each sample's rectangles to the picture and gathers them until take() hands the record
 * over and leaves an empty, non-full one behind. Once a sample sets full, note() ignores later
 * samples until that reset, so rects stays empty.
 */
#include "host/capture_mac/pending_damage.h"

#include <algorithm>
#include <utility>

namespace tavric_host::capture_mac::cadence {

std::optional<media_core::frame::DamageRect> clamp_rect(const media_core::frame::DamageRect& r, std::uint32_t width,
                                                        std::uint32_t height) {
  if (r.x >= width || r.y >= height) return std::nullopt;
  // 64-bit ends: x + width may overflow 32 bits on a corrupt sample.
  const std::uint64_t right = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width);
  const std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, height);
  if (right <= r.x || bottom <= r.y) return std::nullopt;
  // Both ends are capped at the picture's 32-bit sides, so the casts lose nothing: x 1900 with
  // width 100 in a 1920-wide picture gives 20.
  return media_core::frame::DamageRect{r.x, r.y, static_cast<std::uint32_t>(right - r.x),
                                       static_cast<std::uint32_t>(bottom - r.y)};
}

void PendingDamage::note(std::optional<std::span<const media_core::frame::DamageRect>> sample, std::uint32_t width,
                         std::uint32_t height) {
  if (full) return;
  if (!sample || sample->empty() || sample->size() > MAX_RECTS) {
    full = true;
    rects.clear();
    return;
  }
  for (const auto& r : *sample) {
    if (auto clamped = clamp_rect(r, width, height)) rects.push_back(*clamped);
  }
  // Checked after the whole sample, so 512 rectangles are kept and 513 collapse to full.
  if (rects.size() > PENDING_DAMAGE_LIMIT) {
    full = true;
    rects.clear();
  }
}

PendingDamage PendingDamage::take() { return std::exchange(*this, PendingDamage{}); }

}  // namespace tavric_host::capture_mac::cadence
