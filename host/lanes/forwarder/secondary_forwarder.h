// The forwarder that carries one subscribed stream to the viewer over the
// session's media carrier: it opens the stream's base lane (and its chroma
// lane when the stream's 4:4:4 enhancement travels on a lane of its own),
// answers the optional start-up reply, derives the lane's switches from the
// carrier and the environment, registers stream 0's capacity lane with the
// feedback book, and runs the lane, beside the chroma delivery when there is
// one, until both are done.
//
// The forwarder is generic over the carrier and exists once per carrier kind
// (data channels, WebTransport); the lane body and the chroma lane pump are
// given by the caller, so the same forwarder runs the production lane loop
// or a test's lane.
//
//   Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(
//       std::move(inputs), lane_body, chroma_pump);
//
// Failures: a base lane that does not open ends the forwarder at once ("base
// lane open failed: ..."); a chroma lane that does not open keeps the base
// lane until the owner stops the forwarder, then shuts it down and ends with
// "chroma lane open failed: ...". With a chroma lane, the base lane ending
// sets the forwarder's stop so the chroma lane closes too; the lane's error
// wins over the chroma delivery's. A chroma lane that fails on its own is
// opened again, once chroma is enabled, and never ends the base lane (the
// 4:4:4 layer is optional);
// one that ends cleanly on its own (its chain's units ended) ends both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/stream_supervisor/chroma_delivery.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/kept_task.h"
#include "host/lanes/stream_supervisor/lane_close.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::forwarder {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

enum class CarrierKind : std::uint8_t { DataChannel, WebTransport };

using lane_loop::LaneSwitches;

// What the forwarder is started with (all of it moves into the forwarder).
template <carrier::MediaCarrier C>
struct SecondaryInputs {
  std::shared_ptr<const C> carrier;
  wire::StreamIdent ident;
  platform::runtime::broadcast::Receiver<video_au::BaseAu> base;
  std::shared_ptr<StopSignal> stop;  // the owner triggers it to stop this forwarder
  feedback::SharedLedger ledger;
  std::shared_ptr<LaneGate> gate;
  std::uint64_t expected_source_gen = 0;  // 0: any
  // The data-channel carrier's chunk repair of the lane: wanted, and the
  // source generation of the capture chain whose units the lane carries.
  bool chunk_repair = false;
  std::uint64_t repair_source_gen = 0;
  std::optional<ChromaDelivery> chroma;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  std::optional<LaneOpenedSender> opened;
  std::uint64_t recovery_lane_tag = 0;
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_book;
};

// What the lane body runs with.
template <typename W>
struct SecondaryLane {
  W writer;
  wire::StreamIdent ident;
  platform::runtime::broadcast::Receiver<video_au::BaseAu> base;
  std::shared_ptr<StopSignal> stop;
  feedback::SharedLedger ledger;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // Only stream 0's registered capacity lane has one.
  std::shared_ptr<feedback::SessionFeedback> capacity_feedback;
  std::shared_ptr<LaneGate> gate;
  std::uint64_t expected_source_gen = 0;
  std::shared_ptr<EnhancementHold> hold;  // with a chroma lane
  LaneSwitches switches;
  std::uint64_t recovery_lane_tag = 0;
};

template <typename L, typename W>
concept LaneBody = requires(L& l, SecondaryLane<W> lane) {
  { l(std::move(lane)) } -> std::same_as<platform::runtime::Task<Result>>;
};

// The lane's switches and capacity registration, as derived from the
// carrier and the environment when a forwarder starts.
struct Derived {
  LaneSwitches switches;
  bool single_mixed = false;       // WebTransport single-stream mixed tracking
  bool single_diagnostic = false;  // WebTransport single-stream diagnostic probing
  bool probe() const noexcept { return switches.dc_probe || switches.frame_probe || single_mixed || single_diagnostic; }
  // The chroma delivery's observation flags.
  ChromaObservation chroma_observation() const noexcept {
    return {switches.dc_probe, switches.frame_probe, single_mixed || single_diagnostic};
  }
};

// The carrier's answers the switches are derived from.
struct CarrierFacts {
  bool dc_partial_probe_lane = false;
  bool frame_streams = false;  // key writes abandon older units
  bool single_stream_probe_lane = false;
  std::optional<bool> multistream_latched;
};

// Reads TAVRIC_RTC_PARTIAL, TAVRIC_DC_CAPACITY_PROBE (data channels) or
// TAVRIC_WT_FRAME_CAPACITY_PROBE (only while the multistream wire is latched
// on), TAVRIC_WT_SINGLE_MIXED_CAPACITY and TAVRIC_WT_PROBE_DIAG (only on
// single-stream probe lanes) at each call; TAVRIC_WT_CAPACITY_PROBE once per
// process.
Derived derive_switches(CarrierKind kind, const CarrierFacts& facts);

