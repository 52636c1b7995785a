#include "platform/webrtc/sctp/data_path.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/webrtc/sctp/serial.h"

namespace platform::webrtc::sctp {
namespace {

// A SACK must fit one packet: its gap blocks and duplicates share what is
// left after the common and SACK headers.
std::size_t sack_entries(std::size_t mtu) { return (mtu - kCommonHeaderSize - 16) / 4; }

std::size_t chunk_bytes(const DataChunk& c) {
  return (kDataChunkHeaderSize + c.user_data.size() + 3) & ~std::size_t{3};
}

// Spans of refused messages remembered at once: one lost past this only
// means its later fragments are held until the cumulative TSN passes them.
constexpr std::size_t kMaxRefused = 64;

std::size_t packet_size(const Packet& p) {
  std::size_t n = kCommonHeaderSize;
  for (const auto& c : p.chunks) n += encoded_size(c);
  return n;
}

}  // namespace

DataPath::DataPath(const Established& established, DataPathConfig config)
    : est_(established),
      config_(config),
      next_tsn_(established.local_initial_tsn),
      cum_ack_(established.local_initial_tsn - 1),
      next_ssn_(established.outbound_streams, 0),
      peer_rwnd_(established.peer_a_rwnd),
      // RFC 9260 §7.2.1: min(4 MTU, max(2 MTU, 4,404)); ssthresh starts at
      // the peer's window.
      cwnd_(std::min(4 * config.mtu, std::max<std::size_t>(2 * config.mtu, 4404))),
      ssthresh_(established.peer_a_rwnd),
      rto_ms_(config.rto_initial_ms),
      // Unwrapped TSNs start one wrap up, so the one before the first never
      // goes below zero.
      cum_tsn_((std::uint64_t{1} << 32) + static_cast<std::uint32_t>(established.peer_initial_tsn - 1)),
      inbound_(established.inbound_streams) {}

Result<void> DataPath::check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const {
  if ((limit.lifetime_ms || limit.max_retransmits) && !est_.peer_forward_tsn) {
    return fail(ErrorCode::invalid_input, "The peer did not offer FORWARD-TSN, so every message is reliable.");
  }
  if (stream_id >= est_.outbound_streams) {
    return fail(ErrorCode::invalid_input,
                fmt::format("Stream {} is past the {} outbound streams agreed.", stream_id, est_.outbound_streams));
  }
  if (size == 0 || size > kMaxAtomicMessage) {
    return fail(ErrorCode::invalid_input,
                fmt::format("A message of {} bytes cannot be sent (1 to {}).", size, kMaxAtomicMessage));
  }
  return {};
}

Result<void> DataPath::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  if (auto r = check_send(stream_id, 1, limit); !r) return r;
  if (stream_limits_.size() <= stream_id) stream_limits_.resize(std::size_t{stream_id} + 1);
  stream_limits_[stream_id] = limit;
  return {};
}

Result<void> DataPath::send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered,
                            std::uint64_t now_ms, ReliabilityLimit limit, bool charged,
                            const std::shared_ptr<MessageCustody>& custody) {
  if (auto r = check_send(stream_id, message.size(), limit); !r) return r;
  if (retired_ && custody) {
    custody->abandon();
    return fail(ErrorCode::closed, "The association is closing; the message was abandoned.");
  }
  auto geometry = message_geometry(message.size());
  if (!geometry) return std::unexpected(geometry.error());
  if (!limit.lifetime_ms && !limit.max_retransmits && stream_id < stream_limits_.size()) {
    limit = stream_limits_[stream_id];
  }
  std::shared_ptr<const AbandonedMessage> note;
  if (abandon_hook_ && stream_id < observed_.size() && observed_[stream_id]) {
    std::size_t head = std::min(head_bytes_, message.size());
    note = std::make_shared<const AbandonedMessage>(
        AbandonedMessage{.stream_id = stream_id,
                         .size = message.size(),
                         .head = Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(head))});
  }
  std::uint16_t ssn = unordered ? 0 : next_ssn_[stream_id]++;
  std::deque<InFlight>& list = unordered ? unordered_ : ordered_;
  std::uint64_t order = next_message_++;
  std::optional<std::uint64_t> admitted = charged ? std::optional<std::uint64_t>(now_ms) : std::nullopt;
  std::size_t at = 0;
  for (std::size_t i = 0; i < geometry->size(); ++i) {
    auto n = static_cast<std::size_t>((*geometry)[i].user_bytes);
    std::shared_ptr<const CustodyFragment> fragment;
    if (custody) {
      fragment = std::make_shared<const CustodyFragment>(
          CustodyFragment{.message = custody, .index = i, .chunk_bytes = (*geometry)[i].chunk_bytes});
    }
    list.push_back(
        InFlight{.chunk = DataChunk{.stream_id = stream_id,
                                    .ssn = ssn,
                                    .ppid = ppid,
                                    .unordered = unordered,
                                    .beginning = i == 0,
                                    .ending = i + 1 == geometry->size(),
                                    .user_data = Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                                                       message.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                    .custody = std::move(fragment)},
                 .limit = limit,
                 .charged = charged,
                 .admitted_ms = admitted,
                 .queued_ms = now_ms,
                 .message = order,
                 .note = note});
    at += n;
  }
  queued_bytes_ += message.size();
  transmit(now_ms);
  return {};
}

