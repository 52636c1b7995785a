// What a peer controls about who it claims to be: an endpoint id's text
// (from a document, a ticket or a command line) and the raw public key it
// presents in the TLS handshake. The first byte picks which. An id that is
// accepted must read back from both of its text forms, and a key that is
// accepted must be the SubjectPublicKeyInfo of that very id, or the fuzzer
// stops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "platform/p2p/endpoint_id.h"
#include "platform/p2p/peer_key.h"

using platform::p2p::EndpointId;

namespace {

void round_trips(const EndpointId& id) {
  if (EndpointId::parse(id.to_string()) != id || EndpointId::parse(id.to_base32()) != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (auto id = EndpointId::parse(text)) round_trips(*id);
  } else {
    if (auto id = platform::p2p::check_peer_key(rest, std::nullopt)) {
      round_trips(*id);
      const auto spki = platform::p2p::spki_of(*id);
      if (!std::equal(spki.begin(), spki.end(), rest.begin(), rest.end())) std::abort();
    }
  }
  return 0;
}
