#include "host/policy/native_source_admission/source_admission.h"

#include <algorithm>

namespace tavric_host::native_source_admission {

std::chrono::microseconds estimated_frame_interval(std::uint32_t fps_cap) noexcept {
  const std::uint32_t fps = fps_cap == 0 ? 60 : std::min<std::uint32_t>(fps_cap, 120);
  return std::chrono::microseconds(1'000'000 / fps);
}

}  // namespace tavric_host::native_source_admission
