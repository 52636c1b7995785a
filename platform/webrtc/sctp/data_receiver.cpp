#include "platform/webrtc/sctp/data_receiver.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/webrtc/sctp/serial.h"

namespace platform::webrtc::sctp {
namespace {

// A SACK must fit one packet: its gap blocks and duplicates share what is
// left after the common and SACK headers.
std::size_t sack_entries(std::size_t mtu) { return (mtu - kCommonHeaderSize - 16) / 4; }

// Spans of refused messages remembered at once: one lost past this only
// means its later fragments are held until the cumulative TSN passes them.
constexpr std::size_t kMaxRefused = 64;

}  // namespace

DataReceiver::DataReceiver(const Established& established, const DataPathConfig& config)
    : mtu_(config.mtu),
      receive_window_(config.receive_window),
      max_message_size_(config.max_message_size),
      sack_delay_ms_(config.sack_delay_ms),
      // Unwrapped TSNs start one wrap up, so the one before the first never
      // goes below zero.
      cum_tsn_((std::uint64_t{1} << 32) + static_cast<std::uint32_t>(established.peer_initial_tsn - 1)),
      inbound_(established.inbound_streams) {}

std::uint64_t DataReceiver::unwrap(std::uint32_t tsn) const {
  auto delta = static_cast<std::int32_t>(tsn - static_cast<std::uint32_t>(cum_tsn_));
  return cum_tsn_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
}

void DataReceiver::end_data_packet(const Mark& before, bool immediate, std::uint64_t now_ms) {
  // RFC 9260 §6.2: a SACK for every second packet with DATA, at once when a
  // gap or a duplicate shows or a gap closes (so the sender learns at once
  // that its retransmission arrived), else within the delay.
  ++unacked_packets_;
  if (unacked_packets_ >= 2 || immediate || before.had_gap || !above_.empty() ||
      duplicates_.size() != before.duplicates) {
    sack_due_ = true;
  } else if (!sack_deadline_) {
    sack_deadline_ = now_ms + sack_delay_ms_;
  }
}

void DataReceiver::on_timer(std::uint64_t now_ms) {
  if (sack_deadline_ && *sack_deadline_ <= now_ms) sack_due_ = true;
}

void DataReceiver::on_data(const DataChunk& chunk, DiscardLog& discards) {
  ++data_chunks_received_;
  std::uint64_t tsn = unwrap(chunk.tsn);
  if (tsn <= cum_tsn_ || above_.contains(tsn)) {
    if (duplicates_.size() < sack_entries(mtu_)) duplicates_.push_back(chunk.tsn);
    return;
  }
  // A gap block reports at most 65,535 TSNs past the cumulative one.
  if (tsn - cum_tsn_ > 0xFFFF) {
    discards.note(fmt::format("DATA with TSN {} lies past what a SACK could report.", chunk.tsn));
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
  if (!refused && held_bytes_ + n > receive_window_ &&
      !(tsn == cum_tsn_ + 1 && held_bytes_ + n <= 2 * std::size_t{receive_window_})) {
    discards.note(fmt::format("DATA with TSN {} found no room in the receive window.", chunk.tsn));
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
    discards.note(
        fmt::format("DATA on stream {} is past the {} inbound streams agreed.", chunk.stream_id, inbound_.size()));
    return;
  }
  if (!refused) {
    held_bytes_ += n;
    parts_.emplace(tsn, chunk);
    if (!refuse_oversized(tsn, discards)) try_assemble(tsn, discards);
  }
  prune_refused();
  if (cum_tsn_ != cum_before) drop_orphans();
}

bool DataReceiver::continues_refused(const DataChunk& chunk, std::uint64_t tsn) {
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

bool DataReceiver::refuse_oversized(std::uint64_t tsn, DiscardLog& discards) {
  if (max_message_size_ == 0) return false;
  const DataChunk& at = parts_.at(tsn);
  const FragmentRun run = fragments_around(tsn);
  const std::uint64_t first = run.first;
  const std::uint64_t last = run.last;
  auto begin = parts_.find(first);
  auto end = parts_.upper_bound(last);
  std::size_t size = 0;
  for (auto it = begin; it != end; ++it) size += it->second.user_data.size();
  if (size <= max_message_size_) return false;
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
  discards.note(fmt::format("A message on stream {} passed the {}-byte limit at {} bytes and was dropped.", r.stream_id,
                            max_message_size_, size));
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
void DataReceiver::prune_refused() {
  std::erase_if(refused_, [&](const Refused& r) { return r.last < cum_tsn_; });
}

void DataReceiver::deliver_in_order(Inbound& in) {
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

DataReceiver::FragmentRun DataReceiver::fragments_around(std::uint64_t tsn) const {
  const DataChunk& at = parts_.at(tsn);
  // Fragments of one message take consecutive TSNs on one stream (§6.9).
  auto same = [&](const DataChunk& c) {
    return c.stream_id == at.stream_id && c.unordered == at.unordered && (c.unordered || c.ssn == at.ssn);
  };
  FragmentRun run{.first = tsn, .last = tsn};
  while (!parts_.at(run.first).beginning) {
    auto it = parts_.find(run.first - 1);
    if (it == parts_.end() || it->second.ending || !same(it->second)) break;
    --run.first;
  }
  while (!parts_.at(run.last).ending) {
    auto it = parts_.find(run.last + 1);
    if (it == parts_.end() || it->second.beginning || !same(it->second)) break;
    ++run.last;
  }
  run.whole = parts_.at(run.first).beginning && parts_.at(run.last).ending;
  return run;
}

void DataReceiver::try_assemble(std::uint64_t tsn, DiscardLog& discards) {
  const DataChunk& at = parts_.at(tsn);
  const FragmentRun run = fragments_around(tsn);
  if (!run.whole) return;
  const std::uint64_t first = run.first;
  const std::uint64_t last = run.last;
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
    discards.note(fmt::format("An ordered message on stream {} reused sequence number {}.", m.stream_id, ssn));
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
void DataReceiver::drop_orphans() {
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

std::size_t DataReceiver::ordered_waiting() const {
  std::size_t n = 0;
  for (const Inbound& in : inbound_) n += in.waiting.size();
  return n;
}

std::vector<Message> DataReceiver::take_messages() {
  for (const auto& m : delivered_) held_bytes_ -= m.data.size();
  return std::exchange(delivered_, {});
}

SackChunk DataReceiver::build_sack() {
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
  s.a_rwnd = static_cast<std::uint32_t>(receive_window_ > held ? receive_window_ - held : 0);
  std::size_t room = sack_entries(mtu_);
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

void DataReceiver::on_forward_tsn(const ForwardTsnChunk& chunk, DiscardLog& discards) {
  ++forward_tsns_received_;
  std::uint64_t to = unwrap(chunk.new_cumulative_tsn);
  sack_due_ = true;            // RFC 3758 §3.6: answered at once
  if (to <= cum_tsn_) return;  // old news, or a FORWARD-TSN backwards
  if (to - cum_tsn_ > 0xFFFF) {
    discards.note(fmt::format("A FORWARD-TSN to TSN {} lies past what a SACK could report.", chunk.new_cumulative_tsn));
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

void DataReceiver::reset_inbound(const std::vector<std::uint16_t>& streams) {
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

}  // namespace platform::webrtc::sctp
