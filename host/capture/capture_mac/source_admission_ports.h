// Native source admission's ports for one capture chain, and the recovery
// selection a frame carries into the decision.
//
// `ChainAdmissionPorts` answers admission from what the chain was handed for
// its run: the native policy's primary works and caps, the chain ladders'
// source plan (and its grants, wakes and notes), the host's game mode, the
// chain's active codec and the stream's recovery owner. A capture run makes
// one, so the outcome counters and the denial limiter last as long as the
// run; every answer is read afresh, so a policy or ladders handed down later
// are the ones asked.
//
// `reserve_frame` is the sink hook's whole decision. When admission manages
// the frame, the recovery owner's waiting key request is taken first and
// handed to the decision as its selection: a recovery key can then pass on a
// revalidation grant, and the selection rides on to the encoder with a
// reserved or unmanaged frame. A deferred frame drops it, which hands the
// claim back to the chain for the next capture.
//
//   auto ports = std::make_shared<ChainAdmissionPorts>(chain);
//   hooks->set_source_admission(ports);
//   auto [decision, selection] = reserve_frame(ports, sink, /*structural=*/false, interval);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/capture/capture_mac/zero_copy_sink_hooks.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_source_admission/ports.h"
#include "host/policy/native_source_admission/revalidation.h"
#include "host/policy/recovery_publication/selection.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::source_admission_ports {

namespace nsa = native_source_admission;

class ClaimBridge;

class ChainAdmissionPorts final : public nsa::AdmissionPorts {
 public:
  explicit ChainAdmissionPorts(std::shared_ptr<chain::CaptureChain> chain);
  ~ChainAdmissionPorts() override;

  std::vector<nsa::Work> primary_source_work() override;
  std::vector<nsa::WorkCap> primary_source_caps(std::uint32_t base_bps) override;
  bool game_mode() override;
  std::uint8_t active_codec() override;

  std::optional<nsa::SourcePlan> source_plan(std::uint32_t sid) override;
  std::optional<std::uint64_t> source_plan_revision(std::uint32_t sid) override;
  void retire_native_grant_of_spent_claim(std::uint32_t sid, std::uint64_t source) override;
  bool retire_unused_expired_native_grant(std::uint32_t sid, std::uint64_t source, nsa::Instant now) override;
  // Installs the grant through the ladders, for a claim whose token and
  // receipt this chain's selections handed out; any other claim is refused.
  bool authorize_native_revalidation(const nsa::RevalidationRequest& request) override;
  void note_source_admitted(std::uint32_t sid, std::uint64_t source) override;
  void wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision, const nsa::ControlWake& wake) override;
  void note_source_content(std::uint32_t sid, std::uint64_t source, nsa::Instant now, bool native) override;

  std::shared_ptr<const void> recovery_owner(std::uint32_t sid) override;

  nsa::Instant now() override;
  std::uint64_t wallclock_us() override;

  nsa::OutcomeCounters& outcomes() override { return outcomes_; }
  nsa::DenialLimiter& denials() override { return denials_; }

  // A recovery selection of `lane`'s as admission reads it; none stays none.
  nsa::SelectionHandle link(std::optional<recovery_publication::Selection> selection,
                            std::shared_ptr<chain_facts::RecoveryOwner> lane);

 private:
  std::shared_ptr<chain::CaptureChain> chain_;
  // One claim owner per recovery owner, so the tokens of one owner's claims
  // name the same owner in the ladder's grant and in the selection's claim.
  std::shared_ptr<ClaimBridge> bridge_;
  nsa::OutcomeCounters outcomes_;
  nsa::DenialLimiter denials_;
};

// The selection a decision handed back, as the encoder takes it; none for a
// handle that `link` did not make.
std::optional<recovery_publication::Selection> unlink(nsa::SelectionHandle handle);

// One decision for the sink's next primary frame (see above); a
// `structural` key joins the open recovery episode when none is waiting.
zc_sink::SourceReservation reserve_frame(const std::shared_ptr<ChainAdmissionPorts>& ports, zc_sink::ZcSink& sink,
                                         bool structural, std::chrono::microseconds frame_interval);

}  // namespace tavric_host::capture_mac::source_admission_ports
