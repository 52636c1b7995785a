/*
 * Turns queued messages into DATA chunks with TSNs and keeps each in flight_ until the peer's
 * cumulative acknowledgement passes it. send checks and queues a message, and transmit gives
 * chunks their TSN and packs them. on_sack and on_timer acknowledge, mark for resending or abandon
 * what is in flight, and send FORWARD-TSN where abandoned chunks lead. Neither calls transmit, so
 * new data waits for the caller to do so. flight_bytes_ counts the bytes of chunks neither
 * acknowledged nor marked, and marked_ the chunks waiting to go again, so a flag change must
 * adjust the matching counter.
 */
#include "platform/webrtc/sctp/data_sender.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/webrtc/sctp/serial.h"

namespace platform::webrtc::sctp {
namespace {

// Adding 3 and clearing the low two bits rounds up to the four-byte boundary: with a 16-byte
// header, 5 user bytes take 24.
std::size_t chunk_bytes(const DataChunk& c) {
  return (kDataChunkHeaderSize + c.user_data.size() + 3) & ~std::size_t{3};
}

std::size_t packet_size(const Packet& p) {
  std::size_t n = kCommonHeaderSize;
  for (const auto& c : p.chunks) n += encoded_size(c);
  return n;
}

}  // namespace

// cum_ack_ starts one before the first TSN, so flight_[0] has TSN cum_ack_ + 1 from the start; the
// unsigned subtraction wraps for an initial TSN of 0.
DataSender::DataSender(const Established& established, const DataPathConfig& config)
    : outbound_streams_(established.outbound_streams),
      peer_forward_tsn_(established.peer_forward_tsn),
      mtu_(config.mtu),
      max_burst_(config.max_burst),
      queue_(established.outbound_streams),
      next_tsn_(established.local_initial_tsn),
      cum_ack_(established.local_initial_tsn - 1),
      peer_rwnd_(established.peer_a_rwnd),
      congestion_(config.mtu, established.peer_a_rwnd),
      rto_(config.rto_initial_ms, config.rto_min_ms, config.rto_max_ms) {}

Result<void> DataSender::check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const {
  if ((limit.lifetime_ms || limit.max_retransmits) && !peer_forward_tsn_) {
    return fail(ErrorCode::invalid_input, "The peer did not offer FORWARD-TSN, so every message is reliable.");
  }
  if (stream_id >= outbound_streams_) {
    return fail(ErrorCode::invalid_input,
                fmt::format("Stream {} is past the {} outbound streams agreed.", stream_id, outbound_streams_));
  }
  if (size == 0 || size > kMaxAtomicMessage) {
    return fail(ErrorCode::invalid_input,
                fmt::format("A message of {} bytes cannot be sent (1 to {}).", size, kMaxAtomicMessage));
  }
  return {};
}

Result<void> DataSender::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  // The size of 1 is a placeholder within range, so only the limit and the stream can be refused
  // here.
  if (auto r = check_send(stream_id, 1, limit); !r) return r;
  queue_.set_stream_limit(stream_id, limit);
  return {};
}

Result<void> DataSender::send(const QueuedMessage& m, PacketOut& out) {
  if (auto r = check_send(m.stream_id, m.message.size(), m.limit); !r) return r;
  // Only messages with custody are refused once retired; the others are still queued and sent.
  if (retired_ && m.custody) {
    m.custody->abandon();
    return fail(ErrorCode::closed, "The association is closing; the message was abandoned.");
  }
  QueuedMessage queued = m;
  // The note is made at send time, so a message queued before its stream was watched, or before a
  // hook was set, is never reported. It holds at most head_bytes_ of the message.
  if (abandon_hook_ && m.stream_id < observed_.size() && observed_[m.stream_id]) {
    std::size_t head = std::min(head_bytes_, m.message.size());
    queued.note = std::make_shared<const AbandonedMessage>(
        AbandonedMessage{.stream_id = m.stream_id,
                         .size = m.message.size(),
                         .head = Bytes(m.message.begin(), m.message.begin() + static_cast<std::ptrdiff_t>(head))});
  }
  if (auto r = queue_.enqueue(queued); !r) return r;
  transmit(m.now_ms, out);
  return {};
}

