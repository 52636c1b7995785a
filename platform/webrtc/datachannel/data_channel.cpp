#include "platform/webrtc/datachannel/data_channel.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace platform::webrtc::datachannel {

namespace rt = platform::runtime;

std::string_view to_string(ReadyState state) {
  switch (state) {
    case ReadyState::connecting: return "connecting";
    case ReadyState::open: return "open";
    case ReadyState::closing: return "closing";
    case ReadyState::closed: return "closed";
  }
  return "closed";
}

namespace {

using Actions = std::vector<std::function<void()>>;

void run(Actions& actions) {
  for (auto& a : actions) a();
  actions.clear();
}

// The label as the log shows it: quoted, with quotes, backslashes and
// control bytes escaped, so a label cannot forge the rest of the line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view prior_name(DataChannel::Phase phase) {
  switch (phase) {
    case DataChannel::Phase::unspecified: return "Unspecified";
    case DataChannel::Phase::connecting: return "Connecting";
    default: return "Open";
  }
}

ChannelType channel_type_of(const DataChannelInit& init, std::uint32_t& reliability) {
  std::uint8_t type = 0x00;
  reliability = 0;
  if (init.max_retransmits) {
    type = 0x01;
    reliability = *init.max_retransmits;
  } else if (init.max_packet_lifetime) {
    type = 0x02;
    reliability = *init.max_packet_lifetime;
  }
  if (!init.ordered) type |= 0x80;
  return static_cast<ChannelType>(type);
}

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }

}  // namespace

// One association's unread bytes, shared by its registry and its channels:
// a channel may outlive its association, and what waits in it goes with it.
struct UnreadAccount {
  UnreadAccount(std::shared_ptr<UnreadLedger> ledger, std::weak_ptr<RegistryCore> owner)
      : host(std::move(ledger)), core(std::move(owner)) {
    if (!host) return;
    std::lock_guard l(host->mu_);
    host->accounts_.push_back(this);
  }
  ~UnreadAccount() {
    if (!host) return;
    std::lock_guard l(host->mu_);
    std::erase(host->accounts_, this);
  }
  UnreadAccount(const UnreadAccount&) = delete;
  UnreadAccount& operator=(const UnreadAccount&) = delete;

  void give_back(std::size_t n) {
    if (n == 0) return;
    bytes.fetch_sub(n, std::memory_order_relaxed);
    if (host) host->give_back(n);
  }

  std::atomic<std::size_t> bytes{0};
  const std::shared_ptr<UnreadLedger> host;
  const std::weak_ptr<RegistryCore> core;
};

