#include "host/media/ladder_alloc/registry.h"

#include <algorithm>
#include <limits>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::ladder_alloc {
namespace {

constexpr std::uint32_t kRegU32Max = std::numeric_limits<std::uint32_t>::max();
__extension__ typedef unsigned __int128 RegU128;
constexpr std::uint8_t kHeadroomKind = 36;
constexpr std::uint8_t kHeadroomCode = 19;

std::uint64_t reg_sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t stamp(Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::uint32_t share_of(std::uint64_t amount, std::uint32_t bps, std::uint64_t k) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(amount * bps / k, kRegU32Max));
}

std::uint64_t bps_sum(const StoredSession& s) {
  std::uint64_t k = 0;
  for (const Allocation& a : s.allocations) k += a.bps;
  return k;
}

}  // namespace

void AllocRegistry::set_hooks(RegistryHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void AllocRegistry::reconcile_service(std::uint64_t now_us) const {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hooks_.reconcile_service;
  }
  if (hook) hook(now_us);
}

StoredSession* AllocRegistry::find_or_create(std::uint64_t id, bool create, std::uint64_t created_us) {
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) return &it->second;
  if (!create) return nullptr;
  StoredSession& s = sessions_[id];
  s.last_seen_us = created_us;
  return &s;
}

std::optional<bool> AllocRegistry::root_current_locked(std::uint64_t id) const {
  const auto it = native_roots_.find(id);
  if (it == native_roots_.end()) return std::nullopt;
  const auto flag = it->second.lock();
  return flag && flag->load(std::memory_order_acquire);
}

void AllocRegistry::gather(std::span<const std::uint32_t> sids, std::uint64_t now_us,
                           std::vector<std::vector<Contributor>>& out) const {
  out.resize(sids.size());
  for (auto& cs : out) {
    cs.clear();
    cs.reserve(sessions_.size());
  }
  for (const auto& [id, s] : sessions_) {
    if (!s.counts_for_ceiling) continue;
    const std::optional<bool> root = root_current_locked(id);
    if (root ? !*root : reg_sat_sub(now_us, s.last_seen_us) >= kSessionFreshUs) continue;
    const auto claim_it = claims_.find(id);
    const AllocationClaim* claim = claim_it == claims_.end() ? nullptr : claim_it->second.get();
    const std::uint64_t session_bps = bps_sum(s);
    for (const Allocation& a : s.allocations) {
      const auto pos = std::lower_bound(sids.begin(), sids.end(), a.sid);
      if (pos == sids.end() || *pos != a.sid) continue;
      auto& cs = out[static_cast<std::size_t>(pos - sids.begin())];
      // The first allocation of a stream counts.
      if (!cs.empty() && cs.back().id == id) continue;
      if (claim != nullptr && !claim->admits(a.sid)) continue;
      cs.push_back({id, &s, &a, session_bps});
    }
  }
  for (auto& cs : out) {
    std::sort(cs.begin(), cs.end(), [](const Contributor& a, const Contributor& b) { return a.id < b.id; });
  }
}

ChainCeiling AllocRegistry::combine(const std::vector<Contributor>& cs) {
  ChainCeiling c;
  bool first = true;
  for (const Contributor& k : cs) {
    const Allocation& a = *k.allocation;
    if (first) {
      c = ChainCeiling{a.vote, a.rung_floor, 1, k.session->report_seq, a.bps, a.fps_cap, a.av1, a.hevc, a.tier};
      first = false;
      continue;
    }
    if (!(c.vote && a.vote && *c.vote == *a.vote)) c.vote.reset();
    c.rung_floor = std::max(c.rung_floor, a.rung_floor);
    c.sessions += 1;
    c.report_seq = std::max(c.report_seq, k.session->report_seq);
    if (a.bps < c.bps) {
      c.bps = a.bps;
      c.tier = a.tier;
    }
    if (c.fps_cap == 0 || (a.fps_cap != 0 && a.fps_cap <= c.fps_cap)) c.fps_cap = a.fps_cap;
    c.av1 = c.av1 && a.av1;
    c.hevc = c.hevc && a.hevc;
  }
  return c;
}

bool AllocRegistry::av1_refused_locked(std::uint32_t sid) const {
  return std::any_of(av1_refusals_.begin(), av1_refusals_.end(),
                     [sid](const auto& e) { return std::binary_search(e.second.begin(), e.second.end(), sid); });
}

