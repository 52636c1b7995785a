#include "host/capture/audio_source/audio_source.h"

#include <utility>

namespace tavric_host::audio_source {

platform::runtime::broadcast::Sender<AudioChunk>& AudioBus::sender() {
  // The receiver that comes with the channel is dropped at once: an
  // unsubscribed bus holds no chunk.
  std::call_once(once_, [this] { tx_.emplace(platform::runtime::broadcast::channel<AudioChunk>(capacity_).first); });
  return *tx_;
}

std::size_t AudioBus::publish(AudioChunk chunk) { return sender().send(std::move(chunk)).value_or(0); }

platform::runtime::broadcast::Receiver<AudioChunk> AudioBus::subscribe() { return sender().subscribe(); }

}  // namespace tavric_host::audio_source
