// A reference session's link estimator over its feedback book, topped at the
// capture's base rate: it measures the viewer's link over the lanes the book
// holds, writes the permit the primary's chroma lane reads (the rate allows
// 4:4:4) and reaps a session whose viewer stopped acknowledging or painting.
// Its reaped flag and forced-key counter go with it to the unsupervised
// primary lane, which ends on the one and advances the other.
// It is the same in every media mode of the session: beside the unsupervised
// primary, and beside the forwarder set when workspaces are on (there every
// applied stream revision wakes it).
//
//   modes.estimator = session_estimator(book, switches.chroma_permit, rate_bps(b3.base_mbps));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/sessions/media_session/reference_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::reference_host {

// Builds the session's estimator when its media starts; none at a top rate
// of 0 (the session then runs without one). The host's chains answer no key
// evidence here, so the lanes' recovery requests keep going to the chains at
// once.
std::function<std::optional<media_session::ModeEstimator>()> session_estimator(
    std::shared_ptr<feedback::SessionFeedback> book, std::shared_ptr<std::atomic<bool>> permit, std::uint32_t top_bps);

}  // namespace tavric_host::reference_host
