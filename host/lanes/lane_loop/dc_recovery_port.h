// The lane's recovery-service port over the session's data-channel recovery
// service (the one the start-up wrappers create for the primary
// data-channel lane and drive beside the lane). Each unit the lane begins is
// noted as recovery work under the lane's expected source generation, with
// the lane's own admission question as the work's check: no once the lane's
// stop is gone or set, the session's lane hooks (its book's) are gone or
// refuse the lane, or the lane's gate is gone or refuses the unit. A unit the
// lane finds undeliverable fails the matching work.
//
//   auto hooks = std::shared_ptr<feedback::LaneHooks>(book, &book->lane_hooks());
//   in.recovery_service = std::make_shared<DcRecoveryPort>(links.recovery_service, stop, hooks, gate, sid, epoch);
#pragma once

#include <cstdint>
#include <memory>

#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/stream_supervisor/forwarder_startup.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"

namespace tavric_host::feedback {
class LaneHooks;
}  // namespace tavric_host::feedback

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

class DcRecoveryPort final : public lane_queue::RecoveryService {
 public:
  DcRecoveryPort(std::shared_ptr<DcRecoveryService> service, const std::shared_ptr<StopSignal>& stop,
                 const std::shared_ptr<feedback::LaneHooks>& hooks, const std::shared_ptr<LaneGate>& gate,
                 std::uint32_t sid, std::uint32_t epoch);

  bool note(const video_au::BaseAu& unit, std::uint64_t expected_src_gen,
            platform::runtime::Instant enqueued_at) override;
  void fail(std::uint32_t fid, std::uint64_t src_gen, bool counted, std::uint64_t expected_src_gen) override;

  const std::shared_ptr<DcRecoveryService>& service() const noexcept { return service_; }

 private:
  std::shared_ptr<DcRecoveryService> service_;
  std::weak_ptr<StopSignal> stop_;
  std::weak_ptr<feedback::LaneHooks> hooks_;
  std::weak_ptr<LaneGate> gate_;
  std::uint32_t sid_;
  std::uint32_t epoch_;
};

}  // namespace tavric_host::lane_loop