bool UnreadLedger::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > max_bytes_ - std::min(held, max_bytes_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

std::shared_ptr<RegistryCore> UnreadLedger::largest() {
  std::weak_ptr<RegistryCore> most;
  {
    std::lock_guard l(mu_);
    std::size_t most_bytes = 0;
    for (const UnreadAccount* a : accounts_) {
      const std::size_t b = a->bytes.load(std::memory_order_relaxed);
      if (b > most_bytes) {
        most_bytes = b;
        most = a->core;
      }
    }
  }
  // Taken outside the lock: the last hold of an association let go here
  // ends its account, which takes the lock.
  return most.lock();
}

struct RegistryCore {
  RegistryCore(RegistryConfig c, StreamTransport& t) : config(c), transport(&t) {}

  const RegistryConfig config;
  StreamTransport* const transport;

  std::mutex mu;
  bool established = false;
  bool ended = false;
  // The peer's a=max-message-size; 0: no limit.
  std::atomic<std::uint64_t> peer_max_message_size{0};
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels;  // every stream a channel holds
  std::bitset<65536> rejected;                                     // reset for a fault, our reset not yet performed
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  RegistryStats stats;
  std::shared_ptr<UnreadAccount> unread;  // set with self, before any channel
  bool told_unread_reset = false;         // its first reset for an unread bound is logged, the rest only counted

  bool in_use(std::uint16_t s) const { return channels.contains(s) || rejected.test(s); }
  bool peer_parity(std::uint16_t s) const {
    // The peer is the other DTLS role: the client's ids are even.
    bool peer_is_client = config.dtls_role == DtlsRole::server;
    return (s % 2 == 0) == peer_is_client;
  }

  // Channel helpers: with mu and ch.mu_ held.
  static void open(DataChannel& ch, Actions& actions) {
    ch.phase_ = DataChannel::Phase::open;
    ch.changed_.notify_waiters();
    if (ch.on_open_) {
      actions.push_back(ch.on_open_);
      ch.on_open_ = nullptr;  // fired once
    }
  }

  void finish_close(DataChannel& ch, Actions& actions) {
    if (ch.phase_ == DataChannel::Phase::closed) return;
    ch.phase_ = DataChannel::Phase::closed;
    ch.buffered_ = 0;
    ch.changed_.notify_waiters();
    if (ch.on_close_) {
      actions.push_back(ch.on_close_);
      ch.on_close_ = nullptr;
    }
    release_handlers(ch, actions);
    if (auto it = channels.find(ch.id_); it != channels.end() && it->second.get() == &ch) channels.erase(it);
  }

  // A closed channel tells nothing more: its handlers, and what they hold (a
  // queue's sending end its reader waits on, the owner of the channel
  // itself), go with the actions, outside every lock. Messages still
  // waiting for a handler stay for the one set later.
  static void release_handlers(DataChannel& ch, Actions& actions) {
    actions.push_back([message = std::exchange(ch.on_message_, nullptr), open = std::exchange(ch.on_open_, nullptr),
                       low = std::exchange(ch.on_low_, nullptr),
                       oversized = std::exchange(ch.on_oversized_, nullptr)] {});
  }

  std::size_t peer_channels() const {
    return static_cast<std::size_t>(
        std::count_if(channels.begin(), channels.end(), [](const auto& entry) { return !entry.second->ours_; }));
  }

  // A message for a channel with no handler yet: kept within the unread
  // bounds (the channel's, the association's, the host's), else dropped and
  // counted. Past the association's bound, or past the host's while this
  // association holds the most of it, the channels holding unread messages
  // and this one are reset (`reset_unread`, once the locks are let go);
  // past the host's while another holds the most, that one's are.
  void keep_unread(DataChannel& ch, DataChannelMessage m, Actions& actions) {
    const std::size_t size = m.bytes.size();
    if (!ch.unread_reset_ && ch.waiting_messages_.size() < config.max_unread_messages &&
        size <= config.max_unread_bytes - std::min(ch.waiting_bytes_, config.max_unread_bytes)) {
      const std::size_t bound = config.max_unread_bytes_per_association;
      const std::size_t held = unread->bytes.load(std::memory_order_relaxed);
      if (size > bound - std::min(held, bound)) {
        ++stats.unread_messages_dropped;
        stats.unread_bytes_dropped += size;
        ch.unread_reset_ = true;
        actions.push_back([core = self.lock()] {
          if (core) core->reset_unread("association", core->config.max_unread_bytes_per_association);
        });
        return;
      }
      const bool taken = !unread->host || unread->host->try_take(size);
      if (taken) {
        unread->bytes.fetch_add(size, std::memory_order_relaxed);
        ch.waiting_bytes_ += size;
        ch.waiting_messages_.push_back(std::move(m));
      } else {
        ++stats.unread_messages_dropped;
        stats.unread_bytes_dropped += size;
      }
      // The host full, or past its high water: the association holding the
      // most lets go, so the others keep room for theirs.
      if (unread->host && (!taken || unread->host->held_bytes() > unread->host->high_water())) {
        std::shared_ptr<RegistryCore> most = unread->host->largest();
        if (most.get() == this) ch.unread_reset_ = true;
        if (most) {
          actions.push_back([most = std::move(most)] { most->reset_unread("host", most->unread->host->max_bytes()); });
        }
      }
      return;
    }
    ++stats.unread_messages_dropped;
    stats.unread_bytes_dropped += size;
    if (ch.unread_reset_ || std::exchange(ch.told_unread_drop_, true)) return;
    TAVRIC_DEBUG("webrtc::data_channel", "datachannel: messages dropped, nobody reads the channel", {"stream", ch.id_},
                 {"label", quoted(ch.label_)}, {"kept", ch.waiting_messages_.size()},
                 {"kept_bytes", ch.waiting_bytes_});
  }

  // Over an unread bound: every channel holding unread messages (none that
  // is read holds any) and those marked for it are reset, and what they
  // held is let go; they keep nothing more while closing. The channels being
  // read carry on. Takes mu: called with no lock held.
  void reset_unread(std::string_view bound, std::size_t limit) {
    Actions actions;
    {
      std::lock_guard l(mu);
      if (ended) return;
      std::size_t reset = 0;
      std::size_t let_go = 0;
      auto held = channels;  // begin_close may finish one
      for (auto& [id, ch] : held) {
        std::lock_guard cl(ch->mu_);
        if (ch->waiting_messages_.empty() && !ch->unread_reset_) continue;
        stats.unread_messages_dropped += ch->waiting_messages_.size();
        stats.unread_bytes_dropped += ch->waiting_bytes_;
        let_go += ch->waiting_bytes_;
        unread->give_back(std::exchange(ch->waiting_bytes_, 0));
        std::deque<DataChannelMessage> dropped;
        dropped.swap(ch->waiting_messages_);
        actions.push_back([dropped = std::move(dropped)] {});  // freed outside the locks
        ch->unread_reset_ = true;
        if (ch->phase_ == DataChannel::Phase::closing) continue;
        ++reset;
        begin_close(*ch, actions);
      }
      stats.unread_channels_reset += reset;
      if (!std::exchange(told_unread_reset, true)) {
        TAVRIC_WARN("webrtc::data_channel",
                    "datachannel: unread messages past their bound, channels holding them reset", {"bound", bound},
                    {"limit_bytes", limit}, {"channels", reset}, {"let_go_bytes", let_go},
                    {"held_bytes", unread->bytes.load(std::memory_order_relaxed)});
      }
    }
    run(actions);
  }

  void ask_reset(DataChannel& ch) {
    if (ch.reset_asked_) return;
    if (transport->reset_stream(ch.id_)) ch.reset_asked_ = true;
  }

  void maybe_finish(DataChannel& ch, Actions& actions) {
    if (ch.phase_ == DataChannel::Phase::closing && ch.out_reset_ && ch.in_reset_) finish_close(ch, actions);
  }

  void begin_close(DataChannel& ch, Actions& actions) {
    if (ch.phase_ == DataChannel::Phase::closed) return;
    if (ch.phase_ != DataChannel::Phase::closing) {
      ch.phase_ = DataChannel::Phase::closing;
      ch.changed_.notify_waiters();
    }
    ask_reset(ch);
    maybe_finish(ch, actions);
  }

  // A stream carried something it must not: reset it (closing the channel
  // on it); the association and every other channel carry on.
  void fault(std::uint16_t stream, const std::string& why, Actions& actions) {
    ++stats.streams_reset_for_faults;
    stats.last_fault = why;
    TAVRIC_DEBUG("webrtc::data_channel", "datachannel: stream reset for a fault", {"stream", stream}, {"reason", why});
    if (auto it = channels.find(stream); it != channels.end()) {
      std::shared_ptr<DataChannel> ch = it->second;
      std::lock_guard cl(ch->mu_);
      begin_close(*ch, actions);
      return;
    }
    if (rejected.test(stream)) return;  // its reset is under way
    if (transport->reset_stream(stream)) rejected.set(stream);
  }

  void send_open(DataChannel& ch, Actions& actions) {
    std::uint32_t reliability = 0;
    ChannelType type = channel_type_of(ch.init_, reliability);
    auto wire = encode_open(DcepOpen{.channel_type = type,
                                     .priority = ch.init_.priority,
                                     .reliability = reliability,
                                     .label = ch.label_,
                                     .protocol = ch.init_.protocol});
    Result<void> sent = wire ? transport->send_control(ch.id_, *wire) : std::unexpected(wire.error());
    if (!sent) {
      stats.last_fault = sent.error().message;
      finish_close(ch, actions);
      return;
    }
    ch.phase_ = DataChannel::Phase::connecting;
  }

  void on_dcep(std::uint16_t stream, ByteView payload, Actions& actions) {
    auto decoded = decode_dcep(payload);
    if (!decoded) return fault(stream, decoded.error().message, actions);
    if (std::holds_alternative<DcepAck>(*decoded)) {
      auto it = channels.find(stream);
      if (it != channels.end() && it->second->ours_ && !it->second->negotiated()) {
        DataChannel& ch = *it->second;
        std::lock_guard cl(ch.mu_);
        if (ch.phase_ == DataChannel::Phase::connecting) {
          ch.acked_ = true;
          open(ch, actions);
          return;
        }
        if (ch.acked_) return;  // after a first message stood for it
      }
      return fault(stream, fmt::format("An ACK came on stream {}, which no OPEN of ours awaits.", stream), actions);
    }
    const auto& o = std::get<DcepOpen>(*decoded);
    if (in_use(stream))
      return fault(stream, fmt::format("An OPEN came on stream {}, already in use.", stream), actions);
    if (!peer_parity(stream)) {
      return fault(stream, fmt::format("An OPEN came on stream {}, an id of our DTLS role.", stream), actions);
    }
    if (channels.size() >= config.max_channels) {
      ++stats.opens_over_cap;
      return fault(stream,
                   fmt::format("An OPEN on stream {} is past the {} channels an association holds.", stream,
                               config.max_channels),
                   actions);
    }
    if (peer_channels() >= config.max_peer_channels) {
      ++stats.opens_over_cap;
      return fault(stream,
                   fmt::format("An OPEN on stream {} is past the {} channels the peer may open.", stream,
                               config.max_peer_channels),
                   actions);
    }
    DataChannelInit init{.ordered = !unordered(o.channel_type), .protocol = o.protocol, .priority = o.priority};
    auto kind = static_cast<std::uint8_t>(o.channel_type) & 0x7F;
    if (kind == 0x01) init.max_retransmits = clamp16(o.reliability);
    if (kind == 0x02) init.max_packet_lifetime = clamp16(o.reliability);
    if (auto r = transport->send_control(stream, encode_ack()); !r) {
      return fault(stream, "The ACK to an OPEN could not be sent: " + r.error().message, actions);
    }
    std::shared_ptr<DataChannel> ch(new DataChannel(self, unread, o.label, std::move(init), stream, /*ours=*/false));
    channels.emplace(stream, ch);
    if (on_data_channel) actions.push_back([cb = on_data_channel, ch] { cb(ch); });
    std::lock_guard cl(ch->mu_);
    ch->acked_ = true;
    // Announced first, then opened: its on_open, set in the announcement, fires.
    actions.push_back([ch] {
      Actions later;
      {
        std::lock_guard l(ch->mu_);
        if (ch->phase_ == DataChannel::Phase::connecting) open(*ch, later);
      }
      run(later);
    });
    ch->phase_ = DataChannel::Phase::connecting;
  }

  std::weak_ptr<RegistryCore> self;
};

// --- DataChannel ---

DataChannel::DataChannel(std::weak_ptr<RegistryCore> core, std::shared_ptr<UnreadAccount> unread, std::string label,
                         DataChannelInit init, std::uint16_t id, bool ours)
    : core_(std::move(core)),
      unread_(std::move(unread)),
      label_(std::move(label)),
      init_(std::move(init)),
      id_(id),
      ours_(ours) {}

DataChannel::~DataChannel() {
  if (unread_) unread_->give_back(waiting_bytes_);
}

ReadyState DataChannel::ready_state() const {
  std::lock_guard l(mu_);
  switch (phase_) {
    case Phase::unspecified:
    case Phase::connecting: return ReadyState::connecting;
    case Phase::open: return ReadyState::open;
    case Phase::closing: return ReadyState::closing;
    case Phase::closed: return ReadyState::closed;
  }
  return ReadyState::closed;
}

bool DataChannel::closed_by_peer() const {
  std::lock_guard l(mu_);
  return peer_closed_;
}

std::uint64_t DataChannel::buffered_amount() const {
  std::lock_guard l(mu_);
  if (phase_ == Phase::unspecified || phase_ == Phase::closed) return 0;
  return buffered_;
}

void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  std::lock_guard l(mu_);
  low_threshold_ = bytes;
}

