#include "host/policy/source_plan/source_plan.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/runtime/panic.h"

namespace tavric_host::source_plan {

namespace timeline = native_recovery_timeline;
using AR = AdmissionRestriction;

namespace {

constexpr Duration kStaleHold = std::chrono::milliseconds(250);

bool restricted(AR r) { return r == AR::MediaBlocked || r == AR::Retired; }

bool guard_ok(const Guard& g) { return !g || (*g)(); }

template <typename T>
std::size_t size_of(const SharedList<T>& l) {
  return l ? l->size() : 0;
}

}  // namespace

bool same_dc_trial(const DcSourceTrial& a, const DcSourceTrial& b) {
  return a.identity() == b.identity() && a.values == b.values && a.start == b.start && a.end == b.end &&
         a.third == b.third;
}

bool operator==(const ServiceIdentity& a, const ServiceIdentity& b) {
  const bool trials = a.trial && b.trial ? same_dc_trial(*a.trial, *b.trial) : a.trial == b.trial;
  return a.timeline == b.timeline && a.envelope == b.envelope && a.trial_key == b.trial_key &&
         a.restriction == b.restriction && a.service_stamp == b.service_stamp &&
         a.projected_payload_bps == b.projected_payload_bps && a.trial_payload_bps == b.trial_payload_bps && trials &&
         a.capacity == b.capacity;
}

bool operator==(const SourcePlan& a, const SourcePlan& b) {
  return a.revision == b.revision && a.native_key_only == b.native_key_only &&
         a.dc_allowance_bps == b.dc_allowance_bps && a.dc_ceiling_bps == b.dc_ceiling_bps &&
         a.native_work_waiting == b.native_work_waiting && a.history_bps == b.history_bps && a.source == b.source &&
         a.demand == b.demand && a.marker == b.marker && a.native_revalidation == b.native_revalidation &&
         same_list(a.recovery_limits, b.recovery_limits) && same_list(a.dc_episodes, b.dc_episodes) &&
         a.recovery == b.recovery && a.targets == b.targets && a.budget == b.budget &&
         same_list(a.services, b.services) && a.dc_content_fresh == b.dc_content_fresh;
}

namespace {

bool capacity_admits(const DcPayloadCapacity& capacity, const std::optional<std::uint64_t>& source) {
  for (const Guard& g : capacity.guards) {
    if (!guard_ok(g)) return false;
  }
  if (!source) return false;
  bool any = false;
  for (const auto& entry : capacity.owners) {
    if (entry.retired) continue;
    if (!entry.owner || *entry.owner != *source) return false;
    any = true;
  }
  return any;
}

bool trial_admits(const DcSourceTrial& t, const ServiceIdentity& service, const std::optional<std::uint64_t>& source,
                  Instant now) {
  if (!(t.start <= now && now < t.end)) return false;
  const auto live = t.live.lock();
  if (!live || !live->load(std::memory_order_acquire)) return false;
  if (!guard_ok(t.guard)) return false;
  if (const auto& g = t.geometry) {
    return g->ids[0] == t.values[0] && g->ids[1] == t.values[1] && guard_ok(g->guard) && !g->marked && source &&
           g->owner && *g->owner == *source && g->counts[0] != 0 && g->counts[0] <= g->counts[1];
  }
  return service.capacity && capacity_admits(*service.capacity, source);
}

}  // namespace

std::uint32_t SourcePlan::base_for_admission(Instant now) const {
  if (size_of(dc_episodes) != 0) return dc_episode_allowance(now).value_or(0);
  if (services) {
    for (const ServiceIdentity& s : *services) {
      if (!s.capacity) continue;
      if (!source || !capacity_admits(*s.capacity, source)) return 0;
    }
    for (const ServiceIdentity& s : *services) {
      if (restricted(s.restriction)) return 0;
    }
  }
  if (budget.kind == Budget::Kind::LegacyBaseOnly) return targets.base_bitrate_bps;
  if (!native_key_only && !native_revalidation && marker && marker->contains(now)) return history_bps;
  if (services) {
    for (const ServiceIdentity& s : *services) {
      if (s.envelope && !s.envelope->fresh(now)) return 0;
    }
  }
  return targets.base_bitrate_bps;
}

std::optional<std::uint32_t> SourcePlan::dc_episode_allowance(Instant now) const {
  if (!marker || !marker->contains(now)) return std::nullopt;
  std::uint32_t allowance = dc_allowance_bps;
  if (services) {
    for (const ServiceIdentity& s : *services) {
      if (s.restriction == AR::MediaBlocked) return std::nullopt;
      if (size_of(dc_episodes) != 0 && s.trial_key) {
        const auto it = std::find_if(dc_episodes->begin(), dc_episodes->end(), [&](const DcEpisode& e) {
          return e.trial && TrialKey{e.trial->ids.a, e.trial->ids.b, e.trial->ids.c} == *s.trial_key;
        });
        if (it != dc_episodes->end()) {
          if (!trial_admits(*it->trial, s, source, now) || !s.trial_payload_bps) return std::nullopt;
          allowance = std::min(allowance, *s.trial_payload_bps);
          continue;
        }
      }
      if (!s.envelope) {
        if (s.restriction == AR::Retired || s.trial_key) return std::nullopt;
        continue;
      }
      if (now < s.envelope->observed_at || s.restriction == AR::Retired || now >= s.envelope->valid_until) {
        return std::nullopt;
      }
      if (s.capacity && !capacity_admits(*s.capacity, source)) return std::nullopt;
      if (!s.projected_payload_bps) return std::nullopt;
      allowance = std::min(allowance, *s.projected_payload_bps);
    }
  }
  if (allowance == 0) return std::nullopt;
  return allowance;
}

bool SourcePlan::note_dc_content(Instant now, bool work_waiting) {
  if (marker) return false;
  std::uint32_t allowance = dc_ceiling_bps;
  std::vector<DcEpisode> trials;
  std::optional<Instant> end;
  auto bound = [&](Instant e) { end = end ? std::min(*end, e) : e; };
  if (services) {
    for (const ServiceIdentity& s : *services) {
      if (s.restriction == AR::MediaBlocked) return false;
      const bool steady = s.envelope && s.envelope->fresh(now) && s.restriction != AR::Retired &&
                          (!s.capacity || capacity_admits(*s.capacity, source));
      if (steady) {
        if (s.projected_payload_bps) allowance = std::min(allowance, *s.projected_payload_bps);
        continue;
      }
      if (!s.trial_key) {
        if (s.envelope) {
          if (!work_waiting || s.restriction == AR::Retired) return false;
          allowance = std::min(allowance, history_bps);
          const auto hold = platform::runtime::checked_add(now, kStaleHold);
          if (hold) bound(*hold);
        } else if (s.restriction == AR::Retired) {
          return false;
        }
        continue;
      }
      if (!s.trial || !trial_admits(*s.trial, s, source, now)) return false;
      allowance = s.trial_payload_bps ? std::min(allowance, *s.trial_payload_bps) : 0;
      bound(s.trial->end);
      trials.push_back(DcEpisode{s.trial});
    }
  }
  if (trials.empty() || allowance == 0 || !end || *end <= now) return false;
  marker = Marker{now, *end};
  dc_episodes = std::make_shared<const std::vector<DcEpisode>>(std::move(trials));
  dc_allowance_bps = allowance;
  targets.base_bitrate_bps = allowance;
  targets.second_bps = 0;
  dc_content_fresh = false;
  bump_revision();
  return true;
}

void SourcePlan::install_native_revalidation(std::optional<Marker> m, NativeRevalidation revalidation) {
  marker = m;
  native_key_only = true;
  recovery_limits = revalidation.limits;
  native_revalidation = std::move(revalidation);
  bump_revision();
}

void SourcePlan::bump_revision() {
  platform::runtime::assert_that(revision != std::numeric_limits<std::uint64_t>::max(),
                                 "source plan revision exhausted");
  ++revision;
}

void SourcePlan::record_timeline(std::uint8_t event_code, std::uint32_t value, std::optional<bool> flag) const {
  const auto tl = timeline::current();
  if (!tl || size_of(services) == 0) return;
  constexpr auto kAbsent = static_cast<std::uint64_t>(timeline::Timeline::kAbsent);
  std::uint64_t recording = 0;
  std::uint64_t keyed = 0;
  std::uint64_t bare = 0;
  for (const ServiceIdentity& s : *services) {
    if (tl->stamp(s.timeline, Instant{})) ++recording;
    if (s.trial_key) ++keyed;
    if (!s.envelope) ++bare;
  }
  std::uint8_t kind = 4;
  switch (event_code) {
    case 20: kind = 31; break;
    case 21:
    case 22: kind = 35; break;
    case 24: kind = 33; break;
    case 25: kind = 34; break;
    case 82: kind = 32; break;
    default: break;
  }
  const bool no_value = event_code == 25 || event_code == 82;
  for (const ServiceIdentity& s : *services) {
    auto stamp = [&](std::optional<Instant> at) {
      const auto v = at ? tl->stamp(s.timeline, *at) : std::nullopt;
      return v ? static_cast<std::uint64_t>(*v) : kAbsent;
    };
    timeline::record(s.timeline, 37, 19, {services->size(), recording, keyed, bare});
    const std::uint64_t budget_code = budget.kind == Budget::Kind::LegacyBaseOnly ? 0
                                      : budget.kind == Budget::Kind::Unavailable  ? 1
                                                                                  : 2;
    const auto& e = s.envelope;
    timeline::record(s.timeline, kind, event_code,
                     {source.value_or(kAbsent),
                      revision,
                      targets.base_bitrate_bps,
                      history_bps,
                      budget_code,
                      budget.payload_bps,
                      budget.required_reserve_bps,
                      stamp(marker ? std::optional(marker->start) : std::nullopt),
                      stamp(marker ? std::optional(marker->end) : std::nullopt),
                      e ? e->revision : kAbsent,
                      e ? e->route_generation : kAbsent,
                      stamp(e ? std::optional(e->observed_at) : std::nullopt),
                      stamp(e ? std::optional(e->valid_until) : std::nullopt),
                      s.projected_payload_bps ? *s.projected_payload_bps : kAbsent,
                      static_cast<std::uint64_t>(s.restriction),
                      demand.content_demanded ? 1u : 0u,
                      native_key_only ? 1u : 0u,
                      no_value ? kAbsent : value,
                      flag ? (*flag ? 1u : 0u) : kAbsent,
                      native_revalidation ? native_revalidation->token.ids[0] : kAbsent});
  }
}

ZeroMarkerProvenance ZeroMarkerProvenance::capture(const SourcePlan& previous,
                                                   const SharedList<ServiceIdentity>& services, Budget budget,
                                                   Instant at, ZeroMarkerOrigin origin,
                                                   std::optional<bool> same_evidence) {
  ZeroMarkerProvenance p;
  p.at = at;
  p.origin = origin;
  p.previous_revision = previous.revision;
  p.previous_history_bps = previous.history_bps;
  p.same_evidence = same_evidence;
  p.budget = budget;
  if (size_of(services) == 0) return p;
  auto at_fault = [&](const ServiceIdentity& s) {
    return restricted(s.restriction) ||
           (s.envelope && (!s.envelope->fresh(at) || s.envelope->payload_bps == s.envelope->required_reserve_bps)) ||
           (s.projected_payload_bps && *s.projected_payload_bps == 0);
  };
  const auto sampled = std::find_if(services->begin(), services->end(), at_fault);
  const ServiceIdentity& s = sampled != services->end() ? *sampled : services->front();
  if (restricted(s.restriction)) {
    p.sample_reason = ParticipantSampleReason::Restricted;
  } else if (s.envelope && !s.envelope->fresh(at)) {
    p.sample_reason = ParticipantSampleReason::EnvelopeNotFresh;
  } else if (s.envelope && s.envelope->payload_bps == s.envelope->required_reserve_bps) {
    p.sample_reason = ParticipantSampleReason::EnvelopeZeroPayload;
  } else if (s.projected_payload_bps && *s.projected_payload_bps == 0) {
    p.sample_reason = ParticipantSampleReason::ProjectionZero;
  } else {
    p.sample_reason = ParticipantSampleReason::FallbackFirst;
  }
  p.participant = s.timeline;
  p.envelope = s.envelope;
  p.projected_payload_bps = s.projected_payload_bps;
  p.restriction = s.restriction;
  if (previous.services) {
    const auto it = std::find_if(previous.services->begin(), previous.services->end(),
                                 [&](const ServiceIdentity& o) { return o.timeline == s.timeline; });
    if (it != previous.services->end()) p.previous_envelope = it->envelope;
  }
  p.participants = services->size();
  for (const ServiceIdentity& o : *services) {
    if (o.envelope && at >= o.envelope->valid_until) ++p.expired_participants;
    if (restricted(o.restriction)) ++p.restricted_participants;
    if (!o.envelope) ++p.missing_envelope_participants;
  }
  return p;
}

std::string_view name(AdmissionRestriction r) {
  static constexpr std::string_view kNames[] = {"Open", "EnhancementBlocked", "MediaBlocked", "Retired"};
  return kNames[static_cast<std::size_t>(r)];
}

std::string_view name(ParticipantSampleReason r) {
  static constexpr std::string_view kNames[] = {"Restricted", "EnvelopeNotFresh", "EnvelopeZeroPayload",
                                                "ProjectionZero", "FallbackFirst"};
  return kNames[static_cast<std::size_t>(r)];
}

std::string_view name(ZeroMarkerOrigin o) {
  static constexpr std::string_view kNames[] = {"WaitingAggregateZero", "ContentWithoutHistory"};
  return kNames[static_cast<std::size_t>(o)];
}

namespace {

std::string instant_text(Instant at) {
  return fmt::format("{}ns", std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

template <typename T, typename Print>
std::string optional_text(const std::optional<T>& value, Print print) {
  return value ? fmt::format("Some({})", print(*value)) : std::string("None");
}

std::string plain(std::uint64_t v) { return fmt::format("{}", v); }

}  // namespace

std::string diagnostic(const ServiceEnvelope& e) {
  return fmt::format(
      "ServiceEnvelope {{ observed_at: {}, valid_until: {}, revision: {}, route_generation: {}, payload_bps: {}, "
      "required_reserve_bps: {} }}",
      instant_text(e.observed_at), instant_text(e.valid_until), e.revision, e.route_generation, e.payload_bps,
      e.required_reserve_bps);
}

std::string diagnostic(const Budget& b) {
  switch (b.kind) {
    case Budget::Kind::LegacyBaseOnly: return "LegacyBaseOnly";
    case Budget::Kind::Unavailable: return "Unavailable";
    case Budget::Kind::Aggregate: break;
  }
  return fmt::format("Aggregate {{ payload_bps: {}, required_reserve_bps: {} }}", b.payload_bps,
                     b.required_reserve_bps);
}

std::string diagnostic(const ZeroMarkerProvenance& p) {
  auto envelope = [](const ServiceEnvelope& e) { return diagnostic(e); };
  return fmt::format(
      "ZeroMarkerProvenance {{ at: {}, origin: {}, previous_revision: {}, previous_history_bps: {}, "
      "marker_history_bps: {}, same_evidence: {}, budget: {}, participants: {}, expired_participants: {}, "
      "restricted_participants: {}, missing_envelope_participants: {}, sample_reason: {}, participant: {}, "
      "envelope: {}, previous_envelope: {}, projected_payload_bps: {}, restriction: {} }}",
      instant_text(p.at), name(p.origin), p.previous_revision, p.previous_history_bps, p.marker_history_bps,
      optional_text(p.same_evidence, [](bool v) { return std::string(v ? "true" : "false"); }), diagnostic(p.budget),
      p.participants, p.expired_participants, p.restricted_participants, p.missing_envelope_participants,
      optional_text(p.sample_reason, [](ParticipantSampleReason r) { return std::string(name(r)); }),
      optional_text(p.participant, plain), optional_text(p.envelope, envelope),
      optional_text(p.previous_envelope, envelope),
      optional_text(p.projected_payload_bps, [](std::uint32_t v) { return plain(v); }), name(p.restriction));
}

}  // namespace tavric_host::source_plan
