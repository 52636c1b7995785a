// The session feedback hub by name only, for code that passes it along
// without calling it (include session_feedback.h or a group's header to use
// it).
#pragma once

namespace tavric_host::feedback {

class SessionFeedback;

}  // namespace tavric_host::feedback
