// The rates applied to an encoder session's submissions, kept as evidence of
// what a key frame cost. The ladder side owns the book; the encoder output
// proof holds one and reports each submission to it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::key_budget {

// An encoder session and its VideoToolbox epoch.
struct SessionKey {
  std::uintptr_t tag = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// What a protected frame's budget resolves to.
struct ProtectionEvidence {
  native_policy::ProtectionAllocation allocation{};
  SessionKey session{};
  std::uint32_t budget_bps = 0;
  bool operator==(const ProtectionEvidence&) const = default;
};

class Submissions {
 public:
  virtual ~Submissions() = default;
  // The rate applied to that session is proven.
  virtual void confirm_rate(SessionKey session) = 0;
  // One submission; an applied rate of 0 marks the session's rate unproven.
  virtual void record(std::uint32_t fid, SessionKey session, std::uint32_t applied_bps) = 0;
  // The same, with the native protection allocations observed at that rate.
  virtual void record_protected(std::uint32_t fid, SessionKey session, std::uint32_t applied_bps,
                                std::vector<native_policy::ProtectionAllocation> allocations) = 0;
  // Forgets all evidence: the encoder path or session was replaced.
  virtual void invalidate() = 0;
  // The rate recorded for fid's submission while it is on record for the
  // current session.
  virtual std::optional<std::uint32_t> resolve(std::uint32_t fid) = 0;
  // The allocation `allocation_key` recorded with fid's protected submission,
  // while that submission's budget is proven; a book that keeps no
  // protection proves none.
  virtual std::optional<ProtectionEvidence> resolve_frame_protection(std::uint32_t /*fid*/,
                                                                     std::uint64_t /*allocation_key*/) const {
    return std::nullopt;
  }
};

}  // namespace tavric_host::key_budget
