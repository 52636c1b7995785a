// Logging of the congestion controller's classes.
//
// A statement is built only when its severity reaches the process-wide
// minimum, which starts above every severity: the controller is silent
// unless someone lowers it. Built lines go to registered sinks and, when
// asked for, to standard error, tagged "libjingle".
//
//   GOOGCC_LOG(LS_WARNING) << "Window size must be between 10 and 200 packets";
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>

namespace webrtc {

enum LoggingSeverity : int {
  LS_VERBOSE = 0,
  LS_INFO = 1,
  LS_WARNING = 2,
  LS_ERROR = 3,
  LS_NONE = 4,
};

// Receives every built line (the whole formatted line and its message).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void OnLogMessage(LoggingSeverity severity, std::string_view line, std::string_view message) = 0;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity severity);
  // Error-context form: appends "[0x%08X]" and, for errno values, the text.
  LogMessage(const char* file, int line, LoggingSeverity severity, int error_code, bool system_error);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  static bool IsEnabled(LoggingSeverity severity) { return severity >= min_severity_.load(std::memory_order_relaxed); }
  static LoggingSeverity GetMinSeverity() { return min_severity_.load(std::memory_order_relaxed); }
  static void SetMinSeverity(LoggingSeverity severity) { min_severity_.store(severity, std::memory_order_relaxed); }
  static void LogTimestamps(bool on);
  static void LogThreads(bool on);
  // Adds the current task queue's name (its thread's name, at most 10
  // characters) to the thread part of the prefix.
  static void LogQueueNames(bool on);
  static void LogToStderr(bool on);
  static void AddSink(LogSink* sink);
  static void RemoveSink(LogSink* sink);

  static constexpr std::string_view kTag = "libjingle";

 private:
  static std::atomic<LoggingSeverity> min_severity_;

  LoggingSeverity severity_;
  std::string prefix_;
  std::string suffix_;
  std::ostringstream stream_;
};

// Swallows the stream expression so the macro is a void expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// Restores the minimum severity on destruction (tests lower it to observe
// the controller's warnings).
class ScopedLogSeverity {
 public:
  explicit ScopedLogSeverity(LoggingSeverity severity) : previous_(LogMessage::GetMinSeverity()) {
    LogMessage::SetMinSeverity(severity);
  }
  ~ScopedLogSeverity() { LogMessage::SetMinSeverity(previous_); }
  ScopedLogSeverity(const ScopedLogSeverity&) = delete;
  ScopedLogSeverity& operator=(const ScopedLogSeverity&) = delete;

 private:
  LoggingSeverity previous_;
};

}  // namespace webrtc

// The conditional must stay open so that the caller's << binds inside it.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define GOOGCC_LOG(severity)                           \
  !::webrtc::LogMessage::IsEnabled(::webrtc::severity) \
      ? static_cast<void>(0)                           \
      : ::webrtc::LogMessageVoidify() & ::webrtc::LogMessage(__FILE__, __LINE__, ::webrtc::severity).stream()
// NOLINTEND(bugprone-macro-parentheses)
