// The planned media write of the lane pumps is the carrier's: one definition,
// named here for the pumps' code.
#pragma once

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/media/carrier/media_write.h"

namespace tavric_host::lane_pump {

using carrier::AbandonWrite;
using carrier::MediaWritePause;
using carrier::MediaWritePlan;

}  // namespace tavric_host::lane_pump
