// The hub's live-lane inputs, local send-queue samplers and the audio offer
// guards' release.
#include "host/viewer_feedback/feedback/guards.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

std::vector<LaneInput> SessionFeedback::live_lane_inputs() {
  std::lock_guard lock(inner_mutex_);
  std::vector<LaneInput> out;
  out.reserve(inner_.epochs.size());
  for (const auto& [sid, epoch] : inner_.epochs) {
    const auto it = inner_.lanes.find(sid);
    if (it == inner_.lanes.end()) continue;
    out.push_back({sid, epoch, it->second.ledger, it->second.link_feedback});
  }
  return out;
}

void LocalQueues::bind_queue_sampler(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease,
                                     QueuePressureSampler sampler) {
  std::pair<std::uint64_t, QueuePressureSampler> replaced;  // dropped after the lock
  std::lock_guard lock(queue_pressure_mutex_);
  auto& slot = queue_pressure_[{sid, epoch}];
  replaced = std::exchange(slot, {lease, std::move(sampler)});
}

void LocalQueues::bind_sctp_sampler(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease, SctpSampler sampler) {
  std::pair<std::uint64_t, SctpSampler> replaced;
  std::lock_guard lock(sctp_queues_mutex_);
  auto& slot = sctp_queues_[{sid, epoch}];
  replaced = std::exchange(slot, {lease, std::move(sampler)});
}

void LocalQueues::release_local_queue(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease) {
  {
    std::lock_guard lock(sctp_queues_mutex_);
    if (const auto it = sctp_queues_.find({sid, epoch}); it != sctp_queues_.end() && it->second.first == lease) {
      sctp_queues_.erase(it);
    }
  }
  std::lock_guard lock(queue_pressure_mutex_);
  if (const auto it = queue_pressure_.find({sid, epoch}); it != queue_pressure_.end() && it->second.first == lease) {
    queue_pressure_.erase(it);
  }
}

std::vector<media_core::ladder::LocalQueuePressure> LocalQueues::pressure() {
  const Lanes lanes = measured_lanes_();
  std::vector<QueuePressureSampler> samplers;
  {
    std::lock_guard lock(queue_pressure_mutex_);
    for (const auto& [key, entry] : queue_pressure_) {
      if (std::ranges::find(lanes, key) != lanes.end()) samplers.push_back(entry.second);
    }
  }
  std::vector<media_core::ladder::LocalQueuePressure> out;
  for (const auto& sampler : samplers) {
    if (const auto sample = sampler ? sampler() : std::nullopt) out.push_back(*sample);
  }
  return out;
}

std::optional<media_core::ladder::LocalQueuePressure> LocalQueues::worst_pressure() {
  std::optional<media_core::ladder::LocalQueuePressure> worst;
  for (const auto& sample : pressure()) {
    if (!worst || sample.pending_ms > worst->pending_ms) worst = sample;
  }
  return worst;
}

std::vector<SctpDiagnostic> LocalQueues::sctp_diagnostics() {
  const Lanes lanes = measured_lanes_();
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, SctpSampler>> samplers;
  {
    std::lock_guard lock(sctp_queues_mutex_);
    for (const auto& [key, entry] : sctp_queues_) {
      if (std::ranges::find(lanes, key) != lanes.end()) {
        samplers.emplace_back(key.first, key.second, entry.first, entry.second);
      }
    }
  }
  std::vector<SctpDiagnostic> out;
  for (const auto& [sid, epoch, lease, sampler] : samplers) {
    if (const auto sample = sampler ? sampler() : std::nullopt) out.push_back({sid, epoch, lease, *sample});
  }
  return out;
}

void AudioWriterSteps::abandon_audio_offer(std::uint32_t kind, const dc_capacity::ProbeKey& identity,
                                           std::uint64_t generation) {
  std::lock_guard topology(hub_.topology_lock_);
  if (!hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on()) ||
      generation != hub_.audio_.topology_generation())
    return;
  if (kind == static_cast<std::uint32_t>(AudioOfferKind::CapacityBook)) {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_ && hub_.capacity_book_->key() == identity) hub_.capacity_book_->invalidate();
  } else if (kind == static_cast<std::uint32_t>(AudioOfferKind::WtSingleLane)) {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    const auto& key = hub_.wt_probe_.key();
    if (hub_.wt_probe_.state() != wt_probe_diag::ProbeReceipts::State::Idle && key.sid == identity.sid &&
        key.epoch == identity.epoch && key.probe_id == identity.probe_id && hub_.wt_probe_.audio()) {
      hub_.wt_probe_.audio()->failed = true;
    }
  }
  // No allowance until the offers have built up again.
  const Instant now = std::chrono::steady_clock::now();
  hub_.audio_.with_offers([now](dc_capacity::AudioOfferHistory& history) { history.note(now, 0, now); });
}

}  // namespace tavric_host::feedback
