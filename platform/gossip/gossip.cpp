/*
 * Spreads messages among the peers subscribed to a topic by flooding them over long-lived streams.
 * A subscriber dials its bootstrap peers and sends a join frame; the accepting side answers with
 * its other neighbours, which the dialler may dial in turn. A link has a queue drained by
 * write_frames and a reader in run_link, and incoming messages are delivered and passed on once
 * per remembered id. Gossip's mu_ guards the topic map and TopicState's mu guards one topic's
 * links, ids and counter; neither is held across a co_await.
 */
#include "platform/gossip/gossip.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "platform/crypto/blake3.h"
#include "platform/gossip/wire.h"
#include "platform/runtime/time.h"

namespace platform::gossip {

namespace {

using runtime::Task;

using wire::frame;
using wire::Kind;
using wire::kMaxAddress;
using wire::kMaxShared;
using wire::kNeighboursFrame;

constexpr std::size_t kReadChunk = 64u << 10;
// Counted in frames, not bytes. Once this many wait on one link, forward_locked drops further
// frames for that neighbour rather than wait for it.
constexpr std::size_t kLinkQueue = 256;
// Bounds two waits: the dialler's connect and the accepting side's wait for the join frame.
constexpr auto kJoinTimeout = std::chrono::seconds(10);

// Frames off one stream, each at most `limit` bytes.
class FrameReader {
 public:
  FrameReader(p2p::RecvStream recv, std::size_t limit) : recv_(std::move(recv)), buf_(limit) {}
  // The next frame (kind first); none at the end of the stream or on any fault.
  Task<std::optional<crypto::Bytes>> next() {
    for (;;) {
      // Frames already buffered are handed out before reading again, since one chunk may hold
      // several; reading first could wait on the network with a complete frame in hand.
      if (auto f = buf_.pop()) co_return f;
      if (buf_.broken()) co_return std::nullopt;
      auto chunk = co_await recv_.read_chunk(kReadChunk);
      if (!chunk || !*chunk) co_return std::nullopt;
      buf_.push(crypto::as_bytes(**chunk));
    }
  }

 private:
  p2p::RecvStream recv_;
  wire::FrameBuffer buf_;
};

// Runs until the queue's senders are gone, then finishes the stream. A failed write ends the task
// without removing the link; that is left to run_link or close().
Task<void> write_frames(p2p::SendStream send, runtime::mpsc::Receiver<crypto::Bytes> frames) {
  for (;;) {
    auto f = co_await frames.recv();
    if (!f) break;
    auto wrote = co_await send.write_all(*f);
    if (!wrote) co_return;
  }
  (void)send.finish();
}

}  // namespace

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::message_too_large: return "message_too_large";
    case ErrorCode::closed: return "closed";
  }
  return "unknown";
}

struct Link {
  p2p::EndpointId peer;
  std::string address;
  // The one sender left once add_link returns, so erasing the Link is what lets write_frames run
  // out of frames and end.
  runtime::mpsc::Sender<crypto::Bytes> out;
};

// Shared by the Topic handles and the topic's tasks. The _locked methods and next_id need mu held
// by the caller; the others, apart from frame_limit, take it themselves and must not be called
// with it held.
struct TopicState {
  TopicId id{};
  TopicOptions options;
  p2p::EndpointId self;
  std::weak_ptr<Gossip> gossip;

  std::mutex mu;
  bool closed = false;
  std::optional<runtime::mpsc::Sender<crypto::Bytes>> commands;
  runtime::broadcast::Sender<Event> events;
  std::map<p2p::EndpointId, std::shared_ptr<Link>> links;
  std::set<MessageId> seen;
  std::deque<MessageId> seen_order;
  std::uint64_t counter = 0;

  TopicState(const TopicId& topic, TopicOptions o, const p2p::EndpointId& me)
      : id(topic), options(o), self(me), events(runtime::broadcast::channel<Event>(o.event_buffer).first) {}

  // Both frame kinds arrive on one stream, so the larger sets the limit. With max_message_size
  // 4096 a message frame needs 1 + 32 + 4096 = 4129 bytes: kind, id and content.
  std::size_t frame_limit() const { return std::max(1 + 32 + options.max_message_size, 1 + kNeighboursFrame); }

  // Whether the id is new; remembers it, forgetting the oldest past the bound.
  bool remember_locked(const MessageId& m) {
    // A repeated id keeps its old place in seen_order. With remembered at 2, ids a, b, c push out
    // a, and a later copy of a counts as new again.
    if (!seen.insert(m).second) return false;
    seen_order.push_back(m);
    while (seen_order.size() > options.remembered) {
      seen.erase(seen_order.front());
      seen_order.pop_front();
    }
    return true;
  }