std::deque<DataPath::InFlight>* DataPath::next_queue() {
  if (under_way_unordered_) return *under_way_unordered_ ? &unordered_ : &ordered_;
  if (ordered_.empty()) return unordered_.empty() ? nullptr : &unordered_;
  if (unordered_.empty()) return &ordered_;
  return ordered_.front().message < unordered_.front().message ? &ordered_ : &unordered_;
}

void DataPath::count_abandoned(const InFlight& f) {
  ++abandoned_chunks_;
  ++abandoned_by_stream_[f.chunk.stream_id];
  if (f.chunk.custody) f.chunk.custody->message->abandon();
}

std::uint64_t DataPath::abandoned_chunks(std::uint16_t stream_id) const {
  auto it = abandoned_by_stream_.find(stream_id);
  return it == abandoned_by_stream_.end() ? 0 : it->second;
}

void DataPath::set_abandon_hook(AbandonHook hook, std::size_t head_bytes) {
  abandon_hook_ = std::move(hook);
  head_bytes_ = head_bytes;
}

void DataPath::observe_abandoned(std::uint16_t stream_id, bool on) {
  if (observed_.size() <= stream_id) observed_.resize(std::size_t{stream_id} + 1);
  observed_[stream_id] = on;
}

std::size_t DataPath::charged_queued_bytes() const {
  std::size_t n = 0;
  for (const auto* list : {&ordered_, &unordered_}) {
    for (const auto& f : *list) n += f.charged ? f.chunk.user_data.size() : 0;
  }
  return n;
}

void DataPath::retire_custody() {
  retired_ = true;
  for (const auto* list : {&ordered_, &unordered_, &flight_}) {
    for (const auto& f : *list) {
      if (f.chunk.custody) f.chunk.custody->message->abandon();
    }
  }
}

std::optional<std::uint64_t> DataPath::oldest_unacked_admission_age(std::uint16_t stream_id,
                                                                    std::uint64_t now_ms) const {
  std::optional<std::uint64_t> oldest;
  for (const auto& f : flight_) {
    if (f.acked || f.abandoned || !f.admitted_ms || f.chunk.stream_id != stream_id) continue;
    if (!oldest || *f.admitted_ms < *oldest) oldest = f.admitted_ms;
  }
  if (!oldest) return std::nullopt;
  return now_ms > *oldest ? now_ms - *oldest : 0;
}

std::optional<PendingQueue> DataPath::pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const {
  PendingQueue q;
  std::optional<std::uint64_t> oldest;
  for (const auto* list : {&ordered_, &unordered_}) {
    std::optional<std::uint64_t> last_message;  // a message's chunks are contiguous in its list
    for (const auto& f : *list) {
      if (f.chunk.stream_id != stream_id) continue;
      q.bytes += f.chunk.user_data.size();
      if (last_message != f.message) ++q.messages;
      last_message = f.message;
      if (!oldest || f.queued_ms < *oldest) oldest = f.queued_ms;
    }
  }
  if (!oldest) return std::nullopt;
  q.oldest_age_ms = now_ms > *oldest ? now_ms - *oldest : 0;
  return q;
}

void DataPath::discard(std::string why) {
  ++discarded_;
  last_discard_ = std::move(why);
}

std::uint64_t DataPath::unwrap(std::uint32_t tsn) const {
  auto delta = static_cast<std::int32_t>(tsn - static_cast<std::uint32_t>(cum_tsn_));
  return cum_tsn_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
}

void DataPath::handle(const Packet& packet, std::uint64_t now_ms) {
  if (packet.header.verification_tag != est_.local_tag) {
    discard(fmt::format("A packet under tag {:08x}, not ours, was dropped.", packet.header.verification_tag));
    return;
  }
  bool data = false;
  bool immediate = false;
  std::size_t duplicates_before = duplicates_.size();
  bool had_gap = !above_.empty();
  for (const auto& chunk : packet.chunks) {
    if (const auto* d = std::get_if<DataChunk>(&chunk)) {
      data = true;
      immediate = immediate || d->immediate;
      on_data(*d);
    } else if (const auto* s = std::get_if<SackChunk>(&chunk)) {
      on_sack(*s, now_ms);
    } else if (const auto* f = std::get_if<ForwardTsnChunk>(&chunk)) {
      on_forward_tsn(*f);
    }
  }
  if (data) {
    // §6.2: a SACK for every second packet with DATA, at once when a gap or
    // a duplicate shows or a gap closes (so the sender learns at once that
    // its retransmission arrived), else within the delay.
    ++unacked_packets_;
    if (unacked_packets_ >= 2 || immediate || had_gap || !above_.empty() || duplicates_.size() != duplicates_before) {
      sack_due_ = true;
    } else if (!sack_deadline_) {
      sack_deadline_ = now_ms + config_.sack_delay_ms;
    }
  }
  transmit(now_ms);
}

