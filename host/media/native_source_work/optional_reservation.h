// Bytes of optional native-path work (padding, probes, discovery, prepared
// secondary messages) held in a Work's ledger before their packets exist, so
// that `total` already covers them when the pacer decides what to release.
// The holder turns reserved bytes into packets, consumes them, or gives the
// rest back by dropping the reservation.
//
//   auto r = work.reserve_optional(2'400, [](const Snapshot& s) { return limit(s); });
//   auto p = reserve->packet(1'200);       // future −1,200; total unchanged
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_work {

class OptionalReservation {
 public:
  // `quote` gives the limit of the Work's total after the reservation.
  static std::optional<OptionalReservation> reserve(
      const Work& work, std::uint64_t bytes, const std::function<std::optional<std::uint64_t>(const Snapshot&)>& quote);
  // Counts `bytes` already added to the state's total (and future when
  // `for_future`); the caller holds the Work's mutex.
  static OptionalReservation adopt_locked(Work work, std::uint64_t bytes, std::uint64_t trace, bool for_future);

  OptionalReservation(OptionalReservation&& o) noexcept;
  OptionalReservation& operator=(OptionalReservation&& o) noexcept;
  OptionalReservation(const OptionalReservation&) = delete;
  OptionalReservation& operator=(const OptionalReservation&) = delete;
  ~OptionalReservation();

  std::uint64_t remaining() const noexcept { return remaining_; }
  const Work& work() const noexcept { return *work_; }
  std::optional<Packet> packet(std::uint64_t bytes);
  bool consume_existing(std::uint64_t bytes);
  // Under the caller's hold of the Work's mutex: `packet` without the lock.
  std::optional<Packet> packet_locked(State& state, std::uint64_t bytes, std::uint8_t* reason = nullptr);

 private:
  OptionalReservation(Work work, std::uint64_t remaining, std::uint64_t trace, bool for_future)
      : work_(std::move(work)), remaining_(remaining), trace_(trace), for_future_(for_future) {}
  void release() noexcept;
  std::optional<Work> work_;
  std::uint64_t remaining_ = 0;
  std::uint64_t trace_ = 0;  // 0: none
  bool for_future_ = true;
};

}  // namespace tavric_host::native_source_work
