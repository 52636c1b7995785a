/*
 * Looks up an audio device by walking the system's list and comparing lowercased names.
 */
#include "host/desktop/virtual_mic/mac_audio_dev.h"

#include <algorithm>
#include <cctype>

namespace tavric_host::mac_audio_dev {

namespace hal = platform::mac::coreaudio::hal;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // UTF-8 bytes can be as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> device_name(AudioObjectID device) { return hal::device_name(device); }

// An empty needle matches any name.
bool name_matches(std::string_view name, std::string_view needle) {
  return lower(name).find(lower(needle)) != std::string::npos;
}

std::optional<AudioObjectID> find_device_by_name(std::string_view needle) {
  const auto all = hal::devices();
  // A failed listing and no match look the same to the caller.
  if (!all) return std::nullopt;
  for (const AudioObjectID id : *all) {
    const auto name = device_name(id);
    if (name && name_matches(*name, needle)) return id;
  }
  return std::nullopt;
}

}  // namespace tavric_host::mac_audio_dev