std::uint64_t DataChannel::buffered_amount_low_threshold() const {
  std::lock_guard l(mu_);
  return low_threshold_;
}

void DataChannel::on_open(std::function<void()> cb) {
  {
    std::lock_guard l(mu_);
    if (phase_ == Phase::closed) return;  // it never opens now: not kept
    if (phase_ != Phase::open) {
      on_open_ = std::move(cb);
      return;
    }
  }
  // Already open: told at once rather than never.
  if (cb) cb();
}

void DataChannel::on_close(std::function<void()> cb) {
  {
    std::lock_guard l(mu_);
    if (phase_ != Phase::closed) {
      on_close_ = std::move(cb);
      return;
    }
  }
  if (cb) cb();
}

void DataChannel::on_message(std::function<void(DataChannelMessage)> cb) {
  std::deque<DataChannelMessage> waiting;
  std::function<void(DataChannelMessage)> deliver;
  std::size_t taken = 0;
  {
    std::lock_guard l(mu_);
    if (phase_ == Phase::closed) {
      // Nothing more comes: what waits is told, the handler is not kept.
      if (cb) {
        waiting.swap(waiting_messages_);
        taken = std::exchange(waiting_bytes_, 0);
      }
      deliver = std::move(cb);
    } else {
      on_message_ = std::move(cb);
      if (on_message_) {
        waiting.swap(waiting_messages_);
        taken = std::exchange(waiting_bytes_, 0);
        deliver = on_message_;
      }
    }
  }
  if (unread_) unread_->give_back(taken);
  for (auto& m : waiting) deliver(std::move(m));
}

