// The 4:4:4 chroma lane of a supervised reference session's primary, on
// either carrier: the forwarder set's chroma delivery written by the shared
// chroma lane pump once the primary's chroma offer record has an owner, and
// the carrier's multistream wire the set's chroma decision latches (the
// chroma lane travels beside the primary only on the single-stream wire).
//
//   modes.lanes = supervised_lanes<CarrierKind::DataChannel, MixedCarrier::DataChannel>(carrier, book, chains);
//   modes.chroma = ChromaConfig{.live = ..., .permit = ..., .caps = ...,
//                               .wire = std::make_shared<CarrierWire<WebRtcCarrier>>(carrier)};
#pragma once

#include <memory>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/chroma_lane_pump.h"
#include "host/assembly/reference_host/primary_chroma.h"
#include "host/capture/capture_mac/chain.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/stream_supervisor/chroma_delivery.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/sessions/media_session/carrier_lanes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/task.h"

namespace tavric_host::reference_host {

// Named, not in an anonymous namespace: the lane templates' coroutine frames
// hold it.
template <lane_pump::chroma_lane::MixedCarrier Carrier>
struct SupervisedChromaPump {
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains;
  template <typename W>
  platform::runtime::Task<bool> operator()(stream_supervisor::ChromaPumpRun<W> run) const {
    own_chroma_offer(*chains, run.ident.sid);
    const host_control_facade::wt_session::ChromaLanePump<Carrier> pump{chains};
    auto pumping = pump(std::move(run));
    co_return co_await std::move(pumping);
  }
};

// Each stream's lane forwarder on the session's carrier of kind `Kind`, the
// primary's chroma lane written by the pump above.
template <forwarder::CarrierKind Kind, lane_pump::chroma_lane::MixedCarrier Mixed, typename C>
std::shared_ptr<stream_supervisor::ForwarderFactory> supervised_lanes(
    std::shared_ptr<const C> carrier, std::shared_ptr<feedback::SessionFeedback> book,
    std::shared_ptr<capture_mac::chain::ChainRegistry> chains) {
  return std::make_shared<media_session::CarrierLanes<Kind, C, SupervisedChromaPump<Mixed>>>(
      std::move(carrier), std::move(book), SupervisedChromaPump<Mixed>{std::move(chains)});
}

// The carrier's multistream wire (every copy of the carrier shares it).
template <typename C>
class CarrierWire final : public stream_supervisor::WireNegotiation {
 public:
  explicit CarrierWire(std::shared_ptr<const C> carrier) : carrier_(std::move(carrier)) {}
  bool latch_multistream() override { return carrier_->wire_negotiation().latch(); }

 private:
  std::shared_ptr<const C> carrier_;
};

}  // namespace tavric_host::reference_host
