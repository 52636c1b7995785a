/*
 * Turns one session's events into serially numbered JSON log lines and stops once a byte or time
 * budget is spent. The constructor writes the first line through record(), which checks the budget
 * and passes the event to emit(); once the budget is gone it calls finish() instead. finish() goes
 * straight to emit(), so the closing line still gets out past the limit. No method takes a lock
 * although all of them share the counters, so the owner must serialise calls.
 */
#include "host/policy/native_rtp_feedback/replay_log.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "host/platform/logging/log_budget.h"
#include "host/policy/native_rtp_feedback/switches.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::native_rtp_feedback {
namespace {

constexpr std::string_view kReplayTarget = "tavric_host::native_rtp_feedback";

// Whole microseconds from `start` to `at`; an instant before the start reads 0.
std::uint64_t micros_since(platform::runtime::Instant start, platform::runtime::Instant at) {
  // A negative difference cast to unsigned would be huge and would trip the time limit in
  // record().
  if (at <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
}

}  // namespace

bool NativeReplayLog::enabled() { return replay_diag(); }

NativeReplayLog::NativeReplayLog(platform::runtime::Instant now)
    : start_(now), session_(logging::process_budget(logging::Budget::replay_log_sessions).next()) {
  record(now, "begin",
         nlohmann::json{{"clock", "controller monotonic; write entry is not network departure"},
                        {"pid", static_cast<std::int64_t>(::getpid())},
                        {"wall_us", media_core::frame::wallclock_us()}});
}

void NativeReplayLog::record(platform::runtime::Instant at, std::string_view event, const nlohmann::json& data) {
  if (closed_) return;
  // The time bound is inclusive: 300,000,000 us is still written, 300,000,001 us closes the log.
  if (bytes_ < kByteLimit && micros_since(start_, at) <= kTimeLimitUs) {
    emit(at, event, data, /*counted=*/true);
  } else {
    finish("limit", at);
  }
}

void NativeReplayLog::finish(std::string_view reason, platform::runtime::Instant at) {
  if (closed_) return;
  emit(at, "end", nlohmann::json{{"bytes", bytes_}, {"reason", reason}}, /*counted=*/false);
  // Set after the emit, so a later finish() or record() returns early and "end" appears once.
  closed_ = true;
}

void NativeReplayLog::emit(platform::runtime::Instant at, std::string_view event, const nlohmann::json& data,
                           bool counted) {
  serial_ += 1;
  // nlohmann's object keeps its members sorted by key, which is the order
  // the records promise.
  const nlohmann::json row{
      {"data", data}, {"event", event}, {"serial", serial_}, {"session", session_}, {"us", micros_since(start_, at)}};
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of a
  // logging call.
  const std::string text = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (counted) bytes_ += text.size();
  TAVRIC_INFO(kReplayTarget, "native replay record", {"native_replay", text});
}

}  // namespace tavric_host::native_rtp_feedback
