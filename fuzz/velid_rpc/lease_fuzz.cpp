// A lease grantor's reply, fed arbitrary bytes: a snapshot, or an error with
// a text; never a crash.
#include <cstdint>
#include <cstdlib>

#include "velid/rpc/lease/grantor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = velid::rpc::lease::read_inspect_reply(velid::rpc::lease::client_xsers(), std::span(data, size));
  if (!s && s.error().display().empty()) std::abort();
  return 0;
}