void DataChannel::on_buffered_amount_low(std::function<void()> cb) {
  std::lock_guard l(mu_);
  if (phase_ == Phase::closed) return;  // nothing is buffered any more: not kept
  on_low_ = std::move(cb);
}

void DataChannel::on_oversized(std::function<void(std::size_t)> cb) {
  std::lock_guard l(mu_);
  if (phase_ == Phase::closed) return;  // nothing more comes: not kept
  on_oversized_ = std::move(cb);
}

rt::Task<Result<void>> DataChannel::opened() {
  for (;;) {
    auto n = changed_.notified();
    n.enable();
    {
      std::lock_guard l(mu_);
      if (phase_ == Phase::open) co_return Result<void>{};
      if (phase_ == Phase::closing || phase_ == Phase::closed) {
        co_return fail(ErrorCode::closed, fmt::format("The data channel {} closed before it opened.", quoted(label_)));
      }
    }
    co_await n;
  }
}

rt::Task<void> DataChannel::closed() {
  for (;;) {
    auto n = changed_.notified();
    n.enable();
    {
      std::lock_guard l(mu_);
      if (phase_ == Phase::closed) co_return;
    }
    co_await n;
  }
}

rt::Task<Result<void>> DataChannel::send(Bytes message, SendOptions options) {
  return send_ppid(std::move(message), false, options);
}