  // To every neighbour but `except`; a neighbour whose queue is full misses it.
  void forward_locked(const crypto::Bytes& f, const p2p::EndpointId* except) {
    for (const auto& [peer, link] : links) {
      if (except && peer == *except) continue;
      (void)link->out.try_send(f);
    }
  }

  MessageId next_id(crypto::ByteView content) {
    static const crypto::Blake3Hasher base = crypto::Blake3Hasher::derive_key("tavric-gossip message v1");
    crypto::Blake3Hasher h = base;
    crypto::Bytes n;
    // Eight bytes, highest first: counter 258 ends in 01 02 after six zero bytes. The counter
    // gives two broadcasts of the same content different ids, so the second is not dropped as a
    // repeat.
    for (int shift = 56; shift >= 0; shift -= 8) n.push_back(static_cast<std::uint8_t>(counter >> shift));
    ++counter;
    return h.update(id).update(self.bytes()).update(n).update(content).finalize();
  }

  // Adds the link unless the view is full, the topic closed or the peer linked already.
  std::optional<runtime::mpsc::Receiver<crypto::Bytes>> add_link(const p2p::EndpointId& peer, std::string address) {
    std::lock_guard lock(mu);
    // The check and the insert share one lock, so this is the deciding test when several dials and
    // accepts compete for the last place.
    if (closed || links.size() >= options.max_active || links.contains(peer) || peer == self) return std::nullopt;
    auto [tx, rx] = runtime::mpsc::channel<crypto::Bytes>(kLinkQueue);
    links.emplace(peer, std::make_shared<Link>(Link{peer, std::move(address), tx}));
    (void)events.send(NeighbourUp{peer});
    // rx is a structured binding, which a plain return would not move from implicitly.
    return std::move(rx);
  }

  void remove_link(const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    if (links.erase(peer) != 0 && !closed) (void)events.send(NeighbourDown{peer});
  }

  // Only a hint to avoid pointless dials: the answer can be stale once the lock is released, and
  // add_link checks again.
  bool has_room_for(const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    return !closed && peer != self && !links.contains(peer) && links.size() < options.max_active;
  }

  crypto::Bytes neighbours_frame(const p2p::EndpointId& for_peer) {
    std::lock_guard lock(mu);
    std::vector<wire::Shared> shared;
    for (const auto& [peer, link] : links) {
      if (peer == for_peer || shared.size() == kMaxShared || link->address.size() > kMaxAddress) continue;
      shared.push_back({peer, link->address});
    }
    return frame(Kind::neighbours, wire::encode_neighbours(shared));
  }

  // Readers are not stopped here. run_link goes on until its stream ends, while take_message
  // ignores what arrives and remove_link finds nothing to erase.
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    commands.reset();
    links.clear();  // each writer drains and finishes its stream
  }

  // A message frame's body (after the kind): delivered and forwarded when new.
  // False when it breaks the limit.
  bool take_message(crypto::ByteView body, const p2p::EndpointId& from) {
    const auto message = wire::decode_message(body, options.max_message_size);
    if (!message) return false;
    std::lock_guard lock(mu);
    // A repeat is normal in a flood, so it returns true and the link stays. Testing and
    // remembering under one lock means that two links bringing the same id together deliver it
    // once.
    if (closed || !remember_locked(message->id)) return true;
    (void)events.send(Received{crypto::Bytes(message->content.begin(), message->content.end()), from});
    // The body goes on unchanged, so the id stays the same at the next hop and repeats are
    // recognised there. `from` is the neighbour that handed it over, which need not be the
    // publisher.
    forward_locked(frame(Kind::message, body), &from);
    return true;
  }
};

namespace {

// Reads a link's frames until it ends, then drops the link.
Task<void> run_link(std::shared_ptr<TopicState> topic, p2p::EndpointId peer, FrameReader reader, bool dialled,
                    std::function<void(const p2p::EndpointId&, const std::string&)> meet) {
  for (;;) {
    auto f = co_await reader.next();
    // An empty frame has no kind byte to read below.
    if (!f || f->empty()) break;
    const crypto::ByteView body = crypto::ByteView(*f).subspan(1);
    const auto kind = static_cast<Kind>((*f)[0]);
    if (kind == Kind::message) {
      if (!topic->take_message(body, peer)) break;
    } else if (kind == Kind::neighbours && dialled) {
      // A list that does not decode counts as empty and the link stays, unlike a message that does
      // not decode, which ends it.
      for (const wire::Shared& s : wire::decode_neighbours(body).value_or(std::vector<wire::Shared>{})) {
        if (topic->has_room_for(s.id)) meet(s.id, s.address);
      }
    } else {
      break;
    }
  }
  topic->remove_link(peer);
}

}  // namespace

