#include "host/chains/chain_core/chain_channels.h"

namespace tavric_host::chain_core {

ChainChannels construct(bool chroma_layer) {
  auto base = platform::runtime::broadcast::channel<video_au::BaseAu>(kBaseCapacity).first;
  ChainChannels channels{std::move(base), std::nullopt};
  if (chroma_layer) {
    channels.chroma = platform::runtime::broadcast::channel<capture_mac::ChromaAu>(kChromaCapacity).first;
  }
  return channels;
}

}  // namespace tavric_host::chain_core
