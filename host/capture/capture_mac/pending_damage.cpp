#include "host/capture/capture_mac/pending_damage.h"

#include "host/capture/capture_mac/sck_broadcast.h"

#include <utility>

namespace tavric_host::capture_mac::cadence {

void PendingDamage::note(std::optional<std::span<const platform::mac::corevideo::DirtyRect>> sample,
                         std::uint32_t width, std::uint32_t height) {
  if (full) return;
  if (!sample || sample->empty() || sample->size() > MAX_RECTS) {
    full = true;
    rects.clear();
    return;
  }
  for (const auto& r : *sample) {
    if (auto clamped = sck_broadcast::clamp_rect(r.x, r.y, r.width, r.height, width, height)) {
      rects.push_back(*clamped);
    }
  }
  if (rects.size() > PENDING_DAMAGE_LIMIT) {
    full = true;
    rects.clear();
  }
}

PendingDamage PendingDamage::take() { return std::exchange(*this, PendingDamage{}); }

}  // namespace tavric_host::capture_mac::cadence
