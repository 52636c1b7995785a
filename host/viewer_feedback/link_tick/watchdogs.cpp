/*
 * Decides on each poll whether a session's viewer is dead, and reads the start-up switches of the
 * chroma gate from the environment. Both stall counters live on in the watchdog object between
 * polls, so a reap needs an unbroken run of bad polls. The acknowledgement check runs first and
 * ends the poll when it fires.
 */
#include "host/viewer_feedback/link_tick/watchdogs.h"

#include <limits>

#include "host/viewer_feedback/link_tick/tick_common.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::link_tick {
namespace {

// The type's own maximum is the parse limit, so the cast cannot cut a value off. Unset and
// malformed text both give the fallback.
template <typename T>
T switch_or(std::string_view name, T fallback) {
  const platform::env::Value v = platform::env::read(name);
  const auto text = v.text();
  if (!text) return fallback;
  const auto parsed = parse_decimal_switch(*text, std::numeric_limits<T>::max());
  return parsed ? static_cast<T>(*parsed) : fallback;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_switch(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot overflow: with max 4294967295 and value
    // 429496729, a digit 5 passes and a 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> SessionWatchdogs::poll(const WatchdogAges& ages, std::uint32_t rfid,
                                                       const std::atomic<std::uint32_t>& painted,
                                                       std::atomic<bool>& reaped) {
  ack_stalls_ = ages.undelivered_ms > kAckStallMs ? ack_stalls_ + 1 : 0;
  if (ack_stalls_ >= kStallPolls) {
    TAVRIC_WARN(kLogTarget, "ladder watchdog: client ACKs stalled — reaping session",
                {"undeliv_ms", ages.undelivered_ms}, {"rfid", rfid});
    reaped.store(true);
    return "client ACKs stalled";
  }
  const std::uint32_t counter = painted.load();
  const bool moved = counter != last_frame_count_;
  last_frame_count_ = counter;
  // A poll without counter movement clears the run even when the last paint is old, because an
  // idle stream gives the viewer nothing new to paint.
  paint_stalls_ = moved && ages.painted_age_us > kPaintStallUs ? paint_stalls_ + 1 : 0;
  if (paint_stalls_ >= kStallPolls) {
    TAVRIC_WARN(kLogTarget, "ladder watchdog: viewer not painting while frames flow (zombie tab) — reaping session",
                {"painted_ms", ages.painted_age_us / 1'000}, {"rfid", rfid});
    reaped.store(true);
    return "viewer not painting while frames flow";
  }
  return std::nullopt;
}

ChromaGate ChromaGate::make() {
  ChromaGate gate;
  gate.fresh_ms = switch_or<std::uint64_t>("TAVRIC_DC_STARTUP_CHROMA_FRESH_MS", kChromaFreshMsDefault);
  gate.frames_required = switch_or<std::uint32_t>("TAVRIC_DC_STARTUP_CHROMA_FRAMES", kChromaFramesDefault);
  return gate;
}

}  // namespace tavric_host::link_tick
