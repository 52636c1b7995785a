// Data channels (RFC 8831) over one SCTP association: the channel surface
// the host's carrier calls, and the registry that runs every channel of one
// association: DCEP opening (RFC 8832) both ways, stream ids by DTLS role,
// pre-negotiated channels, messages by PPID, and closing by outgoing stream
// reset (RFC 6525) in both directions.
//
//   ChannelRegistry reg({.dtls_role = DtlsRole::server}, transport);
//   reg.on_data_channel([](std::shared_ptr<DataChannel> ch) { ... });
//   auto ch = reg.create_data_channel("video-0", {.ordered = false, .max_packet_lifetime = 1000});
//   (*ch)->on_message([](DataChannelMessage m) { ... });
//   co_await (*ch)->opened();
//   co_await (*ch)->send(bytes);
//   (*ch)->close();
//
// The registry is fed what the association delivers (`handle_message`,
// `handle_peer_reset`, `handle_reset_completed`, `handle_established`,
// `handle_ended`); SctpChannels (sctp_channels.h) does that over a live
// SctpTransport. Callbacks run on the task that feeds it, never under a
// lock of the registry or a channel; they must not block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/dcep.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/sctp/data_path.h"

namespace platform::webrtc::datachannel {

enum class ReadyState : std::uint8_t { connecting, open, closing, closed };
std::string_view to_string(ReadyState state);

struct DataChannelInit {
  bool ordered = true;
  // Milliseconds a message may take from its first transmission; with
  // `max_retransmits` at most one of the two.
  std::optional<std::uint16_t> max_packet_lifetime;
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  // Pre-negotiated: both sides create the channel on this id, no DCEP.
  std::optional<std::uint16_t> negotiated_id;
  std::uint16_t priority = kPriorityLow;
};

struct DataChannelMessage {
  bool is_string = false;
  Bytes bytes;

  friend bool operator==(const DataChannelMessage&, const DataChannelMessage&) = default;
};

struct SendOptions {
  // This message's own lifetime, over the channel's.
  std::optional<std::uint64_t> lifetime_ms;
};

// What the channels need of the association under them.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // A data message: waits for admission into the association's queue.
  virtual runtime::Task<Result<void>> send(std::uint16_t stream, std::uint32_t ppid, Bytes message, bool unordered,
                                           sctp::ReliabilityLimit limit) = 0;
  // A DCEP message: small, ordered and reliable, queued at once.
  virtual Result<void> send_control(std::uint16_t stream, ByteView message) = 0;
  // Queues the outgoing reset of one stream.
  virtual Result<void> reset_stream(std::uint16_t stream) = 0;
};

class ChannelRegistry;
struct RegistryCore;
struct UnreadAccount;

// What every channel of one association together keeps unread (messages
// waiting for a handler not yet set), and what every association of the
// host given one UnreadLedger keeps. The README says why these values.
inline constexpr std::size_t kMaxUnreadBytesPerAssociation = std::size_t{32} << 20;
inline constexpr std::size_t kMaxUnreadBytesPerHost = std::size_t{256} << 20;

// The unread bytes of every association it is given to, held to one bound.
// A message that would take them past it is dropped; past it or past the
// high water (three quarters of it) the association holding the most has
// its unread channels reset, as if over its own bound, so one flooding peer
// cannot crowd out the rest of the host.
class UnreadLedger {
 public:
  explicit UnreadLedger(std::size_t max_bytes = kMaxUnreadBytesPerHost) : max_bytes_(max_bytes) {}
  UnreadLedger(const UnreadLedger&) = delete;
  UnreadLedger& operator=(const UnreadLedger&) = delete;

  std::size_t max_bytes() const { return max_bytes_; }
  // What the associations' channels hold unread now.
  std::size_t held_bytes() const { return held_.load(std::memory_order_relaxed); }
  std::size_t high_water() const { return max_bytes_ - max_bytes_ / 4; }

 private:
  friend struct RegistryCore;
  friend struct UnreadAccount;
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // The live association holding the most; none when every one holds nothing.
  std::shared_ptr<RegistryCore> largest();

