// Decoded viewer input with random platform failures through the reference
// dispatcher and the macOS backend: after every step the held-input ledger
// must hold exactly the presses posted and not released.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "host/desktop/input_mac/testing/ledger_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavric_host::input_mac::testing::LedgerHarness;
  LedgerHarness harness;
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t at = 0; at + LedgerHarness::kStepBytes <= bytes.size(); at += LedgerHarness::kStepBytes) {
    if (auto fault = harness.step(bytes.subspan(at, LedgerHarness::kStepBytes))) {
      std::fprintf(stderr, "held input: %s (step at byte %zu)\n", fault->c_str(), at);
      std::abort();
    }
  }
  return 0;
}