std::optional<ChainCeiling> AllocRegistry::ceiling_for(std::uint32_t sid, std::uint64_t now_us) const {
  std::vector<std::vector<Contributor>> cs;
  std::lock_guard lock(mutex_);
  gather({&sid, 1}, now_us, cs);
  if (cs[0].empty()) return std::nullopt;
  ChainCeiling c = combine(cs[0]);
  if (av1_refused_locked(sid)) c.av1 = false;
  return c;
}

std::optional<PlanCeiling> AllocRegistry::plan_ceiling(std::uint32_t sid, std::uint64_t now_us, Instant now) const {
  std::vector<std::vector<Contributor>> cs;
  std::lock_guard lock(mutex_);
  gather({&sid, 1}, now_us, cs);
  return plan_for(sid, cs[0], now);
}

std::vector<std::optional<PlanCeiling>> AllocRegistry::plan_ceilings(std::span<const std::uint32_t> sids,
                                                                     std::uint64_t now_us, Instant now) const {
  std::vector<std::vector<Contributor>> cs;
  std::vector<std::optional<PlanCeiling>> out;
  out.reserve(sids.size());
  std::lock_guard lock(mutex_);
  gather(sids, now_us, cs);
  for (std::size_t i = 0; i < sids.size(); ++i) out.push_back(plan_for(sids[i], cs[i], now));
  return out;
}

std::optional<PlanCeiling> AllocRegistry::plan_for(std::uint32_t sid, const std::vector<Contributor>& cs,
                                                   Instant now) const {
  if (cs.empty()) return std::nullopt;
  PlanCeiling plan;
  static_cast<ChainCeiling&>(plan) = combine(cs);
  if (av1_refused_locked(sid)) plan.av1 = false;

  auto services = std::make_shared<std::vector<ServiceIdentity>>();
  services->reserve(cs.size());
  std::uint64_t best_margin = 0;
  for (const Contributor& k : cs) {
    const StoredSession& s = *k.session;
    const Allocation& a = *k.allocation;
    const std::uint64_t sum = k.session_bps;
    const std::uint64_t kk = std::max<std::uint64_t>(sum, 1);
    const std::uint32_t network_payload = [&] {
      if (!s.network) return 0u;
      const auto it = s.network->payloads.find(sid);
      return it == s.network->payloads.end() ? 0u : it->second;
    }();

    // Headroom: the tightest network summary among the contributors.
    if (s.summary) {
      const NetworkSummary& sum_rec = *s.summary;
      std::uint64_t reason = 0;
      if (s.network && !s.network->active) {
        reason = 1;
      } else if (s.dc_service && s.dc_service->phase == 3) {
        reason = 2;
      } else if (now < sum_rec.valid_from || now >= sum_rec.valid_until) {
        reason = 3;
      } else if (sum == 0) {
        reason = 4;
      }
      if (reason != 0) {
        if (reason <= 3) {
          native_recovery_timeline::record(k.id, kHeadroomKind, kHeadroomCode,
                                           {reason, sid, a.epoch, sum_rec.revision, sum_rec.epoch,
                                            stamp(sum_rec.valid_from), stamp(sum_rec.valid_until)});
        } else {
          native_recovery_timeline::record(k.id, kHeadroomKind, kHeadroomCode, {reason, sid, a.epoch});
        }
        plan.headroom = Headroom{HeadroomState::Unusable, 0, 0};
      } else if (plan.headroom.state != HeadroomState::Unusable) {
        std::uint32_t payload = 0;
        std::uint32_t consumed = 0;
        if (s.network) {
          payload = network_payload;
        } else {
          payload = share_of(sum_rec.payload_bps, a.bps, sum);
          consumed = share_of(sum_rec.consumed_bps, a.bps, sum);
        }
        const std::uint64_t margin = reg_sat_sub(payload, consumed);
        if (plan.headroom.state == HeadroomState::None || margin < best_margin) {
          plan.headroom = Headroom{HeadroomState::Valid, payload, consumed};
          best_margin = margin;
        }
      }
    }

    ServiceIdentity& id = services->emplace_back(identity_of(k.id, s));
    if (s.network) {
      id.network_share = network_payload;
    } else if (s.summary) {
      id.network_share = share_of(reg_sat_sub(s.summary->payload_bps, s.summary->consumed_bps), a.bps, kk);
    }
    if (s.dc_service && s.dc_service->trial) {
      const SourceTrial& trial = *s.dc_service->trial;
      std::optional<RateRatio> ratio;
      if (trial.rate_source) {
        ratio = trial.rate_source();
      } else if (s.dc_service->capacity && s.dc_service->capacity->rate_source) {
        ratio = s.dc_service->capacity->rate_source();
      }
      if (ratio && ratio->numerator >= 1 && ratio->numerator <= ratio->denominator) {
        const RegU128 rate = static_cast<RegU128>(ratio->numerator) * trial.rate_bps / ratio->denominator;
        const std::uint64_t capped = rate > kRegU32Max ? kRegU32Max : static_cast<std::uint64_t>(rate);
        id.trial_share = share_of(capped, a.bps, kk);
      }
    }
  }
  plan.services = std::move(services);
  return plan;
}

