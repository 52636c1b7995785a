// Strict decoders of outside text: base64, base64url, hex and base58. Beyond
// not crashing, every accepted text must be the one canonical encoding of what
// it decodes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/base58.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"

using namespace platform::crypto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto bytes = base64_decode(text)) check(base64_encode(*bytes) == text);
      break;
    case 1:
      if (auto bytes = base64url_decode(text)) check(base64url_encode(*bytes) == text);
      break;
    case 2:
      if (auto bytes = hex_decode(text)) check(hex_encode(*bytes) == lower(text));
      break;
    case 3:
      if (text.size() <= 1024) {  // base58 is quadratic; real tickets are far shorter
        if (auto bytes = base58_decode(text)) check(base58_encode(*bytes) == text);
      }
      break;
  }
  return 0;
}
