// The reference mode's live chains as the session supervisor's access-unit
// source reaches them (`stream_supervisor::LiveChains`): an extra stream's
// units come from its chain in the registry the composition gives; the
// primary's, which the session's media start captures, from the hook it gives;
// subscribers are noted on the capture chains of the directory it gives.
//
//   auto source = std::make_shared<stream_supervisor::ChainAuSource>(
//       std::make_shared<au_bridge::RegistryChains>(registry, primary_receiver, chains));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/chains/chain_registry/registry.h"
#include "host/lanes/stream_supervisor/chain_au_source.h"
#include "host/media/chain_api/chain_port.h"

namespace tavric_host::chain_registry::au_bridge {

using BaseReceiver = platform::runtime::broadcast::Receiver<video_au::BaseAu>;

class RegistryChains final : public stream_supervisor::LiveChains {
 public:
  // A new receiver on the primary's base broadcast; none while it is not
  // capturing.
  using PrimarySubscribe = std::function<std::optional<BaseReceiver>()>;

  // `registry`: the mode's live chains; none: no extra stream is served.
  // `chains`: the host's capture chains; none: no subscriber is noted.
  explicit RegistryChains(std::shared_ptr<Registry> registry, PrimarySubscribe primary = nullptr,
                          std::shared_ptr<chain_api::ChainDirectory> chains = nullptr)
      : registry_(std::move(registry)), primary_(std::move(primary)), chains_(std::move(chains)) {}

  // None when the stream has no registered chain or its chain refused.
  std::optional<BaseReceiver> subscribe_base(std::uint32_t sid) override;
  void note_real_base_subscriber(std::uint32_t sid) override;

 private:
  std::shared_ptr<Registry> registry_;
  PrimarySubscribe primary_;
  std::shared_ptr<chain_api::ChainDirectory> chains_;
};

}  // namespace tavric_host::chain_registry::au_bridge
