// The reducer pipeline: classify an accepted item by reference, materialise
// it into its domain plan once its registrations are reserved, and commit it
// with the steps every arm shares.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "host-control/actor/arm.h"
#include "host-control/actor/domains.h"
#include "host-control/actor/envelope.h"
#include "host-control/actor/reservation.h"
#include "host-control/invariants/violation.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor {

struct PreparedTransition {
  std::optional<ids::ReadinessEpisodeId> completion_episode;
  std::optional<outcome::Settlement> completed_effect;
  DomainPlan plan;
  EgressGrowth egress_growth;
  effect::EffectSlotRequest slots;
};

// Both inputs of a materialisation that did not fit, handed back whole.
struct MaterializationMismatch {
  ClassifiedTransition classified;
  Envelope envelope;
};

struct Committed {
  outcome::Decision decision;
  ReservedRegistrations remaining;
  std::vector<invariants::Violation> findings;
};

// Never mutates the state and never fails; an item no arm handles becomes
// Bookkeeping.
ClassifiedTransition classify_ref(const HostState& state, const Envelope& item, ids::Timestamp now,
                                  DomainReducers& domains);

// Whether the arm accepts this envelope family and variant.
bool accepts(ArmKind arm, const Envelope& envelope) noexcept;

std::expected<PreparedTransition, MaterializationMismatch> materialize(ClassifiedTransition classified,
                                                                       Envelope envelope);

// Takes the plan's content; the caller's transition is spent.
Committed commit(HostState& state, PreparedTransition&& prepared, ReservedRegistrations reservation, ids::Timestamp now,
                 DomainReducers& domains);

// Whether a primary source registration names the source sid 0 awaits.
bool primary_registration_matches(const HostState& state, const model::stream::SourceSel& actual);

// Settles what a replaced or ended row gave up into the decision and hands
// back the row-level remainder (the next phase, if any). The caller must
// have returned the row's secondary permit already.
std::optional<model::stream::StreamPhase> consume_released_without_permit(
    model::stream::Transition transition, std::optional<outcome::WireReason> failure_reason,
    const std::vector<ids::StreamId>& success_sids, outcome::Decision& decision, DomainReducers& domains);

}  // namespace tavric_host_control::actor
