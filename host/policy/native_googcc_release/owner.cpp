/*
 * Sets up the state between a congestion controller session and the packet writes, and works out
 * when the next release is due. A command is stamped with the session clock, prepared and
 * submitted, and its reply goes through `apply`, as do the replies to retried feedback. The
 * pending queue, the pacer's next send time and the probe owner then feed `release_deadline`. Rate
 * constraints and probe transactions are installed after construction, and padding changes can be
 * followed once the probe owner exists. The switches are read from the environment in the
 * constructor, so a later change to a variable does not reach an existing owner.
 */
#include "host/policy/native_googcc_release/owner.h"

#include <limits>

#include "host/policy/native_googcc_release/probe_limit.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_release {

namespace {

bool timing_switch() {
  return platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING").bytes() == std::optional<std::string_view>("1");
}

bool gate_switch() {
  return platform::env::read("TAVRIC_NATIVE_RECOVERY_PADDING_GATE").bytes() == std::optional<std::string_view>("1");
}

}  // namespace

// The inbox is built from `session_`, not from the parameter, which has been moved from by then;
// this relies on `session_` being declared before `inbox_`. The first periodic process falls
// 25,000 µs after the first reply: a reply at 1,000 gives 26,000.
ReleaseOwner::ReleaseOwner(tavric_googcc::session::Session session, const tavric_googcc::Response& first,
                           PaddingSource padding)
    : session_(std::move(session)),
      padding_(std::move(padding)),
      pacer_next_send_(first.next_send_time_us),
      inbox_(std::make_unique<tavric_googcc::feedback::FeedbackInbox>(session_)),
      next_process_us_(saturating_add(first.time_us, kProcessIntervalUs)),
      gate_enabled_(gate_switch()),
      gate_held_back_(recovery_padding_held_back) {
  telemetry_.timing = timing_switch();
  if (telemetry_.timing) {
    probe_telemetry_ = probe_telemetry::make_owned(first.time_us);
    steady_telemetry_.emplace(first.time_us);
  }
}

Result<std::shared_ptr<std::atomic<std::uint64_t>>> ReleaseOwner::install_rate_constraints(std::uint32_t min,
                                                                                           std::uint32_t max) {
  if (constraints_) return std::unexpected(error("target constraints already installed"));
  // A pair of zeros would pass the ordering test, so a zero maximum is refused on its own. Equal
  // bounds are accepted, and so is a zero minimum under a positive maximum.
  if (max == 0 || max < min) return std::unexpected(error("invalid target constraints"));
  // The minimum is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // Both bounds share one atomic word, so a reader cannot see a new minimum paired with an old
  // maximum.
  const std::uint64_t value = (std::uint64_t{min} << 32U) | max;
  constraints_ = std::make_shared<std::atomic<std::uint64_t>>(value);
  // The starting pair counts as already sent, so only a later store through the returned cell
  // differs from it.
  constraints_sent_ = value;
  return constraints_;
}

Result<void> ReleaseOwner::enable_probe_transactions(const tavric_googcc::Response& first,
                                                     std::weak_ptr<SessionStatistics> stats, std::uint8_t rtx_config,
                                                     std::uint16_t overhead, std::uint16_t ip_mtu) {
  const std::shared_ptr<SessionStatistics> live = stats.lock();
  if (!live) return std::unexpected(error("padding policy retired"));
  if (auto configured = live->padding_slot().configure_rtx(rtx_config); !configured) {
    return std::unexpected(configured.error());
  }
  // Filled in as a local and moved into `probe_` at the end, so a retired policy or a refused RTX
  // configuration leaves the owner without half-set probe state.
  ProbeOwner probe;
  probe.stats = std::move(stats);
  probe.requests.assign(first.probe_requests.begin(), first.probe_requests.end());
  probe.startup_armed = !probe.requests.empty();
  if (probe.startup_armed) probe.startup_probe_id = probe.requests.front().id;
  probe.overhead = overhead;
  probe.ip_mtu = ip_mtu;
  probe.startup_resolved = !probe.startup_armed;
  probe_ = std::move(probe);
  // With no request in the first reply there is no start-up probe whose outcome could settle the
  // latch, so it is settled here.
  if (!probe_->startup_armed) {
    live->settle_startup_latch();
    const std::shared_ptr<adaptive::BoundPolicy> policy = live->tx() ? live->tx()->policy() : nullptr;
    const LatchCounts counts = live->latch_counts();
    TAVRIC_INFO("tavric_host::native_googcc_release", "native start-up probe latch settled",
                {"reservation", std::uint64_t{policy ? policy->reservation_flag() : std::uint8_t{0}}},
                {"reason", "no-request"}, {"keys_delivered", counts.keys_delivered}, {"pumps", counts.pumps},
                {"target_bps", live->tx() ? live->tx()->target_bps() : std::uint32_t{0}});
  }
  return {};
}

