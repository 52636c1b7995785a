/*
 * Holds outgoing messages as chunks in two lists, ordered and unordered, until each chunk is given
 * a TSN. enqueue cuts a message and appends all its chunks to one list; next picks the list to
 * serve and pop_next takes that list's front chunk. A message once started is finished before
 * another begins, which under_way_unordered_ remembers between calls. Chunks that go out or are
 * dropped pass through leave, which keeps the byte count and the permits to release in step with
 * the lists.
 */
#include "platform/webrtc/sctp/send_queue.h"

#include <algorithm>

namespace platform::webrtc::sctp {

SendQueue::SendQueue(std::uint16_t outbound_streams) : next_ssn_(outbound_streams, 0) {}

// Grows the table on demand, so streams beyond its end simply have no limit. Messages already
// queued keep the limit copied into their chunks.
void SendQueue::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  if (stream_limits_.size() <= stream_id) stream_limits_.resize(std::size_t{stream_id} + 1);
  stream_limits_[stream_id] = limit;
}

// The stream id of an ordered message must be below the count given to the constructor, because it
// indexes next_ssn_ unchecked. A geometry error returns before any counter or list has changed.
Result<void> SendQueue::enqueue(const QueuedMessage& m) {
  auto geometry = message_geometry(m.message.size());
  if (!geometry) return std::unexpected(geometry.error());
  ReliabilityLimit limit = m.limit;
  if (!limit.lifetime_ms && !limit.max_retransmits && m.stream_id < stream_limits_.size()) {
    limit = stream_limits_[m.stream_id];
  }
  // Unordered messages carry 0 and leave the stream's counter alone, so they make no gap in the
  // ordered sequence. All fragments of a message share one number.
  std::uint16_t ssn = m.unordered ? 0 : next_ssn_[m.stream_id]++;
  std::deque<OutboundChunk>& list = m.unordered ? unordered_ : ordered_;
  // One counter serves both lists, which lets next compare their fronts by age.
  std::uint64_t order = next_message_++;
  std::optional<std::uint64_t> admitted = m.charged ? std::optional<std::uint64_t>(m.now_ms) : std::nullopt;
  std::size_t at = 0;
  for (std::size_t i = 0; i < geometry->size(); ++i) {
    auto n = static_cast<std::size_t>((*geometry)[i].user_bytes);
    std::shared_ptr<const CustodyFragment> fragment;
    if (m.custody) {
      fragment = std::make_shared<const CustodyFragment>(
          CustodyFragment{.message = m.custody, .index = i, .chunk_bytes = (*geometry)[i].chunk_bytes});
    }
    list.push_back(
        OutboundChunk{.chunk = DataChunk{.stream_id = m.stream_id,
                                         .ssn = ssn,
                                         .ppid = m.ppid,
                                         .unordered = m.unordered,
                                         .beginning = i == 0,
                                         .ending = i + 1 == geometry->size(),
                                         .user_data = Bytes(m.message.begin() + static_cast<std::ptrdiff_t>(at),
                                                            m.message.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                         .custody = std::move(fragment)},
                      .limit = limit,
                      .charged = m.charged,
                      .admitted_ms = admitted,
                      .queued_ms = m.now_ms,
                      .message = order,
                      .note = m.note});
    // With pieces of 1000, 1000 and 500 bytes, the slices start at 0, 1000 and 2000.
    at += n;
  }
  queued_bytes_ += m.message.size();
  return {};
}

OutboundChunk* SendQueue::next() {
  std::deque<OutboundChunk>* list = nullptr;
  // Fragments of one SCTP message need consecutive TSNs, so a started message keeps its list
  // selected. The flag is set only while the rest of that message is queued, so the list has a
  // front.
  if (under_way_unordered_) {
    list = *under_way_unordered_ ? &unordered_ : &ordered_;
  } else if (ordered_.empty()) {
    list = unordered_.empty() ? nullptr : &unordered_;
  } else if (unordered_.empty()) {
    list = &ordered_;
  } else {
    // Fronts numbered 4 (ordered) and 3 (unordered) send the unordered one first.
    list = ordered_.front().message < unordered_.front().message ? &ordered_ : &unordered_;
  }
  return list == nullptr ? nullptr : &list->front();
}

void SendQueue::leave(const OutboundChunk& f) {
  queued_bytes_ -= f.chunk.user_data.size();
  if (f.charged) released_permits_ += f.chunk.user_data.size();
}

// The queue must not be empty, since the result of next is used without a null check.
OutboundChunk SendQueue::pop_next(std::uint32_t tsn) {
  OutboundChunk* front = next();
  std::deque<OutboundChunk>& list = front->chunk.unordered ? unordered_ : ordered_;
  front->chunk.tsn = tsn;
  // Has to come before the move below, as it reads the size of the chunk's data.
  leave(*front);
  under_way_unordered_ = front->chunk.ending ? std::nullopt : std::optional<bool>(front->chunk.unordered);
  OutboundChunk taken = std::move(*front);
  list.pop_front();
  return taken;
}

// The list's front must be a fragment of the given-up message: everything up to and including the
// first ending chunk goes.
void SendQueue::drop_rest_of_message(bool unordered, const std::function<void(const OutboundChunk&)>& each) {
  std::deque<OutboundChunk>& list = unordered ? unordered_ : ordered_;
  under_way_unordered_.reset();
  while (!list.empty()) {
    bool ending = list.front().chunk.ending;
    each(list.front());
    leave(list.front());
    list.pop_front();
    if (ending) break;
  }
}

// The chunks stay queued; only their custody changes. A message is told once for each of its
// queued fragments.
void SendQueue::abandon_custody() const {
  for (const auto* list : {&ordered_, &unordered_}) {
    for (const auto& f : *list) {
      if (f.chunk.custody) f.chunk.custody->message->abandon();
    }
  }
}

std::size_t SendQueue::abandon_stream_backlog(std::uint16_t stream_id) {
  std::size_t retired = 0;
  std::uint16_t ordered = 0;
  for (auto* list : {&ordered_, &unordered_}) {
    std::deque<OutboundChunk> kept;
    bool dropping = false;  // inside a message of the stream that has not started
    for (auto& f : *list) {
      // Decided only at a beginning chunk. The leftover of a started message has none, so it is
      // kept and can still be finished.
      if (f.chunk.beginning) dropping = f.chunk.stream_id == stream_id;
      if (!dropping) {
        kept.push_back(std::move(f));
        continue;
      }
      retired += f.chunk.user_data.size();
      leave(f);
      if (f.chunk.custody) f.chunk.custody->message->abandon();
      if (f.chunk.ending && !f.chunk.unordered) ++ordered;
    }
    *list = std::move(kept);
  }
  // If the next number was 7 and two ordered messages went, it becomes 5, and the receiver sees no
  // gap. The cast lets the subtraction wrap at 16 bits.
  if (stream_id < next_ssn_.size()) next_ssn_[stream_id] = static_cast<std::uint16_t>(next_ssn_[stream_id] - ordered);
  retired_backlog_bytes_ += retired;
  return retired;
}

bool SendQueue::has_queued(std::uint16_t stream_id) const {
  auto on_stream = [&](const OutboundChunk& f) { return f.chunk.stream_id == stream_id; };
  return std::ranges::any_of(ordered_, on_stream) || std::ranges::any_of(unordered_, on_stream);
}

void SendQueue::reset_outbound(const std::vector<std::uint16_t>& streams) {
  // An empty list means every stream.
  if (streams.empty()) std::ranges::fill(next_ssn_, 0);
  for (std::uint16_t s : streams) {
    if (s < next_ssn_.size()) next_ssn_[s] = 0;
  }
}

std::size_t SendQueue::charged_queued_bytes() const {
  std::size_t n = 0;
  for (const auto* list : {&ordered_, &unordered_}) {
    for (const auto& f : *list) n += f.charged ? f.chunk.user_data.size() : 0;
  }
  return n;
}

std::optional<PendingQueue> SendQueue::pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const {
  PendingQueue q;
  std::optional<std::uint64_t> oldest;
  for (const auto* list : {&ordered_, &unordered_}) {
    std::optional<std::uint64_t> last_message;  // a message's chunks are contiguous in its list
    for (const auto& f : *list) {
      if (f.chunk.stream_id != stream_id) continue;
      q.bytes += f.chunk.user_data.size();
      // Chunks of messages 3, 3, 5 count as two messages.
      if (last_message != f.message) ++q.messages;
      last_message = f.message;
      if (!oldest || f.queued_ms < *oldest) oldest = f.queued_ms;
    }
  }
  if (!oldest) return std::nullopt;
  // A clock reading earlier than the queueing time gives age 0 instead of wrapping around.
  q.oldest_age_ms = now_ms > *oldest ? now_ms - *oldest : 0;
  return q;
}

}  // namespace platform::webrtc::sctp