ServiceIdentity AllocRegistry::identity_of(std::uint64_t id, const StoredSession& s) {
  ServiceIdentity out;
  out.has_dc_service = s.dc_service.has_value();
  if (s.dc_service) {
    out.record = s.dc_service->record;
    out.dc_phase = s.dc_service->phase;
    out.hold = s.dc_service->hold;
    out.capacity = s.dc_service->capacity;
    out.trial = s.dc_service->trial;
  }
  out.summary = s.summary;
  out.allocator_id = id;
  return out;
}

bool AllocRegistry::observe_dc_service(std::uint64_t id, const ClaimRef& claim,
                                       const std::shared_ptr<const PayloadCapacity>& capacity,
                                       const DcServiceRecord& record, const DcSourcePlan& plan, bool lenient,
                                       std::shared_ptr<const SourceTrial> trial, Instant now) {
  std::lock_guard lock(mutex_);
  if (claim && !claim->current()) return false;
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  StoredSession& s = it->second;
  if (s.network || (!s.dc_service && !capacity)) return false;
  const ServiceIdentity before = identity_of(id, s);

  // A newer capacity of this service replaces the stored one.
  bool replaced = false;
  if (record.present && capacity && capacity->ids == record.ids) {
    const PayloadCapacity* stored = s.dc_service && s.dc_service->capacity ? s.dc_service->capacity.get() : nullptr;
    const bool newer =
        !s.dc_service ||
        (stored == nullptr || (capacity->window_start > stored->window_start &&
                               (capacity->ids != stored->ids || capacity->generation != stored->generation)));
    if (newer) {
      if (s.configured) s.configured->retire();
      std::uint64_t revision = 1;
      if (s.summary) {
        platform::runtime::assert_that(s.summary->revision != std::numeric_limits<std::uint64_t>::max(),
                                       "DC service revision exhausted");
        revision = s.summary->revision + 1;
      }
      // A window that is empty or names no epoch cannot be relied on: the
      // summary keeps an empty window, which no instant lies in.
      const bool window = capacity->window_start < capacity->window_end && capacity->ids.c != 0;
      s.summary = NetworkSummary{window ? capacity->window_start : Instant{},
                                 window ? capacity->window_end : Instant{},
                                 revision,
                                 capacity->ids.c,
                                 capacity->payload_bps,
                                 0};
      s.dc_service = DcServiceState{record, std::nullopt, std::nullopt, capacity, nullptr, 0};
      replaced = true;
    }
  }

  if (s.dc_service) {
    DcServiceState& dc = *s.dc_service;
    dc.record = record;
    dc.trial = record.present && trial && trial->ids == record.ids ? std::move(trial) : nullptr;
    const bool unchanged = capacity && record.present && capacity->ids == record.ids && dc.capacity &&
                           capacity->ids == dc.capacity->ids && capacity->generation == dc.capacity->generation &&
                           capacity->window_start == dc.capacity->window_start;
    if (plan.kind == 1 && record.present && plan.ids == record.ids && unchanged) {
      dc.hold = plan.hold;
      std::uint64_t total = 0;
      for (const std::uint64_t c : plan.counters) total = c > UINT64_MAX - total ? UINT64_MAX : total + c;
      const bool reached = total >= plan.limit;
      const auto since = [now](Instant t) { return now > t ? now - t : Duration{0}; };
      const bool elapsed1 = plan.first_start_used != 0 && plan.first_start && since(*plan.first_start) >= plan.hold;
      const bool elapsed2 = plan.second_start && since(*plan.second_start) >= plan.hold;
      if (plan.second_start) {
        dc.phase = elapsed1 || elapsed2 ? 2 : 1;
        if (!dc.trial_instant) dc.trial_instant = now;
      } else if (reached || elapsed1) {
        dc.phase = elapsed1 ? 2 : 1;
        if (!dc.trial_instant) dc.trial_instant = now;
      } else if (dc.phase != 3) {
        const bool stale =
            !dc.trial_instant || replaced ||
            (lenient && std::chrono::duration_cast<std::chrono::seconds>(since(*dc.trial_instant)).count() > 2);
        if (stale) {
          dc.phase = 0;
          dc.trial_instant.reset();
        } else {
          dc.phase = 1;
        }
      }
    } else {
      dc.phase = 3;
      dc.hold.reset();
    }
  }
  return !(identity_of(id, s) == before);
}

