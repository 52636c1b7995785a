// Diagnostic rows of probe clusters leaving the prober (sent whole, too late,
// pushed out by newer ones). The controller session owns one sink and
// installs it for its thread; without one nothing is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavric_googcc::probe_transitions {

struct Row {
  std::string reason;
  int32_t cluster_id = 0;
  int64_t time_us = 0;
  int64_t next_probe_time_us = -1;  // -1 when infinite
  int64_t max_probe_delay_us = 0;
  int64_t send_bitrate_bps = 0;
  int32_t min_bytes = 0;
  int32_t sent_bytes = 0;
  int32_t min_probes = 0;
  int32_t sent_probes = 0;
};

struct Sink {
  static constexpr size_t kMaxRows = 8;
  static constexpr uint32_t kMaxTotal = 512;

  void Record(Row row);

  std::vector<Row> rows;
  uint32_t total = 0;
  uint32_t dropped = 0;
};

// The sink of the calling thread, or null.
Sink* Current();

// Installs `sink` for the calling thread for the guard's lifetime.
class ScopedSink {
 public:
  explicit ScopedSink(Sink* sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

}  // namespace tavric_googcc::probe_transitions
