// A chain's recovery owner as the capture tests script it, and the fact sink
// that names it: the sink hears no chain fact, and the owner answers what
// the test sets (its decision, whether it needs a capture) and counts the
// invalidations the chain runs through it.
//
//   auto owner = std::make_shared<testing::ScriptedRecoveryOwner>();
//   sinks->install(sid, std::make_shared<testing::OwnerFactSink>(owner));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chain_facts/testing/owner_fact_sink.h"

namespace tavric_host::capture_mac::testing {

class ScriptedRecoveryOwner final : public chain_facts::RecoveryOwner {
 public:
  chain_facts::Decision decision;
  int invalidations = 0;
  // The chain's generation as the last request for the source read it.
  std::uint64_t seen_generation = 0;
  bool capture_needed = false;

  void register_reporter(std::uint64_t, std::uint32_t) override {}
  void viewer_fact_observed(std::uint64_t, std::uint32_t, std::optional<std::uint64_t>,
                            const recovery_publication::LaneFacts&, bool, std::uint64_t) override {}
  void detach(std::uint64_t, std::uint32_t) override {}
  void invalidate_with(const std::function<void()>& bump) override {
    ++invalidations;
    bump();
  }
  bool needs_capture() override { return capture_needed; }
  bool managed() override { return true; }
  chain_facts::Decision request_for_source(const std::function<std::uint64_t()>& generation,
                                           const chain_facts::LaneFact&,
                                           tavric_host_control::ports::dispatch::KeyframeReason,
                                           const chain_facts::Evidence&) override {
    seen_generation = generation();
    return decision;
  }
};

// A stream's fact sink that only names its recovery owner (none: no owner).
using chain_facts::testing::OwnerFactSink;

}  // namespace tavric_host::capture_mac::testing
