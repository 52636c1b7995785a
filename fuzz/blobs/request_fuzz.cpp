// The provider's request reader against any bytes a peer may send: it never
// reads past the input, and a request it accepts is the one encoding of
// itself (so one request has one form on the wire) within the size limit.
// The observer's update reader likewise: an update it accepts re-encodes to
// the same bytes and never has more verified than the blob's size.
#include <cstdint>
#include <cstdlib>

#include "platform/blobs/transfer/observe.h"
#include "platform/blobs/transfer/protocol.h"

using namespace platform::blobs::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::crypto::ByteView input(data, size);
  if (const auto update = parse_observed(input)) {
    if (update->size && update->local_bytes > *update->size) std::abort();
    const platform::crypto::Bytes again = encode_observed(*update);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  const auto request = parse_request(input);
  if (!request) return 0;
  if (size > kMaxRequestLen) std::abort();
  if (request->hashes.empty() || request->hashes.size() > kMaxManyHashes) std::abort();
  const platform::crypto::Bytes again = encode_request(*request);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
