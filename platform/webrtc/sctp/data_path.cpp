/*
 * Joins the sending and receiving halves of an association, mostly by forwarding to one of them.
 * Calls that may send build an `Outbox` on the stack and hand it to the sender, which starts and
 * puts packets through it; they gather in `outgoing_` until `take_outgoing` empties it. The order
 * inside a call matters: the receiver is updated before the sender transmits, so a SACK that has
 * just fallen due can travel with outgoing DATA.
 */
#include "platform/webrtc/sctp/data_path.h"

#include <utility>

#include <fmt/format.h>

namespace platform::webrtc::sctp {

// Lets the sender emit packets without knowing the receiver. It holds only a reference to the
// path, so it must not outlive the call that made it.
class DataPath::Outbox final : public PacketOut {
 public:
  explicit Outbox(DataPath& path) : path_(path) {}

  Packet start() override {
    Packet p{.header = {.source_port = path_.config_.local_port,
                        .destination_port = path_.config_.remote_port,
                        .verification_tag = path_.est_.peer_tag},
             .chunks = {}};
    // Checked at each start, not once per call, and added while the packet is still empty, so the
    // SACK comes ahead of whatever the sender appends.
    if (path_.receiver_.sack_due()) p.chunks.emplace_back(path_.receiver_.build_sack());
    return p;
  }
  void put(Packet packet) override { path_.outgoing_.push_back(std::move(packet)); }

 private:
  DataPath& path_;
};

DataPath::DataPath(const Established& established, DataPathConfig config)
    : est_(established), config_(config), sender_(established, config), receiver_(established, config) {}

Result<void> DataPath::check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const {
  return sender_.check_send(stream_id, size, limit);
}

Result<void> DataPath::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  return sender_.set_stream_limit(stream_id, limit);
}

Result<void> DataPath::send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered,
                            std::uint64_t now_ms, ReliabilityLimit limit, bool charged,
                            const std::shared_ptr<MessageCustody>& custody) {
  Outbox out(*this);
  return sender_.send(QueuedMessage{.stream_id = stream_id,
                                    .ppid = ppid,
                                    .message = message,
                                    .unordered = unordered,
                                    .now_ms = now_ms,
                                    .limit = limit,
                                    .charged = charged,
                                    .custody = custody,
                                    .note = nullptr},
                      out);
}

void DataPath::retire_custody() { sender_.retire_custody(); }

std::optional<std::uint64_t> DataPath::oldest_unacked_admission_age(std::uint16_t stream_id,
                                                                    std::uint64_t now_ms) const {
  return sender_.oldest_unacked_admission_age(stream_id, now_ms);
}

std::optional<PendingQueue> DataPath::pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const {
  return sender_.queue().pending_queue(stream_id, now_ms);
}

std::uint64_t DataPath::abandoned_chunks(std::uint16_t stream_id) const { return sender_.abandoned_chunks(stream_id); }

void DataPath::set_abandon_hook(AbandonHook hook, std::size_t head_bytes) {
  sender_.set_abandon_hook(std::move(hook), head_bytes);
}

void DataPath::observe_abandoned(std::uint16_t stream_id, bool on) { sender_.observe_abandoned(stream_id, on); }

// Opens no `Outbox` and does not transmit, so dropping a backlog puts nothing in `outgoing_` by
// itself.
std::size_t DataPath::abandon_stream_backlog(std::uint16_t stream_id) {
  return sender_.queue().abandon_stream_backlog(stream_id);
}

std::size_t DataPath::charged_queued_bytes() const { return sender_.queue().charged_queued_bytes(); }

