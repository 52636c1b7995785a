// Bandwidth-discovery padding of a native session, spent under the video
// allowance the congestion controller published. One shared `Epoch` per
// allowance is the Work's current discovery epoch: the release owner reserves
// discovery bytes while the allowance is current and before its `starts`,
// may move an untouched reservation to a newer allowance of the same video
// scope, and takes the bytes packet by packet from `starts` until `cutoff`
// (`starts` + 2 s), within a share that shrinks when the pacer rate falls
// below the rate it reserved at. A source admission seals the epoch of its
// allowance; the plan publication binds the epoch once to its native receipt,
// and no packet is permitted before that.
//
//   auto r = discovery::reserve_discovery(work, 9'600, now, quote);
//   if (r->permits(now)) auto p = r->packet(1'200, now);
//
// Every refusal is silent (none or false) and written as a timeline row.
// Timeline roots: the Work's for reservation and retarget, the epoch
// allowance's for the other checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/optional_reservation.h"

namespace tavric_host::native_source_work::discovery {

inline constexpr Duration kSpendWindow = std::chrono::seconds(2);

struct Epoch {
  ladder_alloc::network::NativeVideoAllowance allowance;
  std::shared_ptr<ladder_alloc::network::VideoScope> authority;
  std::uint64_t payment_serial = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t rate_bps = 1;
  std::atomic<std::uint64_t> spent_bytes{0};
  NativeReceipt receipt;  // set once, under the Work's mutex
  std::atomic<bool> live{false};

  Instant observed() const { return allowance.grant.valid_from; }
  Instant starts() const { return allowance.grant.valid_until; }
};

struct Diagnostic {
  std::uint64_t payment_serial = 0;
  std::uint64_t authority_serial = 0;
  bool authority_current = false;
  bool epoch_live = false;
  Instant observed{};
  Instant starts{};
  Instant cutoff{};
  std::uint64_t total_bytes = 0;
  std::uint64_t spent_bytes = 0;
  bool current_epoch = false;
  std::optional<std::uint64_t> bound_serial;
  std::optional<Instant> owner_cap;
};

// The limit a reservation's quote or retarget gives for the Work's total at
// `now`; the caller binds its own admission budget into it.
using Quote = std::function<std::optional<std::uint64_t>(Instant now, const Snapshot& snapshot)>;

class Reservation {
 public:
  Reservation(Reservation&&) noexcept = default;
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  const std::shared_ptr<Epoch>& epoch() const noexcept { return epoch_; }
  Instant starts() const noexcept { return starts_; }
  Instant cutoff() const noexcept { return cutoff_; }
  std::uint64_t remaining() const { return optional_ ? optional_->remaining() : 0; }

  // Moves the untouched reservation to the Work's newer allowance of the
  // same video scope; `limit` is the retarget limit of the caller's budget.
  bool retarget(Instant now, std::optional<std::uint64_t> in_flight, const Quote& limit);
  bool permits(Instant now) const;
  std::optional<Packet> packet(std::uint64_t bytes, Instant now);
  // The shared check the padding template runs before each discovery packet
  // of `source`; answers false once the reservation is gone.
  std::function<bool()> admission(std::uint64_t source) const;
  bool owner_current(Instant now) const;
  std::optional<std::uint64_t> bound_source() const;

 private:
  friend std::optional<Reservation> reserve_discovery(const Work&, std::uint64_t, Instant, const Quote&);
  Reservation(Work work, std::shared_ptr<Epoch> epoch, OptionalReservation optional);
  void release() noexcept;

  Work work_;
  std::shared_ptr<Epoch> epoch_;
  std::optional<OptionalReservation> optional_;
  Instant starts_{};
  Instant cutoff_{};
};

std::optional<Reservation> reserve_discovery(const Work& work, std::uint64_t bytes, Instant now, const Quote& quote);
// The reserved bytes of the current epoch when it is of `allowance`'s
// authority; otherwise 0, after sealing a newer allowance's epoch.
std::uint64_t seal_discovery_epoch(const Work& work, const ladder_alloc::network::NativeVideoAllowance& allowance);
std::optional<Diagnostic> discovery_diagnostic(const Work& work);
// Binds the current epoch to the published plan's receipt, once.
bool bind_receipt(const Work& work, const NativeReceipt& receipt);

}  // namespace tavric_host::native_source_work::discovery
