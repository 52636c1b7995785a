// A stand-in for the audio server's side of a plug-in: loads the bundle's
// shared library with dlopen, calls its factory, QueryInterface and
// Initialize as the server does, walks the objects and properties it
// publishes, and drives IO cycles on a thread of its own.
//
// Each load maps a private copy of the library file (removed once mapped), so
// every load starts from the plug-in's load-time statics (its ring, counters
// and clock cache).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/mac/coreaudio/audio_server_plugin.h"

namespace platform::mac::coreaudio::harness {

struct Property {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  UInt32 size;                     // what GetPropertyDataSize answered
  std::vector<std::uint8_t> data;  // what GetPropertyData wrote (strings: the reference)
  std::string text;                // for string properties, the string's text
};

// One IO run: `cycles` cycles of `frames` frames, cycle k writing `output` as
// the mix at output sample time first + k·frames, then reading the input at
// the same sample time into `input` (the last cycle's read stays there). The
// hooks run on the IO thread, before the first and after the last cycle.
struct IoRun {
  UInt32 frames = 512;
  std::uint64_t cycles = 1;
  Float64 first_sample_time = 0;
  std::span<const float> output;  // frames × 2 floats
  std::span<float> input;         // frames × 2 floats
  std::function<void()> before;
  std::function<void()> after;
};

class AudioServer {
 public:
  // Loads a fresh copy of the plug-in and resolves `factory_name`.
  static std::expected<std::unique_ptr<AudioServer>, std::string> load(const std::string& library_path,
                                                                       const std::string& factory_name);
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // The factory's answer for a requested type.
  void* create(const CFUUIDBytes& type) const;
  // Factory (plug-in type) → QueryInterface (driver interface) → Initialize.
  std::expected<void, std::string> open();

  AudioServerPlugInDriverRef driver() const noexcept { return driver_; }
  const AudioServerPlugInDriverInterface& table() const noexcept { return **driver_; }

  // Every (object, selector, scope) the plug-in says it has, starting from the
  // plug-in object and following the owned-object lists.
  std::vector<Property> walk() const;

  // StartIO, the cycles on the IO thread (joined before returning), StopIO.
  void run_io(AudioObjectID device, const IoRun& run) const;
  // The cycles alone, on the calling thread.
  void cycles(AudioObjectID device, const IoRun& run) const;

 private:
  AudioServer() = default;
  std::string copy_path_;
  void* handle_ = nullptr;
  CFPlugInFactoryFunction factory_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  AudioServerPlugInHostInterface host_{};
};

// The selectors a server asks of plug-in objects.
std::span<const AudioObjectPropertySelector> known_selectors();
// Whether the server reads the property as a CFString.
bool is_string_selector(AudioObjectPropertySelector selector);

}  // namespace platform::mac::coreaudio::harness