// Counts fragments, not messages: a message abandoned in three chunks adds 3 to both totals.
void DataSender::count_abandoned(const OutboundChunk& f) {
  ++abandoned_chunks_;
  ++abandoned_by_stream_[f.chunk.stream_id];
  if (f.chunk.custody) f.chunk.custody->message->abandon();
}

std::uint64_t DataSender::abandoned_chunks(std::uint16_t stream_id) const {
  auto it = abandoned_by_stream_.find(stream_id);
  return it == abandoned_by_stream_.end() ? 0 : it->second;
}

void DataSender::set_abandon_hook(AbandonHook hook, std::size_t head_bytes) {
  abandon_hook_ = std::move(hook);
  head_bytes_ = head_bytes;
}

void DataSender::observe_abandoned(std::uint16_t stream_id, bool on) {
  if (observed_.size() <= stream_id) observed_.resize(std::size_t{stream_id} + 1);
  observed_[stream_id] = on;
}

// Chunks in flight stay there and are still acknowledged or resent as before; only their custody
// is given up.
void DataSender::retire_custody() {
  retired_ = true;
  queue_.abandon_custody();
  for (const auto& f : flight_) {
    if (f.chunk.custody) f.chunk.custody->message->abandon();
  }
}

// Looks only at chunks that already have a TSN, so a message still waiting in the queue has no age
// here. A now_ms at or before the admission time gives 0, while nullopt means nothing matched.
std::optional<std::uint64_t> DataSender::oldest_unacked_admission_age(std::uint16_t stream_id,
                                                                      std::uint64_t now_ms) const {
  std::optional<std::uint64_t> oldest;
  for (const auto& f : flight_) {
    if (f.acked || f.abandoned || !f.admitted_ms || f.chunk.stream_id != stream_id) continue;
    if (!oldest || *f.admitted_ms < *oldest) oldest = f.admitted_ms;
  }
  if (!oldest) return std::nullopt;
  return now_ms > *oldest ? now_ms - *oldest : 0;
}

