// Diagnostic rows of failed probe estimates. The controller session owns one
// sink and installs it for its thread; without one nothing is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavric_googcc::probe_estimates {

struct Row {
  std::string outcome;
  int32_t cluster_id = 0;
  int32_t num_probes = 0;
  int64_t first_send_us = -1;  // infinite times are -1
  int64_t last_send_us = -1;
  int64_t first_receive_us = -1;
  int64_t last_receive_us = -1;
  int64_t first_send_seq = -1;
  int64_t last_send_seq = -1;
  int64_t first_receive_seq = -1;
  int64_t last_receive_seq = -1;
  int64_t size_total = 0;
  int64_t size_last_send = 0;
  int64_t size_first_receive = 0;
  int64_t send_rate_bps = 0;
  int64_t receive_rate_bps = 0;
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

}  // namespace tavric_googcc::probe_estimates
