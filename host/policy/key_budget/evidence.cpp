#include "host/policy/key_budget/evidence.h"

namespace tavric_host::key_budget {
namespace {

std::shared_ptr<BudgetChain> existing_chain(const ChainLookup& chains, std::uint32_t sid) {
  return chains ? chains(sid) : nullptr;
}

}  // namespace

std::optional<KeyEvidence> recovery_key_evidence(const ChainLookup& chains, std::uint32_t sid, std::uint32_t key_fid,
                                                 std::uint64_t source_generation) {
  const auto chain = existing_chain(chains, sid);
  return chain ? chain->key_budget_for(key_fid, source_generation) : std::nullopt;
}

std::optional<ProtectedKeyEvidence> protected_key_evidence(const ChainLookup& chains, std::uint32_t sid,
                                                           std::uint32_t key_fid, std::uint64_t source_generation,
                                                           std::uint64_t allocation_key) {
  const auto chain = existing_chain(chains, sid);
  return chain ? chain->protected_key_budget_for(key_fid, source_generation, allocation_key) : std::nullopt;
}

std::optional<ProtectedFrameEvidence> protected_frame_evidence(const ChainLookup& chains, std::uint32_t sid,
                                                               const FrameIdentity& frame,
                                                               std::uint64_t allocation_key) {
  const auto chain = existing_chain(chains, sid);
  return chain ? chain->protected_frame_budget_for(frame, allocation_key) : std::nullopt;
}

}  // namespace tavric_host::key_budget
