#include "host/policy/native_googcc_root/plan_publication.h"

#include <algorithm>
#include <limits>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/native_googcc_root/source_service.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/selection.h"

namespace tavric_host::native_googcc_root {
namespace {

namespace network = ladder_alloc::network;
using native_recovery_timeline::record;

constexpr auto kAbsent = static_cast<std::uint64_t>(native_recovery_timeline::Timeline::kAbsent);
constexpr std::uint64_t kRateMax = std::numeric_limits<std::uint32_t>::max();

std::uint64_t age(const SourceEvidence& e, std::optional<Instant> at) {
  const auto timeline = native_recovery_timeline::current();
  if (!at || !timeline) return kAbsent;
  const auto stamp = timeline->stamp(e.timeline_root, *at);
  return stamp ? static_cast<std::uint64_t>(*stamp) : kAbsent;
}

std::uint64_t or_absent(std::optional<std::uint32_t> v) { return v ? *v : kAbsent; }

void source_row(const SourceEvidence& e, std::uint8_t code, std::uint64_t target) {
  record(e.timeline_root, 0, code,
         {target, e.source_revision, age(e, e.last_feedback), or_absent(e.last_source_budget)});
}

void network_row(const SourceEvidence& e, std::uint8_t channel, std::uint8_t code, std::uint64_t target) {
  record(e.timeline_root, channel, code, {target, age(e, e.last_feedback), e.network_revision});
}

// Rates leave the controller as 64-bit values; a target past 32 bits is an
// error, never truncated.
std::expected<std::uint32_t, std::string> rate_u32(std::uint64_t bps) {
  if (bps > kRateMax) {
    return std::unexpected("encoder target " + std::to_string(bps) + " bit/s is out of the 32-bit rate range");
  }
  return static_cast<std::uint32_t>(bps);
}

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::uint32_t encoder_rate(const PlanSession& session, std::uint32_t bps) {
  return session.packet ? encoder_share_bps(bps, *session.packet) : bps;
}

struct Reply {
  const PlanReply& reply;
  PlanSession& session;
  FeedbackTracker& tracker;
  SourceEvidence& evidence;
  std::shared_ptr<native_policy::ReservedPolicy> policy;
  // Idle recovery is required for this reply (its deferral step's answer).
  bool idle_required = false;

  std::uint64_t target() const { return reply.encoder_target_bps; }
  bool idle_wired() const { return session.idle != nullptr && session.work != nullptr; }

  // The held custody's owner serviced before anything reads the plan.
  void service_recovery_owner() {
    if (!evidence.recovery.receipt) return;
    if (const auto owner = evidence.recovery.receipt->owner()) (void)owner->service(session.ports->now());
  }

  // Feedback observed at `at` while custody is held: once idle recovery is
  // terminal, or past the held receipt's cap, it ends the publication.
  std::expected<void, std::string> check_feedback_custody(Instant at) {
    RecoveryBlock& recovery = evidence.recovery;
    if (recovery.retry.terminal()) {
      record(evidence.timeline_root, 3, 77, {});
      return std::unexpected(std::string("idle source recovery is terminal when feedback was observed"));
    }
    if (!idle_required || !recovery.receipt || !(recovery.receipt->snapshot().claim_deadline < at)) return {};
    recovery.retry.mark_terminal();
    source_row(evidence, 76, target());
    if (const auto timeline = native_recovery_timeline::current()) timeline->freeze(evidence.timeline_root);
    log_idle_discovery_snapshot(*session.idle, *session.work);
    return std::unexpected(std::string("idle source feedback arrived after original recovery cap"));
  }

  std::expected<void, std::string> apply_target() {
    if (reply.feedback_packets) tracker.feedback_seen = true;
    if (target() == 0) return {};
    if (target() < tracker.last_target && tracker.feedback_seen) session.tx_stats.note_rate_decrease();
    tracker.last_target = target();
    if (evidence.negotiated) return {};
    // Without negotiated audio there is no network allocation to wait for.
    const auto rate = rate_u32(target());
    if (!rate) return std::unexpected(rate.error());
    const std::uint32_t encoder = encoder_rate(session, *rate);
    if (encoder != session.tx_stats.target_bps()) session.tx_stats.set_target_bps(encoder);
    return {};
  }

