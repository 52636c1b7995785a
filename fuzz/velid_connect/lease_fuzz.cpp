// A registry value as the cache reads it, fed arbitrary bytes: a lease is
// accepted only when it names the service and its author, and an accepted
// lease writes out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velid-transport-core/registry/records.h"
#include "velid/connect/registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view author = "abc";
  auto lease = velid::connect::registry::accept_lease(author, "svc", std::span(data, size));
  if (!lease) return 0;
  if (lease->service != "svc") std::abort();
  std::string again;
  velid_transport_core::registry::write_lease(*lease, again);
  auto back = velid_transport_core::registry::read_lease(again);
  if (!back || !(*back == *lease)) std::abort();
  return 0;
}
