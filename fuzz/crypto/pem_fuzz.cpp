// The strict PEM reader and the certificate parser behind it, fed arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"

using namespace platform::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto der = pem_decode(text, "CERTIFICATE")) {
    // What the reader accepts, the writer reproduces up to line endings.
    const std::string again = pem_encode("CERTIFICATE", *der);
    if (pem_decode(again, "CERTIFICATE") != der) std::abort();
  }
  if (auto cert = parse_pem_certificate(text)) {
    if (cert->der.empty() || cert->spki_der.empty()) std::abort();
  }
  return 0;
}