  std::expected<void, std::string> publish_service(std::uint32_t budget, Instant since, bool fresh) {
    if (evidence.source_revision == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(std::string("source evidence exhausted"));
    }
    ++evidence.source_revision;
    if (fresh) evidence.last_feedback = since;
    evidence.last_source_budget = budget;
    const SourceService service{evidence.source_revision, since, since + kFreshFeedback, budget};
    if (!evidence.negotiated) session.ports->publish_source_service(service);
    record(evidence.timeline_root, 0, target() != 0 ? 8 : 0,
           {service.revision, age(evidence, service.since), age(evidence, service.until), budget,
            idle_required ? 1U : 0U, reply.time_us, target()});
    return {};
  }

  std::expected<void, std::string> source_service() {
    if (target() == 0) {
      if (evidence.last_source_budget == 0) {
        source_row(evidence, 1, 0);
        return {};
      }
      if (!policy) {
        source_row(evidence, 7, 0);
        return {};
      }
      auto since = evidence.last_feedback ? std::expected<Instant, std::string>(*evidence.last_feedback)
                                          : session.ports->instant_at(reply.time_us);
      if (!since) return std::unexpected(since.error());
      return publish_service(0, *since, false);
    }
    // Only feedback the controller accepted, with packets in it, is evidence.
    const std::uint8_t unusable = !reply.feedback_accepted ? 2 : !*reply.feedback_accepted ? 3 : 4;
    if (!reply.feedback_accepted || !*reply.feedback_accepted || !reply.feedback_packets) {
      source_row(evidence, unusable, target());
      return {};
    }
    const auto at = session.ports->instant_at(reply.reader_observed_at_us);
    if (!at) return std::unexpected(at.error());
    if (evidence.last_feedback && *at <= *evidence.last_feedback) {
      source_row(evidence, 5, target());
      return {};
    }
    if (idle_wired()) {
      if (auto held = check_feedback_custody(*at); !held) return held;
    }
    if (*at + kFreshFeedback <= session.ports->now()) {
      source_row(evidence, 6, target());
    } else if (!policy) {
      source_row(evidence, 7, target());
    } else {
      return publish_service(policy->source_payload_budget_bps(), *at, true);
    }
    return {};
  }

  std::optional<ladder_alloc::NativeSourceIntent> intent() const {
    if (session.allocator == nullptr) return std::nullopt;
    return session.allocator->native_source_intent(session.ports->wallclock_us());
  }

  std::expected<void, std::string> restage() {
    if (!evidence.negotiated) return {};
    const CeilingSources in{.demand = evidence.negotiated(),
                            .policy = policy,
                            .intent = intent(),
                            .secondary_geometry = session.secondary_geometry,
                            .explicit_max_bps = evidence.explicit_max};
    const auto ceiling = requested_network_ceiling(in);
    if (!ceiling) return std::unexpected(ceiling.error());
    if (*ceiling) evidence.staged.restage(**ceiling, evidence.explicit_max);
    return {};
  }

  void retire() {
    evidence.network_retired = true;
    if (session.allocator != nullptr) session.allocator->retire_network_allocation();
  }

  std::expected<std::uint32_t, std::string> publish_network(std::uint32_t capacity, const AudioControlDemand& audio,
                                                            const network::NetworkDemand& demand,
                                                            const network::PayloadProjection& projection) {
    const Instant since = *evidence.last_feedback;
    const bool same = evidence.published && evidence.published->observed == since &&
                      evidence.published->capacity == capacity && evidence.published->demand == demand &&
                      evidence.published->audio.audio_ip_bps == audio.audio_ip_bps &&
                      evidence.published->audio.control_ip_bps == audio.control_ip_bps &&
                      evidence.published->projection == projection;
    if (!same) {
      if (evidence.network_revision == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(std::string("network evidence revision exhausted"));
      }
      ++evidence.network_revision;
    }
    const network::NetworkAllowance allowance{since, since + kFreshFeedback,
                                              std::max<std::uint64_t>(evidence.network_revision, 1), 1, capacity};
    const network::NetworkAllocation allocation(allowance, demand, projection);
    const bool published = session.allocator->publish_network_allocation(allowance, demand, projection);
    evidence.published = SourceEvidence::Published{since, capacity, audio, demand, projection};
    record(evidence.timeline_root, 1, 17,
           {evidence.network_revision, age(evidence, since), age(evidence, allowance.valid_until), capacity,
            demand.audio_ip_bps, demand.control_ip_bps, demand.primary_ip_bps, demand.secondary_ip_bps,
            allocation.division.primary_ip, allocation.division.primary_payload, published ? 1U : 0U});
    return allocation.division.primary_ip;
  }

