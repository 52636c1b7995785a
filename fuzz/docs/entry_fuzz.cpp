// The remote-entry decoder, fed arbitrary bytes: it never crashes, whatever
// it accepts encodes back to exactly the same bytes, and checking its
// signatures never crashes either.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/docs/entry.h"

using namespace platform::docs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entry = decode_signed_entry(platform::crypto::ByteView(data, size));
  if (!entry) return 0;
  const auto again = encode_signed_entry(*entry);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  (void)verify_entry(*entry);
  return 0;
}
