// What a zero-copy sink's cadence, stash and held-frame code asks of its
// neighbours: the feedback hub's rung cadence and target, source-work
// admission, the idle key trial, idle refresh, start-up hand-offs, the chroma
// settle and the encode path itself.
//
// The capture build installs one per sink. Every answer defaults to "no such
// neighbour": no rung cadence, no pushback, no trial waiting, no idle or
// start-up owner vouching for tagged pixels (so they retire), work unmanaged.
// Only the encode path has no default. Time comes through `now_us`, so tests
// drive the stash and held-frame rules in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/pixels.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/policy/native_source_admission/ports.h"
#include "host/policy/native_source_admission/pushback.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/recovery_publication/recovery_publication.h"

namespace tavric_host::capture_mac::zc_sink {

class ZcSink;

// One base frame for the encode path.
struct EncodeOrigin {
  const pixels::RetainedPixelBuffer* pixels = nullptr;  // valid for the call
  bool want_key = false;
  bool recover = false;
  std::uint32_t fid = 0;
  std::uint64_t now_us = 0;
  std::chrono::steady_clock::time_point sample_time;
  bool idle_refresh = false;
  bool fresh_idle_refresh = false;
  std::optional<std::uint64_t> refinement_token;
  // The fid this frame resubmits.
  std::optional<std::uint32_t> retry_origin;
  std::vector<native_source_work::Encoding> source_work;
  std::optional<recovery_publication::Selection> selection;
};

// Source-work admission's answer for one submission.
struct SourceReservation {
  native_source_admission::Decision decision = native_source_admission::Unmanaged{};
  std::optional<recovery_publication::Selection> selection;
};

class SinkHooks {
 public:
  // `ladders` answer the default frame-rate cap, `hints` (the sink's chain's;
  // none: no target) the default target.
  explicit SinkHooks(chain_ladder::ChainLadders ladders = {},
                     std::shared_ptr<const chain_api::ChainHints> hints = nullptr)
      : ladders_(std::move(ladders)), hints_(std::move(hints)) {}
  virtual ~SinkHooks() = default;

  virtual std::uint64_t now_us();

  // ---- the chain's stream, as the feedback hub and admission see it ----
  // The ordinary target; the chain's published target bitrate by default.
  virtual std::uint32_t effective_target_bps(std::uint32_t sid);
  virtual std::optional<std::uint64_t> rung_encoder_interval_us_at(std::uint32_t /*sid*/, std::uint64_t /*pixels*/,
                                                                   std::uint32_t /*allocation*/) {
    return std::nullopt;
  }
  virtual std::optional<std::uint64_t> rung_frame_interval_us_since(std::uint32_t /*sid*/, std::uint64_t /*pixels*/,
                                                                    std::uint64_t /*last_submit_us*/) {
    return std::nullopt;
  }
  virtual native_source_admission::pushback::Pushback primary_pushback(std::uint32_t /*sid*/) {
    return native_source_admission::pushback::Pushback::off();
  }
  virtual bool has_bounded_primary_owners(std::uint32_t /*sid*/) { return false; }
  virtual native_source_admission::ControlObservation observe_controls(std::uint32_t /*sid*/) { return {}; }
  // 0 when uncapped; the ladders' cap by default.
  virtual std::uint32_t fps_cap(std::uint32_t sid);

  // ---- the sink's neighbouring paths ----
  virtual void idle_pli_resolve_pending(ZcSink& /*sink*/) {}
  virtual bool idle_pli_waiting(ZcSink& /*sink*/) { return false; }
  virtual bool idle_pli_before_submit(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/,
                                      std::uint32_t /*fid*/, bool /*key*/, bool /*recover*/) {
    return false;
  }
  virtual bool idle_pli_key_for_vt_session(ZcSink& /*sink*/, std::uint32_t /*fid*/, std::uintptr_t /*session*/) {
    return false;
  }
  virtual bool idle_refresh_current(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/) { return false; }
  virtual bool idle_required_key_current(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/) {
    return false;
  }
  virtual bool startup_handoff_current(ZcSink& /*sink*/, std::uint64_t /*gen*/, std::uint64_t /*reservation*/,
                                       std::uint32_t /*prior_fid*/) {
    return false;
  }
  virtual bool warm_startup_token_current(ZcSink& /*sink*/, std::uint64_t /*token*/) { return false; }
  // The warm start-up's owner (its view, reservation and negotiated codec)
  // still holds the source; none does by default, so an open proof ends.
  virtual bool warm_startup_owner_current(ZcSink& /*sink*/, std::uint64_t /*view*/, std::uint64_t /*reservation*/,
                                          native_policy::NativeCodec /*codec*/) {
    return false;
  }
  // The idle trial hears that a capture it waits for was stashed or deferred.
  virtual void idle_pli_note_unsent(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/) {}
  // The AV1 tier owns the wire: a live idle trial is aborted for loss.
  virtual void idle_pli_abort_for_loss(ZcSink& /*sink*/) {}
  // The first real image after an idle refresh may wait for one more capture
  // tick; true when it took the frame (it is then in the stash).
  virtual bool maybe_settle_real_wake(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/) { return false; }
  // A native receipt was granted: idle refresh may schedule its next tick.
  virtual void schedule_idle_refresh_tick(ZcSink& /*sink*/) {}
  // Serves a pending encoder install on behalf of `consumer`.
  virtual void service_pending_install(ZcSink& /*sink*/, std::string_view /*consumer*/) {}
  // The build's source may carry deferred refinement frames.
  virtual bool refinement_source_eligible(ZcSink& /*sink*/) { return false; }
  // After a base submission: watch for the build's first key unit.
  virtual void schedule_first_key_poll(ZcSink& /*sink*/) {}
  // The chain has content under `gen` (source admission's demand signal).
  virtual void note_content_demand(std::uint32_t /*sid*/, std::uint64_t /*gen*/) {}
  // Native source admission for the sink's stream: reserved in every native
  // work, deferred, or unmanaged (always, without admission's ports).
  virtual SourceReservation reserve_source_work(ZcSink& sink, bool structural);
  // The host's native source admission; none leaves every frame unmanaged.
  void set_source_admission(std::shared_ptr<native_source_admission::AdmissionPorts> ports) {
    source_admission_ = std::move(ports);
  }
  // What binds reserved source work to a recovery rate; none binds it.
  virtual native_source_work::RecoveryTargetResolver recovery_target_resolver() { return {}; }
  virtual void base_advanced_without_chroma(ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/,
                                            std::uint32_t /*fid*/, std::uint64_t /*gen*/, std::uint64_t /*now_us*/) {}
  // Encodes one base frame; runs on the capture queue under the submit guard.
  virtual void encode_base_frame_origin(ZcSink& sink, EncodeOrigin origin) = 0;

 private:
  chain_ladder::ChainLadders ladders_;
  std::shared_ptr<const chain_api::ChainHints> hints_;
  std::shared_ptr<native_source_admission::AdmissionPorts> source_admission_;
};

}  // namespace tavric_host::capture_mac::zc_sink
