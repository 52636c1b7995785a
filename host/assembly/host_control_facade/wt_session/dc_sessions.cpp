#include "host/assembly/host_control_facade/wt_session/dc_sessions.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/dc_audio_writer.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/sessions/signaling/audio_writer.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_set.h"

namespace tavric_host::host_control_facade::wt_session {

namespace {

using namespace internal;
namespace dc = carrier_web_dc;

// Keeps the session's acceptance custody (held by `custody`) until its root
// has finished; the roots' stop ends the root, so the drain's wait ends too.
rt::Task<void> hold_until_finished(sra::RootsHandle custody, sra::RootDriver driver,
                                   std::optional<media_exclusivity::MediaClaim> media) {
  (void)co_await driver.wait();
  (void)custody;
  media.reset();
}

rt::Task<std::expected<sra::RootDriver, std::string>> start_dc_session(
    HostContext ingress, WtSessionOptions options, std::shared_ptr<chain_ladder::ChainLadderTable> table,
    sra::RootsHandle accepted, std::shared_ptr<dc::WebRtcCarrier> negotiated, auth::LanOwner owner,
    signaling::SessionStarter starter) {
  // Native RTP and data-channel video share the encoder: claimed before any
  // media starts, given back when the root has finished.
  const auto kind = starter.native ? media_exclusivity::MediaKind::Native : media_exclusivity::MediaKind::DataChannel;
  auto claiming = claim_media_path_for(options.media_paths, kind, owner.viewer);
  auto media = co_await std::move(claiming);
  if (!media) co_return std::unexpected(std::move(media.error()));
  if (*media && starter.heard && negotiated) {
    // A new session of this viewer's on the other media path may end this
    // one once its browser has gone unheard (a killed browser leaves the
    // connection up until ICE and SCTP give up, many seconds later).
    std::weak_ptr<dc::WebRtcCarrier> closing = negotiated;
    (*media)->hold_for({.viewer = owner.viewer, .heard = starter.heard, .close = [closing] {
                          if (const auto carrier = closing.lock()) carrier->close();
                        }});
  }
  const DcCarrier carrier = std::move(negotiated);
  const std::uint64_t id = next_connection_id();
  SessionInputs inputs = session_inputs(options, carrier, id);
  inputs.ladder_table = std::move(table);
  if (starter.native) inputs.native_video = starter.native->video;
  inputs.native_activation = signaling::googcc_activation(starter);
  if (starter.native && starter.native->parts) inputs.native_presentation = starter.native->parts->presentation();
  auto services = std::make_shared<WtServices>(session_context(ingress, options), std::move(inputs));
  // A native viewer's pumps publish their ladder summary on the session's ladder.
  if (starter.native && starter.native->parts) starter.native->parts->set_session_ladder(services->ladder());
  // The association's admission paces its lanes on what the session's
  // feedback book hears.
  carrier->bind_capacity_feedback(services->feedback());
  // The "feedback" channel's trace rows name the session as its dispatch does.
  carrier->set_feedback_diag_owner(id);
  auto admission = owner_admission(ingress, owner, id);
  // The session's sound: the Mac's audio from the host's audio bus, fed
  // to the connection's Opus track through the carrier's track sender; the
  // track's writer is one of the root's session tasks.
  sra::TransportSetup setup = sra::TransportSetup::plain(
      {}, signaling::audio_after_activation(audio_starter(carrier, services->audio(), options.audio_bus),
                                            signaling::googcc_activation(starter)));
  // A native viewer is admitted with its capture start-up, so that a
  // primary started for it alone encodes its first key before its pump
  // attaches.
  std::optional<tavric_host_control::command::SessionStartup> startup;
  if (starter.native && starter.native->parts) {
    if (auto native = starter.native->parts->capture_startup())
      startup = tavric_host_control::command::NativeSelectedSource{*native};
  }
  signaling::NativeRootStart root = starter.native ? starter.native->root : signaling::NativeRootStart{};
  auto stats = signaling::native_stats(starter);
  setup.session_tasks =
      signaling::with_native_root(audio_writer_tasks(std::move(starter), carrier), std::move(root), std::move(stats));
  const carrier::SharedCarrier<dc::WebRtcCarrier> shared(carrier);
  // Already an ingress task of the roots (the offer's): awaited directly.
  auto starting = sra::start_direct_with_transport(accepted, std::move(admission), shared, std::move(setup),
                                                   std::move(services), ingress.quality, startup);
  auto driver = co_await std::move(starting);
  if (!driver) co_return std::unexpected(std::move(driver.error()));
  accepted.own_cleanup(hold_until_finished(accepted, *driver, std::move(*media)));
  co_return std::move(*driver);
}

}  // namespace

webrtc_session::DcSessionStart actor_dc_sessions(HostContext ingress, WtSessionOptions options,
                                                 std::shared_ptr<chain_ladder::ChainLadderTable> ladder_table) {
  return [ingress = std::move(ingress), options = std::move(options), ladder_table = std::move(ladder_table)](
             sra::RootsHandle accepted, std::shared_ptr<dc::WebRtcCarrier> carrier, auth::LanOwner owner,
             signaling::SessionStarter starter) -> rt::Task<std::expected<sra::RootDriver, std::string>> {
    return start_dc_session(ingress, options, ladder_table, std::move(accepted), std::move(carrier), std::move(owner),
                            std::move(starter));
  };
}

}  // namespace tavric_host::host_control_facade::wt_session
