#include "host/carriers/carrier_web_dc/lane_send.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
using carrier::IoErrorKind;
using carrier::LaneIoError;
using carrier::LanePriority;
using namespace std::chrono_literals;

constexpr rt::Duration kRecheck = 2ms;
constexpr carrier::MediaWriteRetired kPacingPastDeadline{"datachannel pacing would outlive the media deadline"};
constexpr carrier::MediaWriteRetired kNoRouteGeometry{"physical route geometry unavailable"};
constexpr carrier::MediaWriteRetired kQuoteOverflow{"physical quote overflow"};
constexpr carrier::MediaWriteRetired kUnitRetiredInStream{"physical unit retired"};
constexpr std::string_view kSendTarget = "tavric_host::carrier_webrtc";
// Route moves one unplanned write rides out before it fails as before.
constexpr std::size_t kMostRebinds = 8;

LaneIoError timed_out(std::string text) { return LaneIoError{std::move(text), false, IoErrorKind::timed_out}; }

rt::Instant recheck_at(rt::Instant deadline) {
  return std::min(rt::checked_add(rt::now(), kRecheck).value_or(deadline), deadline);
}

std::uint64_t wallclock_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct Costs {
  std::vector<custody::FragmentGeometry> geometry;
  std::vector<std::uint64_t> quotes;
};

std::expected<Costs, LaneIoError> message_costs(const AssociationAdmission& admission, const LaneChannel& channel,
                                                std::size_t bytes) {
  const auto quote = admission.path_quote();
  if (!quote) return std::unexpected(kNoRouteGeometry.error());
  auto framing = channel.framing(bytes);
  if (!framing) return std::unexpected(framing.error());
  Costs costs{std::move(framing->geometry), {}};
  costs.quotes.reserve(framing->records.size());
  for (std::uint64_t record : framing->records) {
    std::uint64_t q = 0;
    if (__builtin_add_overflow(record, quote->overhead, &q)) return std::unexpected(kQuoteOverflow.error());
    costs.quotes.push_back(q);
  }
  return costs;
}

// An aborted task is dropped only when the runtime next reaches it: the
// send's own task keeps its channel alive until then. The send is held in a
// local, which goes before the parameters: the channel outlives it.
rt::Task<std::expected<void, LaneIoError>> send_keeping_channel([[maybe_unused]] std::shared_ptr<LaneChannel> channel,
                                                                rt::Task<std::expected<void, LaneIoError>> send) {
  auto running = std::move(send);
  co_return co_await std::move(running);
}

}  // namespace

// --- the transport's recovery queries ---

std::optional<rt::Duration> SctpRecoveryHooks::smoothed_rtt() const {
  auto* sctp = resolve_ ? resolve_() : nullptr;
  if (sctp == nullptr) return std::nullopt;
  auto snap = sctp->outbound_queue_snapshot();
  if (!snap || !snap->srtt_ms) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::milli>(*snap->srtt_ms));
}

std::optional<std::uint64_t> SctpRecoveryHooks::try_abandoned_chunks(std::uint16_t stream) const {
  auto* sctp = resolve_ ? resolve_() : nullptr;
  if (sctp == nullptr) return std::nullopt;
  return sctp->abandoned_chunks(stream);
}

rt::Task<std::uint64_t> SctpRecoveryHooks::abandon_stream_backlog(std::uint16_t stream) {
  auto* sctp = resolve_ ? resolve_() : nullptr;
  if (sctp == nullptr) co_return 0;
  co_return sctp->abandon_stream_backlog(stream);
}

// --- pacing ---

