/*
 * Turns a protection decision into one DEBUG row, numbered from a shared line budget. The free
 * function builds a fresh recorder on the process's budget for each call, so the count carries
 * over between calls.
 */
#include "host/lanes/lane_pump/native_fec_pump/decision.h"

#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_fec_pump {
namespace {

constexpr std::string_view kFecTarget = "tavric_host::pump_b3::native_fec_pump";

}  // namespace

void DecisionRecorder::record(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason,
                              std::uint64_t value, std::uint64_t limit) {
  static constexpr platform::log::Callsite kSite{kFecTarget, platform::log::Level::debug};
  // Asked before the budget is touched, so a filtered-out decision uses up no serial.
  if (!interest_.enabled(kSite)) return;
  // The budget's rows and one more that says it is spent.
  const auto taken = rows_->take(kDecisionRecords + 1);
  if (!taken) return;
  const std::uint64_t serial = *taken;
  // Rows carry serials 0 to 8,191; whoever takes 8,192 writes the notice instead, and later
  // callers stop at the empty take above.
  if (serial == kDecisionRecords) {
    TAVRIC_DEBUG(kFecTarget, "FEC decision recording exhausted");
    return;
  }
  TAVRIC_DEBUG(kFecTarget, "FEC decision", {"serial", serial}, {"fid", fid}, {"key", key}, {"stage", stage},
               {"reason", reason}, {"value", value}, {"limit", limit});
}

void decision(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason, std::uint64_t value,
              std::uint64_t limit) {
  // Counted in the process log's budget; the filter is decided afresh.
  DecisionRecorder(logging::process_budget(logging::Budget::fec_decisions))
      .record(fid, key, stage, reason, value, limit);
}

}  // namespace tavric_host::lane_pump::native_fec_pump
