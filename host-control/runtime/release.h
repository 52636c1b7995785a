// What releasing (or suppressing) staged decisions answers besides their
// replies: every internal receipt, with its class, and every catalog
// delivery, decision by decision in commit order. The settler fires these
// when it releases the decisions and answers them withheld when it
// suppresses them; its retirement plan retires the same targets.
#pragma once

#include <vector>

#include "host-control/runtime/diagnostics.h"
#include "host-control/runtime/settle.h"

namespace tavric_host_control::runtime::release {

std::vector<diagnostics::OwedOutcomeRecord> receipts_of(const std::vector<StagedDecision>& decisions);

}  // namespace tavric_host_control::runtime::release
