// The lease probe: the RPC runtime asks it whether the lease behind a held
// resource is still live. The probe itself marks a lease expired (code 3)
// the first time it finds the holder clock at or past the deadline, or
// without a reading, and wakes one waiting task; a terminal code never
// changes back.
//
//   auto shared = std::make_shared<lease::Shared>(clock, Reading{deadline_s, 0});
//   LeaseProbe probe(shared);
//   if (probe.status() != 0) { /* ended: 3 expired, or the holder's code */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/notify.h"

namespace velid_transport_core::lease {

inline constexpr std::uint8_t kLive = 255;
inline constexpr std::uint8_t kExpired = 3;

namespace clock {

struct Reading {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Reading&, const Reading&) = default;
};

// The lease holder's time base.
class HolderClock {
 public:
  virtual ~HolderClock() = default;
  virtual std::optional<Reading> now() const = 0;
};

}  // namespace clock

struct HolderState {
  clock::Reading deadline;
  std::optional<std::uint8_t> terminal;
};

class Shared {
 public:
  Shared(std::shared_ptr<const clock::HolderClock> clock, clock::Reading deadline)
      : clock_(std::move(clock)), state_{deadline, std::nullopt} {}

  // 255 while live, else the terminal code (marking the lease expired when
  // its deadline has come).
  std::uint8_t live_terminal();
  // The holder ends the lease with its own code; the first terminal code stays.
  void terminate(std::uint8_t code);
  // Woken once per expiry the probe detects.
  platform::runtime::Notify& notifier() { return notify_; }

 private:
  std::shared_ptr<const clock::HolderClock> clock_;
  std::mutex mu_;
  HolderState state_;
  platform::runtime::Notify notify_;
};

// Who holds a resource lease, as a grantor answered: the holder (none when
// nobody does), the time left when the grantor gave one, and the epoch.
struct LeaseSnapshot {
  std::string resource;
  std::optional<std::string> holder;
  std::optional<std::chrono::nanoseconds> remaining;
  std::int64_t epoch = 0;
  bool held = false;
  friend bool operator==(const LeaseSnapshot&, const LeaseSnapshot&) = default;
};

class LeaseProbe {
 public:
  explicit LeaseProbe(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // 0 while live, otherwise the terminal code.
  std::uint8_t status() const {
    const std::uint8_t code = shared_->live_terminal();
    return code == kLive ? 0 : code;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velid_transport_core::lease
