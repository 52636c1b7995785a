// The release tick: the spine of the native send path.
#include <limits>

#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_release/probe_limit.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_release {

namespace {

using platform::runtime::Task;
namespace cmd = tavric_googcc::command;

constexpr std::uint64_t kAdmissionCheckUs = 10'000;
constexpr std::uint64_t kProbeExpiryUs = 5'000'000;
constexpr std::uint64_t kProbeSlackUs = 10'000;
constexpr std::uint64_t kSteadyWindowUs = 25'000;
constexpr std::size_t kMaxWritesPerTick = 8;
// Measured from the start of the tick, not from the first write, so slow controller commands use
// it up as well.
constexpr std::uint64_t kWriteWindowUs = 2'000;
constexpr std::uint32_t kMaxSteadyRows = 360;

// A tick dropped or failed part-way closes the controller session: its view
// of what was released and written can no longer be trusted.
class CloseGuard {
 public:
  CloseGuard(tavric_googcc::session::Session session, std::shared_ptr<native_recovery_timeline::Timeline> timeline,
             std::uint64_t root)
      : session_(std::move(session)), timeline_(std::move(timeline)), root_(root) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  // Runs on an early `co_return`, on an exception, and when a suspended tick's coroutine frame is
  // destroyed. The row is recorded before the timeline is frozen so that it comes ahead of the
  // freeze.
  ~CloseGuard() {
    if (disarmed_) return;
    if (timeline_) {
      const std::int64_t values[] = {3};
      timeline_->record(root_, 27, 81, values);
      timeline_->freeze(root_);
    }
    session_.close();
  }
  void disarm() { disarmed_ = true; }

 private:
  tavric_googcc::session::Session session_;
  std::shared_ptr<native_recovery_timeline::Timeline> timeline_;
  std::uint64_t root_ = 0;
  bool disarmed_ = false;
};

// Read from the environment at each call; any value other than exactly "1" counts as off.
bool timing_now() {
  return platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING").bytes() == std::optional<std::string_view>("1");
}

}  // namespace

// The template a controller command carries, from a slot lease.
tavric_googcc::ffi::Result<tavric_googcc::probe::PaddingTemplate> command_template(
    const tavric_googcc::session::Session& session, const native_padding_policy::TemplateLease& lease) {
  const native_padding_policy::Entry& e = lease.entry();
  // The lease's expiry is on the runtime's clock and the controller counts in session time, so it
  // is converted here. A time that cannot be converted is an error for the caller, not a reason to
  // skip the template.
  tavric_googcc::ffi::Result<tavric_googcc::TimeUs> expires = session.time_at(e.parent.expires_at);
  if (!expires) return std::unexpected(expires.error());
  // The sizes are clamped before they are narrowed to 16 bits: 70'000 becomes 65'535, where a bare
  // cast would wrap to 4'464.
  return tavric_googcc::probe::PaddingTemplate{
      .template_id = e.template_id,
      .original_id = e.parent.owner,
      .media_ssrc = e.parent.media_ssrc,
      .original_sequence = e.parent.recorded_seq,
      .rtx_ssrc = e.parent.rtx_ssrc,
      .stamped_header_bytes = static_cast<std::uint16_t>(std::min<std::size_t>(e.rtx_header_bytes, 0xFFFF)),
      .payload_bytes = static_cast<std::uint16_t>(std::min<std::size_t>(e.rtx_payload_bytes, 0xFFFF)),
      .max_padding_bytes = 0,
      .expires = *expires,
  };
}

// An injected quote function replaces the snapshot's own limit entirely; the two are not combined.
std::optional<std::uint64_t> ReleaseOwner::reserve_quote(const native_source_work::Snapshot& snapshot,
                                                         platform::runtime::Instant now) const {
  if (optional_quote_) return optional_quote_(snapshot, now);
  return snapshot_optional_limit(snapshot, now);
}

