/*
 * Decides which key-frame policy to ask for, which one a new encoder configuration gets, and
 * whether the running encoder can take that configuration live. Apart from the one process-wide
 * switch these are pure functions: the asked policy goes through creation_gop, and the resulting
 * configuration is then compared with the previous one by live_compatible.
 */
#include "host/capture/capture_mac/av1_gop.h"

#include <limits>

namespace tavric_host::capture_mac::av1 {

using av1_worker::GopPolicy;

// A value that is unset or not text yields an empty optional, which never equals "1".
bool native_av1_finite_gop_requested(const platform::env::Value& v) { return v.text() == "1"; }

bool adaptive_no_periodic_requested(const platform::env::Value& v) { return !v.is_set() || v.text() == "1"; }

namespace {
constinit platform::env::Switch<bool> kAdaptiveNoPeriodic("TAVRIC_ADAPTIVE_AV1_NO_PERIODIC_GOP",
                                                          adaptive_no_periodic_requested);
}  // namespace

const platform::env::Switch<bool>& adaptive_no_periodic_switch() { return kAdaptiveNoPeriodic; }

GopPolicy av1_worker_gop_with_game(const GopAsk& ask) {
  if (ask.game || (!ask.finite && !ask.adaptive)) return GopPolicy::default_policy();
  if (!ask.reservation) return ask.adaptive ? GopPolicy::adaptive_no_periodic() : GopPolicy::default_policy();
  if (!ask.finite) return GopPolicy::default_policy();
  // The product is formed in 64 bits so a huge rate cannot wrap. At 8 fps it is 240 frames, giving
  // a period of 239.
  const std::uint64_t frames = std::uint64_t{ask.fps == 0 ? 1 : ask.fps} * 30;
  // The period must fit a signed 32-bit value: 100,000,000 fps gives 3,000,000,000 frames, which
  // passes the first test and fails the second.
  if (frames > std::numeric_limits<std::uint32_t>::max() ||
      frames - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return GopPolicy::default_policy();
  }
  return GopPolicy::native_finite(*ask.reservation, static_cast<std::int32_t>(frames - 1));
}

GopPolicy creation_gop(const std::optional<GopConfig>& previous, std::uint32_t width, std::uint32_t height,
                       const GopPolicy& requested, bool live_rate) {
  // Stays empty for a first encoder or a changed size, so no earlier period is offered for
  // keeping.
  std::optional<av1_worker::CreationGop> same_size;
  if (previous && previous->width == width && previous->height == height) {
    same_size = av1_worker::CreationGop{previous->gop, previous->live_rate};
  }
  return av1_worker::keep_creation_gop(same_size, requested, live_rate);
}

bool live_compatible(const std::optional<GopConfig>& previous, const GopConfig& next) {
  if (!previous || !previous->live_rate || !next.live_rate || previous->gop != next.gop) return false;
  const auto slow = [](std::uint32_t fps) { return fps == 3 || fps == 5; };
  switch (next.gop.kind) {
    case GopPolicy::Kind::NativeFinite: return true;
    case GopPolicy::Kind::AdaptiveNoPeriodic: return slow(previous->fps) && slow(next.fps);
    case GopPolicy::Kind::Default: return false;
  }
  return false;
}

}  // namespace tavric_host::capture_mac::av1
