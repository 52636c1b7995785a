#include "host/viewer_feedback/dc_outage/request_hole.h"

namespace tavric_host::dc_outage {

RequestHole RequestHole::clone() const {
  RequestHole copy;
  copy.session.assign(session);
  copy.clock.assign(clock);
  copy.lane_inc.assign(lane_inc);
  copy.source_gen.assign(source_gen);
  copy.wire_gen.assign(wire_gen);
  copy.seq = seq;
  return copy;
}

}  // namespace tavric_host::dc_outage
