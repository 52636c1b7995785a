#include "host/viewer_feedback/dc_repair/lane_outage.h"

namespace tavric_host::dc_repair {

void LaneOutage::clear() const { lock()->clear(); }

bool LaneOutage::outage_pending() const { return lock()->pending(); }

void LaneOutage::outage_key_handing(std::uint32_t fid) { lock()->key_handing(fid); }

void LaneOutage::outage_key_accepted(platform::runtime::Instant deadline) { lock()->key_accepted(deadline); }

void LaneOutage::outage_key_result(std::uint32_t fid, bool delivered) {
  const platform::runtime::Instant now = now_();
  lock()->key_result(fid, delivered, now);
}

std::optional<OutageKeyEvidence> LaneOutage::outage_key_evidence() const { return lock()->key_evidence(); }

}  // namespace tavric_host::dc_repair
