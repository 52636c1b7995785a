#include "host/lanes/lane_loop/dc_recovery_port.h"
#include "host/viewer_feedback/feedback/lane_hooks.h"

#include <utility>

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

DcRecoveryPort::DcRecoveryPort(std::shared_ptr<DcRecoveryService> service, const std::shared_ptr<StopSignal>& stop,
                               const std::shared_ptr<feedback::LaneHooks>& hooks, const std::shared_ptr<LaneGate>& gate,
                               std::uint32_t sid, std::uint32_t epoch)
    : service_(std::move(service)), stop_(stop), hooks_(hooks), gate_(gate), sid_(sid), epoch_(epoch) {}

bool DcRecoveryPort::note(const video_au::BaseAu& unit, std::uint64_t expected_src_gen,
                          platform::runtime::Instant enqueued_at) {
  // The work keeps its own copy of the unit and only weak references to the
  // lane: a check asked after the lane ended answers no.
  DcRecoveryService::Check check = [unit, stop = stop_, hooks = hooks_, gate = gate_, sid = sid_, epoch = epoch_] {
    const auto s = stop.lock();
    if (!s || s->is_set()) return false;
    const auto h = hooks.lock();
    if (!h || !h->lane_admitted(sid, epoch)) return false;
    const auto g = gate.lock();
    return g && g->admits(unit);
  };
  return service_->note(unit.fid, unit.src_gen, expected_src_gen, enqueued_at, std::move(check));
}

void DcRecoveryPort::fail(std::uint32_t fid, std::uint64_t src_gen, bool /*counted*/, std::uint64_t expected_src_gen) {
  service_->fail(fid, src_gen, expected_src_gen);
}

}  // namespace tavric_host::lane_loop
