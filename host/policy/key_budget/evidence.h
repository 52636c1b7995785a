// Key-budget evidence by stream: a recovery cut or the FEC pump names a
// stream and a frame; the stream's capture chain compares its last key record
// with the encoder's submission ledger and answers with what the frame cost.
//
// The capture side owns its chains and gives how an existing one is found
// (a `ChainLookup`, handed to each question); the lookup never creates a
// chain. Without a lookup, or for a stream without a chain, there is no
// evidence.
//
//   const key_budget::ChainLookup chains = chains->budget_lookup();   // the host's capture chains
//   if (auto e = recovery_key_evidence(chains, 0, key_fid, generation)) e->key_budget;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/key_budget/ledger.h"

namespace tavric_host::key_budget {

// What a chain's last key frame cost, proven against the ledger.
struct KeyEvidence {
  std::string codec{};
  std::uint64_t key_bytes = 0;
  std::uint64_t source_generation = 0;
  std::uint32_t fid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t key_budget = 0;
  bool operator==(const KeyEvidence&) const = default;
};

struct ProtectedKeyEvidence {
  KeyEvidence key{};
  ProtectionEvidence protection{};
  bool operator==(const ProtectedKeyEvidence&) const = default;
};

struct ProtectedFrameEvidence {
  FrameIdentity frame{};
  ProtectionEvidence protection{};
  bool operator==(const ProtectedFrameEvidence&) const = default;
};

// A capture chain as the evidence functions ask it.
class BudgetChain {
 public:
  virtual ~BudgetChain() = default;
  virtual std::optional<KeyEvidence> key_budget_for(std::uint32_t key_fid, std::uint64_t source_generation) = 0;
  virtual std::optional<ProtectedKeyEvidence> protected_key_budget_for(std::uint32_t key_fid,
                                                                       std::uint64_t source_generation,
                                                                       std::uint64_t allocation_key) = 0;
  virtual std::optional<ProtectedFrameEvidence> protected_frame_budget_for(const FrameIdentity& frame,
                                                                           std::uint64_t allocation_key) = 0;
};

// The chain of a stream id only if it already exists.
using ChainLookup = std::function<std::shared_ptr<BudgetChain>(std::uint32_t sid)>;

// `chains` runs on the caller's thread and may take the capture side's locks.
std::optional<KeyEvidence> recovery_key_evidence(const ChainLookup& chains, std::uint32_t sid, std::uint32_t key_fid,
                                                 std::uint64_t source_generation);
std::optional<ProtectedKeyEvidence> protected_key_evidence(const ChainLookup& chains, std::uint32_t sid,
                                                           std::uint32_t key_fid, std::uint64_t source_generation,
                                                           std::uint64_t allocation_key);
std::optional<ProtectedFrameEvidence> protected_frame_evidence(const ChainLookup& chains, std::uint32_t sid,
                                                               const FrameIdentity& frame,
                                                               std::uint64_t allocation_key);

}  // namespace tavric_host::key_budget
