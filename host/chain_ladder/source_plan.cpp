/*
 * Implements the source plan's comparisons, its admission budget and the installation of a native
 * recovery grant. Installing a grant raises the revision, which readers can use to tell plans
 * apart. The time-dependent methods take the current instant from the caller and never read a
 * clock, so one decision can use a single time throughout.
 */
#include "host/chain_ladder/source_plan.h"

#include <algorithm>
#include <utility>

#include "host/native_recovery_timeline/timeline.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_ladder {

namespace {

// A null list and an empty one are the same. Once the first check has failed, at most one side is
// null, so the other can be dereferenced.
bool same_services(const ladder_alloc::ServiceIdentities& a, const ladder_alloc::ServiceIdentities& b) {
  if (a == b) return true;
  if (!a) return b->empty();
  if (!b) return a->empty();
  return *a == *b;
}

}  // namespace

// Tokens compare by claim. The entries are shared pointers and compare by identity, so two grants
// built separately for the same services differ.
bool NativeRevalidation::operator==(const NativeRevalidation& o) const {
  return token.same_claim(o.token) && receipt == o.receipt && limits == o.limits && window_start == o.window_start &&
         window_end == o.window_end && entries == o.entries;
}

bool SourceRecovery::operator==(const SourceRecovery& o) const {
  return token.same_claim(o.token) && check == o.check && window == o.window && values == o.values &&
         pending == o.pending;
}

bool SourcePlan::operator==(const SourcePlan& o) const {
  return bound_source == o.bound_source && revision == o.revision && targets == o.targets &&
         same_services(services, o.services) && headroom == o.headroom && budget_bps == o.budget_bps &&
         budget_mode == o.budget_mode && last_content == o.last_content && content_count == o.content_count &&
         admitted_count == o.admitted_count && content_pending == o.content_pending && native_owner == o.native_owner &&
         lease == o.lease && source_recovery == o.source_recovery && native_revalidation == o.native_revalidation &&
         recovery_limits == o.recovery_limits && zero_marker == o.zero_marker && dc_episodes == o.dc_episodes &&
         tracks_dc_content == o.tracks_dc_content && dc_content_at == o.dc_content_at;
}

void SourcePlan::bump_revision() {
  // A wrapped revision would repeat old values and make a changed plan look like an earlier one.
  platform::runtime::assert_that(revision != std::numeric_limits<std::uint64_t>::max(),
                                 "source plan revision exhausted");
  revision += 1;
}

std::uint32_t SourcePlan::base_for_admission(Instant now) const {
  // A key-only lease admits keys alone; a plan without a budget admits nothing.
  if (budget_mode == 0 || lease.key_only) return 0;
  // While episodes are listed, they alone decide: at a time outside all of them the answer is 0,
  // not the target bit rate.
  if (!dc_episodes.empty()) return dc_episode_allowance(now).value_or(0);
  return targets.bitrate_bps;
}

std::optional<std::uint32_t> SourcePlan::dc_episode_allowance(Instant now) const {
  for (const DcEpisode& e : dc_episodes) {
    // The end is exclusive: of two episodes that meet at 10 s, the second applies at exactly 10 s.
    // Where episodes overlap, the first in the list wins.
    if (e.start <= now && now < e.end) return e.allowance_bps;
  }
  return std::nullopt;
}

void SourcePlan::install_native_revalidation(Instant start, Instant end, Token token, ReceiptRef receipt,
                                             std::vector<RecoveryLimit> limits) {
  // The grant starts with no entries and gets one per current service, each carrying the end of
  // the window. Without services it is installed with none.
  NativeRevalidation grant{std::move(token), std::move(receipt), std::move(limits), start, end, {}};
  if (services) {
    grant.entries.reserve(services->size());
    for (const auto& s : *services) grant.entries.push_back(std::make_shared<GrantEntry>(s.allocator_id, end));
  }
  // Copied before the grant is moved away in the next step.
  recovery_limits = grant.limits;
  native_revalidation = std::move(grant);
  bump_revision();
}

// Keeps only the first time content is noted and returns true only for the call that set it; the
// revision is left alone.
bool SourcePlan::note_dc_content(Instant now) {
  if (!tracks_dc_content || dc_content_at) return false;
  dc_content_at = now;
  return true;
}

// Writes one record per service, each with the value and the plan's current revision.
void SourcePlan::record_timeline(std::uint8_t kind, std::uint64_t value, bool flag) const {
  if (!services) return;
  for (const auto& s : *services) {
    native_recovery_timeline::record(s.allocator_id, kind, flag ? 1 : 0, {value, revision});
  }
}

bool SourcePlan::any_dc_service() const {
  return services && std::any_of(services->begin(), services->end(), [](const auto& s) { return s.has_dc_service; });
}

std::uint8_t SourcePlan::highest_dc_phase() const {
  std::uint8_t phase = 0;
  if (services) {
    for (const auto& s : *services) phase = std::max(phase, s.dc_phase);
  }
  return phase;
}

ZeroMarker ZeroMarker::capture(const ladder_alloc::ServiceIdentities& services, const ladder_alloc::Headroom& headroom,
                               std::uint32_t budget_bps, Instant now) {
  // If adding the hold would overflow the clock, the marker ends at the moment it starts.
  const Instant end = platform::runtime::checked_add(now, kZeroMarkerHold).value_or(now);
  return ZeroMarker{now, end, headroom, services ? services->size() : 0, budget_bps};
}

}  // namespace tavric_host::chain_ladder