  std::uint32_t install_configured(std::uint32_t capacity, const network::NetworkDemand& demand,
                                   const network::PayloadProjection& projection) {
    if (!evidence.configured_cap) evidence.configured_cap = capacity;
    session.allocator->install_configured_video(*evidence.configured_cap, demand, projection);
    network_row(evidence, 1, 15, target());
    std::uint32_t rate =
        sat_sub(sat_sub(std::min(capacity, *evidence.configured_cap), demand.audio_ip_bps), demand.control_ip_bps);
    rate = std::min(rate, demand.primary_ip_bps);
    if (evidence.configured_primary) rate = std::min(rate, *evidence.configured_primary);
    evidence.configured_primary = rate;
    return rate;
  }

  // Records why there is no allocation and gives no video rate.
  std::uint32_t skip(std::uint8_t channel, std::uint8_t code) {
    network_row(evidence, channel, code, target());
    return 0;
  }

  // The network allocation; the video rate it gives, 0 for none.
  std::expected<std::uint32_t, std::string> network_allocation() {
    if (!evidence.negotiated) return skip(1, 9);
    const auto audio = evidence.negotiated();
    if (!audio || !policy || policy->ended()) {
      retire();
      return skip(1, audio ? 11 : 10);
    }
    const auto rate = rate_u32(target());
    if (!rate) return std::unexpected(rate.error());
    std::uint32_t capacity = *rate;
    if (evidence.published && evidence.last_feedback == evidence.published->observed) {
      capacity = std::min(capacity, evidence.published->capacity);
      network_row(evidence, 41, 16, target());
    }
    const auto lanes = intent();
    if (!lanes) return skip(1, 12);
    if (lanes->lanes.empty()) return skip(1, 13);
    const auto primary = primary_projection(*policy);
    const auto geometry = secondary_geometry(*lanes, session.secondary_geometry);
    const auto primary_ip = primary.ip_bps_for_payload(primary_payload_demand(*lanes));
    if (!primary_ip) return std::unexpected(std::string("native primary demand exceeds representable wire rate"));
    std::uint64_t sum = 0;
    for (const auto& lane : lanes->lanes) sum += lane_demand(lane);
    const auto secondary_sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kRateMax));
    std::uint32_t secondary_ip = 0;
    if (geometry) {
      const auto ip = geometry->ip_bps_for_payload(secondary_sum);
      if (!ip) return std::unexpected(std::string("native secondary demand exceeds representable wire rate"));
      secondary_ip = *ip;
    } else if (secondary_sum != 0) {
      secondary_ip = sat_sub(sat_sub(sat_sub(capacity, audio->audio_ip_bps), audio->control_ip_bps), *primary_ip);
    }
    const network::NetworkDemand demand{audio->audio_ip_bps, audio->control_ip_bps, *primary_ip, secondary_ip, 0};
    const network::PayloadProjection projection{primary, geometry};
    if (evidence.last_feedback) return publish_network(capacity, *audio, demand, projection);
    if (evidence.network_retired) return skip(1, 14);
    return install_configured(capacity, demand, projection);
  }
};

}  // namespace

std::uint32_t encoder_share_bps(std::uint32_t target_bps, const PacketShape& shape) noexcept {
  if (shape.payload_bytes == 0) return target_bps;
  const std::uint64_t packet = std::uint64_t{shape.payload_bytes} + shape.overhead_bytes;
  // Both factors fit 32 bits: the product fits 64.
  return static_cast<std::uint32_t>(std::uint64_t{target_bps} * shape.payload_bytes / packet);
}

