#include "platform/gossip/gossip.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "platform/crypto/blake3.h"
#include "platform/runtime/time.h"

namespace platform::gossip {

namespace {

using runtime::Task;

enum class Kind : std::uint8_t { join = 1, message = 2, neighbours = 3 };

constexpr std::size_t kMaxShared = 32;  // neighbours told to a joiner
constexpr std::size_t kMaxAddress = 512;
constexpr std::size_t kNeighboursFrame = 2 + kMaxShared * (32 + 2 + kMaxAddress);
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kLinkQueue = 256;
constexpr auto kJoinTimeout = std::chrono::seconds(10);

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

crypto::Bytes frame(Kind kind, crypto::ByteView a, crypto::ByteView b = {}) {
  crypto::Bytes out;
  out.reserve(5 + a.size() + b.size());
  put_u32(out, static_cast<std::uint32_t>(1 + a.size() + b.size()));
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Frames off one stream, each at most `limit` bytes.
class FrameReader {
 public:
  FrameReader(p2p::RecvStream recv, std::size_t limit) : recv_(std::move(recv)), limit_(limit) {}
  // The next frame (kind first); none at the end of the stream or on any fault.
  Task<std::optional<crypto::Bytes>> next() {
    for (;;) {
      if (buf_.size() >= 4) {
        std::size_t len = 0;
        for (std::size_t i = 0; i < 4; ++i) len = (len << 8) | buf_[i];
        if (len == 0 || len > limit_) co_return std::nullopt;
        if (buf_.size() >= 4 + len) {
          crypto::Bytes body(buf_.begin() + 4, buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          co_return body;
        }
      }
      auto chunk = co_await recv_.read_chunk(kReadChunk);
      if (!chunk || !*chunk) co_return std::nullopt;
      buf_.insert(buf_.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }

 private:
  p2p::RecvStream recv_;
  std::size_t limit_;
  crypto::Bytes buf_;
};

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
  runtime::mpsc::Sender<crypto::Bytes> out;
};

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

  std::size_t frame_limit() const { return std::max(1 + 32 + options.max_message_size, 1 + kNeighboursFrame); }

  // Whether the id is new; remembers it, forgetting the oldest past the bound.
  bool remember_locked(const MessageId& m) {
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
    for (int shift = 56; shift >= 0; shift -= 8) n.push_back(static_cast<std::uint8_t>(counter >> shift));
    ++counter;
    return h.update(id).update(self.bytes()).update(n).update(content).finalize();
  }

  // Adds the link unless the view is full, the topic closed or the peer linked already.
  std::optional<runtime::mpsc::Receiver<crypto::Bytes>> add_link(const p2p::EndpointId& peer, std::string address) {
    std::lock_guard lock(mu);
    if (closed || links.size() >= options.max_active || links.contains(peer) || peer == self) return std::nullopt;
    auto [tx, rx] = runtime::mpsc::channel<crypto::Bytes>(kLinkQueue);
    links.emplace(peer, std::make_shared<Link>(Link{peer, std::move(address), tx}));
    (void)events.send(NeighbourUp{peer});
    return std::move(rx);
  }

  void remove_link(const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    if (links.erase(peer) != 0 && !closed) (void)events.send(NeighbourDown{peer});
  }

  bool has_room_for(const p2p::EndpointId& peer) {
    std::lock_guard lock(mu);
    return !closed && peer != self && !links.contains(peer) && links.size() < options.max_active;
  }

  crypto::Bytes neighbours_frame(const p2p::EndpointId& for_peer) {
    std::lock_guard lock(mu);
    crypto::Bytes body;
    std::uint8_t count = 0;
    body.push_back(0);
    for (const auto& [peer, link] : links) {
      if (peer == for_peer || count == kMaxShared || link->address.size() > kMaxAddress) continue;
      body.insert(body.end(), peer.bytes().begin(), peer.bytes().end());
      body.push_back(static_cast<std::uint8_t>(link->address.size() >> 8));
      body.push_back(static_cast<std::uint8_t>(link->address.size()));
      body.insert(body.end(), link->address.begin(), link->address.end());
      ++count;
    }
    body[0] = count;
    return frame(Kind::neighbours, body);
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    commands.reset();
    links.clear();  // each writer drains and finishes its stream
  }

  // A message frame's body (after the kind): delivered and forwarded when new.
  // False when it breaks the limit.
  bool take_message(crypto::ByteView body, const p2p::EndpointId& from) {
    if (body.size() < 32 || body.size() - 32 > options.max_message_size) return false;
    MessageId m;
    std::copy_n(body.begin(), 32, m.begin());
    std::lock_guard lock(mu);
    if (closed || !remember_locked(m)) return true;
    (void)events.send(Received{crypto::Bytes(body.begin() + 32, body.end()), from});
    forward_locked(frame(Kind::message, body), &from);
    return true;
  }
};

namespace {

struct Shared {
  std::string address;
  p2p::EndpointId id;
};

// The neighbours a joined peer named: (id, address) pairs.
std::vector<Shared> parse_neighbours(crypto::ByteView body) {
  std::vector<Shared> out;
  if (body.empty()) return out;
  std::size_t at = 1;
  for (std::size_t i = 0; i < body[0]; ++i) {
    if (body.size() < at + 34) return {};
    auto id = p2p::EndpointId::from_bytes(body.subspan(at, 32));
    const std::size_t len = (std::size_t{body[at + 32]} << 8) | body[at + 33];
    at += 34;
    if (!id || body.size() < at + len) return {};
    out.push_back({std::string(body.begin() + static_cast<std::ptrdiff_t>(at),
                               body.begin() + static_cast<std::ptrdiff_t>(at + len)),
                   *id});
    at += len;
  }
  return out;
}

// Reads a link's frames until it ends, then drops the link.
Task<void> run_link(std::shared_ptr<TopicState> topic, p2p::EndpointId peer, FrameReader reader, bool dialled,
                    std::function<void(const p2p::EndpointId&, const std::string&)> meet) {
  for (;;) {
    auto f = co_await reader.next();
    if (!f || f->empty()) break;
    const crypto::ByteView body = crypto::ByteView(*f).subspan(1);
    const auto kind = static_cast<Kind>((*f)[0]);
    if (kind == Kind::message) {
      if (!topic->take_message(body, peer)) break;
    } else if (kind == Kind::neighbours && dialled) {
      for (Shared& s : parse_neighbours(body)) {
        if (topic->has_room_for(s.id)) meet(s.id, s.address);
      }
    } else {
      break;
    }
  }
  topic->remove_link(peer);
}

}  // namespace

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
  if (!first || !*first || (*first)->size() != 33 || (**first)[0] != static_cast<std::uint8_t>(Kind::join)) {
    (void)stream.send.finish();
    co_return;
  }
  TopicId id;
  std::copy_n((*first)->begin() + 1, 32, id.begin());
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
  auto wrote = co_await stream.send.write_all(shared);
  if (!wrote) {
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
  auto self = shared_from_this();
  (void)runtime::spawn([](std::shared_ptr<Gossip> g, std::shared_ptr<TopicState> t, p2p::EndpointId p) -> Task<void> {
    auto conn = co_await runtime::timeout(kJoinTimeout, g->endpoint_->connect(p, std::string(kGossipAlpn)));
    if (!conn || !*conn) co_return;
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return;
    const crypto::Bytes join = frame(Kind::join, t->id);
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
        std::lock_guard lock(t->mu);
        const MessageId m = t->next_id(*content);
        t->remember_locked(m);
        t->forward_locked(frame(Kind::message, m, *content), nullptr);
      }
    }(topic, std::move(rx)));
  }
  for (p2p::EndpointId& peer : bootstrap) {
    if (topic->has_room_for(peer)) dial(topic, peer);
  }
  co_return Topic(topic);
}

Task<void> Gossip::shutdown() {
  std::map<TopicId, std::shared_ptr<TopicState>> topics;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(s_->mu);
    if (!s_->closed) tx = s_->commands;
  }
  if (!tx) co_return error::fail(ErrorCode::closed, "The gossip topic is closed.");
  auto sent = co_await tx->send(std::move(content));
  if (!sent) co_return error::fail(ErrorCode::closed, "The gossip topic is closed.");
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

void Topic::close() const { s_->close(); }

}  // namespace platform::gossip
