// The root's session tasks of a data-channel session: the audio writer of
// the connection's Opus track, when the negotiation made one. Its end is the
// session's only when it fails to write after it wrote, and even then the
// feeder ends the sound first. The writer registers its generation with the
// session's carrier and reports its own stop there; the starter holds the
// carrier only weakly, so a session that never starts its tasks keeps
// nothing alive. When the session's native path runs under the congestion
// controller the writer starts only once that path is activated, and a
// failed activation ends it with why.
//
//   setup.session_tasks = audio_writer_tasks(std::move(starter), carrier, may_hear);
#pragma once

#include <memory>

#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/signaling/audio_writer.h"
#include "host/sessions/signaling/negotiation.h"

namespace tavric_host::host_control_facade::wt_session::internal {

// `may_hear` is asked once a packet; none: the viewer may always hear.
session_root_adapter::TransportSetup::SessionTaskStarter audio_writer_tasks(signaling::SessionStarter starter,
                                                                            const DcCarrier& carrier,
                                                                            signaling::MayHearAudio may_hear = {});

}  // namespace tavric_host::host_control_facade::wt_session::internal
