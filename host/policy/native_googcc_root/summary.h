// The always-on account of one native session's congestion-controller
// replies: a rate-control row at most once per second of controller time,
// with the controller's own rate-control diagnostics, and an owner summary
// row every two seconds with queue, write, feedback and byte counters, the
// probes the controller closed, and the send ledger's padding: written,
// acknowledged by the viewer's transport-wide feedback, reported lost.
//
//   Summary summary(media_ssrc);
//   summary.observe(configure_reply);
//   for (const auto& reply : replies)
//     if (summary.observe(reply)) summary.emit(false);
//   // dropping it writes the final row
//
// Single owner (the coordinator's task); nothing here fails, counters
// saturate and odd diagnostics print as their JSON text or "none".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "googcc/src/lib/response.h"

namespace tavric_host::native_googcc_root {

inline constexpr std::uint64_t kRateControlRowUs = 1'000'000;
inline constexpr std::uint64_t kSummaryRowUs = 2'000'000;

class Summary {
 public:
  // The process-wide source-reservation counters, read at each row.
  using ProcessCounts = std::function<std::string()>;
  // The send ledger's padding packets (class filler), read at each row.
  struct Filler {
    std::uint64_t written = 0, acked = 0, lost = 0;
  };
  using FillerCounts = std::function<Filler()>;

  explicit Summary(std::uint32_t media_ssrc, ProcessCounts counts = {});
  Summary(Summary&& other) noexcept;
  Summary& operator=(Summary&&) = delete;
  Summary(const Summary&) = delete;
  ~Summary();

  // True when an owner summary row is due.
  bool observe(const tavric_googcc::Response& response);
  void emit(bool final_row);
  // The coordinator's inbox high-water mark, written in every owner row.
  void set_inbox_high_water(std::shared_ptr<const std::atomic<std::size_t>> cell) {
    inbox_high_water_ = std::move(cell);
  }
  void set_filler_counts(FillerCounts counts) { filler_ = std::move(counts); }

  std::uint64_t peak_queue_bytes() const { return peak_queue_bytes_; }
  std::uint64_t peak_feedback_processing_us() const { return peak_feedback_processing_us_; }
  std::uint64_t accepted_reports() const { return accepted_reports_; }
  std::uint64_t deferred_attempts() const { return deferred_attempts_; }
  const std::array<std::uint64_t, 6>& physical_bytes_by_class() const { return physical_bytes_by_class_; }
  const std::optional<std::uint64_t>& inflight_bytes() const { return inflight_bytes_; }
  std::uint64_t probes_complete() const { return probes_complete_; }
  std::uint64_t probes_aborted() const { return probes_aborted_; }

 private:
  void rate_control_row(const tavric_googcc::Response& response);

  bool live_ = true;
  std::uint32_t media_ssrc_;
  ProcessCounts counts_;
  std::shared_ptr<const std::atomic<std::size_t>> inbox_high_water_;
  FillerCounts filler_;
  std::uint64_t probes_complete_ = 0, probes_aborted_ = 0;
  std::uint64_t time_us_ = 0, encoder_bps_ = 0, pacer_bps_ = 0;
  std::uint64_t queue_bytes_ = 0, peak_queue_bytes_ = 0, pending_writes_ = 0;
  std::uint64_t accepted_reports_ = 0, deferred_attempts_ = 0, peak_feedback_processing_us_ = 0;
  std::optional<std::uint64_t> controller_feedback_calls_, controller_sent_calls_, inflight_bytes_;
  std::array<std::uint64_t, 6> physical_bytes_by_class_{};
  std::optional<std::uint64_t> last_rate_control_us_;
  std::uint64_t last_summary_us_ = 0;
};

// A diagnostics member as a row prints it: a JSON string as its content, any
// other value as its JSON text, a missing key or null as "none".
std::string diagnostic_text(const tavric_googcc::Response& response, const char* key);
// A diagnostics member that is an unsigned number; none otherwise.
std::optional<std::uint64_t> diagnostic_u64(const tavric_googcc::Response& response, const char* key);

}  // namespace tavric_host::native_googcc_root
