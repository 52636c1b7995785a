/*
 * Turns an environment value into a choice of test signal and plays that signal onto an audio bus.
 * Each chunk is computed from its index alone, and one thread publishes them against steady-clock
 * deadlines. The destructor raises a stop flag, wakes the thread and joins it. The thread co-owns
 * the flag, mutex and condition variable, but holds the bus only by reference.
 */
#include "host/capture/audio_source/scripted_audio.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace tavric_host::audio_source {

std::expected<std::optional<ScriptedSignal>, std::string> scripted_audio_from(const platform::env::Value& value) {
  if (!value.is_set()) return std::nullopt;
  const auto text = value.text();
  if (text && text->empty()) return std::nullopt;
  if (text && *text == "sine") return ScriptedSignal::Sine;
  if (text && *text == "silence") return ScriptedSignal::Silence;
  return std::unexpected("TAVRIC_SCRIPTED_AUDIO must be \"sine\" or \"silence\"; it is \"" +
                         std::string(text ? *text : std::string_view("(not text)")) + "\".");
}

std::vector<float> scripted_chunk(ScriptedSignal signal, std::uint64_t index) {
  std::vector<float> out(std::size_t{2} * kScriptedFramesPerChunk, 0.0F);
  if (signal == ScriptedSignal::Silence) return out;
  // A 1 kHz sine repeats every 48 frames, so the phase is exact for ever.
  const std::uint64_t first = index * kScriptedFramesPerChunk;
  for (std::uint32_t i = 0; i < kScriptedFramesPerChunk; ++i) {
    // Reducing the frame number while it is still an integer keeps the sine's argument small, so
    // precision does not fade as the index grows.
    const auto frame = static_cast<double>((first + i) % 48);
    const auto v =
        static_cast<float>(kScriptedAmplitude * std::sin(2.0 * std::numbers::pi * kScriptedSineHz * frame / 48'000.0));
    out[std::size_t{2} * i] = v;
    out[std::size_t{2} * i + 1] = v;
  }
  return out;
}

ScriptedAudio::ScriptedAudio(ScriptedSignal signal, AudioBus& bus)
    : thread_(platform::runtime::spawn_thread("scripted-audio", [signal, &bus, state = state_] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds(10'000);
        auto next = clock::now();
        for (std::uint64_t index = 0;; ++index) {
          bus.publish(AudioChunk{std::make_shared<const std::vector<float>>(scripted_chunk(signal, index)), 2});
          // The deadline moves on from the last deadline rather than from the time of waking, so
          // delays do not add up as drift; after a stall, overdue chunks go out back to back.
          next += period;
          std::unique_lock lock(state->mu);
          if (state->cv.wait_until(lock, next, [&] { return state->stop; })) return;
        }
      })) {}

ScriptedAudio::~ScriptedAudio() {
  {
    // Holding the mutex while setting the flag keeps the notification from falling between the
    // thread's test of the flag and its sleep.
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) (void)thread_.join();
}

}  // namespace tavric_host::audio_source
