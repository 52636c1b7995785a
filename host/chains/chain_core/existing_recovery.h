// Recovery claims on a capture chain found by stream id. Key frames asked for
// outside the capture loop (prepared claims, the native RTP path) end here:
// each function finds the stream's existing capture chain, requires that it
// really is that stream's (a full chain registry answers with the primary's),
// and asks the chain's recovery owner for the claim.
//
// Claims need an owner that grants them (the chain's real recovery owner);
// an owner that only decides requests grants none, and none is granted
// without an owner.
//
//   if (auto token = chain_core::claim_existing_recovery_keyframe(sid, owner)) hold(std::move(*token));
//
// Lock order: the recovery owner, then chain locks; a granted native receipt's
// hook runs under the owner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/selection.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}

namespace tavric_host::chain_core {

using ChainRegistry = capture_mac::chain::ChainRegistry;

// How long a native recovery claim on the primary stands.
inline constexpr std::uint64_t NATIVE_CLAIM_WINDOW_US = 15'000'000;

// The primary only (other streams: none, without a lookup): a native claim on
// the primary chain's current generation, standing 15 s. A granted receipt
// schedules the primary's idle refresh (on its live capture build, if any).
std::optional<recovery_publication::NativeReceipt> arm_existing_native_recovery(ChainRegistry& chains,
                                                                                std::uint32_t sid,
                                                                                chain_facts::RecoveryOwner* owner);
// A full claim on the chain's current generation; true when granted (the
// claim is not kept by the caller).
bool arm_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid, chain_facts::RecoveryOwner* owner);
// A full claim on the chain's current generation, kept by the caller.
std::optional<recovery_publication::Token> claim_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid,
                                                                            chain_facts::RecoveryOwner* owner);
// Joins the owner's standing full claim for `source`.
std::optional<recovery_publication::Token> adopt_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid,
                                                                            chain_facts::RecoveryOwner* owner,
                                                                            std::uint64_t source);
// False when a native key for the chain's current generation is already
// pending (the request joins it); otherwise arms the chain's structural key
// and answers true. None without the chain.
std::optional<bool> arm_existing_keyframe_coalescing_native(ChainRegistry& chains, std::uint32_t sid,
                                                            chain_facts::RecoveryOwner* owner);

// A check, shareable with later work, of whether the chain is still at
// `generation`; none when it already moved on (or has no chain).
using SourceGuard = std::shared_ptr<const std::function<bool()>>;
SourceGuard existing_recovery_source_guard(ChainRegistry& chains, std::uint32_t sid, std::uint64_t generation);

}  // namespace tavric_host::chain_core
