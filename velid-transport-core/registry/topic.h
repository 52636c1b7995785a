// One joined gossip topic as the registry uses it: hints go out to the
// whole swarm through its sender.
//
//   CoreGossipTopic topic(*co_await gossip->subscribe_unjoined(registry_hint_topic("svc"), {}));
//   auto sent = co_await topic.broadcast(bytes);   // queued (not delivered), or the gossip layer's error
#pragma once

#include <expected>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/gossip/gossip.h"
#include "platform/runtime/task.h"

namespace velid_transport_core::registry {

class CoreGossipTopic {
 public:
  explicit CoreGossipTopic(platform::gossip::Topic topic) : topic_(std::move(topic)) {}
  // Waits for room in the topic's queue. Past the layer's message limit
  // (4096 bytes by default) nothing is queued and the error carries the
  // size and the limit; a closed topic gives the layer's closed error.
  platform::runtime::Task<std::expected<void, platform::gossip::Error>> broadcast(
      platform::crypto::Bytes payload) const;

 private:
  platform::gossip::Topic topic_;
};

}  // namespace velid_transport_core::registry
