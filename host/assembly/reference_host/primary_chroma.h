// The 4:4:4 chroma lane ("Sharp text") of a reference session's primary:
// the capture's chroma units written beside the base lane by the session's
// chroma lane pump, while the viewer's switch is on (and the link permits
// it), until the primary lane's stop. The layer is optional: a chroma lane
// that fails leaves the picture going without it, and a new lane is opened
// the next time the viewer turns Sharp text on. Started without a lane (the
// data-channel primary, which opens none for a viewer that never asks), it
// opens its first when the viewer first turns Sharp text on.
//
//   auto sharp = SharpTextSwitch::create();  // set by the viewer's "chroma"
//   modes.primary = unsupervised_primary<WebWtCarrier>(
//       carrier, parts, primary_chroma<MixedCarrier::WebTransport, WtLaneWriter>({chains, book, sharp->live, ...}));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/chroma_lane_pump.h"
#include "host/capture/capture_mac/chain.h"
#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/stream_supervisor/chroma_delivery.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/sessions/media_session/unsupervised_primary.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::reference_host {

// The viewer's Sharp text switch as its chroma lane reads it: on or off, and
// how many times it was turned on, so a lane that failed opens again on the
// viewer's next enable however quickly it was turned off and on.
struct SharpTextSwitch {
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> enables = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set through the session's book, so a capacity measurement that counted
  // chroma starts again.
  void set(feedback::SessionFeedback& book, bool on) const {
    if (on) enables->fetch_add(1, std::memory_order_acq_rel);
    book.probe_topology().set_chroma_control(*live, on);
  }
};

struct PrimaryChromaParts {
  // Where the primary's chroma lane finds its capture chain.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains;
  // The session's feedback: the viewer's chroma recovery requests and the
  // stream's HEVC offer.
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // The viewer's "chroma" switch, and how many times it was turned on.
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<std::uint64_t>> enables = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The link's permit, written by the session's link estimator.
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

inline constexpr std::string_view kSharpTextTarget = "tavric_host::reference_host";
// How often a chroma lane waiting for the viewer's switch looks at it.
inline constexpr std::chrono::milliseconds kSwitchPoll{50};

inline std::uint64_t enables_of(const PrimaryChromaParts& parts) {
  return parts.enables ? parts.enables->load(std::memory_order_acquire) : 0;
}

// True once the viewer's switch (with the link's permit) is on and, given
// `after`, was turned on again since that count; false when the stop came
// first.
inline platform::runtime::Task<bool> sharp_text_asked(const PrimaryChromaParts& parts,
                                                      std::shared_ptr<stream_supervisor::StopSignal> stop,
                                                      std::optional<std::uint64_t> after) {
  namespace rt = platform::runtime;
  for (;;) {
    if (stop->is_set()) co_return false;
    const bool on = parts.live && parts.live->load(std::memory_order_acquire) &&
                    (!parts.permit || parts.permit->load(std::memory_order_acquire));
    if (on && (!after || enables_of(parts) > *after)) co_return true;
    auto waited = co_await rt::select_biased(stop->wait(), rt::sleep(kSwitchPoll));
    if (waited.index() == 0) co_return false;
  }
}

// The chroma lane from its first lane to the primary's stop: each lane the
// shared pump's, the units read from where the chain is when it opens; a
// lane that fails (or cannot be opened) is replaced on the viewer's next
// enable. True once the last lane closed definitively.
template <lane_pump::chroma_lane::MixedCarrier K, typename W>
platform::runtime::Task<bool> run_primary_chroma(PrimaryChromaParts parts, media_session::PrimaryChromaStart<W> start) {
  namespace ss = stream_supervisor;
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> recovery =
      parts.feedback ? parts.feedback->context().browser_recovery_book : nullptr;
  const host_control_facade::wt_session::ChromaLanePump<K> pump{parts.chains};
  std::optional<W> writer = std::move(start.writer);
  // None: the first lane opens once the viewer asks for Sharp text at all.
  std::optional<std::uint64_t> failed_at;
  platform::runtime::broadcast::Receiver<video_au::ChromaAu> units = std::move(start.units);
  for (;;) {
    if (!writer) {
      if (!start.open) co_return false;
      if (!co_await sharp_text_asked(parts, start.stop, failed_at)) co_return true;
      failed_at = enables_of(parts);
      auto opened = co_await ss::until_stopped(*start.stop, start.open());
      if (!opened) co_return true;
      if (!*opened) {
        TAVRIC_WARN(kSharpTextTarget,
                    "primary chroma lane could not be opened — the picture goes on; trying again when the viewer "
                    "next turns Sharp text on",
                    {"sid", start.lane.sid}, {"epoch", start.lane.epoch}, {"error", opened->error().text});
        continue;
      }
      writer.emplace(std::move(**opened));
      TAVRIC_INFO(kSharpTextTarget, "primary chroma lane opened", {"sid", start.lane.sid}, {"epoch", start.lane.epoch});
      // A unit encoded before the lane was there never goes out on it.
      units = units.resubscribe();
    }
    // Owned as each lane starts, not as the task does: a lane opened on the
    // viewer's enable may begin long after the task, and the capture's run
    // hands its chain the offer records only as it starts.
    own_chroma_offer(*parts.chains, start.lane.sid);
    platform::runtime::broadcast::Receiver<video_au::ChromaAu> next = units.resubscribe();
    ss::ChromaDelivery delivery{std::move(units), parts.live, parts.permit};
    W lane = std::move(*writer);
    writer.reset();
    // No gate: the primary lane holds no enhancement back, and capacity is
    // not probed here.
    auto delivering = ss::run_chroma_delivery(start.lane, std::move(lane), std::move(delivery), start.stop, nullptr,
                                              nullptr, recovery, parts.feedback, ss::ChromaObservation{}, pump);
    const ss::Result delivered = co_await std::move(delivering);
    if (delivered || start.stop->is_set() || !start.open) co_return delivered.has_value();
    failed_at = enables_of(parts);
    TAVRIC_INFO(kSharpTextTarget,
                "primary chroma lane failed — the picture goes on; a new lane opens when the viewer next turns Sharp "
                "text on",
                {"sid", start.lane.sid}, {"epoch", start.lane.epoch}, {"error", delivered.error().text});
    units = std::move(next);
  }
}

}  // namespace internal

template <lane_pump::chroma_lane::MixedCarrier K, typename W>
media_session::PrimaryChroma<W> primary_chroma(PrimaryChromaParts parts) {
  return [parts = std::move(parts)](media_session::PrimaryChromaStart<W> start) {
    return platform::runtime::spawn(internal::run_primary_chroma<K, W>(parts, std::move(start)));
  };
}

}  // namespace tavric_host::reference_host
