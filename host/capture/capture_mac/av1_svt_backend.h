// The AV1 worker's encoder backend over SVT-AV1: makes (and remakes) the
// encoder for the chain's AV1 target size, rate and frame rate, submits each
// input, and publishes every packet as a base unit ("av01…") on the chain's
// base broadcast while AV1 is the active codec and the AV1 output fence lets
// it through (after a switch to AV1, from its first key on), recording each
// published unit in the host's AV1 ring.
//
//   run_zerocopy_base(..., svt_backend_factory(ring));   // ring: the host's AV1 ring
//
// A created encoder marks the AV1 rung healthy; a failed creation marks it
// unhealthy (the capture callback then keeps the base on VideoToolbox). The
// encoder keeps its newest picture until another follows: when no frame
// comes within a frame interval the backend pushes it out with a repeat.
//
// The chain's recovery owner the loop hands over decides each picture's key
// in the encoder; a published unit settles the recovery submission it
// carries, accepted only for a key sent on the base broadcast while its
// source is the chain's and its encoder's budget session is the chain's. A
// unit that is not published (AV1 no longer the codec, or held back by the
// fence) gives its submission up unsettled.
//
// Test-only `TAVRIC_TEST_AV1_FAIL_AFTER_UNITS` = n: once the backend has
// published n units its encoder can no longer be made (the next frame finds
// it gone), so an end-to-end test sees the AV1 tier fail. Never set in a
// deployment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/av1.h"
#include "host/encode/av1_worker/lifecycle.h"
#include "host/encode/av1_worker/svt_encoder.h"
#include "host/encode/av1_worker/worker.h"
#include "host/platform/motion_preset/motion_preset.h"
#include "host/policy/tier_select/av1_ring.h"

namespace tavric_host::capture_mac::av1 {

// The creation preset for `bitrate_bps`: `TAVRIC_AV1_PRESET` when set, else
// 8 up to 3,000,000 bit/s and 11 above; never below 7.
std::uint32_t creation_preset(std::uint32_t bitrate_bps);

class SvtBackend final : public av1_worker::EncoderBackend {
 public:
  // `ring`: where published units are recorded (none: nowhere);
  // `creation_lock`: shared by the backends whose encoders are set up one at
  // a time.
  SvtBackend(BackendParts parts, std::shared_ptr<tier_select::Av1Ring> ring,
             std::shared_ptr<std::mutex> creation_lock = nullptr);

  bool prepare(const av1_worker::WorkerInput& input) override;
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput input) override;
  void submit_failed(const av1_worker::WorkerInput& input, const std::string& error) override;
  std::optional<std::chrono::microseconds> quiet(std::uint64_t now_us) override;
  tier_select::Av1Ring* ring() override { return ring_.get(); }
  std::optional<av1_worker::GopPolicy> encoder_gop() override;
  void bind_settle_origins(const std::shared_ptr<av1_worker::SettleOrigins>& origins) override { origins_ = origins; }
  void set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> owner, std::uint64_t generation) override {
    recovery_owner_ = std::move(owner);
    recovery_generation_ = generation;
  }
  // Ends the encoder, publishing every picture it still holds; the next
  // frame builds a new one.
  void finish_encoder();

  // The configuration the next encoder would have for a frame of this size,
  // with its key-frame policy (a finite native period fixes the key
  // interval). This library changes no rate live: every change rebuilds.
  struct Wanted {
    av1_worker::SvtEncoderConfig config;
    av1_worker::GopPolicy gop;
  };
  Wanted plan(std::uint32_t width, std::uint32_t height, std::uint64_t src_gen) const;
  av1_worker::SvtEncoderConfig wanted(std::uint32_t width, std::uint32_t height, std::uint64_t src_gen) const {
    return plan(width, height, src_gen).config;
  }

 private:
  void publish(std::vector<av1_worker::SvtPacket> packets);
  // Whether a published unit settles its recovery submission.
  bool receipt_accepted(std::uint64_t src_gen, bool sent, bool key) const;
  // The preset a new encoder would take for `input`: the motion preset while
  // a staged frame's sustained motion lasts and the creation preset lies
  // above 10 and below it.
  std::uint32_t motion_preset_for(const av1_worker::WorkerInput& input, std::uint32_t creation);

  BackendParts parts_;
  std::shared_ptr<tier_select::Av1Ring> ring_;
  std::shared_ptr<std::mutex> creation_lock_;
  std::unique_ptr<av1_worker::SvtEncoder> encoder_;
  av1_worker::GopPolicy gop_;
  // The running encoder's chain AV1 budget session: its keys count as the
  // chain's key budget only while no newer encoder began one.
  std::uint64_t budget_session_ = 0;
  std::shared_ptr<av1_worker::SettleOrigins> origins_;
  // What the loop set for the next submission.
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner_;
  std::uint64_t recovery_generation_ = 0;
  bool finite_gop_ = false;
  // Sustained motion may ask a quicker preset; this library takes it only
  // when it makes an encoder.
  motion_preset::MotionPreset motion_{motion_preset::Config::from_env()};
  // The last staged frame's sustained motion: while it lasts each frame is
  // converted whole rather than by its damage.
  bool moving_ = false;
  bool preset_deferral_logged_ = false;
  std::uint64_t last_submit_us_ = 0;
  std::uint64_t last_src_gen_ = 0;
  std::uint32_t last_fid_ = 0;
  // Units the fence let out.
  std::uint64_t published_ = 0;
};

// A factory of SVT backends recording in `ring`; their encoders are set up
// and torn down one at a time.
BackendFactory svt_backend_factory(std::shared_ptr<tier_select::Av1Ring> ring);

}  // namespace tavric_host::capture_mac::av1
