// The chroma lane pump of a viewer session, in either host mode: a stream's
// 4:4:4 chroma units written by the zero-copy chroma lane on a lane of the
// carrier's kind, the stream's capture chain asked for its chroma keys, its
// HEVC offer read from the session's feedback, and mixed-chroma units booked
// as that carrier's capacity.
//
//   const ChromaLanePump<lane_pump::chroma_lane::MixedCarrier::WebTransport> pump{chains};
//   Result r = co_await run_chroma_delivery(ident, std::move(writer), std::move(source), stop, gate, ..., pump);
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chroma_au.h"
#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/chroma_lane_run.h"
#include "host/lanes/stream_supervisor/chroma_delivery.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/lanes/stream_supervisor/wt_chroma_observed.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session {

template <lane_pump::chroma_lane::MixedCarrier Carrier>
struct ChromaLanePump {
  // The host's capture chains, where a stream's chroma lane finds its chain.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains;

  template <typename W>
  platform::runtime::Task<bool> operator()(stream_supervisor::ChromaPumpRun<W> run) const {
    namespace cl = lane_pump::chroma_lane;
    namespace ss = stream_supervisor;
    std::optional<cl::MixedChroma> mixed;
    if (run.mixed && run.mixed->feedback) mixed = cl::MixedChroma{.hub = run.mixed->feedback, .carrier = Carrier};
    std::shared_ptr<capture_mac::chain::CaptureChain> chain = chains->chain(run.ident.sid);
    cl::ChromaLaneRun<ss::WtChromaObserved<W>, capture_mac::chain::CaptureChain, ss::LaneGate, ss::StopSignal,
                      capture_mac::ChromaAu>
        lane{.ident = std::move(run.ident),
             .writer = std::move(run.writer),
             .mixed = std::move(mixed),
             .units = std::move(run.chroma),
             .live = std::move(run.live),
             .permit = std::move(run.permit),
             .failure = std::move(run.failure),
             .stop = std::move(run.stop),
             .gate = std::move(run.gate),
             .recovery = std::move(run.browser_book),
             .chain = std::move(chain),
             .offers = {.offers = run.feedback ? run.feedback->context().chroma_offers : nullptr,
                        .allocations = run.feedback ? run.feedback->quality_requests().allocations() : nullptr}};
    auto running = cl::run_b3_zerocopy_chroma_mac(std::move(lane));
    co_return co_await std::move(running);
  }
};

}  // namespace tavric_host::host_control_facade::wt_session
