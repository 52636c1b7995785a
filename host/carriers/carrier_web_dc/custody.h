// The custody the carrier hangs on the SCTP and DTLS writes of its
// association, so that every byte a message costs on the wire, and every
// byte the association spends of its own (SACKs, retransmissions,
// FORWARD-TSN, alerts), is charged as it really leaves.
//
// A message written with custody gets one charge per DATA fragment from its
// owner (`Accounting::reserve_message`); the charges wait in the message's
// `MessageState` until each fragment's first packet takes its charge. The
// packet's `SctpPacketObserver` prices the packet once DTLS knows its
// datagram sizes: the cost (datagram bytes plus the path's per-datagram
// overhead) is split over its parts by weight, a retransmitted fragment
// asking its owner for a `Resend` attempt, whatever is left (non-DATA
// chunks) going to the association's control owner as `Protocol`. DTLS
// writes without a packet's custody take a `DtlsControlObserver`. Every
// charge ends once: `Written`, `Failed` (refused, failed, or abandoned before
// it was written), `Dropped` (its holder went without an outcome) or
// `Abandoned` (its message was given up while queued).
//
//   AccountingSlot slot;
//   attach_custody(slot, sctp, dtls);         // hooks on the transports
//   slot.set(PhysicalAccounting{control, preparer});
//   co_await write_with_custody(sctp, stream, 53, bytes, false, {}, account);
//
// Pricing runs on the task doing the write, under the DTLS connection's lock;
// charges take only their admission's short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sctp/custody.h"
#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/packet.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc::custody {

using platform::webrtc::sctp::FragmentGeometry;

// Outcome codes of a charge; larger codes count as Abandoned.
inline constexpr std::uint8_t kWritten = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kDropped = 2;
inline constexpr std::uint8_t kAbandoned = 3;

// The largest DTLS record a control write may carry.
inline constexpr std::uint64_t kMaxDtlsRecord = 65548;

struct PrepareError {
  std::string message;
  bool operator==(const PrepareError&) const = default;
};

// A pricing answer: the price stands (ok) or the route the charge was made
// for is no longer current (not accountable), which refuses the write.
enum class Priced : std::uint8_t { ok, not_accountable };
using PriceResult = std::expected<Priced, PrepareError>;

enum class AttemptKind : std::uint8_t { Resend = 0, Protocol = 1 };

class Charge {
 public:
  virtual ~Charge() = default;
  // The fragment's packet has left the pending queue.
  virtual void leave_pending() = 0;
  virtual PriceResult reprice(std::uint64_t bytes) = 0;
  // Once; later calls do nothing.
  virtual void complete(std::uint8_t outcome) = 0;

 protected:
  friend struct ChargeRelease;
  // How its box lets the charge go: deleted, unless it was made in a block
  // with its message's other charges.
  virtual void release() noexcept { delete this; }
};

struct ChargeRelease {
  void operator()(Charge* charge) const noexcept { charge->release(); }
};
using ChargeBox = std::unique_ptr<Charge, ChargeRelease>;

class Accounting {
 public:
  virtual ~Accounting() = default;
  // One charge per fragment, in fragment order.
  virtual std::expected<std::vector<ChargeBox>, PrepareError> reserve_message(
      std::span<const FragmentGeometry> geometry) = 0;
  // No charge (null) means not accountable on the current route.
  virtual std::expected<ChargeBox, PrepareError> independent_attempt(AttemptKind kind, std::uint64_t bytes) = 0;
};

// A charge that finishes itself: dropped unfinished, it completes Dropped.
class OwnedCharge {
 public:
  OwnedCharge() = default;
  explicit OwnedCharge(ChargeBox charge) : charge_(std::move(charge)) {}
  OwnedCharge(OwnedCharge&&) noexcept = default;
  OwnedCharge& operator=(OwnedCharge&& o) noexcept;
  ~OwnedCharge() { finish(kDropped); }

  void finish(std::uint8_t outcome);
  explicit operator bool() const noexcept { return static_cast<bool>(charge_); }
  Charge* get() const noexcept { return charge_.get(); }

 private:
  ChargeBox charge_;
};

// The charges of one custody message, one slot a fragment, shared by its
// fragments through the SCTP stack's custody fragments.
class MessageState final : public platform::webrtc::sctp::MessageCustody {
 public:
  MessageState(std::vector<ChargeBox> charges, std::shared_ptr<Accounting> accounting)
      : charges_(std::move(charges)), accounting_(std::move(accounting)) {}
  // The charges no fragment took end Dropped.
  ~MessageState() override;
  MessageState(const MessageState&) = delete;
  MessageState& operator=(const MessageState&) = delete;
  // The fragment's charge, once: empty afterwards (a retransmission's).
  OwnedCharge take(std::size_t index);
  const std::shared_ptr<Accounting>& accounting() const noexcept { return accounting_; }
  std::size_t fragments() const;

 protected:
  // Every charge still held finishes Abandoned.
  void on_abandoned() override;

 private:
  mutable std::mutex mu_;
  std::vector<ChargeBox> charges_;  // a taken slot is empty
  std::shared_ptr<Accounting> accounting_;
};

// Reserves the message's charges with its owner; one charge a fragment.
std::expected<std::shared_ptr<MessageState>, PrepareError> prepare_fragments(
    const std::shared_ptr<Accounting>& accounting, std::span<const FragmentGeometry> geometry);

// The preparer the SCTP write asks once the message's bytes are admitted.
platform::webrtc::sctp::CustodyPreparer custody_preparer(std::shared_ptr<Accounting> accounting);