rt::Task<Result<void>> DataChannel::send_text(std::string text, SendOptions options) {
  return send_ppid(Bytes(text.begin(), text.end()), true, options);
}

void DataChannel::Counted::release() {
  if (const std::uint64_t n = std::exchange(bytes_, 0); n != 0) {
    if (const std::shared_ptr<DataChannel> ch = channel_.lock()) ch->release_buffered(n);
  }
}

rt::Task<Result<void>> DataChannel::send_ppid(Bytes message, bool is_string, SendOptions options) {
  // Counted now, while the caller still runs: one that paces by
  // buffered_amount() sees this message before its task has started. What
  // is refused or not yet open is left to the task, which says why.
  std::uint64_t counted = 0;
  if (const std::shared_ptr<RegistryCore> core = core_.lock()) {
    const std::uint64_t n = message.size();
    const std::uint64_t most = core->peer_max_message_size.load(std::memory_order_relaxed);
    std::lock_guard l(mu_);
    if (n != 0 && (most == 0 || n <= most) && phase_ == Phase::open) {
      buffered_ += n;
      counted = n;
    }
  }
  return send_counted(std::move(message), is_string, options, Counted(weak_from_this(), counted));
}

rt::Task<Result<void>> DataChannel::send_counted(Bytes message, bool is_string, SendOptions options, Counted counted) {
  std::shared_ptr<RegistryCore> core = core_.lock();
  if (!core) co_return fail(ErrorCode::closed, "The data channel's association is gone.");
  std::uint64_t n = message.size();
  if (const std::uint64_t most = core->peer_max_message_size.load(std::memory_order_relaxed); most != 0 && n > most) {
    co_return fail(ErrorCode::invalid_input,
                   fmt::format("A message of {} bytes on the data channel {} is over the {} bytes the peer takes "
                               "(its a=max-message-size).",
                               n, quoted(label_), most));
  }
  bool unordered_send = false;
  bool count_now = false;
  {
    std::lock_guard l(mu_);
    if (phase_ != Phase::open) {
      co_return fail(ErrorCode::closed, fmt::format("The data channel {} is not open.", quoted(label_)));
    }
    // Opened between the call and now: counted from here.
    count_now = !counted.held() && n != 0;
    if (count_now) buffered_ += n;
    // Until the peer acknowledged our OPEN, ordered: nothing may pass it.
    unordered_send = !init_.ordered && acked_;
  }
  sctp::ReliabilityLimit limit;
  if (options.lifetime_ms) {
    limit.lifetime_ms = options.lifetime_ms;
  } else if (init_.max_packet_lifetime) {
    limit.lifetime_ms = *init_.max_packet_lifetime;
  } else if (init_.max_retransmits) {
    limit.max_retransmits = *init_.max_retransmits;
  }
  std::uint32_t ppid =
      is_string ? (n == 0 ? kPpidStringEmpty : kPpidString) : (n == 0 ? kPpidBinaryEmpty : kPpidBinary);
  if (n == 0) message = Bytes{0};  // SCTP carries no empty message: one byte stands for none
  auto r = co_await core->transport->send(id_, ppid, std::move(message), unordered_send, limit);
  if (count_now) release_buffered(n);
  counted.release();
  co_return r;
}

