// The lane forwarder of one reference session's stream on its carrier: the
// stream's base lane written by the lane loop over the session's feedback
// book, and, when the forwarder set attached the primary's 4:4:4 chroma
// units, its chroma lane through `pump`. The primary stream is served by the
// same forwarder as every extra stream. A data-channel lane asks for chunk
// repair when its start carries a repair set-up, as an actor session's lane
// does (`forwarder::started_inputs`).
//
//   auto lanes = std::make_shared<CarrierLanes<forwarder::CarrierKind::WebTransport, WebWtCarrier, Pump>>(
//       carrier, book, pump);
//   LaneModeParts parts{.lanes = lanes, ...};
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/forwarder/started_inputs.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/carrier/media_carrier.h"
#include "platform/runtime/task.h"

namespace tavric_host::media_session {

template <forwarder::CarrierKind Kind, carrier::MediaCarrier C, stream_supervisor::ChromaPump<typename C::UniWriter> P>
class CarrierLanes final : public stream_supervisor::ForwarderFactory {
 public:
  CarrierLanes(std::shared_ptr<const C> carrier, std::shared_ptr<feedback::SessionFeedback> book, P pump)
      : carrier_(std::move(carrier)), book_(std::move(book)), pump_(std::move(pump)) {}

  platform::runtime::Task<stream_supervisor::Result> start(stream_supervisor::ForwarderStart start) override {
    return run(carrier_, book_, pump_, std::move(start));
  }

 private:
  static platform::runtime::Task<stream_supervisor::Result> run(std::shared_ptr<const C> carrier,
                                                                std::shared_ptr<feedback::SessionFeedback> book, P pump,
                                                                stream_supervisor::ForwarderStart start) {
    if (!start.subscription) {
      co_return stream_supervisor::fail("stream " + std::to_string(start.ident.sid) + " has no access units");
    }
    forwarder::SecondaryInputs<C> in = forwarder::started_inputs<Kind>(std::move(carrier), std::move(start), book);
    const forwarder::LaneLoopBody<typename C::UniWriter> body{};
    auto forwarding = forwarder::run_secondary_forwarder_with_gate<Kind>(std::move(in), body, std::move(pump));
    co_return co_await std::move(forwarding);
  }

  std::shared_ptr<const C> carrier_;
  std::shared_ptr<feedback::SessionFeedback> book_;
  P pump_;
};

}  // namespace tavric_host::media_session
