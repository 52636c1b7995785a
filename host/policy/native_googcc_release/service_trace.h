// The release owner's flight recorder: the last 512 things it did (the
// controller's commands and responses, write batches, physical writes with
// their timing, normalized transport feedback of probe packets), and a frozen
// copy of them (a witness) whenever the controller reports a probe that
// ended badly: abandoned late, or an estimate that rejected the probe. The
// witnesses (the newest 8) and a summary are logged once, when the owner and
// its trace are dropped.
//
// Only with `TAVRIC_NATIVE_GOOGCC_TIMING` exactly "1" (`Trace::enabled`);
// used from the owner's task alone. Fixed memory: recording a row copies it
// into its slot. Times are the controller's clock in microseconds.
//
//   std::unique_ptr<Trace> trace = Trace::enabled();
//   if (trace) trace->response(output, submitted_us, finished_us);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "googcc/src/lib/response.h"

namespace tavric_host::native_googcc_release::service_trace {

inline constexpr std::size_t kRing = 512;
inline constexpr std::size_t kWitnesses = 8;

struct WriteRow {
  std::optional<std::uint64_t> wire_turn_begin, wire_turn_acquired;
  std::uint64_t begin = 0, end = 0, emission = 0;
  std::int64_t packet = 0;
  std::uint64_t released = 0, start_processed = 0, complete_processed = 0;
  std::optional<std::uint64_t> physical;
  std::uint64_t physical_complete = 0;
  std::optional<std::uint64_t> writer_returned;
  // The write bracket's poll timing as its own JSON object, when measured.
  std::optional<std::string> polls;
  std::optional<std::uint64_t> sequence;
  std::optional<std::int64_t> cluster;
};
struct CommandRow {
  std::uint64_t request = 0, processed = 0, returned = 0;
  std::uint8_t event = 0;
  std::uint64_t ready = 0;
  std::optional<std::int64_t> due;
};
struct BatchRow {
  std::uint64_t at = 0;
  bool begin = false;
  std::uint64_t ready = 0;
};
struct FeedbackRow {
  std::uint64_t processed = 0;
  std::int64_t feedback = 0, sequence = 0, cluster = 0, sent = 0;
  std::optional<std::int64_t> received;
  std::int64_t bytes = 0;
};
struct ResponseRow {
  std::optional<std::uint64_t> execution_cpu_ns, submitted, execution_finished;
  std::uint64_t processed = 0, observed = 0;
  std::uint8_t event = 0;
  std::uint64_t ready = 0, emissions = 0;
  std::optional<std::int64_t> due;
};
using Row = std::variant<WriteRow, CommandRow, BatchRow, FeedbackRow, ResponseRow>;

// {"kind":"Write",...}: the kind's name first, then its members in order.
std::string row_json(const Row& row);

struct Snapshot {
  std::vector<Row> rows;  // oldest first
  std::string reason;
  std::uint64_t trigger_us = 0;
  std::int64_t cluster = 0;
  std::uint64_t overwritten_rows = 0;
  std::uint64_t unknown = 0;
};

class Trace {
 public:
  // A new trace with the switch on, else none.
  static std::unique_ptr<Trace> enabled();
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // Writes the witnesses and the summary.
  ~Trace();

  void record(const Row& row);
  // The Response row and the probe packets' Feedback rows of one output,
  // and the witnesses it calls for.
  void response(const tavric_googcc::Response& output, std::optional<std::uint64_t> submitted_us,
                std::optional<std::uint64_t> finished_us);
  void freeze(std::uint64_t trigger_us, std::string reason, std::int64_t cluster);

  std::size_t row_count() const noexcept { return count_; }
  std::uint64_t overwritten_rows() const noexcept { return overwritten_; }
  std::uint64_t unknown() const noexcept { return unknown_; }
  std::uint64_t evicted_snapshots() const noexcept { return evicted_; }
  const std::deque<Snapshot>& witnesses() const noexcept { return witnesses_; }
  // The ring's rows, oldest first (what a witness freezes).
  std::vector<Row> rows() const;

 private:
  void feedback_rows(const nlohmann::json& feedback, std::uint64_t processed);
  void late_abandons(const nlohmann::json& transitions);
  void estimate_rejected(const nlohmann::json& events);

  std::optional<std::pair<std::int64_t, std::int64_t>> last_rejected_;
  std::array<Row, kRing> ring_{};
  std::size_t write_ = 0;
  std::size_t count_ = 0;
  std::uint64_t overwritten_ = 0;
  std::deque<Snapshot> witnesses_;
  std::uint64_t evicted_ = 0;
  std::uint64_t unknown_ = 0;
};

}  // namespace tavric_host::native_googcc_release::service_trace
