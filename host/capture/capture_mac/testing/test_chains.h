// The capture chains the capture tests share: one registry of the test
// binary's own, which the tests take their chains from and hand to the chains
// they build on their own (`ChainOptions::registry`), so a capture run's
// forced keys and source switches reach the chains the test reads.
#pragma once

#include <memory>

#include "host/capture/capture_mac/chain.h"

namespace tavric_host::capture_mac::testing {

inline const std::shared_ptr<chain::ChainRegistry>& test_chains() {
  static const std::shared_ptr<chain::ChainRegistry> chains = chain::ChainRegistry::make();
  return chains;
}

}  // namespace tavric_host::capture_mac::testing
