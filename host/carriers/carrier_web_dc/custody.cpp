#include "host/carriers/carrier_web_dc/custody.h"

#include <limits>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "platform/runtime/panic.h"

namespace tavric_host::carrier_web_dc::custody {

namespace web = platform::webrtc;
namespace sctp = platform::webrtc::sctp;

// The share of a part: cost x weight can pass 64 bits.
__extension__ using U128 = unsigned __int128;

OwnedCharge& OwnedCharge::operator=(OwnedCharge&& o) noexcept {
  if (this != &o) {
    finish(kDropped);
    charge_ = std::move(o.charge_);
  }
  return *this;
}

void OwnedCharge::finish(std::uint8_t outcome) {
  if (auto c = std::move(charge_)) c->complete(outcome);
}

MessageState::~MessageState() {
  for (auto& c : charges_)
    if (c) c->complete(kDropped);
}

OwnedCharge MessageState::take(std::size_t index) {
  std::lock_guard lk(mu_);
  // The stack numbers a message's fragments by its geometry, which made
  // these slots: an index past them is the stack's fault, not the peer's.
  if (index >= charges_.size()) platform::runtime::panic("custody fragment index beyond its message");
  return OwnedCharge{std::move(charges_[index])};
}

std::size_t MessageState::fragments() const {
  std::lock_guard lk(mu_);
  return charges_.size();
}

void MessageState::on_abandoned() {
  std::vector<ChargeBox> left;
  {
    std::lock_guard lk(mu_);
    left.reserve(charges_.size());
    for (auto& c : charges_)
      if (c) left.push_back(std::move(c));
  }
  for (auto& c : left) c->complete(kAbandoned);
}

std::expected<std::shared_ptr<MessageState>, PrepareError> prepare_fragments(
    const std::shared_ptr<Accounting>& accounting, std::span<const FragmentGeometry> geometry) {
  auto charges = accounting->reserve_message(geometry);
  if (!charges) return std::unexpected(charges.error());
  if (charges->size() != geometry.size()) {
    for (auto& c : *charges) {
      OwnedCharge dropped(std::move(c));
    }
    return std::unexpected(PrepareError{"custody fragment count mismatch"});
  }
  return std::make_shared<MessageState>(std::move(*charges), accounting);
}

sctp::CustodyPreparer custody_preparer(std::shared_ptr<Accounting> accounting) {
  return [accounting = std::move(accounting)](
             const std::vector<FragmentGeometry>& geometry) -> web::Result<std::shared_ptr<sctp::MessageCustody>> {
    auto state = prepare_fragments(accounting, geometry);
    if (!state) return web::fail(web::ErrorCode::custody_refused, state.error().message);
    return std::shared_ptr<sctp::MessageCustody>(std::move(*state));
  };
}

void AccountingSlot::set(PhysicalAccounting accounting) {
  auto fresh = std::make_shared<const PhysicalAccounting>(std::move(accounting));
  std::shared_ptr<const PhysicalAccounting> old;
  {
    std::unique_lock lk(mu_);
    old = std::exchange(accounting_, std::move(fresh));
  }
  // The old record is released outside the lock.
}

std::shared_ptr<const PhysicalAccounting> AccountingSlot::get() const {
  std::shared_lock lk(mu_);
  return accounting_;
}

PacketCustody PacketCustody::from_packet(const sctp::Packet& packet) {
  PacketCustody out;
  for (const auto& chunk : packet.chunks) {
    const auto* data = std::get_if<sctp::DataChunk>(&chunk);
    MessageState* state = nullptr;
    if (data && data->custody) {
      // MessageState is final: its exact type is all there is to check.
      sctp::MessageCustody* message = data->custody->message.get();
      if (message && typeid(*message) == typeid(MessageState)) state = static_cast<MessageState*>(message);
    }
    if (!state) {
      out.untracked_ += sctp::encoded_size(chunk);
      continue;
    }
    MessageState& message = *state;
    OwnedCharge charge = message.take(data->custody->index);
    if (charge) charge.get()->leave_pending();
    out.add(Part{message.accounting(), data->custody->chunk_bytes, std::move(charge)});
  }
  return out;
}

void PacketCustody::add(Part p) {
  if (!first_)
    first_.emplace(std::move(p));
  else
    more_.push_back(std::move(p));
}

PriceResult PacketCustody::prepare(std::span<const std::size_t> datagram_sizes, std::uint64_t overhead,
                                   Accounting* control) {
  if (datagram_sizes.empty() || prepared_) return std::unexpected(PrepareError{"invalid custody prepare"});
  prepared_ = true;
  const std::size_t parts = part_count();
  if (!control && (untracked_ > 0 || parts == 0))
    return std::unexpected(PrepareError{"physical control owner required for untracked packet bytes"});
  std::uint64_t cost = 0;
  for (std::size_t size : datagram_sizes) {
    if (__builtin_add_overflow(cost, static_cast<std::uint64_t>(size), &cost) ||
        __builtin_add_overflow(cost, overhead, &cost))
      return std::unexpected(PrepareError{"physical cost overflow"});
  }
  std::uint64_t weight = untracked_;
  for (std::size_t i = 0; i < parts; ++i) {
    if (__builtin_add_overflow(weight, part(i).weight, &weight))
      return std::unexpected(PrepareError{"packet weight overflow"});
  }
  const std::uint64_t divisor = weight == 0 ? 1 : weight;
  std::uint64_t shared = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    Part& p = part(i);
    std::uint64_t share = static_cast<std::uint64_t>(static_cast<U128>(cost) * p.weight / divisor);
    if (i + 1 == parts && untracked_ == 0) share = cost - shared;
    if (!p.charge) {
      auto attempt = p.accounting->independent_attempt(AttemptKind::Resend, share);
      if (!attempt) return std::unexpected(attempt.error());
      if (!*attempt) return Priced::not_accountable;
      p.charge = OwnedCharge{std::move(*attempt)};
    }
    auto priced = p.charge.get()->reprice(share);
    if (!priced) return priced;
    if (*priced != Priced::ok) return priced;
    shared += share;
  }
  if (control && shared < cost) {
    auto attempt = control->independent_attempt(AttemptKind::Protocol, cost - shared);
    if (!attempt) return std::unexpected(attempt.error());
    if (!*attempt) return Priced::not_accountable;
    control_ = OwnedCharge{std::move(*attempt)};
  }
  return Priced::ok;
}

