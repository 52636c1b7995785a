// The broadcast channels a capture chain publishes its encoded units on. They
// live as long as the chain; every viewer session that watches it subscribes.
// A lagging subscriber loses the oldest units and is told how many.
#pragma once

#include <cstddef>
#include <optional>

#include "host/capture/capture_mac/chroma_au.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::chain_core {

inline constexpr std::size_t kBaseCapacity = 4;
inline constexpr std::size_t kChromaCapacity = 8;

struct ChainChannels {
  platform::runtime::broadcast::Sender<video_au::BaseAu> base;
  // Only chains with a chroma layer have one.
  std::optional<platform::runtime::broadcast::Sender<capture_mac::ChromaAu>> chroma;
};

// Creates the chain's base broadcast and, with a chroma layer, its chroma
// broadcast. The senders start without receivers: sending then fails until a
// session subscribes.
ChainChannels construct(bool chroma_layer);

}  // namespace tavric_host::chain_core
