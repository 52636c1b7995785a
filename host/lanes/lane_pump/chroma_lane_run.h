// The chroma lane: one stream's 4:4:4 chroma enhancement units, from its
// capture chain's chroma broadcast to the viewer on a lane of their own,
// beside the stream's base lane.
//
// The lane writes an INIT (role "chroma", codec, coded size, the stream's
// HEVC offer, the recovery token) before the first key of every coding and
// whenever the stream's HEVC offer changes, then each unit framed as its kind,
// frame id, eight zero bytes and the data (17 bytes more than the data). On
// a byte stream the 17-byte header and the unit's own buffer are written one
// after the other, uncopied; a writer whose every write is a unit on the
// wire gets both in one write, framed in a buffer the lane reuses. A unit too
// long for the frame's length field is dropped (and a key asked for again).
// The stream write timeout is read once, when the lane starts.
// Deltas go out only after a key was handed over; until then a 100 ms tick
// asks the chain's chroma encoder for a key, three times 500 ms apart, and
// again so 2.5 s after a round that brought no key. A writer that takes write plans gets each unit under the lane's
// `ChromaWriteOwner`'s plan; any other writer is written directly.
//
//   bool closed = co_await run_b3_zerocopy_chroma_mac(std::move(lane));
//
// It ends true on its stop signal or the end of its units once the writer
// closed, false on a failure (latched in `failure`) or a failed close; a
// writer that can reset its stream is reset before a false end.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/chroma_init.h"
#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "host/policy/chroma_resume/browser_recovery.h"
#include "host/policy/chroma_resume/demand.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::chroma_lane {

// A codec-less chroma unit is H.264 High 4:4:4 level 5.1.
inline constexpr std::string_view kDefaultChromaCodec = "avc1.640033";

// The capture chain the lane forwards (a process-lifetime object).
template <typename C>
concept ChromaChain = requires(C& c, std::uint64_t gen, chroma_resume::LaneGate can_forward) {
  { c.sid() } -> std::convertible_to<std::uint32_t>;
  { c.generation() } -> std::convertible_to<std::uint64_t>;
  { c.run_gate().should_stop() } -> std::convertible_to<bool>;
  c.chroma_key().request_chroma_keyframe_for_source(gen);
  { c.chroma_key().chroma_demand().register_lane(can_forward) } -> std::same_as<chroma_resume::ChromaDemandLease>;
};

// One encoded chroma unit as the lane reads it.
template <typename U>
concept ChromaUnit = requires(const U& u) {
  { u.kind } -> std::convertible_to<std::uint8_t>;
  { u.fid } -> std::convertible_to<std::uint32_t>;
  { u.data.span() } -> std::convertible_to<std::span<const std::uint8_t>>;
  { u.codec } -> std::convertible_to<std::optional<std::string>>;
  { u.src_w } -> std::convertible_to<std::uint32_t>;
  { u.src_h } -> std::convertible_to<std::uint32_t>;
};

template <typename W, typename Chain, typename Gate, typename Stop, typename Unit>
struct ChromaLaneRun {
  wire::StreamIdent ident;
  W writer;
  std::optional<MixedChroma> mixed;
  platform::runtime::broadcast::Receiver<Unit> units;
  // The lane's two chroma enable flags: chroma flows only while both are set.
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<bool>> permit;
  lane_gate::LaneFailure failure;
  std::shared_ptr<Stop> stop;
  // None: every gate question is answered yes and nothing is ever held.
  std::shared_ptr<Gate> gate;
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> recovery;
  // The capture chain of `ident.sid`.
  std::shared_ptr<Chain> chain;
  // Where the stream's HEVC offer and its viewers' vote on it are read (the
  // session's host's); none: only H.264 is sent.
  OfferSources offers;
};

