/*
 * Turns a chain's working terms into the source plan record and makes the term changes that have
 * rules of their own. `committed` builds the record from the terms and takes from the previous
 * plan its revision and the lists that are still equal. `record_dc_content` goes the other way: it
 * lets a candidate plan decide on an episode and copies the outcome back, so that the next commit
 * shows it again. The equality operators tell whether two sets of terms differ. No lock is taken
 * here, so callers must keep other threads from changing the same terms meanwhile.
 */
#include "host/encode/chain_ladder/plan_terms.h"

#include <algorithm>
#include <utility>

#include "host/media/ladder_alloc/dc_service.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_ladder {

namespace {

bool same_services(const ladder_alloc::ServiceIdentities& a, const ladder_alloc::ServiceIdentities& b) {
  if (a == b) return true;
  // Both null was settled by the pointer comparison above, so the other list exists here. A null
  // list equals an empty one, just as `plan_services` returns null for both.
  if (!a) return b->empty();
  if (!b) return a->empty();
  return *a == *b;
}

}  // namespace

// Entries compare by pointer. Each install makes new ones, so a grant installed again with the
// same arguments over a non-empty session list is a different grant.
bool NativeRevalidation::operator==(const NativeRevalidation& o) const {
  return token.same_claim(o.token) && receipt == o.receipt && limits == o.limits && window_start == o.window_start &&
         window_end == o.window_end && entries == o.entries;
}

// The check compares by pointer, since a `std::function` has no equality of its own.
bool SourceRecovery::operator==(const SourceRecovery& o) const {
  return token.same_claim(o.token) && check == o.check && window == o.window && values == o.values &&
         pending == o.pending;
}

bool LadderPlan::operator==(const LadderPlan& o) const {
  return bound_source == o.bound_source && targets == o.targets && same_services(services, o.services) &&
         headroom == o.headroom && budget_bps == o.budget_bps && budget_mode == o.budget_mode &&
         last_content == o.last_content && content_count == o.content_count && admitted_count == o.admitted_count &&
         content_pending == o.content_pending && native_owner == o.native_owner && lease == o.lease &&
         source_recovery == o.source_recovery && native_revalidation == o.native_revalidation &&
         recovery_limits == o.recovery_limits && zero_marker == o.zero_marker && dc_episode == o.dc_episode &&
         dc_content_at == o.dc_content_at && dc_ceiling_bps == o.dc_ceiling_bps && restrictions == o.restrictions;
}

void LadderPlan::end_dc_episode_at(Instant now) {
  // The window is half-open: an episode that ends at 52 s is still kept just before 52 s and is
  // dropped at exactly 52 s. The bitrate it set in `targets` stays.
  if (!dc_episode || now < dc_episode->window.end) return;
  dc_episode.reset();
  dc_content_at.reset();
}

// Replaces an earlier grant together with its limits. Entries are made for the sessions listed at
// this moment, each unclaimed; a session that joins later gets none.
void LadderPlan::install_native_revalidation(Instant start, Instant end, Token token, ReceiptRef receipt,
                                             std::vector<RecoveryLimit> limits) {
  NativeRevalidation grant{std::move(token), std::move(receipt), std::move(limits), start, end, {}};
  if (services) {
    grant.entries.reserve(services->size());
    for (const auto& s : *services) grant.entries.push_back(std::make_shared<GrantEntry>(s.allocator_id, end));
  }
  // Copied before the grant is moved from below; the other order would leave `recovery_limits`
  // without the limits.
  recovery_limits = grant.limits;
  native_revalidation = std::move(grant);
}

// The first entry for an id wins if the list holds it twice.
source_plan::AdmissionRestriction LadderPlan::restriction_of(std::uint64_t allocator_id) const {
  for (const auto& [id, r] : restrictions) {
    if (id == allocator_id) return r;
  }
  return source_plan::AdmissionRestriction::Open;
}

bool LadderPlan::any_dc_service() const {
  return services && std::any_of(services->begin(), services->end(), [](const auto& s) { return s.has_dc_service; });
}

bool LadderPlan::any_dc_trial() const {
  return services && std::any_of(services->begin(), services->end(), [](const auto& s) { return s.trial != nullptr; });
}

// Zero is returned both without sessions and when every session is at phase 0.
std::uint8_t LadderPlan::highest_dc_phase() const {
  std::uint8_t phase = 0;
  if (services) {
    for (const auto& s : *services) phase = std::max(phase, s.dc_phase);
  }
  return phase;
}

ZeroMarker ZeroMarker::capture(const ladder_alloc::ServiceIdentities& services, const ladder_alloc::Headroom& headroom,
                               std::uint32_t budget_bps, Instant now) {
  // If adding the hold overflows, the end falls back to `now`, and `open_at` is then false at
  // every instant. Otherwise a marker taken at 50 s is open up to, but not at, 50.25 s.
  const Instant end = platform::runtime::checked_add(now, kZeroMarkerHold).value_or(now);
  return ZeroMarker{now, end, headroom, services ? services->size() : 0, budget_bps};
}

