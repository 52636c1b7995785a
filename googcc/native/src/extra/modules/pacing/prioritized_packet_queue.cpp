/*
 * Orders outgoing packets and accounts for how long they have waited. Push files a packet under
 * its stream and level; Pop takes the front packet of the front stream at top_active_prio_level_.
 * streams_ owns the streams, while streams_by_prio_ holds plain pointers to just those with
 * packets at a level, so code that empties a stream's level must also unlist it there. Packets
 * leave through DequeuePacketInternal, which keeps counts, sizes and time sums in step. Expiry is
 * checked on a push and when a new top level is sought, not by a timer.
 */
#include "googcc/native/src/extra/modules/pacing/prioritized_packet_queue.h"

#include <algorithm>
#include <utility>

#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
// A lower number is served first. The numbers also index time_to_live_per_prio_, so renumbering
// means reordering the constructor's list as well.
constexpr int kAudioPrioLevel = 0;
constexpr int kRetransmissionPrioLevel = 1;
constexpr int kVideoRetransmissionPrioLevel = 2;
constexpr int kVideoPrioLevel = 3;
constexpr int kPaddingPrioLevel = 4;
// Serves both as the gap between sweeps for empty streams and as the age a stream must exceed to
// be swept.
constexpr TimeDelta kMaxLeadingStreamAge = TimeDelta::Millis(500);

DataSize PacketSize(const RtpPacketToSend& packet) {
  return DataSize::Bytes(static_cast<int64_t>(packet.payload_size() + packet.padding_size()));
}

size_t TypeIndex(const RtpPacketToSend& packet) { return static_cast<size_t>(*packet.packet_type()); }
}  // namespace

bool PrioritizedPacketQueue::StreamQueue::IsEmpty() const {
  return std::all_of(packets.begin(), packets.end(), [](const auto& level) { return level.empty(); });
}

PrioritizedPacketQueue::PrioritizedPacketQueue(Timestamp creation_time, bool prioritize_audio_retransmission,
                                               PacketQueueTTL packet_queue_ttl)
    : prioritize_audio_retransmission_(prioritize_audio_retransmission),
      time_to_live_per_prio_{TimeDelta::PlusInfinity(), packet_queue_ttl.audio_retransmission,
                             packet_queue_ttl.video_retransmission, packet_queue_ttl.video, TimeDelta::PlusInfinity()},
      last_update_time_(creation_time),
      last_culling_time_(creation_time) {}

PrioritizedPacketQueue::~PrioritizedPacketQueue() = default;

// Without the flag all retransmissions go to level 1 and share its time to live; with it, those of
// video move to level 2.
int PrioritizedPacketQueue::GetPriorityLevel(const RtpPacketToSend& packet) const {
  GOOGCC_CHECK(packet.packet_type().has_value());
  switch (*packet.packet_type()) {
    case RtpPacketMediaType::kAudio: return kAudioPrioLevel;
    case RtpPacketMediaType::kRetransmission:
      return prioritize_audio_retransmission_ && packet.original_packet_type() == RtpPacketToSend::OriginalType::kVideo
                 ? kVideoRetransmissionPrioLevel
                 : kRetransmissionPrioLevel;
    case RtpPacketMediaType::kVideo:
    case RtpPacketMediaType::kForwardErrorCorrection: return kVideoPrioLevel;
    case RtpPacketMediaType::kPadding: return kPaddingPrioLevel;
  }
  GOOGCC_NOTREACHED();
}

void PrioritizedPacketQueue::Push(Timestamp enqueue_time, std::unique_ptr<RtpPacketToSend> packet) {
  auto [it, inserted] = streams_.try_emplace(packet->Ssrc());
  if (inserted) {
    it->second = std::make_unique<StreamQueue>();
    it->second->ssrc = packet->Ssrc();
    it->second->creation_time = enqueue_time;
  }
  StreamQueue& stream = *it->second;

  const auto enqueue_time_iterator = enqueue_times_.insert(enqueue_times_.end(), enqueue_time);
  const int prio_level = GetPriorityLevel(*packet);
  // This may empty the level, but the push below refills it, so top_active_prio_level_ needs no
  // repair here.
  PurgeOldPacketsAtPriorityLevel(prio_level, enqueue_time);
  // Must run before the new packet is counted, or the packet would be charged for time before it
  // arrived. It also brings pause_time_sum_ up to date for the stored time.
  UpdateAverageQueueTime(enqueue_time);

  // Read after the purge, which may have unlisted this stream; an earlier reading could leave the
  // packet in a stream that no level lists.
  const bool was_empty = stream.packets[prio_level].empty();
  ++size_packets_;
  ++size_packets_per_media_type_[TypeIndex(*packet)];
  size_payload_ += PacketSize(*packet);
  if (packet->is_key_frame()) ++stream.num_keyframe_packets;
  // Stored without the pause so far: a later difference against "now minus
  // the pause total" is the time in queue without paused periods.
  stream.packets[prio_level].push_back({std::move(packet), enqueue_time - pause_time_sum_, enqueue_time_iterator});
  if (was_empty) streams_by_prio_[prio_level].push_back(&stream);
  if (top_active_prio_level_ < 0 || prio_level < top_active_prio_level_) top_active_prio_level_ = prio_level;

  // With the last sweep at 0 and a push at 501 ms, an empty stream created at 0 goes, while one
  // created at 1 ms stays. An empty stream is listed at no level, so erasing it leaves no dangling
  // pointer.
  if (enqueue_time - last_culling_time_ > kMaxLeadingStreamAge) {
    for (auto stream_it = streams_.begin(); stream_it != streams_.end();) {
      if (stream_it->second->IsEmpty() && stream_it->second->creation_time + kMaxLeadingStreamAge < enqueue_time) {
        stream_it = streams_.erase(stream_it);
      } else {
        ++stream_it;
      }
    }
    last_culling_time_ = enqueue_time;
  }
}

