// The stand-in for the Mac's system audio in scripted runs: a thread that
// publishes 10 ms chunks of 48 kHz stereo on an audio bus in real time, a
// 1 kHz sine or digital silence, chosen by TAVRIC_SCRIPTED_AUDIO ("sine" or
// "silence"; unset or empty: no scripted audio).
//
//   auto kind = scripted_audio_from(platform::env::read("TAVRIC_SCRIPTED_AUDIO"));
//   std::optional<ScriptedAudio> audio;
//   if (kind && *kind) audio.emplace(**kind, bus);   // runs until destroyed
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "platform/env/env.h"
#include "platform/runtime/thread.h"

namespace tavric_host::audio_source {

enum class ScriptedSignal : std::uint8_t { Sine, Silence };

inline constexpr std::uint32_t kScriptedFramesPerChunk = 480;  // 10 ms at 48 kHz
inline constexpr double kScriptedSineHz = 1'000.0;
inline constexpr float kScriptedAmplitude = 0.25F;

// None when the switch is unset or empty; an error for any other text.
std::expected<std::optional<ScriptedSignal>, std::string> scripted_audio_from(const platform::env::Value& value);

// The `index`-th chunk of the signal (interleaved stereo; the sine's phase
// runs on across chunks).
std::vector<float> scripted_chunk(ScriptedSignal signal, std::uint64_t index);

class ScriptedAudio {
 public:
  // The bus must outlive this.
  ScriptedAudio(ScriptedSignal signal, AudioBus& bus);
  ~ScriptedAudio();
  ScriptedAudio(const ScriptedAudio&) = delete;
  ScriptedAudio& operator=(const ScriptedAudio&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::runtime::Thread<void> thread_;
};

}  // namespace tavric_host::audio_source