std::optional<std::uint64_t> DataChannel::max_message_size() const {
  const std::shared_ptr<RegistryCore> core = core_.lock();
  const std::uint64_t most = core ? core->peer_max_message_size.load(std::memory_order_relaxed) : 0;
  return most == 0 ? std::nullopt : std::optional(most);
}

void DataChannel::release_buffered(std::uint64_t bytes) {
  std::function<void()> low;
  {
    std::lock_guard l(mu_);
    std::uint64_t before = buffered_;
    buffered_ -= std::min(buffered_, bytes);
    if (before > low_threshold_ && buffered_ <= low_threshold_) low = on_low_;
  }
  if (low) low();
}

Result<void> DataChannel::close() {
  std::shared_ptr<RegistryCore> core = core_.lock();
  Actions actions;
  Result<void> r;
  {
    std::unique_lock cl(mu_, std::defer_lock);
    std::unique_lock kl(core ? std::unique_lock(core->mu) : std::unique_lock<std::mutex>());
    cl.lock();
    if (phase_ == Phase::closed || phase_ == Phase::closing) return {};
    Phase prior = phase_;
    phase_ = Phase::closing;
    changed_.notify_waiters();
    TAVRIC_INFO("webrtc::data_channel", fmt::format("webrtc: datachannel local close id={} label={} prior_state={}",
                                                    id_, quoted(label_), prior_name(prior)));
    if (!core) {
      phase_ = Phase::closed;
      buffered_ = 0;
      changed_.notify_waiters();
      if (on_close_) actions.push_back(std::exchange(on_close_, nullptr));
      RegistryCore::release_handlers(*this, actions);
    } else if (prior == Phase::unspecified) {
      // No OPEN went and no message: there is no stream to reset.
      core->finish_close(*this, actions);
    } else {
      r = core->transport->reset_stream(id_);
      if (r) reset_asked_ = true;
      core->maybe_finish(*this, actions);
    }
  }
  run(actions);
  return r;
}

// --- ChannelRegistry ---

ChannelRegistry::ChannelRegistry(RegistryConfig config, StreamTransport& transport)
    // Not make_shared: a channel outliving its association holds the core
    // weakly, and must not keep its storage (the stream bitset's 8 KiB).
    : core_(std::shared_ptr<RegistryCore>(new RegistryCore(config, transport))) {
  core_->self = core_;
  core_->unread = std::make_shared<UnreadAccount>(config.host_unread, core_);
}

// Channels others still hold close with it: their handlers go now.
ChannelRegistry::~ChannelRegistry() { handle_ended(); }

