// The updater's readers of what an update server sends: the manifest, the
// signature file (plain and base64) and the key, then verification of
// whatever parsed against the input itself. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/updater/minisign.h"
#include "platform/shell/updater/updater.h"

using namespace platform::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto update = parse_manifest(text);
      if (update) (void)parse_signature_base64(update->signature);
      break;
    }
    case 1: {
      auto sig = parse_signature(text);
      auto key = parse_public_key(text);
      if (sig && key) (void)verify(*key, *sig, text);
      break;
    }
    case 2:
      (void)parse_signature_base64(text);
      (void)parse_public_key_base64(text);
      break;
    default: (void)newer_version(text.substr(0, text.size() / 2), text.substr(text.size() / 2)); break;
  }
  return 0;
}
