// The session ledger's pending hand-off marks as the lane's `HandoffMarks`:
// each unit write marks its bytes pending in the lane's ledger until the
// write settles (the guard drops with the write's outcome).
#pragma once

#include <memory>

#include "host/lanes/lane_loop/unit_write.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

std::shared_ptr<HandoffMarks> ledger_handoffs(feedback::SharedLedger ledger);

}  // namespace tavric_host::lane_loop