void DataPath::on_data(const DataChunk& chunk) {
  ++data_chunks_received_;
  std::uint64_t tsn = unwrap(chunk.tsn);
  if (tsn <= cum_tsn_ || above_.contains(tsn)) {
    if (duplicates_.size() < sack_entries(config_.mtu)) duplicates_.push_back(chunk.tsn);
    return;
  }
  // A gap block reports at most 65,535 TSNs past the cumulative one.
  if (tsn - cum_tsn_ > 0xFFFF) {
    discard(fmt::format("DATA with TSN {} lies past what a SACK could report.", chunk.tsn));
    return;
  }
  // More of a message already refused for its size costs no room: it is
  // acknowledged and dropped.
  const bool refused = continues_refused(chunk, tsn);
  // Past our window only the next TSN is taken, so a full buffer can still
  // fill the hole that keeps it full; taking it may leave the buffer over
  // the window, and the next TSN must still come in after it (what waits
  // may be the rest of the very message it began), up to twice the window.
  std::size_t n = chunk.user_data.size();
  if (!refused && held_bytes_ + n > config_.receive_window &&
      !(tsn == cum_tsn_ + 1 && held_bytes_ + n <= 2 * std::size_t{config_.receive_window})) {
    discard(fmt::format("DATA with TSN {} found no room in the receive window.", chunk.tsn));
    return;
  }
  above_.insert(tsn);
  const std::uint64_t cum_before = cum_tsn_;
  while (!above_.empty() && *above_.begin() == cum_tsn_ + 1) {
    above_.erase(above_.begin());
    ++cum_tsn_;
  }
  if (chunk.stream_id >= inbound_.size()) {
    // Acknowledged, so the peer stops sending it, but never delivered.
    discard(fmt::format("DATA on stream {} is past the {} inbound streams agreed.", chunk.stream_id, inbound_.size()));
    return;
  }
  if (!refused) {
    held_bytes_ += n;
    parts_.emplace(tsn, chunk);
    if (!refuse_oversized(tsn)) try_assemble(tsn);
  }
  prune_refused();
  if (cum_tsn_ != cum_before) drop_orphans();
}

bool DataPath::continues_refused(const DataChunk& chunk, std::uint64_t tsn) {
  for (Refused& r : refused_) {
    if (r.stream_id != chunk.stream_id || r.unordered != chunk.unordered || (!r.unordered && r.ssn != chunk.ssn))
      continue;
    if (!r.ended && tsn == r.last + 1 && !chunk.beginning) {
      r.last = tsn;
      r.ended = chunk.ending;
      return true;
    }
    if (!r.began && tsn + 1 == r.first && !chunk.ending) {
      r.first = tsn;
      r.began = chunk.beginning;
      return true;
    }
  }
  return false;
}

