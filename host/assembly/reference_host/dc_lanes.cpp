/*
 * Puts a thin wrapper in front of the supervised data-channel lanes: each start passes through
 * `RepairSetupLanes`, which may fill in `start.repair`, and then goes on to the wrapped factory.
 * The book is bound to the carrier before that factory exists, so no lane can start through it
 * unbound.
 */
#include "host/assembly/reference_host/dc_lanes.h"

#include <utility>

#include "host/assembly/reference_host/supervised_chroma.h"
#include "host/capture/capture_mac/chain.h"

namespace tavric_host::reference_host {

platform::runtime::Task<stream_supervisor::Result> RepairSetupLanes::start(stream_supervisor::ForwarderStart start) {
  if (!start.repair && start.subscription && start.subscription->source_gen != 0) {
    // With sid 1, source generation 42 and no `producer_chain`, this names chain 1 at generation
    // 42.
    start.repair =
        stream_supervisor::RepairSetup{.chain_id = start.subscription->producer_chain.value_or(start.ident.sid),
                                       .source_gen = start.subscription->source_gen};
  }
  return lanes_->start(std::move(start));
}

std::shared_ptr<stream_supervisor::ForwarderFactory> dc_session_lanes(
    const std::shared_ptr<const carrier_web_dc::WebRtcCarrier>& carrier,
    const std::shared_ptr<feedback::SessionFeedback>& book, std::shared_ptr<capture_mac::chain::ChainRegistry> chains) {
  carrier->bind_capacity_feedback(book);
  return std::make_shared<RepairSetupLanes>(
      supervised_lanes<forwarder::CarrierKind::DataChannel, lane_pump::chroma_lane::MixedCarrier::DataChannel>(
          carrier, book, std::move(chains)));
}

}  // namespace tavric_host::reference_host
