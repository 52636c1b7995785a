// The pacer's packet queue: priority levels (audio, retransmissions, video
// and FEC, padding), round robin between the streams (SSRCs) of a level, FIFO
// within a stream. Keeps the sums the pacer needs, including the average
// time in queue without the time the queue was paused.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_packet.h"

namespace webrtc {

// Packets older than these are dropped at their level; infinite keeps them.
struct PacketQueueTTL {
  TimeDelta audio_retransmission = TimeDelta::PlusInfinity();
  TimeDelta video_retransmission = TimeDelta::PlusInfinity();
  TimeDelta video = TimeDelta::PlusInfinity();
};

class PrioritizedPacketQueue {
 public:
  static constexpr int kNumPriorityLevels = 5;
  static constexpr int kNumMediaTypes = 5;

  explicit PrioritizedPacketQueue(Timestamp creation_time, bool prioritize_audio_retransmission = false,
                                  PacketQueueTTL packet_queue_ttl = PacketQueueTTL());
  ~PrioritizedPacketQueue();
  PrioritizedPacketQueue(const PrioritizedPacketQueue&) = delete;
  PrioritizedPacketQueue& operator=(const PrioritizedPacketQueue&) = delete;

  // The packet must carry a media type (the pacer checks).
  void Push(Timestamp enqueue_time, std::unique_ptr<RtpPacketToSend> packet);
  std::unique_ptr<RtpPacketToSend> Pop();
  std::vector<std::unique_ptr<RtpPacketToSend>> RemovePacketsForSsrc(uint32_t ssrc);
  std::vector<std::unique_ptr<RtpPacketToSend>> RemovePacketsIf(
      const std::function<bool(const RtpPacketToSend&)>& predicate);
  bool HasKeyframePackets(uint32_t ssrc) const;

  int SizeInPackets() const { return size_packets_; }
  DataSize SizeInPayloadBytes() const { return size_payload_; }
  bool Empty() const { return size_packets_ == 0; }
  const std::array<int, kNumMediaTypes>& SizeInPacketsPerRtpPacketMediaType() const {
    return size_packets_per_media_type_;
  }
  // Pause-adjusted enqueue time of the packet next in turn at the type's
  // level; minus infinity when that level is empty.
  Timestamp LeadingPacketEnqueueTime(RtpPacketMediaType type) const;
  // Plus infinity when no retransmission is queued.
  Timestamp LeadingPacketEnqueueTimeForRetransmission() const;
  Timestamp OldestEnqueueTime() const;
  TimeDelta AverageQueueTime() const;
  void UpdateAverageQueueTime(Timestamp now);
  void SetPauseState(bool paused, Timestamp now);

 private:
  struct QueuedPacket {
    std::unique_ptr<RtpPacketToSend> packet;
    Timestamp enqueue_time;  // push time minus the pause total at the push
    std::list<Timestamp>::iterator enqueue_time_iterator;
  };
  struct StreamQueue {
    uint32_t ssrc = 0;
    std::array<std::deque<QueuedPacket>, kNumPriorityLevels> packets;
    int num_keyframe_packets = 0;
    Timestamp creation_time = Timestamp::MinusInfinity();
    bool IsEmpty() const;
  };

  int GetPriorityLevel(const RtpPacketToSend& packet) const;
  void DequeuePacketInternal(QueuedPacket& packet);
  void MaybeUpdateTopPrioLevel();
  void PurgeOldPacketsAtPriorityLevel(int prio_level, Timestamp now);
  Timestamp LeadingAt(int level) const;

  const bool prioritize_audio_retransmission_;
  const std::array<TimeDelta, kNumPriorityLevels> time_to_live_per_prio_;
  TimeDelta queue_time_sum_ = TimeDelta::Zero();
  TimeDelta pause_time_sum_ = TimeDelta::Zero();
  int size_packets_ = 0;
  std::array<int, kNumMediaTypes> size_packets_per_media_type_{};
  DataSize size_payload_ = DataSize::Zero();
  Timestamp last_update_time_;
  bool paused_ = false;
  Timestamp last_culling_time_;
  std::unordered_map<uint32_t, std::unique_ptr<StreamQueue>> streams_;
  std::array<std::deque<StreamQueue*>, kNumPriorityLevels> streams_by_prio_;
  int top_active_prio_level_ = -1;
  std::list<Timestamp> enqueue_times_;
};

}  // namespace webrtc