  const std::size_t max_bytes_;
  std::atomic<std::size_t> held_{0};
  std::mutex mu_;
  std::vector<UnreadAccount*> accounts_;  // each association's, while it has one
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return init_.protocol; }
  // The SCTP stream id.
  std::uint16_t id() const { return id_; }
  bool ordered() const { return init_.ordered; }
  bool negotiated() const { return init_.negotiated_id.has_value(); }
  std::uint16_t priority() const { return init_.priority; }
  std::optional<std::uint16_t> max_packet_lifetime() const { return init_.max_packet_lifetime; }
  std::optional<std::uint16_t> max_retransmits() const { return init_.max_retransmits; }

  ReadyState ready_state() const;
  // The channel was closed from the other side: the peer reset its stream
  // before we asked to close it, or the association under it ended. False
  // while it is open and once we closed it ourselves.
  bool closed_by_peer() const;
  // The longest message the peer takes (its a=max-message-size, as the
  // registry was told); none: no limit. send() refuses longer ones.
  std::optional<std::uint64_t> max_message_size() const;
  // Bytes handed to send() and not yet taken into the association's queue,
  // counted from the call (as a browser's bufferedAmount is), not from when
  // the returned task first runs; 0 while the channel has no SCTP stream (not
  // yet sent its OPEN, or closed).
  std::uint64_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);
  std::uint64_t buffered_amount_low_threshold() const;

  // Each replaces the one before. Messages that arrive before on_message is
  // set wait for it, up to the registry's unread bounds; past them they are
  // dropped and counted, so a channel nobody reads holds little. Once closed the channel keeps none of them (on_close
  // fired, the rest let go), so what they hold goes with the close; one set
  // later is not kept (on_message still gets what waited, on_close runs at
  // once).
  void on_open(std::function<void()> cb);
  void on_close(std::function<void()> cb);
  void on_message(std::function<void(DataChannelMessage)> cb);
  // Once each time buffered_amount falls from above the threshold to it or below.
  void on_buffered_amount_low(std::function<void()> cb);
  // A message of the peer's on this channel that the association dropped
  // for passing our a=max-message-size, with how much of it had come (more
  // than that limit): on_message never sees it. Without a handler it is
  // only dropped (as before one is set: none waits for one set later).
  void on_oversized(std::function<void(std::size_t)> cb);

  // Completes once open (ok), or with an error once closing or closed first.
  runtime::Task<Result<void>> opened();
  // Completes once closed.
  runtime::Task<void> closed();

  // One message, binary (PPID 53; 57 with one byte when empty) or text (51;
  // 56). Only while open; waits for admission. Sent ordered until the peer
  // acknowledged our OPEN. A message longer than max_message_size() is
  // refused (ErrorCode::invalid_input) and sends nothing.
  runtime::Task<Result<void>> send(Bytes message, SendOptions options = {});
  runtime::Task<Result<void>> send_text(std::string text, SendOptions options = {});

  // Closing at once and the stream's outgoing reset queued; closed (and
  // on_close) once both directions are reset. Nothing more when already
  // closing or closed. The association's error when the reset cannot be
  // queued.
  Result<void> close();

  // Open channel: what the registry records of its progress.
  enum class Phase : std::uint8_t { unspecified, connecting, open, closing, closed };

 private:
  friend class ChannelRegistry;
  friend struct RegistryCore;
  DataChannel(std::weak_ptr<RegistryCore> core, std::shared_ptr<UnreadAccount> unread, std::string label,
              DataChannelInit init, std::uint16_t id, bool ours);
  // What one send() counted in buffered_ when it was called; given back
  // once the association took the message, or when its task ends or is
  // dropped before that.
  class Counted {
   public:
    Counted(std::weak_ptr<DataChannel> channel, std::uint64_t bytes) : channel_(std::move(channel)), bytes_(bytes) {}
    Counted(Counted&& o) noexcept : channel_(std::move(o.channel_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
    ~Counted() { release(); }
    bool held() const { return bytes_ != 0; }
    void release();

   private:
    std::weak_ptr<DataChannel> channel_;
    std::uint64_t bytes_ = 0;
  };

  runtime::Task<Result<void>> send_ppid(Bytes message, bool is_string, SendOptions options);
  runtime::Task<Result<void>> send_counted(Bytes message, bool is_string, SendOptions options, Counted counted);
  void release_buffered(std::uint64_t bytes);

  const std::weak_ptr<RegistryCore> core_;
  // Its association's unread count: what waits here is in it until read,
  // dropped or let go with the channel.
  const std::shared_ptr<UnreadAccount> unread_;
  const std::string label_;
  const DataChannelInit init_;
  const std::uint16_t id_;
  const bool ours_;  // we opened it with DCEP (or it is pre-negotiated)

  mutable std::mutex mu_;
  Phase phase_ = Phase::unspecified;
  bool acked_ = false;        // ours: the peer's ACK (or a first message) came
  bool out_reset_ = false;    // our direction is reset
  bool in_reset_ = false;     // theirs is
  bool reset_asked_ = false;  // ours queued
  bool peer_closed_ = false;  // the peer's reset or the association's end came before our close
  std::uint64_t buffered_ = 0;
  std::uint64_t low_threshold_ = 0;
  std::function<void()> on_open_, on_close_, on_low_;
  std::function<void(DataChannelMessage)> on_message_;
  std::function<void(std::size_t)> on_oversized_;
  std::deque<DataChannelMessage> waiting_messages_;
  std::size_t waiting_bytes_ = 0;
  bool told_unread_drop_ = false;  // its first drop is logged, the rest only counted
  bool unread_reset_ = false;      // reset for an unread bound: keeps nothing more
  runtime::Notify changed_;
};

struct RegistryConfig {
  // Our DTLS role picks our stream ids: the client's are even, the server's odd.
  DtlsRole dtls_role = DtlsRole::client;
  // The association's outbound stream count bounds the ids we pick.
  std::uint16_t streams = 1024;
  // Channels one association holds at once, open or closing, either side's.
  std::size_t max_channels = 1024;
  // What one channel keeps for a message handler not yet set (a label the
  // application leaves alone never gets one): past either bound what comes
  // is dropped and counted, so a peer cannot grow the host by writing where
  // nobody reads.
  std::size_t max_unread_messages = 64;
  std::size_t max_unread_bytes = std::size_t{1} << 20;
  // What all its channels keep so together: a message past it is dropped,
  // and every channel holding unread messages (and the one it came on) is
  // reset with what it held let go; the channels being read carry on.
  std::size_t max_unread_bytes_per_association = kMaxUnreadBytesPerAssociation;
  // The host's bound over every association given the same ledger (see
  // UnreadLedger); none: the association is held to its own bound only.
  std::shared_ptr<UnreadLedger> host_unread{};
  // Channels the peer may open with DCEP, of the max_channels; OPENs past
  // it are reset as those past max_channels are.
  std::size_t max_peer_channels = 1024;
};

// Counts of what the registry refused or skipped.
struct RegistryStats {
  std::uint64_t streams_reset_for_faults = 0;  // hostile or broken DCEP and DATA
  std::uint64_t opens_over_cap = 0;
  std::uint64_t unknown_ppid = 0;
  // Messages (and their bytes) dropped on channels with no handler to take them.
  std::uint64_t unread_messages_dropped = 0;
  std::uint64_t unread_bytes_dropped = 0;
  // What the channels hold unread now, and the channels reset for holding
  // too much (the association's bound or the host's).
  std::uint64_t unread_bytes_held = 0;
  std::uint64_t unread_channels_reset = 0;
  std::string last_fault;  // a sentence
};

class ChannelRegistry {
 public:
  ChannelRegistry(RegistryConfig config, StreamTransport& transport);
  ~ChannelRegistry();
  ChannelRegistry(const ChannelRegistry&) = delete;
  ChannelRegistry& operator=(const ChannelRegistry&) = delete;

  // Channels the peer opens with DCEP (never our own nor pre-negotiated ones).
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb);

  // The longest message the peer takes, from its description (none: no
  // limit, as before it is told); every channel's sends are held to it.
  void set_peer_max_message_size(std::optional<std::uint64_t> bytes);

  // Our channel: a free id of our parity, or the pre-negotiated one. Its
  // OPEN goes once the association is up (at once when it is); a
  // pre-negotiated channel opens with the association. Opens on the peer's
  // ACK.
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init);

  // Fed by the association's reader.
  void handle_established();
  void handle_message(sctp::Message message);
  void handle_refused(const sctp::RefusedMessage& refused);
  void handle_peer_reset(const std::vector<std::uint16_t>& streams);
  void handle_reset_completed(const std::vector<std::uint16_t>& streams);
  // The association has ended: every channel closed.
  void handle_ended();

  std::vector<std::shared_ptr<DataChannel>> channels() const;
  RegistryStats stats() const;

 private:
  std::shared_ptr<RegistryCore> core_;
};

}  // namespace platform::webrtc::datachannel
