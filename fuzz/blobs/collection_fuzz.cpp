// The collection index reader, fed arbitrary bytes: it never crashes, and
// whatever it accepts encodes back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>

#include "platform/blobs/collection.h"

using namespace platform::blobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = decode_collection(platform::crypto::ByteView(data, size));
  if (!entries) return 0;
  const auto again = encode_collection(*entries);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