rt::Task<std::expected<std::uint64_t, LaneIoError>> pace(std::shared_ptr<DcPacer> pacer, std::uint64_t bytes,
                                                         rt::Instant deadline,
                                                         std::optional<carrier::MediaWritePlan> plan) {
  auto bucket = co_await pacer->lock_bucket();
  const double rate = pacer->rate_bytes_per_s(*bucket);
  if (!(rate > 0.0)) co_return 0;
  const double need = static_cast<double>(bytes);
  const double capacity = rate * pacer->burst_ms() / 1000.0;
  const double ceiling = std::max(capacity, need);
  if (!bucket->initialised) {
    bucket->tokens = capacity;
    bucket->last_refill = rt::now();
    bucket->last_report = bucket->last_refill;
    bucket->initialised = true;
  }
  std::uint64_t total_us = 0;
  for (;;) {
    if (auto ok = AssociationAdmission::check(plan); !ok) co_return std::unexpected(ok.error());
    const rt::Instant now = rt::now();
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket->last_refill).count());
    bucket->tokens = std::min(bucket->tokens + rate * elapsed, ceiling);
    bucket->last_refill = now;
    if (now - bucket->last_report >= 1s) {
      bucket->last_report = now;
      PacerGauges& gauges = pacer->gauges();
      gauges.RATE_KBPS.store(static_cast<std::uint64_t>(rate * 8.0 / 1000.0), std::memory_order_relaxed);
      gauges.SLEPT_MS.store(bucket->waited_us / 1000, std::memory_order_relaxed);
      gauges.BUCKET_BYTES.store(static_cast<std::uint64_t>(std::max(0.0, bucket->tokens)), std::memory_order_relaxed);
      gauges.PACED_KB.store(bucket->paced_bytes / 1024, std::memory_order_relaxed);
      gauges.PUBLISHED_US.store(wallclock_us(), std::memory_order_relaxed);
      bucket->waited_us = 0;
      bucket->paced_bytes = 0;
    }
    if (bucket->tokens >= need) {
      bucket->tokens -= need;
      bucket->paced_bytes += bytes;
      co_return total_us;
    }
    const auto wait = std::chrono::ceil<rt::Duration>(std::chrono::duration<double>((need - bucket->tokens) / rate));
    const auto until = rt::checked_add(now, wait);
    if (!until || *until >= deadline) co_return std::unexpected(kPacingPastDeadline.error());
    const auto wait_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    bucket->waited_us += wait_us;
    total_us += wait_us;
    co_await rt::sleep_until(*until);
  }
}

// --- the physical unit of a write ---

rt::Task<std::expected<std::optional<physical::Unit>, LaneIoError>> lane_physical_unit(
    LaneIdentity identity, rt::Instant deadline, const WorkReservation* work,
    std::optional<carrier::MediaWritePlan> plan, std::optional<std::uint16_t> packet_lifetime_ms,
    std::uint8_t unit_kind, const LaneChannel* channel) {
  if (work == nullptr || !work->admission() || !work->admission()->route()) co_return std::optional<physical::Unit>{};
  const rt::Duration budget =
      packet_lifetime_ms ? std::chrono::milliseconds(std::min<std::uint16_t>(*packet_lifetime_ms, kBudgetCapMs))
                         : std::chrono::milliseconds(kDefaultBudgetMs);
  for (;;) {
    // One instant for the plan and the deadline: a planned write due at its
    // plan's deadline is retired there, never timed out.
    const rt::Instant now = rt::now();
    if (auto ok = AssociationAdmission::check(plan, now); !ok) co_return std::unexpected(ok.error());
    if (channel != nullptr) {
      if (auto gone = channel->gone()) co_return std::unexpected(std::move(*gone));
    }
    if (now >= deadline) co_return std::unexpected(timed_out("DC physical unit admission timeout"));
    auto unit = physical::physical_unit(*work, identity.current, unit_kind, plan, deadline, budget);
    if (!unit) co_return std::unexpected(unit.error());
    if (*unit) co_return std::move(*unit);
    co_await rt::sleep_until(recheck_at(deadline));
  }
}

// --- one message ---

