// A lane's byte ledger as its data-channel repair handle reads it: the
// frames the viewer acknowledged, the ledger's repair revision and whether a
// handed unit is still booked. The view holds the ledger weakly, so a handle
// that outlives its lane finds the ledger gone.
//
//   auto handle = dc_repair::LaneHandle::create(
//       {.identity = id, .ledger = repair_ledger_view(hub->ledger_for(sid, epoch)), .recovery = recovery});
#pragma once

#include <memory>

#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"

namespace tavric_host::feedback {

std::shared_ptr<dc_repair::LedgerView> repair_ledger_view(const SharedLedger& ledger);

}  // namespace tavric_host::feedback
