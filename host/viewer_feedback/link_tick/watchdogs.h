// Two small pieces of a session's link-estimator state.
//
// `SessionWatchdogs` reaps a session whose viewer stopped acknowledging data
// for a sustained time, or whose tab stopped painting while frames keep
// flowing to it, so a dead viewer does not hold a capture chain and
// bandwidth. It is polled once per full pass.
//
// `ChromaGate` is the start-up gate of the 4:4:4 chroma enhancement on
// data-channel sessions, built from two switches read at every `make`.
//
//   SessionWatchdogs dogs(painted.load());
//   if (auto why = dogs.poll({painted_age_us, undelivered_ms}, rfid, painted, reaped)) co_return Reaped{*why};
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavric_host::link_tick {

// The two ages of the pass's link estimate the watchdogs judge.
struct WatchdogAges {
  std::uint64_t painted_age_us = 0;  // since the viewer last painted
  std::uint64_t undelivered_ms = 0;  // of the oldest unit the viewer has not acknowledged
};

inline constexpr std::uint64_t kAckStallMs = 10'000;
inline constexpr std::uint64_t kPaintStallUs = 60'000'999;
inline constexpr std::uint32_t kStallPolls = 3;

class SessionWatchdogs {
 public:
  // `painted` is the forced-key counter's value when the owner starts.
  explicit SessionWatchdogs(std::uint32_t painted) noexcept : last_frame_count_(painted) {}

  // None, or the reason to reap (static text); on a reason `reaped` is set.
  // `painted` is read once.
  std::optional<std::string_view> poll(const WatchdogAges& ages, std::uint32_t rfid,
                                       const std::atomic<std::uint32_t>& painted, std::atomic<bool>& reaped);

  std::uint32_t ack_stalls() const noexcept { return ack_stalls_; }
  std::uint32_t paint_stalls() const noexcept { return paint_stalls_; }

 private:
  std::uint32_t ack_stalls_ = 0;
  std::uint32_t paint_stalls_ = 0;
  std::uint32_t last_frame_count_ = 0;
};

inline constexpr std::uint32_t kChromaFramesDefault = 30;
inline constexpr std::uint64_t kChromaFreshMsDefault = 1'000;

struct ChromaGate {
  std::uint32_t state = 0;  // 0: waiting
  std::uint32_t baseline = 0;
  std::uint64_t fresh_ms = kChromaFreshMsDefault;
  std::uint32_t frames_required = kChromaFramesDefault;
  std::uint32_t baseline_floor = 0;

  // Reads TAVRIC_DC_STARTUP_CHROMA_FRESH_MS and TAVRIC_DC_STARTUP_CHROMA_FRAMES
  // now; a value that is not a plain decimal number of the field's width
  // (an optional leading "+" allowed) gives the default.
  static ChromaGate make();
};

// A switch's decimal value: an optional leading "+", then digits only, no
// larger than `max`. None for anything else (empty, a sign alone, "-1",
// other characters, overflow).
std::optional<std::uint64_t> parse_decimal_switch(std::string_view text, std::uint64_t max) noexcept;

}  // namespace tavric_host::link_tick
