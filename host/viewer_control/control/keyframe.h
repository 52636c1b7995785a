// Key-frame requests from viewers: the host's rate of key frames per stream
// (every session of the host shares one gate, which the composition builds
// and hands to each session, so two viewers asking within 250 ms get one key
// frame), the per-stream admission of a request, and the strict number forms
// the requests carry.
//
//   auto gate = std::make_shared<KeyframeRequestGate>();   // one for the host's sessions
//   if (request_primary_keyframe(*gate, *seen_visible, now_us)) { ... }  // raised the flag
//
// Times are wall-clock microseconds handed in by the caller, so tests run in
// virtual time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tavric_host::control {

// Requests closer together than this coalesce.
inline constexpr std::uint64_t kKeyframeSpacingUs = 250'000;

class KeyframeRequestGate {
 public:
  // Stream 0: true when the last accepted request is at least 250 ms old and
  // this caller won the race to record `now_us`. A clock that stepped back
  // counts as time passed, so a wall-clock correction cannot block key frames
  // for the length of the step.
  bool try_primary(std::uint64_t now_us);
  // Any other stream. When the map holds more than one entry, streams for
  // which `registered` is false are dropped first.
  bool try_secondary(std::uint32_t sid, std::uint64_t now_us, const std::function<bool(std::uint32_t)>& registered);
  std::size_t secondary_entries() const;

 private:
  std::atomic<std::uint64_t> last_primary_us_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::uint64_t> last_by_sid_;
};

// Stream 0 without a recovery actor: raises `seen_visible` and logs when the
// gate accepts; logs the coalescing otherwise. Answers whether it accepted.
bool request_primary_keyframe(KeyframeRequestGate& gate, std::atomic<bool>& seen_visible, std::uint64_t now_us);

enum class KeyRequestRefusal : std::uint8_t { key_in_delivery, too_soon };

// One stream's own admission of a request: refused while a key is in
// delivery or within 250 ms of its last request, unless a recovery episode
// is open. Accepting records `now_us` in `last_request_us`.
std::expected<void, KeyRequestRefusal> admit_stream_keyframe_request(bool key_in_delivery, bool episode_open,
                                                                     std::optional<std::uint64_t>& last_request_us,
                                                                     std::uint64_t now_us);

// An enhancement recovery token: one or more decimal digits, an optional
// leading "+", fitting in a u64.
std::optional<std::uint64_t> parse_recovery_token(std::string_view text);
// A wire generation in canonical decimal form (prints back to the same
// text: no sign, no leading zero).
std::optional<std::uint64_t> parse_canonical_u64(std::string_view text);

}  // namespace tavric_host::control