// Holds Gossip weakly because Gossip owns its handler; a strong pointer here would keep both alive
// for good.
class GossipHandler : public p2p::ProtocolHandler {
 public:
  explicit GossipHandler(std::weak_ptr<Gossip> g) : g_(std::move(g)) {}
  runtime::Task<void> accept(p2p::Connection conn) override {
    auto g = g_.lock();
    if (!g) co_return;
    co_await g->accept(std::move(conn));
  }

 private:
  std::weak_ptr<Gossip> g_;
};

std::shared_ptr<Gossip> Gossip::spawn(std::shared_ptr<p2p::Endpoint> endpoint) {
  auto g = std::shared_ptr<Gossip>(new Gossip(std::move(endpoint)));
  g->handler_ = std::make_shared<GossipHandler>(g);
  return g;
}

Gossip::~Gossip() = default;

std::shared_ptr<p2p::ProtocolHandler> Gossip::handler() { return handler_; }

Task<void> Gossip::accept(p2p::Connection conn) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    (void)runtime::spawn(serve_stream(conn, std::move(*stream)));
  }
}

Task<void> Gossip::serve_stream(p2p::Connection conn, p2p::BiStream stream) {
  FrameReader reader(stream.recv, 1 + 32);
  auto first = co_await runtime::timeout(kJoinTimeout, reader.next());
  // A timeout, a stream that ended and a frame that is not a join all come out as no topic. The
  // stream is then finished, which ends the dialler's run_link.
  const std::optional<TopicId> joined = first && *first ? wire::decode_join(**first) : std::nullopt;
  if (!joined) {
    (void)stream.send.finish();
    co_return;
  }
  const TopicId id = *joined;
  std::shared_ptr<TopicState> topic;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(id);
    if (!closed_ && it != topics_.end()) topic = it->second;
  }
  const p2p::EndpointId peer = conn.remote_id();
  if (!topic) {
    (void)stream.send.finish();
    co_return;
  }
  const crypto::Bytes shared = topic->neighbours_frame(peer);
  auto rx = topic->add_link(peer, conn.remote_address());
  if (!rx) {
    (void)stream.send.finish();
    co_return;
  }
  // Written before write_frames starts, so the two do not write to one stream at once. Messages
  // forwarded in the meantime wait in rx.
  auto wrote = co_await stream.send.write_all(shared);
  if (!wrote) {
    // run_link has not started, so nothing else would take the link out again.
    topic->remove_link(peer);
    co_return;
  }
  (void)runtime::spawn(write_frames(stream.send, std::move(*rx)));
  FrameReader links(std::move(stream.recv), topic->frame_limit());
  // The accepting side dials nobody it hears of: the dialler meets its host's other neighbours.
  std::function<void(const p2p::EndpointId&, const std::string&)> no_meeting;
  co_await run_link(topic, peer, std::move(links), false, std::move(no_meeting));
}

void Gossip::dial(std::shared_ptr<TopicState> topic, p2p::EndpointId peer) {
  // Keeps Gossip alive while the task runs. The lambda captures nothing and takes its state as
  // parameters, because those are moved into the coroutine's frame while captures would go with
  // the temporary lambda.
  auto self = shared_from_this();
  (void)runtime::spawn([](std::shared_ptr<Gossip> g, std::shared_ptr<TopicState> t, p2p::EndpointId p) -> Task<void> {
    auto conn = co_await runtime::timeout(kJoinTimeout, g->endpoint_->connect(p, std::string(kGossipAlpn)));
    if (!conn || !*conn) co_return;
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return;
    const crypto::Bytes join = frame(Kind::join, t->id);
    // Linked only after connecting, as other dials may have filled the view or reached this peer
    // meanwhile. The join is still written before the queue's writer starts, because the other
    // side expects it as the first frame.
    auto rx = t->add_link(p, (*conn)->remote_address());
    if (!rx) {
      (void)(*conn)->close(0, "gossip view full");
      co_return;
    }
    auto wrote = co_await stream->send.write_all(join);
    if (!wrote) {
      t->remove_link(p);
      co_return;
    }
    (void)runtime::spawn(write_frames(stream->send, std::move(*rx)));
    std::weak_ptr<Gossip> weak = g;
    auto meet = [weak, t](const p2p::EndpointId& id, const std::string& address) {
      auto gossip = weak.lock();
      if (!gossip) return;
      (void)gossip->endpoint_->add_address(id, address);
      gossip->dial(t, id);
    };
    FrameReader reader(std::move(stream->recv), t->frame_limit());
    co_await run_link(t, p, std::move(reader), true, meet);
    (void)(*conn)->close(0, "gossip link done");
  }(self, std::move(topic), peer));
}