void DataSender::on_sack(const SackChunk& sack, std::uint64_t now_ms, PacketOut& out, DiscardLog& discards) {
  std::uint32_t highest_sent = next_tsn_ - 1;
  if (tsn_before(sack.cumulative_tsn_ack, cum_ack_)) return;  // older than one already read
  // Measured as a distance into what is outstanding, so a TSN half the
  // number space away, which is neither before nor after, is refused too.
  std::uint32_t advance = tsn_distance(cum_ack_, sack.cumulative_tsn_ack);
  if (advance > flight_.size()) {
    discards.note(
        fmt::format("A SACK acknowledged TSN {}, past the highest sent, {}.", sack.cumulative_tsn_ack, highest_sent));
    return;
  }
  // Gap offsets count from the SACK's own cumulative TSN. With TSNs 101 to 110 in flight and a
  // SACK of 104, advance is 4 and left is 6, so a block may end at 6, which is TSN 110. All blocks
  // are checked before the first change of state, so a refused SACK leaves everything as it was.
  std::size_t left = flight_.size() - advance;
  for (const auto& g : sack.gap_blocks) {
    if (g.start == 0 || g.end < g.start || g.end > left) {
      discards.note(fmt::format("A SACK gap block from {} to {} past TSN {} covers TSNs never sent.", g.start, g.end,
                                sack.cumulative_tsn_ack));
      return;
    }
  }
  // Read before the acknowledgements below shrink flight_bytes_, or a window that was full would
  // look partly unused.
  bool cwnd_full = flight_bytes_ >= congestion_.cwnd();
  std::size_t acked_bytes = 0;
  std::optional<std::uint32_t> highest_newly_acked;
  auto ack = [&](OutboundChunk& f) {
    // Chunks acknowledged by an earlier gap block, and abandoned ones, already have acked set, so
    // they are not taken off the counters twice.
    if (f.acked) return;
    f.acked = true;
    ++newly_acked_;
    last_ack_ms_ = now_ms;
    std::size_t n = f.chunk.user_data.size();
    // Marking a chunk already took its bytes off flight_bytes_, so here only the mark is undone.
    if (f.retransmit) {
      f.retransmit = false;
      --marked_;
    } else {
      flight_bytes_ -= n;
    }
    highest_newly_acked = f.chunk.tsn;
    if (rtt_tsn_ == f.chunk.tsn) {
      if (f.transmissions == 1) rto_.measure(now_ms - rtt_sent_ms_);
      rtt_tsn_.reset();
    }
  };
  bool advanced = sack.cumulative_tsn_ack != cum_ack_;
  while (cum_ack_ != sack.cumulative_tsn_ack) {
    OutboundChunk& f = flight_.front();
    if (!f.acked) acked_bytes += f.chunk.user_data.size();
    // Must come before pop_front, which destroys the chunk f refers to.
    ack(f);
    flight_.pop_front();
    ++cum_ack_;
  }
  for (const auto& g : sack.gap_blocks) {
    // The loop above removed everything up to the cumulative TSN, so offset 1 is now flight_[0].
    for (std::uint32_t off = g.start; off <= g.end; ++off) ack(flight_[off - 1]);
  }
  // RFC 9260 §7.2.4: a chunk below the highest newly acknowledged one that
  // is still missing gets a miss report; the third sends it again at once.
  std::size_t newly_marked = 0;
  if (highest_newly_acked) {
    for (std::size_t i = 0; i < flight_.size(); ++i) {
      OutboundChunk& f = flight_[i];
      if (!tsn_before(f.chunk.tsn, *highest_newly_acked)) break;
      // fast_retransmitted stays set after the resend, so a chunk gets one fast retransmit at
      // most; if that is lost too, T3 has to recover it.
      if (f.acked || f.retransmit || f.fast_retransmitted) continue;
      if (++f.misses >= 3 && spent(f, now_ms)) {
        abandon_message(i, now_ms);
      } else if (f.misses >= 3) {
        f.retransmit = true;
        f.fast_retransmitted = true;
        flight_bytes_ -= f.chunk.user_data.size();
        ++marked_;
        ++newly_marked;
      }
    }
  }
  congestion_.on_sack(AckedFlight{.advanced = advanced,
                                  .acked_bytes = acked_bytes,
                                  .window_was_full = cwnd_full,
                                  .cumulative_ack = cum_ack_,
                                  .flight_empty = flight_bytes_ == 0});
  // The peer's figure does not yet account for what is still on its way: an a_rwnd of 10,000 with
  // 3,000 bytes in flight leaves 7,000. It stops at 0 rather than wrapping.
  peer_rwnd_ = sack.a_rwnd > flight_bytes_ ? sack.a_rwnd - flight_bytes_ : 0;
  if (newly_marked > 0) {
    fast_retransmits_ += newly_marked;
    // highest_sent was taken on entry, so it leaves out any TSN that abandon_message used for an
    // unsent end.
    congestion_.on_fast_retransmit(highest_sent);
    send_marked_now(now_ms, out);
  }
  // RFC 3758 §3.5 C2, C3: abandoned chunks past what the peer acknowledged
  // are skipped with FORWARD-TSN, again on each SACK that shows it missed.
  send_forward_tsn(out);
  // RFC 9260 §6.3.2: T3 stops when nothing is outstanding and restarts when
  // the earliest outstanding TSN is acknowledged.
  if (flight_.empty()) {
    t3_deadline_.reset();
  } else if (advanced) {
    t3_deadline_ = now_ms + rto_.rto_ms();
  }
}