rt::Task<std::expected<MessageSent, LaneIoError>> send_message(MessageSend m) {
  const std::size_t n = m.message.size();
  MessageSent out;
  const bool paced_lane = m.priority == LanePriority::Video || m.priority == LanePriority::VideoEnhancement;
  if (paced_lane && m.pacer && m.pacer->enabled()) {
    auto paced = co_await pace(m.pacer, n, m.deadline, m.plan);
    if (!paced) co_return std::unexpected(paced.error());
    out.paced_us = *paced;
  }
  if (m.admission) m.admission->refresh_physical_accounting();

  std::optional<Costs> costs;
  if (m.unit) {
    if (!m.admission) co_return std::unexpected(LaneIoError{"DC physical owner missing", false, IoErrorKind::other});
    auto c = message_costs(*m.admission, *m.channel, n);
    if (!c) co_return std::unexpected(c.error());
    costs = std::move(*c);
  }

  std::optional<Waiter> waiter;
  if (m.admission) waiter.emplace(m.admission->waiter(m.priority, m.expedite));
  std::shared_ptr<custody::Accounting> account;
  // Without admission the channel's buffered amount is the bound: the
  // message is counted in it (its send started) under the same decision
  // that found room, so a burst of senders cannot all pass on one look.
  std::optional<rt::Task<std::expected<void, LaneIoError>>> started;
  const auto lifetime = m.channel->packet_lifetime_ms();
  for (;;) {
    const rt::Instant now = rt::now();
    if (auto ok = AssociationAdmission::check(m.plan, now); !ok) co_return std::unexpected(ok.error());
    if (auto gone = m.channel->gone()) co_return std::unexpected(std::move(*gone));
    if (now >= m.deadline) co_return std::unexpected(timed_out("datachannel admission timeout"));
    bool admitted = false;
    if (waiter) {
      auto r = waiter->try_reserve(n, lifetime.has_value(), lifetime.value_or(0));
      if (r) {
        if (m.unit && costs) {
          auto prepared = (*m.unit)->prepare(n, costs->geometry, costs->quotes);
          if (!prepared) co_return std::unexpected(prepared.error());
          if (*prepared) {
            account = std::move(*prepared);
            out.reservation.emplace(std::move(*r));
            admitted = true;
          }
        } else {
          out.reservation.emplace(std::move(*r));
          admitted = true;
        }
      }
    } else {
      std::lock_guard decision(m.channel->unadmitted_decision());
      std::uint64_t total = 0;
      if (__builtin_add_overflow(m.channel->buffered(), std::uint64_t{n}, &total))
        total = std::numeric_limits<std::uint64_t>::max();
      admitted = total <= kUnadmittedWindow;
      if (admitted) started.emplace(m.channel->send(std::move(m.message), m.unit_lifetime_ms, nullptr));
    }
    if (admitted) break;
    if (m.probe_flag) m.probe_flag->store(true, std::memory_order_release);
    co_await rt::sleep_until(recheck_at(m.deadline));
  }
  waiter.reset();

  // The send runs as its own task so the plan and the deadline are still
  // checked every 2 ms while the association holds it back; giving up
  // drops it (a message already in the stream stays there).
  if (!started) started.emplace(m.channel->send(std::move(m.message), m.unit_lifetime_ms, std::move(account)));
  rt::AbortOnDrop<std::expected<void, LaneIoError>> sending(
      rt::spawn(send_keeping_channel(m.channel, std::move(*started))));
  for (;;) {
    const rt::Instant now = rt::now();
    if (auto ok = AssociationAdmission::check(m.plan, now); !ok) co_return std::unexpected(ok.error());
    if (now >= m.deadline) co_return std::unexpected(timed_out("datachannel send timeout"));
    auto joined = co_await rt::timeout_at(recheck_at(m.deadline), sending.handle());
    if (!joined) {
      if (auto gone = m.channel->gone()) co_return std::unexpected(std::move(*gone));
      continue;
    }
    if (!*joined) co_return std::unexpected(LaneIoError{joined->error().text(), false, IoErrorKind::other});
    if (!**joined) {
      // The stack prices an accounted message again as it enters the stream
      // and refuses it for a unit no longer current: one whose owner gave it
      // up, whose deadline passed or whose route moved since its admission.
      // That is the write's retirement, as it would have been a moment
      // earlier, not a failure of the lane.
      if (m.unit && !(*m.unit)->current()) {
        if (auto ok = AssociationAdmission::check(m.plan); !ok) co_return std::unexpected(ok.error());
        co_return std::unexpected(kUnitRetiredInStream.error());
      }
      co_return std::unexpected((*joined)->error());
    }
    break;
  }
  if (m.probe_flag) m.probe_flag->store(false, std::memory_order_release);
  co_return std::move(out);
}