void DataPath::handle(const Packet& packet, std::uint64_t now_ms) {
  // Incoming packets must bear our tag, while outgoing ones bear the peer's. A mismatch returns
  // before any chunk is read, so it changes nothing but the discard record and triggers no
  // transmission.
  if (packet.header.verification_tag != est_.local_tag) {
    discards_.note(fmt::format("A packet under tag {:08x}, not ours, was dropped.", packet.header.verification_tag));
    return;
  }
  Outbox out(*this);
  bool data = false;
  bool immediate = false;
  // Has to be taken before the loop, because `end_data_packet` is given the receiver's position
  // from before this packet's chunks.
  const DataReceiver::Mark before = receiver_.mark();
  for (const auto& chunk : packet.chunks) {
    if (const auto* d = std::get_if<DataChunk>(&chunk)) {
      data = true;
      // One chunk asking for an immediate SACK is enough for the whole packet; later chunks
      // without the flag don't clear it.
      immediate = immediate || d->immediate;
      receiver_.on_data(*d, discards_);
    } else if (const auto* s = std::get_if<SackChunk>(&chunk)) {
      sender_.on_sack(*s, now_ms, out, discards_);
    } else if (const auto* f = std::get_if<ForwardTsnChunk>(&chunk)) {
      receiver_.on_forward_tsn(*f, discards_);
    }
  }
  // Runs once per packet, however many DATA chunks it held, and not for a packet without DATA. It
  // precedes `transmit` so that a SACK it makes due can ride in the packets sent next.
  if (data) receiver_.end_data_packet(before, immediate, now_ms);
  sender_.transmit(now_ms, out);
}

void DataPath::on_timer(std::uint64_t now_ms) {
  Outbox out(*this);
  // The receiver's timer goes first, so a delayed SACK falling due now can lead the packets the
  // sender's timer produces.
  receiver_.on_timer(now_ms);
  sender_.on_timer(now_ms, out);
  sender_.transmit(now_ms, out);
}

std::optional<std::uint64_t> DataPath::deadline_ms() const {
  std::optional<std::uint64_t> d;
  // The earlier of the two deadlines wins: with 200 and 1000 the answer is 200. If only one half
  // has a deadline that one is used, and with neither the result is empty.
  for (const auto& t : {receiver_.deadline_ms(), sender_.deadline_ms()}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

// The exchange leaves an empty vector behind, so each packet is handed out once.
std::vector<Packet> DataPath::take_outgoing() { return std::exchange(outgoing_, {}); }

std::vector<Message> DataPath::take_messages() { return receiver_.take_messages(); }

std::vector<RefusedMessage> DataPath::take_refused() { return receiver_.take_refused(); }

// Adds the flight back to the peer's window because reading a SACK subtracts outstanding bytes:
// with 50,000 free and 3,000 in flight it reports 53,000. The sum is capped before narrowing to 32
// bits, as a larger one would wrap to a small window.
void DataPath::acknowledge_through(std::uint32_t cumulative_tsn_ack, std::uint64_t now_ms) {
  // The window the last SACK gave, as on_sack would compute it back.
  SackChunk s{.cumulative_tsn_ack = cumulative_tsn_ack,
              .a_rwnd = static_cast<std::uint32_t>(
                  std::min<std::size_t>(sender_.peer_rwnd() + sender_.flight_bytes(), 0xFFFFFFFFU)),
              .gap_blocks = {},
              .duplicate_tsns = {}};
  Outbox out(*this);
  sender_.on_sack(s, now_ms, out, discards_);
  sender_.transmit(now_ms, out);
}

void DataPath::sack_now(std::uint64_t now_ms) {
  Outbox out(*this);
  receiver_.ask_sack();
  sender_.transmit(now_ms, out);
  // If `transmit` started a packet, the SACK went with it. One still due had nothing to ride in,
  // so it gets a packet of its own.
  if (receiver_.sack_due()) out.put(out.start());
}

bool DataPath::has_queued(std::uint16_t stream_id) const { return sender_.queue().has_queued(stream_id); }

void DataPath::reset_outbound(const std::vector<std::uint16_t>& streams) { sender_.queue().reset_outbound(streams); }

void DataPath::reset_inbound(const std::vector<std::uint16_t>& streams) { receiver_.reset_inbound(streams); }

}  // namespace platform::webrtc::sctp
