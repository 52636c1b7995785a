// The capture side of a native pump's first key on the primary chain: the
// cached pre-attach key of a seeded build, the seeded start-up key, and the
// warm start-up's preparation and fence, as the pump's `StartupKeySide`.
//
//   session.startup_side = std::make_shared<CaptureStartupSide>(chains->primary_chain());
//   // the pump factory: co_await begin_startup(std::move(inputs), *session.startup_side, ingress, hold);
//
// A warm start-up needs the Actor view of the pump's claim: a claim that is
// also a `NativeStartupClaim` gets one; any other claim comes back for the
// ordinary start-up key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/capture/capture_mac/warm_prepare.h"
#include "host/lanes/lane_pump/native_pump/startup.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::chain_adapter {

// A start-up key claim with its Actor view: the pump checks and arms it,
// the capture side proves a warm key against its view.
class NativeStartupClaim : public lane_pump::native_pump::StartupClaim, public capture_mac::warm_startup::WarmClaim {};

class CaptureStartupSide final : public lane_pump::native_pump::StartupKeySide {
 public:
  explicit CaptureStartupSide(std::shared_ptr<capture_mac::chain::CaptureChain> primary)
      : primary_(std::move(primary)) {}

  platform::runtime::Task<std::optional<lane_pump::native_pump::CachedStartupAu>> take_seeded_startup_au(
      std::uint64_t reservation, bool hevc) override;
  bool warm_startup_required(std::uint64_t reservation) override;
  void stage_seeded_startup_key(std::uint64_t expected_src_gen, std::uint64_t reservation) override;
  std::optional<lane_pump::native_payload::NativeCodec> active_codec() const override;
  platform::runtime::Task<lane_pump::native_pump::WarmPrepared> prepare_warm_startup(
      std::unique_ptr<lane_pump::native_pump::StartupClaim> claim, std::uint64_t reservation,
      lane_pump::native_payload::NativeCodec codec, platform::runtime::Instant deadline) override;

 private:
  std::shared_ptr<capture_mac::chain::CaptureChain> primary_;
};

}  // namespace tavric_host::chain_adapter
