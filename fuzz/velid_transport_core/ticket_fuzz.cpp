// Node tickets, fed arbitrary bytes as a body and as text: decoding never
// crashes, never reads past its input, and what decodes keeps the bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "velid-transport-core/ticket/ticket.h"

namespace ticket = velid_transport_core::ticket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = ticket::VelidTicket::decode(std::span<const std::uint8_t>(data, size));
  if (t) {
    if (size < ticket::kMinBody || size > ticket::kMaxBody) std::abort();
    if (t->direct_addresses.size() > ticket::kMaxDirect) std::abort();
    if (t->credential && t->credential->data().size() > ticket::kMaxCredentialPayload) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ticket::VelidTicket::from_base58_str(text);
  return 0;
}
