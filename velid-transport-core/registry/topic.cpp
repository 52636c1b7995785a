/*
 * Passes the payload by move to the held topic's broadcast and hands back that call's outcome
 * unchanged.
 */
#include "velid-transport-core/registry/topic.h"

namespace velid_transport_core::registry {

platform::runtime::Task<std::expected<void, platform::gossip::Error>> CoreGossipTopic::broadcast(
    platform::crypto::Bytes payload) const {
  co_return co_await topic_.broadcast(std::move(payload));
}

}  // namespace velid_transport_core::registry