void DataSender::on_t3(std::uint64_t now_ms, PacketOut& out) {
  // RFC 9260 §6.3.3: every chunk not acknowledged goes again, starting with
  // one packet; the window collapses and the RTO doubles.
  ++t3_expiries_;
  congestion_.on_timeout();
  rto_.back_off();
  // The timed chunk is about to be resent or given up, so an acknowledgement of it could no longer
  // give a clear sample.
  rtt_tsn_.reset();
  for (std::size_t i = 0; i < flight_.size(); ++i) {
    OutboundChunk& f = flight_[i];
    if (f.acked || f.retransmit) continue;
    if (spent(f, now_ms)) {
      abandon_message(i, now_ms);
      continue;
    }
    f.retransmit = true;
    flight_bytes_ -= f.chunk.user_data.size();
    ++marked_;
  }
  // put_chunk starts T3 only when it is not running, so the expired deadline has to go first. The
  // last line of this method covers the case where no chunk was resent but abandoned ones still
  // wait for the peer.
  t3_deadline_.reset();
  send_forward_tsn(out);
  send_marked_now(now_ms, out);
  if (!flight_.empty()) t3_deadline_ = now_ms + rto_.rto_ms();
}

void DataSender::on_timer(std::uint64_t now_ms, PacketOut& out) {
  if (t3_deadline_ && *t3_deadline_ <= now_ms) on_t3(now_ms, out);
  expire_lifetimes(now_ms, out);
}

