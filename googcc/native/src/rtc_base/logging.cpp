/*
 * Builds one log line per LogMessage object and hands it out. The constructor composes the prefix,
 * the caller streams the text, and the destructor joins both with any error suffix and delivers
 * the line to the sinks and, if switched on, to standard error. The switches and the sink list are
 * process-wide and share one mutex, taken once for the prefix and again for delivery, but not
 * while the caller streams. The minimum severity is a separate atomic, so a disabled statement
 * takes no lock.
 */
#include "googcc/native/src/rtc_base/logging.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "googcc/native/src/api/task_queue/task_queue_base.h"
#include "googcc/native/src/rtc_base/platform_thread_types.h"

namespace webrtc {
namespace {

// All fields are read and written under the mutex; start means nothing until have_start is set.
struct LogState {
  std::mutex mutex;
  std::vector<LogSink*> sinks;
  bool timestamps = false;
  bool threads = false;
  bool queue_names = false;
  bool to_stderr = false;
  bool have_start = false;
  std::chrono::steady_clock::time_point start;
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: logging may run during exit
  return *state;
}

// The running task queue's name: each queue runs on a thread named after it.
std::string CurrentQueueName() {
  if (TaskQueueBase::Current() == nullptr) return {};
  // Linux limits thread names to 16 bytes with the terminator, so the buffer holds any of them.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
  return std::string(name).substr(0, 10);
}

std::string_view BaseName(const char* file) {
  std::string_view path(file);
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::atomic<LoggingSeverity> LogMessage::min_severity_{LS_NONE};

LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity) : severity_(severity) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  char buffer[64];
  if (state.timestamps) {
    const auto now = std::chrono::steady_clock::now();
    // Time counts from the first line built with timestamps on, which therefore shows "[000:000]";
    // 1234 ms later gives "[001:234]".
    if (!state.have_start) {
      state.start = now;
      state.have_start = true;
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.start).count();
    std::snprintf(buffer, sizeof(buffer), "[%03lld:%03lld]", ms / 1000, ms % 1000);
    prefix_ += buffer;
  }
  const std::string queue = state.queue_names ? CurrentQueueName() : std::string();
  // The name shares the thread's bracket, "[id:name] ", or gets its own, "[name] ", when thread
  // ids are off. Outside a task queue the name is empty and is left out.
  if (state.threads) {
    prefix_ += '[';
    prefix_ += std::to_string(CurrentThreadId());
    if (!queue.empty()) {
      prefix_ += ':';
      prefix_ += queue;
    }
    prefix_ += "] ";
  } else if (!queue.empty()) {
    prefix_ += '[';
    prefix_ += queue;
    prefix_ += "] ";
  }
  prefix_ += "(";
  prefix_ += BaseName(file);
  prefix_ += ':';
  prefix_ += std::to_string(line);
  prefix_ += "): ";
}

// The code is kept in suffix_ because the caller's text is streamed only after construction; 2
// becomes "[0x00000002]" behind that text.
LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity, int error_code, bool system_error)
    : LogMessage(file, line, severity) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "[0x%08X]", static_cast<unsigned>(error_code));
  suffix_ = buffer;
  if (system_error) {
    suffix_ += " ";
    suffix_ += std::system_category().message(error_code);  // strerror is not thread-safe
  }
}

LogMessage::~LogMessage() {
  // The suffix belongs to the message, so sinks see it in both arguments, while the prefix appears
  // only in the line.
  const std::string message = stream_.str() + suffix_;
  const std::string line = prefix_ + message;
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  // Sinks run with the mutex held, so lines arrive one at a time. OnLogMessage must not log an
  // enabled statement or add or remove sinks, as that would lock the same mutex again.
  for (LogSink* sink : state.sinks) sink->OnLogMessage(severity_, line, message);
  if (state.to_stderr) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kTag.size()), kTag.data(), line.c_str());
  }
}

void LogMessage::LogTimestamps(bool on) {
  std::lock_guard lock(State().mutex);
  State().timestamps = on;
}

void LogMessage::LogThreads(bool on) {
  std::lock_guard lock(State().mutex);
  State().threads = on;
}

void LogMessage::LogQueueNames(bool on) {
  std::lock_guard lock(State().mutex);
  State().queue_names = on;
}

void LogMessage::LogToStderr(bool on) {
  std::lock_guard lock(State().mutex);
  State().to_stderr = on;
}

// The pointer is not owned: the sink must be removed before it is destroyed. A sink added twice
// gets each line twice.
void LogMessage::AddSink(LogSink* sink) {
  std::lock_guard lock(State().mutex);
  State().sinks.push_back(sink);
}

// Drops every entry for the sink. As delivery holds the same mutex, no call from another thread is
// still running in the sink once this returns.
void LogMessage::RemoveSink(LogSink* sink) {
  std::lock_guard lock(State().mutex);
  auto& sinks = State().sinks;
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

}  // namespace webrtc
