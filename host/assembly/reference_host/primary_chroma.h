// The 4:4:4 chroma lane ("Sharp text") of a reference session's primary:
// the capture's chroma units written beside the base lane by the session's
// chroma lane pump, while the viewer's switch is on (and the link permits
// it), until the primary lane's stop. The layer is optional: a chroma lane
// that fails leaves the picture going without it.
//
//   auto live = std::make_shared<std::atomic<bool>>(false);  // the viewer's "chroma" switch
//   modes.primary = unsupervised_primary<WebWtCarrier>(
//       carrier, parts, primary_chroma<MixedCarrier::WebTransport, WtLaneWriter>({chains, book, live}));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/chroma_lane_pump.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/lane_pump/chroma_lane.h"
#include "host/lanes/stream_supervisor/chroma_delivery.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/sessions/media_session/unsupervised_primary.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/task.h"

namespace tavric_host::reference_host {

struct PrimaryChromaParts {
  // Where the primary's chroma lane finds its capture chain.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains;
  // The session's feedback: the viewer's chroma recovery requests and the
  // stream's HEVC offer.
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // The viewer's "chroma" switch.
  std::shared_ptr<std::atomic<bool>> live;
  // The link's permit; this host's sessions run no link estimator to
  // withdraw it.
  std::shared_ptr<std::atomic<bool>> permit = std::make_shared<std::atomic<bool>>(true);
};

// The chain's chroma encoder skips a stream whose chroma offer record has
// no owner; in actor mode the chain ladder begins it, and this host runs
// none, so the stream's chroma lane begins it.
inline void own_chroma_offer(capture_mac::chain::ChainRegistry& chains, std::uint32_t sid) {
  const std::shared_ptr<capture_mac::chain::CaptureChain> chain = chains.chain(sid);
  const std::shared_ptr<adaptive::ChromaOfferRegistry> offers = chain ? chain->chroma_offers() : nullptr;
  if (offers && !offers->owner(sid)) (void)offers->begin_owner(sid);
}

namespace internal {

template <lane_pump::chroma_lane::MixedCarrier K, typename W>
platform::runtime::Task<bool> run_primary_chroma(PrimaryChromaParts parts, media_session::PrimaryChromaStart<W> start) {
  namespace ss = stream_supervisor;
  own_chroma_offer(*parts.chains, start.lane.sid);
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> recovery =
      parts.feedback ? parts.feedback->context().browser_recovery_book : nullptr;
  ss::ChromaDelivery delivery{std::move(start.units), parts.live, parts.permit};
  const host_control_facade::wt_session::ChromaLanePump<K> pump{parts.chains};
  // No gate: the primary lane holds no enhancement back, and capacity is
  // not probed here.
  auto delivering =
      ss::run_chroma_delivery(start.lane, std::move(start.writer), std::move(delivery), start.stop, nullptr, nullptr,
                              std::move(recovery), parts.feedback, ss::ChromaObservation{}, pump);
  const ss::Result delivered = co_await std::move(delivering);
  co_return delivered.has_value();
}

}  // namespace internal

template <lane_pump::chroma_lane::MixedCarrier K, typename W>
media_session::PrimaryChroma<W> primary_chroma(PrimaryChromaParts parts) {
  return [parts = std::move(parts)](media_session::PrimaryChromaStart<W> start) {
    return platform::runtime::spawn(internal::run_primary_chroma<K, W>(parts, std::move(start)));
  };
}

}  // namespace tavric_host::reference_host
