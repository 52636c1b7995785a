#include "host/lanes/forwarder/secondary_forwarder.h"

#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::forwarder {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

namespace env = platform::env;

namespace {

bool is_text(const char* name, std::string_view want) { return env::read(name).text() == std::optional(want); }

}  // namespace

Derived derive_switches(CarrierKind kind, const CarrierFacts& facts) {
  Derived d;
  if (kind == CarrierKind::DataChannel) {
    // Partial mode is on unless switched off exactly.
    const bool partial = !is_text("TAVRIC_RTC_PARTIAL", "0");
    d.switches.lossy_units = partial;
    d.switches.dc_probe = is_text("TAVRIC_DC_CAPACITY_PROBE", "1") && facts.dc_partial_probe_lane;
    d.switches.data_channel = true;
    return d;
  }
  d.switches.frame_streams = facts.frame_streams;
  d.switches.lossy_units = facts.frame_streams;
  // Frame streams that are only forced on never make a frame-probe lane.
  d.switches.frame_probe =
      facts.multistream_latched == std::optional(true) && is_text("TAVRIC_WT_FRAME_CAPACITY_PROBE", "1");
  if (facts.single_stream_probe_lane) {
    d.single_mixed = is_text("TAVRIC_WT_SINGLE_MIXED_CAPACITY", "1");
    d.single_diagnostic = is_text("TAVRIC_WT_PROBE_DIAG", "1") || wt_probe_diag::wt_capacity_probe_on();
  }
  return d;
}

void publish_secondary_failed(workspace_gen::WorkspaceGeneration& workspace, std::uint32_t sid,
                              std::optional<std::uint32_t> confirm_gen, std::string_view reason) {
  if (!confirm_gen) return;
  if (!stream_mgr::mark_failed_inner(stream_mgr::StreamId(sid), std::string(reason), confirm_gen)) return;
  TAVRIC_WARN(kSupervisorTarget, "secondary stream marked Failed", {"sid", sid}, {"confirm_gen", *confirm_gen},
              {"reason", reason});
  workspace.publish();
}

}  // namespace tavric_host::forwarder
