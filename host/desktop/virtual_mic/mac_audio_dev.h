// CoreAudio devices by name: the device whose lowercased name contains a
// lowercased needle, first in the system's list order. A device whose name
// cannot be read never matches.
//
//   if (auto id = find_device_by_name("tavric desktop mic")) hal::set_default_input(*id);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/coreaudio/hal/hal.h"

namespace tavric_host::mac_audio_dev {

using platform::mac::coreaudio::hal::AudioObjectID;

std::optional<std::string> device_name(AudioObjectID device);
// Whether `name` lowercased contains `needle` lowercased.
bool name_matches(std::string_view name, std::string_view needle);
std::optional<AudioObjectID> find_device_by_name(std::string_view needle);

}  // namespace tavric_host::mac_audio_dev
