#include "host/audio_source/audio_source.h"

#include <utility>

namespace tavric_host::audio_source {

// The channel's first receiver is dropped at once: the bus starts with no
// audience, and sending then fails without waiting.
AudioBus::AudioBus(std::size_t capacity) : tx_(platform::runtime::broadcast::channel<AudioChunk>(capacity).first) {}

bool AudioBus::publish(AudioChunk chunk) { return tx_.send(std::move(chunk)).has_value(); }

platform::runtime::broadcast::Receiver<AudioChunk> AudioBus::subscribe() { return tx_.subscribe(); }

}  // namespace tavric_host::audio_source
