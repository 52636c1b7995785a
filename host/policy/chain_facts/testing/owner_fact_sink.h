// A chain's fact sink for tests that only names the chain's recovery owner
// (none: the chain has no owner) and drops every fact it is told.
//
//   sinks->install(sid, std::make_shared<chain_facts::testing::OwnerFactSink>(owner));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "host/policy/chain_facts/chain_facts.h"

namespace tavric_host::chain_facts::testing {

class OwnerFactSink : public ChainFactSink {
 public:
  OwnerFactSink() = default;
  explicit OwnerFactSink(std::shared_ptr<RecoveryOwner> owner) : owner(std::move(owner)) {}

  std::shared_ptr<RecoveryOwner> recovery_publication() override { return owner; }
  void ready(SourceKind, std::uint32_t) override {}
  void frame(bool, std::uint64_t) override {}
  void start_failed(std::string) override {}
  void producer_exited() override {}
  void primary_resolved(SourceKind, std::uint32_t, std::string) override {}
  void primary_rect(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}

  std::shared_ptr<RecoveryOwner> owner;
};

}  // namespace tavric_host::chain_facts::testing