// Answers success for each code, so `admit_steady_padding` can return it directly: declining to
// pad is not a failure and must not end the tick, which would close the session. The steady
// telemetry hears of each call, while the owner's own reason counts stop after 360.
Result<void> ReleaseOwner::steady_reason(std::uint8_t code) {
  if (steady_telemetry_) steady_telemetry_->opportunity(code, session_.now());
  if (!telemetry_.timing || telemetry_.steady_rows >= kMaxSteadyRows) return {};
  telemetry_.steady_rows += 1;
  telemetry_.steady_reasons.at(code) += 1;
  return {};
}

// Looks after whichever optional work is outstanding, in a fixed order: steady padding, then a
// probe, then a committed discovery. Only when there is none does it try to admit a new probe, so
// a probe is not admitted on top of a live permit.
Task<Result<void>> ReleaseOwner::revalidate(Responses& responses) {
  if (!probe_) co_return Result<void>{};
  const platform::runtime::Instant now = platform::runtime::now();
  if (const std::shared_ptr<SessionStatistics> stats = probe_->stats.lock()) {
    probe_->observe_template(stats->padding_slot(), now);
  }
  if (probe_->active_padding) {
    note_guard(1);
    // Steady padding gives way to everything else: a lapsed lease, a closed gate, queued packets
    // or a waiting probe request each withdraw it. `active_padding` is not cleared here, so a
    // waiting probe is not admitted in this same call.
    if (!probe_->active_padding->lease.valid(now) || gate_closed_ || !queued_.empty() || !probe_->requests.empty()) {
      const tavric_googcc::Command next1 = cmd::WithdrawPadding{probe_->active_padding->permit};
      co_return co_await command(next1, responses);
    }
    co_return Result<void>{};
  }
  if (probe_->active_probe) {
    note_guard(2);
    // Unlike steady padding, a running probe is ended here only by its lease, not by the gate or
    // by queued packets.
    if (!probe_->active_probe->lease.valid(now)) {
      const tavric_googcc::Command next2 = cmd::AbortProbe{probe_->active_probe->cluster};
      co_return co_await command(next2, responses);
    }
    co_return Result<void>{};
  }
  if (probe_->discovery_committed()) {
    note_guard(3);
    co_return Result<void>{};
  }
  co_return co_await admit_probe(responses);
}