template <carrier::MediaCarrier C>
CarrierFacts carrier_facts(CarrierKind kind, const C& c) {
  CarrierFacts f;
  if (kind == CarrierKind::DataChannel) {
    f.dc_partial_probe_lane = c.dc_partial_probe_lane();
  } else {
    f.frame_streams = c.key_write_abandons_older_units();
    f.single_stream_probe_lane = c.wt_single_stream_probe_lane();
    f.multistream_latched = c.multistream_latched();
  }
  return f;
}

// Marks an extra stream failed at its confirmation generation and, when it
// did, logs it and republishes `workspace` to the control observers.
// Nothing without a generation.
void publish_secondary_failed(workspace_gen::WorkspaceGeneration& workspace, std::uint32_t sid,
                              std::optional<std::uint32_t> confirm_gen, std::string_view reason);

namespace internal {

inline void answer(std::optional<LaneOpenedSender>& opened, LaneOpened value) {
  if (opened) (void)std::exchange(opened, std::nullopt)->send(std::move(value));
}

// Runs both halves on this task; whichever ends first sets the stop so the
// other ends too. The lane's error wins.
inline platform::runtime::Task<Result> run_halves(platform::runtime::Task<Result> lane,
                                                  platform::runtime::Task<Result> chroma,
                                                  std::shared_ptr<StopSignal> stop) {
  auto kept_lane = keep(std::move(lane));
  auto kept_chroma = keep(std::move(chroma));
  auto first = co_await platform::runtime::select_random(kept_lane, kept_chroma);
  Result lane_end;
  Result chroma_end;
  if (first.index() == 0) {
    lane_end = kept_value(std::get<0>(std::move(first)));
    stop->trigger();
    chroma_end = kept_value(co_await kept_chroma);
  } else {
    chroma_end = kept_value(std::get<1>(std::move(first)));
    stop->trigger();
    lane_end = kept_value(co_await kept_lane);
  }
  if (!lane_end) co_return lane_end;
  co_return chroma_end;
}

// The chroma half's steps when its lane fails on its own (a unit's write
// that a narrow link did not take in time): it is opened again after a
// pause, on a fresh lane that starts with its INIT and a key, and the base
// lane goes on meanwhile. The first pause outlasts a pass of the link
// estimator (5 s), so a link the failure showed narrow is judged again, and
// the chroma withdrawn by rate, before the new lane may ask for a key the
// link cannot carry; each failure in a row doubles it, up to
// `kChromaReopenPauseMax`. A lane that kept going for `kChromaSteady` counts
// as having recovered.
inline constexpr std::chrono::milliseconds kChromaReopenPause{6'000};
inline constexpr std::chrono::milliseconds kChromaReopenPauseMax{30'000};
inline constexpr std::chrono::seconds kChromaSteady{30};
// How often a chroma half waiting to open its lane again asks the enable flags.
inline constexpr std::chrono::milliseconds kChromaPermitPoll{100};

// True once both chroma enable flags are set (the viewer's switch and the
// link estimator's permit); false when the stop came first.
inline platform::runtime::Task<bool> chroma_enabled(const ChromaDelivery& source, std::shared_ptr<StopSignal> stop) {
  namespace rt = platform::runtime;
  for (;;) {
    if (stop->is_set()) co_return false;
    if (source.live && source.permit && source.live->load(std::memory_order_acquire) &&
        source.permit->load(std::memory_order_acquire)) {
      co_return true;
    }
    auto waited = co_await rt::select_biased(stop->wait(), rt::sleep(kChromaPermitPoll));
    if (waited.index() == 0) co_return false;
  }
}

// The stream's chroma delivery, run again on a newly opened enhancement lane
// each time it fails before the forwarder's stop. The 4:4:4 layer is
// optional: its failure never ends the base lane. Ends with the delivery's
// result once the stop is set, or with success after the stop once the
// carrier refused a new lane.
template <carrier::MediaCarrier C, typename P>
platform::runtime::Task<Result> chroma_half(std::shared_ptr<const C> carrier, wire::StreamIdent ident,
                                            typename C::UniWriter writer, ChromaDelivery source,
                                            std::shared_ptr<StopSignal> stop, std::shared_ptr<LaneGate> gate,
                                            std::shared_ptr<feedback::SessionFeedback> capacity,
                                            std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_book,
                                            std::shared_ptr<feedback::SessionFeedback> feedback,
                                            ChromaObservation flags, P pump) {
  namespace rt = platform::runtime;
  constexpr std::string_view kTarget = "tavric_host::forwarder";
  rt::Duration pause = kChromaReopenPause;
  std::uint32_t attempt = 0;
  for (;;) {
    // Kept for a later lane: the delivery takes `source` with it.
    ChromaDelivery next{source.chroma.resubscribe(), source.live, source.permit};
    const rt::Instant began = rt::now();
    Result ended = co_await run_chroma_delivery(ident, std::move(writer), std::move(source), stop, gate, capacity,
                                                browser_book, feedback, flags, pump);
    if (ended || stop->is_set()) co_return ended;
    if (rt::now() - began >= kChromaSteady) pause = kChromaReopenPause;
    ++attempt;
    TAVRIC_INFO(kTarget, "chroma lane failed — the picture goes on; opening the chroma lane again", {"sid", ident.sid},
                {"epoch", ident.epoch}, {"error", ended.error().text}, {"attempt", attempt},
                {"pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()});
    auto paused = co_await rt::select_biased(stop->wait(), rt::sleep(pause));
    if (paused.index() == 0) co_return Result{};
    pause = std::min<rt::Duration>(pause * 2, kChromaReopenPauseMax);
    // No new lane while chroma is off (withdrawn by rate under a narrow
    // link, or switched off by the viewer): it would have nothing to carry.
    if (!co_await chroma_enabled(next, stop)) co_return Result{};
    auto opened = co_await carrier->open_uni(ident, carrier::LanePriority::VideoEnhancement);
    if (!opened) {
      TAVRIC_WARN(kTarget,
                  "chroma lane could not be opened again — the picture goes on without Sharp text until the next "
                  "connection",
                  {"sid", ident.sid}, {"epoch", ident.epoch}, {"error", opened.error().text});
      co_await stop->wait();
      co_return Result{};
    }
    writer = std::move(*opened);
    // The new lane reads from where the chain is now: a unit encoded while
    // it was closed (before the permit was withdrawn, or while it was) never
    // goes out on it.
    source = ChromaDelivery{next.chroma.resubscribe(), next.live, next.permit};
  }
}

}  // namespace internal

template <CarrierKind K, carrier::MediaCarrier C, LaneBody<typename C::UniWriter> L,
          ChromaPump<typename C::UniWriter> P>
platform::runtime::Task<Result> run_secondary_forwarder_with_gate(SecondaryInputs<C> in, L lane_body, P chroma_pump) {
  using W = typename C::UniWriter;
  const C& c = *in.carrier;

  std::expected<W, carrier::LaneIoError> base = co_await c.open_uni(in.ident, carrier::LanePriority::Video);
  if (!base) {
    internal::answer(in.opened, std::unexpected(base.error().text));
    co_return fail("base lane open failed: " + base.error().text);
  }
  if constexpr (K == CarrierKind::DataChannel) {
    auto configured = c.configure_dc_chunk_repair(
        *base, carrier::DcChunkRepair{in.ident, in.chunk_repair, in.repair_source_gen, in.ledger});
    // The start-up reply is dropped unanswered: its receiver sees it closed.
    if (!configured) co_return fail("dc chunk repair configuration failed: " + configured.error().text);
  }
  std::optional<W> chroma_writer;
  if (in.chroma) {
    auto opened = co_await c.open_uni(in.ident, carrier::LanePriority::VideoEnhancement);
    if (!opened) {
      internal::answer(in.opened, std::unexpected(opened.error().text));
      // The base lane stays open until the owner stops the forwarder. Its
      // close is bounded like every stopped lane's close, so a wedged transport
      // cannot keep the forwarder past its owner's stop; its result changes nothing.
      co_await in.stop->wait();
      (void)co_await close_stopped_lane(*base);
      co_return fail("chroma lane open failed: " + opened.error().text);
    }
    chroma_writer.emplace(std::move(*opened));
  }
  internal::answer(in.opened, LaneOpened{});

  const Derived d = derive_switches(K, carrier_facts(K, c));
  if (K == CarrierKind::WebTransport && d.switches.frame_streams && !d.switches.frame_probe && in.feedback) {
    in.feedback->probe_topology().set_wt_frame_probe_capable(false);
  }
  std::shared_ptr<feedback::SessionFeedback> capacity;
  if (in.ident.sid == 0 && d.probe() && in.feedback) {
    capacity = in.feedback;
    std::optional<feedback::ChromaGate> chroma_gate;
    if (in.chroma) chroma_gate = feedback::ChromaGate{in.chroma->live, in.chroma->permit};
    if (chroma_gate) (void)capacity->probe_topology().set_wt_chroma_gate(0, in.ident.epoch, *chroma_gate);
    (void)capacity->probe_topology().set_wt_capacity_base_only(0, in.ident.epoch, true);
  }

  SecondaryLane<W> lane{std::move(*base), in.ident, std::move(in.base),     in.stop, in.ledger,  in.feedback,
                        capacity,         in.gate,  in.expected_source_gen, nullptr, d.switches, in.recovery_lane_tag};
  if (!in.chroma) co_return co_await lane_body(std::move(lane));

  auto hold = EnhancementHold::create();
  auto held_gate = std::make_shared<HeldChromaGate>(in.gate, hold);
  lane.hold = hold;
  platform::runtime::Task<Result> chroma = internal::chroma_half(
      in.carrier, in.ident, std::move(*chroma_writer), std::move(*in.chroma), in.stop, std::move(held_gate), capacity,
      std::move(in.browser_book), in.feedback, d.chroma_observation(), std::move(chroma_pump));
  co_return co_await internal::run_halves(lane_body(std::move(lane)), std::move(chroma), in.stop);
}

}  // namespace tavric_host::forwarder
