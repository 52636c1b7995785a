// The ending and teardown of a session root: what the body holds once it
// has chosen an ending, and the bounded teardown that reports to the actor.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "host/sessions/session_root_adapter/root_task.h"

namespace tavric_host::session_root_adapter::internal {

inline constexpr std::string_view kRootTarget = "tavric_host::session_root_adapter";

// The children a supervising root holds; each is gone once it ended.
struct HeldChildren {
  rt::TaskSet<stream_supervisor::Result> transport;
  std::optional<rt::JoinHandle<stream_supervisor::Result>> control;
  std::optional<rt::JoinHandle<stream_supervisor::Result>> media;
  std::optional<rt::JoinHandle<lane_pump::audio::AudioEnd>> audio;
  std::optional<rt::JoinHandle<bool>> lanes;
  stream_supervisor::LaneReaper reaper;
  std::shared_ptr<SessionEndAnnouncer> announcer;
};

struct EndingInputs {
  ids::SessionTaskLease lease;
  ids::SessionId session;
  Ending ending = Ending::Stop;
  std::string_view stop_source;
  std::shared_ptr<RootReports> reports;
  std::shared_ptr<stream_supervisor::StopSignal> children_stop;
  std::move_only_function<rt::Task<void>()> close;
  // Empty when the root ended before activation gave it children.
  HeldChildren children;
};

// A media child's outcome; a join failure becomes "Actor media task: …".
stream_supervisor::Result media_result(rt::JoinResult<stream_supervisor::Result> joined);

// Logs the ending, reports it, closes the carrier and reaps every child
// within its bound.
rt::Task<void> end_root(EndingInputs in);

}  // namespace tavric_host::session_root_adapter::internal
