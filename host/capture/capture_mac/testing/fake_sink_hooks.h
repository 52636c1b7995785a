// Sink neighbours for tests: virtual time from a manual queue, scripted
// answers, and an encode path that records each frame and, like the real
// one, holds it, stamps the submission time and empties the stash.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/testing/manual_queue.h"
#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::testing {

class FakeSinkHooks final : public zc_sink::SinkHooks {
 public:
  struct Encoded {
    std::uint32_t fid = 0;
    std::uint32_t source_fid = 0;  // the fid the pixels were captured under
    bool key = false;
    bool recover = false;
    std::uint64_t now_us = 0;
    std::optional<std::uint32_t> retry_origin;
    std::optional<std::uint64_t> refinement_token;
    bool idle_refresh = false;
    platform::mac::corevideo::PixelBufferRef surface = nullptr;  // the pixels submitted
    std::chrono::steady_clock::time_point sample_time{};
  };

  explicit FakeSinkHooks(std::shared_ptr<ManualQueue> queue) : queue_(std::move(queue)) {}

  std::uint64_t now_us() override { return queue_->now_us(); }
  std::uint32_t effective_target_bps(std::uint32_t /*sid*/) override { return target_bps; }
  std::optional<std::uint64_t> rung_encoder_interval_us_at(std::uint32_t /*sid*/, std::uint64_t pixels,
                                                           std::uint32_t allocation) override {
    last_rung_query = {pixels, allocation};
    return rung_interval_us;
  }
  std::optional<std::uint64_t> rung_frame_interval_us_since(std::uint32_t /*sid*/, std::uint64_t pixels,
                                                            std::uint64_t /*last_submit_us*/) override {
    last_rung_query = {pixels, 0};
    return rung_interval_us;
  }
  native_source_admission::pushback::Pushback primary_pushback(std::uint32_t /*sid*/) override { return pushback; }
  bool has_bounded_primary_owners(std::uint32_t /*sid*/) override { return bounded_owners; }
  native_source_admission::ControlObservation observe_controls(std::uint32_t /*sid*/) override { return controls; }
  std::uint32_t fps_cap(std::uint32_t /*sid*/) override { return cap; }
  bool idle_pli_waiting(zc_sink::ZcSink& /*sink*/) override { return pli_waiting; }
  bool refinement_source_eligible(zc_sink::ZcSink& /*sink*/) override { return refinement_eligible; }
  bool idle_refresh_current(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    return sink.idle.idle_refresh_current(pixels);
  }
  bool warm_startup_owner_current(zc_sink::ZcSink& /*sink*/, std::uint64_t view, std::uint64_t reservation,
                                  native_policy::NativeCodec codec) override {
    return warm_owner && *warm_owner == std::tuple{view, reservation, codec};
  }
  bool idle_required_key_current(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    return sink.idle.idle_required_key_current(pixels);
  }
  bool startup_handoff_current(zc_sink::ZcSink& /*sink*/, std::uint64_t /*gen*/, std::uint64_t /*reservation*/,
                               std::uint32_t /*prior_fid*/) override {
    return handoff_current;
  }
  void schedule_idle_refresh_tick(zc_sink::ZcSink& sink) override {
    ++refresh_ticks;
    if (queue_ticks) zc_sink::queue_idle_refresh_tick(sink);
  }
  zc_sink::SourceReservation reserve_source_work(zc_sink::ZcSink& /*sink*/, bool /*structural*/) override {
    ++reservations;
    if (deferral_us) {
      return {native_source_admission::Deferred{
                  {std::chrono::steady_clock::now() + std::chrono::microseconds(*deferral_us), controls}},
              std::nullopt};
    }
    if (!reserved_work.empty()) return {native_source_admission::Reserved{reserved_work}, std::nullopt};
    return {};
  }
  native_source_work::RecoveryTargetResolver recovery_target_resolver() override { return recovery_target; }
  void base_advanced_without_chroma(zc_sink::ZcSink& /*sink*/, const pixels::RetainedPixelBuffer& /*pixels*/,
                                    std::uint32_t fid, std::uint64_t /*gen*/, std::uint64_t /*now_us*/) override {
    settled.push_back(fid);
  }

  void encode_base_frame_origin(zc_sink::ZcSink& sink, zc_sink::EncodeOrigin origin) override {
    const bool key = sink.hold_submitted_origin(origin.pixels->as_ptr(), origin.fid, origin.want_key, session,
                                                origin.idle_refresh, origin.sample_time);
    sink.cadence.last_scaled_submit_us.store(origin.now_us);
    sink.cadence.decim.lock_or_panic("decim")->clear();
    encoded.push_back({origin.fid, origin.pixels->fid, key, origin.recover, origin.now_us, origin.retry_origin,
                       origin.refinement_token, origin.idle_refresh, origin.pixels->as_ptr(), origin.sample_time});
  }

  std::uint32_t target_bps = 24'000'000;
  // Granted receipts and watchdog ticks queue the real idle-refresh tick.
  bool queue_ticks = false;
  // The warm start-up owner (view, reservation, codec) that is current.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, native_policy::NativeCodec>> warm_owner;
  std::optional<std::uint64_t> rung_interval_us;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> last_rung_query;
  native_source_admission::pushback::Pushback pushback = native_source_admission::pushback::Pushback::off();
  bool bounded_owners = false;
  native_source_admission::ControlObservation controls;
  std::uint32_t cap = 0;
  bool pli_waiting = false;
  // A staged start-up key's hand-off is still current.
  bool handoff_current = false;
  bool refinement_eligible = false;
  std::optional<std::uint64_t> deferral_us;
  // Reserved for every admitted submission when not empty.
  std::vector<native_source_work::Encoding> reserved_work;
  // Binds reserved work to a recovery rate when set.
  native_source_work::RecoveryTargetResolver recovery_target;
  std::uintptr_t session = 0x5E55;
  std::size_t reservations = 0;
  std::size_t refresh_ticks = 0;
  std::vector<std::uint32_t> settled;
  std::vector<Encoded> encoded;

 private:
  std::shared_ptr<ManualQueue> queue_;
};

}  // namespace tavric_host::capture_mac::testing