// The per-datagram overhead to charge, none when not accountable.
using Preparer = std::function<std::expected<std::optional<std::uint64_t>, PrepareError>(std::span<const std::size_t>)>;

// What the association charges its packets to, installed per route.
struct PhysicalAccounting {
  std::shared_ptr<Accounting> accounting;
  Preparer preparer;
};

// One per association: read at every write, replaced when the route moves.
// Handed out shared: every packet takes the one installed, and copying the
// record itself would copy its preparer.
class AccountingSlot {
 public:
  void set(PhysicalAccounting accounting);
  std::shared_ptr<const PhysicalAccounting> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const PhysicalAccounting> accounting_;
};

inline std::shared_ptr<const PhysicalAccounting> shared(std::optional<PhysicalAccounting> accounting) {
  if (!accounting) return nullptr;
  return std::make_shared<const PhysicalAccounting>(std::move(*accounting));
}

struct Part {
  std::shared_ptr<Accounting> accounting;
  std::uint64_t weight = 0;  // the fragment's chunk bytes
  OwnedCharge charge;        // none for a retransmission
};

// The custody of one SCTP packet.
class PacketCustody {
 public:
  PacketCustody() = default;
  PacketCustody(PacketCustody&&) noexcept = default;
  PacketCustody& operator=(PacketCustody&&) noexcept = default;
  ~PacketCustody() { finish(kDropped); }

  // Over the packet's chunks in order: a custody fragment's first packet
  // takes its charge; every other chunk is untracked (its padded size).
  static PacketCustody from_packet(const platform::webrtc::sctp::Packet& packet);
  PriceResult prepare(std::span<const std::size_t> datagram_sizes, std::uint64_t overhead, Accounting* control);
  void finish(std::uint8_t outcome);

  std::size_t part_count() const noexcept { return first_ ? 1 + more_.size() : 0; }
  std::uint64_t untracked_bytes() const noexcept { return untracked_; }
  bool empty() const noexcept { return !first_; }

 private:
  // A packet mostly carries one fragment: its part is kept inline.
  Part& part(std::size_t i) noexcept { return i == 0 ? *first_ : more_[i - 1]; }
  void add(Part p);

  std::optional<Part> first_;
  std::vector<Part> more_;
  OwnedCharge control_;  // the untracked bytes' protocol charge
  std::uint64_t untracked_ = 0;
  bool prepared_ = false;
};

// The write custody of one SCTP packet's DTLS write. Abandoned before its
// write finished (the write dropped on the way), its charges finish Failed.
class SctpPacketObserver final : public platform::webrtc::WriteCustody {
 public:
  SctpPacketObserver(PacketCustody custody, std::shared_ptr<const PhysicalAccounting> accounting)
      : custody_(std::move(custody)), accounting_(std::move(accounting)) {}
  SctpPacketObserver(PacketCustody custody, std::optional<PhysicalAccounting> accounting)
      : SctpPacketObserver(std::move(custody), shared(std::move(accounting))) {}
  // Nobody else can hold it now: no lock.
  ~SctpPacketObserver() override {
    if (!finished_) custody_.finish(kFailed);
  }
  std::expected<void, std::string> prepare(std::span<const std::size_t> datagram_sizes) override;
  void finish(platform::webrtc::WriteOutcome outcome) override;

 private:
  std::mutex mu_;
  PacketCustody custody_;
  std::shared_ptr<const PhysicalAccounting> accounting_;
  bool finished_ = false;
};

// The write custody of a DTLS write that carries no packet's custody.
class DtlsControlObserver final : public platform::webrtc::WriteCustody {
 public:
  explicit DtlsControlObserver(std::shared_ptr<const PhysicalAccounting> accounting)
      : accounting_(std::move(accounting)) {}
  explicit DtlsControlObserver(std::optional<PhysicalAccounting> accounting)
      : DtlsControlObserver(shared(std::move(accounting))) {}
  ~DtlsControlObserver() override { complete(kDropped); }
  std::expected<void, std::string> prepare(std::span<const std::size_t> datagram_sizes) override;
  void finish(platform::webrtc::WriteOutcome outcome) override;

 private:
  void complete(std::uint8_t outcome);
  std::mutex mu_;
  std::vector<OwnedCharge> charges_;
  std::shared_ptr<const PhysicalAccounting> accounting_;
};

// The refusal text a not-accountable write fails with.
inline constexpr std::string_view kNotAccountable = "physical write not accountable on the current route";

// Hangs the custody on the association's packets and on DTLS's own writes.
void attach_custody(const std::shared_ptr<AccountingSlot>& slot, platform::webrtc::sctp::SctpTransport& sctp,
                    platform::webrtc::DtlsTransport& dtls);
// The packet hook and control factory attach_custody sets, for tests.
platform::webrtc::sctp::PacketCustodyHook packet_hook(std::shared_ptr<AccountingSlot> slot);
platform::webrtc::ControlObserver control_factory(std::shared_ptr<AccountingSlot> slot);

// One message appended whole to the stream's pending queue (1 to 131,072
// bytes), its fragments charged to `accounting` when given; a message
// outside that range with custody is refused as too large, without custody
// it takes the plain write.
platform::runtime::Task<platform::webrtc::Result<void>> write_with_custody(
    platform::webrtc::sctp::SctpTransport& sctp, std::uint16_t stream, std::uint32_t ppid,
    platform::webrtc::Bytes message, bool unordered, platform::webrtc::sctp::ReliabilityLimit limit,
    std::shared_ptr<Accounting> accounting);

}  // namespace tavric_host::carrier_web_dc::custody
