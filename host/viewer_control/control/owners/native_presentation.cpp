#include "host/viewer_control/control/owners/native_presentation.h"

#include "platform/runtime/clock.h"

namespace tavric_host::control::owners {

void LedgerPresentation::presented(std::uint32_t rtp_ts) { ledger_->presented(rtp_ts, platform::runtime::now()); }

void LedgerPresentation::ready(std::uint32_t version, std::string_view binding) {
  ledger_->protocol()->ready(version, binding, platform::runtime::now());
}

void LedgerPresentation::report(const native_present::PresentationReport& report) {
  ledger_->report(report, platform::runtime::now());
}

}  // namespace tavric_host::control::owners
