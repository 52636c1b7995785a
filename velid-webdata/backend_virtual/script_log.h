// The per-run log sink a handler may write to through its call context. No
// source of this system writes to it; what it still does is count, and at
// the end of the run report once, as a warning, how many records it dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "velid-webdata/backend_virtual/metrics.h"
#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_user::script_log {

// Who runs: the handler's name, the request it serves and its kind.
struct Origin {
  velid_webdata_ir::shared_str::SharedStr handler;
  std::optional<velid_webdata_ir::shared_str::SharedStr> request_id;
  metrics::HandlerKind kind = metrics::HandlerKind::VirtualSource;
};

// The five bounds a sink is set up with: record bytes, fields per record,
// bytes per field, records per run and records per second.
struct LogLimits {
  std::uint32_t record_bytes = 4096;
  std::uint32_t fields = 16;
  std::uint32_t field_bytes = 64;
  std::uint32_t records = 1024;
  std::uint32_t rate = 100;
  friend bool operator==(const LogLimits&, const LogLimits&) = default;
};

struct Counters {
  std::uint32_t seq = 0;
  std::uint32_t dropped = 0;
  std::uint32_t third = 0;
};

class LogSink {
 public:
  LogSink(LogLimits limits, metrics::ScriptMetrics& metrics, Origin origin)
      : limits_(limits), metrics_(&metrics), origin_(std::move(origin)) {}

  const LogLimits& limits() const { return limits_; }
  const Origin& origin() const { return origin_; }
  // Counts one record written, or dropped once the run's record bound is met.
  void record();

  // The counters; one warning when records were dropped.
  Counters finish() &&;

 private:
  LogLimits limits_;
  metrics::ScriptMetrics* metrics_;
  Origin origin_;
  Counters counters_;
};

// The trace and span ids of the current span as hexadecimal texts; the
// engine keeps no span context, so both are empty.
std::pair<std::string, std::string> current_ids();

}  // namespace velid_webdata_user::script_log
