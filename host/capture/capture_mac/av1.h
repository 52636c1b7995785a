// The capture path's side of the AV1 worker: the adapter that gives the
// worker loop this chain's slot, frame ids, retained frame and codec choice,
// and the encoder backend it hands frames to.
//
//   platform::runtime::Thread<void> t("tavric-sck-zc-av1", [=] {
//     av1::run_shared_zerocopy_av1_worker(chain, slot, base_tx, fid, av1_stash, submit_errors, last_stage_us,
//                                         backend_factory);
//   });
//
// The encoder backend comes from the factory the capture run is given. With
// none (this build has no AV1 encoder) the backend reports the AV1 rung
// unhealthy on the first frame it is asked to encode, so the capture callback
// keeps the base on VideoToolbox instead of staging frames nothing would
// encode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/pixels.h"
#include "host/encode/av1_worker/slot.h"
#include "host/encode/av1_worker/worker.h"
#include "host/media/video_au/base_au.h"
#include "host/platform/software_cadence/software_cadence.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::measure_pin {
class MeasurePin;
}  // namespace tavric_host::measure_pin

namespace tavric_host::capture_mac::av1 {

// The wall-clock µs of the last viewer input (0: none yet); none: no input
// is ever seen.
using LastInputUs = std::function<std::uint64_t()>;

// The input path's last input time (`input_telemetry::TELEMETRY`), which
// the host's input dispatch and its viewers' input executor raise.
LastInputUs input_path_last_input_us();

// The chain's AV1 key-frame policy at `fps` (see av1_gop.h): game mode and
// the viewer's adaptive mode from the chain, the finite native period as
// `finite` asks. No claimed native reservation reaches the capture path in
// this build, so the policy is never NativeFinite here.
av1_worker::GopPolicy chain_av1_gop(const chain::CaptureChain& chain, std::uint32_t fps, bool finite);

class MacAv1Adapter final : public av1_worker::Av1LoopAdapter {
 public:
  // Reads the low-change cadence and TAVRIC_NATIVE_AV1_FINITE_GOP once.
  MacAv1Adapter(std::shared_ptr<chain::CaptureChain> chain, std::shared_ptr<av1_worker::Av1Slot> slot,
                std::shared_ptr<std::atomic<std::uint32_t>> fid_counter, pixels::SharedSettleStash stash,
                std::shared_ptr<std::atomic<std::uint64_t>> last_stage_us, LastInputUs last_input_us = {});

  av1_worker::Av1Slot& slot() override { return *slot_; }
  // Refuses every work unless AV1 is the active codec; a start-up token is
  // honoured only while its owner is current and the chain's structural key
  // could be taken, and then makes the work a key.
  std::optional<av1_worker::Av1Work> accept_staged(av1_worker::Av1Work work) override;
  std::uint64_t current_generation() override { return chain_->generation(); }
  bool producer_live() override { return !chain_->run_gate().should_stop(); }
  bool codec_current() override;
  void clear_retained() override { (void)stash_->take(); }
  std::uint64_t last_stage_us() override { return last_stage_us_->load(std::memory_order_relaxed); }
  void set_last_stage_us(std::uint64_t us) override { last_stage_us_->store(us, std::memory_order_relaxed); }
  // One frame interval of the AV1 rung's rate (at least 1 fps), or of the
  // low-change rate for a nearly still frame after input went quiet, unless
  // the slot's damage history is dense.
  std::uint64_t take_interval_us(const media_core::frame::Frame& frame) override;
  std::uint64_t now_us() override;
  // The stash's newest buffer, retained again for a re-encode.
  std::optional<av1_worker::RetainedAv1Still> retained() override;
  std::optional<media_core::frame::Frame> readback(const av1_worker::RetainedAv1Still& still) override;
  // The next frame id of the producer, for the worker's own re-encodes.
  std::uint32_t next_fid() override { return fid_counter_->fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t fps() override;
  av1_worker::GopPolicy gop_policy() override { return chain_av1_gop(*chain_, fps(), finite_gop_); }
  bool take_idle_key_arm() override { return chain_->take_force_kf(); }
  // The owner the chain's fact sink named when the worker started.
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner() override { return recovery_owner_; }
  std::uint64_t recovery_source_generation() override { return chain_->generation(); }

 private:
  std::shared_ptr<chain::CaptureChain> chain_;
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner_;
  std::shared_ptr<av1_worker::Av1Slot> slot_;
  std::shared_ptr<std::atomic<std::uint32_t>> fid_counter_;
  pixels::SharedSettleStash stash_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_stage_us_;
  LastInputUs last_input_us_;
  software_cadence::Cadence cadence_;
  bool finite_gop_ = false;
  // The retention `retained` made, read back by `readback`.
  std::optional<pixels::RetainedPixelBuffer> held_;
};

// What an encoder backend of one capture run is made from.
struct BackendParts {
  std::shared_ptr<chain::CaptureChain> chain;
  platform::runtime::broadcast::Sender<video_au::BaseAu> base_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> submit_errors;
  // The producer's frame ids, for the backend's own re-encodes (none: it
  // reuses the last id).
  std::shared_ptr<std::atomic<std::uint32_t>> fid;
  // The clock the worker loop runs on, in wall-clock µs (none: the wall
  // clock); a held picture's wait is measured on it.
  std::function<std::uint64_t()> now_us;
  // The last viewer input, which holds sustained motion off (none: no input
  // is ever seen).
  LastInputUs last_input_us;
  // The host's measurement pin: every submission's source sample and
  // retained key source, every published unit's dump (none: no dumps).
  std::shared_ptr<measure_pin::MeasurePin> measure;
};
// An empty factory, or one that makes nothing, gives the unavailable backend.
using BackendFactory = std::function<std::unique_ptr<av1_worker::EncoderBackend>(const BackendParts&)>;

// The backend used while there is no AV1 encoder: it encodes nothing,
// turns the AV1 rung unhealthy and counts what it refused.
std::unique_ptr<av1_worker::EncoderBackend> unavailable_backend(const BackendParts& parts);

// The thread body of "tavric-sck-zc-av1": the worker loop over this chain
// until the chain stops, encoding through the backend `backend` makes and
// recording in that backend's AV1 ring. The loop's cadence and the
// backend's motion both read the input path's last input time; the backend
// dumps through `measure` (the run's tables' pin).
void run_shared_zerocopy_av1_worker(const std::shared_ptr<chain::CaptureChain>& chain,
                                    const std::shared_ptr<av1_worker::Av1Slot>& slot,
                                    const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                                    const std::shared_ptr<std::atomic<std::uint32_t>>& fid,
                                    const pixels::SharedSettleStash& stash,
                                    const std::shared_ptr<std::atomic<std::uint64_t>>& submit_errors,
                                    const std::shared_ptr<std::atomic<std::uint64_t>>& last_stage_us,
                                    const BackendFactory& backend,
                                    std::shared_ptr<measure_pin::MeasurePin> measure = nullptr);

}  // namespace tavric_host::capture_mac::av1
