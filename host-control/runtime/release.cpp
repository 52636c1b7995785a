/*
 * Flattens staged decisions into one list of owed outcomes, leaving the decisions untouched;
 * within a decision, receipts come before catalog deliveries, and no decisions give an empty list.
 */
#include "host-control/runtime/release.h"

namespace tavric_host_control::runtime::release {

std::vector<diagnostics::OwedOutcomeRecord> receipts_of(const std::vector<StagedDecision>& decisions) {
  using Kind = diagnostics::OwedOutcomeRecord::Kind;
  std::vector<diagnostics::OwedOutcomeRecord> records;
  for (const auto& staged : decisions) {
    for (const auto& [target, receipt] : staged.decision.receipts) {
      records.push_back({Kind::Receipt, target, receipt.kind, "staged internal receipt"});
    }
    for (const auto& delivery : staged.decision.catalog_deliveries) {
      // A delivery has no receipt class, so that field stays empty.
      records.push_back({Kind::CatalogDelivery, delivery.target, std::nullopt, "staged catalog delivery"});
    }
  }
  return records;
}

}  // namespace tavric_host_control::runtime::release