std::unique_ptr<RtpPacketToSend> PrioritizedPacketQueue::Pop() {
  if (size_packets_ == 0) return nullptr;
  // While size_packets_ is above zero this level lists a stream, and a listed stream has a packet
  // there, so both front() calls are valid.
  const int level = top_active_prio_level_;
  StreamQueue* stream = streams_by_prio_[level].front();
  QueuedPacket queued = std::move(stream->packets[level].front());
  stream->packets[level].pop_front();
  if (queued.packet->is_key_frame()) --stream->num_keyframe_packets;
  DequeuePacketInternal(queued);
  // Round robin: the stream goes to the back of its level while it has more.
  streams_by_prio_[level].pop_front();
  if (!stream->packets[level].empty()) {
    streams_by_prio_[level].push_back(stream);
  } else {
    MaybeUpdateTopPrioLevel();
  }
  return std::move(queued.packet);
}

void PrioritizedPacketQueue::DequeuePacketInternal(QueuedPacket& packet) {
  --size_packets_;
  --size_packets_per_media_type_[TypeIndex(*packet.packet)];
  size_payload_ -= PacketSize(*packet.packet);
  // Measured to last_update_time_, the moment up to which queue_time_sum_ has been charged, so the
  // subtraction removes exactly this packet's share. Pushed at 0, last update at 170 ms, 100 ms of
  // it paused: 170 - 0 - 100 = 70 ms.
  const TimeDelta time_in_queue = last_update_time_ - packet.enqueue_time - pause_time_sum_;
  queue_time_sum_ -= time_in_queue;
  packet.packet->set_time_in_send_queue(time_in_queue);
  enqueue_times_.erase(packet.enqueue_time_iterator);
}

void PrioritizedPacketQueue::MaybeUpdateTopPrioLevel() {
  if (top_active_prio_level_ != -1 && !streams_by_prio_[top_active_prio_level_].empty()) return;
  top_active_prio_level_ = -1;
  for (int level = 0; level < kNumPriorityLevels; ++level) {
    // No current time is passed in, so expiry is judged at the last update. The search stops at
    // the first level that still has packets and leaves those below unpurged.
    PurgeOldPacketsAtPriorityLevel(level, last_update_time_);
    if (!streams_by_prio_[level].empty()) {
      top_active_prio_level_ = level;
      break;
    }
  }
  if (size_packets_ == 0) top_active_prio_level_ = -1;
}

// Leaves top_active_prio_level_ to the callers. A stream's packets are in push order, so the scan
// stops at the first one young enough; one exactly at the limit stays. With a limit of 200 ms and
// no pauses, a call at 250 ms drops a packet from 0 and keeps one from 150 ms.
void PrioritizedPacketQueue::PurgeOldPacketsAtPriorityLevel(int prio_level, Timestamp now) {
  const TimeDelta time_to_live = time_to_live_per_prio_[prio_level];
  if (time_to_live.IsInfinite()) return;
  std::deque<StreamQueue*>& streams = streams_by_prio_[prio_level];
  for (auto it = streams.begin(); it != streams.end();) {
    StreamQueue& stream = **it;
    auto& packets = stream.packets[prio_level];
    while (!packets.empty() && now - packets.front().enqueue_time > time_to_live) {
      QueuedPacket queued = std::move(packets.front());
      packets.pop_front();
      if (queued.packet->is_key_frame()) --stream.num_keyframe_packets;
      GOOGCC_LOG(LS_INFO) << "Dropping old packet on SSRC: " << queued.packet->Ssrc()
                          << " seq:" << queued.packet->SequenceNumber()
                          << " time in queue:" << (now - queued.enqueue_time).ms() << " ms";
      DequeuePacketInternal(queued);
    }
    it = packets.empty() ? streams.erase(it) : it + 1;
  }
}

Timestamp PrioritizedPacketQueue::LeadingAt(int level) const {
  if (streams_by_prio_[level].empty()) return Timestamp::MinusInfinity();
  return streams_by_prio_[level].front()->packets[level].front().enqueue_time;
}

