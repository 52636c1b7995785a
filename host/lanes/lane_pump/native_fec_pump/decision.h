// The record of the native pump's FlexFEC protection decisions: every
// admission, owner check, parity entry and completion may log one DEBUG
// "FEC decision" row (serial, fid, key, stage, reason, value, limit), at
// most 8,192 per process over all sessions; the next logs "FEC decision
// recording exhausted" once and later ones nothing. Nothing is counted
// while this module's DEBUG events are filtered out.
//
//   native_fec_pump::decision(fid, key, "entry", "wire-or-credit", credit, parity_bytes);
#pragma once

#include <cstdint>
#include <string_view>

#include "host/platform/logging/log_budget.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_fec_pump {

inline constexpr std::uint64_t kDecisionRecords = 8192;

// A budget of decision rows, its own or one of the process log's budgets;
// the process has one (`decision`).
class DecisionRecorder {
 public:
  DecisionRecorder() = default;
  explicit DecisionRecorder(tavric_host::logging::LineBudget& rows) : rows_(&rows) {}
  DecisionRecorder(const DecisionRecorder&) = delete;
  DecisionRecorder& operator=(const DecisionRecorder&) = delete;

  void record(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason, std::uint64_t value,
              std::uint64_t limit);
  std::uint64_t taken() const noexcept { return rows_->used(); }

 private:
  tavric_host::logging::LineBudget own_;
  tavric_host::logging::LineBudget* rows_ = &own_;
  platform::log::Interest interest_;  // this module's DEBUG filter, decided once per filter change
};

void decision(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason, std::uint64_t value,
              std::uint64_t limit);

}  // namespace tavric_host::lane_pump::native_fec_pump
