// The send side of one QUIC stream as every endpoint on ngtcp2 keeps it:
// the bytes written but not yet acknowledged (ngtcp2 does not copy stream
// data, so they must stay until the peer has them), how far they were sent
// and acknowledged, and the FIN. The driver gathers the unsent part into
// ngtcp2's vectors, records what a packet took, and trims what the peer
// acknowledged. Guarded by the endpoint's lock.
//
//   std::array<ngtcp2_vec, 16> iov;
//   auto g = s.gather(iov);                 // unsent bytes, FIN when they end the stream
//   ... ngtcp2_conn_writev_stream(..., g.fin ? FIN : 0, s.id, iov.data(), g.count, ...) -> datalen
//   s.record_sent(datalen, g.fin);
//   s.acknowledge(offset, len, [](std::string&& chunk) { ... });   // from the ack callback
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::quic::transport {

struct SendBuffer {
  std::deque<std::string> chunks;  // written, not yet acknowledged
  std::uint64_t chunks_base = 0;   // stream offset of chunks.front()
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_ended = false;   // reset, stopped by the peer or connection gone
  bool send_ok_end = false;  // closed with everything acknowledged
  bool blocked = false;      // at the peer's stream flow-control limit
  std::int32_t priority = 0;
  std::uint64_t rr_seq = 0;  // when it last sent, for round-robin

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  bool can_send() const { return !send_ended && !blocked && has_unsent(); }
  // Everything written, and the FIN, reached the peer.
  bool all_acknowledged() const { return fin_sent && acked >= written; }

  void append(std::string data) {
    written += data.size();
    chunks.push_back(std::move(data));
  }

  // Drops every byte not yet acknowledged: once the stream has closed, as
  // ngtcp2 reads what it was handed (a reset one's too) until then.
  void discard() {
    chunks.clear();
    cursor_ = 0;
    cursor_off_ = chunks_base;
  }

  struct Gathered {
    std::size_t count = 0;  // vectors filled
    bool fin = false;       // they reach the end of a finished stream
  };
  // The unsent bytes, as many vectors as `iov` holds.
  // Starts at the first chunk not wholly sent, so a stream holding many
  // small unacknowledged chunks costs the same per packet as one holding
  // a few.
  Gathered gather(std::span<ngtcp2_vec> iov) {
    Gathered g;
    advance_cursor();
    std::uint64_t off = cursor_off_;
    std::uint64_t covered = 0;
    for (std::size_t i = cursor_; i < chunks.size() && g.count < iov.size(); ++i) {
      auto& ch = chunks[i];
      const std::size_t skip = static_cast<std::size_t>(sent > off ? sent - off : 0);
      iov[g.count++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(ch.data()) + skip, ch.size() - skip};
      covered += ch.size() - skip;
      off += ch.size();
    }
    g.fin = fin_requested && sent + covered == written;
    return g;
  }

  // A packet took `datalen` stream bytes (ngtcp2's count, -1 for none);
  // with `fin`, the FIN went too once every byte has.
  void record_sent(ngtcp2_ssize datalen, bool fin) {
    if (datalen < 0) return;
    sent += static_cast<std::uint64_t>(datalen);
    if (fin && sent == written) fin_sent = true;
    advance_cursor();
  }

  // The peer acknowledged [offset, offset + len). Chunks it now holds
  // whole go to `release` (to be reused or freed). Returns the bytes newly
  // acknowledged.
  template <typename Release>
  std::uint64_t acknowledge(std::uint64_t offset, std::uint64_t len, Release&& release) {
    const std::uint64_t end = offset + len;
    std::uint64_t newly = 0;
    if (end > acked) {
      newly = end - acked;
      acked = end;
    }
    while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
      chunks_base += chunks.front().size();
      release(std::move(chunks.front()));
      chunks.pop_front();
      if (cursor_ > 0) {
        --cursor_;
      } else {
        cursor_off_ = chunks_base;
      }
    }
    return newly;
  }

 private:
  // Moves the cursor past chunks wholly sent.
  void advance_cursor() {
    if (cursor_ > chunks.size() || cursor_off_ < chunks_base) {
      cursor_ = 0;
      cursor_off_ = chunks_base;
    }
    while (cursor_ < chunks.size() && cursor_off_ + chunks[cursor_].size() <= sent) {
      cursor_off_ += chunks[cursor_].size();
      ++cursor_;
    }
  }

  // chunks[cursor_] is the first chunk not wholly sent; cursor_off_ its
  // stream offset.
  std::size_t cursor_ = 0;
  std::uint64_t cursor_off_ = 0;
};

