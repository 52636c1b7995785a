// Gossip: a topic's messages carried to its whole swarm over the
// peer-to-peer endpoint, on an ALPN of its own.
//
// Each node keeps a bounded active view of neighbours per topic, one stream
// each. A broadcast goes to every neighbour; a node forwards a message it has
// not seen to its other neighbours and remembers its id (BLAKE3), so a loop
// in the swarm delivers each message once. A node that accepts a join tells
// the joiner its other neighbours, which the joiner dials while its view has
// room: a node bootstrapped from one peer meets that peer's neighbours.
//
//   auto g = Gossip::spawn(endpoint, {});
//   router.accept(std::string(kGossipAlpn), g->handler());
//   auto topic = *co_await g->subscribe_unjoined(topic_bytes, {peer_a}, {});
//   auto events = topic.subscribe();                     // Received, NeighbourUp, NeighbourDown
//   auto sent = co_await topic.broadcast(bytes);         // waits while the queue is full
//   co_await g->shutdown();                              // then broadcast answers closed
//
// The wire: every frame is length u32 (big-endian, of what follows) | kind u8
// | body:
//   1 join:        topic 32                         (the dialler's first frame)
//   2 message:     id 32 | content                  (at most the topic's message limit)
//   3 neighbours:  count u8 | count × (id 32 | address length u16 | address)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/error/coded_error.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace platform::gossip {

inline constexpr std::string_view kGossipAlpn = "tavric/gossip/1";
inline constexpr std::size_t kDefaultMaxMessageSize = 4096;

enum class ErrorCode {
  invalid_input,      // a topic of other than 32 bytes
  message_too_large,  // a broadcast past the topic's limit: nothing was queued
  closed,             // the topic or the gossip layer is shut down
};
using Error = error::CodedError<ErrorCode>;
template <typename T>
using Result = std::expected<T, Error>;
std::string_view to_string(ErrorCode code);

using TopicId = std::array<std::uint8_t, 32>;
using MessageId = std::array<std::uint8_t, 32>;

struct TopicOptions {
  std::size_t max_message_size = kDefaultMaxMessageSize;
  std::size_t max_active = 5;         // neighbours in the active view
  std::size_t command_queue = 64;     // broadcasts waiting to go out
  std::size_t remembered = 1u << 14;  // message ids kept to drop repeats
  std::size_t event_buffer = 256;
};

struct Received {
  crypto::Bytes content;
  p2p::EndpointId delivered_from;  // the neighbour it came through
};
struct NeighbourUp {
  p2p::EndpointId peer;
};
struct NeighbourDown {
  p2p::EndpointId peer;
};
using Event = std::variant<Received, NeighbourUp, NeighbourDown>;

class Gossip;
struct TopicState;

// One topic as a subscriber holds it: its sender and its events.
class Topic {
 public:
  // Queues `content` for the whole swarm, waiting while the queue is full.
  // message_too_large (with the size and the limit) past the topic's limit,
  // closed once the topic or the layer is shut down.
  runtime::Task<Result<void>> broadcast(crypto::Bytes content) const;
  // Events from now on.
  runtime::broadcast::Receiver<Event> subscribe() const;
  std::vector<p2p::EndpointId> neighbours() const;
  // Leaves the topic: every neighbour's stream ends.
  void close() const;

 private:
  friend class Gossip;
  explicit Topic(std::shared_ptr<TopicState> s) : s_(std::move(s)) {}
  std::shared_ptr<TopicState> s_;
};

class Gossip : public std::enable_shared_from_this<Gossip> {
 public:
  // Inside a runtime.
  static std::shared_ptr<Gossip> spawn(std::shared_ptr<p2p::Endpoint> endpoint);
  ~Gossip();

  std::shared_ptr<p2p::ProtocolHandler> handler();

  // Joins `topic` (exactly 32 bytes) by dialling the bootstrap peers (their
  // addresses known to the endpoint); with none, waits to be joined. A
  // second subscription to a topic answers the same one.
  runtime::Task<Result<Topic>> subscribe_unjoined(crypto::ByteView topic, std::vector<p2p::EndpointId> bootstrap,
                                                  TopicOptions options = {});
  // Closes every topic.
  runtime::Task<void> shutdown();

 private:
  friend class GossipHandler;
  friend struct TopicState;
  explicit Gossip(std::shared_ptr<p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  runtime::Task<void> accept(p2p::Connection conn);
  runtime::Task<void> serve_stream(p2p::Connection conn, p2p::BiStream stream);
  void dial(std::shared_ptr<TopicState> topic, p2p::EndpointId peer);

  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<TopicId, std::shared_ptr<TopicState>> topics_;
  std::shared_ptr<p2p::ProtocolHandler> handler_;
};

}  // namespace platform::gossip
