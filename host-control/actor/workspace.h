// The controlling viewer's workspace: the secondary streams it opens beside
// the primary, each a stream row with its own capture chain.
//
// Adding goes through the source catalog. The command only asks the catalog
// port for a snapshot and remembers the request under a fresh operation;
// the snapshot decides (`prepare_catalog_ready`): whether the request still
// pairs with a live session, whether the host stopped or the secure desktop
// came between, whether the source exists and is free, and whether a
// secondary slot is left. A new row starts its chain and is answered when
// the chain's start reports. A Remove of a running row stops its chain and
// is answered when the stop lands, or TeardownFailed after its bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host-control/actor/arm.h"
#include "host-control/actor/domains.h"
#include "host-control/actor/reservation.h"
#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::workspace {

using model::host::HostState;

// How long a Remove that waits for its chain to stop may wait.
inline constexpr std::uint64_t kRemoveBoundMicros = 3'000'000;

// The slots of a RemoveStream, by what the Remove will do to its row.
effect::EffectSlotRequest prepare_remove(const HostState& state, ids::StreamId sid);
Prepared prepare_catalog_ready(const HostState& state, const effect::completion::CatalogReady& done);
Prepared prepare_secondary_start(const HostState& state, const effect::Completion& completion);

// The label of a source in the snapshot, displays first.
std::optional<std::string_view> catalog_label(const effect::CatalogSnapshot& snapshot,
                                              const model::stream::SourceSel& source);

// Wire refusals of the workspace commands. On a receipt target an ack
// reason cannot be written: the receipt is refused OutcomeMismatch instead.
void refuse_ack(const command::CommandOutcomeTarget& target, outcome::WireReason reason,
                std::optional<ids::StreamId> holder, outcome::Decision& decision);
void refuse_catalog(const command::CommandOutcomeTarget& target, outcome::Refusal refusal, outcome::Decision& decision);

outcome::Decision commit(HostState& state, const DomainPlan& plan, ReservedRegistrations& reserved, ids::Timestamp now,
                         DomainReducers& domains);

}  // namespace tavric_host_control::actor::workspace