void ChannelRegistry::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  std::lock_guard l(core_->mu);
  core_->on_data_channel = std::move(cb);
}

void ChannelRegistry::set_peer_max_message_size(std::optional<std::uint64_t> bytes) {
  core_->peer_max_message_size.store(bytes.value_or(0), std::memory_order_relaxed);
}

Result<std::shared_ptr<DataChannel>> ChannelRegistry::create_data_channel(std::string label, DataChannelInit init) {
  if (init.max_packet_lifetime && init.max_retransmits) {
    return fail(ErrorCode::invalid_input,
                "A data channel takes a packet lifetime or a retransmission limit, not both.");
  }
  if (label.size() > 0xFFFF || init.protocol.size() > 0xFFFF) {
    return fail(ErrorCode::invalid_input, "A data channel's label and protocol are each at most 65,535 bytes.");
  }
  RegistryCore& c = *core_;
  Actions actions;
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard l(c.mu);
    if (c.ended) return fail(ErrorCode::closed, "The association has ended: no channel can be opened.");
    if (c.channels.size() >= c.config.max_channels) {
      return fail(ErrorCode::queue_full,
                  fmt::format("The association already holds {} channels, its limit.", c.channels.size()));
    }
    std::uint16_t id = 0;
    if (init.negotiated_id) {
      id = *init.negotiated_id;
      if (id >= c.config.streams) {
        return fail(ErrorCode::invalid_input,
                    fmt::format("Stream {} is past the association's {} streams.", id, c.config.streams));
      }
      if (c.in_use(id)) return fail(ErrorCode::invalid_input, fmt::format("Stream {} is in use.", id));
    } else {
      std::uint32_t s = c.config.dtls_role == DtlsRole::client ? 0 : 1;
      while (s < c.config.streams && c.in_use(static_cast<std::uint16_t>(s))) s += 2;
      if (s >= c.config.streams) return fail(ErrorCode::queue_full, "Every stream id of our DTLS role is in use.");
      id = static_cast<std::uint16_t>(s);
    }
    ch.reset(new DataChannel(c.self, c.unread, std::move(label), std::move(init), id, /*ours=*/true));
    c.channels.emplace(id, ch);
    std::lock_guard cl(ch->mu_);
    if (ch->negotiated()) ch->acked_ = true;
    if (c.established) {
      if (ch->negotiated()) {
        RegistryCore::open(*ch, actions);
      } else {
        c.send_open(*ch, actions);
      }
    }
  }
  run(actions);
  return ch;
}

void ChannelRegistry::handle_established() {
  RegistryCore& c = *core_;
  Actions actions;
  {
    std::lock_guard l(c.mu);
    if (c.established || c.ended) return;
    c.established = true;
    auto channels = c.channels;  // send_open may close one
    for (auto& [id, ch] : channels) {
      std::lock_guard cl(ch->mu_);
      if (ch->phase_ != DataChannel::Phase::unspecified) continue;
      if (ch->negotiated()) {
        RegistryCore::open(*ch, actions);
      } else {
        c.send_open(*ch, actions);
      }
    }
  }
  run(actions);
}

void ChannelRegistry::handle_message(sctp::Message m) {
  RegistryCore& c = *core_;
  Actions actions;
  {
    std::lock_guard l(c.mu);
    if (c.ended) return;
    switch (m.ppid) {
      case kPpidDcep: c.on_dcep(m.stream_id, m.data, actions); break;
      case kPpidString:
      case kPpidBinary:
      case kPpidStringEmpty:
      case kPpidBinaryEmpty: {
        auto it = c.channels.find(m.stream_id);
        if (it == c.channels.end()) {
          c.fault(m.stream_id, fmt::format("A message came on stream {}, which no channel holds.", m.stream_id),
                  actions);
          break;
        }
        std::shared_ptr<DataChannel> ch = it->second;
        std::lock_guard cl(ch->mu_);
        if (ch->phase_ == DataChannel::Phase::connecting && ch->ours_) {
          ch->acked_ = true;  // a first message stands for the ACK
          RegistryCore::open(*ch, actions);
        }
        if (ch->phase_ != DataChannel::Phase::open && ch->phase_ != DataChannel::Phase::closing) {
          ++c.stats.streams_reset_for_faults;
          c.stats.last_fault = fmt::format("A message came on stream {} before its channel opened.", m.stream_id);
          break;
        }
        bool is_string = m.ppid == kPpidString || m.ppid == kPpidStringEmpty;
        if (m.ppid == kPpidStringEmpty || m.ppid == kPpidBinaryEmpty) m.data.clear();
        DataChannelMessage msg{.is_string = is_string, .bytes = std::move(m.data)};
        if (ch->on_message_) {
          actions.push_back([cb = ch->on_message_, msg = std::move(msg)]() mutable { cb(std::move(msg)); });
        } else {
          c.keep_unread(*ch, std::move(msg), actions);
        }
        break;
      }
      default: ++c.stats.unknown_ppid; break;  // a PPID data channels do not use (the deprecated partial ones)
    }
  }
  run(actions);
}

