/*
 * Checks how a source plan turns its budget, services, marker and trial into the bitrate it
 * admits, and how it explains a zero result. The helpers build a plan around one fixed instant
 * with distinct round numbers, so an expected value shows which limit decided it. A test usually
 * changes one input and then queries the plan at that instant. Later tests cover equality, the
 * captured provenance with its printed text, and the rows written to the timeline. Plans are built
 * inside each test, so nothing carries over between them.
 */
#include "host/policy/source_plan/source_plan.h"

#include <gtest/gtest.h>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"

namespace tavric_host::source_plan {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant instead of a clock reading, so window edges can be hit exactly. It prints as
// 500000000000ns in the diagnostic strings below.
constexpr Instant kNow = Instant(seconds(500));

// Only the validity window varies. The fixed values are revision 3, route generation 4, payload
// 900'000 and reserve 100'000, which the diagnostic test spells out again, so changing them here
// breaks those strings.
ServiceEnvelope envelope(Instant from, Instant until) { return ServiceEnvelope{from, until, 3, 4, 900'000, 100'000}; }

// The window reaches one second to each side of kNow, so the service is fresh there. Tests that
// want a stale one move valid_until to kNow.
ServiceIdentity steady(std::uint64_t timeline = 11) {
  ServiceIdentity s;
  s.envelope = envelope(kNow - seconds(1), kNow + seconds(1));
  s.projected_payload_bps = 700'000;
  s.timeline = timeline;
  return s;
}

SharedList<ServiceIdentity> list(std::vector<ServiceIdentity> services) {
  return std::make_shared<const std::vector<ServiceIdentity>>(std::move(services));
}

// Base 2'000'000, ceiling 1'000'000 and history 500'000 all differ, so an assertion on a granted
// rate also tells which of them was used. Revision starts at 10, and a change that counts is seen
// as 11.
SourcePlan plan(Budget budget, std::vector<ServiceIdentity> services) {
  SourcePlan p;
  p.source = 7;
  p.revision = 10;
  p.targets.base_bitrate_bps = 2'000'000;
  p.budget = budget;
  p.services = list(std::move(services));
  p.history_bps = 500'000;
  p.dc_ceiling_bps = 1'000'000;
  return p;
}

// A trial live for [kNow − 1 s, kNow + 2 s), keyed {1, 2, 3}, admitting source 7.
struct Trial {
  // Declared before the trial because members are initialised in order and the trial's initialiser
  // reads it. Both hold the same flag, so storing false here ends a trial that a plan already
  // refers to.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<const DcSourceTrial> trial = [this] {
    auto t = std::make_shared<DcSourceTrial>();
    t->start = kNow - seconds(1);
    t->end = kNow + seconds(2);
    t->live = live;
    t->ids = {1, 2, 3};
    t->fourth_identity = 4;
    auto g = std::make_shared<DcSourceGeometry>();
    g->owner = 7;
    g->counts = {1, 2};
    t->geometry = g;
    return std::shared_ptr<const DcSourceTrial>(t);
  }();
  // Carries the same key as the trial's ids and no envelope of its own. Passing nullopt gives a
  // service that takes part in the trial but names no payload.
  ServiceIdentity service(std::optional<std::uint32_t> payload = 600'000) const {
    ServiceIdentity s;
    s.trial_key = TrialKey{1, 2, 3};
    s.trial = trial;
    s.trial_payload_bps = payload;
    s.timeline = 12;
    return s;
  }
};

TEST(SourcePlan, LegacyBaseOnlyGrantsTheBaseInsideAMarkerAndWithAnExpiredEnvelope) {
  // Both things that could lower the grant are present at once: an envelope that ends at kNow and
  // a marker that covers kNow.
  auto s = steady();
  s.envelope->valid_until = kNow;
  auto p = plan(Budget::legacy_base_only(), {s});
  p.marker = Marker{kNow - seconds(1), kNow + seconds(1)};
  EXPECT_EQ(p.base_for_admission(kNow), 2'000'000u);
}

