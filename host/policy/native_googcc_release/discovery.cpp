// Feedback discovery: a budgeted train of padding packets, one per 250 ms
// slot, that lets the receiver's feedback reveal capacity while the session
// has nothing else to send.
#include <limits>

#include "host/media/native_source_work/discovery/admission.h"
#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_release/probe_limit.h"

namespace tavric_host::native_googcc_release {

namespace {

using platform::runtime::Task;
namespace cmd = tavric_googcc::command;

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

bool same_epoch(const native_source_work::Work& work, const native_source_work::discovery::Reservation& reservation) {
  return work.with_state([&](const native_source_work::State& s) {
    return s.discovery_epoch != nullptr && s.discovery_epoch == reservation.epoch();
  });
}

std::int64_t identity(const Discovery& d) {
  return d.reservation.epoch() ? static_cast<std::int64_t>(d.reservation.epoch()->payment_serial) : 0;
}

}  // namespace

Result<void> ReleaseOwner::discovery_row(std::uint8_t kind, std::int64_t value) const {
  const std::shared_ptr<native_recovery_timeline::Timeline> target = timeline();
  if (!target) return {};
  const Discovery* d = probe_ && probe_->discovery ? &*probe_->discovery : nullptr;
  const std::int64_t start = d ? target->stamp(timeline_root_, d->start).value_or(kNone) : kNone;
  const std::int64_t deadline = d ? target->stamp(timeline_root_, d->deadline).value_or(kNone) : kNone;
  record(12, kind, {value, d ? identity(*d) : 0, start, deadline});
  return {};
}

Task<Result<void>> ReleaseOwner::discover(Responses& responses) {
  if (!source_work_) co_return discovery_row(36, 0);
  if (!probe_) co_return discovery_row(37, 0);
  const std::shared_ptr<SessionStatistics> stats = probe_->stats.lock();
  if (!stats) co_return discovery_row(38, 0);
  const platform::runtime::Instant now = platform::runtime::now();
  const bool primary = discovery_ports_ && discovery_ports_->primary_owner(*source_work_);
  ProbeOwner& probe = *probe_;
  // The discovery's own quote: the loss tail under the dependency limit,
  // then the budget's observed capacity (or the quote the owner was given).
  const auto quote = [this](platform::runtime::Instant at, const native_source_work::Snapshot& s) {
    if (optional_quote_) return optional_quote_(s, at);
    return native_source_work::discovery::admission_quote(s, at, observed_capacity_quote);
  };

  // An untouched reservation follows the allowance to its newer epoch.
  if (probe.discovery && probe.discovery->phase == Discovery::Phase::Admitted && primary &&
      !same_epoch(*source_work_, probe.discovery->reservation) &&
      discovery_ports_->parent_current(probe.discovery->discovery_template)) {
    Discovery& d = *probe.discovery;
    const native_padding_policy::Entry& entry = d.discovery_template.lease().entry();
    auto shape = command_template(session_, d.discovery_template.lease());
    auto ip = shape ? shape->ip_bytes(0, probe.overhead, probe.ip_mtu)
                    : tavric_googcc::ffi::Result<std::uint16_t>(std::unexpected(shape.error()));
    if (entry.rtx_header_bytes == 20 && ip && d.reservation.remaining() == std::uint64_t{kDiscoverySlots} * *ip &&
        d.reservation.retarget(now, std::nullopt, quote)) {
      d.start = d.reservation.starts();
      d.deadline = d.reservation.cutoff();
      if (auto at = session_.time_at(d.deadline); !at) {
        discovery_row(44, 0);
        co_return std::unexpected(error(at.error().message));
      }
      std::optional<DiscoveryTemplate> renewed = discovery_ports_->discovery_template(
          d.discovery_template.lease(), *stats, d.deadline, d.reservation.admission(entry.parent.context.source_id));
      if (!renewed) {
        discovery_row(49, 1);
        probe.discovery.reset();
      } else {
        discovery_row(46, 0);
        d.discovery_template = std::move(*renewed);
        d.next_slot = 0;
      }
    }
  }

  if (probe.discovery) {
    Discovery& d = *probe.discovery;
    std::int64_t reason = 0;
    if (!same_epoch(*source_work_, d.reservation)) {
      reason = 1;
    } else if (now >= d.deadline) {
      reason = 2;
    } else if (!discovery_ports_ || !discovery_ports_->parent_current(d.discovery_template)) {
      reason = 3;
    } else if (!discovery_ports_->authority_current()) {
      reason = 6;
    } else if (d.reservation.bound_source() && !d.reservation.owner_current(now)) {
      reason = 5;
    }
    if (reason != 0) {
      discovery_row(47, reason);
      const bool committed = d.phase == Discovery::Phase::Committed;
      const std::uint64_t permit = d.permit;
      probe.discovery.reset();
      if (committed) {
        record(13, 64, {static_cast<std::int64_t>(permit)});
        const tavric_googcc::Command next1 = cmd::WithdrawPadding{permit};
        co_return co_await command(next1, responses);
      }
      co_return Result<void>{};
    }
  } else {
    if (!primary) co_return discovery_row(39, 0);
    std::optional<native_padding_policy::TemplateLease> covered = stats->padding_slot().covered();
    if (!covered) co_return discovery_row(40, 0);
    if (!discovery_ports_->candidate_current(*covered, *stats)) co_return discovery_row(41, 0);
    if (covered->entry().rtx_header_bytes != 20) {
      co_return discovery_row(42, static_cast<std::int64_t>(covered->entry().rtx_header_bytes));
    }
    auto shape = command_template(session_, *covered);
    if (!shape) co_return std::unexpected(error(shape.error().message));
    auto ip = shape->ip_bytes(0, probe.overhead, probe.ip_mtu);
    if (!ip) co_return discovery_row(43, 0);
    std::optional<native_source_work::discovery::Reservation> reservation =
        native_source_work::discovery::reserve_discovery(*source_work_, std::uint64_t{kDiscoverySlots} * *ip, now,
                                                         quote);
    if (!reservation) co_return Result<void>{};
    if (auto at = session_.time_at(reservation->cutoff()); !at) {
      discovery_row(44, 0);
      co_return std::unexpected(error(at.error().message));
    }
    std::optional<DiscoveryTemplate> made = discovery_ports_->discovery_template(
        *covered, *stats, reservation->cutoff(), reservation->admission(covered->entry().parent.context.source_id));
    if (!made) co_return discovery_row(49, 2);
    const platform::runtime::Instant start = reservation->starts();
    const platform::runtime::Instant deadline = reservation->cutoff();
    probe.discovery.emplace(
        Discovery{Discovery::Phase::Admitted, 0, std::move(*reservation), start, deadline, std::move(*made), 0});
  }
  co_return co_await serve_discovery_slot(responses, *stats);
}

Task<Result<void>> ReleaseOwner::serve_discovery_slot(Responses& responses, const SessionStatistics& /*stats*/) {
  ProbeOwner& probe = *probe_;
  Discovery& d = *probe.discovery;
  const platform::runtime::Instant now = platform::runtime::now();
  if (now < d.start) co_return discovery_row(50, 0);
  if (d.phase == Discovery::Phase::Committed) co_return discovery_row(51, 0);
  if (!d.reservation.bound_source()) co_return discovery_row(52, 0);
  if (!d.discovery_template.release_check(now)) co_return discovery_row(53, 0);
  if (probe.active_probe) co_return discovery_row(54, 0);
  if (probe.active_padding) co_return discovery_row(55, 0);
  if (!queued_.empty()) co_return discovery_row(56, 0);
  if (!pending_.empty()) co_return discovery_row(57, 0);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - d.start).count();
  const auto slot = static_cast<std::uint64_t>(elapsed / 250'000);
  if (slot >= kDiscoverySlots) co_return discovery_row(58, 0);
  if (slot < d.next_slot) co_return discovery_row(59, 0);
  if (slot > d.next_slot) record(14, 60, {static_cast<std::int64_t>(d.next_slot), static_cast<std::int64_t>(slot)});
  d.next_slot = static_cast<std::uint32_t>(slot + 1);

  auto shape = command_template(session_, d.discovery_template.lease());
  if (!shape) co_return std::unexpected(error(shape.error().message));
  auto ip = shape->ip_bytes(0, probe.overhead, probe.ip_mtu);
  if (!ip) co_return discovery_row(43, 1);
  if (d.reservation.remaining() < *ip) co_return discovery_row(61, 0);
  if (!d.reservation.permits(now)) co_return discovery_row(62, 0);

  const platform::runtime::Instant slot_end = std::min<platform::runtime::Instant>(
      d.start +
          std::chrono::duration_cast<platform::runtime::Duration>(kDiscoverySlot * static_cast<std::int64_t>(slot + 1)),
      d.deadline);
  auto deadline = session_.time_at(slot_end);
  if (!deadline) {
    discovery_row(44, 0);
    co_return std::unexpected(error(deadline.error().message));
  }
  if (probe.next_permit_id == std::numeric_limits<std::uint64_t>::max()) {
    discovery_row(44, 10);
    co_return std::unexpected(error("discovery permit identity exhausted"));
  }
  const std::uint64_t permit = probe.next_permit_id++;
  d.phase = Discovery::Phase::Committed;
  d.permit = permit;
  record(13, 63,
         {static_cast<std::int64_t>(permit), static_cast<std::int64_t>(slot),
          static_cast<std::int64_t>(deadline->value()), static_cast<std::int64_t>(*ip), identity(d)});
  cmd::ImmediatePadding commit;
  commit.permit = permit;
  commit.deadline = *deadline;
  commit.padding_template = *shape;
  Result<void> sent = co_await command(commit, responses);
  if (!sent) discovery_row(63, -1);
  co_return sent;
}

}  // namespace tavric_host::native_googcc_release
