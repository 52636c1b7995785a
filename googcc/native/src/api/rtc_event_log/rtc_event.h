// Records the controller hands to its event log. Each record is owned by a
// unique pointer passed to RtcEventLog::Log.
#pragma once

#include <cstdint>

namespace webrtc {

class RtcEvent {
 public:
  // Type ids are stable: the session's event snapshot keys on them.
  enum class Type : std::uint32_t {
    AlrStateEvent = 0,
    RemoteEstimateEvent = 2,
    BweUpdateDelayBased = 7,
    BweUpdateLossBased = 8,
    ProbeClusterCreated = 14,
    ProbeResultFailure = 15,
    ProbeResultSuccess = 16,
  };

  RtcEvent() = default;
  virtual ~RtcEvent() = default;

  virtual Type GetType() const = 0;
  virtual bool IsConfigEvent() const { return false; }
  virtual std::uint32_t GetGroupKey() const { return 0; }

  std::int64_t timestamp_us() const { return timestamp_us_; }

 protected:
  std::int64_t timestamp_us_ = 0;
};

}  // namespace webrtc