bool AllocRegistry::publish_claimed_intent(std::uint64_t id, const std::vector<Allocation>& allocations,
                                           std::uint64_t now_us, bool counts_for_ceiling,
                                           std::optional<std::string> peer, const ClaimRef& claim,
                                           std::optional<NativeIntent> intent) {
  std::function<void()> kick;
  {
    std::lock_guard lock(mutex_);
    if (claim && !claim->current()) return false;

    std::vector<Allocation> kept;
    kept.reserve(allocations.size());
    for (const Allocation& a : allocations) {
      if (claim && !claim->admits(a.sid)) continue;
      const auto [it, inserted] = incarnations_.try_emplace({id, a.sid}, a.epoch);
      if (!inserted) {
        if (a.epoch < it->second) {
          TAVRIC_DEBUG("tavric_host::ladder_alloc", "allocation for a superseded lane incarnation dropped",
                       {"session", id}, {"sid", a.sid}, {"epoch", a.epoch}, {"live_epoch", it->second});
          continue;
        }
        it->second = a.epoch;
      }
      kept.push_back(a);
    }

    FenceRef fence;
    AudioFenceRef audio_fence;
    if (claim) {
      audio_fence = claim->audio_fence();
      if (!audio_fence) return false;
      fence = claim->fence();
      claims_[id] = claim;
    } else {
      claims_.erase(id);
    }

    const auto found = sessions_.find(id);
    bool changed = found == sessions_.end();
    if (!changed) {
      const StoredSession& old = found->second;
      changed = old.allocations != kept || old.counts_for_ceiling != counts_for_ceiling || old.intent != intent ||
                (old.network && !same_fence(old.network->fence, fence)) ||
                (old.configured && !same_fence(old.configured->fence, fence));
    }

    StoredSession& s = found == sessions_.end() ? sessions_[id] : found->second;
    if (s.network) {
      s.network->fence = fence;
      s.network->audio_fence = audio_fence;
    }
    if (s.configured) {
      // A configured allocation only serves until the first validated grant.
      if (s.summary) s.configured->retire();
      s.configured->fence = fence;
      s.configured->audio_fence = audio_fence;
    }
    s.allocations = std::move(kept);
    s.last_seen_us = now_us;
    s.counts_for_ceiling = counts_for_ceiling;
    s.peer = std::move(peer);
    s.intent = intent;
    if (!changed) return false;
    s.reproject_network(id);
    kick = hooks_.kick;
  }
  if (kick) kick();
  return true;
}

bool AllocRegistry::note_av1_refusal(std::uint64_t id, std::vector<std::uint32_t> sids) {
  std::function<void()> kick;
  {
    std::lock_guard lock(mutex_);
    std::sort(sids.begin(), sids.end());
    sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
    const auto it = av1_refusals_.find(id);
    if (sids.empty()) {
      if (it == av1_refusals_.end()) return false;
      av1_refusals_.erase(it);
    } else {
      if (it != av1_refusals_.end() && it->second == sids) return false;
      av1_refusals_[id] = std::move(sids);
    }
    kick = hooks_.kick;
  }
  if (kick) kick();
  return true;
}

void AllocRegistry::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  av1_refusals_.erase(id);
  sessions_.erase(id);
  claims_.erase(id);
  native_roots_.erase(id);
  std::erase_if(incarnations_, [id](const auto& e) { return e.first.first == id; });
}

