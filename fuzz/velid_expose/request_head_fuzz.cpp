// The relayed request head decoder, fed arbitrary bytes: it never crashes,
// and every head it accepts has a method and a target and lower-case
// header names.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velid-expose/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = velid_expose::codec::decode_request_head(std::span<const std::uint8_t>(data, size));
  if (!head) return 0;
  if (head->method.empty() || head->uri.empty()) std::abort();
  for (const auto& h : head->headers) {
    for (const char c : h.name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