std::optional<std::uint64_t> DataSender::deadline_ms() const {
  std::optional<std::uint64_t> d;
  for (const auto& t : {t3_deadline_, lifetime_deadline()}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

// A max_retransmits of 2 allows three transmissions, and the chunk is spent once the third has
// been made. A lifetime runs from the first transmission, not from queueing, so first_sent_ms is
// read only after one.
bool DataSender::spent(const OutboundChunk& f, std::uint64_t now_ms) const {
  if (f.limit.max_retransmits && f.transmissions > *f.limit.max_retransmits) return true;
  return f.limit.lifetime_ms && f.transmissions > 0 && now_ms - f.first_sent_ms >= *f.limit.lifetime_ms;
}

std::optional<std::uint64_t> DataSender::lifetime_deadline() const {
  std::optional<std::uint64_t> d;
  for (const auto& f : flight_) {
    // Abandoned chunks count as acked, so they do not bring the timer back while the peer catches
    // up.
    if (f.acked || !f.limit.lifetime_ms) continue;
    std::uint64_t at = f.first_sent_ms + *f.limit.lifetime_ms;
    if (!d || at < *d) d = at;
  }
  return d;
}

// Gives up on a message as its time runs out, without waiting for a sign of loss. One FORWARD-TSN
// after the loop covers all that was abandoned.
void DataSender::expire_lifetimes(std::uint64_t now_ms, PacketOut& out) {
  bool any = false;
  for (std::size_t i = 0; i < flight_.size(); ++i) {
    OutboundChunk& f = flight_[i];
    if (f.acked || !f.limit.lifetime_ms || !spent(f, now_ms)) continue;
    abandon_message(i, now_ms);
    any = true;
  }
  if (any) send_forward_tsn(out);
}

void DataSender::abandon_message(std::size_t i, std::uint64_t now_ms) {
  std::shared_ptr<const AbandonedMessage> note = flight_[i].note;
  std::uint64_t first_sent = flight_[i].first_sent_ms;
  bool given_up = false;
  auto give_up = [&](OutboundChunk& f) {
    given_up = true;
    count_abandoned(f);
    // Set even on a chunk the peer has acknowledged, because send_forward_tsn stops at the first
    // chunk without it and could not skip the message as a whole.
    f.abandoned = true;
    if (f.acked) return;  // the peer has it already
    f.acked = true;
    if (f.retransmit) {
      f.retransmit = false;
      --marked_;
    } else {
      flight_bytes_ -= f.chunk.user_data.size();
    }
    if (rtt_tsn_ == f.chunk.tsn) rtt_tsn_.reset();
  };
  // Fragments of one message have consecutive TSNs, so walking out from i finds them all. The walk
  // back can stop at index 0 without a beginning when earlier fragments were acknowledged and
  // removed.
  std::size_t first = i;
  while (first > 0 && !flight_[first].chunk.beginning) --first;
  std::size_t last = i;
  while (last + 1 < flight_.size() && !flight_[last].chunk.ending) ++last;
  for (std::size_t k = first; k <= last; ++k) {
    if (!flight_[k].abandoned) give_up(flight_[k]);
  }
  if (!flight_[last].chunk.ending) {
    // The message's unsent fragments lead its list: they never get a TSN.
    queue_.drop_rest_of_message(flight_[last].chunk.unordered, [&](const OutboundChunk& f) { count_abandoned(f); });
    // Its end still takes one TSN, never sent and skipped by FORWARD-TSN
    // with the rest, so the next message does not follow its last fragment
    // sent. Otherwise a receiver that joins fragments by consecutive TSNs,
    // the FORWARD-TSN not yet arrived, takes the next message's fragments as
    // the rest of this one: the two arrive as one corrupted message (aiortc
    // then fails a text message's UTF-8 and drops the whole association).
    // A message under way is the last in flight, so its end's TSN is next.
    const DataChunk& sent = flight_[last].chunk;
    if (last + 1 == flight_.size()) {
      // Taking the next TSN and appending keeps flight_[i] at cum_ack_ + 1 + i. With acked set the
      // entry is never sent or counted in flight_bytes_, and abandoned lets FORWARD-TSN pass it.
      OutboundChunk end{.chunk = DataChunk{.tsn = next_tsn_++,
                                           .stream_id = sent.stream_id,
                                           .ssn = sent.ssn,
                                           .ppid = sent.ppid,
                                           .unordered = sent.unordered,
                                           .beginning = false,
                                           .ending = true},
                        .limit = flight_[last].limit,
                        .acked = true,
                        .abandoned = true,
                        .message = flight_[last].message};
      flight_.push_back(std::move(end));
    }
  }
  if (note && given_up && abandon_hook_) {
    AbandonedMessage m = *note;
    // Silence counts from the later of the last new acknowledgement and the moment the flight last
    // filled, so idle time before it is left out: an ack at 500, a fill at 800 and now 1,000 give
    // 200.
    std::uint64_t since = std::max(last_ack_ms_, flight_since_ms_);
    m.silence_ms = now_ms > since ? now_ms - since : 0;
    m.life_ms = now_ms > first_sent ? now_ms - first_sent : 0;
    m.at_ms = now_ms;
    abandon_hook_(m);
  }
}

void DataSender::send_forward_tsn(PacketOut& out) {
  // Only the unbroken run at the front can be skipped. With cum_ack_ at 100, abandoned 101 and 102
  // and a live 103, the new cumulative TSN is 102; a live 101 means nothing is sent.
  std::size_t skip = 0;
  while (skip < flight_.size() && flight_[skip].abandoned) ++skip;
  if (skip == 0) return;
  ForwardTsnChunk f{.new_cumulative_tsn = flight_[skip - 1].chunk.tsn, .streams = {}};
  // The highest abandoned SSN of each ordered stream skipped.
  std::map<std::uint16_t, std::uint16_t> last_ssn;
  for (std::size_t k = 0; k < skip; ++k) {
    const DataChunk& c = flight_[k].chunk;
    // Chunks are visited in TSN order, so a later one overwrites the SSN of an earlier one on the
    // same stream.
    if (!c.unordered) last_ssn[c.stream_id] = c.ssn;
  }
  for (auto [stream, ssn] : last_ssn) f.streams.push_back(ForwardTsnStream{.stream_id = stream, .ssn = ssn});
  Packet p = out.start();
  p.chunks.emplace_back(std::move(f));
  out.put(std::move(p));
  ++forward_tsns_sent_;
}

// The common path of first sendings and resends: it updates the counters, the RTT timing and T3,
// then copies the chunk into the packet. The chunk itself stays in flight_ in case it must go
// again.
void DataSender::put_chunk(OutboundChunk& f, Packet& packet, std::uint64_t now_ms) {
  if (f.retransmit) {
    f.retransmit = false;
    --marked_;
  }
  if (f.transmissions > 0) {
    ++retransmissions_;
    if (rtt_tsn_ == f.chunk.tsn) rtt_tsn_.reset();  // Karn: no sample from a retransmission
  } else {
    f.first_sent_ms = now_ms;
    if (!rtt_tsn_) {
      rtt_tsn_ = f.chunk.tsn;
      rtt_sent_ms_ = now_ms;
    }
  }
  ++f.transmissions;
  f.misses = 0;
  f.sent_ms = now_ms;
  flight_bytes_ += f.chunk.user_data.size();
  peer_rwnd_ -= std::min(peer_rwnd_, f.chunk.user_data.size());
  packet.chunks.emplace_back(f.chunk);
  // Set on the packet's copy alone; transmissions was already raised, so the first sending gives 1
  // and is not flagged.
  std::get<DataChunk>(packet.chunks.back()).retransmission = f.transmissions > 1;
  if (!t3_deadline_) t3_deadline_ = now_ms + rto_.rto_ms();
}

void DataSender::send_marked_now(std::uint64_t now_ms, PacketOut& out) {
  Packet p = out.start();
  // The started packet may already carry chunks such as a SACK, and they use up part of the MTU.
  std::size_t size = packet_size(p);
  for (auto& f : flight_) {
    if (marked_ == 0) break;
    if (!f.retransmit) continue;
    if (size + chunk_bytes(f.chunk) > mtu_) break;
    size += chunk_bytes(f.chunk);
    put_chunk(f, p, now_ms);
  }
  if (!p.chunks.empty()) out.put(std::move(p));
}

void DataSender::transmit(std::uint64_t now_ms, PacketOut& out) {
  for (unsigned burst = 1;; ++burst) {
    Packet p = out.start();
    std::size_t size = packet_size(p);
    bool full = false;
    // Marked chunks first, under the cwnd only (RFC 9260 §6.1).
    for (auto it = flight_.begin(); marked_ > 0 && it != flight_.end() && flight_bytes_ < congestion_.cwnd(); ++it) {
      if (!it->retransmit) continue;
      if (size + chunk_bytes(it->chunk) > mtu_) {
        full = true;
        break;
      }
      size += chunk_bytes(it->chunk);
      put_chunk(*it, p, now_ms);
    }
    // New data under the cwnd and the peer's window; with nothing in
    // flight one chunk goes whatever the window, to probe it.
    for (OutboundChunk* next = queue_.next();
         !full && marked_ == 0 && next != nullptr && flight_bytes_ < congestion_.cwnd(); next = queue_.next()) {
      const DataChunk& chunk = next->chunk;
      if (chunk.user_data.size() > peer_rwnd_ && flight_bytes_ > 0) break;
      if (size + chunk_bytes(chunk) > mtu_) {
        full = true;
        break;
      }
      size += chunk_bytes(chunk);
      // Tested before the push, since afterwards the flight is never empty.
      if (flight_.empty()) flight_since_ms_ = now_ms;
      // The TSN is taken only once the chunk is sure to go in this packet, so no number is used up
      // without an entry in flight_.
      flight_.push_back(queue_.pop_next(next_tsn_++));
      put_chunk(flight_.back(), p, now_ms);
    }
    // A packet holding only what start() put in it is still sent.
    if (p.chunks.empty()) return;
    out.put(std::move(p));
    // Another round is worth it only when the packet ran out of room; otherwise the windows or the
    // lack of data ended it. A max_burst_ of 0 sets no limit on packets.
    if (!full || (max_burst_ != 0 && burst >= max_burst_)) return;
  }
}

}  // namespace platform::webrtc::sctp
