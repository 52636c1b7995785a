// The process-wide system-audio bus: capture publishes interleaved float PCM
// chunks (48 kHz), each viewer session's audio lane subscribes. Publishing
// never blocks: with no receiver a chunk is dropped, and a receiver more than
// the capacity behind loses the oldest chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/broadcast.h"

namespace tavric_host::audio_source {

struct AudioChunk {
  // Interleaved frames: channel 0, channel 1, channel 0, ...
  std::shared_ptr<const std::vector<float>> samples;
  std::uint8_t channels = 1;
};

class AudioBus {
 public:
  explicit AudioBus(std::size_t capacity);
  // False when no receiver took it.
  bool publish(AudioChunk chunk);
  platform::runtime::broadcast::Receiver<AudioChunk> subscribe();

 private:
  platform::runtime::broadcast::Sender<AudioChunk> tx_;
};

}  // namespace tavric_host::audio_source