void PacketCustody::finish(std::uint8_t outcome) {
  // Each charge ends once; a part priced or not ends with the packet.
  for (std::size_t i = 0, n = part_count(); i < n; ++i) part(i).charge.finish(outcome);
  control_.finish(outcome);
}

namespace {

std::string refusal(const PriceResult& r) {
  if (!r) return r.error().message;
  return std::string(kNotAccountable);
}

std::uint8_t outcome_code(web::WriteOutcome o) { return o == web::WriteOutcome::written ? kWritten : kFailed; }

}  // namespace

std::expected<void, std::string> SctpPacketObserver::prepare(std::span<const std::size_t> datagram_sizes) {
  std::lock_guard lk(mu_);
  if (!accounting_) {
    if (custody_.empty()) return {};
    return std::unexpected(std::string("SCTP physical owner missing"));
  }
  auto overhead = accounting_->preparer(datagram_sizes);
  if (!overhead) return std::unexpected(overhead.error().message);
  if (!*overhead) return std::unexpected(std::string(kNotAccountable));
  auto priced = custody_.prepare(datagram_sizes, **overhead, accounting_->accounting.get());
  if (!priced || *priced != Priced::ok) return std::unexpected(refusal(priced));
  // A route change while the packet was priced refuses the write.
  auto again = accounting_->preparer(datagram_sizes);
  if (!again) return std::unexpected(again.error().message);
  if (!*again) return std::unexpected(std::string(kNotAccountable));
  return {};
}