// Tries to turn the oldest probe request into an admitted probe. It drops expired requests, picks
// a template, reserves the bytes and only then sends the command. A refusal notes a guard code and
// succeeds, leaving the request queued for a later check; an error ends the tick.
Task<Result<void>> ReleaseOwner::admit_probe(Responses& responses) {
  ProbeOwner& probe = *probe_;
  const std::uint64_t now_us = session_.now();
  if (now_us < probe.next_admission_check) {
    note_guard(4);
    co_return Result<void>{};
  }
  // Moved on before the outcome is known, so a refused attempt also waits 10 ms. Expired requests
  // are likewise dropped only at these checks.
  probe.next_admission_check = saturating_add(now_us, kAdmissionCheckUs);
  for (auto it = probe.requests.begin(); it != probe.requests.end();) {
    // A request stamped later than now has age 0 instead of wrapping to a huge one. One made at
    // 2'000'000 is kept at 6'999'999 and expires at 7'000'000.
    const std::uint64_t age = now_us > it->requested_at_us ? now_us - it->requested_at_us : 0;
    if (age < kProbeExpiryUs) {
      ++it;
      continue;
    }
    // The id is copied first because `erase` destroys the request it is read from.
    const std::int32_t id = it->id;
    it = probe.requests.erase(it);
    note_disposition(id, now_us, disposition::kExpired);
    // If the startup probe expires unsent, startup is resolved here; otherwise it would stay open
    // for a probe that can no longer be admitted.
    if (probe.startup_armed && !probe.startup_resolved && probe.startup_probe_id == id) {
      probe.resolve_startup("expired", id, now_us);
    }
  }
  if (probe.requests.empty()) co_return Result<void>{};
  // A copy, because the request is popped below while its id is still needed for the disposition
  // and the command.
  const tavric_googcc::probe::ProbeRequest front = probe.requests.front();
  const std::shared_ptr<SessionStatistics> stats = probe.stats.lock();
  if (!stats) {
    note_guard(5);
    co_return std::unexpected(error("probe policy retired"));
  }
  const platform::runtime::Instant now = platform::runtime::now();
  // The largest template that can carry the probe before it expires; the
  // current one when the largest cannot.
  const std::vector<native_padding_policy::TemplateLease> candidates =
      probe.probe_templates(stats->padding_slot(), now);
  if (candidates.empty()) {
    note_guard(6);
    co_return Result<void>{};
  }
  std::optional<native_padding_policy::TemplateLease> lease;
  std::optional<tavric_googcc::probe::PaddingTemplate> shape;
  std::optional<tavric_googcc::probe::ProbeEnvelope> envelope;
  std::uint64_t deadline = 0;
  // Holds the reason of the last candidate refused, and is reported only when none fits. With two
  // candidates refused as 7 and then 11, the guard noted is 11.
  std::uint8_t refused = 0;
  for (const native_padding_policy::TemplateLease& candidate : candidates) {
    if (candidate.entry().rtx_header_bytes != 20) {
      refused = 7;
      continue;
    }
    auto made = command_template(session_, candidate);
    if (!made) co_return std::unexpected(error(made.error().message));
    auto ip = made->ip_bytes(0, probe.overhead, probe.ip_mtu);
    if (!ip) {
      refused = 8;
      continue;
    }
    if (probe_telemetry_) probe_telemetry_->padding_template(front.id, *made);
    auto bounds = front.envelope(*ip, kProbeSlackUs);
    if (!bounds) {
      note_guard(9);
      co_return std::unexpected(error(bounds.error().message));
    }
    std::uint64_t until = 0;
    const bool overflow = __builtin_add_overflow(now_us, bounds->max_train_us, &until);
    if (probe_telemetry_) probe_telemetry_->envelope(front.id, *bounds, overflow ? std::nullopt : std::optional(until));
    if (overflow) {
      refused = 10;
      continue;
    }
    // The longest train must end strictly before the template expires. With now at 1'000'000 and a
    // train of at most 200'000, a template expiring at 1'200'000 is refused and one expiring at
    // 1'200'001 is taken.
    if (until >= made->expires.value()) {
      refused = 11;
      continue;
    }
    lease = candidate;
    shape = *made;
    envelope = *bounds;
    deadline = until;
    break;
  }
  if (!lease) {
    note_guard(refused);
    co_return Result<void>{};
  }
  if (!source_work_) {
    note_guard(12);
    co_return Result<void>{};
  }
  // Reserves the envelope's upper bound, the same figure the command carries as its byte limit, so
  // the controller is not granted more than was set aside.
  std::optional<native_source_work::OptionalReservation> reservation = native_source_work::OptionalReservation::reserve(
      *source_work_, envelope->max_ip_bytes,
      [this, now](const native_source_work::Snapshot& s) { return reserve_quote(s, now); });
  if (!reservation) {
    note_guard(13);
    co_return Result<void>{};
  }
  // The request leaves the queue only once the reservation is held; popping it earlier would lose
  // it on a refusal. The lease and reservation move into `active_probe` before the command is
  // awaited, so they are owned by the probe while it is in flight.
  probe.requests.pop_front();
  probe.active_probe = ActiveProbe{*lease, std::move(reservation), front.id};
  note_disposition(front.id, now_us, disposition::kAdmitted);
  auto at = tavric_googcc::TimeUs::create(deadline);
  if (!at) co_return std::unexpected(error(at.error().message));
  const tavric_googcc::Command next3 = cmd::AdmitProbe{front.id, *at, envelope->max_ip_bytes, *shape};
  co_return co_await command(next3, responses);
}

