// What the workspace's reducers share: the guards and verdict forms of the
// catalog requests, the answers they publish, and each command's commit and
// preparation, one file per concern (ListCatalog and AddStream with the
// catalog's verdict, SwapStream, SetPrimarySource, the secondary starts,
// RemoveStream). workspace.cpp routes a committed arm to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host-control/actor/workspace.h"

namespace tavric_host_control::actor::workspace::internal {

namespace c = effect::completion;
namespace cmd = command;
namespace ph = model::stream::phase;
using model::host::CatalogPurpose;
using model::host::PendingCatalogOperation;
using model::stream::SourceSel;
using outcome::Refusal;
using outcome::WireReason;
using Verdict = CatalogReadyArm::Verdict;

// ---- shared guards and verdicts (workspace_common.cpp) ----------------------------

const model::session::SessionRecord* find_session(const HostState& state, ids::SessionId id);
// The guard AddStream, RemoveStream and SwapStream share, before any token.
std::optional<WireReason> guard(const HostState& state, ids::SessionId id);
std::optional<SourceSel> parse_kind(const model::stream::SourceRequest& source);
bool in_snapshot(const effect::CatalogSnapshot& snapshot, const SourceSel& source);
// The row other than `except` that captures the source, if any.
std::optional<ids::StreamId> holder_of(const HostState& state, const SourceSel& source,
                                       std::optional<ids::StreamId> except = std::nullopt);
bool generation_advances(ids::Generation generation);

Prepared ready(CatalogReadyArm verdict, effect::EffectSlotRequest slots = {});
CatalogReadyArm verdict_of(Verdict verdict, std::string_view kind = {});
CatalogReadyArm refuse_ack_verdict(WireReason reason, std::optional<ids::StreamId> holder = std::nullopt);
CatalogReadyArm refuse_receipt_verdict(Refusal refusal);

// Whether the session that asked is still the one that asked: Live under
// the same authorization revision.
bool session_current(const HostState& state, const PendingCatalogOperation& op);
bool stop_changed(const HostState& state, const PendingCatalogOperation& op);
bool secure_changed(const HostState& state, const PendingCatalogOperation& op);
// The verdict on an Add or a Swap up to its purpose-specific part.
std::optional<CatalogReadyArm> common_request_verdict(const HostState& state, const PendingCatalogOperation& op,
                                                      const effect::CatalogSnapshot& snapshot,
                                                      std::optional<ids::StreamId> except);

void publish(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision);
bool admit_publication(const HostState& state, outcome::Decision& decision);

void emit_enumeration(HostState& state, ids::SessionId session, PendingCatalogOperation op, ids::OperationToken token,
                      ReservedRegistrations& reserved, outcome::Decision& decision);
PendingCatalogOperation operation_for(const HostState& state, const model::session::SessionRecord& session,
                                      ids::SessionId id, CatalogPurpose purpose,
                                      const cmd::CommandOutcomeTarget& target);
// Retargets the row's chain to `target` under the next generation.
void emit_retarget(HostState& state, ids::StreamId sid, ids::EffectId effect, const SourceSel& target,
                   std::string label, std::optional<ids::SessionId> owner, ReservedRegistrations& reserved,
                   outcome::Decision& decision);

// ---- ListCatalog, AddStream, CatalogReady (workspace_catalog.cpp) ------------------

outcome::Decision commit_list(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                              ReservedRegistrations& reserved);
outcome::Decision commit_add(HostState& state, const cmd::SessionCommandEnvelope& envelope, const cmd::AddStream& add,
                             ReservedRegistrations& reserved, ids::Timestamp now);
outcome::Decision commit_catalog_ready(HostState& state, const c::CatalogReady& done, const CatalogReadyArm& arm,
                                       ReservedRegistrations& reserved, DomainReducers& domains);

// ---- SwapStream (workspace_swap.cpp) ------------------------------------------------

outcome::Decision commit_swap_accept(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                     const cmd::SwapStream& swap, ReservedRegistrations& reserved, ids::Timestamp now);
void execute_swap_ready(HostState& state, const CatalogReadyArm& arm, const PendingCatalogOperation& op,
                        ids::OperationToken token, const effect::CatalogSnapshot& snapshot,
                        ReservedRegistrations& reserved, outcome::Decision& decision, DomainReducers& domains);

// ---- SetPrimarySource (primary_select.cpp) -------------------------------------------

outcome::Decision commit_set_source(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                    const cmd::SetPrimarySource& set, ReservedRegistrations& reserved);
CatalogReadyArm set_source_verdict(const HostState& state, const PendingCatalogOperation& op,
                                   const effect::CatalogSnapshot& snapshot);
void execute_set_source_ready(HostState& state, const CatalogReadyArm& arm, const PendingCatalogOperation& op,
                              ids::OperationToken token, const effect::CatalogSnapshot& snapshot,
                              ReservedRegistrations& reserved, outcome::Decision& decision, DomainReducers& domains);

// ---- secondary start results (workspace_start.cpp) -------------------------------------

outcome::Decision commit_secondary_start(HostState& state, const effect::Completion& completion,
                                         ReservedRegistrations& reserved, DomainReducers& domains);

// ---- RemoveStream (workspace_remove.cpp) -----------------------------------------------

outcome::Decision commit_remove(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                const cmd::RemoveStream& remove, ReservedRegistrations& reserved, ids::Timestamp now,
                                DomainReducers& domains);
outcome::Decision commit_remove_bound(HostState& state, const c::DeadlineElapsed& done);

}  // namespace tavric_host_control::actor::workspace::internal
