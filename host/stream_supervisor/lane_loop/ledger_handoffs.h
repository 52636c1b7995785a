// The session ledger's pending hand-off marks as the lane's `HandoffMarks`:
// each unit write marks its bytes pending in the lane's ledger until the
// write settles (the guard drops with the write's outcome).
#pragma once

#include <memory>

#include "host/feedback/ledger_cell.h"
#include "host/stream_supervisor/lane_loop/unit_write.h"

namespace tavric_host::stream_supervisor::lane_loop {

std::shared_ptr<HandoffMarks> ledger_handoffs(feedback::SharedLedger ledger);

}  // namespace tavric_host::stream_supervisor::lane_loop
