// Captures the controller's log messages for a test's lifetime. The
// controller is silent by default, so the capture also lowers the minimum
// severity and restores it afterwards.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/src/rtc_base/logging.h"

namespace tavric_googcc::testing {

// Registers itself as a log sink for as long as it lives and keeps a copy of each message
// delivered to it, for tests to read whole, as texts or as a count. It is neither copied nor
// moved, because the logger is given its address at construction and keeps it until destruction.
class ScopedLogCapture final : public webrtc::LogSink {
 public:
  ScopedLogCapture() : severity_(webrtc::LS_VERBOSE) { webrtc::LogMessage::AddSink(this); }
  ~ScopedLogCapture() override { webrtc::LogMessage::RemoveSink(this); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Both views are copied, since they need not outlive the call.
  void OnLogMessage(webrtc::LoggingSeverity severity, std::string_view line, std::string_view message) override {
    entries_.push_back({severity, std::string(line), std::string(message)});
  }

  struct Entry {
    webrtc::LoggingSeverity severity;
    std::string line;
    std::string message;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.message);
    return out;
  }
  // Counts messages, not occurrences: "rate rate" counts once for "rate", and an empty fragment
  // matches each entry.
  int Count(std::string_view fragment) const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.message.find(fragment) != std::string::npos;
    }));
  }
  void Clear() { entries_.clear(); }

 private:
  webrtc::ScopedLogSeverity severity_;
  std::vector<Entry> entries_;
};

}  // namespace tavric_googcc::testing
