/*
 * Turns a negotiated session's audio track and packet queue into one task of that session, which
 * starts writing only after the activation wait has passed.
 */
#include "host/assembly/host_control_facade/wt_session/internal/dc_audio_writer.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "host/lanes/stream_supervisor/error.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_set.h"

namespace tavric_host::host_control_facade::wt_session::internal {

namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
namespace dc = carrier_web_dc;

// Parameters are taken by value so the coroutine frame owns them for as long as the write runs,
// after the starter that supplied them has gone.
rt::Task<ss::Result> write_audio(std::shared_ptr<platform::webrtc::media::SampleTrack> track,
                                 rt::mpsc::Receiver<std::vector<std::uint8_t>> packets, DcCarrier registered,
                                 signaling::MayHearAudio may_hear) {
  (void)co_await signaling::run_audio_writer(std::move(track), std::move(packets), std::move(registered),
                                             std::move(may_hear));
  // The writer's own result is dropped, so its end, whatever the cause, reaches the task set as
  // success.
  co_return ss::Result{};
}

}  // namespace

session_root_adapter::TransportSetup::SessionTaskStarter audio_writer_tasks(signaling::SessionStarter starter,
                                                                            const DcCarrier& carrier,
                                                                            signaling::MayHearAudio may_hear) {
  // The closure holds the carrier weakly, so a starter that is kept but not yet run does not keep
  // the connection alive. It is mutable because running it moves the track and packets out, which
  // makes it good for one run.
  return [starter = std::move(starter), weak = std::weak_ptr<const dc::WebRtcCarrier>(carrier),
          may_hear = std::move(may_hear)](const std::shared_ptr<feedback::SessionFeedback>&) mutable {
    rt::TaskSet<ss::Result> tasks;
    // From here a strong reference passes into the write task, which then shares ownership of the
    // carrier until it finishes.
    auto carrier = weak.lock();
    if (carrier && starter.audio_track && starter.audio_packets) {
      // Under the congestion controller nothing is written to the audio
      // track before the native connection is activated.
      tasks.spawn(
          signaling::after_activation(signaling::googcc_activation(starter),
                                      write_audio(std::move(starter.audio_track), std::move(*starter.audio_packets),
                                                  std::move(carrier), std::move(may_hear))));
    }
    // Empty when the carrier has gone or the track or packet queue is absent: the session then
    // simply has no audio task.
    return tasks;
  };
}

}  // namespace tavric_host::host_control_facade::wt_session::internal