// Grants the controller one short padding permit if nothing else wants the link. The checks run in
// order and the first that fails gives the code, 0 to 11; code 12 means all of them passed. These
// are the 13 stages the steady telemetry counts. At most one permit is outstanding, since an
// active one stops the next at code 2.
Task<Result<void>> ReleaseOwner::admit_steady_padding(Responses& responses) {
  if (!probe_) co_return steady_reason(0);
  ProbeOwner& probe = *probe_;
  if (probe.active_probe) co_return steady_reason(1);
  if (probe.active_padding) co_return steady_reason(2);
  if (probe.discovery_committed()) co_return steady_reason(3);
  if (gate_closed_) co_return steady_reason(4);
  if (!queued_.empty()) co_return steady_reason(5);
  const std::shared_ptr<SessionStatistics> stats = probe.stats.lock();
  if (!stats) co_return std::unexpected(error("padding policy retired"));
  const platform::runtime::Instant now = platform::runtime::now();
  const std::uint64_t now_us = session_.now();
  std::optional<native_padding_policy::TemplateLease> lease = stats->padding_slot().current(now);
  if (!lease) co_return steady_reason(6);
  if (lease->entry().rtx_header_bytes != 20) co_return steady_reason(7);
  auto shape = command_template(session_, *lease);
  if (!shape) co_return std::unexpected(error(shape.error().message));
  auto ip = shape->ip_bytes(0, probe.overhead, probe.ip_mtu);
  if (!ip) co_return steady_reason(8);
  // The permit lasts 25 ms or until the template expires, whichever is sooner: with now at
  // 1'000'000 and expiry at 1'010'000 the deadline is 1'010'000. An already expired template gives
  // a deadline not after now and stops at code 9.
  const std::uint64_t deadline = std::min(saturating_add(now_us, kSteadyWindowUs), shape->expires.value());
  if (now_us >= deadline) co_return steady_reason(9);
  if (!source_work_) co_return steady_reason(10);
  std::optional<native_source_work::OptionalReservation> reservation = native_source_work::OptionalReservation::reserve(
      *source_work_, *ip, [this, now](const native_source_work::Snapshot& s) { return reserve_quote(s, now); });
  if (!reservation) co_return steady_reason(11);
  // Checked before the increment, so the counter cannot wrap and hand out an identity a second
  // time.
  if (probe.next_permit_id == std::numeric_limits<std::uint64_t>::max()) {
    co_return std::unexpected(error("optional permit identity exhausted"));
  }
  const std::uint64_t permit = probe.next_permit_id++;
  probe.active_padding = ActivePadding{permit, *lease, std::move(reservation)};
  // Counted before the command is sent, so stage 12 means the checks passed, not that the
  // controller accepted; `permit_sent` reports that below.
  steady_reason(12);
  auto at = tavric_googcc::TimeUs::create(deadline);
  if (!at) co_return std::unexpected(error(at.error().message));
  const tavric_googcc::Command next4 = cmd::OptionalPadding{permit, *at, *shape};
  Result<void> sent = co_await command(next4, responses);
  (sent ? telemetry_.steady_commands_ok : telemetry_.steady_commands_failed) += 1;
  if (steady_telemetry_) steady_telemetry_->permit_sent(permit, sent.has_value());
  co_return sent;
}

