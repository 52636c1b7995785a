// The process-wide system-audio bus: capture publishes interleaved float PCM
// chunks (48 kHz), each viewer session's audio lane subscribes. Publishing
// never blocks: with no receiver a chunk is dropped, and a receiver more than
// the capacity behind loses the oldest chunks and is told how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/broadcast.h"

namespace tavric_host::audio_source {

inline constexpr std::size_t AUDIO_BUS_CAPACITY = 32;

struct AudioChunk {
  // Interleaved frames: channel 0, channel 1, channel 0, ...; never empty.
  std::shared_ptr<const std::vector<float>> samples;
  std::uint8_t channels = 1;
};

class AudioBus {
 public:
  // Holds nothing until the first publish or subscribe.
  AudioBus() noexcept = default;
  explicit AudioBus(std::size_t capacity) noexcept : capacity_(capacity) {}
  AudioBus(const AudioBus&) = delete;
  AudioBus& operator=(const AudioBus&) = delete;

  // How many receivers will get the chunk; 0 drops it.
  std::size_t publish(AudioChunk chunk);
  // Yields the chunks published after the call, in order.
  platform::runtime::broadcast::Receiver<AudioChunk> subscribe();

 private:
  // Made once and never dropped, so the bus never closes.
  platform::runtime::broadcast::Sender<AudioChunk>& sender();

  std::size_t capacity_ = AUDIO_BUS_CAPACITY;
  std::once_flag once_;
  std::optional<platform::runtime::broadcast::Sender<AudioChunk>> tx_;
};

}  // namespace tavric_host::audio_source
