// Why a session's push writer stopped, filled in by the writer as it stops
// and read by the control task when the writer's branch ends the race: a
// failed write (and the lane's error kind) or a source that closed.
//
//   auto end = std::make_shared<PushEnd>();
//   PushInputs in{..., .end = end};  branches.push_end = end;
//   if (end->cause == PushEnd::Cause::write_failed) ... ask whether the viewer left
//
// The carriers give every failed control-stream write the same kind
// (broken_pipe), whatever closed it, so the record cannot tell a viewer's
// close from another failure by itself: the control task asks the viewer's
// side of the stream. The writer runs as a branch of the control task's race,
// so the record is written and read on one task.
#pragma once

#include <cstdint>
#include <string>

#include "host/media/carrier/lane_io.h"

namespace tavric_host::control {

struct PushEnd {
  enum class Cause : std::uint8_t {
    running,
    write_failed,
    // The ladder watch closed, or an actor reply route closed unanswered or
    // answered a reply that could not be framed.
    source_closed,
  };
  Cause cause = Cause::running;
  // Of the failed write: its kind and the lane's own words.
  carrier::IoErrorKind kind = carrier::IoErrorKind::other;
  std::string error;
};

}  // namespace tavric_host::control
