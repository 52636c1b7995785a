// The endpoint lease reader, fed arbitrary bytes: it never crashes, and a
// record it accepts writes to bytes that read back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velid-transport-core/registry/records.h"

using namespace velid_transport_core::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lease = read_lease(text);
  if (!lease) return 0;
  std::string written;
  write_lease(*lease, written);
  const auto again = read_lease(written);
  if (!again || !(*again == *lease)) std::abort();
  return 0;
}