// --- an unchunked write ---

std::size_t lane_message_bytes(const LaneChannel& channel) noexcept {
  const std::uint64_t most = channel.max_message_size().value_or(kLargestMessage);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(most, 1, kLargestMessage));
}

rt::Task<std::expected<void, LaneIoError>> send_all(LaneIdentity identity, std::optional<carrier::MediaWritePlan> plan,
                                                    std::shared_ptr<LaneChannel> channel,
                                                    std::vector<std::uint8_t> buffer,
                                                    std::shared_ptr<AssociationAdmission> admission,
                                                    std::shared_ptr<DcPacer> pacer, std::uint8_t unit_kind,
                                                    LanePriority priority) {
  const rt::Instant deadline = plan ? plan->deadline : rt::checked_add(rt::now(), 10s).value_or(rt::Instant::max());
  std::optional<WorkReservation> work;
  if (admission) {
    auto committed = admission->commit(buffer.size(), plan);
    if (!committed) co_return std::unexpected(committed.error());
    work.emplace(std::move(*committed));
  }
  // The write's unit on the route selected now (none without a route).
  const auto bind_unit = [&] {
    return lane_physical_unit(identity, deadline, work ? &*work : nullptr, plan, channel->packet_lifetime_ms(),
                              unit_kind, channel.get());
  };
  auto unit = co_await bind_unit();
  if (!unit) co_return std::unexpected(unit.error());
  std::size_t index = 0;
  std::size_t rebinds = 0;
  const std::size_t piece = lane_message_bytes(*channel);
  std::size_t at = 0;
  while (at < buffer.size()) {
    const std::size_t len = std::min<std::size_t>(piece, buffer.size() - at);
    MessageSend m{.channel = channel,
                  .message = std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                                       buffer.begin() + static_cast<std::ptrdiff_t>(at + len)),
                  .deadline = deadline,
                  .admission = admission,
                  .pacer = pacer,
                  .plan = plan,
                  .unit = *unit,
                  .priority = priority};
    auto sent = co_await send_message(std::move(m));
    if (!sent && !plan && *unit && (**unit)->only_route_moved() && rebinds < kMostRebinds) {
      // An unplanned write is a reliable lane's message, which nothing
      // recovers once given up, and the ICE agent moving the selected pair
      // (a session's start often does) retired only its pricing. The refused
      // message never entered the stream, so it goes again, priced for the
      // new route, with what the unit had left.
      const std::uint64_t left = (**unit)->continuation();
      auto again = co_await bind_unit();
      if (!again) co_return std::unexpected(again.error());
      if (*again) {
        std::lock_guard lk((**again)->mu);
        (**again)->remaining = left;
      }
      unit = std::move(again);
      ++rebinds;
      TAVRIC_INFO(kSendTarget, "webrtc: lane message priced again after the selected route moved",
                  {"label", channel->label()}, {"message", static_cast<std::uint64_t>(index)},
                  {"bytes", static_cast<std::uint64_t>(len)});
      continue;
    }
    if (!sent) co_return std::unexpected(sent.error());
    if (index % 4 == 3) co_await rt::yield_now();
    at += len;
    ++index;
  }
  co_return std::expected<void, LaneIoError>{};
}

}  // namespace tavric_host::carrier_web_dc