// The stream to send from next among `streams` (a map of id to a pointer
// of a type derived from SendBuffer with `id` and `can_send_now()`):
// highest priority, then round-robin with `fairness`, lowest id without.
// Streams whose id is in `skip` are passed over.
template <typename Map, typename Skip>
auto pick_stream(Map& streams, bool fairness, const Skip& skip) -> decltype(&*streams.begin()->second) {
  decltype(&*streams.begin()->second) best = nullptr;
  for (auto& [id, sp] : streams) {
    auto& s = *sp;
    if (!s.can_send_now()) continue;
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    if (!best || s.priority > best->priority) {
      best = &s;
      continue;
    }
    if (s.priority < best->priority) continue;
    if (fairness ? s.rr_seq < best->rr_seq || (s.rr_seq == best->rr_seq && s.id < best->id) : s.id < best->id)
      best = &s;
  }
  return best;
}

// The order one write pass tries a connection's streams in: the streams
// pick_stream would return before each packet, with those already passed
// over this pass as its `skip`, found in O(log n) a packet rather than by a
// scan of every stream and of the skip list (which, with many streams at the
// connection's flow-control limit, made a pass cubic in their number).
// Build one for each pass. Between refresh() calls only the stream next()
// returned may change its priority or round-robin place; streams may stop
// being able to send or go, but none may come or become able to send (they
// do while the lock is let go: refresh after that).
template <typename Map>
class SendOrder {
 public:
  using Pointer = decltype(&*std::declval<Map&>().begin()->second);

  SendOrder(Map& streams, bool fairness) : streams_(streams), fairness_(fairness) { refresh(); }

  // The stream to try next, nullptr when no other can send.
  Pointer next() {
    while (!heap_.empty()) {
      ++examined_;
      const Entry top = heap_.front();
      // Looked up again, so that a stream the library closed meanwhile is
      // never touched.
      const auto it = streams_.find(top.id);
      if (it == streams_.end() || &*it->second != top.stream || !top.stream->can_send_now()) {
        pop();
        continue;
      }
      const Entry now = entry(top.stream);
      if (now.priority != top.priority || now.seq != top.seq) {
        // It sent (or its priority changed): it takes its new place.
        pop();
        push(now);
        continue;
      }
      return top.stream;
    }
    return nullptr;
  }

  // `s` (the stream next() returned) is not tried again this pass.
  void pass_over(Pointer s) {
    passed_.push_back(s->id);
    if (!heap_.empty() && heap_.front().stream == s) {
      pop();
    } else {
      refresh();
    }
  }

  // Reads the streams again, keeping out those passed over.
  void refresh() {
    std::sort(passed_.begin(), passed_.end());
    heap_.clear();
    for (auto& [id, sp] : streams_) {
      if (!sp->can_send_now() || std::binary_search(passed_.begin(), passed_.end(), id)) continue;
      heap_.push_back(entry(&*sp));
    }
    std::make_heap(heap_.begin(), heap_.end(), sends_later);
  }

  // Streams looked at by next() so far: the work a pass did.
  std::size_t examined() const { return examined_; }

 private:
  struct Entry {
    std::int32_t priority = 0;
    std::uint64_t seq = 0;  // rr_seq with fairness, 0 without
    std::int64_t id = 0;
    Pointer stream = nullptr;
  };

  Entry entry(Pointer s) const { return Entry{s->priority, fairness_ ? s->rr_seq : 0, s->id, s}; }

  // The heap's front is the stream that sends first.
  static bool sends_later(const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.id > b.id;
  }

  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), sends_later);
    heap_.pop_back();
  }
  void push(const Entry& e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), sends_later);
  }

  Map& streams_;
  bool fairness_;
  std::vector<Entry> heap_;
  std::vector<std::int64_t> passed_;
  std::size_t examined_ = 0;
};

}  // namespace platform::quic::transport
