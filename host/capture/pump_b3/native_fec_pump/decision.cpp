/*
 * Writes FEC decisions to the debug log through one recorder shared by the process, and falls
 * silent after a fixed number of them.
 */
#include "host/capture/pump_b3/native_fec_pump/decision.h"

#include "platform/log/log.h"

namespace tavric_host::pump_b3::native_fec_pump {
namespace {

constexpr std::string_view kFecTarget = "tavric_host::pump_b3::native_fec_pump";

DecisionRecorder& process_records() {
  static DecisionRecorder records;
  return records;
}

}  // namespace

void DecisionRecorder::record(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason,
                              std::uint64_t value, std::uint64_t limit) {
  static constexpr platform::log::Callsite kSite{kFecTarget, platform::log::Level::debug};
  // Checked ahead of the counter, so calls made while debug logging is off use up no serials.
  if (!interest_.enabled(kSite)) return;
  std::uint64_t serial = records_.load(std::memory_order_relaxed);
  do {
    // Serials 0 to kDecisionRecords - 1 log a decision, and kDecisionRecords itself logs the
    // exhaustion line once. The counter then rests one above the limit, so it can't wrap and start
    // again.
    if (serial > kDecisionRecords) return;
  } while (!records_.compare_exchange_weak(serial, serial + 1, std::memory_order_relaxed));
  if (serial == kDecisionRecords) {
    TAVRIC_DEBUG(kFecTarget, "FEC decision recording exhausted");
    return;
  }
  TAVRIC_DEBUG(kFecTarget, "FEC decision", {"serial", serial}, {"fid", fid}, {"key", key}, {"stage", stage},
               {"reason", reason}, {"value", value}, {"limit", limit});
}

void decision(std::uint32_t fid, bool key, std::string_view stage, std::string_view reason, std::uint64_t value,
              std::uint64_t limit) {
  process_records().record(fid, key, stage, reason, value, limit);
}

}  // namespace tavric_host::pump_b3::native_fec_pump