void ChannelRegistry::handle_refused(const sctp::RefusedMessage& refused) {
  RegistryCore& c = *core_;
  std::function<void(std::size_t)> cb;
  {
    std::lock_guard l(c.mu);
    if (c.ended || refused.ppid == kPpidDcep) return;
    if (auto it = c.channels.find(refused.stream_id); it != c.channels.end()) {
      std::lock_guard cl(it->second->mu_);
      const DataChannel::Phase phase = it->second->phase_;
      if (phase == DataChannel::Phase::open || phase == DataChannel::Phase::closing) cb = it->second->on_oversized_;
    }
  }
  // Without a handler it stays dropped, as the association left it.
  if (cb) cb(refused.bytes);
}

void ChannelRegistry::handle_peer_reset(const std::vector<std::uint16_t>& streams) {
  RegistryCore& c = *core_;
  Actions actions;
  {
    std::lock_guard l(c.mu);
    for (std::uint16_t s : streams) {
      auto it = c.channels.find(s);
      if (it == c.channels.end()) continue;
      std::shared_ptr<DataChannel> ch = it->second;
      std::lock_guard cl(ch->mu_);
      ch->in_reset_ = true;
      if (!ch->reset_asked_ && ch->phase_ != DataChannel::Phase::closing) ch->peer_closed_ = true;
      c.begin_close(*ch, actions);  // the peer closed it: we reset ours
    }
  }
  run(actions);
}

void ChannelRegistry::handle_reset_completed(const std::vector<std::uint16_t>& streams) {
  RegistryCore& c = *core_;
  Actions actions;
  {
    std::lock_guard l(c.mu);
    for (std::uint16_t s : streams) {
      c.rejected.reset(s);
      auto it = c.channels.find(s);
      if (it == c.channels.end()) continue;
      std::shared_ptr<DataChannel> ch = it->second;
      std::lock_guard cl(ch->mu_);
      // Only a reset we asked for ends our direction: a stale report must
      // not free the stream while the one we asked is still under way.
      if (!ch->reset_asked_) continue;
      ch->out_reset_ = true;
      c.maybe_finish(*ch, actions);
    }
  }
  run(actions);
}

void ChannelRegistry::handle_ended() {
  RegistryCore& c = *core_;
  Actions actions;
  {
    std::lock_guard l(c.mu);
    c.ended = true;
    auto channels = std::exchange(c.channels, {});
    for (auto& [id, ch] : channels) {
      std::lock_guard cl(ch->mu_);
      // A channel we were already closing stays closed by us.
      if (ch->phase_ != DataChannel::Phase::closed && ch->phase_ != DataChannel::Phase::closing) {
        ch->peer_closed_ = true;
      }
      c.finish_close(*ch, actions);
    }
  }
  run(actions);
}

std::vector<std::shared_ptr<DataChannel>> ChannelRegistry::channels() const {
  std::lock_guard l(core_->mu);
  std::vector<std::shared_ptr<DataChannel>> out;
  for (const auto& [id, ch] : core_->channels) out.push_back(ch);
  return out;
}

RegistryStats ChannelRegistry::stats() const {
  std::lock_guard l(core_->mu);
  RegistryStats out = core_->stats;
  out.unread_bytes_held = core_->unread->bytes.load(std::memory_order_relaxed);
  return out;
}

}  // namespace platform::webrtc::datachannel
