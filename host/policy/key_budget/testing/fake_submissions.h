// A recording key-budget book for tests of the encoder output path.
#pragma once

#include <map>

#include "host/policy/key_budget/submissions.h"

namespace tavric_host::key_budget::testing {

class FakeSubmissions final : public Submissions {
 public:
  struct Entry {
    SessionKey session;
    std::uint32_t applied_bps = 0;
    std::vector<native_policy::ProtectionAllocation> allocations;
  };

  void confirm_rate(SessionKey session) override { confirmed.push_back(session); }
  void record(std::uint32_t fid, SessionKey session, std::uint32_t applied_bps) override {
    current = session;
    entries[fid] = {session, applied_bps, {}};
  }
  void record_protected(std::uint32_t fid, SessionKey session, std::uint32_t applied_bps,
                        std::vector<native_policy::ProtectionAllocation> allocations) override {
    current = session;
    entries[fid] = {session, applied_bps, std::move(allocations)};
  }
  void invalidate() override {
    entries.clear();
    ++invalidations;
  }
  std::optional<std::uint32_t> resolve(std::uint32_t fid) override {
    const auto it = entries.find(fid);
    if (it == entries.end() || !current || it->second.session != *current) {
      return std::nullopt;
    }
    return it->second.applied_bps;
  }
  // The allocation with that key recorded for fid under the current session.
  std::optional<ProtectionEvidence> resolve_frame_protection(std::uint32_t fid,
                                                             std::uint64_t allocation_key) const override {
    const auto it = entries.find(fid);
    if (it == entries.end() || !current || it->second.session != *current) return std::nullopt;
    for (const auto& a : it->second.allocations) {
      if (a.key == allocation_key) return ProtectionEvidence{a, it->second.session, it->second.applied_bps};
    }
    return std::nullopt;
  }

  std::map<std::uint32_t, Entry> entries;
  std::optional<SessionKey> current;
  std::vector<SessionKey> confirmed;
  int invalidations = 0;
};

}  // namespace tavric_host::key_budget::testing
