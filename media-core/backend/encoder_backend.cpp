/*
 * Maps configured encoder names to kinds through a fixed alias table, and kinds back to display
 * text. parse folds a copy of its input and then looks for an exact match, so several spellings
 * reach one kind. debug_name gives a single text for each kind.
 */
#include "media-core/backend/encoder_backend.h"

#include <array>
#include <string>

namespace media_core::backend {
namespace {

struct Name {
  std::string_view text;
  EncoderBackend kind;
};

// Entries must be lower case, because parse folds its input before comparing and a capital here
// could never match. The array size must equal the number of rows: spare elements would be
// value-initialised to empty text and kind 0, which is Software.
constexpr std::array<Name, 24> kNames{{
    {"sw", EncoderBackend::Software},
    {"cpu", EncoderBackend::Software},
    {"software", EncoderBackend::Software},
    {"libx264", EncoderBackend::Software},
    {"libx265", EncoderBackend::Software},
    {"nvenc", EncoderBackend::Nvenc},
    {"nvidia", EncoderBackend::Nvenc},
    {"cuda", EncoderBackend::Nvenc},
    {"qsv", EncoderBackend::QuickSync},
    {"intel", EncoderBackend::QuickSync},
    {"quicksync", EncoderBackend::QuickSync},
    {"quick-sync", EncoderBackend::QuickSync},
    {"amf", EncoderBackend::Amf},
    {"amd", EncoderBackend::Amf},
    {"vce", EncoderBackend::Amf},
    {"vcn", EncoderBackend::Amf},
    {"mf", EncoderBackend::MediaFoundation},
    {"wmf", EncoderBackend::MediaFoundation},
    {"mediafoundation", EncoderBackend::MediaFoundation},
    {"media-foundation", EncoderBackend::MediaFoundation},
    {"vt", EncoderBackend::VideoToolbox},
    {"vtb", EncoderBackend::VideoToolbox},
    {"videotoolbox", EncoderBackend::VideoToolbox},
    {"apple", EncoderBackend::VideoToolbox},
}};

}  // namespace

std::optional<EncoderBackend> parse(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // The explicit range keeps folding independent of the locale.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const Name& entry : kNames) {
    if (entry.text == folded) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

std::string_view debug_name(EncoderBackend backend) noexcept {
  switch (backend) {
    case EncoderBackend::Software: return "Software";
    case EncoderBackend::Nvenc: return "Nvenc";
    case EncoderBackend::QuickSync: return "QuickSync";
    case EncoderBackend::Amf: return "Amf";
    case EncoderBackend::MediaFoundation: return "MediaFoundation";
    case EncoderBackend::VideoToolbox: return "VideoToolbox";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

}  // namespace media_core::backend
