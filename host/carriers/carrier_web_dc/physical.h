// Physical byte accounting: every byte a data-channel write puts on the
// wire (SCTP, DTLS and the IP and transport headers below) is charged to the
// association's admission, per media unit and message for media, to the
// association as a whole for its own protocol bytes.
//
//   auto unit = work.physical_unit(owner_current, 0, plan, deadline, 150ms);   // per media unit
//   auto account = (*unit)->prepare(bytes, geometry, quotes);                  // per message
//   co_await write_with_custody(sctp, stream, 53, msg, true, {}, *account);   // charged per fragment
//
// A charge is made unarmed, armed once all of its message's charges are
// counted, may leave the pending queue, is repriced against the actual
// packet, and completes once with an outcome that lands in its class's
// statistics; dropped uncompleted it completes Dropped. Counters never wrap:
// an addition that would overflow refuses the operation, statistics
// saturate and set a sticky flag. Charges priced for a route that is no
// longer the selected one are not accountable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/custody.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/media_write.h"
#include "platform/runtime/clock.h"

namespace tavric_host::carrier_web_dc::physical {

// The largest DTLS record plus the largest path overhead.
inline constexpr std::uint64_t kMaxProtocolAttempt = 65548 + 107;

// Statistics class of a message charge by unit kind (0 to 3), and of the
// association's own attempts.
constexpr std::uint8_t message_class(std::uint8_t unit_kind) noexcept {
  constexpr std::uint8_t kClasses[4] = {0, 3, 2, 1};
  return unit_kind < 4 ? kClasses[unit_kind] : 0;
}
inline constexpr std::uint8_t kResendClass = 4;
inline constexpr std::uint8_t kProtocolClass = 5;

struct UnitInner;
using Unit = std::shared_ptr<UnitInner>;

// The unit of a committed media work: its route, deadline, plan and the
// bytes its messages may still take.
std::expected<std::optional<Unit>, carrier::LaneIoError> physical_unit(const WorkReservation& work,
                                                                       std::function<bool()> owner_current,
                                                                       std::uint8_t unit_kind,
                                                                       std::optional<carrier::MediaWritePlan> plan,
                                                                       platform::runtime::Instant deadline,
                                                                       platform::runtime::Duration latency_budget);

class MessageAccount;

struct UnitInner : std::enable_shared_from_this<UnitInner> {
  bool route_bound = false;
  std::uint64_t route = 0;
  platform::runtime::Instant deadline{};
  std::optional<carrier::MediaWritePlan> plan;
  std::shared_ptr<AssociationAdmission> admission;
  std::function<bool()> owner_current;
  std::uint8_t kind = 0;
  std::mutex mu;
  std::uint64_t remaining = 0;

  bool current() const;
  // Current in all but its route: the selected route moved since the unit
  // was priced, and nothing else retired it.
  bool only_route_moved() const;
  // One message's account, taking its bytes from the continuation.
  std::expected<std::shared_ptr<MessageAccount>, carrier::LaneIoError> prepare(
      std::uint64_t message_bytes, std::vector<custody::FragmentGeometry> geometry, std::vector<std::uint64_t> quotes);
  std::uint64_t continuation() {
    std::lock_guard lk(mu);
    return remaining;
  }
};

// Continuation bytes one prepared message took; given back unless consumed.
class Prepared {
 public:
  Prepared(Unit unit, std::uint64_t bytes) : unit_(std::move(unit)), bytes_(bytes) {}
  Prepared(Prepared&& o) noexcept : unit_(std::move(o.unit_)), bytes_(o.bytes_), consumed_(o.consumed_) {}
  Prepared& operator=(Prepared&&) = delete;
  ~Prepared();
  void consume() noexcept { consumed_ = true; }

 private:
  Unit unit_;
  std::uint64_t bytes_ = 0;
  bool consumed_ = false;
};

// The owner one prepared media message charges; consumed by its first
// reserve_message.
class MessageAccount final : public custody::Accounting {
 public:
  MessageAccount(Unit unit, std::vector<custody::FragmentGeometry> geometry, std::vector<std::uint64_t> quotes,
                 Prepared prepared);
  std::expected<std::vector<custody::ChargeBox>, custody::PrepareError> reserve_message(
      std::span<const custody::FragmentGeometry> geometry) override;
  std::expected<custody::ChargeBox, custody::PrepareError> independent_attempt(custody::AttemptKind kind,
                                                                               std::uint64_t bytes) override;

