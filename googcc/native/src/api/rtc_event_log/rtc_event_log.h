// Where the controller's event records go. The null log drops them.
#pragma once

#include <cstdint>
#include <memory>

#include "googcc/native/src/api/rtc_event_log/rtc_event.h"

namespace webrtc {

// Destination for log output, passed to StartLogging by unique pointer, so the log becomes its
// owner and the virtual destructor lets it be deleted through this base.
class RtcEventLogOutput {
 public:
  virtual ~RtcEventLogOutput() = default;
  virtual bool IsActive() const = 0;
  virtual bool Write(const char* data, std::size_t size) = 0;
};

class RtcEventLog {
 public:
  virtual ~RtcEventLog() = default;
  virtual bool StartLogging(std::unique_ptr<RtcEventLogOutput> output, std::int64_t output_period_ms) = 0;
  virtual void StopLogging() = 0;
  virtual void Log(std::unique_ptr<RtcEvent> event) = 0;
};

class RtcEventLogNull final : public RtcEventLog {
 public:
  // Returning false reports that logging did not start; the output handed over is still consumed
  // and destroyed with the parameter.
  bool StartLogging(std::unique_ptr<RtcEventLogOutput> /*output*/, std::int64_t /*output_period_ms*/) override {
    return false;
  }
  void StopLogging() override {}
  // Ownership has moved in, so the event dies with the parameter and a caller must not keep a raw
  // pointer to it.
  void Log(std::unique_ptr<RtcEvent> /*event*/) override {}
};

}  // namespace webrtc
