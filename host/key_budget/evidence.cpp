#include "host/key_budget/evidence.h"

#include <mutex>
#include <utility>

namespace tavric_host::key_budget {
namespace {

std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}

ChainLookup& installed_lookup() {
  static ChainLookup lookup;
  return lookup;
}

// The lookup runs outside the lock: it takes the capture side's own locks.
std::shared_ptr<BudgetChain> existing_chain(std::uint32_t sid) {
  ChainLookup lookup;
  {
    std::lock_guard lock(lookup_mutex());
    lookup = installed_lookup();
  }
  return lookup ? lookup(sid) : nullptr;
}

}  // namespace

void install_chain_lookup(ChainLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  installed_lookup() = std::move(lookup);
}

std::optional<KeyEvidence> recovery_key_evidence(std::uint32_t sid, std::uint32_t key_fid,
                                                 std::uint64_t source_generation) {
  const auto chain = existing_chain(sid);
  return chain ? chain->key_budget_for(key_fid, source_generation) : std::nullopt;
}

std::optional<ProtectedKeyEvidence> protected_key_evidence(std::uint32_t sid, std::uint32_t key_fid,
                                                           std::uint64_t source_generation,
                                                           std::uint64_t allocation_key) {
  const auto chain = existing_chain(sid);
  return chain ? chain->protected_key_budget_for(key_fid, source_generation, allocation_key) : std::nullopt;
}

std::optional<ProtectedFrameEvidence> protected_frame_evidence(std::uint32_t sid, const FrameIdentity& frame,
                                                               std::uint64_t allocation_key) {
  const auto chain = existing_chain(sid);
  return chain ? chain->protected_frame_budget_for(frame, allocation_key) : std::nullopt;
}

}  // namespace tavric_host::key_budget
