// The strict envelope decoder accepts one byte form per value: every input it
// decodes, header or status, must re-encode to exactly the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velid-transport-core/envelope/envelope.h"

using namespace velid_transport_core::envelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto h = decode_stream_header(in)) {
    auto again = encode_stream_header(*h);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  if (auto s = decode_rpc_status(in)) {
    auto again = encode_rpc_status(*s);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
    (void)s->status_code();
  }
  return 0;
}