bool DataPath::refuse_oversized(std::uint64_t tsn) {
  if (config_.max_message_size == 0) return false;
  const DataChunk& at = parts_.at(tsn);
  auto same = [&](const DataChunk& c) {
    return c.stream_id == at.stream_id && c.unordered == at.unordered && (c.unordered || c.ssn == at.ssn);
  };
  // The fragments held next to this one that belong to its message.
  std::uint64_t first = tsn;
  while (!parts_.at(first).beginning) {
    auto it = parts_.find(first - 1);
    if (it == parts_.end() || it->second.ending || !same(it->second)) break;
    --first;
  }
  std::uint64_t last = tsn;
  while (!parts_.at(last).ending) {
    auto it = parts_.find(last + 1);
    if (it == parts_.end() || it->second.beginning || !same(it->second)) break;
    ++last;
  }
  auto begin = parts_.find(first);
  auto end = parts_.upper_bound(last);
  std::size_t size = 0;
  for (auto it = begin; it != end; ++it) size += it->second.user_data.size();
  if (size <= config_.max_message_size) return false;
  Refused r{.first = first,
            .last = last,
            .stream_id = at.stream_id,
            .ssn = at.ssn,
            .unordered = at.unordered,
            .began = begin->second.beginning,
            .ended = std::prev(end)->second.ending};
  refused_told_.push_back(
      RefusedMessage{.stream_id = r.stream_id, .ppid = at.ppid, .unordered = r.unordered, .bytes = size});
  held_bytes_ -= size;
  parts_.erase(begin, end);
  ++oversized_messages_;
  discard(fmt::format("A message on stream {} passed the {}-byte limit at {} bytes and was dropped.", r.stream_id,
                      config_.max_message_size, size));
  if (!r.unordered) {
    Inbound& in = inbound_[r.stream_id];
    if (!ssn_before(r.ssn, in.next_ssn) && !in.waiting.contains(r.ssn)) {
      in.skipped.insert(r.ssn);
      deliver_in_order(in);
    }
  }
  // Far enough to remember: a message refused whole has nothing more to come.
  if (!(r.began && r.ended)) {
    if (refused_.size() >= kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back(r);
  }
  return true;
}

// A span can grow no more once the TSN after it has been received: had it
// been a further fragment, it would have joined.
void DataPath::prune_refused() {
  std::erase_if(refused_, [&](const Refused& r) { return r.last < cum_tsn_; });
}

void DataPath::deliver_in_order(Inbound& in) {
  for (;;) {
    if (auto it = in.waiting.find(in.next_ssn); it != in.waiting.end()) {
      delivered_.push_back(std::move(it->second));
      in.waiting.erase(it);
    } else if (!in.skipped.erase(in.next_ssn)) {
      return;
    }
    ++in.next_ssn;
  }
}

void DataPath::try_assemble(std::uint64_t tsn) {
  const DataChunk& at = parts_.at(tsn);
  // Fragments of one message take consecutive TSNs on one stream (§6.9).
  auto same = [&](const DataChunk& c) {
    return c.stream_id == at.stream_id && c.unordered == at.unordered && (c.unordered || c.ssn == at.ssn);
  };
  std::uint64_t first = tsn;
  while (!parts_.at(first).beginning) {
    auto it = parts_.find(first - 1);
    if (it == parts_.end() || it->second.ending || !same(it->second)) return;
    --first;
  }
  std::uint64_t last = tsn;
  while (!parts_.at(last).ending) {
    auto it = parts_.find(last + 1);
    if (it == parts_.end() || it->second.beginning || !same(it->second)) return;
    ++last;
  }
  Message m{.stream_id = at.stream_id, .ppid = at.ppid, .unordered = at.unordered, .data = {}};
  std::uint16_t ssn = at.ssn;
  auto begin = parts_.find(first);
  auto end = parts_.upper_bound(last);
  std::size_t size = 0;
  for (auto it = begin; it != end; ++it) size += it->second.user_data.size();
  m.data.reserve(size);
  for (auto it = begin; it != end; ++it)
    m.data.insert(m.data.end(), it->second.user_data.begin(), it->second.user_data.end());
  parts_.erase(begin, end);
  if (m.unordered) {
    delivered_.push_back(std::move(m));
    return;
  }
  Inbound& in = inbound_[m.stream_id];
  if (ssn_before(ssn, in.next_ssn) || in.waiting.contains(ssn) || in.skipped.contains(ssn)) {
    held_bytes_ -= m.data.size();
    discard(fmt::format("An ordered message on stream {} reused sequence number {}.", m.stream_id, ssn));
    return;
  }
  in.waiting.emplace(ssn, std::move(m));
  deliver_in_order(in);
}

// Fragments at or below the cumulative TSN that no longer begin a run from a
// message's first fragment can never complete: the rest of their message was
// skipped by a FORWARD-TSN. A sender may skip only the lost fragments of an
// abandoned message and leave the ones we hold above them, which the
// cumulative TSN then passes; held, they would shrink the window for good.
// A run from a first fragment is kept only where it reaches the cumulative
// TSN, so its next fragment may still come.
void DataPath::drop_orphans() {
  auto it = parts_.begin();
  while (it != parts_.end() && it->first <= cum_tsn_) {
    auto last = it;
    bool whole_run = it->second.beginning;
    for (auto next = std::next(last);
         !last->second.ending && next != parts_.end() && next->first == last->first + 1 && !next->second.beginning;
         next = std::next(last)) {
      last = next;
    }
    const auto after = std::next(last);
    const bool may_complete = whole_run && !last->second.ending && last->first == cum_tsn_;
    if (may_complete) {
      it = after;
      continue;
    }
    for (auto dead = it; dead != after; ++dead) held_bytes_ -= dead->second.user_data.size();
    ++orphans_dropped_;
    it = parts_.erase(it, after);
  }
}

std::size_t DataPath::ordered_waiting() const {
  std::size_t n = 0;
  for (const Inbound& in : inbound_) n += in.waiting.size();
  return n;
}

std::vector<Message> DataPath::take_messages() {
  for (const auto& m : delivered_) held_bytes_ -= m.data.size();
  return std::exchange(delivered_, {});
}

std::vector<RefusedMessage> DataPath::take_refused() { return std::exchange(refused_told_, {}); }

SackChunk DataPath::build_sack() {
  SackChunk s;
  s.cumulative_tsn_ack = static_cast<std::uint32_t>(cum_tsn_);
  // Messages complete and in order are handed over in this same turn, so
  // the room they leave is offered now. Counted as held, a window that filled
  // behind a hole stayed closed: the SACK answering the packet that fills
  // the hole said zero, and, the peer's data all acknowledged, nothing after
  // it told the peer the window had opened.
  std::size_t leaving = 0;
  for (const auto& m : delivered_) leaving += m.data.size();
  const std::size_t held = held_bytes_ - std::min(held_bytes_, leaving);
  s.a_rwnd = static_cast<std::uint32_t>(config_.receive_window > held ? config_.receive_window - held : 0);
  std::size_t room = sack_entries(config_.mtu);
  s.duplicate_tsns = std::exchange(duplicates_, {});
  if (s.duplicate_tsns.size() > room) s.duplicate_tsns.resize(room);
  room -= s.duplicate_tsns.size();
  for (auto it = above_.begin(); it != above_.end() && s.gap_blocks.size() < room;) {
    std::uint64_t start = *it;
    std::uint64_t end = start;
    for (++it; it != above_.end() && *it == end + 1; ++it) ++end;
    s.gap_blocks.push_back(
        GapBlock{static_cast<std::uint16_t>(start - cum_tsn_), static_cast<std::uint16_t>(end - cum_tsn_)});
  }
  unacked_packets_ = 0;
  sack_due_ = false;
  sack_deadline_.reset();
  return s;
}

void DataPath::measure_rtt(std::uint64_t rtt_ms) {
  // §6.3.1, with a clock granularity of 1 ms.
  auto r = static_cast<double>(rtt_ms);
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(*srtt_ - r);
    srtt_ = 0.875 * *srtt_ + 0.125 * r;
  }
  auto rto = static_cast<std::uint64_t>(std::ceil(*srtt_ + std::max(1.0, 4 * rttvar_)));
  rto_ms_ = std::clamp(rto, config_.rto_min_ms, config_.rto_max_ms);
}