source_plan::SharedList<source_plan::ServiceIdentity> LadderPlan::plan_services() const {
  if (!services || services->empty()) return nullptr;
  std::vector<source_plan::ServiceIdentity> out;
  out.reserve(services->size());
  for (const auto& s : *services) {
    source_plan::ServiceIdentity id;
    id.timeline = s.allocator_id;
    id.projected_payload_bps = s.network_share;
    id.trial_payload_bps = s.trial_share;
    // Without a summary the envelope keeps its default.
    if (s.summary) {
      id.envelope =
          source_plan::ServiceEnvelope{s.summary->valid_from, s.summary->valid_until, s.summary->revision,
                                       s.summary->epoch,      s.summary->payload_bps, s.summary->consumed_bps};
    }
    id.restriction = restriction_of(s.allocator_id);
    // The session's payload capacity and running trial are the service's,
    // the very records the allocator holds; the trial names the trial key.
    id.capacity = s.capacity;
    id.trial = s.trial;
    if (s.trial) id.trial_key = source_plan::TrialKey{s.trial->ids.a, s.trial->ids.b, s.trial->ids.c};
    out.push_back(std::move(id));
  }
  return std::make_shared<const std::vector<source_plan::ServiceIdentity>>(std::move(out));
}

source_plan::SourcePlan LadderPlan::committed(const source_plan::SourcePlan& previous) const {
  source_plan::SourcePlan p;
  p.source = bound_source;
  p.revision = previous.revision;
  // A key-only lease admits keys alone: no admission base while it lasts.
  p.targets = {lease.key_only ? 0 : targets.bitrate_bps, targets.chroma_bps, targets.fps_cap, targets.codec};
  // The budget follows the headroom state alone; the terms' own `budget_bps` and `budget_mode` are
  // not read here.
  switch (headroom.state) {
    case ladder_alloc::HeadroomState::None: p.budget = source_plan::Budget::legacy_base_only(); break;
    case ladder_alloc::HeadroomState::Valid:
      p.budget = source_plan::Budget::aggregate(headroom.payload_bps, headroom.consumed_bps);
      break;
    case ladder_alloc::HeadroomState::Unusable: p.budget = source_plan::Budget::unavailable(); break;
  }
  p.services = plan_services();
  // Equal lists keep the allocation the clones already share.
  if (source_plan::same_list(p.services, previous.services)) p.services = previous.services;
  // With neither a zero marker nor an episode, the plan's marker keeps its default: nothing is
  // carried over from the previous plan.
  if (zero_marker) {
    p.marker = source_plan::Marker{zero_marker->start, zero_marker->end};
    p.history_bps = zero_marker->budget_bps;
  }
  // A content episode is recorded only while no marker is set, and no zero
  // marker is taken while it lasts: its window is the plan's marker.
  if (const auto& e = dc_episode) {
    p.marker = e->window;
    p.dc_episodes = e->trials;
    p.dc_allowance_bps = e->allowance_bps;
  }
  p.dc_ceiling_bps = dc_ceiling_bps;
  p.demand = {last_content, content_count, admitted_count, content_pending};
  p.native_work_waiting = native_owner;
  // Installing a native grant makes the plan key-only, as the lease does.
  p.native_key_only = lease.key_only || native_revalidation.has_value();
  if (const auto& r = source_recovery) {
    p.recovery = source_plan::SourceRecovery{r->token.owner,     r->token.identity, r->check, {},
                                             r->window.deadline, r->window.instant};
  }
  // Empty limits leave the plan's list null. As with the services, an equal list is swapped for
  // the previous plan's allocation.
  if (!recovery_limits.empty()) {
    p.recovery_limits = std::make_shared<const std::vector<RecoveryLimit>>(recovery_limits);
    if (source_plan::same_list(p.recovery_limits, previous.recovery_limits)) {
      p.recovery_limits = previous.recovery_limits;
    }
  }
  if (const auto& g = native_revalidation) {
    source_plan::NativeRevalidation grant;
    grant.token = source_plan::Token{g->token.owner, nullptr, g->token.identity};
    grant.receipt = g->receipt;
    // Shares the list settled above, so this block has to come after it.
    grant.limits = p.recovery_limits;
    p.native_revalidation = std::move(grant);
  }
  if (dc_content_at) p.dc_content_fresh = false;
  p.zero_marker_origin = zero_marker_origin;
  return p;
}

bool LadderPlan::record_dc_content(const source_plan::SourcePlan& previous, Instant now) {
  // All work is done on this candidate, so a refusal returns with the terms untouched.
  source_plan::SourcePlan candidate = committed(previous);
  if (!candidate.note_dc_content(now, native_owner) || !candidate.marker) return false;
  // For a 700'000 allowance over a window from 50 s to 52 s, the terms take that window and a
  // bitrate of 700'000, and the next `committed` writes both into the plan.
  dc_episode = DcContentEpisode{*candidate.marker, candidate.dc_episodes, candidate.dc_allowance_bps};
  dc_content_at = now;
  targets.bitrate_bps = candidate.targets.base_bitrate_bps;
  targets.chroma_bps = 0;
  return true;
}

}  // namespace tavric_host::chain_ladder
