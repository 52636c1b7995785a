// The provider's request reader against any bytes a peer may send: it never
// reads past the input, and a request it accepts is the one encoding of
// itself (so one request has one form on the wire) within the size limit.
#include <cstdint>
#include <cstdlib>

#include "platform/blobs/transfer/protocol.h"

using namespace platform::blobs::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::crypto::ByteView input(data, size);
  const auto request = parse_request(input);
  if (!request) return 0;
  if (size > kMaxRequestLen) std::abort();
  if (request->hashes.empty() || request->hashes.size() > kMaxManyHashes) std::abort();
  const platform::crypto::Bytes again = encode_request(*request);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
