// Secondary traffic (data-channel units sent beside the video) in a native
// session's ledger. A carrier write plan becomes an accepted unit with a
// size, a deadline and a rate window; each message of it is prepared (its
// fragment costs reserved against the lane's and the secondary class's byte
// budgets over the window), then committed into fragments, one per packet,
// which may be re-priced and leave the ledger when dropped.
//
//   auto unit = secondary::accept_secondary_unit(work, lane, 4'000, deadline, 1s, now);
//   auto message = unit->prepare_message(1'000, {600, 500}, now);
//   auto fragments = secondary::PreparedMessage::commit(std::move(*message), {600, 500}, now);
//
// Lock order: a unit's mutex before its Work's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/optional_reservation.h"

namespace tavric_host::native_source_work::secondary {

using LaneDescriptor = std::array<std::uint8_t, 40>;
using LaneKey = std::pair<std::uint32_t, std::uint32_t>;

inline constexpr std::uint64_t kMaxUnitBytes = 16'777'216;
inline constexpr std::uint64_t kMaxMessageBytes = 16'384;

// The lane key carried in a descriptor's last two 32-bit words (bytes 32-39).
LaneKey lane_key(const LaneDescriptor& lane);
// An allowance's lane key and rate.
LaneKey lane_key(const ladder_alloc::network::NativeSecondaryAllowance& allowance);
inline std::uint64_t lane_rate(const ladder_alloc::network::NativeSecondaryAllowance& a) { return a.secondary_ip_bps; }

struct Allocation {
  std::vector<ladder_alloc::network::NativeSecondaryAllowance> allowances;
  std::uint64_t secondary_rate_bps = 0;
  bool operator==(const Allocation&) const = default;
};

// Replaces the State's secondary allocation (the caller holds the Work's
// mutex); true when it changed.
bool set_allocation_locked(State& state, std::optional<Allocation> allocation);

// ⌈rate × window_ns ÷ 8,000,000,000⌉; none above 64 bits.
std::optional<std::uint64_t> budget_bytes(std::uint64_t rate_bps, Duration window);

class PreparedMessage;

class Unit : public std::enable_shared_from_this<Unit> {
 public:
  Unit(LaneDescriptor lane, ladder_alloc::network::NativeSecondaryAllowance allowance, Instant deadline,
       Duration window, Work work, std::uint64_t size)
      : lane_(lane),
        allowance_(std::move(allowance)),
        deadline_(deadline),
        window_(window),
        work_(std::move(work)),
        remaining_(size) {}

  const LaneDescriptor& lane() const noexcept { return lane_; }
  std::uint64_t remaining() const;

  std::optional<PreparedMessage> prepare_message(std::uint64_t message_bytes,
                                                 const std::vector<std::uint64_t>& fragment_costs, Instant now);
  void cancel();

 private:
  friend class PreparedMessage;
  // (lane rate, class rate) under the Work's mutex; none when not servable.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rates_locked(const State& s, Instant t) const;

  LaneDescriptor lane_;
  ladder_alloc::network::NativeSecondaryAllowance allowance_;
  Instant deadline_;
  Duration window_;
  Work work_;
  mutable std::mutex mutex_;
  std::uint64_t remaining_;
  bool cancelled_ = false;
};

using AcceptedUnit = std::shared_ptr<Unit>;

// One packet's bytes, also counted in the Work's secondary custody.
class Fragment {
 public:
  explicit Fragment(Packet packet) : packet_(std::move(packet)) {}
  Fragment(Fragment&&) noexcept = default;
  Fragment& operator=(Fragment&& o) noexcept;
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;
  ~Fragment();

  std::uint64_t cost() const noexcept { return packet_ ? packet_->cost() : 0; }
  std::expected<void, std::string_view> bind_cost(std::uint64_t cost);

 private:
  void release() noexcept;
  std::optional<Packet> packet_;
};

class PreparedMessage {
 public:
  PreparedMessage(PreparedMessage&& o) noexcept;
  PreparedMessage& operator=(PreparedMessage&& o) noexcept;
  PreparedMessage(const PreparedMessage&) = delete;
  PreparedMessage& operator=(const PreparedMessage&) = delete;
  ~PreparedMessage();

  std::uint64_t prepared_bytes() const noexcept { return prepared_bytes_; }
  // The fragments, one per cost in the order prepared; a refused message is
  // dropped, which returns its bytes.
  static std::optional<std::vector<Fragment>> commit(PreparedMessage message,
                                                     const std::vector<std::uint64_t>& fragment_costs, Instant now);

 private:
  friend class Unit;
  PreparedMessage(std::vector<std::uint64_t> costs, OptionalReservation reservation, std::shared_ptr<Unit> unit,
                  std::uint64_t message_bytes, std::uint64_t prepared_bytes)
      : fragment_costs_(std::move(costs)),
        reservation_(std::move(reservation)),
        unit_(std::move(unit)),
        message_bytes_(message_bytes),
        prepared_bytes_(prepared_bytes) {}
  void release() noexcept;

  std::vector<std::uint64_t> fragment_costs_;
  std::optional<OptionalReservation> reservation_;
  std::shared_ptr<Unit> unit_;
  std::uint64_t message_bytes_ = 0;
  std::uint64_t prepared_bytes_ = 0;
  bool committed_ = false;
};

std::optional<AcceptedUnit> accept_secondary_unit(const Work& work, const LaneDescriptor& lane, std::uint64_t size,
                                                  Instant deadline, Duration window, Instant now);

}  // namespace tavric_host::native_source_work::secondary