void DataPath::on_sack(const SackChunk& sack, std::uint64_t now_ms) {
  std::uint32_t highest_sent = next_tsn_ - 1;
  if (tsn_before(sack.cumulative_tsn_ack, cum_ack_)) return;  // older than one already read
  // Measured as a distance into what is outstanding, so a TSN half the
  // number space away, which is neither before nor after, is refused too.
  std::uint32_t advance = tsn_distance(cum_ack_, sack.cumulative_tsn_ack);
  if (advance > flight_.size()) {
    discard(
        fmt::format("A SACK acknowledged TSN {}, past the highest sent, {}.", sack.cumulative_tsn_ack, highest_sent));
    return;
  }
  std::size_t left = flight_.size() - advance;
  for (const auto& g : sack.gap_blocks) {
    if (g.start == 0 || g.end < g.start || g.end > left) {
      discard(fmt::format("A SACK gap block from {} to {} past TSN {} covers TSNs never sent.", g.start, g.end,
                          sack.cumulative_tsn_ack));
      return;
    }
  }
  bool cwnd_full = flight_bytes_ >= cwnd_;
  std::size_t acked_bytes = 0;
  std::optional<std::uint32_t> highest_newly_acked;
  auto ack = [&](InFlight& f) {
    if (f.acked) return;
    f.acked = true;
    ++newly_acked_;
    last_ack_ms_ = now_ms;
    std::size_t n = f.chunk.user_data.size();
    if (f.retransmit) {
      f.retransmit = false;
      --marked_;
    } else {
      flight_bytes_ -= n;
    }
    highest_newly_acked = f.chunk.tsn;
    if (rtt_tsn_ == f.chunk.tsn) {
      if (f.transmissions == 1) measure_rtt(now_ms - rtt_sent_ms_);
      rtt_tsn_.reset();
    }
  };
  bool advanced = sack.cumulative_tsn_ack != cum_ack_;
  while (cum_ack_ != sack.cumulative_tsn_ack) {
    InFlight& f = flight_.front();
    if (!f.acked) acked_bytes += f.chunk.user_data.size();
    ack(f);
    flight_.pop_front();
    ++cum_ack_;
  }
  for (const auto& g : sack.gap_blocks) {
    for (std::uint32_t off = g.start; off <= g.end; ++off) ack(flight_[off - 1]);
  }
  // §7.2.4: a chunk below the highest newly acknowledged one that is still
  // missing gets a miss report; the third sends it again at once.
  std::size_t newly_marked = 0;
  if (highest_newly_acked) {
    for (std::size_t i = 0; i < flight_.size(); ++i) {
      InFlight& f = flight_[i];
      if (!tsn_before(f.chunk.tsn, *highest_newly_acked)) break;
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
  if (fast_recovery_ && tsn_at_or_before(fast_recovery_exit_, cum_ack_)) fast_recovery_ = false;
  if (advanced && !fast_recovery_) {
    if (cwnd_ <= ssthresh_) {
      // Slow start (§7.2.1): grow by what was acked, at most an MTU, when
      // the window was in use.
      if (cwnd_full) cwnd_ += std::min(acked_bytes, config_.mtu);
    } else {
      // Congestion avoidance (§7.2.2): one MTU per window acknowledged.
      partial_bytes_acked_ += acked_bytes;
      if (partial_bytes_acked_ >= cwnd_ && cwnd_full) {
        partial_bytes_acked_ -= cwnd_;
        cwnd_ += config_.mtu;
      }
    }
  }
  if (flight_bytes_ == 0) partial_bytes_acked_ = 0;
  peer_rwnd_ = sack.a_rwnd > flight_bytes_ ? sack.a_rwnd - flight_bytes_ : 0;
  if (newly_marked > 0) {
    fast_retransmits_ += newly_marked;
    if (!fast_recovery_) {
      enter_loss(false);
      fast_recovery_ = true;
      fast_recovery_exit_ = highest_sent;
    }
    send_marked_now(now_ms);
  }
  // RFC 3758 §3.5 C2, C3: abandoned chunks past what the peer acknowledged
  // are skipped with FORWARD-TSN, again on each SACK that shows it missed.
  send_forward_tsn();
  // §6.3.2: T3 stops when nothing is outstanding and restarts when the
  // earliest outstanding TSN is acknowledged.
  if (flight_.empty()) {
    t3_deadline_.reset();
  } else if (advanced) {
    t3_deadline_ = now_ms + rto_ms_;
  }
}

void DataPath::enter_loss(bool timeout) {
  ssthresh_ = std::max(cwnd_ / 2, 4 * config_.mtu);
  cwnd_ = timeout ? config_.mtu : ssthresh_;
  partial_bytes_acked_ = 0;
}

void DataPath::on_t3(std::uint64_t now_ms) {
  // §6.3.3: every chunk not acknowledged goes again, starting with one
  // packet; the window collapses and the RTO doubles.
  ++t3_expiries_;
  enter_loss(true);
  fast_recovery_ = false;
  rto_ms_ = std::min(rto_ms_ * 2, config_.rto_max_ms);
  rtt_tsn_.reset();
  for (std::size_t i = 0; i < flight_.size(); ++i) {
    InFlight& f = flight_[i];
    if (f.acked || f.retransmit) continue;
    if (spent(f, now_ms)) {
      abandon_message(i, now_ms);
      continue;
    }
    f.retransmit = true;
    flight_bytes_ -= f.chunk.user_data.size();
    ++marked_;
  }
  t3_deadline_.reset();
  send_forward_tsn();
  send_marked_now(now_ms);
  if (!flight_.empty()) t3_deadline_ = now_ms + rto_ms_;
}

void DataPath::on_timer(std::uint64_t now_ms) {
  if (sack_deadline_ && *sack_deadline_ <= now_ms) sack_due_ = true;
  if (t3_deadline_ && *t3_deadline_ <= now_ms) on_t3(now_ms);
  expire_lifetimes(now_ms);
  transmit(now_ms);
}

std::optional<std::uint64_t> DataPath::deadline_ms() const {
  std::optional<std::uint64_t> d;
  for (const auto& t : {sack_deadline_, t3_deadline_, lifetime_deadline()}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

bool DataPath::spent(const InFlight& f, std::uint64_t now_ms) const {
  if (f.limit.max_retransmits && f.transmissions > *f.limit.max_retransmits) return true;
  return f.limit.lifetime_ms && f.transmissions > 0 && now_ms - f.first_sent_ms >= *f.limit.lifetime_ms;
}

std::optional<std::uint64_t> DataPath::lifetime_deadline() const {
  std::optional<std::uint64_t> d;
  for (const auto& f : flight_) {
    if (f.acked || !f.limit.lifetime_ms) continue;
    std::uint64_t at = f.first_sent_ms + *f.limit.lifetime_ms;
    if (!d || at < *d) d = at;
  }
  return d;
}

void DataPath::expire_lifetimes(std::uint64_t now_ms) {
  bool any = false;
  for (std::size_t i = 0; i < flight_.size(); ++i) {
    InFlight& f = flight_[i];
    if (f.acked || !f.limit.lifetime_ms || !spent(f, now_ms)) continue;
    abandon_message(i, now_ms);
    any = true;
  }
  if (any) send_forward_tsn();
}

void DataPath::abandon_message(std::size_t i, std::uint64_t now_ms) {
  std::shared_ptr<const AbandonedMessage> note = flight_[i].note;
  std::uint64_t first_sent = flight_[i].first_sent_ms;
  bool given_up = false;
  auto give_up = [&](InFlight& f) {
    given_up = true;
    count_abandoned(f);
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
  std::size_t first = i;
  while (first > 0 && !flight_[first].chunk.beginning) --first;
  std::size_t last = i;
  while (last + 1 < flight_.size() && !flight_[last].chunk.ending) ++last;
  for (std::size_t k = first; k <= last; ++k) {
    if (!flight_[k].abandoned) give_up(flight_[k]);
  }
  if (!flight_[last].chunk.ending) {
    // The message's unsent fragments lead its list: they never get a TSN.
    std::deque<InFlight>& list = flight_[last].chunk.unordered ? unordered_ : ordered_;
    under_way_unordered_.reset();
    while (!list.empty()) {
      bool ending = list.front().chunk.ending;
      count_abandoned(list.front());
      queued_bytes_ -= list.front().chunk.user_data.size();
      if (list.front().charged) released_permits_ += list.front().chunk.user_data.size();
      list.pop_front();
      if (ending) break;
    }
    // Its end still takes one TSN, never sent and skipped by FORWARD-TSN
    // with the rest, so the next message does not follow its last fragment
    // sent. Otherwise a receiver that joins fragments by consecutive TSNs,
    // the FORWARD-TSN not yet arrived, takes the next message's fragments as
    // the rest of this one: the two arrive as one corrupted message (aiortc
    // then fails a text message's UTF-8 and drops the whole association).
    // A message under way is the last in flight, so its end's TSN is next.
    const DataChunk& sent = flight_[last].chunk;
    if (last + 1 == flight_.size()) {
      InFlight end{.chunk = DataChunk{.tsn = next_tsn_++,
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
    std::uint64_t since = std::max(last_ack_ms_, flight_since_ms_);
    m.silence_ms = now_ms > since ? now_ms - since : 0;
    m.life_ms = now_ms > first_sent ? now_ms - first_sent : 0;
    m.at_ms = now_ms;
    abandon_hook_(m);
  }
}

void DataPath::send_forward_tsn() {
  std::size_t skip = 0;
  while (skip < flight_.size() && flight_[skip].abandoned) ++skip;
  if (skip == 0) return;
  ForwardTsnChunk f{.new_cumulative_tsn = flight_[skip - 1].chunk.tsn, .streams = {}};
  // The highest abandoned SSN of each ordered stream skipped.
  std::map<std::uint16_t, std::uint16_t> last_ssn;
  for (std::size_t k = 0; k < skip; ++k) {
    const DataChunk& c = flight_[k].chunk;
    if (!c.unordered) last_ssn[c.stream_id] = c.ssn;
  }
  for (auto [stream, ssn] : last_ssn) f.streams.push_back(ForwardTsnStream{.stream_id = stream, .ssn = ssn});
  Packet p = new_packet();
  p.chunks.emplace_back(std::move(f));
  outgoing_.push_back(std::move(p));
  ++forward_tsns_sent_;
}

void DataPath::on_forward_tsn(const ForwardTsnChunk& chunk) {
  ++forward_tsns_received_;
  std::uint64_t to = unwrap(chunk.new_cumulative_tsn);
  sack_due_ = true;            // RFC 3758 §3.6: answered at once
  if (to <= cum_tsn_) return;  // old news, or a FORWARD-TSN backwards
  if (to - cum_tsn_ > 0xFFFF) {
    discard(fmt::format("A FORWARD-TSN to TSN {} lies past what a SACK could report.", chunk.new_cumulative_tsn));
    return;
  }
  // Everything up to the new cumulative TSN counts as received; fragments
  // there belong to abandoned messages and will never complete.
  cum_tsn_ = to;
  while (!above_.empty() && *above_.begin() <= cum_tsn_) above_.erase(above_.begin());
  while (!above_.empty() && *above_.begin() == cum_tsn_ + 1) {
    above_.erase(above_.begin());
    ++cum_tsn_;
  }
  for (auto it = parts_.begin(); it != parts_.end() && it->first <= to;) {
    held_bytes_ -= it->second.user_data.size();
    it = parts_.erase(it);
  }
  drop_orphans();
  for (const auto& s : chunk.streams) {
    if (s.stream_id >= inbound_.size()) continue;
    Inbound& in = inbound_[s.stream_id];
    if (ssn_before(s.ssn, in.next_ssn)) continue;
    // Complete messages up to the skipped one still go, in order; then the
    // stream goes on after it.
    std::vector<std::uint16_t> ready;
    for (const auto& [ssn, m] : in.waiting) {
      if (ssn_at_or_before(ssn, s.ssn)) ready.push_back(ssn);
    }
    std::ranges::sort(ready, [&](std::uint16_t a, std::uint16_t b) { return ssn_before(a, b); });
    for (std::uint16_t ssn : ready) {
      auto it = in.waiting.find(ssn);
      delivered_.push_back(std::move(it->second));
      in.waiting.erase(it);
    }
    in.next_ssn = static_cast<std::uint16_t>(s.ssn + 1);
    std::erase_if(in.skipped, [&](std::uint16_t ssn) { return ssn_before(ssn, in.next_ssn); });
    deliver_in_order(in);
  }
  prune_refused();
}

Packet DataPath::new_packet() {
  Packet p{.header = {.source_port = config_.local_port,
                      .destination_port = config_.remote_port,
                      .verification_tag = est_.peer_tag},
           .chunks = {}};
  if (sack_due_) p.chunks.emplace_back(build_sack());
  return p;
}

void DataPath::put_chunk(InFlight& f, Packet& packet, std::uint64_t now_ms) {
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
  std::get<DataChunk>(packet.chunks.back()).retransmission = f.transmissions > 1;
  if (!t3_deadline_) t3_deadline_ = now_ms + rto_ms_;
}

void DataPath::send_marked_now(std::uint64_t now_ms) {
  Packet p = new_packet();
  std::size_t size = packet_size(p);
  for (auto& f : flight_) {
    if (marked_ == 0) break;
    if (!f.retransmit) continue;
    if (size + chunk_bytes(f.chunk) > config_.mtu) break;
    size += chunk_bytes(f.chunk);
    put_chunk(f, p, now_ms);
  }
  if (!p.chunks.empty()) outgoing_.push_back(std::move(p));
}

void DataPath::transmit(std::uint64_t now_ms) {
  for (unsigned burst = 1;; ++burst) {
    Packet p = new_packet();
    std::size_t size = packet_size(p);
    bool full = false;
    // Marked chunks first, under the cwnd only (§6.1).
    for (auto it = flight_.begin(); marked_ > 0 && it != flight_.end() && flight_bytes_ < cwnd_; ++it) {
      if (!it->retransmit) continue;
      if (size + chunk_bytes(it->chunk) > config_.mtu) {
        full = true;
        break;
      }
      size += chunk_bytes(it->chunk);
      put_chunk(*it, p, now_ms);
    }
    // New data under the cwnd and the peer's window; with nothing in
    // flight one chunk goes whatever the window, to probe it.
    for (std::deque<InFlight>* queue = next_queue(); !full && marked_ == 0 && queue != nullptr && flight_bytes_ < cwnd_;
         queue = next_queue()) {
      DataChunk& next = queue->front().chunk;
      if (next.user_data.size() > peer_rwnd_ && flight_bytes_ > 0) break;
      if (size + chunk_bytes(next) > config_.mtu) {
        full = true;
        break;
      }
      size += chunk_bytes(next);
      next.tsn = next_tsn_++;
      queued_bytes_ -= next.user_data.size();
      if (queue->front().charged) released_permits_ += next.user_data.size();
      under_way_unordered_ = next.ending ? std::nullopt : std::optional<bool>(next.unordered);
      if (flight_.empty()) flight_since_ms_ = now_ms;
      flight_.push_back(std::move(queue->front()));
      queue->pop_front();
      put_chunk(flight_.back(), p, now_ms);
    }
    if (p.chunks.empty()) return;
    outgoing_.push_back(std::move(p));
    if (!full || (config_.max_burst != 0 && burst >= config_.max_burst)) return;
  }
}

void DataPath::acknowledge_through(std::uint32_t cumulative_tsn_ack, std::uint64_t now_ms) {
  // The window the last SACK gave, as on_sack would compute it back.
  SackChunk s{.cumulative_tsn_ack = cumulative_tsn_ack,
              .a_rwnd = static_cast<std::uint32_t>(std::min<std::size_t>(peer_rwnd_ + flight_bytes_, 0xFFFFFFFFU)),
              .gap_blocks = {},
              .duplicate_tsns = {}};
  on_sack(s, now_ms);
  transmit(now_ms);
}

void DataPath::sack_now(std::uint64_t now_ms) {
  sack_due_ = true;
  transmit(now_ms);
  if (sack_due_) outgoing_.push_back(new_packet());
}

std::size_t DataPath::abandon_stream_backlog(std::uint16_t stream_id) {
  std::size_t retired = 0;
  std::uint16_t ordered = 0;
  for (auto* list : {&ordered_, &unordered_}) {
    std::deque<InFlight> kept;
    bool dropping = false;  // inside a message of the stream that has not started
    for (auto& f : *list) {
      if (f.chunk.beginning) dropping = f.chunk.stream_id == stream_id;
      if (!dropping) {
        kept.push_back(std::move(f));
        continue;
      }
      std::size_t n = f.chunk.user_data.size();
      retired += n;
      queued_bytes_ -= n;
      if (f.charged) released_permits_ += n;
      if (f.chunk.custody) f.chunk.custody->message->abandon();
      if (f.chunk.ending && !f.chunk.unordered) ++ordered;
    }
    *list = std::move(kept);
  }
  if (stream_id < next_ssn_.size()) next_ssn_[stream_id] = static_cast<std::uint16_t>(next_ssn_[stream_id] - ordered);
  retired_backlog_bytes_ += retired;
  return retired;
}

bool DataPath::has_queued(std::uint16_t stream_id) const {
  auto on_stream = [&](const InFlight& f) { return f.chunk.stream_id == stream_id; };
  return std::ranges::any_of(ordered_, on_stream) || std::ranges::any_of(unordered_, on_stream);
}

void DataPath::reset_outbound(const std::vector<std::uint16_t>& streams) {
  if (streams.empty()) std::ranges::fill(next_ssn_, 0);
  for (std::uint16_t s : streams) {
    if (s < next_ssn_.size()) next_ssn_[s] = 0;
  }
}

void DataPath::reset_inbound(const std::vector<std::uint16_t>& streams) {
  auto reset = [&](Inbound& in) {
    for (const auto& [ssn, m] : in.waiting) held_bytes_ -= m.data.size();
    in.waiting.clear();
    in.skipped.clear();
    in.next_ssn = 0;
  };
  if (streams.empty()) std::ranges::for_each(inbound_, reset);
  for (std::uint16_t s : streams) {
    if (s < inbound_.size()) reset(inbound_[s]);
  }
}

std::vector<Packet> DataPath::take_outgoing() { return std::exchange(outgoing_, {}); }

}  // namespace platform::webrtc::sctp