std::optional<platform::runtime::watch::Receiver<std::uint32_t>> ReleaseOwner::padding_changes() const {
  if (!probe_) return std::nullopt;
  const std::shared_ptr<SessionStatistics> live = probe_->stats.lock();
  if (!live) return std::nullopt;
  return live->subscribe_padding_rate();
}

platform::runtime::Task<Result<void>> ReleaseOwner::command(tavric_googcc::Command command, Responses& responses) {
  const std::uint64_t t = session_.now();
  const tavric_googcc::ffi::Result<tavric_googcc::TimeUs> at = tavric_googcc::TimeUs::create(t);
  if (!at) co_return std::unexpected(error(at.error().message));
  tavric_googcc::ffi::Result<tavric_googcc::PreparedCommand> prepared = tavric_googcc::prepare(command, *at);
  if (!prepared) co_return std::unexpected(error(prepared.error().message));
  tavric_googcc::ffi::Result<tavric_googcc::Response> reply = co_await session_.submit(std::move(*prepared));
  if (!reply) co_return std::unexpected(error(reply.error().message));
  // The row is taken before `apply`, since the reply is moved into that call and its fields could
  // not be relied on afterwards.
  if (service_trace_) {
    service_trace_->record(service_trace::CommandRow{
        .request = t,
        .processed = reply->time_us,
        .returned = session_.now(),
        .event = reply->event.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(reply->event[0]),
        .ready = reply->queue_packets,
        .due = reply->next_send_time_us});
  }
  co_return apply(std::move(*reply), responses);
}

platform::runtime::Task<Result<void>> ReleaseOwner::retry_feedback(Responses& responses) {
  if (inbox_->size() == 0) co_return Result<void>{};
  tavric_googcc::ffi::Result<std::vector<tavric_googcc::Response>> replies = co_await inbox_->retry();
  if (!replies) co_return std::unexpected(error(replies.error().message));
  for (tavric_googcc::Response& reply : *replies) {
    if (auto applied = apply(std::move(reply), responses); !applied) co_return applied;
  }
  co_return Result<void>{};
}

std::uint64_t ReleaseOwner::release_deadline() const {
  if (!pending_.empty()) return 0;
  std::uint64_t deadline = next_process_us_;
  // A negative send time is clamped to 0 before the cast; unclamped, -4 would become a huge
  // unsigned value and lose to every other deadline instead of meaning now.
  if (pacer_next_send_)
    deadline = std::min(deadline, static_cast<std::uint64_t>(std::max<std::int64_t>(*pacer_next_send_, 0)));
  if (probe_ && probe_->startup_phase == 1) deadline = std::min(deadline, probe_->startup_deadline);
  return deadline;
}

void ReleaseOwner::record(std::uint8_t channel, std::uint8_t kind, std::initializer_list<std::int64_t> values) const {
  if (const std::shared_ptr<native_recovery_timeline::Timeline> target = timeline())
    target->record(timeline_root_, channel, kind, std::span<const std::int64_t>(values.begin(), values.size()));
}

void ReleaseOwner::note_disposition(std::int32_t probe, std::uint64_t at_us, std::uint8_t code) {
  if (!telemetry_.timing) return;
  // Admitted, expired and trimmed are the first three dispositions.
  if (probe_telemetry_) {
    probe_telemetry_->disposition(probe, at_us, static_cast<probe_telemetry::Disposition>(code), std::nullopt);
  }
  // The oldest entry goes before the new one is added, so the list never grows past eight.
  if (telemetry_.dispositions.size() == 8) telemetry_.dispositions.erase(telemetry_.dispositions.begin());
  telemetry_.dispositions.push_back(ProbeDisposition{probe, at_us, code});
}

// The last guard code is kept even with timing off; the detailed row also needs a queued request,
// and is filed under the one at the front.
void ReleaseOwner::note_guard(std::uint8_t code) {
  telemetry_.last_guard = code;
  if (!probe_telemetry_ || !probe_ || probe_->requests.empty()) return;
  probe_telemetry_->guard(true, probe_->requests.front().id, static_cast<probe_telemetry::Guard>(code), session_.now());
}

}  // namespace tavric_host::native_googcc_release
