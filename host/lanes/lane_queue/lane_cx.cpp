#include "host/lanes/lane_queue/lane_cx.h"

#include "platform/log/log.h"

namespace tavric_host::lane_queue {

void LaneCx::key_undeliverable(std::uint32_t fid, const video_au::BaseAu& unit, std::optional<std::string_view> verdict,
                               bool forced) const {
  if (recovery_service) {
    // A key that only missed the decode allowance its hand-off rate gave it
    // is late, not lost: under a link that has just been capped that
    // allowance comes from the rate before the cap, and a replacement key is
    // already on its way. Ending recovery then would tell the viewer to start
    // over within a second or two of the cap, at a rate the link cannot
    // carry. The service's own deadline judges such a key (a later key the
    // viewer decodes settles it); only a key whose hand-off was abandoned
    // never reaches the viewer and ends recovery at once.
    if (forced) recovery_service->fail(fid, unit.src_gen, true, expected_source_gen);
    return;
  }
  if (!forced && (id.sid != 0 || (stop && stop->is_set()))) return;
  if (!feedback || !repair) return;
  const RepairIdentity rid = repair->identity();
  if (rid.epoch != id.epoch || rid.src_gen != unit.src_gen) return;
  if (!forced && (!gate || !gate->admits(unit))) return;
  const bool enqueued = feedback->notify_dc_key_undeliverable(*repair, fid);
  TAVRIC_WARN("tavric_host::stream_supervisor", "DC recovery key undeliverable fact", {"sid", id.sid},
              {"epoch", id.epoch}, {"fid", fid}, {"source_gen", unit.src_gen}, {"enqueued", enqueued},
              {"verdict", verdict.value_or("none")});
}

}  // namespace tavric_host::lane_queue
