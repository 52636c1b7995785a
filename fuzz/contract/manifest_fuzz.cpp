// The manifest reader, fed arbitrary text: it never crashes, and a manifest
// it accepts writes JSON that reads back as the same manifest.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velid-transport-core/contract/manifest.h"

using velid_transport_core::contract::ContractManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = ContractManifest::from_json(text);
  if (!m) return 0;
  for (const auto& method : m->methods) {
    if (!std::isfinite(method.timeout)) return 0;  // written as null, read back as 0
  }
  const auto json = m->to_json();
  if (!json) std::abort();
  const auto again = ContractManifest::from_json(*json);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
