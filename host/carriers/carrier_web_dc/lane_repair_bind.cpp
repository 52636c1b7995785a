// Binding a lane's chunk repair: the lane's repair handle, created for the
// writer's stream, taken by the lane's byte ledger and known to the session's
// feedback hub, which announces it to the viewer ("dc_repair_lane") and hands
// it the viewer's repair requests; the writer's flush serves them.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "host/carriers/carrier_web_dc/lane_repair_source.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/platform/process_ids/process_ids.h"
#include "host/viewer_feedback/dc_outage/recovery.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/repair_ledger_view.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"

namespace tavric_host::carrier_web_dc {
namespace {

using carrier::IoErrorKind;
using carrier::LaneIoError;

constexpr std::string_view kRepairBindTarget = "tavric_host::carrier_webrtc";

// The hub's creation on the runtime's clock, which stages and stamps the
// lane's units: the same instant on the steady clock, and as far back from
// now on a virtual one (whose instants are not the steady clock's).
platform::runtime::Instant repair_clock_origin(const feedback::SessionFeedback& hub) {
  const auto age = std::chrono::steady_clock::now() - hub.context().created;
  const platform::runtime::Instant now = platform::runtime::now();
  return age > now.time_since_epoch() ? platform::runtime::Instant{} : now - age;
}

}  // namespace

std::expected<void, LaneIoError> WebRtcCarrier::configure_dc_chunk_repair(UniWriter& writer,
                                                                          const carrier::DcChunkRepair& repair) const {
  // A session that did not negotiate chunk repair runs every lane without.
  if (!chunk_repair_.latch()) return {};
  const bool multistream = wire_->latch();
  std::shared_ptr<feedback::SessionFeedback> hub;
  {
    std::lock_guard lk(feedback_bind_mu_);
    hub = capacity_feedback_.lock();
  }
  if (!(multistream || repair.ident.sid == 0) || !repair.wanted || !writer.is_chunked() || !hub) return {};
  const std::uint64_t lane_inc = process_ids::next();
  const auto refused = [] {
    return std::unexpected(
        LaneIoError{"repair binding refused: " + std::string(dc_repair::refusal_name(dc_repair::Refusal::Owner)), false,
                    IoErrorKind::other});
  };
  // The writer must be this stream's, without repair so far and idle. A
  // lane without a multistream identity carries stream 0, the one stream a
  // single-stream session has, at whatever epoch its forwarder gave it
  // (epochs start at 1): only its stream is compared.
  const auto& own = writer.capacity_ident();
  const bool own_stream =
      own ? own->sid == repair.ident.sid && own->epoch == repair.ident.epoch : repair.ident.sid == 0;
  if (!own_stream || writer.has_repair() || writer.write_in_flight() || !repair.ledger) return refused();
  const dc_repair::Version version = writer.repair_version() ? dc_repair::Version::L4R2 : dc_repair::Version::L4R1;
  auto handle = dc_repair::LaneHandle::create({.identity = {.feedback_inc = hub->context().reporter_id,
                                                            .lane_inc = lane_inc,
                                                            .source_gen = repair.source_gen,
                                                            .sid = repair.ident.sid,
                                                            .epoch = repair.ident.epoch},
                                               .ledger = feedback::repair_ledger_view(repair.ledger),
                                               .recovery = std::make_shared<dc_outage::Recovery>(),
                                               .version = version,
                                               .clock_origin = repair_clock_origin(*hub)});
  {
    auto locked = repair.ledger->lock();
    if (!locked.ledger.attach_repair(handle)) {
      locked.guard.unlock();
      handle->close();
      return refused();
    }
  }
  handle->set_whole_enabled(version == dc_repair::Version::L4R2 && chunk_repair_whole_.latched().value_or(false) &&
                            !handle->is_closed());
  bind_lane_repair(writer, handle);
  // The hub answers the viewer's requests for this lane by its incarnation;
  // a lane it does not take runs without repair.
  if (!hub->repair_owners().bind_repair_owner(lane_inc, handle)) {
    handle->close();
    bind_lane_repair(writer, nullptr);
    TAVRIC_WARN(kRepairBindTarget, "webrtc: chunk repair lane not announced; the lane runs without repair",
                {"label", writer.channel()->label()}, {"lane_inc", lane_inc});
    return {};
  }
  // The viewer learns of the lane's repair only from this notice; one the
  // outbox did not take leaves the lane repairable but never asked.
  const bool announced =
      hub->repair_requests().announce_dc_repair(*handle, writer.channel()->stream_id(), writer.channel()->label());
  TAVRIC_INFO(kRepairBindTarget, "webrtc: chunk repair bound", {"label", writer.channel()->label()},
              {"lane_inc", lane_inc}, {"sid", repair.ident.sid}, {"epoch", repair.ident.epoch},
              {"chunk_version", version == dc_repair::Version::L4R2 ? 2 : 1}, {"announced", announced});
  return {};
}

}  // namespace tavric_host::carrier_web_dc