 private:
  struct PreparedState {
    std::vector<custody::FragmentGeometry> geometry;
    std::vector<std::uint64_t> quotes;
    Prepared prepared;
  };
  Unit unit_;
  std::mutex mu_;
  std::optional<PreparedState> state_;
};

// The association's own owner: protocol bytes and retransmissions of
// messages without a unit, bound to one route.
class ControlAccount final : public custody::Accounting {
 public:
  ControlAccount(std::uint64_t route, std::weak_ptr<AssociationAdmission> admission)
      : route_(route), admission_(std::move(admission)) {}
  std::expected<std::vector<custody::ChargeBox>, custody::PrepareError> reserve_message(
      std::span<const custody::FragmentGeometry> geometry) override;
  std::expected<custody::ChargeBox, custody::PrepareError> independent_attempt(custody::AttemptKind kind,
                                                                               std::uint64_t bytes) override;
  std::uint64_t route() const noexcept { return route_; }

 private:
  std::uint64_t route_ = 0;
  std::weak_ptr<AssociationAdmission> admission_;
};

class ChargeBlock;

class PhysicalCharge final : public custody::Charge {
 public:
  struct Init {
    bool route_bound = false;
    std::uint64_t route = 0;
    std::uint64_t bytes = 0;
    std::uint64_t user_bytes = 0;
    std::uint64_t generation = 0;
    bool required = false;
    bool armed = false;
    bool repriced = false;
    bool pressured = false;
    std::uint8_t route_kind = 2;
    std::uint8_t cls = 0;
  };
  PhysicalCharge(std::shared_ptr<AssociationAdmission> admission, Init init)
      : admission_(std::move(admission)), c_(init) {}
  ~PhysicalCharge() override { complete(custody::kDropped); }

  void leave_pending() override;
  custody::PriceResult reprice(std::uint64_t bytes) override;
  void complete(std::uint8_t outcome) override;

  void arm() noexcept { c_.armed = true; }
  std::uint64_t bytes() const noexcept { return c_.bytes; }
  bool required() const noexcept { return c_.required; }
  std::uint8_t route_kind() const noexcept { return c_.route_kind; }
  std::uint8_t charge_class() const noexcept { return c_.cls; }
  // "DcPhysicalCharge { bytes: N, required: B }"
  std::string debug() const;

 private:
  friend class ChargeBlock;
  void release() noexcept override;

  std::shared_ptr<AssociationAdmission> admission_;
  Init c_;
  bool left_ = false;
  bool completed_ = false;
  ChargeBlock* block_ = nullptr;  // made in a message's block, at slot_
  std::size_t slot_ = 0;
};

// The charges of one message, made in one allocation: each is let go on its
// own (wherever its packet ends) and the block goes with the last.
class ChargeBlock {
 public:
  // n charges from one admission and one set of init values, each with its
  // own bytes and user bytes.
  static std::vector<custody::ChargeBox> make(const std::shared_ptr<AssociationAdmission>& admission,
                                              PhysicalCharge::Init init,
                                              std::span<const custody::FragmentGeometry> geometry,
                                              std::span<const std::uint64_t> quotes);
  void release(PhysicalCharge* charge) noexcept;

 private:
  explicit ChargeBlock(std::size_t n) : live_(n) { slots_.reserve(n); }
  std::vector<std::optional<PhysicalCharge>> slots_;
  std::atomic<std::size_t> live_;
};

// An independent attempt (a retransmission, protocol bytes) charged to the
// admission; none when not accountable on the current route.
std::expected<custody::ChargeBox, custody::PrepareError> required_attempt(
    const std::shared_ptr<AssociationAdmission>& admission, bool route_bound, std::uint64_t route,
    custody::AttemptKind kind, std::uint64_t bytes);

// Route kind of a charge priced for (bound, route): 0 UDP, 1 TCP or relay,
// 2 unknown.
std::uint8_t route_kind_for(const AssociationAdmission& admission, bool route_bound, std::uint64_t route);

}  // namespace tavric_host::carrier_web_dc::physical