PlanReply plan_reply_of(const tavric_googcc::Response& reply) {
  PlanReply out{.time_us = reply.time_us, .encoder_target_bps = reply.encoder_target_bps};
  out.actual_pacer_bps = reply.actual_pacer_bps;
  out.next_send_time_us = reply.next_send_time_us;
  if (const auto it = reply.other.find("cwndReduceRatio"); it != reply.other.end() && it->second.is_number()) {
    out.cwnd_reduce_ratio = it->second.get<double>();
  }
  if (reply.raw_rtcp_result) {
    out.feedback_accepted = reply.raw_rtcp_result->status == tavric_googcc::FeedbackStatus::kAccepted;
    out.reader_observed_at_us = reply.raw_rtcp_result->reader_observed_at_us;
  }
  if (const auto it = reply.other.find("normalizedFeedback"); it != reply.other.end() && it->second.is_object()) {
    const auto packets = it->second.find("packets");
    out.feedback_packets = packets != it->second.end() && packets->is_array() && !packets->empty();
  }
  if (const auto it = reply.other.find("lossState"); it != reply.other.end() && it->second.is_object()) {
    std::array<std::int64_t, 14> values{};
    constexpr std::array<const char*, 14> kNames{"atUs",
                                                 "target",
                                                 "estimate_bps",
                                                 "ack_bps",
                                                 "delay_bps",
                                                 "hold_bps",
                                                 "state",
                                                 "published_state",
                                                 "observations",
                                                 "in_alr",
                                                 "hold_until_us",
                                                 "padding_since_us",
                                                 "after_loss_guard_bps",
                                                 "loss_guard_applied"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const auto v = it->second.find(kNames[i]);
      values[i] = native_recovery_timeline::Timeline::kAbsent;
      if (v == it->second.end()) continue;
      if (v->is_number_integer()) values[i] = v->get<std::int64_t>();
      if (v->is_boolean()) values[i] = v->get<bool>() ? 1 : 0;
    }
    out.loss_state = values;
  }
  return out;
}

std::expected<void, std::string> publish_plan_response(const PlanReply& reply, PlanSession& session,
                                                       FeedbackTracker& tracker, SourceEvidence& evidence) {
  Reply step{reply, session, tracker, evidence, native_policy::installed_policy(session.tx_stats)};
  if (step.idle_wired()) step.service_recovery_owner();
  if (auto ok = step.apply_target(); !ok) return ok;
  if (step.idle_wired()) {
    step.idle_required = defer_and_require(evidence.recovery, *session.idle, *session.work, session.ports->now());
  }
  if (reply.loss_state) {
    const auto& v = *reply.loss_state;
    record(evidence.timeline_root, 40, 131,
           {static_cast<std::uint64_t>(v[0]), static_cast<std::uint64_t>(v[1]), static_cast<std::uint64_t>(v[2]),
            static_cast<std::uint64_t>(v[3]), static_cast<std::uint64_t>(v[4]), static_cast<std::uint64_t>(v[5]),
            static_cast<std::uint64_t>(v[6]), static_cast<std::uint64_t>(v[7]), static_cast<std::uint64_t>(v[8]),
            static_cast<std::uint64_t>(v[9]), static_cast<std::uint64_t>(v[10]), static_cast<std::uint64_t>(v[11]),
            static_cast<std::uint64_t>(v[12]), static_cast<std::uint64_t>(v[13])});
  }
  if (auto ok = step.source_service(); !ok) return ok;
  if (auto ok = step.restage(); !ok) return ok;
  const auto video_rate = step.network_allocation();
  if (!video_rate) return std::unexpected(video_rate.error());
  if (evidence.negotiated && *video_rate != 0) {
    const std::uint32_t encoder = encoder_rate(session, *video_rate);
    if (encoder != session.tx_stats.target_bps()) session.tx_stats.set_target_bps(encoder);
  }
  if (session.work == nullptr) return {};
  // With negotiated audio the service runs no faster than the video the
  // allocation grants; without, at the controller's target.
  std::optional<std::uint64_t> cap;
  if (evidence.negotiated && *video_rate != 0) cap = *video_rate;
  const auto published =
      publish_source_service_allocated(*session.work, *session.ports, reply, session.pushback_enabled, cap);
  if (!published) return std::unexpected(published.error());
  if (!step.idle_wired()) return {};
  if (auto served = IdleRecovery::service(evidence.recovery, *session.idle, *session.work, session.ports->now());
      !served) {
    return served;
  }
  // Rows about the held custody reach the session's timeline too.
  if (evidence.recovery.receipt && evidence.timeline_root != 0) {
    evidence.recovery.receipt->bind_timeline(evidence.timeline_root);
  }
  return {};
}

}  // namespace tavric_host::native_googcc_root
