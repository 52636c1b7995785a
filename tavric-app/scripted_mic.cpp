#include "tavric-app/scripted_mic.h"

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/mac/coreaudio/harness/plugin_device.h"

namespace tavric_app {
namespace {

namespace hal = ::platform::mac::coreaudio::hal;
constexpr std::string_view kScriptedMicTarget = "tavric_app";
constexpr std::string_view kScriptedMicName = "Tavric Desktop Microphone";

// The recording application: the device's input, first channel, to a file.
class Recording final : public ScriptedMicrophone {
 public:
  explicit Recording(std::FILE* file) : file_(file) {}
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // The stream goes first: no IO cycle writes to the file after it.
  ~Recording() override {
    stream_.reset();
    (void)std::fclose(file_);
  }

  std::expected<void, std::string> start(hal::AudioObjectID device) {
    auto stream = hal::build_input_stream(device, [file = file_](std::span<const float> in) {
      for (std::size_t i = 0; i + 1 < in.size(); i += 2) (void)std::fwrite(&in[i], sizeof(float), 1, file);
      (void)std::fflush(file);
    });
    if (!stream) return std::unexpected(stream.error());
    if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
    stream_ = std::move(*stream);
    return {};
  }

 private:
  std::FILE* file_;
  std::unique_ptr<hal::InputStream> stream_;
};

std::optional<hal::AudioObjectID> served_device() {
  for (const hal::AudioObjectID id : hal::devices().value_or(std::vector<hal::AudioObjectID>{})) {
    if (hal::device_name(id) == std::optional<std::string>(kScriptedMicName)) return id;
  }
  auto served =
      ::platform::mac::coreaudio::harness::serve_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
  if (!served) {
    TAVRIC_WARN(kScriptedMicTarget,
                "scripted Mac: the virtual microphone's plug-in did not load; viewers are not offered the microphone "
                "(rebuild tavric_virtual_mic)",
                {"error", served.error()});
    return std::nullopt;
  }
  TAVRIC_INFO(kScriptedMicTarget, "scripted Mac: the audio server serves the virtual microphone's plug-in",
              {"device_id", *served});
  return *served;
}

}  // namespace

std::unique_ptr<ScriptedMicrophone> add_scripted_virtual_mic() {
  if (::platform::env::read("TAVRIC_SCRIPTED_VIRTUAL_MIC").text() != std::optional<std::string_view>("1")) {
    return nullptr;
  }
  const auto device = served_device();
  if (!device) return nullptr;
  // The value holds the text the view points into.
  const auto record = ::platform::env::read("TAVRIC_SCRIPTED_VIRTUAL_MIC_RECORD");
  const std::optional<std::string_view> text = record.text();
  if (!text || text->empty()) return nullptr;
  const std::string path(*text);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    TAVRIC_WARN(kScriptedMicTarget, "scripted Mac: the microphone recording cannot be written; check the path",
                {"path", path});
    return nullptr;
  }
  auto recording = std::make_unique<Recording>(file);
  if (auto started = recording->start(*device); !started) {
    TAVRIC_WARN(kScriptedMicTarget, "scripted Mac: the microphone recording did not start", {"error", started.error()});
    return nullptr;
  }
  return recording;
}

}  // namespace tavric_app
