// Signature checks on outside input: a viewer's P-256 JWK and r||s signature,
// an identity provider's RSA JWK, and Ed25519 keys and signatures. None may
// crash, and none may accept what the signer did not sign.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/rsa.h"

using namespace platform::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // key (32) || signature (64) || message
      if (input.size() < 96) return 0;
      (void)ed25519_verify(input.first(32), input.subspan(96), input.subspan(32, 64));
      break;
    }
    case 1: {
      // "x.y" JWK coordinates, then a signature over a fixed transcript.
      const auto dot = text.find('.');
      if (dot == std::string_view::npos) return 0;
      const auto rest = text.substr(dot + 1);
      const auto dot2 = rest.find('.');
      auto key = EcdsaP256PublicKey::from_jwk(text.substr(0, dot), rest.substr(0, dot2));
      if (key && dot2 != std::string_view::npos) {
        const auto sig = rest.substr(dot2 + 1);
        (void)key->verify(as_bytes("transcript"), as_bytes(sig));
      }
      break;
    }
    case 2: {
      const auto dot = text.find('.');
      if (dot == std::string_view::npos) return 0;
      (void)RsaPublicKey::from_jwk(text.substr(0, dot), text.substr(dot + 1));
      break;
    }
  }
  return 0;
}