bool AllocRegistry::serves(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(incarnations_.begin(), incarnations_.end(),
                     [sid](const auto& e) { return e.first.second == sid; });
}

std::vector<SnapshotRow> AllocRegistry::snapshot(std::uint64_t now_us) const {
  std::vector<SnapshotRow> rows;
  {
    std::lock_guard lock(mutex_);
    rows.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) {
      rows.push_back({id, s.counts_for_ceiling, reg_sat_sub(now_us, s.last_seen_us), s.allocations, s.peer});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const SnapshotRow& a, const SnapshotRow& b) { return a.id < b.id; });
  return rows;
}

void AllocRegistry::note_report(std::uint64_t id, std::uint64_t now_us, std::uint64_t report_seq) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.last_seen_us = std::max(it->second.last_seen_us, now_us);
  it->second.report_seq = std::max(it->second.report_seq, report_seq);
}

void AllocRegistry::patch_vote(std::uint64_t id, std::uint32_t sid, std::uint32_t epoch,
                               std::optional<ChromaVoteRef> vote) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  for (Allocation& a : it->second.allocations) {
    if (a.sid == sid && a.epoch == epoch) {
      a.vote = vote;
      return;
    }
  }
}

bool AllocRegistry::retire_lane(std::uint64_t id, std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  const auto removed = std::erase_if(it->second.allocations, [sid](const Allocation& a) { return a.sid == sid; });
  if (removed == 0) return false;
  it->second.reproject_network(id);
  return true;
}

bool AllocRegistry::bind_native_root(std::uint64_t id, const std::shared_ptr<std::atomic<bool>>& current) {
  std::lock_guard lock(mutex_);
  return native_roots_.try_emplace(id, current).second;
}

std::optional<NativeSourceIntent> AllocRegistry::native_source_intent(std::uint64_t id, std::uint64_t now_us) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.intent || !it->second.counts_for_ceiling) return std::nullopt;
  const StoredSession& s = it->second;
  const std::optional<bool> root = root_current_locked(id);
  if (root ? !*root : reg_sat_sub(now_us, s.last_seen_us) >= kSessionFreshUs) return std::nullopt;
  const auto claim = claims_.find(id);
  if (claim != claims_.end() && !claim->second->current()) return std::nullopt;
  const NativeIntent& intent = *s.intent;
  NativeSourceIntent out{{}, intent.nominal_bps, intent.primary_share, intent.flag};
  for (const Allocation& a : s.allocations) {
    if (claim != claims_.end()) {
      const auto lane = claim->second->lane(a.sid);
      if (!claim->second->admits(a.sid) || !lane || lane->epoch != a.epoch) continue;
    }
    NativeLaneIntent lane{a.sid, a.epoch, a.bps, 0, intent.frame_rate};
    if (a.sid == 0 && intent.flag && intent.nominal_bps != 0) {
      lane.primary_share = static_cast<std::uint32_t>(std::uint64_t{intent.primary_share} *
                                                      std::min(a.bps, intent.nominal_bps) / intent.nominal_bps);
    }
    if (a.fps_cap != 0 && a.fps_cap <= intent.frame_rate) lane.frame_rate = a.fps_cap;
    out.lanes.push_back(lane);
  }
  return out;
}

void AllocRegistry::install_configured_video(std::uint64_t id, std::uint64_t created_us, const ClaimRef& claim,
                                             std::uint32_t ceiling_ip_bps, const network::NetworkDemand& demand,
                                             const network::PayloadProjection& projection) {
  std::lock_guard lock(mutex_);
  if (claim && !claim->current()) return;
  StoredSession& s = *find_or_create(id, true, created_us);
  if (s.configured || s.summary || s.network || s.dc_service) return;
  StoredConfigured c;
  c.projection = projection;
  c.division = network::divide(ceiling_ip_bps, demand, projection);
  c.revision = 1;
  if (claim) {
    c.fence = claim->fence();
    c.audio_fence = claim->audio_fence();
  }
  c.ceiling_ip_bps = ceiling_ip_bps;
  c.demand = demand;
  c.project(id, s.allocations, s.counts_for_ceiling, s.intent);
  s.configured = std::move(c);
  if (claim) claims_[id] = claim;
}