TEST(SourcePlan, TheMarkerWindowGrantsHistoryUntilItsEnd) {
  auto p = plan(Budget::aggregate(1'000'000, 0), {steady()});
  // The window is half open. 100 ms before kNow is its first instant and grants the history of
  // 500'000; kNow itself is already outside, so the fresh envelope decides and the full base comes
  // back.
  p.marker = Marker{kNow - milliseconds(100), kNow};
  EXPECT_EQ(p.base_for_admission(kNow - milliseconds(100)), 500'000u) << "start inclusive";
  EXPECT_EQ(p.base_for_admission(kNow), 2'000'000u) << "end exclusive; envelopes fresh";
  p.marker = Marker{kNow, kNow};
  EXPECT_EQ(p.base_for_admission(kNow), 2'000'000u) << "a zero marker holds no instant";
  EXPECT_EQ(p.dc_episode_allowance(kNow), std::nullopt);
}

TEST(SourcePlan, ARevalidationGrantGivesTheBaseInsideTheMarker) {
  auto p = plan(Budget::aggregate(1'000'000, 0), {steady()});
  const Marker m{kNow - milliseconds(100), kNow + milliseconds(100)};
  // Without the revalidation the same marker would grant 500'000, as the previous test shows.
  // Installing it raises the revision from 10 to 11 in one step.
  p.install_native_revalidation(m, NativeRevalidation{});
  EXPECT_EQ(p.revision, 11u) << "exactly one";
  EXPECT_TRUE(p.native_key_only);
  EXPECT_EQ(p.base_for_admission(kNow), 2'000'000u);
}

TEST(SourcePlan, AnEnvelopeValidUntilNowIsExpired) {
  auto s = steady();
  // The end of an envelope is exclusive too, so equality with the queried instant is enough to
  // make it stale.
  s.envelope->valid_until = kNow;
  auto p = plan(Budget::aggregate(1'000'000, 0), {s});
  // Under an aggregate budget the single stale service brings the grant to 0, unlike the legacy
  // budget above, which ignores it.
  EXPECT_EQ(p.base_for_admission(kNow), 0u);
  const auto provenance =
      ZeroMarkerProvenance::capture(p, p.services, p.budget, kNow, ZeroMarkerOrigin::WaitingAggregateZero, true);
  EXPECT_EQ(provenance.expired_participants, 1u);
  EXPECT_EQ(provenance.sample_reason, ParticipantSampleReason::EnvelopeNotFresh);
}

TEST(SourcePlan, OneMediaBlockedServiceStopsEverything) {
  Trial t;
  // The envelope stays fresh and a working trial service stands beside it, so the restriction
  // alone must cause each refusal here.
  auto blocked = steady(13);
  blocked.restriction = AdmissionRestriction::MediaBlocked;
  auto p = plan(Budget::aggregate(1'000'000, 0), {t.service(), blocked});
  EXPECT_EQ(p.base_for_admission(kNow), 0u);
  EXPECT_FALSE(p.note_dc_content(kNow, false));
  EXPECT_EQ(p.revision, 10u);
  // Set by hand because the refused call above left no marker, and the allowance must be withheld
  // even inside one.
  p.marker = Marker{kNow - seconds(1), kNow + seconds(1)};
  EXPECT_EQ(p.dc_episode_allowance(kNow), std::nullopt);
}

TEST(SourcePlan, NotingContentRecordsAnEpisode) {
  Trial t;
  auto p = plan(Budget::aggregate(1'000'000, 0), {steady(), t.service()});
  ASSERT_TRUE(p.note_dc_content(kNow, false));
  EXPECT_EQ(p.revision, 11u);
  // The episode begins at the noted instant and ends with the trial, which runs to kNow + 2 s.
  EXPECT_EQ(p.marker, (Marker{kNow, kNow + seconds(2)}));
  // The trial's payload of 600'000 fits under the 1'000'000 ceiling. It exceeds the 500'000
  // history, so this also proves that history is no cap when native work is not waiting.
  EXPECT_EQ(p.dc_allowance_bps, 600'000u);
  EXPECT_EQ(p.targets.base_bitrate_bps, 600'000u);
  EXPECT_EQ(p.dc_content_fresh, false);
  EXPECT_EQ(p.base_for_admission(kNow), 600'000u) << "through the episode's allowance";
  EXPECT_FALSE(p.note_dc_content(kNow, false)) << "a marker is set";
  EXPECT_EQ(p.revision, 11u);
  // The plan is not edited and its marker still covers kNow. The grant falls to 0 through the
  // shared flag alone.
  t.live->store(false);
  EXPECT_EQ(p.base_for_admission(kNow), 0u) << "the trial ended";
}

TEST(SourcePlan, NotingContentRefusals) {
  Trial t;
  // Each attempt gets a new plan, so a refusal cannot come from a marker left by an earlier
  // attempt.
  EXPECT_FALSE(plan(Budget::aggregate(1, 0), {steady()}).note_dc_content(kNow, false)) << "no episode collected";
  EXPECT_FALSE(plan(Budget::aggregate(1, 0), {t.service(std::nullopt)}).note_dc_content(kNow, false))
      << "a trial without payload gives allowance 0";
  auto stale = steady();
  stale.envelope->valid_until = kNow;
  EXPECT_FALSE(plan(Budget::aggregate(1, 0), {stale, t.service()}).note_dc_content(kNow, false))
      << "a stale service without waiting native work";
  // Same services as the refused plan above; only the last argument of the call differs. With it
  // the payload of 600'000 is cut to the history of 500'000, and the marker lasts 250 ms instead
  // of the trial's remaining 2 s.
  auto waiting = plan(Budget::aggregate(1, 0), {stale, t.service()});
  ASSERT_TRUE(waiting.note_dc_content(kNow, true));
  EXPECT_EQ(waiting.dc_allowance_bps, 500'000u) << "capped at history";
  EXPECT_EQ(waiting.marker->end, kNow + milliseconds(250));
}

TEST(SourcePlan, EpisodeAllowanceWithoutServices) {
  auto p = plan(Budget::aggregate(1, 0), {});
  p.marker = Marker{kNow, kNow + seconds(1)};
  p.dc_allowance_bps = 300'000;
  EXPECT_EQ(p.dc_episode_allowance(kNow), 300'000u);
  // An allowance of 0 is reported as no allowance, not as a grant of zero.
  p.dc_allowance_bps = 0;
  EXPECT_EQ(p.dc_episode_allowance(kNow), std::nullopt);
}

TEST(SourcePlan, EqualityIgnoresTheProvenanceAndListAllocations) {
  auto a = plan(Budget::aggregate(1, 0), {steady()});
  // The copy shares the service list pointer, so the first comparison differs only in the
  // provenance. Replacing the list afterwards shows that elements are compared, not addresses.
  auto b = a;
  b.zero_marker_origin = ZeroMarkerProvenance{};
  EXPECT_EQ(a, b);
  b.services = list({steady()});
  EXPECT_EQ(a, b) << "another allocation, equal elements";
  b.services = list({steady(99)});
  EXPECT_NE(a, b);
}

TEST(SourcePlan, CaptureSamplesTheServiceAtFault) {
  // With an empty list there is nobody to sample, so the optional fields stay empty and the
  // restriction reads Open.
  const auto none = ZeroMarkerProvenance::capture(plan(Budget::unavailable(), {}), list({}), Budget::unavailable(),
                                                  kNow, ZeroMarkerOrigin::ContentWithoutHistory, std::nullopt);
  EXPECT_EQ(none.participant, std::nullopt);
  EXPECT_EQ(none.sample_reason, std::nullopt);
  EXPECT_EQ(none.restriction, AdmissionRestriction::Open);
  EXPECT_EQ(none.participants, 0u);
  // Both new services are healthy, so none is at fault and the first, on timeline 11, is sampled
  // as a fallback. The previous envelope and revision come from the earlier plan.
  const auto prev = plan(Budget::aggregate(1, 0), {steady(11)});
  const auto p = ZeroMarkerProvenance::capture(prev, list({steady(11), steady(12)}), Budget::aggregate(1, 0), kNow,
                                               ZeroMarkerOrigin::WaitingAggregateZero, false);
  EXPECT_EQ(p.sample_reason, ParticipantSampleReason::FallbackFirst);
  EXPECT_EQ(p.participant, 11u);
  EXPECT_EQ(p.previous_envelope, steady().envelope);
  EXPECT_EQ(p.previous_revision, 10u);
}

// The diagnostic text names every field of the provenance, in order, with
// the sampled and the previous envelope and the budget spelt out.
TEST(SourcePlan, ProvenanceDiagnosticsPrintEveryField) {
  // This service is blocked and expired at the same time. It is counted under both headings, yet
  // the sample reason is Restricted, which shows that a restriction outranks a stale envelope.
  ServiceIdentity blocked = steady(11);
  blocked.restriction = AdmissionRestriction::MediaBlocked;
  blocked.envelope = envelope(kNow - seconds(2), kNow - seconds(1));
  // The budget printed below is the one passed to capture, not the LegacyBaseOnly held by the
  // previous plan.
  const auto p = ZeroMarkerProvenance::capture(plan(Budget::legacy_base_only(), {steady(11)}), list({blocked}),
                                               Budget::aggregate(900'000, 100'000), kNow,
                                               ZeroMarkerOrigin::WaitingAggregateZero, true);
  const std::string fresh =
      "ServiceEnvelope { observed_at: 499000000000ns, valid_until: 501000000000ns, revision: 3, route_generation: 4, "
      "payload_bps: 900000, required_reserve_bps: 100000 }";
  const std::string stale =
      "ServiceEnvelope { observed_at: 498000000000ns, valid_until: 499000000000ns, revision: 3, route_generation: 4, "
      "payload_bps: 900000, required_reserve_bps: 100000 }";
  EXPECT_EQ(diagnostic(p),
            "ZeroMarkerProvenance { at: 500000000000ns, origin: WaitingAggregateZero, previous_revision: 10, "
            "previous_history_bps: 500000, marker_history_bps: 0, same_evidence: Some(true), "
            "budget: Aggregate { payload_bps: 900000, required_reserve_bps: 100000 }, participants: 1, "
            "expired_participants: 1, restricted_participants: 1, missing_envelope_participants: 0, "
            "sample_reason: Some(Restricted), participant: Some(11), envelope: Some(" +
                stale + "), previous_envelope: Some(" + fresh +
                "), projected_payload_bps: Some(700000), restriction: MediaBlocked }");

  // The counterpart with nothing to sample: empty optionals print as None, while counters still
  // print as 0.
  const auto none = ZeroMarkerProvenance::capture(plan(Budget::unavailable(), {}), list({}), Budget::unavailable(),
                                                  kNow, ZeroMarkerOrigin::ContentWithoutHistory, std::nullopt);
  EXPECT_EQ(diagnostic(none),
            "ZeroMarkerProvenance { at: 500000000000ns, origin: ContentWithoutHistory, previous_revision: 10, "
            "previous_history_bps: 500000, marker_history_bps: 0, same_evidence: None, budget: Unavailable, "
            "participants: 0, expired_participants: 0, restricted_participants: 0, missing_envelope_participants: 0, "
            "sample_reason: None, participant: None, envelope: None, previous_envelope: None, "
            "projected_payload_bps: None, restriction: Open }");
  EXPECT_EQ(diagnostic(Budget::legacy_base_only()), "LegacyBaseOnly");
}

TEST(SourcePlan, TimelineRowsByEventCode) {
  native_recovery_timeline::testing::RecordingScope rows;
  const auto p = plan(Budget::aggregate(1, 0), {steady()});
  p.record_timeline(25, 77, std::nullopt);
  p.record_timeline(99, 77, true);
  const auto all = rows.timeline->rows();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].channel, 37);
  EXPECT_EQ(all[1].channel, 34);
  // The value 77 was passed for this code as well, but slot 17 must hold the absent mark rather
  // than 77 or 0. The unknown code 99 further down does carry 77, and its true flag as 1.
  EXPECT_EQ(all[1].values[17], static_cast<std::uint64_t>(native_recovery_timeline::Timeline::kAbsent))
      << "no value for event 25";
  EXPECT_EQ(all[3].channel, 4) << "an unknown code";
  EXPECT_EQ(all[3].values[17], 77u);
  EXPECT_EQ(all[3].values[18], 1u);
}

}  // namespace
}  // namespace tavric_host::source_plan
