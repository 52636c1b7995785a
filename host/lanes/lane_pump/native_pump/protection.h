// FlexFEC protection as the pump sees it: `NativeTxStatsProtection` is the
// frame-protection session over the session's send statistics (the target
// rate, the send book with its repair credit, the bound policy's protection
// switch) and the few facts the statistics do not hold, which the session
// hands in as ports: the policy's codec and allocation, the primary chain's
// budgets, the FlexFEC writer's binding and the media SSRC.
//
// `PumpProtection` is what the pump protects with: per unit it asks the core
// to admit the frame, feeds it each original as written (with the media
// SSRC, as the viewer will see it) and writes each parity the core releases,
// right after the original that closed its block.
//
//   auto session = std::make_shared<NativeTxStatsProtection>(stats, ports);
//   deps.protection = PumpProtection{.session = session, .writer = fec_writer, .media_ssrc = ssrc};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/lanes/lane_pump/native_fec_pump/protected_frame.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/policy/adaptive/native_tx.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pump {

struct ProtectionPorts {
  bool game_mode = false;
  std::function<std::optional<native_policy::NativeCodec>()> codec;
  std::function<std::optional<native_policy::ProtectionAllocation>()> allocation;
  std::function<std::optional<key_budget::ProtectedFrameEvidence>(const key_budget::FrameIdentity&)> frame_evidence;
  std::function<std::optional<key_budget::ProtectedKeyEvidence>(std::uint32_t fid, std::uint64_t src_gen)> key_evidence;
  std::function<std::optional<native_fec_pump::WriterBinding>()> writer_binding;
  // The process's budget of decision rows, shared by every session; one
  // of the session's own without it.
  std::shared_ptr<native_fec_pump::DecisionRecorder> decisions;
};

class NativeTxStatsProtection final : public native_fec_pump::ProtectionSession {
 public:
  NativeTxStatsProtection(std::shared_ptr<adaptive::NativeTxStats> stats, ProtectionPorts ports)
      : stats_(std::move(stats)), ports_(std::move(ports)) {
    if (!ports_.decisions) ports_.decisions = std::make_shared<native_fec_pump::DecisionRecorder>();
  }

  bool game_mode() const override { return ports_.game_mode; }
  bool protection_enabled() const override;
  std::optional<native_policy::NativeCodec> codec() const override;
  std::optional<native_policy::ProtectionAllocation> allocation() const override;
  std::optional<key_budget::ProtectedFrameEvidence> frame_evidence(const key_budget::FrameIdentity& frame) override;
  std::optional<key_budget::ProtectedKeyEvidence> key_evidence(std::uint32_t fid,
                                                               std::uint64_t source_generation) override;
  std::optional<native_fec_pump::WriterBinding> writer_binding() const override;
  std::uint32_t target_bps() const override { return stats_->target_bps(); }
  native_rtp_feedback::SendBookCell& send_book() override { return *stats_->send_book(); }
  native_fec_pump::DecisionRecorder& decisions() override { return *ports_.decisions; }

 private:
  std::shared_ptr<adaptive::NativeTxStats> stats_;
  ProtectionPorts ports_;
};

// Writes a FlexFEC parity packet on the session's protection stream.
class NativeFecWriter {
 public:
  virtual ~NativeFecWriter() = default;
  virtual platform::runtime::Task<std::expected<void, PumpError>> write_parity(
      const native_fec::Packet& parity) const = 0;
};

struct PumpProtection {
  std::shared_ptr<native_fec_pump::ProtectionSession> session;
  std::shared_ptr<const NativeFecWriter> writer;
  native_fec::ExtensionMap extensions;
  std::uint32_t media_ssrc = 0;
};

struct ProtectionCounters {
  std::uint64_t protected_units = 0;
  std::uint64_t parities = 0;
  std::uint64_t refused_parities = 0;
};

// The protection of one unit while its originals go out.
class UnitProtection {
 public:
  // None when protection does not apply to this unit.
  static std::optional<UnitProtection> begin(const PumpProtection& p, const video_au::BaseAu& unit,
                                             const std::vector<platform::webrtc::rtp::Packet>& packets);
  // Before each original: false drops the protection (the originals go on).
  bool owner_current();
  // After original `i` (of the unit's `n`) was written: the parities it
  // released, already charged, to write next.
  std::vector<native_fec::Packet> after_original(const platform::webrtc::rtp::Packet& original, bool last,
                                                 ProtectionCounters& counters);

 private:
  UnitProtection(const PumpProtection& p, native_fec_pump::ProtectedFrame frame) : p_(&p), frame_(std::move(frame)) {}
  const PumpProtection* p_;
  native_fec_pump::ProtectedFrame frame_;
};

}  // namespace tavric_host::lane_pump::native_pump