// One pass of the send path: constraints, feedback, padding gate, discovery and probes, controller
// processing, pacer, then writes. Each command's responses gather in one list, returned at the
// end. Any failed step returns early with the guard still armed, which closes the controller
// session.
Task<Result<ReleaseOwner::Responses>> ReleaseOwner::tick() {
  const std::uint64_t t0 = session_.now();
  if (probe_ && probe_->startup_phase == 1 && probe_->startup_deadline <= t0 && !probe_->startup_resolved) {
    probe_->resolve_startup("timeout", std::nullopt, t0);
  }
  // Armed before the first `co_await`, so a tick dropped at any suspension point closes the
  // session.
  CloseGuard guard(session_, timeline(), timeline_root_);
  Responses responses;
  auto failed = [](const Result<void>& r) { return !r.has_value(); };

  if (constraints_) {
    // Both constraints are packed in one atomic word, so a single load yields a matching pair:
    // 0x0000'0002'0000'0001 is sent as 2 and 1. Values replaced between ticks are skipped; only
    // the latest is sent.
    const std::uint64_t value = constraints_->load(std::memory_order_acquire);
    if (value != constraints_sent_) {
      const tavric_googcc::Command constraints =
          cmd::TargetConstraints{static_cast<std::uint32_t>(value >> 32U), static_cast<std::uint32_t>(value)};
      Result<void> sent = co_await command(constraints, responses);
      if (failed(sent)) co_return std::unexpected(sent.error());
      constraints_sent_ = value;
    }
  }
  if (Result<void> r = co_await retry_feedback(responses); failed(r)) co_return std::unexpected(r.error());

  // Without the gate enabled, a source of work or a predicate, the gate counts as open. The
  // controller is told only when the state changes.
  const bool closed = gate_enabled_ && source_work_ && gate_held_back_ && gate_held_back_(source_work_->snapshot());
  if (closed != gate_closed_) {
    const tavric_googcc::Command next5 = cmd::RecoveryPadding{closed};
    Result<void> sent = co_await command(next5, responses);
    if (failed(sent)) co_return std::unexpected(sent.error());
    // Set before `revalidate` runs, so a gate that closes in this tick also withdraws an active
    // steady permit in this tick.
    gate_closed_ = closed;
    if (gate_rows_ < kMaxGateRows && timing_now()) {
      gate_rows_ += 1;
      const std::int64_t controller_time = responses.empty() ? -1 : static_cast<std::int64_t>(responses.back().time_us);
      TAVRIC_INFO("tavric_host::native_googcc_release", "native recovery padding gate changed",
                  {"controller_time_us", controller_time}, {"blocked", closed}, {"row", gate_rows_},
                  {"quota_exhausted", gate_rows_ == kMaxGateRows});
    }
  }

  if (Result<void> r = co_await discover(responses); failed(r)) co_return std::unexpected(r.error());
  if (Result<void> r = co_await revalidate(responses); failed(r)) co_return std::unexpected(r.error());

  if (session_.now() >= next_process_us_) {
    const tavric_googcc::Command next6 = cmd::ProcessInterval{};
    if (Result<void> r = co_await command(next6, responses); failed(r)) {
      co_return std::unexpected(r.error());
    }
    // Counted from the time after the command, so a late tick leads to one processing interval and
    // not a burst of missed ones.
    next_process_us_ = saturating_add(session_.now(), kProcessIntervalUs);
  }
  // The pacer is asked for more only when everything it released has been written and its next
  // send time has come. The steady permit goes first so that the controller has it when the pacer
  // tick runs.
  if (pending_.empty() && pacer_next_send_ && *pacer_next_send_ <= static_cast<std::int64_t>(session_.now())) {
    if (Result<void> r = co_await admit_steady_padding(responses); failed(r)) co_return std::unexpected(r.error());
    const tavric_googcc::Command next7 = cmd::PacerTick{};
    if (Result<void> r = co_await command(next7, responses); failed(r)) co_return std::unexpected(r.error());
  }

  // Decided once, before the loop empties `pending_`, so a completed batch gets both its begin and
  // its end row.
  const bool batch = service_trace_ && !pending_.empty();
  if (batch)
    service_trace_->record(service_trace::BatchRow{.at = session_.now(), .begin = true, .ready = pending_.size()});
  for (std::size_t written = 0; written < kMaxWritesPerTick; ++written) {
    // The first write is exempt from the time limit, so a tick whose commands took 2'500 µs still
    // writes one packet and then stops. Whatever is left stays in `pending_`.
    if (written > 0 && session_.now() - t0 >= kWriteWindowUs) break;
    if (pending_.empty()) break;
    if (Result<void> r = co_await write_next(responses); failed(r)) co_return std::unexpected(r.error());
  }
  if (batch) {
    service_trace_->record(service_trace::BatchRow{.at = session_.now(), .begin = false, .ready = pending_.size()});
  }
  // Only a tick that got through all its steps leaves the session open.
  guard.disarm();
  co_return responses;
}

}  // namespace tavric_host::native_googcc_release