// Returns without waiting for any dial to succeed. When the topic is already open its existing
// state is shared and the options passed here are not used.
Task<Result<Topic>> Gossip::subscribe_unjoined(crypto::ByteView topic_bytes, std::vector<p2p::EndpointId> bootstrap,
                                               TopicOptions options) {
  if (topic_bytes.size() != 32) {
    co_return error::fail(ErrorCode::invalid_input, "topic_bytes must be exactly 32 bytes");
  }
  TopicId id;
  std::copy(topic_bytes.begin(), topic_bytes.end(), id.begin());
  std::shared_ptr<TopicState> topic;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return error::fail(ErrorCode::closed, "The gossip layer is closed.");
    auto& slot = topics_[id];
    if (!slot || slot->closed) {
      slot = std::make_shared<TopicState>(id, options, endpoint_->id());
      slot->gossip = weak_from_this();
      fresh = true;
    }
    topic = slot;
  }
  if (fresh) {
    auto [tx, rx] = runtime::mpsc::channel<crypto::Bytes>(std::max<std::size_t>(1, options.command_queue));
    {
      std::lock_guard lock(topic->mu);
      topic->commands = tx;
    }
    // The topic's sender: each queued broadcast, stamped with a new id, to every neighbour.
    (void)runtime::spawn([](std::shared_ptr<TopicState> t, runtime::mpsc::Receiver<crypto::Bytes> q) -> Task<void> {
      for (;;) {
        auto content = co_await q.recv();
        if (!content) break;
        // Taken only once a broadcast has arrived, and released before the next wait.
        std::lock_guard lock(t->mu);
        const MessageId m = t->next_id(*content);
        // Remembering our own id keeps a copy sent back by a neighbour from being delivered here
        // as a received message.
        t->remember_locked(m);
        t->forward_locked(frame(Kind::message, m, *content), nullptr);
      }
    }(topic, std::move(rx)));
  }
  // Dials finish later, so more may start than there is room for: with max_active 5 and eight
  // bootstrap peers all eight can be dialled, and add_link turns away those past five.
  for (p2p::EndpointId& peer : bootstrap) {
    if (topic->has_room_for(peer)) dial(topic, peer);
  }
  co_return Topic(topic);
}

Task<void> Gossip::shutdown() {
  std::map<TopicId, std::shared_ptr<TopicState>> topics;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap, so no later subscribe can add a topic that this
    // shutdown would miss.
    closed_ = true;
    topics.swap(topics_);
  }
  for (auto& [id, t] : topics) t->close();
  co_return;
}

Task<Result<void>> Topic::broadcast(crypto::Bytes content) const {
  if (content.size() > s_->options.max_message_size) {
    co_return error::fail(ErrorCode::message_too_large, "The message is " + std::to_string(content.size()) +
                                                            " bytes, more than the limit of " +
                                                            std::to_string(s_->options.max_message_size) + ".");
  }
  std::optional<runtime::mpsc::Sender<crypto::Bytes>> tx;
  {
    // The sender is copied out so that mu is free during the send. The topic's sender task needs
    // mu to empty the queue, so waiting for room with it held could block both.
    std::lock_guard lock(s_->mu);
    if (!s_->closed) tx = s_->commands;
  }
  if (!tx) co_return error::fail(ErrorCode::closed, "The gossip topic is closed.");
  auto sent = co_await tx->send(std::move(content));
  if (!sent) co_return error::fail(ErrorCode::closed, "The gossip topic is closed.");
  // Success means the message was queued, not that a neighbour received it.
  co_return Result<void>{};
}

runtime::broadcast::Receiver<Event> Topic::subscribe() const {
  std::lock_guard lock(s_->mu);
  return s_->events.subscribe();
}

std::vector<p2p::EndpointId> Topic::neighbours() const {
  std::lock_guard lock(s_->mu);
  std::vector<p2p::EndpointId> out;
  for (const auto& [peer, link] : s_->links) out.push_back(peer);
  return out;
}

// Closes the state shared by every handle to this topic. A later subscribe to the same id on an
// open Gossip starts a new state.
void Topic::close() const { s_->close(); }

}  // namespace platform::gossip