Timestamp PrioritizedPacketQueue::LeadingPacketEnqueueTime(RtpPacketMediaType type) const {
  switch (type) {
    case RtpPacketMediaType::kAudio: return LeadingAt(kAudioPrioLevel);
    case RtpPacketMediaType::kRetransmission: return LeadingAt(kRetransmissionPrioLevel);
    case RtpPacketMediaType::kVideo:
    case RtpPacketMediaType::kForwardErrorCorrection: return LeadingAt(kVideoPrioLevel);
    case RtpPacketMediaType::kPadding: return LeadingAt(kPaddingPrioLevel);
  }
  return Timestamp::MinusInfinity();
}

Timestamp PrioritizedPacketQueue::LeadingPacketEnqueueTimeForRetransmission() const {
  // An empty level has to count as plus infinity here, since the minus infinity of LeadingAt would
  // win the min.
  const auto at = [this](int level) {
    return streams_by_prio_[level].empty() ? Timestamp::PlusInfinity() : LeadingAt(level);
  };
  if (!prioritize_audio_retransmission_) return at(kRetransmissionPrioLevel);
  return std::min(at(kRetransmissionPrioLevel), at(kVideoRetransmissionPrioLevel));
}

// Push times never decrease, as UpdateAverageQueueTime checks, and new ones go to the end, so the
// front is the oldest. These are raw push times, with no pause taken off.
Timestamp PrioritizedPacketQueue::OldestEnqueueTime() const {
  return enqueue_times_.empty() ? Timestamp::MinusInfinity() : enqueue_times_.front();
}

TimeDelta PrioritizedPacketQueue::AverageQueueTime() const {
  if (size_packets_ == 0) return TimeDelta::Zero();
  return queue_time_sum_ / size_packets_;
}

void PrioritizedPacketQueue::UpdateAverageQueueTime(Timestamp now) {
  GOOGCC_CHECK(now >= last_update_time_);  // the pacer passes only its monotonic time
  if (now == last_update_time_) return;
  const TimeDelta delta = now - last_update_time_;
  if (paused_) {
    pause_time_sum_ += delta;
  } else {
    // Each queued packet ages by delta: two packets over 20 ms add 40 ms.
    queue_time_sum_ += delta * size_packets_;
  }
  last_update_time_ = now;
}

void PrioritizedPacketQueue::SetPauseState(bool paused, Timestamp now) {
  // Books the time up to now under the old state. With the flag set first, the running time before
  // a pause would count as paused.
  UpdateAverageQueueTime(now);
  paused_ = paused;
}

bool PrioritizedPacketQueue::HasKeyframePackets(uint32_t ssrc) const {
  const auto it = streams_.find(ssrc);
  return it != streams_.end() && it->second->num_keyframe_packets > 0;
}

// Returns the packets level by level, oldest first within each. The emptied StreamQueue stays in
// streams_ until a sweep in Push erases it.
std::vector<std::unique_ptr<RtpPacketToSend>> PrioritizedPacketQueue::RemovePacketsForSsrc(uint32_t ssrc) {
  std::vector<std::unique_ptr<RtpPacketToSend>> removed;
  const auto it = streams_.find(ssrc);
  if (it == streams_.end()) return removed;
  StreamQueue& stream = *it->second;
  for (int level = 0; level < kNumPriorityLevels; ++level) {
    auto& packets = stream.packets[level];
    const bool had_packets = !packets.empty();
    while (!packets.empty()) {
      QueuedPacket queued = std::move(packets.front());
      packets.pop_front();
      DequeuePacketInternal(queued);
      removed.push_back(std::move(queued.packet));
    }
    if (had_packets) std::erase(streams_by_prio_[level], &stream);
  }
  stream.num_keyframe_packets = 0;
  // This can also drop expired packets of other streams; those are destroyed, not returned.
  MaybeUpdateTopPrioLevel();
  return removed;
}

std::vector<std::unique_ptr<RtpPacketToSend>> PrioritizedPacketQueue::RemovePacketsIf(
    const std::function<bool(const RtpPacketToSend&)>& predicate) {
  std::vector<std::unique_ptr<RtpPacketToSend>> removed;
  for (int level = 0; level < kNumPriorityLevels; ++level) {
    std::deque<StreamQueue*>& streams = streams_by_prio_[level];
    for (auto it = streams.begin(); it != streams.end();) {
      StreamQueue& stream = **it;
      auto& packets = stream.packets[level];
      std::vector<QueuedPacket> taken;
      for (auto packet = packets.begin(); packet != packets.end();) {
        if (predicate(*packet->packet)) {
          if (packet->packet->is_key_frame()) --stream.num_keyframe_packets;
          taken.push_back(std::move(*packet));
          packet = packets.erase(packet);
        } else {
          ++packet;
        }
      }
      for (QueuedPacket& queued : taken) {
        DequeuePacketInternal(queued);
        removed.push_back(std::move(queued.packet));
      }
      it = packets.empty() ? streams.erase(it) : it + 1;
    }
  }
  // Searched here without MaybeUpdateTopPrioLevel, so nothing is purged and the packets that leave
  // are exactly those returned.
  top_active_prio_level_ = -1;
  for (int level = 0; level < kNumPriorityLevels; ++level) {
    if (!streams_by_prio_[level].empty()) {
      top_active_prio_level_ = level;
      break;
    }
  }
  return removed;
}

}  // namespace webrtc