void SctpPacketObserver::finish(web::WriteOutcome outcome) {
  std::lock_guard lk(mu_);
  if (finished_) return;
  finished_ = true;
  custody_.finish(outcome_code(outcome));
}

std::expected<void, std::string> DtlsControlObserver::prepare(std::span<const std::size_t> datagram_sizes) {
  std::lock_guard lk(mu_);
  if (!accounting_) return {};
  auto overhead = accounting_->preparer(datagram_sizes);
  if (!overhead) return std::unexpected(overhead.error().message);
  if (!*overhead) return std::unexpected(std::string(kNotAccountable));
  if (!charges_.empty()) return std::unexpected(std::string("DTLS control prepared twice"));
  for (std::size_t size : datagram_sizes) {
    if (size == 0 || size > kMaxDtlsRecord) return std::unexpected(std::string("DTLS control datagram size invalid"));
    std::uint64_t bytes = 0;
    if (__builtin_add_overflow(**overhead, static_cast<std::uint64_t>(size), &bytes))
      return std::unexpected(std::string("DTLS control size overflow"));
    auto attempt = accounting_->accounting->independent_attempt(AttemptKind::Protocol, bytes);
    if (!attempt) return std::unexpected(attempt.error().message);
    if (!*attempt) return std::unexpected(std::string(kNotAccountable));
    charges_.emplace_back(std::move(*attempt));
  }
  return {};
}

void DtlsControlObserver::finish(web::WriteOutcome outcome) { complete(outcome_code(outcome)); }

void DtlsControlObserver::complete(std::uint8_t outcome) {
  std::vector<OwnedCharge> charges;
  {
    std::lock_guard lk(mu_);
    charges = std::move(charges_);
    charges_.clear();
  }
  for (auto& c : charges) c.finish(outcome);
}

sctp::PacketCustodyHook packet_hook(std::shared_ptr<AccountingSlot> slot) {
  return [slot = std::move(slot)](const sctp::Packet& packet) -> std::shared_ptr<web::WriteCustody> {
    return std::make_shared<SctpPacketObserver>(PacketCustody::from_packet(packet), slot->get());
  };
}

web::ControlObserver control_factory(std::shared_ptr<AccountingSlot> slot) {
  return [slot = std::move(slot)]() -> std::shared_ptr<web::WriteCustody> {
    auto accounting = slot->get();
    if (!accounting) return nullptr;
    return std::make_shared<DtlsControlObserver>(std::move(accounting));
  };
}

void attach_custody(const std::shared_ptr<AccountingSlot>& slot, sctp::SctpTransport& sctp, web::DtlsTransport& dtls) {
  sctp.set_packet_hook(packet_hook(slot));
  dtls.set_control_observer(control_factory(slot));
}

platform::runtime::Task<web::Result<void>> write_with_custody(sctp::SctpTransport& sctp, std::uint16_t stream,
                                                              std::uint32_t ppid, web::Bytes message, bool unordered,
                                                              sctp::ReliabilityLimit limit,
                                                              std::shared_ptr<Accounting> accounting) {
  const std::size_t n = message.size();
  if (n == 0 || n > sctp::kMaxAtomicMessage) {
    if (accounting)
      co_return web::fail(web::ErrorCode::invalid_input, "A message of " + std::to_string(n) +
                                                             " bytes is too large for a custody write (1 to " +
                                                             std::to_string(sctp::kMaxAtomicMessage) + ").");
  }
  sctp::CustodyPreparer preparer;
  if (accounting) preparer = custody_preparer(std::move(accounting));
  co_return co_await sctp.send_admitted(stream, ppid, std::move(message), unordered, limit, std::move(preparer));
}

}  // namespace tavric_host::carrier_web_dc::custody
