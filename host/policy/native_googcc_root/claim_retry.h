// The retry window of an idle source's recovery custody. A key frame the
// viewer reports as presented opens a 15-second window in which a refused
// claim of new custody is only counted (the next reply tries again); a
// refusal outside the window, or once it has run out, makes idle recovery
// terminal for the session.
//
//   ClaimRetry retry(timeline_root);
//   retry.presented(presented_at);                    // window open until +15 s
//   if (auto go_on = retry.refused(now); !go_on) return go_on;   // terminal
//   retry.acquired(serial);                           // custody held again
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"

namespace tavric_host::native_googcc_root {

inline constexpr std::chrono::seconds kClaimRetryWindow{15};

class ClaimRetry {
 public:
  using Instant = platform::runtime::Instant;
  explicit ClaimRetry(std::uint64_t timeline_root) : timeline_root_(timeline_root) {}

  // A key of the held custody was presented at `at`.
  void presented(Instant at);
  // Refusals are only counted while this holds.
  bool window_open(Instant now) const noexcept;
  // A claim was refused at `now`: counted inside the window, terminal outside.
  std::expected<void, std::string> refused(Instant now);
  // A claim succeeded; the window closes.
  void acquired(std::uint64_t serial);
  // Idle recovery is no longer required.
  void clear() noexcept;
  // The terminal check before service is requested.
  std::expected<void, std::string> check_not_terminal() const;

  // Custody could not be served: idle recovery stays terminal for the session.
  void mark_terminal() noexcept { terminal_ = true; }

  bool terminal() const noexcept { return terminal_; }
  std::uint64_t timeline_root() const noexcept { return timeline_root_; }
  std::uint32_t refusals() const noexcept { return refusals_; }
  std::optional<Instant> retry_until() const noexcept { return retry_until_; }

 private:
  std::uint64_t timeline_root_;
  std::optional<Instant> retry_until_;
  std::uint32_t refusals_ = 0;
  bool terminal_ = false;
};

}  // namespace tavric_host::native_googcc_root
