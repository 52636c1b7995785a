// The proof-of-possession frame body as a relayed viewer sends it: any bytes
// either decode into a claim or fail with one of the claim's error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/sessions/signaling/pop_claim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavric_host::signaling;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto frame = parse_pop_frame(body);
  if (!frame) {
    if (!frame.error().text.starts_with("pop frame parse: ")) std::abort();
    return 0;
  }
  auto claim = std::move(*frame).into_claim();
  if (!claim && claim.error().text != kPopSigNotBase64url) std::abort();
  return 0;
}