namespace internal {

// The wait after a round of key requests that brought no key, before the next.
inline constexpr std::chrono::milliseconds kKeyRoundGap{2'500};

// The adaptive offer registry as the lane reads it.
std::optional<wire::ChromaHevcOffer> hevc_offer(const OfferSources& sources, std::uint32_t sid, std::uint32_t width,
                                                std::uint32_t height);
std::optional<HevcOfferSnapshot> hevc_offer_snapshot(const OfferSources& sources, std::uint32_t sid);
bool hevc_media_allowed(const OfferSources& sources, std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                        const std::string& codec);
std::uint64_t offer_revision(const OfferSources& sources);

// A unit's frame header: kind, length (u32 BE: 12 + the data's), fid (u32
// BE), eight zero bytes; the unit's data follows it on the wire.
inline constexpr std::size_t kChromaUnitHeaderBytes = 17;
using ChromaUnitHeader = std::array<std::uint8_t, kChromaUnitHeaderBytes>;
// The most data a frame's length can state.
inline constexpr std::uint64_t kMaxChromaUnitBytes = 0xFFFF'FFFFULL - (kChromaUnitHeaderBytes - 5);
// None when the data is too long to be framed.
std::optional<ChromaUnitHeader> chroma_unit_header(std::uint8_t kind, std::uint32_t fid, std::uint64_t data_len);

// Whether every write on `writer` becomes one unit on the wire, asked of the
// writer a wrapper (one that lends its `inner()` writer) writes to as well.
template <typename W>
bool writes_whole_frames(W& writer) {
  if (carrier::frame_per_write(writer)) return true;
  if constexpr (requires { writer.inner(); }) {
    return writes_whole_frames(writer.inner());
  } else {
    return false;
  }
}

inline bool is_hevc_codec(std::string_view codec) {
  return codec.size() >= 4 && (codec.starts_with("hvc1") || codec.starts_with("hev1"));
}

template <typename W, typename Chain, typename Gate, typename Stop, typename Unit>
class ChromaLane {
 public:
  using Run = ChromaLaneRun<W, Chain, Gate, Stop, Unit>;
  using Owner = ChromaWriteOwner<Gate, Stop>;

  explicit ChromaLane(Run run)
      : run_(std::move(run)),
        chain_gen_(run_.chain->generation()),
        owner_(make_owner(run_, chain_gen_)),
        write_timeout_(dc_pump::stream_write_timeout()) {
    if (run_.recovery) recovery_.emplace(run_.recovery->register_lane(run_.ident.sid, run_.ident.epoch));
    std::weak_ptr<Gate> gate = run_.gate;
    const bool gated = run_.gate != nullptr;
    // A lane whose chroma is switched off forwards nothing, so it wants
    // nothing encoded: the worker then keeps no session for it.
    demand_.emplace(
        run_.chain->chroma_key().chroma_demand().register_lane([gate, gated, live = run_.live, permit = run_.permit] {
          if (!live || !permit || !live->load(std::memory_order_acquire) || !permit->load(std::memory_order_acquire))
            return false;
          if (!gated) return true;
          auto g = gate.lock();
          return g && g->admits_chroma();
        }));
  }

  // A lane that fails resets its writer before it ends: units handed into
  // the stream's send buffer just before the link narrowed would otherwise
  // still drain to the viewer long after the lane was given up, and after
  // the link estimator withdrew chroma. The lane opened in its place starts
  // with its own INIT and key.
  platform::runtime::Task<bool> run() {
    const bool closed = co_await pump();
    if (!closed) give_up();
    co_return closed;
  }

  // For tests: the lane's key state.
  bool key_delivered() const noexcept { return key_delivered_; }

 private:
  void give_up() {
    if constexpr (ResettableLaneWriter<W>) {
      run_.writer.reset(kChromaLaneResetCode);
      TAVRIC_INFO(kChromaLaneTarget, "chroma lane given up: its stream is reset, unsent units are dropped",
                  {"sid", sid()}, {"epoch", run_.ident.epoch});
    }
  }

  platform::runtime::Task<bool> pump() {
    namespace rt = platform::runtime;
    rt::Interval tick = rt::interval(std::chrono::milliseconds(100), rt::MissedTick::skip);
    for (;;) {
      rt::Notified stopped = run_.stop->notified();
      stopped.enable();
      if (run_.stop->is_set()) co_return co_await close();
      // Due from the clock's first instant: ready at once, without a clock read.
      auto at_once = rt::sleep_until(rt::Instant{});
      auto ev = co_await rt::select_biased(stopped, tick.tick(), rt::when(offer_changed(), std::move(at_once)),
                                           run_.units.recv());
      if (ev.index() == 0) co_return co_await close();
      if (ev.index() == 1) {
        tick_step();
        continue;
      }
      if (ev.index() == 2) {
        if (!co_await offer_step()) co_return false;
        continue;
      }
      auto& received = std::get<3>(ev);
      if (!received) {
        if (received.error().kind == rt::broadcast::RecvError::Kind::closed) co_return co_await close();
        demand_->advance(received.error().skipped);
        reset_key();
        continue;
      }
      demand_->advance(1);
      const Unit current = std::move(*received);
      auto admitting = admit(current, rt::now());
      if (!co_await std::move(admitting)) co_return false;
    }
  }

  static Owner make_owner(const Run& run, std::uint64_t chain_gen) {
    auto current = std::make_shared<const std::function<bool()>>([chain = run.chain, chain_gen] {
      return !chain->run_gate().should_stop() && chain->generation() == chain_gen;
    });
    std::optional<std::weak_ptr<Gate>> gate;
    if (run.gate) gate = run.gate;
    return Owner(std::move(current), run.stop, {run.live, run.permit}, std::move(gate), run.ident.sid, run.offers);
  }

  bool enabled() const {
    return run_.live && run_.permit && run_.live->load(std::memory_order_acquire) &&
           run_.permit->load(std::memory_order_acquire);
  }
  bool chain_current() const { return !run_.chain->run_gate().should_stop() && run_.chain->generation() == chain_gen_; }
  bool admits() const { return !run_.gate || run_.gate->admits_chroma(); }
  bool fence() const { return !run_.gate || run_.gate->chroma_fence(); }
  bool held() const { return run_.gate && run_.gate->enhancement_held(); }
  std::uint32_t sid() const { return run_.ident.sid; }

  void reset_key() {
    key_delivered_ = false;
    restart_requests();
  }
  void restart_requests() {
    key_requests_ = 0;
    next_request_at_.reset();
    next_round_at_.reset();
  }

  // The stream's offer record moved since the lane last read it.
  bool offer_changed() const { return !seen_revision_ || *seen_revision_ != offer_revision(run_.offers); }

  void tick_step() {
    if (recovery_ && recovery_->take() && key_delivered_) reset_key();
    if (offer_recheck_ && chain_current() && admits()) {
      offer_recheck_ = false;
      seen_revision_.reset();
    }
    const bool init_ok =
        !current_init_ || current_init_->codec.starts_with("avc1") ||
        hevc_media_allowed(run_.offers, sid(), current_init_->width, current_init_->height, current_init_->codec);
    if (!enabled() || run_.chain->sid() != sid() || !chain_current() || !init_ok) {
      reset_key();
      return;
    }
    if (!admits()) {
      restart_requests();
      return;
    }
    const platform::runtime::Instant now = platform::runtime::now();
    // The key stays owed until one is handed: a round of requests the chain
    // left unanswered (a request it dropped, a key lost on its way) is
    // followed by another, or a still screen would never get its key.
    if (key_requests_ >= 3 && !key_delivered_ && next_round_at_ && *next_round_at_ <= now) restart_requests();
    if (key_requests_ < 3 && !key_delivered_ && (!next_request_at_ || *next_request_at_ <= now)) {
      ++key_requests_;
      next_request_at_ = now + std::chrono::milliseconds(500);
      if (key_requests_ == 3) next_round_at_ = now + kKeyRoundGap;
      if (chain_current()) run_.chain->chroma_key().request_chroma_keyframe_for_source(chain_gen_);
    }
  }

  // False when the offer INIT could not be written (the failure is latched).
  platform::runtime::Task<bool> offer_step() {
    const std::uint64_t revision = offer_revision(run_.offers);
    if (!chain_current() || !admits()) {
      seen_revision_ = revision;
      offer_recheck_ = true;
      co_return true;
    }
    seen_revision_ = revision;
    const InitUpdate update = chroma_offer_init_update(current_init_, hevc_offer_snapshot(run_.offers, sid()));
    if (std::holds_alternative<InitUnchanged>(update)) co_return true;
    if (std::holds_alternative<InitForget>(update)) {
      current_init_.reset();
      reset_key();
      co_return true;
    }
    const auto& rewrite = std::get<InitRewrite>(update);
    const bool keeps =
        rewrite.codec.starts_with("avc1") &&
        (!current_init_ || (current_init_->codec == rewrite.codec && current_init_->width == rewrite.width &&
                            current_init_->height == rewrite.height));
    if (!keeps) reset_key();
    const std::uint64_t token = rewrite.offer ? rewrite.offer->token : 0;
    if (!current_init_ || current_init_->offer_token != token) restart_requests();
    const std::vector<std::uint8_t> init = framed_init(rewrite.codec, rewrite.width, rewrite.height, rewrite.offer);
    bool written = co_await dc_pump::write_bounded(run_.writer, init, "mac-chroma-offer-init");
    if (written) written = co_await dc_pump::flush_bounded(run_.writer, "mac-chroma-offer-init");
    if (!written) {
      run_.failure.fail("chroma", "offer INIT write failed");
      co_return false;
    }
    current_init_ = ChromaInitRecord{rewrite.codec, rewrite.width, rewrite.height, token};
    co_return true;
  }

  std::vector<std::uint8_t> framed_init(const std::string& codec, std::uint32_t width, std::uint32_t height,
                                        const std::optional<wire::ChromaHevcOffer>& offer) const {
    const std::string json =
        chroma_init_json(run_.ident, codec, width, height, height, offer, recovery_ ? &*recovery_ : nullptr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
    return wire::frame_message(wire::KIND_INIT, std::span<const std::uint8_t>(bytes, json.size()))
        .value_or(std::vector<std::uint8_t>{});
  }

  // The unit's receive time once the layer may flow: as received, or now
  // after a wait for a held layer's release; none when the unit is dropped
  // (a stop came first, or the fence closed or an enable flag cleared
  // meanwhile, which also resets the key state). The enable flags are asked
  // again after the wait: the hold can last seconds under a narrow link, and
  // a unit encoded while chroma was permitted must not go out once the link
  // estimator has withdrawn it.
  platform::runtime::Task<std::optional<platform::runtime::Instant>> released(platform::runtime::Instant received) {
    if (!held()) co_return received;
    const bool flows = co_await Owner::wait_enhancement_release(run_.gate, run_.stop);
    if (!flows) co_return std::nullopt;
    if (!fence() || !enabled()) {
      reset_key();
      co_return std::nullopt;
    }
    co_return platform::runtime::now();
  }

  // False when the lane must end (the failure is latched).
  platform::runtime::Task<bool> admit(const Unit& unit, platform::runtime::Instant received) {
    const std::string codec = unit.codec.value_or(std::string(kDefaultChromaCodec));
    if (!chain_current() || !fence() ||
        (unit.codec && is_hevc_codec(*unit.codec) &&
         !hevc_media_allowed(run_.offers, sid(), unit.src_w, unit.src_h, codec))) {
      reset_key();
      co_return true;
    }
    if (unit.kind != wire::KIND_KEY) {
      if (current_init_ && (!unit.codec || *unit.codec != current_init_->codec || unit.src_w != current_init_->width ||
                            unit.src_h != current_init_->height)) {
        if (key_delivered_) restart_requests();
        key_delivered_ = false;
        co_return true;
      }
      auto forwarding = forward_unit(unit, received);
      co_return co_await std::move(forwarding);
    }
    if (run_.mixed && run_.mixed->hub) {
      auto& probes = run_.mixed->hub->explicit_probes();
      const auto id = probes.explicit_capacity_id(sid(), run_.ident.epoch, std::chrono::steady_clock::now());
      if (id) probes.invalidate_explicit_capacity(*id);
    }
    const std::optional<wire::ChromaHevcOffer> offer = hevc_offer(run_.offers, sid(), unit.src_w, unit.src_h);
    const ChromaInitRecord candidate{codec, unit.src_w, unit.src_h, offer ? offer->token : 0};
    if (current_init_ == candidate) {
      auto forwarding = forward_unit(unit, received);
      co_return co_await std::move(forwarding);
    }
    const std::optional<platform::runtime::Instant> go = co_await released(received);
    if (!go) co_return true;
    // Nothing is written while chroma is off, not even the INIT: a lane
    // opened again after a failure starts here, and the key it read may have
    // been encoded before the permit was withdrawn.
    if (!enabled()) {
      reset_key();
      co_return true;
    }
    const std::vector<std::uint8_t> init = framed_init(codec, unit.src_w, unit.src_h, offer);
    const auto written = co_await dc_pump::internal::write_all(run_.writer, init);
    if (!written) {
      run_.failure.fail("chroma", written.error().text);
      co_return false;
    }
    current_init_ = candidate;
    restart_requests();
    TAVRIC_INFO(kChromaLaneTarget, "B3 zero-copy(mac) chroma init", {"codec", codec}, {"w", unit.src_w},
                {"coded_h", unit.src_h});
    auto forwarding = forward_unit(unit, *go);
    co_return co_await std::move(forwarding);
  }

  platform::runtime::Task<bool> forward_unit(const Unit& unit, platform::runtime::Instant received) {
    if (!enabled()) {
      reset_key();
      co_return true;
    }
    if (unit.kind != wire::KIND_KEY && !key_delivered_) co_return true;
    const std::optional<platform::runtime::Instant> go = co_await released(received);
    if (!go) co_return true;
    auto writing = write_unit(unit, *go);
    co_return co_await std::move(writing);
  }

  // A handed key counts once everything it was written for still holds.
  bool key_counts(const Unit& unit) const {
    if (!enabled() || run_.stop->is_set() || !chain_current() || !fence() || !current_init_) return false;
    if (unit.codec && !unit.codec->starts_with("avc1") &&
        !hevc_media_allowed(run_.offers, sid(), unit.src_w, unit.src_h, *unit.codec)) {
      return false;
    }
    const auto offer = hevc_offer(run_.offers, sid(), current_init_->width, current_init_->height);
    return current_init_->offer_token == (offer ? offer->token : 0);
  }

  void settle_handed(const Unit& unit, const std::optional<MixedChromaReservation>& booked,
                     const std::shared_ptr<MediaWritePause>& pause) {
    if (unit.kind == wire::KIND_KEY) {
      if (key_counts(unit)) {
        key_delivered_ = true;
        key_requests_ = 3;
        next_request_at_.reset();
        if (recovery_) recovery_->discard_booked_before(platform::runtime::now());
      } else {
        key_delivered_ = false;
      }
    }
    if (!booked) return;
    auto& units = booked->hub->capacity_units();
    const dc_capacity::UnitId id = dc_capacity::UnitId::chroma(booked->fid);
    if (pause && pause->paused()) {
      units.abandon_dc_capacity_unit(booked->id, id);
    } else if (booked->carrier == MixedCarrier::DataChannel &&
               !units.complete_dc_capacity_unit(booked->id, id, std::chrono::steady_clock::now())) {
      booked->hub->explicit_probes().invalidate_explicit_capacity(booked->id);
    }
  }

  platform::runtime::Task<bool> write_unit(const Unit& unit, platform::runtime::Instant received) {
    std::optional<feedback::CountGuard> writing;
    if (run_.mixed && run_.mixed->hub) writing.emplace(run_.mixed->hub->chroma_activity().begin_mixed_chroma_write());
    const std::span<const std::uint8_t> data = unit.data.span();
    const std::optional<ChromaUnitHeader> header = chroma_unit_header(unit.kind, unit.fid, data.size());
    if (!header) {
      // Its length cannot be told on the wire; the deltas after it could
      // not be decoded without it.
      TAVRIC_WARN(kChromaLaneTarget, "chroma unit too long to frame: dropped", {"sid", sid()}, {"fid", unit.fid},
                  {"bytes", data.size()});
      reset_key();
      co_return true;
    }
    const std::uint64_t framed_len = header->size() + data.size();
    // On a byte stream the header and the unit's own bytes are written
    // apart; a writer that makes every write a unit of its own gets them
    // together, framed in the lane's reused buffer.
    std::span<const std::uint8_t> head(*header);
    std::span<const std::uint8_t> body = data;
    if (writes_whole_frames(run_.writer)) {
      // Sized, then copied in place (g++ 12 at -O3 misreads a vector insert
      // after a short one as out of bounds); the capacity is kept.
      frame_.resize(framed_len);
      std::copy(data.begin(), data.end(), std::copy(header->begin(), header->end(), frame_.begin()));
      head = {};
      body = frame_;
    }
    const std::optional<MixedChromaReservation> booked =
        reserve_mixed_chroma(run_.mixed, run_.ident, unit.kind, unit.fid, framed_len);
    std::optional<MediaWritePlan> plan;
    std::shared_ptr<MediaWritePause> pause;
    if constexpr (AbandonWrite<W>) {
      plan = owner_.plan(received, unit.kind, unit.codec.value_or(std::string(kDefaultChromaCodec)), unit.src_w,
                         unit.src_h, current_init_ ? current_init_->offer_token : 0);
      pause = plan->pause;
    }
    std::vector<std::span<const std::uint8_t>> no_prefix;
    auto writing_unit =
        write_media_parts(run_.writer, std::move(no_prefix), head, body, std::move(plan), write_timeout_);
    const MediaWriteOutcome out = co_await std::move(writing_unit);
    const auto abandon = [&] {
      if (booked)
        booked->hub->capacity_units().abandon_dc_capacity_unit(booked->id, dc_capacity::UnitId::chroma(booked->fid));
    };
    switch (out.kind) {
      case MediaWriteOutcome::Kind::Handed:
        settle_handed(unit, booked, pause);
        TAVRIC_INFO(
            kChromaLaneTarget, "chroma unit handed", {"sid", sid()}, {"epoch", run_.ident.epoch}, {"fid", unit.fid},
            {"kind", unit.kind}, {"bytes", framed_len},
            {"booked_probe_id", booked ? platform::log::Value(booked->id.probe_id) : platform::log::Value("none")});
        co_return true;
      case MediaWriteOutcome::Kind::Retired: {
        abandon();
        reset_key();
        const dc_pump::AbandonReceipt r = out.retired.value_or(dc_pump::AbandonReceipt{});
        TAVRIC_INFO(kChromaLaneTarget, "chroma unit retired before complete handoff", {"sid", sid()},
                    {"epoch", run_.ident.epoch}, {"fid", unit.fid}, {"source_generation", chain_gen_},
                    {"admitted_bytes", r.admitted_bytes}, {"admitted_init_bytes", r.admitted_init_bytes},
                    {"uncertain_bytes", r.uncertain_bytes});
        co_return true;
      }
      case MediaWriteOutcome::Kind::Failed: break;
    }
    abandon();
    run_.failure.fail("chroma", "AU write failed");
    co_return false;
  }

  // The writer closed its stream (a writer without a close of its own is flushed).
  platform::runtime::Task<bool> close() {
    if constexpr (carrier::ClosableLaneWriter<W>) {
      const auto closed = co_await run_.writer.shutdown();
      co_return closed.has_value();
    } else {
      const auto flushed = co_await run_.writer.flush();
      co_return flushed.has_value();
    }
  }

  Run run_;
  std::uint64_t chain_gen_ = 0;
  Owner owner_;
  // The stream write timeout, read once when the lane starts.
  platform::runtime::Duration write_timeout_;
  // Where a unit is framed for a writer that takes every frame in one write.
  std::vector<std::uint8_t> frame_;
  std::optional<chroma_resume::BrowserRecoveryLease> recovery_;
  std::optional<chroma_resume::ChromaDemandLease> demand_;
  std::optional<ChromaInitRecord> current_init_;
  std::optional<std::uint64_t> seen_revision_;
  bool offer_recheck_ = false;
  bool key_delivered_ = false;
  std::uint8_t key_requests_ = 0;
  std::optional<platform::runtime::Instant> next_request_at_;
  // When a round of three requests left the key owed, the next round starts.
  std::optional<platform::runtime::Instant> next_round_at_;
};

}  // namespace internal

template <dc_pump::LaneWriter W, ChromaChain Chain, ChromaGate Gate, ChromaStop Stop, ChromaUnit Unit>
platform::runtime::Task<bool> run_b3_zerocopy_chroma_mac(ChromaLaneRun<W, Chain, Gate, Stop, Unit> run) {
  internal::ChromaLane<W, Chain, Gate, Stop, Unit> lane(std::move(run));
  co_return co_await lane.run();
}

}  // namespace tavric_host::lane_pump::chroma_lane