bool AllocRegistry::publish_network_allocation(std::uint64_t id, std::uint64_t created_us, const ClaimRef& claim,
                                               const network::NetworkAllowance& allowance,
                                               const network::NetworkDemand& demand,
                                               const network::PayloadProjection& projection) {
  std::lock_guard lock(mutex_);
  if (claim && !claim->current()) return false;
  StoredSession& s = *find_or_create(id, true, created_us);
  if (s.dc_service) return false;
  const FenceRef fence = claim ? claim->fence() : nullptr;
  network::NetworkAllocation candidate(allowance, demand, projection);
  if (!s.network) {
    if (s.summary &&
        (allowance.epoch < s.summary->epoch || allowance.valid_from < s.summary->valid_from ||
         (allowance.valid_from == s.summary->valid_from && allowance.valid_until > s.summary->valid_until))) {
      return false;
    }
  } else {
    const StoredNetwork& old = *s.network;
    const network::NetworkAllowance& was = old.allocation.allowance;
    if (old.active && old.allocation == candidate && same_fence(old.fence, fence)) return false;
    if (!(allowance == was)) {
      if (allowance.valid_from < was.valid_from ||
          (allowance.valid_from == was.valid_from && allowance.valid_until > was.valid_until)) {
        return false;
      }
      if (!(allowance.epoch > was.epoch || (allowance.epoch == was.epoch && allowance.evidence > was.evidence))) {
        return false;
      }
    }
  }
  std::uint64_t revision = 1;
  if (s.summary) {
    platform::runtime::assert_that(s.summary->revision != std::numeric_limits<std::uint64_t>::max(),
                                   "network allocation revision exhausted");
    revision = s.summary->revision + 1;
  }
  StoredNetwork next(candidate);
  if (s.network) {
    // Carried over so that scopes which keep their meaning survive.
    next.audio = std::move(s.network->audio);
    next.video = std::move(s.network->video);
    next.secondary = std::move(s.network->secondary);
    s.network->audio.reset();
    s.network->video.clear();
    s.network->secondary.clear();
  }
  next.revision = revision;
  if (claim) {
    next.fence = fence;
    next.audio_fence = claim->audio_fence();
  }
  next.active = true;
  next.project(id, s.allocations, s.counts_for_ceiling, s.intent);
  if (s.network) s.network->retire();
  if (s.configured) s.configured->retire();
  const network::NetworkAllowance& g = next.allocation.allowance;
  platform::runtime::assert_that(g.epoch != 0 && next.revision != 0 && g.valid_from < g.valid_until,
                                 "validated network allowance");
  const network::Division& d = next.allocation.division;
  s.summary = NetworkSummary{g.valid_from,
                             g.valid_until,
                             next.revision,
                             g.epoch,
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                 std::uint64_t{d.primary_payload} + d.secondary_payload, kRegU32Max)),
                             0};
  s.network = std::move(next);
  if (claim) claims_[id] = claim;
  return true;
}

bool AllocRegistry::retire_network_allocation(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  StoredSession& s = it->second;
  bool retired = false;
  if (s.configured) retired = s.configured->retire();
  if (s.network && s.network->active) {
    s.network->active = false;
    s.reproject_network(id);
    retired = true;
  }
  return retired;
}

std::optional<bool> AllocRegistry::native_root_current(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return root_current_locked(id);
}

std::vector<network::NativeSecondaryAllowance> AllocRegistry::native_secondary_allowances(
    std::uint64_t id, std::optional<Instant> now) const {
  std::vector<network::NativeSecondaryAllowance> out;
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.network) return out;
  const StoredNetwork& net = *it->second.network;
  const auto claim = claims_.find(id);
  for (const Allocation& a : it->second.allocations) {
    if (claim != claims_.end()) {
      const auto lane = claim->second->lane(a.sid);
      if (!claim->second->admits(a.sid) || !lane || lane->epoch != a.epoch) continue;
    }
    const auto s = net.secondary.find(a.sid);
    if (s == net.secondary.end()) continue;
    const network::NativeSecondaryAllowance& allowance = s->second;
    if (now && (!network::is_live(allowance.live) || *now < allowance.grant.valid_from ||
                *now >= allowance.grant.valid_until)) {
      continue;
    }
    if (!allowance.scope || !allowance.scope->current()) continue;
    out.push_back(allowance);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sid < b.sid; });
  return out;
}

}  // namespace tavric_host::ladder_alloc
